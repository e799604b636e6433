#pragma once
// The shell reader's lexer: it cuts a command line into operators and words,
// keeps each word's quoting (what is quoted, what is left to the shell's
// expansions), reads here-document bodies at the line break that ends their
// command, and expands a scanned word as far as its text allows. Substitutions
// inside a word hold whole command lists: the lexer hands those to the grammar
// through LexerClient, so the two stay separate while reading one text.
// Internal to pelk_permissions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/shell_analysis.hpp"

namespace pelk::permissions::shell {

/// Constructs inside one another, over all strings of one command line: the
/// reader recurses once or twice for each, and so does brace expansion. Each
/// level keeps the text of what it holds, so the depth is also a factor of
/// the cost per byte; people nest a few levels, never dozens.
inline constexpr int kMaxNesting = 32;

enum class Seg { kUnquoted, kQuoted, kExpansion };

struct Segment {
  Seg kind;
  std::string text;
};

/// A word as scanned, before brace patterns and `~` are expanded.
struct RawWord {
  std::vector<Segment> segs;
  bool plain = true;  ///< no quote, escape or expansion: may be a reserved word

  void Add(Seg kind, std::string_view text) {
    if (kind != Seg::kUnquoted) plain = false;
    if (!segs.empty() && segs.back().kind == kind && kind != Seg::kExpansion) {
      segs.back().text += text;
    } else {
      segs.push_back({kind, std::string(text)});
    }
  }
  [[nodiscard]] std::string Text() const {
    std::string out;
    for (const Segment& s : segs) out += s.text;
    return out;
  }
};

enum class Tok { kEnd, kNewline, kOp, kWord };

struct Token {
  Tok kind = Tok::kEnd;
  std::string op;
  int fd = -1;  ///< descriptor written before a redirection operator
  RawWord word;
  std::size_t begin = 0, end = 0;

  [[nodiscard]] bool Is(std::string_view o) const { return kind == Tok::kOp && op == o; }
  [[nodiscard]] bool IsReserved(std::string_view w) const {
    return kind == Tok::kWord && word.plain && word.Text() == w;
  }
};

/// True for the redirection operators ("<", ">>", "<<<" …).
[[nodiscard]] bool IsRedirectionOp(std::string_view op);
/// NAME= or NAME+= at the start of an unquoted first segment.
[[nodiscard]] bool IsAssignment(const RawWord& w);
/// A token as a message names it: "end of input", "\"fi\"" …
[[nodiscard]] std::string Describe(const Token& t);

/// The words one scanned word becomes.
struct Expansion {
  std::vector<ShellWord> words;
  /// A brace pattern made more words than the reader expands: it was kept as
  /// written, and the line is complex.
  bool too_many = false;
  /// A brace pattern was expanded (something only bash does).
  bool braces = false;
};
/// Expands brace patterns (when `braces`) and a leading `~` (to `home` when
/// known), and marks what stays unknown until run time: expansions, unquoted
/// glob characters, a brace pattern split by quoting.
[[nodiscard]] Expansion Expand(const RawWord& raw, bool braces, const std::optional<std::string>& home);

/// What the lexer needs from the grammar reading its tokens.
class LexerClient {
 public:
  /// Reads the list inside $( … ), <( … ) or >( … ) in place, its closing
  /// ")" included; false when that failed.
  virtual bool NestedList() = 0;
  /// The text of a backquote substitution, to be read as a script.
  virtual void Backquoted(const std::string& text) = 0;
  /// The body of here-document `id` (as ExpectHeredoc numbered it).
  virtual void HeredocRead(std::size_t id, std::string body) = 0;
  /// The text cannot be read, for the reason given; called once.
  virtual void Unreadable(const std::string& why) = 0;
  /// A construct only bash reads this way (`what` names it) was read as bash
  /// reads it.
  virtual void BashOnly(std::string_view what) = 0;

 protected:
  ~LexerClient() = default;
};

/// Tokens of one text, one of lookahead. Not copyable: `client` is called
/// back while a word is scanned.
class Lexer {
 public:
  Lexer(std::string_view src, LexerClient& client);
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  /// The next token, without taking it.
  const Token& Peek();
  /// The next token, taken.
  Token Take();
  void Consume();

  /// Reports the text unreadable (once) and returns false.
  bool Fail(std::string why);
  [[nodiscard]] bool Failed() const { return failed_; }

  /// Inside [[ … ]], where < > ( ) && || are words.
  void SetConditional(bool on) { dbracket_ = on; }
  /// The text from `begin` to the end of the last token taken.
  [[nodiscard]] std::string_view Since(std::size_t begin) const;
  /// Here-document `id`, ended by a line equal to `delimiter` (after leading
  /// tabs when `strip_tabs`), starts at the next line break.
  void ExpectHeredoc(std::size_t id, std::string delimiter, bool strip_tabs);

  enum class Arithmetic { kNone, kRead, kFailed };
  /// After `for`: reads an arithmetic header "(( … ))" whole, its
  /// substitutions included. kNone when something else follows.
  Arithmetic ForArithmetic();
  /// The whole text as a here-document body whose substitutions run: only
  /// they are read.
  void ScanHeredocBody();

 private:
  void SkipBlanks();
  Token NextToken();
  void ReadHeredocs();
  void ScanWord(RawWord& w);
  void ArrayValue(RawWord& w);
  void ScanDouble(RawWord& w);
  void ScanAnsiC(RawWord& w);
  void ScanDollar(RawWord& w, bool in_double);
  [[nodiscard]] std::size_t ArithmeticEnd(std::size_t from) const;
  void ScanSubstitutionsUntil(std::size_t end);
  void NestedList();
  void ProcessSubstitution(RawWord& w);
  void ScanBackquote(RawWord& w, bool in_double);

  LexerClient& client_;
  std::string_view src_;
  std::size_t pos_ = 0;
  bool dbracket_ = false;
  bool failed_ = false;
  std::size_t consumed_end_ = 0;
  std::optional<Token> peeked_;
  struct Pending {
    std::size_t id;
    std::string delimiter;
    bool strip_tabs;
  };
  std::vector<Pending> pending_;
};

}  // namespace pelk::permissions::shell
