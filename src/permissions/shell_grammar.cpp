// Reading a shell command line into the simple commands it runs.
//
// The reader follows the POSIX shell's grammar with the bash extensions that
// models write ($'…', [[ ]], arrays, process substitution, brace patterns).
// Each text is read in the language of the shell that runs it: the command
// line in the running shell's, a `bash -c` string in bash's, an `sh -c`
// string, git's aliases and the commands programs hand to sh (PAGER, ssh's
// ProxyCommand …) in POSIX sh's, where a bash-only construct is unreadable.
//
// A line is complex when what it runs cannot be known from its text:
//  - it cannot be read: unbalanced quotes, an unterminated substitution, an
//    operator or reserved word out of place, nesting deeper than the limits;
//  - a program name comes from an expansion: a parameter, a substitution, an
//    unquoted glob, `~user`, a brace pattern split by quotes — also as the
//    program of a wrapper, of find's -exec or of xargs;
//  - code is built at run time: `eval`, `sh -c`, `env -S`, `watch`,
//    `flock -c`, `trap`, `alias`, a git setting or option that names a
//    command, or a variable that names one (PAGER, GIT_SSH_COMMAND …), given
//    anything but literal text (find's `{}` and xargs' replacement string
//    count as run-time text);
//  - a shell reads its commands from a pipe, or from a here-string that is
//    not literal; `source` or `.` reads a substitution;
//  - a function is defined, a coprocess started, a git configuration file
//    included, or a git setting that names a command stored with
//    `git config` (it runs later, whenever git reads it).
// Everyday loops, pipelines, here-documents, substitutions in arguments and
// `sh -c` with a literal string are read through and are not complex.

#include "permissions/shell_grammar.hpp"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "i18n/utf8.hpp"
#include "permissions/permissions.hpp"
#include "permissions/shell_analysis.hpp"
#include "permissions/shell_code.hpp"
#include "permissions/shell_lexer.hpp"
#include "permissions/shell_wrappers.hpp"

namespace pelk::permissions {
namespace shell {
namespace {

// Strings inside strings: a `sh -c` inside an `eval` inside backquotes …
constexpr int kMaxStringDepth = 16;
// Wrappers around one program (`env nice timeout …`).
constexpr int kMaxWrappers = 32;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char holds for bytes above 127. Git setting keys, ssh option names and boolean values go
// through here before they are compared with lower-case text.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trailing slashes go first, so "bin/" gives "bin", while "/usr/bin/git" gives "git". The size
// tests keep a lone "/" whole, since cutting after its slash would leave an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// The repair comes after normalising and only when it is needed, so the texts that Push stores are
// valid UTF-8 even when the command line held broken bytes.
std::string Clean(std::string_view text) {
  std::string out = NormalizeCommand(text);
  return i18n::ValidUtf8(out) ? out : i18n::RepairUtf8(out);
}

// Redirections are written after all the words, wherever they stood in the line, and a negative fd
// is left out because none was written. `2>log make` therefore renders as "make 2>log". A null
// `redirections` renders the words alone.
std::string Render(const std::vector<ShellWord>& words, const std::vector<ShellRedirection>* redirections) {
  std::string out;
  for (const ShellWord& w : words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  if (redirections != nullptr) {
    for (const ShellRedirection& r : *redirections) {
      if (!out.empty()) out += ' ';
      if (r.fd >= 0) out += std::to_string(r.fd);
      out += r.op;
      out += r.target.text;
    }
  }
  return Clean(out);
}

// A git setting or variable that can name a command may also hold a plain switch. This test keeps
// "true" or "0" from being parsed and recorded as a program; the empty value counts as a switch
// too.
bool IsBooleanText(std::string_view v) {
  const std::string l = Lower(v);
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "1" ||
         l == "0";
}

// Makes every word holding `placeholder` (find's {} or xargs' replacement
// string) unknown from there: its value arrives at run time.
void MarkPlaceholder(std::vector<ShellWord>& words, std::string_view placeholder) {
  // Finding an empty string succeeds at position 0 of every word, so without this return an xargs
  // with no replacement string would turn its whole command into run-time text.
  if (placeholder.empty()) return;
  for (ShellWord& w : words) {
    const std::size_t at = w.text.find(placeholder);
    if (at == std::string::npos) continue;
    w.literal = false;
    // `fixed` is the length of the prefix known from the text. In "src/{}" the placeholder is at
    // 4, so only "src/" stays known. The minimum keeps a shorter prefix that an earlier expansion
    // already set.
    w.fixed = std::min(w.fixed, at);
  }
}

std::string JoinTexts(const std::vector<ShellWord>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i].text;
  }
  return out;
}

// An empty range counts as literal, and `from` may lie past the end because it is clamped. Callers
// that need at least one word have to test for it themselves, as the eval branch of Normalize
// does.
bool AllLiteral(const std::vector<ShellWord>& words, std::size_t from) {
  return std::all_of(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())), words.end(),
                     [](const ShellWord& w) { return w.literal; });
}

// How a command is started.
struct Run {
  bool piped = false;       // its standard input is a pipe
  bool open_ended = false;  // more arguments arrive at run time
  int wrappers = 0;         // wrappers already looked through
  // The redirections of the command line that starts it (a wrapped program
  // reads the wrapper's input), with the here-document of each or -1.
  std::vector<ShellRedirection> input;
  // Parallel to `input`: entry k belongs to input[k] and is an index into LineReading::heredocs.
  // Shell and StdinProgram index both with the same k, so the two must be replaced together, as
  // Normalize does.
  std::vector<int> heredocs;
};

constexpr ShellDialect kPosix = ShellDialect::kPosix;

// The language of the shell called `name`: bash's for bash, POSIX sh's for
// the rest (their extensions are then unreadable, which errs on asking).
ShellDialect DialectOf(std::string_view name) {
  // Expects a base name. "/bin/bash" would compare unequal and be read as POSIX sh, so Shell
  // strips the directory first.
  return name == "bash" || name == "rbash" ? ShellDialect::kBash : kPosix;
}

// Operands of an unknown program looked at for a command it may run.
constexpr int kMaxPossible = 4;

// A recursive-descent parser for one text. The lexer calls back into it for substitutions met
// inside words, so the two recurse into each other. A command string gets a new Parser on the same
// LineReading, which is how commands from all levels end up in one result. Fail ends the reading
// of this text, whereas Complex only records a verdict and lets reading go on, so later commands
// are still recorded.
class Parser final : public LexerClient {
 public:
  // lex_ is built before depth_, stdin_piped_ and dialect_, in the order of the members. The lexer
  // gets *this here and must not call back before construction is finished.
  Parser(LineReading& shared, std::string_view src, int depth, bool stdin_piped, ShellDialect dialect)
      : sh_(shared), lex_(src, *this), depth_(depth), stdin_piped_(stdin_piped), dialect_(dialect) {}

  // The whole text as a script.
  void Script() {
    // With no terminators only the end of the text closes the list, so a stray ")" is an error
    // rather than a quiet stop.
    if (!ParseList({})) return;
    if (Peek().kind != Tok::kEnd && !lex_.Failed()) Fail("unexpected " + Describe(Peek()));
  }

  // A here-document body whose substitutions run: only they are read.
  void HeredocBody() { lex_.ScanHeredocBody(); }

 private:
  using Terms = std::initializer_list<std::string_view>;

  // Errors are kept in the lexer alone, so a grammar error and a lexical one look the same to the
  // loops that test lex_.Failed(). The result is passed on so that callers can write `return
  // Fail(…)`.
  bool Fail(std::string why) { return lex_.Fail(std::move(why)); }

  // ---- what the lexer asks of the grammar ----

  bool NestedList() override {
    // The substitution is read in place from the same lexer, up to and including its ")". Its
    // pipelines start as unpiped, because ParsePipeline takes its first value from stdin_piped_;
    // the old value is put back for the commands that follow in this text.
    sh_.out.substitution = true;
    const bool piped = std::exchange(stdin_piped_, false);
    if (!ParseList({")"}) || !Expect(")")) return false;
    stdin_piped_ = piped;
    return true;
  }

  // Backquoted code arrives as a separate string, so unlike a parenthesised substitution it needs
  // a child parser and counts towards kMaxStringDepth. It keeps the dialect of the text around it.
  void Backquoted(const std::string& text) override {
    sh_.out.substitution = true;
    Child(text, false);
  }

  // `id` is the index that ParseRedirection handed to ExpectHeredoc. The body arrives long after
  // the command was recorded, so it is only stored here and ParseShell reads it once the line is
  // finished.
  void HeredocRead(std::size_t id, std::string body) override { sh_.heredocs[id].body = std::move(body); }

  void Unreadable(const std::string& why) override { sh_.Complex("the command cannot be read: " + why); }

  // The construct is parsed further in either dialect. In POSIX text it makes the line complex, as
  // in `sh -c '[[ -f a ]]'`; in bash text it only sets a flag on the result.
  void BashOnly(std::string_view what) override {
    if (dialect_ == kPosix) {
      sh_.Complex("sh reads " + std::string(what) + " differently from bash");
    } else {
      sh_.out.bash_only = true;
    }
  }

  // ---- tokens ----

  const Token& Peek() { return lex_.Peek(); }
  Token Take() { return lex_.Take(); }
  void Consume() { lex_.Consume(); }

  // Peek may have to read a new token and may fail while doing so. The loop then stops, and
  // callers have to test lex_.Failed() before they trust the next token.
  void SkipNewlines() {
    while (!lex_.Failed() && Peek().kind == Tok::kNewline) Consume();
  }

  // One raw word can give several words or none, so callers must cope with an empty result. Braces
  // are off for redirection targets and inside [[ ]].
  std::vector<ShellWord> Expand(const RawWord& raw, bool braces) {
    Expansion e = shell::Expand(raw, braces, sh_.home);
    if (e.too_many) sh_.Complex("a brace pattern makes too many words");
    if (e.braces) BashOnly("brace expansion");
    // The explicit move is needed: a member of a local object is not moved implicitly on return,
    // so the vector would be copied.
    return std::move(e.words);
  }

  // ---- grammar ----

  bool IsTerm(const Token& t, Terms terms) {
    // An operator is compared by its text, a word only when it is unquoted, so a quoted "done"
    // closes nothing. ParseList asks this only where a command may start or has just ended, and
    // ParseSimple swallows its own arguments, so the `done` in `echo done` stays an argument.
    if (t.kind == Tok::kOp) return std::find(terms.begin(), terms.end(), t.op) != terms.end();
    if (t.kind != Tok::kWord || !t.word.plain) return false;
    const std::string w = t.word.Text();
    return std::find(terms.begin(), terms.end(), w) != terms.end();
  }

  // Takes either an operator or an unquoted reserved word. Failure is tested after Peek and before
  // the comparison, so a lexical error is not followed by a second message about a token that was
  // never read.
  bool Expect(std::string_view what) {
    const Token& t = Peek();
    if (lex_.Failed()) return false;
    if (!t.Is(what) && !t.IsReserved(what)) return Fail("expected \"" + std::string(what) + "\", found " + Describe(t));
    Consume();
    return true;
  }

  // Counts one construct being read for as long as it lives.
  class Nest {
   public:
    // The counter lives in the shared LineReading, so substitutions and child parsers add to the
    // same total. That bounds the C++ recursion for the whole line, not just for one text. The
    // destructor gives the level back on each return path, including failures.
    explicit Nest(LineReading& sh) : sh_(sh) { ++sh_.nesting; }
    ~Nest() { --sh_.nesting; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    [[nodiscard]] bool TooDeep() const { return sh_.nesting > kMaxNesting; }

   private:
    LineReading& sh_;
  };

  // Stops in front of a terminator without consuming it; the caller does that with Expect, or
  // looks at it to choose the next step, as ParseIf does. True means that the list ended at a
  // terminator or at the end of the text, so the caller must still check which.
  bool ParseList(Terms terms) {
    // ParseList and ParseCommand each count one level. In `(a)` the script's list, the group, the
    // inner list and `a` make four, so one pair of parentheses costs two levels of kMaxNesting.
    const Nest nest(sh_);
    if (nest.TooDeep()) return Fail("constructs nested too deeply");
    for (;;) {
      SkipNewlines();
      const Token& t = Peek();
      if (lex_.Failed()) return false;
      // Tested again after each separator, so that in `do a; done` the list ends at `done` instead
      // of handing it to ParseCommand, which would reject it.
      if (t.kind == Tok::kEnd || IsTerm(t, terms)) break;
      if (!ParseAndOr()) return false;
      const Token& s = Peek();
      if (lex_.Failed()) return false;
      if (s.Is(";") || s.Is("&")) {
        Consume();
        continue;
      }
      if (s.kind == Tok::kNewline) continue;
      if (s.kind == Tok::kEnd || IsTerm(s, terms)) break;
      return Fail("unexpected " + Describe(s));
    }
    return true;
  }

  // Both sides of && and || are read alike, because which of them runs depends on an exit status
  // that the text does not show.
  bool ParseAndOr() {
    if (!ParsePipeline()) return false;
    while (Peek().Is("&&") || Peek().Is("||")) {
      Consume();
      SkipNewlines();
      if (!ParsePipeline()) return false;
    }
    return !lex_.Failed();
  }

  // The first command inherits the standard input of the whole text; each one after a "|" reads a
  // pipe. In `cat f | sh` the shell therefore gets piped = true, and Shell reports it.
  bool ParsePipeline() {
    bool piped = stdin_piped_;
    // `!` and `time` may be repeated and mixed, as in `! time -p ! cmd`, so the loop runs until a
    // pass finds neither.
    for (bool again = true; again && !lex_.Failed();) {
      again = false;
      if (Peek().IsReserved("!")) {
        Consume();
        again = true;
      }
      if (Peek().IsReserved("time")) {
        Consume();
        if (Peek().IsReserved("-p")) Consume();
        again = true;
      }
    }
    for (;;) {
      if (!ParseCommand(piped)) return false;
      const Token& t = Peek();
      if (!t.Is("|") && !t.Is("|&")) return !lex_.Failed();
      Consume();
      SkipNewlines();
      piped = true;
    }
  }

  // Chooses the construct by its first token. Reserved words count only here, at the start of a
  // command and unquoted; anything else falls through to ParseSimple. Compound commands read the
  // redirections that follow them, while ParseConditional and ParseSimple handle their own.
  bool ParseCommand(bool piped) {
    const Nest nest(sh_);
    if (nest.TooDeep()) return Fail("constructs nested too deeply");
    const Token& t = Peek();
    if (lex_.Failed()) return false;
    if (t.kind == Tok::kWord && t.word.plain) {
      const std::string w = t.word.Text();
      if (w == "{") {
        Consume();
        return ParseList({"}"}) && Expect("}") && ParseRedirections();
      }
      if (w == "if") return ParseIf() && ParseRedirections();
      if (w == "while" || w == "until") {
        Consume();
        return ParseList({"do"}) && Expect("do") && ParseList({"done"}) && Expect("done") && ParseRedirections();
      }
      if (w == "select") BashOnly("select");
      if (w == "for" || w == "select") return ParseFor() && ParseRedirections();
      if (w == "case") return ParseCase() && ParseRedirections();
      if (w == "[[") return ParseConditional(piped);
      if (w == "function") {
        BashOnly("function");
        Consume();
        if (Peek().kind != Tok::kWord) return Fail("expected a function name");
        Consume();
        // With the `function` keyword the parentheses are optional. The body is still parsed after
        // the line has been marked, so that its commands are recorded.
        if (Peek().Is("(")) {
          Consume();
          if (!Expect(")")) return false;
        }
        sh_.Complex("a function definition");
        SkipNewlines();
        return ParseCommand(false);
      }
      if (w == "coproc") {
        BashOnly("coproc");
        sh_.Complex("a coprocess");
        Consume();
        return ParseCommand(piped);
      }
      // These words only continue or close a construct. One that reaches this point was not
      // expected by the list around it: in `if a; fi` the condition list waits for `then`, meets
      // `fi` as a command and fails here.
      static constexpr std::array<std::string_view, 8> kMisplaced = {"then", "fi",   "do",   "done",
                                                                     "else", "elif", "esac", "}"};
      if (std::find(kMisplaced.begin(), kMisplaced.end(), w) != kMisplaced.end())
        return Fail("unexpected \"" + w + "\"");
    }
    if (t.Is("(")) {
      Consume();
      return ParseList({")"}) && Expect(")") && ParseRedirections();
    }
    return ParseSimple(piped);
  }

  // Each list stops at the word that decides what follows, and the loop branches on it. After
  // `else` only `fi` is accepted as an end, so a second `else` or an `elif` there is rejected by
  // ParseCommand.
  bool ParseIf() {
    Consume();
    if (!ParseList({"then"}) || !Expect("then") || !ParseList({"elif", "else", "fi"})) return false;
    for (;;) {
      if (Peek().IsReserved("elif")) {
        Consume();
        if (!ParseList({"then"}) || !Expect("then") || !ParseList({"elif", "else", "fi"})) return false;
      } else if (Peek().IsReserved("else")) {
        Consume();
        if (!ParseList({"fi"})) return false;
      } else {
        return Expect("fi");
      }
    }
  }

  bool ParseFor() {
    Consume();
    // Asked before any Peek after `for`, because "((" has to be read as arithmetic and not as two
    // opening parentheses. kNone means that nothing of the kind was there and a loop variable
    // follows.
    const Lexer::Arithmetic arithmetic = lex_.ForArithmetic();
    if (arithmetic == Lexer::Arithmetic::kFailed) return false;
    if (arithmetic == Lexer::Arithmetic::kRead) BashOnly("for ((…))");
    if (arithmetic == Lexer::Arithmetic::kNone) {
      if (Peek().kind != Tok::kWord) return Fail("expected a loop variable");
      Consume();
      SkipNewlines();
      // The list after `in` is optional; without it the loop runs over the positional parameters.
      // Its words are consumed without being recorded, but a substitution among them is still
      // read, because the lexer reports it while it builds the word.
      if (Peek().IsReserved("in")) {
        Consume();
        while (!lex_.Failed() && Peek().kind == Tok::kWord) Consume();
      }
    }
    if (lex_.Failed()) return false;
    // The semicolon is optional since `for x do …` is valid, and newlines may follow it. The brace
    // body checked next is an accepted alternative to do … done.
    if (Peek().Is(";")) Consume();
    SkipNewlines();
    if (Peek().IsReserved("{")) {
      Consume();
      return ParseList({"}"}) && Expect("}");
    }
    return Expect("do") && ParseList({"done"}) && Expect("done");
  }

  // For `case $x in a|b) ls;; esac` the loop takes the patterns a and b, the ")" and the list
  // `ls`, drops ";;", and returns on `esac` in its next round. The last branch may end directly at
  // `esac`, which is why that word also ends the list.
  bool ParseCase() {
    Consume();
    if (Peek().kind != Tok::kWord) return Fail("expected a word after case");
    Consume();
    SkipNewlines();
    if (!Expect("in")) return false;
    for (;;) {
      SkipNewlines();
      const Token& t = Peek();
      if (lex_.Failed()) return false;
      if (t.IsReserved("esac")) {
        Consume();
        return true;
      }
      if (t.kind == Tok::kEnd) return Fail("missing esac");
      if (t.Is("(")) Consume();
      for (;;) {
        if (Peek().kind != Tok::kWord) return Fail("expected a case pattern");
        Consume();
        if (!Peek().Is("|")) break;
        Consume();
      }
      if (!Expect(")") || !ParseList({";;", ";&", ";;&", "esac"})) return false;
      if (Peek().Is(";;") || Peek().Is(";&") || Peek().Is(";;&")) Consume();
    }
  }

  // [[ … ]]: words up to "]]", where < > ( ) && || are words too.
  bool ParseConditional(bool piped) {
    BashOnly("[[ … ]]");
    const std::size_t begin = Peek().begin;
    std::vector<RawWord> raws;
    // The "[[" itself becomes the first word and so the program name of the recorded command. It
    // is taken before conditional mode is switched on.
    raws.push_back(Take().word);
    // The mode must change before the next Peek: a token read in ordinary mode would turn < into a
    // redirection and && into the end of the command. It is switched off again before
    // ParseRedirections peeks, so that operators after "]]" have their usual meaning.
    lex_.SetConditional(true);
    for (;;) {
      const Token& t = Peek();
      if (lex_.Failed()) return false;
      if (t.kind != Tok::kWord) {
        lex_.SetConditional(false);
        return Fail("unbalanced [[");
      }
      Token word = Take();
      // Tested before the move on the next line, which leaves word.word without its contents.
      const bool closes = word.IsReserved("]]");
      raws.push_back(std::move(word.word));
      if (closes) break;
    }
    lex_.SetConditional(false);
    std::vector<ShellWord> words;
    for (const RawWord& r : raws) {
      for (ShellWord& w : Expand(r, false)) words.push_back(std::move(w));
    }
    Normalize(std::move(words), {}, {}, Run{.piped = piped}, lex_.Since(begin));
    return ParseRedirections();
  }

  // One redirection; a here-document's body is read at the next line break.
  bool ParseRedirection(std::vector<ShellRedirection>& out, std::vector<int>& heredocs) {
    Token op = Take();
    if (Peek().kind != Tok::kWord) return Fail("expected a file after \"" + op.op + "\"");
    Token target = Take();
    std::vector<ShellWord> expanded = Expand(target.word, false);
    // The target may expand to no word at all; an empty one stands in for it, so code that reads
    // r.target never has to handle its absence.
    ShellRedirection r{.op = op.op, .fd = op.fd, .target = expanded.empty() ? ShellWord{} : expanded.front()};
    int id = -1;
    if (op.op == "<<" || op.op == "<<-") {
      id = static_cast<int>(sh_.heredocs.size());
      // The id is the size before the push, hence the index of the new entry. An unquoted
      // delimiter means that the shell expands the body, so its substitutions run; after `<<'EOF'`
      // the body is plain text.
      sh_.heredocs.push_back(Heredoc{.expand = target.word.plain});
      lex_.ExpectHeredoc(static_cast<std::size_t>(id), target.word.Text(), op.op == "<<-");
    }
    out.push_back(std::move(r));
    // Pushed for each redirection, with -1 for those that are not here-documents, to keep this
    // list parallel to `out`.
    heredocs.push_back(id);
    return true;
  }

  // Redirections behind a compound command belong to none of its simple commands, so they are
  // collected once for the whole line.
  bool ParseRedirections() {
    std::vector<int> heredocs;
    while (!lex_.Failed()) {
      const Token& t = Peek();
      if (t.kind != Tok::kOp || !IsRedirectionOp(t.op)) break;
      if (!ParseRedirection(sh_.out.compound_redirections, heredocs)) return false;
    }
    return !lex_.Failed();
  }

  // Redirections may stand before, between or after the words, as in `>out echo hi`, so words and
  // redirections are gathered separately until a token that is neither. Raw words are expanded
  // only at the end, since the test for a function definition needs the word as it was written.
  bool ParseSimple(bool piped) {
    const std::size_t begin = Peek().begin;
    std::vector<RawWord> raws;
    std::vector<ShellRedirection> redirections;
    std::vector<int> heredocs;
    for (;;) {
      const Token& t = Peek();
      if (lex_.Failed()) return false;
      if (t.kind == Tok::kOp && IsRedirectionOp(t.op)) {
        if (!ParseRedirection(redirections, heredocs)) return false;
        continue;
      }
      if (t.kind != Tok::kWord) break;
      raws.push_back(Take().word);
      // A "(" straight after the very first word can only start `name()`. Later in the command it
      // is left in place, and the caller reports it as unexpected.
      if (raws.size() == 1 && redirections.empty() && Peek().Is("(")) {
        Consume();
        if (!Expect(")")) return false;
        sh_.Complex("a function definition");
        SkipNewlines();
        return ParseCommand(false);
      }
    }
    // A redirection alone, such as `> file`, is a valid command. Having neither words nor
    // redirections means that an operator stands where a command should, as in `&& a`.
    if (raws.empty() && redirections.empty()) return Fail("unexpected " + Describe(Peek()));
    std::vector<ShellWord> words;
    for (const RawWord& r : raws) {
      // Brace expansion can supply the program as well as its arguments: `{git,status}` becomes
      // the two words git and status. It has to happen before Normalize looks for the program
      // name.
      for (ShellWord& w : Expand(r, true)) words.push_back(std::move(w));
    }
    Normalize(std::move(words), std::move(redirections), std::move(heredocs), Run{.piped = piped}, lex_.Since(begin));
    return !lex_.Failed();
  }

  // ---- commands ----

  // Reads `text` as a script: in this shell's language unless another shell
  // runs it.
  void Child(const std::string& text, bool stdin_piped, std::optional<ShellDialect> dialect = std::nullopt) {
    if (depth_ + 1 > kMaxStringDepth) {
      sh_.Complex("command strings nested too deeply");
      return;
    }
    Parser child(sh_, text, depth_ + 1, stdin_piped, dialect.value_or(dialect_));
    child.Script();
  }

  // A word that some shell runs as code; programs hand commands to sh.
  void Code(const ShellWord& w, bool stdin_piped, std::string_view what, ShellDialect dialect = kPosix) {
    if (w.literal) {
      Child(w.text, stdin_piped, dialect);
    } else {
      sh_.Complex(std::string(what) + " built at run time");
    }
  }

  // Records the command; returns its index.
  std::size_t Push(ShellCommand c) {
    c.literal = Render(c.words, &c.redirections);
    c.normalized = Render(c.argv, nullptr);
    c.source = c.source.empty() ? c.literal : Clean(c.source);
    c.possible = sh_.possible > 0;
    sh_.out.commands.push_back(std::move(c));
    return sh_.out.commands.size() - 1;
  }

  // An assignment to a variable that names a command: its value is code.
  void AssignmentCode(const ShellWord& w, bool stdin_piped) {
    const std::size_t eq = w.text.find('=');
    std::string_view name(w.text.data(), eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    // These variables carry whole git settings, keys included, so they make the line complex
    // whatever their value is, even when it is literal.
    if (name == "GIT_CONFIG_PARAMETERS" || name == "GIT_CONFIG_COUNT" || name.starts_with("GIT_CONFIG_KEY_")) {
      sh_.Complex("git settings given in the environment");
      return;
    }
    if (!IsCodeVariable(name)) return;
    if (!w.literal) {
      sh_.Complex("a command in " + std::string(name) + " built at run time");
      return;
    }
    std::string_view value = std::string_view(w.text).substr(eq + 1);
    while (value.starts_with('|')) value.remove_prefix(1);
    if (!value.empty() && !IsBooleanText(value)) Child(std::string(value), stdin_piped, kPosix);
  }

  // A git setting "key=value" given on the command line.
  void GitSetting(const ShellWord& w, bool stdin_piped) {
    // Only the known prefix is searched for "=". In `user.name=$X` the key is known and harmless,
    // so the unknown value does not matter. In `$K=less` the key itself is unknown and the line
    // becomes complex. A literal word without "=" gives no value and is ignored.
    const std::string_view known(w.text.data(), w.fixed);
    const std::size_t eq = known.find('=');
    if (eq == std::string_view::npos) {
      if (!w.literal) sh_.Complex("a git setting built at run time");
      return;
    }
    GitSettingValue(Lower(known.substr(0, eq)), w, eq + 1, stdin_piped);
  }

  // The value of a git setting, starting at `from` in `w`.
  void GitSettingValue(const std::string& key, const ShellWord& w, std::size_t from, bool stdin_piped) {
    // The order of the tests matters. A plain setting passes even with a run-time value, an
    // include is refused even when it is literal, and only then does the value have to be literal
    // to be read.
    const Setting kind = GitSettingKind(key);
    if (kind == Setting::kPlain) return;
    if (kind == Setting::kInclude) {
      sh_.Complex("a git configuration file included");
      return;
    }
    if (!w.literal) {
      sh_.Complex("a command in git setting " + key + " built at run time");
      return;
    }
    std::string_view value = std::string_view(w.text).substr(std::min(from, w.text.size()));
    if (kind == Setting::kAlias) {
      // An alias starting with "!" is a shell command; any other is the tail of a git command.
      // `alias.l=log -1` is read as `git log -1`, and so goes through Git again with its own
      // options.
      if (value.starts_with('!')) {
        Child(std::string(value.substr(1)), stdin_piped, kPosix);
      } else {
        Child("git " + std::string(value), stdin_piped, kPosix);
      }
      return;
    }
    if (IsBooleanText(value)) return;
    if (value.starts_with('!')) value.remove_prefix(1);
    Child(std::string(value), stdin_piped, kPosix);
  }

  // Drops git's global options, reads the settings they give, and reads the
  // commands that sub-command options name.
  void Git(ShellCommand& c, std::size_t prog, const Run& run, std::vector<ShellWord>& inner) {
    const std::vector<ShellWord>& w = c.words;
    std::size_t i = prog + 1;
    while (i < w.size() && w[i].literal && w[i].text.starts_with('-')) {
      const std::string& t = w[i].text;
      // GitSetting only looks at the value. Stepping over it is left to the table lookup at the
      // end of the loop, which moves by two for options that take a separate value.
      if (t == "-c" && i + 1 < w.size()) GitSetting(w[i + 1], run.piped);
      // The setting is `key=VARIABLE`, either attached after the 13 characters of "--config-env="
      // or in the next word. The real value sits in the environment, so only the key can be
      // judged.
      if (t.starts_with("--config-env")) {
        const std::string setting = t.starts_with("--config-env=") ? t.substr(13)
                                    : i + 1 < w.size()             ? w[i + 1].text
                                                                   : "";
        if (GitSettingKind(Lower(setting.substr(0, setting.find('=')))) != Setting::kPlain) {
          sh_.Complex("a git setting that names a command read from the environment");
        }
      }
      i += std::find(kGitGlobalWithValue.begin(), kGitGlobalWithValue.end(), t) != kGitGlobalWithValue.end() ? 2 : 1;
    }
    c.argv.assign(1, c.argv.front());
    if (i < w.size()) c.argv.insert(c.argv.end(), w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    if (c.argv.size() < 2 || !c.argv[1].literal) return;
    const std::string sub = c.argv[1].text;
    const std::vector<ShellWord>& a = c.argv;
    for (std::size_t k = 2; k < a.size(); ++k) {
      // Matching on the known prefix recognises an option even when its value is built at run
      // time. Code then sees a non-literal value and marks the line.
      const std::string_view known(a[k].text.data(), a[k].fixed);
      const bool short_code =
          ((sub == "rebase" || sub == "difftool") && known == "-x") || (sub == "clone" && known == "-u");
      for (std::string_view opt : kGitCodeOptions) {
        // For other sub-commands --filter is no command: `git clone --filter=blob:none` selects
        // objects.
        if (opt == "--filter" && sub != "filter-repo") continue;
        if (known.starts_with(std::string(opt) + "=")) {
          ShellWord v = a[k];
          v.text = v.text.substr(opt.size() + 1);
          // Shifts the known length by the part cut off. With an option name of 6 characters and 9
          // known characters, the value starts at 7 and its first 2 characters are known. Without
          // the guard the unsigned subtraction would wrap when less than the prefix is known.
          v.fixed = v.fixed > opt.size() + 1 ? v.fixed - opt.size() - 1 : 0;
          Code(v, run.piped, "a command given to git " + sub);
        } else if (a[k].literal && a[k].text == opt && k + 1 < a.size()) {
          Code(a[k + 1], run.piped, "a command given to git " + sub);
        }
      }
      if (short_code && k + 1 < a.size()) Code(a[k + 1], run.piped, "a command given to git " + sub);
    }
    if (sub == "config") {
      // git config [options] [set] key value
      std::vector<std::size_t> operands;
      for (std::size_t k = 2; k < a.size(); ++k) {
        if (a[k].literal && a[k].text.starts_with('-')) {
          if (std::find(kGitConfigWithValue.begin(), kGitConfigWithValue.end(), a[k].text) != kGitConfigWithValue.end())
            ++k;
          continue;
        }
        if (operands.empty() && a[k].literal && (a[k].text == "set" || a[k].text == "--add")) continue;
        operands.push_back(k);
      }
      // A single operand reads a setting and is harmless; two or more store one. The value is
      // parsed as well as reported, so the commands in it are recorded.
      if (operands.size() >= 2) {
        const ShellWord& key = a[operands[0]];
        if (!key.literal) {
          sh_.Complex("a git setting built at run time");
        } else {
          // The command runs later, outside this line, whenever git reads the
          // setting: what it will do is not this line's to show.
          const std::string name = Lower(key.text);
          if (GitSettingKind(name) != Setting::kPlain)
            sh_.Complex("a git setting that names a command is stored: " + name);
          GitSettingValue(name, a[operands[1]], 0, run.piped);
        }
      }
    } else if (sub == "submodule") {
      // foreach takes its own options first; the remaining words form one sh command line. In `git
      // submodule foreach --recursive git clean -fd` the text read is `git clean -fd`.
      for (std::size_t k = 2; k < a.size(); ++k) {
        if (!a[k].literal || a[k].text != "foreach") continue;
        std::size_t from = k + 1;
        while (from < a.size() && a[from].literal && a[from].text.starts_with('-')) ++from;
        if (from >= a.size()) break;
        if (AllLiteral(a, from)) {
          Child(JoinTexts(a, from), run.piped, kPosix);
        } else {
          sh_.Complex("a command given to git submodule foreach built at run time");
        }
        break;
      }
    } else if (sub == "bisect" && a.size() > 3 && a[2].literal && a[2].text == "run") {
      inner.assign(a.begin() + 3, a.end());
    }
  }

  // A shell: its -c string, or its standard input when it reads commands there.
  void Shell(const std::vector<ShellWord>& w, std::size_t prog, const Run& run) {
    std::size_t i = prog + 1;
    bool command_string = false, read_stdin = false;
    while (i < w.size()) {
      const ShellWord& word = w[i];
      const std::string_view known(word.text.data(), word.fixed);
      if (word.literal && (word.text == "--" || word.text == "-")) {
        ++i;
        break;
      }
      // A word known not to start with "-" or "+" is the first operand. A word that is wholly
      // run-time text, like `$X`, has an empty known prefix and also ends the options here; `-$X`
      // goes on and is reported below.
      if (!known.starts_with('-') && !known.starts_with('+')) break;
      if (!word.literal) {
        sh_.Complex("shell options built at run time");
        return;
      }
      ++i;
      if (known.starts_with("--")) {
        if (known == "--rcfile" || known == "--init-file") ++i;
        continue;
      }
      for (std::size_t k = 1; k < known.size(); ++k) {
        if (known[k] == 'c') command_string = true;
        if (known[k] == 's') read_stdin = true;
        if (known[k] == 'o' || known[k] == 'O') ++i;
      }
    }
    const ShellDialect dialect = DialectOf(BaseName(w[prog].text));
    if (BaseName(w[prog].text) == "fish") {
      sh_.Complex("fish code is not read");
      return;
    }
    if (command_string) {
      if (i < w.size()) {
        Code(w[i], run.piped, "shell code", dialect);
      } else if (run.open_ended) {
        // Under xargs the missing string is filled in from the input, so the code is not in the
        // text.
        sh_.Complex("shell code read from input");
      }
      return;
    }
    if (i < w.size() && !read_stdin && !(w[i].literal && IsStdinPath(w[i].text))) return;  // a script file
    if (i >= w.size() && run.open_ended) return;  // the script's name comes from input
    // The last redirection of standard input says where the commands come from.
    for (std::size_t k = run.input.size(); k-- > 0;) {
      const ShellRedirection& r = run.input[k];
      if (r.fd > 0 || r.op.front() != '<' || r.op == "<&") continue;
      if ((r.op == "<<" || r.op == "<<-") && run.heredocs[k] >= 0) {
        // The body has not been read yet, as it starts after the next line break. The
        // here-document is only marked as code here, and ParseShell parses it later in the shell's
        // dialect.
        Heredoc& h = sh_.heredocs[static_cast<std::size_t>(run.heredocs[k])];
        h.code = true;
        h.dialect = dialect;
      } else if (r.op == "<<<") {
        Code(r.target, false, "shell code in a here-string", dialect);
      }
      // Reached for a plain input file too. The redirection replaces the pipe, so the check for a
      // pipe below must not run.
      return;
    }
    if (run.piped) sh_.Complex("a shell reading commands from a pipe");
  }

  // Looks through a wrapper. False when `name` is not one; otherwise `inner`
  // receives the words of the program it runs (none when it runs none).
  bool Wrapper(std::string_view name, const std::vector<ShellWord>& w, std::size_t prog, Run& run,
               std::vector<ShellWord>& inner) {
    // The words between the wrapper's name and `start` are its options and assignments; they are
    // scanned for commands and for flags that mean nothing is run. What begins at `start` is the
    // wrapped program, which Normalize then treats like a command of its own.
    const WrapperSpec* wrapper = FindWrapper(name);
    if (wrapper == nullptr) return false;
    const std::size_t start = SkipOptions(w, prog + 1, wrapper->options);
    bool runs = start < w.size();
    std::string replace;  // xargs' replacement string
    for (std::size_t k = prog + 1; k < start; ++k) {
      const ShellWord& o = w[k];
      const std::string_view known(o.text.data(), o.fixed);
      if (o.assignment) AssignmentCode(o, run.piped);
      // `command -v git` only looks the name up, and the sudo flags tested next edit, list or
      // refresh instead of running a command. Words left over are then not read as a program.
      if (name == "command" && (ClusterHas(o, 'v') || ClusterHas(o, 'V'))) runs = false;
      if (name == "sudo" && (ClusterHas(o, 'e') || ClusterHas(o, 'l') || ClusterHas(o, 'v') || ClusterHas(o, 'K') ||
                             ClusterHas(o, 'V') || known == "--edit" || known == "--list" || known == "--validate")) {
        runs = false;
      }
      if (name == "xargs") {
        const std::string& t = o.text;
        // The replacement string may be separate (`-I X`), attached (`-IX`) or defaulted: -i and
        // --replace without a value mean "{}". "--replace=" has 10 characters, so a value exists
        // only when the word is longer than that.
        if (t == "-I" && k + 1 < start) replace = w[k + 1].text;
        if (t.starts_with("-I") && t.size() > 2) replace = t.substr(2);
        if (t.starts_with("-i") && !t.starts_with("--")) replace = t.size() > 2 ? t.substr(2) : "{}";
        if (t.starts_with("--replace")) replace = t.size() > 10 ? t.substr(10) : "{}";
      }
      if (name == "env") {
        // -S splits its value into the program and its first arguments.
        std::optional<ShellWord> split;
        // Four spellings are handled. "--split-string=" has 15 characters, which are cut from both
        // the text and its known length. Otherwise the value is the next word when S ends the
        // cluster, or whatever follows the S in the same word.
        if (known.starts_with("--split-string=")) {
          split = o;
          split->text = o.text.substr(15);
          split->fixed = o.fixed - 15;
        } else if ((known == "--split-string" || (ClusterHas(o, 'S') && known.ends_with('S'))) && k + 1 < w.size()) {
          split = w[k + 1];
        } else if (ClusterHas(o, 'S')) {
          split = o;
          split->text = o.text.substr(o.text.find('S') + 1);
          split->fixed = o.literal ? split->text.size() : 0;
        }
        if (split) {
          ShellWord code = *split;
          // The words after the options are appended to the split string, so `env -S 'git log' -1`
          // is read as `git log -1`. One run-time word makes the whole string unknown. `runs` is
          // cleared to keep those words from being read a second time as a program.
          if (start < w.size()) {
            code.text += ' ' + JoinTexts(w, start);
            code.literal = code.literal && AllLiteral(w, start);
          }
          Code(code, run.piped, "a command given to env -S");
          runs = false;
        }
      }
    }
    if (runs) inner.assign(w.begin() + static_cast<std::ptrdiff_t>(start), w.end());
    if (name == "xargs") {
      // xargs appends arguments read from its input, so whatever it runs is open-ended. With no
      // program it runs echo. Occurrences of the replacement string are marked as run-time text,
      // which also catches one in the place of the program name.
      run.open_ended = true;
      if (inner.empty()) inner.push_back(ShellWord{.text = "echo", .fixed = 4});
      MarkPlaceholder(inner, replace);
    }
    return true;
  }

  // Normalises one simple command, records it, then what it runs.
  void Normalize(std::vector<ShellWord> words, std::vector<ShellRedirection> redirections, std::vector<int> heredocs,
                 Run run, std::string_view source) {
    // `run` is passed by value and its count handed on to each wrapped program, so the limit holds
    // per chain and not per line. The outermost command counts as 1; the 33rd in a chain is
    // refused.
    if (++run.wrappers > kMaxWrappers) {
      sh_.Complex("too many wrappers around one program");
      return;
    }
    // A wrapped program arrives without redirections and keeps the input of its wrapper, which is
    // how `sudo sh <<EOF` finds its here-document. They are copied because the command takes the
    // original list below.
    if (!redirections.empty()) {
      run.input = redirections;
      run.heredocs = std::move(heredocs);
    }
    ShellCommand c;
    c.words = std::move(words);
    c.redirections = std::move(redirections);
    c.open_ended = run.open_ended;
    c.source = std::string(source);
    std::size_t prog = 0;
    while (prog < c.words.size() && c.words[prog].assignment) AssignmentCode(c.words[prog++], run.piped);
    // Only assignments or only redirections: there is no program, so the command is recorded with
    // an empty argv and nothing more is looked up.
    if (prog == c.words.size()) {
      Push(std::move(c));
      return;
    }
    ShellWord program = c.words[prog];
    // The directory is dropped so that `/usr/bin/git` is handled like `git`. A run-time name
    // leaves `name` empty; the command is still recorded, but the last branch does not search its
    // operands.
    if (program.literal) {
      program.text = BaseName(program.text);
      program.fixed = program.text.size();
    } else {
      sh_.Complex("a program name built at run time: " + program.text);
    }
    const std::string name = program.literal ? program.text : std::string();
    c.argv.push_back(program);
    c.argv.insert(c.argv.end(), c.words.begin() + static_cast<std::ptrdiff_t>(prog) + 1, c.words.end());

    std::vector<ShellWord> inner;
    // A copy, because Wrapper sets open_ended for the program inside; the wrapper itself must not
    // be affected.
    Run inner_run = run;
    const bool wrapper = Wrapper(name, c.words, prog, inner_run, inner);
    if (!wrapper && name == "git") Git(c, prog, run, inner);
    // Recorded after Wrapper and Git, since Git shortens argv, and before the branches below,
    // since Interpreter needs the index. `c` is copied and not moved because its words are still
    // used. Commands found in assignments, options or settings therefore come before this one in
    // the result.
    const std::size_t index = Push(c);
    if (wrapper || name == "git") {
      if (!inner.empty()) Normalize(std::move(inner), {}, {}, std::move(inner_run), {});
      return;
    }
    const std::vector<ShellWord>& argv = c.argv;
    if (IsShell(name)) {
      Shell(c.words, prog, run);
    } else if (name == "eval") {
      std::size_t from = 1;
      if (from < argv.size() && argv[from].literal && argv[from].text == "--") ++from;
      // eval joins its arguments with spaces and reads them in the running shell's own dialect,
      // with the same standard input. A bare `eval` passes the literal test but runs nothing,
      // hence the second check.
      if (!AllLiteral(argv, from)) {
        sh_.Complex("eval of text built at run time");
      } else if (from < argv.size()) {
        Child(JoinTexts(argv, from), run.piped);
      }
    } else if (name == "trap") {
      std::size_t from = 1;
      while (from < argv.size() && argv[from].literal && argv[from].text.starts_with('-') && argv[from].text != "-") {
        ++from;
      }
      // An action needs a signal after it; `trap INT` alone only resets the signal. The actions
      // "-" and "" reset and ignore, so neither is code. The action is read as unpiped, in the
      // current dialect.
      if (argv.size() - std::min(from, argv.size()) >= 2) {
        const ShellWord& action = argv[from];
        if (!action.literal || (action.text != "-" && !action.text.empty()))
          Code(action, false, "a trap action", dialect_);
      }
    } else if (name == "alias") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string_view known(argv[k].text.data(), argv[k].fixed);
        // Searched in the known prefix, so `ll=$X` has a known name and an unknown value, which
        // Code reports. A literal word without "=" only prints an alias.
        const std::size_t eq = known.find('=');
        if (eq == std::string_view::npos) {
          if (!argv[k].literal) sh_.Complex("an alias built at run time");
          continue;
        }
        ShellWord value = argv[k];
        value.text = value.text.substr(eq + 1);
        value.fixed = value.literal ? value.text.size() : value.fixed - eq - 1;
        Code(value, run.piped, "an alias", dialect_);
      }
    } else if (name == "export" || name == "declare" || name == "typeset" || name == "local" || name == "readonly") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        if (argv[k].assignment) AssignmentCode(argv[k], run.piped);
      }
    } else if (name == "source" || name == ".") {
      if (argv.size() > 1 && !argv[1].literal) {
        const std::string& t = argv[1].text;
        // A plain variable as the file name is let through like any script file. Only text
        // produced by a command, such as `source <(curl …)`, makes the line complex.
        if (t.find("$(") != std::string::npos || t.find('`') != std::string::npos || t.starts_with("<(")) {
          sh_.Complex("a script read from a substitution");
        }
      }
    } else if (name == "find") {
      // One find may hold several -exec parts, so `k` jumps to the end of each and the search goes
      // on. If the terminator is missing, the rest of the line is taken. The program starts with a
      // fresh Run, as it reads neither find's pipe nor its redirections here, but it keeps the
      // wrapper count.
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string& t = argv[k].text;
        if (!argv[k].literal || (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir")) continue;
        std::size_t end = k + 1;
        while (end < argv.size() && !(argv[end].literal && (argv[end].text == ";" || argv[end].text == "+"))) ++end;
        std::vector<ShellWord> exec(argv.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                    argv.begin() + static_cast<std::ptrdiff_t>(end));
        MarkPlaceholder(exec, "{}");
        if (!exec.empty()) Normalize(std::move(exec), {}, {}, Run{.wrappers = run.wrappers}, {});
        k = end;
      }
    } else if (name == "watch") {
      // By default watch joins its arguments into one sh string; with -x or --exec it starts the
      // program directly. In the second case the words go to Normalize, so quoting inside them is
      // not interpreted again.
      const std::size_t from = SkipOptions(argv, 1, kWatchOptions);
      bool exec = false;
      for (std::size_t k = 1; k < from; ++k) exec = exec || ClusterHas(argv[k], 'x') || argv[k].text == "--exec";
      if (from < argv.size()) {
        if (exec) {
          Normalize(std::vector<ShellWord>(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end()), {}, {},
                    Run{.wrappers = run.wrappers}, {});
        } else if (AllLiteral(argv, from)) {
          Child(JoinTexts(argv, from), false, kPosix);
        } else {
          sh_.Complex("a command given to watch built at run time");
        }
      }
    } else if (name == "flock") {
      const std::size_t from = SkipOptions(argv, 1, kFlockOptions);
      // `from` must lie past the lock file, because the word there is taken as -c or as the
      // program itself. A program started directly keeps `run`, and with it the input redirections
      // of flock.
      if (from + 1 < argv.size() && argv[from].literal && (argv[from].text == "-c" || argv[from].text == "--command")) {
        Code(argv[from + 1], run.piped, "a command given to flock");
      } else if (from < argv.size()) {
        Normalize(std::vector<ShellWord>(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end()), {}, {}, run,
                  {});
      }
    } else if (name == "rsync") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string_view known(argv[k].text.data(), argv[k].fixed);
        if (known.starts_with("--rsh=")) {
          ShellWord v = argv[k];
          v.text = v.text.substr(6);
          v.fixed = v.literal ? v.text.size() : v.fixed - 6;
          // Accepts clusters such as `-avze ssh`: the e has to be the last known letter, and then
          // the next word is the command.
          Code(v, false, "a remote shell given to rsync");
        } else if ((known == "--rsh" || (ClusterHas(argv[k], 'e') && known.ends_with('e'))) && k + 1 < argv.size()) {
          Code(argv[k + 1], false, "a remote shell given to rsync");
        }
      }
    } else if (const std::optional<Language> language = InterpreterLanguage(name)) {
      Interpreter(*language, argv, run, index);
    } else if (name == "su" || name == "runuser") {
      Su(name, argv, run);
    } else if (name == "sg") {
      // argv[1] is the group, and the command follows with or without -c.
      std::size_t k = 2;
      if (k < argv.size() && argv[k].literal && argv[k].text == "-c") ++k;
      if (k < argv.size()) Code(argv[k], run.piped, "a command given to sg");
    } else if (name == "script") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        if (auto v = ValueOf(argv, k, "-c", "--command")) Code(*v, run.piped, "a command given to script");
      }
    } else if (name == "ssh" || name == "scp" || name == "sftp" || name == "slogin") {
      Ssh(argv);
    } else if (name == "tar") {
      Tar(argv);
    } else if (IsEditor(name)) {
      // Editor commands are not parsed, so an option that can carry them makes the line complex by
      // its presence alone. This includes `vim +12 file`, since a word starting with "+" can hold
      // any editor command.
      for (const ShellWord& w : argv) {
        const std::string_view known(w.text.data(), w.fixed);
        if (known.starts_with('+') || known == "-c" || known == "--cmd" || known == "-S" || known == "-s" ||
            known == "-u" || known == "-e" || known == "-E" || known == "-es" || known == "-Es" || known == "--eval" ||
            known.starts_with("--eval=") || known == "-l" || known == "--load" || known == "-f" ||
            known == "--funcall" || known == "-x" || known == "--script") {
          sh_.Complex("editor commands given to " + name);
          break;
        }
      }
    } else if (name == "gdb") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string_view known(argv[k].text.data(), argv[k].fixed);
        // Everything after --args is a program with its arguments, so the search stops there; a
        // later -x belongs to that program and not to gdb.
        if (argv[k].literal && known == "--args") {
          if (k + 1 < argv.size()) {
            Normalize(std::vector<ShellWord>(argv.begin() + static_cast<std::ptrdiff_t>(k) + 1, argv.end()), {}, {},
                      Run{.wrappers = run.wrappers}, {});
          }
          break;
        }
        if (known == "-ex" || known == "-iex" || known == "-x" || known == "-ix" ||
            known.starts_with("--eval-command") || known.starts_with("--command") ||
            known.starts_with("--init-eval-command") || known.starts_with("--init-command")) {
          sh_.Complex("debugger commands given to gdb");
          break;
        }
      }
    } else if (!name.empty() && sh_.possible == 0 && !OnlyShowsOperands(name)) {
      Possible(argv, run);
    }
  }

  // An option's value: `short_name VALUE`, `short_nameVALUE`, a cluster
  // ending in the short option, `long_name VALUE` or `long_name=VALUE`. `k`
  // moves past a value in the next word.
  static std::optional<ShellWord> ValueOf(const std::vector<ShellWord>& a, std::size_t& k, std::string_view short_name,
                                          std::string_view long_name) {
    // In a cluster the letter may stand anywhere after the dash. For -c, `-avc cmd` finds it at 3,
    // the end of the word, and takes the next word, while `-cls` yields "ls". A value of nullopt
    // means that the option is absent or has no value.
    const ShellWord& w = a[k];
    const std::string_view known(w.text.data(), w.fixed);
    auto from = [&](std::size_t cut) {
      ShellWord v = w;
      v.text = w.text.substr(cut);
      v.fixed = w.literal ? v.text.size() : (w.fixed > cut ? w.fixed - cut : 0);
      return v;
    };
    if (!long_name.empty()) {
      if (w.literal && known == long_name) {
        if (k + 1 < a.size()) return a[++k];
        return std::nullopt;
      }
      if (known.starts_with(std::string(long_name) + "=")) return from(long_name.size() + 1);
    }
    if (short_name.size() == 2 && known.size() >= 2 && known[0] == '-' && known[1] != '-') {
      const std::size_t at = known.find(short_name[1], 1);
      if (at == std::string_view::npos) return std::nullopt;
      // Compared with the whole text and not the known prefix, so in `-c$X` the unknown rest still
      // counts as an attached value, with a known length of 0.
      if (at + 1 < w.text.size()) return from(at + 1);
      if (w.literal && k + 1 < a.size()) return a[++k];
    }
    return std::nullopt;
  }

  static bool IsEditor(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kEditors = {
        "vi", "vim", "nvim", "ex", "view", "gvim", "vimdiff", "rvim", "evim", "gview", "emacs", "emacsclient"};
    return std::find(kEditors.begin(), kEditors.end(), name) != kEditors.end();
  }

  // su and runuser: the -c string, or runuser -u's program.
  void Su(std::string_view name, const std::vector<ShellWord>& a, const Run& run) {
    static const WrapperOptions kAfterUser{"gGw", {"--group", "--supp-group", "--whitelist-environment"}, false, 0};
    for (std::size_t k = 1; k < a.size(); ++k) {
      const std::string_view known(a[k].text.data(), a[k].fixed);
      if (!known.starts_with('-')) continue;
      if (auto v = ValueOf(a, k, "-c", "--command")) {
        Code(*v, run.piped, "a command given to " + std::string(name));
      } else if (auto session = ValueOf(a, k, "", "--session-command")) {
        Code(*session, run.piped, "a command given to " + std::string(name));
      } else if (name == "runuser" && a[k].literal && (a[k].text == "-u" || a[k].text == "--user")) {
        // Starts two words on, past the option and the user name. What follows runuser's remaining
        // options is a program given as words, and the return leaves its arguments alone.
        const std::size_t from = SkipOptions(a, k + 2, kAfterUser);
        if (from < a.size()) {
          Normalize(std::vector<ShellWord>(a.begin() + static_cast<std::ptrdiff_t>(from), a.end()), {}, {},
                    Run{.piped = run.piped, .wrappers = run.wrappers}, {});
        }
        return;
      }
    }
  }

  // ssh's options that name local commands, and configuration files that may.
  void Ssh(const std::vector<ShellWord>& a) {
    for (std::size_t k = 1; k < a.size(); ++k) {
      const std::string_view known(a[k].text.data(), a[k].fixed);
      if (!known.starts_with('-')) continue;
      if (known == "-F" && k + 1 < a.size()) {
        if (!a[k + 1].literal || a[k + 1].text != "/dev/null")
          sh_.Complex("an ssh configuration file, which may name commands");
        ++k;
        continue;
      }
      std::optional<ShellWord> v = ValueOf(a, k, "-o", "");
      if (!v) continue;
      const std::string_view option(v->text.data(), v->fixed);
      // ssh accepts both `ProxyCommand=x` and `ProxyCommand x`, so the key ends at the first "="
      // or space. With neither in the known part the key may be incomplete, and a run-time word
      // then makes the line complex.
      const std::size_t cut = option.find_first_of("= ");
      const std::string key = Lower(option.substr(0, cut));
      if (cut == std::string_view::npos) {
        if (!v->literal) sh_.Complex("an ssh option built at run time");
        continue;
      }
      if (key != "proxycommand" && key != "localcommand" && key != "knownhostscommand") continue;
      ShellWord value = *v;
      value.text = v->text.substr(cut + 1);
      value.fixed = v->literal ? value.text.size() : v->fixed - cut - 1;
      // The value "none" switches the command off, so it must not be recorded as a program of that
      // name.
      if (value.literal && value.text == "none") continue;
      Code(value, false, "a command given to ssh");
    }
  }

  // tar's options whose value is a command.
  void Tar(const std::vector<ShellWord>& a) {
    for (std::size_t k = 1; k < a.size(); ++k) {
      const std::string_view known(a[k].text.data(), a[k].fixed);
      if (!known.starts_with('-')) continue;
      if (auto v = ValueOf(a, k, "", "--checkpoint-action")) {
        const std::string_view action(v->text.data(), v->fixed);
        if (action.starts_with("exec=")) {
          ShellWord cmd = *v;
          cmd.text = v->text.substr(5);
          cmd.fixed = v->literal ? cmd.text.size() : v->fixed - 5;
          Code(cmd, false, "a command given to tar");
        } else if (!v->literal && std::string_view("exec=").starts_with(action)) {
          sh_.Complex("a tar checkpoint action built at run time");
        }
        continue;
      }
      for (auto [short_name, long_name] : {std::pair<std::string_view, std::string_view>{"", "--to-command"},
                                           {"-I", "--use-compress-program"},
                                           {"-F", "--info-script"},
                                           {"", "--new-volume-script"},
                                           {"", "--rsh-command"}}) {
        // The short form is accepted only at the start of a word, alone or with its value
        // attached, because ValueOf would find the letter anywhere in a cluster. Clearing
        // short_name affects this pass only, and the long name is still tried.
        if (!short_name.empty() && !(a[k].literal && (a[k].text == short_name ||
                                                      (a[k].text.starts_with(short_name) && a[k].text.size() > 2)))) {
          short_name = {};
        }
        if (auto v = ValueOf(a, k, short_name, long_name)) {
          Code(*v, false, "a command given to tar");
          break;
        }
      }
    }
  }

  // An interpreter: the program it is given on the command line or on its
  // standard input is read for what it can do. A script file is not read.
  void Interpreter(Language lang, const std::vector<ShellWord>& a, const Run& run, std::size_t index) {
    std::vector<ShellWord> code;
    bool elsewhere = false;  // a script file, a module, a program file
    std::size_t k = 1;
    if (a[0].text == "deno") {
      if (a.size() > 2 && a[1].literal && a[1].text == "eval") {
        code.push_back(a[2]);
      } else {
        elsewhere = true;
      }
    }
    // The options up to the code, then, for Perl, Ruby, awk and the others
    // that read more options after their code, those too. False when an
    // option is built at run time.
    auto options = [&](bool until_code) {
      for (; !elsewhere && (!until_code || code.empty()) && k < a.size(); ++k) {
        const ShellWord& w = a[k];
        const std::string_view known(w.text.data(), w.fixed);
        if (w.literal && w.text == "--") {
          ++k;
          break;
        }
        if (!known.starts_with('-') || (w.literal && w.text == "-")) break;
        if (!w.literal) {
          sh_.Complex("interpreter options built at run time");
          return false;
        }
        // InterpreterOption moves `k` over a value in the next word, and the loop then steps past
        // the option itself. When it returns false, `k` stays where reading stopped.
        if (!InterpreterOption(lang, a, k, code, elsewhere)) break;
      }
      return true;
    };
    if (!options(true)) return;
    // Perl accepts `-e a -e b`, so the options are read on after the first code. For Python and
    // Node the words after the code are arguments to the program and must not be taken for
    // options.
    if (lang != Language::kPython && lang != Language::kNode && !options(false)) return;
    if (code.empty() && !elsewhere) {
      if (lang == Language::kAwk) {
        if (k < a.size()) code.push_back(a[k]);
      } else if (k < a.size() && !(a[k].literal && IsStdinPath(a[k].text))) {
        return;  // a script file
      } else {
        StdinProgram(lang, run, index);
        return;
      }
    }
    for (const ShellWord& w : code) {
      if (!w.literal) {
        sh_.Complex("interpreter code built at run time");
        continue;
      }
      Program(lang, w.text, index);
    }
  }

  // One option of an interpreter at a[k]: code it gives goes to `code`, a
  // program read from elsewhere sets `elsewhere`. False when reading stops.
  bool InterpreterOption(Language lang, const std::vector<ShellWord>& a, std::size_t& k, std::vector<ShellWord>& code,
                         bool& elsewhere) {
    const std::string& t = a[k].text;
    // `j` is the position of the option letter. For `-ne 'print'` the letter ends the word and the
    // next word is taken; for `-eprint` the text from j + 1 is the value.
    auto rest_or_next = [&](std::size_t j) -> std::optional<ShellWord> {
      if (j + 1 < t.size()) return ShellWord{.text = t.substr(j + 1), .fixed = t.size() - j - 1};
      if (k + 1 < a.size()) return a[++k];
      return std::nullopt;
    };
    if (t.starts_with("--")) {
      const std::string name = t.substr(0, t.find('='));
      const bool attached = t.find('=') != std::string::npos;
      static constexpr std::array<std::string_view, 4> kCode = {"--eval", "--print", "--source", "--exec"};
      static constexpr std::array<std::string_view, 7> kValue = {
          "--require", "--import", "--loader", "--conditions", "--include", "--field-separator", "--assign"};
      if (name == "--load") {
        sh_.Complex("an interpreter extension loaded");
        return false;
      }
      // Has to come before the lookup in kCode: for awk --exec names a program file, while for the
      // other languages it is in the list of code options.
      if (name == "--file" || (lang == Language::kAwk && name == "--exec")) {
        elsewhere = true;
        return false;
      }
      if (std::find(kCode.begin(), kCode.end(), name) != kCode.end()) {
        if (attached) {
          code.push_back(ShellWord{.text = t.substr(name.size() + 1), .fixed = t.size() - name.size() - 1});
        } else if (k + 1 < a.size()) {
          code.push_back(a[++k]);
        }
      } else if (!attached && std::find(kValue.begin(), kValue.end(), name) != kValue.end()) {
        ++k;
      }
      return true;
    }
    // Short options, possibly clustered.
    std::string_view code_letters, value_letters, attached_letters, file_letters;
    // Code letters take a program, value letters an argument from the rest of the word or the next
    // one, attached letters only the rest of their word, and file letters mean that the program
    // comes from elsewhere. A letter in none of the sets is a switch, and the scan moves to the
    // next letter.
    switch (lang) {
      case Language::kPython:
        code_letters = "c", value_letters = "WXQ", file_letters = "m";
        break;
      case Language::kPerl:
        code_letters = "eE", value_letters = "IMm", attached_letters = "il0xCFdDV";
        break;
      case Language::kRuby:
        code_letters = "e", value_letters = "rICE", attached_letters = "il0xFKTW";
        break;
      case Language::kNode:
        code_letters = "ep", value_letters = "rC";
        break;
      case Language::kPhp:
        code_letters = "rBRE", value_letters = "dcz", file_letters = "f";
        break;
      case Language::kAwk:
        code_letters = "e", value_letters = "Fvi", file_letters = "fE";
        if (t.starts_with("-l")) {
          sh_.Complex("an awk extension loaded");
          return false;
        }
        break;
      case Language::kTcl:
      case Language::kLua:
      case Language::kR:
        code_letters = lang == Language::kTcl ? "c" : "e", value_letters = "l";
        break;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
      const char c = t[j];
      if (code_letters.find(c) != std::string_view::npos) {
        if (auto v = rest_or_next(j)) code.push_back(std::move(*v));
        // Python stops reading options at its code; the rest is arguments.
        return lang != Language::kPython && lang != Language::kNode;
      }
      if (file_letters.find(c) != std::string_view::npos) {
        elsewhere = true;
        return false;
      }
      if (value_letters.find(c) != std::string_view::npos) {
        // A value letter at the end of the word takes the next word, which is skipped so that it
        // is not mistaken for a script. Otherwise the rest of this word is the value. Either way
        // its characters must not be read as option letters.
        if (j + 1 == t.size()) ++k;
        break;
      }
      if (attached_letters.find(c) != std::string_view::npos) break;
    }
    return true;
  }

  // An interpreter reading its program from standard input.
  void StdinProgram(Language lang, const Run& run, std::size_t index) {
    // Follows the same rules as Shell: the last redirection of standard input decides, and a plain
    // file ends the search without a verdict.
    for (std::size_t k = run.input.size(); k-- > 0;) {
      const ShellRedirection& r = run.input[k];
      if (r.fd > 0 || r.op.front() != '<' || r.op == "<&") continue;
      if ((r.op == "<<" || r.op == "<<-") && run.heredocs[k] >= 0) {
        Heredoc& h = sh_.heredocs[static_cast<std::size_t>(run.heredocs[k])];
        // The body is still to come, so the language and the index of this command are kept with
        // the here-document. ParseShell uses them later to read the program and to attach its
        // danger to the right command.
        h.language = static_cast<int>(lang);
        h.command = index;
      } else if (r.op == "<<<") {
        if (r.target.literal) {
          Program(lang, r.target.text, index);
        } else {
          sh_.Complex("interpreter code built at run time");
        }
      }
      return;
    }
    if (run.piped || run.open_ended) sh_.Complex("an interpreter reading its program from a pipe");
  }

  // Looks at operands of a program the reader does not know for a command
  // line it may run (`docker run img rm -rf x`, `uv run git clean -fdx`).
  void Possible(const std::vector<ShellWord>& a, const Run& run) {
    int looked = 0;
    for (std::size_t k = 1; k < a.size() && looked < kMaxPossible; ++k) {
      const ShellWord& w = a[k];
      // In `docker run img rm -rf x` the words run and img are passed over unless they are
      // notable, and `rm -rf x` is read as a command from rm to the end. Options and run-time
      // words never start a candidate, and after kMaxPossible candidates the search stops.
      if (!w.literal || w.text.starts_with('-') || !IsNotableProgram(BaseName(w.text))) continue;
      ++looked;
      // While this is above 0, Push marks commands as possible and Normalize starts no further
      // search. Each increment needs its decrement, or the rest of the line would be marked too.
      ++sh_.possible;
      Normalize(std::vector<ShellWord>(a.begin() + static_cast<std::ptrdiff_t>(k), a.end()), {}, {},
                Run{.wrappers = run.wrappers}, {});
      --sh_.possible;
    }
  }

 public:
  // Reads a program given to an interpreter; what it says goes to the
  // interpreter's command at `index`.
  void Program(Language lang, std::string_view text, std::size_t index) {
    ProgramReading r = ReadProgram(lang, text);
    ShellCommand& c = sh_.out.commands[index];
    // Set before the loop below: Child can append commands and move the vector, which would leave
    // `c` dangling. The first danger found is kept when an interpreter gets several pieces of
    // code.
    if (!r.danger.empty() && c.danger.empty()) c.danger = r.danger;
    if (!r.unreadable.empty()) sh_.Complex(r.unreadable);
    for (const std::string& command : r.commands) Child(command, false, kPosix);
  }

 private:
  // Shared by the parsers of the whole line; it holds the result, the here-documents and the
  // nesting counter, and has to outlive them all.
  LineReading& sh_;
  Lexer lex_;
  // How many strings deep this text lies: 0 for the command line, 1 for a here-document body, one
  // more for each Child.
  int depth_;
  // Whether the text as a whole reads a pipe. It is the starting value for the first command of
  // each pipeline.
  bool stdin_piped_;
  ShellDialect dialect_;
};

}  // namespace

void LineReading::Complex(std::string why) {
  // The first reason wins. Later calls change nothing, so callers may report freely and go on
  // reading.
  if (out.complex) return;
  out.complex = true;
  if (out.reason.empty()) out.reason = std::move(why);
}

void ReadScript(LineReading& reading, std::string_view text, int depth, bool stdin_piped, ShellDialect dialect) {
  Parser(reading, text, depth, stdin_piped, dialect).Script();
}

void ReadHeredocBody(LineReading& reading, std::string_view body) {
  Parser(reading, body, 1, false, kPosix).HeredocBody();
}

void ReadHeredocProgram(LineReading& reading, const Heredoc& heredoc) {
  // The parser gets an empty text because nothing is parsed from it; it only supplies Program and
  // the Child calls that Program makes.
  Parser(reading, {}, 1, false, kPosix).Program(static_cast<Language>(heredoc.language), heredoc.body, heredoc.command);
}

}  // namespace shell

ShellAnalysis ParseShell(std::string_view command, ShellDialect dialect) {
  shell::LineReading sh;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') sh.home = home;
  shell::ReadScript(sh, command, 0, false, dialect);
  // Here-documents are read last: a body is complete only at its delimiter,
  // after the command that consumes it. Reading one may start more.
  for (std::size_t k = 0; k < sh.heredocs.size(); ++k) {
    // A copy, since a here-document found while this one is read grows the vector and could
    // invalidate a reference to its element.
    const shell::Heredoc heredoc = sh.heredocs[k];
    if (heredoc.code) {
      shell::ReadScript(sh, heredoc.body, 1, false, heredoc.dialect);
    } else {
      // A body may be both: the shell first runs the substitutions in an unquoted here-document,
      // and the interpreter then reads it as its program. So neither step excludes the other.
      if (heredoc.expand) shell::ReadHeredocBody(sh, heredoc.body);
      if (heredoc.language >= 0) shell::ReadHeredocProgram(sh, heredoc);
    }
  }
  // `sh.out` is a member and would be copied without the move.
  return std::move(sh.out);
}

}  // namespace pelk::permissions
