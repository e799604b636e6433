// Reading a shell command line into the simple commands it runs.
//
// The reader follows the POSIX shell's grammar with the bash extensions that
// models write ($'…', [[ ]], arrays, process substitution, brace patterns),
// since a `bash -c` string is as likely as plain sh. Where the two shells
// disagree it takes the reading that shows more commands.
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

namespace pelk::permissions {
namespace {

// Strings inside strings: a `sh -c` inside an `eval` inside backquotes …
constexpr int kMaxStringDepth = 16;
// Constructs inside one another, over all strings: the reader recurses once
// or twice for each.
constexpr int kMaxNesting = 128;
// Wrappers around one program (`env nice timeout …`).
constexpr int kMaxWrappers = 32;
// Words one brace pattern may produce.
constexpr std::size_t kMaxBraceWords = 1024;

// The kind decides what Expand may still do with the text. Brace patterns, a leading `~` and glob
// characters are looked for in kUnquoted text alone, kQuoted text is taken as it stands, and a
// kExpansion segment makes the word unknown from that point on.
enum class Seg { kUnquoted, kQuoted, kExpansion };

struct Segment {
  Seg kind;
  // Quoted text is held with its quotes and escapes resolved, except an array value, which is held
  // as written. An expansion is held as its source text: `$(ls)` stays `$(ls)`.
  std::string text;
};

// A word as scanned, before brace patterns and `~` are expanded.
struct RawWord {
  // Neighbours of the same kind are merged unless they are expansions, so `a"b"'c'` becomes two
  // segments, unquoted `a` and quoted `bc`.
  std::vector<Segment> segs;
  bool plain = true;  // no quote, escape or expansion: may be a reserved word

  void Add(Seg kind, std::string_view text) {
    // Even an empty quoted piece clears the flag, so `""if` or `\if` is an ordinary word and
    // cannot open or close a construct.
    if (kind != Seg::kUnquoted) plain = false;
    // ScanWord adds unquoted text one character at a time, while IsAssignment and BraceExpand look
    // at one segment. Without merging, `NAME=` or `{a,b}` would never be found whole.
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

// kEnd also stands for "stop": NextToken returns it once reading has failed, so loops that wait
// for a word or an operator end by themselves.
enum class Tok { kEnd, kNewline, kOp, kWord };

struct Token {
  Tok kind = Tok::kEnd;
  std::string op;
  int fd = -1;  // descriptor written before a redirection operator
  RawWord word;
  // Offsets into the text being read. `begin` comes after leading blanks and before a descriptor
  // number, so a slice from it holds the whole of `2>err`.
  std::size_t begin = 0, end = 0;

  [[nodiscard]] bool Is(std::string_view o) const { return kind == Tok::kOp && op == o; }
  [[nodiscard]] bool IsReserved(std::string_view w) const {
    return kind == Tok::kWord && word.plain && word.Text() == w;
  }
};

// Longest first, so that the first match is the operator.
constexpr std::array<std::string_view, 23> kOperators = {
    ";;&", "&>>", "<<<", "<<-", "&&", "||", ";;", ";&", "|&", "&>", "<<", "<>",
    "<&",  ">>",  ">|",  ">&",  ";",  "&",  "|",  "(",  ")",  "<",  ">",
};

// Each of these operators takes exactly one word after it, which ParseRedirection relies on. `<(`
// and `>(` are not among them, as they begin a word.
bool IsRedirectionOp(std::string_view op) {
  static constexpr std::array<std::string_view, 12> kRedirections = {"<",  ">",  ">>",  ">|", "<>",  "<&",
                                                                     ">&", "&>", "&>>", "<<", "<<-", "<<<"};
  return std::find(kRedirections.begin(), kRedirections.end(), op) != kRedirections.end();
}

// The cast matters: a byte of 0x80 or above may be negative as a plain char, and the <cctype>
// functions are undefined for negative values other than EOF.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsName(std::string_view s) {
  return !s.empty() && IsNameStart(s[0]) && std::all_of(s.begin(), s.end(), IsNameChar);
}

// NAME= or NAME+= at the start of an unquoted first segment.
bool IsAssignment(const RawWord& w) {
  // The name must be typed bare. In `"A"=1` or `$x=1` the first segment is quoted or an expansion,
  // so the word is a program name or an argument. `A="x y"` passes, because its first segment is
  // the unquoted `A=`.
  if (w.segs.empty() || w.segs[0].kind != Seg::kUnquoted) return false;
  const std::string& s = w.segs[0].text;
  const std::size_t eq = s.find('=');
  if (eq == std::string::npos) return false;
  // For `PATH+=:/x` the equals sign is at 5, the name is cut to `PATH+` and then to `PATH`. A word
  // that begins with `=` leaves an empty name, which IsName refuses.
  std::string_view name(s.data(), eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  return IsName(name);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // `/usr/bin/git` gives `git`, and `/bin/sh/` gives `sh` once its trailing slash is gone. A lone
  // `/` is returned whole, since cutting after its slash would leave nothing.
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

std::string Clean(std::string_view text) {
  std::string out = NormalizeCommand(text);
  // Command text can hold arbitrary bytes, for example from `$'\xff'`, so the repair gives the
  // strings put into the analysis valid UTF-8.
  return i18n::ValidUtf8(out) ? out : i18n::RepairUtf8(out);
}

// With null `redirections` only the words are rendered; Push uses that for the normalized form.
std::string Render(const std::vector<ShellWord>& words, const std::vector<ShellRedirection>* redirections) {
  std::string out;
  for (const ShellWord& w : words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  if (redirections != nullptr) {
    for (const ShellRedirection& r : *redirections) {
      if (!out.empty()) out += ' ';
      // The descriptor is written only when the user gave one, and without a blank, so `2>err`
      // comes back as `2>err` and `>err` gains no number.
      if (r.fd >= 0) out += std::to_string(r.fd);
      out += r.op;
      out += r.target.text;
    }
  }
  return Clean(out);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The items of a sequence pattern "a..b" or "a..b..step" (numbers or single
// letters); false when `body` is not one or it is too long.
bool SequenceItems(std::string_view body, std::vector<std::string>& out) {
  // Splits at each "..": `a..e` gives two parts and `1..9..2` three. Text without ".." gives one
  // part and is refused just below.
  auto parts = [&] {
    std::vector<std::string_view> p;
    for (std::size_t start = 0;;) {
      const std::size_t dots = body.find("..", start);
      p.push_back(body.substr(start, dots == std::string_view::npos ? std::string_view::npos : dots - start));
      if (dots == std::string_view::npos) break;
      start = dots + 2;
    }
    return p;
  }();
  if (parts.size() != 2 && parts.size() != 3) return false;
  auto number = [](std::string_view s, long& v) {
    // Nine characters at most keeps the value inside `long` even where that has 32 bits, so strtol
    // cannot overflow and the subtraction below cannot either.
    if (s.empty() || s.size() > 9) return false;
    std::size_t i = s[0] == '-' ? 1 : 0;
    // A lone `-` has no digits after the sign and is refused, as is a leading `+`.
    if (i == s.size() || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), ::isdigit)) return false;
    v = std::strtol(std::string(s).c_str(), nullptr, 10);
    return true;
  };
  long step = 1;
  if (parts.size() == 3 && (!number(parts[2], step) || step == 0)) return false;
  // The sign of the step is dropped because the direction comes from the two ends: `5..1..2`
  // counts 5, 3, 1. Zero was refused above, so the division below is defined.
  step = std::labs(step);
  long a = 0, b = 0;
  // Both ends must be single letters. `a..5` is not such a pair, and then fails as a pair of
  // numbers too.
  const bool letters = parts[0].size() == 1 && parts[1].size() == 1 &&
                       std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
                       std::isalpha(static_cast<unsigned char>(parts[1][0]));
  if (letters) {
    a = parts[0][0];
    b = parts[1][0];
  } else if (!number(parts[0], a) || !number(parts[1], b)) {
    return false;
  }
  // Counts the items before building them. For `1..10..4` it is 9 / 4 + 1 = 3, which are 1, 5 and
  // 9.
  if (std::labs(b - a) / step + 1 > static_cast<long>(kMaxBraceWords)) return false;
  for (long v = a; a <= b ? v <= b : v >= b; v += a <= b ? step : -step) {
    out.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  }
  return true;
}

// The first brace pattern of `s`, as the positions of its braces: a pair with
// a comma at its own level or a sequence inside.
std::optional<std::pair<std::size_t, std::size_t>> FindBrace(std::string_view s) {
  // Each `{` is tried in turn as the opening brace. In `{a}{b,c}` the pair at 0 has neither comma
  // nor sequence, so the search moves on and returns positions 3 and 7.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    int depth = 0;
    bool comma = false;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] == '{') {
        ++depth;
      } else if (s[j] == '}') {
        // A brace closed at a deeper level is not the partner of the one at `i`. In `{x{a,b}}` the
        // comma belongs to the inner pair, so the outer pair is passed over and the inner one is
        // found at a later `i`.
        if (--depth > 0) continue;
        std::vector<std::string> unused;
        if (comma || SequenceItems(s.substr(i + 1, j - i - 1), unused)) return std::pair{i, j};
        break;
      } else if (s[j] == ',' && depth == 1) {
        comma = true;
      }
    }
  }
  return std::nullopt;
}

// Appends the words the brace patterns of `s` produce; false past the limits.
bool BraceExpand(std::string_view s, std::vector<std::string>& out, int depth = 0) {
  // Each level of recursion replaces one pattern, so this bounds how many patterns one word may
  // hold as well as the stack depth.
  if (depth > kMaxNesting) return false;
  const auto found = FindBrace(s);
  if (!found) {
    out.emplace_back(s);
    // Going past the limit returns false at once, and each caller passes that up. `out` may then
    // hold part of the result, so Expand replaces it.
    return out.size() <= kMaxBraceWords;
  }
  const auto [open, close] = *found;
  const std::string_view body = s.substr(open + 1, close - open - 1);
  std::vector<std::string> alternatives;
  // Text that is no sequence is a comma list. For `a{b,c{d,e}}` the alternatives are `b` and
  // `c{d,e}`: the inner comma sits at level 1 and does not split.
  if (!SequenceItems(body, alternatives)) {
    int level = 0;
    std::size_t start = 0;
    // `k` runs one past the end so that the last alternative is stored as well. An empty one
    // counts, so `{a,}` gives `a` and an empty string.
    for (std::size_t k = 0; k <= body.size(); ++k) {
      if (k == body.size() || (body[k] == ',' && level == 0)) {
        alternatives.emplace_back(body.substr(start, k - start));
        start = k + 1;
      } else if (body[k] == '{') {
        ++level;
      } else if (body[k] == '}') {
        --level;
      }
    }
  }
  for (const std::string& alt : alternatives) {
    std::string word(s.substr(0, open));
    word += alt;
    word += s.substr(close + 1);
    // The whole rebuilt word is searched again, which expands nested and later patterns from left
    // to right: `{a,b}{1,2}` gives a1, a2, b1, b2.
    if (!BraceExpand(word, out, depth + 1)) return false;
  }
  return true;
}

// The position of the first glob character in an unquoted segment: "*", "?"
// or a "[" closed later in the segment.
std::size_t GlobAt(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' || s[i] == '?') return i;
    // A `[` with no `]` after it is plain text. That keeps the command named `[` a literal program
    // name when it stands as a word of its own.
    if (s[i] == '[' && s.find(']', i + 1) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// The names of shells whose -c string and standard input are code.
bool IsShell(std::string_view name) {
  // Names are compared without a directory: Normalize runs a literal program name through BaseName
  // first, so `/bin/bash` matches `bash`.
  static constexpr std::array<std::string_view, 15> kShells = {"sh",    "bash", "dash",  "zsh",  "ksh",
                                                               "mksh",  "ash",  "yash",  "posh", "rbash",
                                                               "ksh93", "lksh", "pdksh", "fish", "busybox-sh"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool IsStdinPath(std::string_view path) {
  // These operands name standard input, so Shell treats `bash /dev/stdin` like a `bash` without a
  // script.
  return path == "-" || path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// Environment variables whose value is a command some program runs.
bool IsCodeVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "GIT_PAGER",         "PAGER",    "GIT_EDITOR",        "EDITOR",        "VISUAL",      "GIT_SEQUENCE_EDITOR",
      "GIT_SSH_COMMAND",   "GIT_SSH",  "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",   "SSH_ASKPASS", "MANPAGER",
      "GIT_PROXY_COMMAND", "LESSOPEN", "LESSCLOSE",         "PROMPT_COMMAND"};
  // The number that ends such a name varies, hence the prefix test. The value is taken as a
  // command whatever setting it belongs to.
  return name.starts_with("GIT_CONFIG_VALUE_") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// GitSettingValue ignores a kPlain value, reads kCode as a script, reads kAlias as a git command
// line or, after `!`, as a script, and marks the line complex for kInclude.
enum class Setting { kPlain, kCode, kAlias, kInclude };

// What a git configuration key (lower case) holds.
Setting GitSettingKind(std::string_view key) {
  // The first and the last dot frame the key, and a subsection between them is ignored:
  // `diff.png.textconv` is looked up as section `diff`, name `textconv`. In `core.pager` both are
  // the same dot.
  const std::size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return Setting::kPlain;
  const std::string_view section = key.substr(0, first), name = key.substr(last + 1);
  // Under `alias` and `pager` the user or a sub-command chooses the last part, so any name there
  // counts.
  if (section == "alias") return Setting::kAlias;
  if (section == "pager") return Setting::kCode;
  if ((section == "include" || section == "includeif") && name == "path") return Setting::kInclude;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kCode = {{
      {"core", "pager"},
      {"core", "editor"},
      {"core", "sshcommand"},
      {"core", "fsmonitor"},
      {"core", "askpass"},
      {"core", "gitproxy"},
      {"sequence", "editor"},
      {"diff", "external"},
      {"diff", "textconv"},
      {"diff", "command"},
      {"merge", "driver"},
      {"filter", "clean"},
      {"filter", "smudge"},
      {"filter", "process"},
      {"credential", "helper"},
      {"gpg", "program"},
      {"remote", "receivepack"},
      {"remote", "uploadpack"},
      {"uploadpack", "packobjectshook"},
      {"interactive", "difffilter"},
      {"web", "browser"},
      {"mergetool", "cmd"},
      {"difftool", "cmd"},
      {"man", "cmd"},
      {"browser", "cmd"},
  }};
  for (const auto& [s, n] : kCode) {
    if (s == section && n == name) return Setting::kCode;
  }
  return Setting::kPlain;
}

// Settings and variables that can name a command may also hold a switch, as in `pager.log=false`.
// Such a value, or an empty one, is not read as a command.
bool IsBooleanText(std::string_view v) {
  const std::string l = Lower(v);
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "1" ||
         l == "0";
}

// How a wrapper's options are written.
struct Options {
  // Each character is one option letter: "sk" means that `-s` and `-k` take a value.
  std::string_view with_value;  // short options that take a value
  std::initializer_list<std::string_view> long_with_value;
  bool assignments = false;  // NAME=value words may come before the program
  // `timeout` has one: in `timeout 5 make` the 5 is skipped and `make` is the program.
  int operands = 0;          // plain arguments before the program
};

// The index of the first word after the options, assignments and operands
// that start at `i`.
std::size_t SkipOptions(const std::vector<ShellWord>& words, std::size_t i, const Options& o) {
  while (i < words.size()) {
    const ShellWord& w = words[i];
    // `fixed` is the length of the text known before run time, so `known` is just that prefix. A
    // word that starts with an expansion has an empty prefix, does not look like an option and
    // ends the loop.
    const std::string_view known(w.text.data(), w.fixed);
    if (!known.starts_with('-')) break;
    ++i;
    // `i` already points past the `--`, so the word after it is the first operand even if it
    // starts with a dash.
    if (w.literal && w.text == "--") break;
    if (known.starts_with("--")) {
      const std::string_view name = known.substr(0, known.find('='));
      // `--signal KILL` uses up the next word, while `--signal=KILL` carries its value. The test
      // looks at the full text, so an equals sign after an expansion counts too.
      if (w.text.find('=') == std::string::npos &&
          std::find(o.long_with_value.begin(), o.long_with_value.end(), name) != o.long_with_value.end()) {
        ++i;
      }
      continue;
    }
    for (std::size_t k = 1; k < known.size(); ++k) {
      if (o.with_value.find(known[k]) == std::string_view::npos) continue;
      // The first letter that takes a value ends the cluster, and the rest of the word is that
      // value: `-n5` skips nothing more, `-n` skips the next word. Comparing with the full length
      // keeps `-n$x` from swallowing the word after it.
      if (k + 1 == w.text.size()) ++i;
      break;
    }
  }
  if (o.assignments) {
    while (i < words.size() && words[i].assignment) ++i;
  }
  for (int k = 0; k < o.operands && i < words.size(); ++k) ++i;
  // An option at the end of the line with its value missing pushes `i` past the end. Callers add
  // the result to begin(), so it has to stay within the vector.
  return std::min(i, words.size());
}

// True when a short-option word (a cluster such as -xvf) holds `c`.
bool ClusterHas(const ShellWord& w, char c) {
  const std::string_view known(w.text.data(), w.fixed);
  // A lone `-` and long options are excluded, so looking for `v` does not match `--verbose`.
  return known.size() > 1 && known[0] == '-' && known[1] != '-' && known.find(c, 1) != std::string_view::npos;
}

// Makes every word holding `placeholder` (find's {} or xargs' replacement
// string) unknown from there: its value arrives at run time.
void MarkPlaceholder(std::vector<ShellWord>& words, std::string_view placeholder) {
  // An empty string would be found at position 0 of every word. It is what the xargs case passes
  // when no replacement option was given.
  if (placeholder.empty()) return;
  for (ShellWord& w : words) {
    const std::size_t at = w.text.find(placeholder);
    if (at == std::string::npos) continue;
    w.literal = false;
    // An earlier unknown part keeps its place. In a literal `/tmp/{}` the known prefix shrinks to
    // the 5 characters of `/tmp/`.
    w.fixed = std::min(w.fixed, at);
  }
}

// Quotes are already gone here, and the result is read again as a script, as eval does: `eval "a
// b" c` becomes `a b c`. Check AllLiteral over the same range first, since expansions are joined
// as their source text.
std::string JoinTexts(const std::vector<ShellWord>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i].text;
  }
  return out;
}

bool AllLiteral(const std::vector<ShellWord>& words, std::size_t from) {
  // A start beyond the last word gives an empty range, which counts as literal; callers test
  // separately whether there is any word.
  return std::all_of(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())), words.end(),
                     [](const ShellWord& w) { return w.literal; });
}

struct Heredoc {
  // Empty until the line break after the command. ParseRedirection creates the entry and
  // ReadHeredocs fills it in.
  std::string body;
  bool expand = false;  // unquoted delimiter: substitutions in the body run
  bool code = false;    // a shell reads the body as its script
};

// What every reader of one command line shares.
struct Shared {
  ShellAnalysis out;
  // Entries are only appended, because Pending, Run and ParseShell refer to them by index.
  std::vector<Heredoc> heredocs;
  // Not set when HOME is missing or empty; a leading `~` is then unknown at run time.
  std::optional<std::string> home;
  int nesting = 0;  // constructs being read, over all strings

  void Complex(std::string why) {
    // The first reason is the one reported, and once set the flag stays set. Reading goes on after
    // most reasons, so the commands that can be seen are still listed.
    if (out.complex) return;
    out.complex = true;
    if (out.reason.empty()) out.reason = std::move(why);
  }
};

// How a command is started.
struct Run {
  bool piped = false;       // its standard input is a pipe
  bool open_ended = false;  // more arguments arrive at run time
  int wrappers = 0;         // wrappers already looked through
  // The redirections of the command line that starts it (a wrapped program
  // reads the wrapper's input), with the here-document of each or -1.
  std::vector<ShellRedirection> input;
  // Kept in step with `input`: Shell reads both with the same index, so they have to be replaced
  // together.
  std::vector<int> heredocs;
};

// Reads one string by recursive descent. Strings within it (`sh -c`, eval, backquotes) get a
// Parser of their own on the same Shared, so all commands land in one list. `$( … )` is read in
// place while its word is scanned, so in `echo $(ls)` the `ls` is recorded before the `echo`.
class Parser {
 public:
  // `src` is only viewed, so the caller's string has to outlive the parser.
  Parser(Shared& shared, std::string_view src, int depth, bool stdin_piped)
      : sh_(shared), src_(src), depth_(depth), stdin_piped_(stdin_piped) {}

  // The whole text as a script.
  void Script() {
    // With no terminators the list can end only at the end of the text. A stray `)` or `fi`
    // therefore fails inside ParseList.
    if (!ParseList({})) return;
    if (Peek().kind != Tok::kEnd && !failed_) Fail("unexpected " + Describe(Peek()));
  }

  // A here-document body whose substitutions run: only they are read.
  void HeredocBody() {
    // Quotes and `#` are plain characters in a here-document, so the body is walked by hand and
    // not split into tokens. Passing true to the scanners also keeps `$'` from opening a quote.
    while (pos_ < src_.size() && !failed_) {
      const char c = src_[pos_];
      // The scanned text is thrown away; what counts is that the scanners record the commands
      // inside substitutions.
      RawWord scratch;
      if (c == '\\') {
        // Steps over an escaped `$` or backquote so that it starts nothing. After a final
        // backslash the position passes the end, which the loop test allows for.
        pos_ += 2;
      } else if (c == '$') {
        ScanDollar(scratch, true);
      } else if (c == '`') {
        ScanBackquote(scratch, true);
      } else {
        ++pos_;
      }
    }
  }

 private:
  using Terms = std::initializer_list<std::string_view>;

  bool Fail(std::string why) {
    // Returns false so that grammar methods can return it directly. The flag belongs to this
    // parser alone: when a child fails, the line is complex but the outer text is still read to
    // its end.
    if (!failed_) sh_.Complex("the command cannot be read: " + why);
    failed_ = true;
    return false;
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of input";
      case Tok::kNewline:
        return "line break";
      case Tok::kOp:
        return "\"" + t.op + "\"";
      case Tok::kWord:
        return "\"" + t.word.Text() + "\"";
    }
    return {};
  }

  // ---- tokens ----

  const Token& Peek() {
    if (!peeked_) {
      // The token is built before it is stored, because scanning a word may enter NestedList,
      // whose own tokens pass through `peeked_`. The slot has to be empty on entry and is empty
      // again when the list has been read.
      Token t = NextToken();
      peeked_ = std::move(t);
    }
    // The reference is good until the next Take or Consume, so callers copy what they need later.
    return *peeked_;
  }

  Token Take() {
    Peek();
    Token t = std::move(*peeked_);
    peeked_.reset();
    // Lets a caller cut a command's source text at its last token, even when the token after it
    // has already been scanned.
    consumed_end_ = t.end;
    return t;
  }

  void Consume() { (void)Take(); }

  void SkipNewlines() {
    while (!failed_ && Peek().kind == Tok::kNewline) Consume();
  }

  void SkipBlanks() {
    // Runs between tokens, so `#` starts a comment here but stays an ordinary character inside a
    // word such as `a#b`. The line break after a comment is left in place, since it ends the
    // command and may start here-document bodies.
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Token NextToken() {
    SkipBlanks();
    Token t;
    t.begin = pos_;
    if (failed_ || pos_ >= src_.size()) {
      t.end = pos_;
      return t;
    }
    if (src_[pos_] == '\n') {
      ++pos_;
      // The bodies start right after this line break. Reading them before the next token keeps
      // their text from being taken for commands.
      ReadHeredocs();
      t.kind = Tok::kNewline;
      t.end = pos_;
      return t;
    }
    // Inside `[[ … ]]` the operator characters belong to words. A `;` is still an operator there,
    // which makes ParseConditional report the missing `]]`.
    if (!dbracket_ || src_[pos_] == ';') {
      std::size_t j = pos_;
      while (j < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j]))) ++j;
      // Digits are a descriptor only when `<` or `>` follows directly: `2>err` has one, `echo 2
      // >err` has not. Before `<(` or `>(` they stay part of a word.
      const bool redirects =
          j < src_.size() && (src_[j] == '<' || src_[j] == '>') && !(j + 1 < src_.size() && src_[j + 1] == '(');
      if (j > pos_ && redirects) {
        // Five or more digits become 9999 without conversion, so stoi sees at most four digits and
        // cannot throw for range.
        t.fd = j - pos_ > 4 ? 9999 : std::stoi(std::string(src_.substr(pos_, j - pos_)));
        pos_ = j;
      }
      const std::string_view rest = src_.substr(pos_);
      const bool substitution = rest.starts_with("<(") || rest.starts_with(">(");
      // Every operator starts with one of these; most tokens are words.
      const bool maybe_operator = !rest.empty() && std::string_view(";&|()<>").find(rest[0]) != std::string_view::npos;
      for (std::string_view op : kOperators) {
        if (!maybe_operator) break;
        // `<(` and `>(` have to reach ScanWord, or the redirection operator would match and the
        // substitution would be lost.
        if (substitution || !rest.starts_with(op)) continue;
        t.kind = Tok::kOp;
        t.op = std::string(op);
        pos_ += op.size();
        t.end = pos_;
        return t;
      }
    }
    t.kind = Tok::kWord;
    const std::size_t start = pos_;
    ScanWord(t.word);
    // Each word token has to take at least one character. Otherwise the same position would be
    // scanned again and again.
    if (pos_ == start && !failed_) Fail("unexpected \"" + std::string(1, src_[pos_]) + "\"");
    t.end = pos_;
    return t;
  }

  // Reads the bodies of the here-documents started on the line just ended.
  void ReadHeredocs() {
    // Bodies follow one another in the order of their operators: after `cat <<A <<B`, the text up
    // to `A` comes first and then the text up to `B`.
    for (const auto& [id, delimiter, strip_tabs] : pending_) {
      std::string body;
      while (pos_ < src_.size()) {
        const std::size_t lf = src_.find('\n', pos_);
        std::string_view line = src_.substr(pos_, lf == std::string_view::npos ? std::string_view::npos : lf - pos_);
        // The last line may lack a line break. If the delimiter never comes, the body runs to the
        // end of the text and is kept.
        pos_ = lf == std::string_view::npos ? src_.size() : lf + 1;
        // Tabs go before the comparison, so an indented delimiter ends a `<<-` body. Spaces are
        // not removed.
        if (strip_tabs) {
          while (line.starts_with('\t')) line.remove_prefix(1);
        }
        if (line == delimiter) break;
        body += line;
        body += '\n';
      }
      sh_.heredocs[id].body = std::move(body);
    }
    // Without this the next line break would read the same here-documents again from later text.
    pending_.clear();
  }

  // ---- words ----

  void ScanWord(RawWord& w) {
    // Appends segments to `w` and stops, without taking it, at the first character that cannot
    // belong to a word. After a failure the word may be incomplete, so callers check `failed_`.
    while (pos_ < src_.size() && !failed_) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';') break;
      // Tested before the operator characters below, since a process substitution may also stand
      // in the middle of a word, as in `a<(b)`.
      const bool opens_substitution = (c == '<' || c == '>') && pos_ + 1 < src_.size() && src_[pos_ + 1] == '(';
      if (opens_substitution) {
        ProcessSubstitution(w);
        continue;
      }
      if (!dbracket_ && (c == '&' || c == '|' || c == ')' || c == '<' || c == '>')) break;
      if (c == '(' && !dbracket_) {
        // A parenthesis continues the word only straight after a bare `NAME=` or `NAME+=`.
        // Anywhere else it ends the word, which is how ParseSimple gets to see `f` and `(` as two
        // tokens.
        if (w.segs.size() == 1 && w.plain && IsAssignment(w) && w.segs[0].text.ends_with('=')) {
          ArrayValue(w);
          continue;
        }
        break;
      }
      switch (c) {
        case '\\':
          if (pos_ + 1 >= src_.size()) {
            w.Add(Seg::kQuoted, "\\");
            ++pos_;
          } else if (src_[pos_ + 1] == '\n') {
            // An escaped line break adds nothing, so the text on both sides joins into one word.
            pos_ += 2;
          } else {
            // The escaped character is stored as quoted: `\*` is no glob, and `\;` reaches the
            // find case as a literal `;`.
            w.Add(Seg::kQuoted, src_.substr(pos_ + 1, 1));
            pos_ += 2;
          }
          break;
        case '\'': {
          // Nothing can be escaped between single quotes, so the next one closes.
          const std::size_t close = src_.find('\'', pos_ + 1);
          if (close == std::string_view::npos) {
            Fail("unbalanced single quote");
            return;
          }
          w.Add(Seg::kQuoted, src_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
          break;
        }
        case '"':
          ScanDouble(w);
          break;
        case '$':
          ScanDollar(w, false);
          break;
        case '`':
          ScanBackquote(w, false);
          break;
        default:
          w.Add(Seg::kUnquoted, src_.substr(pos_, 1));
          ++pos_;
      }
    }
  }

  // name=( … ): the values are read for their substitutions and kept whole.
  void ArrayValue(RawWord& w) {
    const std::size_t start = pos_++;
    for (;;) {
      while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n')) ++pos_;
      if (pos_ >= src_.size()) {
        Fail("unbalanced parenthesis");
        return;
      }
      if (src_[pos_] == ')') {
        ++pos_;
        break;
      }
      RawWord item;
      const std::size_t before = pos_;
      ScanWord(item);
      if (failed_) return;
      // ScanWord takes nothing when it meets an operator such as `|` or `;`. Without this check
      // the loop would stay at that character for ever.
      if (pos_ == before) {
        Fail("unexpected \"" + std::string(1, src_[pos_]) + "\" in a list of values");
        return;
      }
    }
    // The list becomes one segment with its parentheses: `a=(x y)` gives `a=` and `(x y)`. Its
    // items were scanned into throwaway words, so commands in their substitutions are already
    // recorded.
    w.Add(Seg::kQuoted, src_.substr(start, pos_ - start));
  }

  void ScanDouble(RawWord& w) {
    ++pos_;
    std::string buf;
    // Text gathered so far has to go in before an expansion is scanned, or the segments would be
    // out of order.
    auto flush = [&] {
      w.Add(Seg::kQuoted, buf);
      buf.clear();
    };
    for (;;) {
      if (pos_ >= src_.size()) {
        Fail("unbalanced double quote");
        return;
      }
      const char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\\' && pos_ + 1 < src_.size()) {
        const char next = src_[pos_ + 1];
        if (next == '\n') {
          pos_ += 2;
          continue;
        }
        // Between double quotes only these four characters, and a line break, lose their
        // backslash. `"\n"` keeps both characters.
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          buf += next;
          pos_ += 2;
          continue;
        }
        buf += c;
        ++pos_;
      } else if (c == '$') {
        flush();
        ScanDollar(w, true);
        if (failed_) return;
      } else if (c == '`') {
        flush();
        ScanBackquote(w, true);
        if (failed_) return;
      } else {
        buf += c;
        ++pos_;
      }
    }
    // Runs even with nothing gathered, so `""` leaves an empty quoted segment and the word no
    // longer counts as plain.
    flush();
  }

  // $'…': the escapes of C, decoded.
  void ScanAnsiC(RawWord& w) {
    pos_ += 2;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size()) {
        Fail("unbalanced $' quote");
        return;
      }
      const char c = src_[pos_++];
      if (c == '\'') break;
      // A backslash that is the last character is kept as text; the next round then reports the
      // missing quote.
      if (c != '\\' || pos_ >= src_.size()) {
        out += c;
        continue;
      }
      const char e = src_[pos_++];
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'e':
        case 'E':
          out += '\x1b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case 'c':
          // Keeps the low five bits: `\cA` is 0x41 & 0x1F = 1.
          if (pos_ < src_.size()) out += static_cast<char>(src_[pos_++] & 0x1F);
          break;
        case 'x':
        case 'u':
        case 'U': {
          // The upper limit on digits decides where the escape ends: `\x414` is `A` (0x41)
          // followed by the character 4. Eight hex digits just fit the 32-bit value.
          const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t v = 0;
          int n = 0;
          while (n < most && pos_ < src_.size() && HexValue(src_[pos_]) >= 0) {
            v = v * 16 + static_cast<std::uint32_t>(HexValue(src_[pos_++]));
            ++n;
          }
          // An escape without any digit stays as written: `\xg` is a backslash, `x` and `g`.
          if (n == 0) {
            out += '\\';
            out += e;
          } else if (e == 'x') {
            out += static_cast<char>(v);
          } else if (v < 0x110000) {
            i18n::AppendUtf8(out, static_cast<char32_t>(v));
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Up to two more octal digits follow the first: `\101` is 1 * 64 + 0 * 8 + 1 = 65, the
            // letter `A`.
            for (int n = 1; n < 3 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++n) {
              v = v * 8 + (src_[pos_++] - '0');
            }
            out += static_cast<char>(v);
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            out += e;
          } else {
            out += '\\';
            out += e;
          }
      }
    }
    // The decoded text is known, so it counts as quoted and not as an expansion. A program name
    // written this way can still be recognised.
    w.Add(Seg::kQuoted, out);
  }

  // The character after the `$` selects the form. `in_double` is true between double quotes, in
  // here-document bodies and in arithmetic, where `$'` and `$"` do not open a quote. Except for
  // those two and a lone `$`, a successful scan adds one expansion segment holding the source
  // text.
  void ScanDollar(RawWord& w, bool in_double) {
    const std::size_t start = pos_;
    const char next = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    if (!in_double && next == '\'') {
      ScanAnsiC(w);
      return;
    }
    if (!in_double && next == '"') {
      ++pos_;
      ScanDouble(w);
      return;
    }
    if (next == '(') {
      if (pos_ + 2 < src_.size() && src_[pos_ + 2] == '(') {
        // `$((` is ambiguous. `$((1+2))` closes as arithmetic, while in `$((a); b)` the
        // parenthesis that closes `a` is followed by `;`, so the text is read below as a command
        // list that starts with a subshell.
        if (const std::size_t end = ArithmeticEnd(pos_ + 3); end != std::string_view::npos) {
          pos_ += 3;
          ScanSubstitutionsUntil(end);
          // `end` is the first of the two closing parentheses, hence the 2. Setting the position
          // from it also corrects any overshoot by the scan.
          pos_ = end + 2;
          w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
          return;
        }
      }
      pos_ += 2;
      NestedList();
      if (!failed_) w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
      return;
    }
    if (next == '{') {
      // Walks to the matching `}` and still reads what runs inside: in `${x:-$(cmd)}` the `cmd` is
      // recorded. An inner `${` goes through ScanDollar and takes its own `}`.
      pos_ += 2;
      for (;;) {
        if (pos_ >= src_.size()) {
          Fail("unbalanced ${");
          return;
        }
        const char c = src_[pos_];
        RawWord scratch;
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == '\\') {
          // An escaped `}` does not close the parameter.
          pos_ += 2;
        } else if (c == '\'') {
          const std::size_t close = src_.find('\'', pos_ + 1);
          if (close == std::string_view::npos) {
            Fail("unbalanced single quote");
            return;
          }
          pos_ = close + 1;
        } else if (c == '"') {
          ScanDouble(scratch);
        } else if (c == '$') {
          ScanDollar(scratch, false);
        } else if (c == '`') {
          ScanBackquote(scratch, false);
        } else {
          ++pos_;
        }
        if (failed_) return;
      }
      w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
      return;
    }
    if (next == '[') {
      const std::size_t close = src_.find(']', pos_ + 2);
      if (close == std::string_view::npos) {
        Fail("unbalanced $[");
        return;
      }
      pos_ += 2;
      ScanSubstitutionsUntil(close);
      pos_ = close + 1;
      w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
      return;
    }
    if (IsNameStart(next)) {
      pos_ += 2;
      while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
      w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
      return;
    }
    if (next != '\0' && (std::isdigit(static_cast<unsigned char>(next)) ||
                         std::string_view("@*#?-$!").find(next) != std::string_view::npos)) {
      pos_ += 2;
      // These parameters are one character long: `$10` is `$1` followed by a plain 0.
      w.Add(Seg::kExpansion, src_.substr(start, 2));
      return;
    }
    // A dollar sign that starts nothing is itself.
    w.Add(in_double ? Seg::kQuoted : Seg::kUnquoted, "$");
    ++pos_;
  }

  // Where "$((" opened at `from` closes as arithmetic: the position of the
  // first of its two closing parentheses, or npos when it is a command
  // substitution of a subshell after all.
  [[nodiscard]] std::size_t ArithmeticEnd(std::size_t from) const {
    // Only looks ahead and records nothing, so the caller is free to choose the other reading. For
    // `$((1+(2)))` the inner pair takes `depth` to 1 and back to 0, and the next `)` is then the
    // first of the closing two.
    int depth = 0;
    for (std::size_t i = from; i < src_.size(); ++i) {
      const char c = src_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        // Parentheses inside quotes do not count. An unclosed single quote ends the search with
        // npos.
        i = src_.find('\'', i + 1);
        if (i == std::string_view::npos) return i;
      } else if (c == '"') {
        for (++i; i < src_.size() && src_[i] != '"'; ++i) {
          if (src_[i] == '\\') ++i;
        }
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth > 0) {
          --depth;
        } else {
          return i + 1 < src_.size() && src_[i + 1] == ')' ? i : std::string_view::npos;
        }
      }
    }
    return std::string_view::npos;
  }

  // Reads the substitutions between `pos_` and `end` (arithmetic text).
  void ScanSubstitutionsUntil(std::size_t end) {
    // Operators such as `<` or `;` mean nothing to the shell here, so the text is walked by
    // character. Callers set the position from `end` afterwards.
    while (pos_ < end && !failed_) {
      RawWord scratch;
      const char c = src_[pos_];
      if (c == '$') {
        ScanDollar(scratch, true);
      } else if (c == '`') {
        ScanBackquote(scratch, false);
      } else if (c == '\\') {
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
  }

  // The list inside $( … ), <( … ) or >( … ), read in place up to its ")".
  void NestedList() {
    sh_.out.substitution = true;
    if (peeked_) std::abort();  // a word is being scanned: nothing is peeked
    // Inside the parentheses ordinary operators apply again, and the list does not inherit the
    // outer pipe. Both are put back only on success, since nothing more is read after a failure.
    const bool dbracket = std::exchange(dbracket_, false);
    const bool piped = std::exchange(stdin_piped_, false);
    // Expect takes the `)` and peeks no further, so the position is right behind it and ScanWord
    // can go on with the rest of the same word.
    if (ParseList({")"}) && Expect(")")) {
      dbracket_ = dbracket;
      stdin_piped_ = piped;
    }
  }

  void ProcessSubstitution(RawWord& w) {
    const std::size_t start = pos_;
    pos_ += 2;
    NestedList();
    if (!failed_) w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
  }

  void ScanBackquote(RawWord& w, bool in_double) {
    const std::size_t start = pos_++;
    std::string inner;
    for (;;) {
      if (pos_ >= src_.size()) {
        Fail("unbalanced backquote");
        return;
      }
      const char c = src_[pos_];
      if (c == '`') {
        ++pos_;
        break;
      }
      if (c == '\\' && pos_ + 1 < src_.size()) {
        const char next = src_[pos_ + 1];
        // One level of backslashes is removed before the text is read, so an escaped backquote
        // becomes a real one for the child and opens a nested substitution there.
        if (next == '$' || next == '`' || next == '\\' || (in_double && next == '"')) {
          inner += next;
          pos_ += 2;
          continue;
        }
      }
      inner += c;
      ++pos_;
    }
    sh_.out.substitution = true;
    // Parsed by a separate Parser. Text it cannot read makes the line complex, but this word and
    // the rest of the line are still scanned.
    Child(inner, false);
    w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
  }

  // ---- expansion of scanned words ----

  // `~` and `~/…` at the start of a word become the home directory; any other
  // `~name` is left unknown.
  void ExpandTilde(std::vector<Segment>& segs) const {
    if (segs.empty() || segs[0].kind != Seg::kUnquoted || !segs[0].text.starts_with('~')) return;
    const std::string& first = segs[0].text;
    const std::size_t slash = first.find('/');
    // In `~"u"` or `~$x` the name would run on into the next segment, so the word is left as
    // written.
    if (slash == std::string::npos && segs.size() > 1) return;
    const std::string prefix = first.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : first.substr(slash);
    std::vector<Segment> out;
    if (prefix == "~" && sh_.home) {
      // Home goes in as quoted text, so no character of it acts as a glob or a brace. With home
      // `/h`, the word `~/a*` becomes quoted `/h` and unquoted `/a*`, and only the star is
      // unknown.
      out.push_back({Seg::kQuoted, *sh_.home});
    } else {
      // For `~user/x`, or `~` without a known home, the prefix counts as an expansion and the word
      // is unknown from its first character.
      out.push_back({Seg::kExpansion, prefix});
    }
    if (!rest.empty()) out.push_back({Seg::kUnquoted, rest});
    out.insert(out.end(), segs.begin() + 1, segs.end());
    segs = std::move(out);
  }

  // Turns one scanned word into the words a program would get. An assignment gets no `~`, brace or
  // glob treatment, so only a real expansion can make it unknown. Redirection targets and words in
  // `[[ … ]]` come with `braces` false and give one word.
  std::vector<ShellWord> Expand(const RawWord& raw, bool braces) {
    std::vector<Segment> segs = raw.segs;
    const bool assignment = IsAssignment(raw);
    if (!assignment) ExpandTilde(segs);
    // A brace opened in one unquoted part and closed in a later one spans
    // quoting or an expansion: bash expands it, this reader does not try.
    std::size_t split_brace = segs.size();
    // segs.size() stands for "none found". In `a{b,"c"}` segment 0 holds the `{` and segment 2 the
    // `}`, so `split_brace` is 0; the word is then known only up to the brace, with `fixed` 1.
    for (std::size_t k = 0; braces && k < segs.size() && split_brace == segs.size(); ++k) {
      if (segs[k].kind != Seg::kUnquoted || segs[k].text.find('{') == std::string::npos) continue;
      for (std::size_t m = k + 1; m < segs.size(); ++m) {
        if (segs[m].kind == Seg::kUnquoted && segs[m].text.find('}') != std::string::npos) split_brace = k;
      }
    }
    // Starts from one empty variant, and each segment multiplies the variants by its alternatives:
    // `{a,b}"x"` goes from 1 to 2 and stays at 2, giving `ax` and `bx`. Each variant gains exactly
    // one piece per segment, so the index `k` means the same in both.
    std::vector<std::vector<Segment>> variants(1);
    for (std::size_t k = 0; k < segs.size(); ++k) {
      std::vector<std::string> alternatives;
      const bool pattern = braces && !assignment && k != split_brace && segs[k].kind == Seg::kUnquoted &&
                           segs[k].text.find('{') != std::string::npos;
      if (!pattern || !BraceExpand(segs[k].text, alternatives) ||
          alternatives.size() * variants.size() > kMaxBraceWords) {
        if (pattern) sh_.Complex("a brace pattern makes too many words");
        // Also discards a partial result that BraceExpand left behind when it hit the limit.
        alternatives = {segs[k].text};
      }
      std::vector<std::vector<Segment>> next;
      next.reserve(variants.size() * alternatives.size());
      for (const auto& v : variants) {
        for (const std::string& alt : alternatives) {
          next.push_back(v);
          next.back().push_back({segs[k].kind, alt});
        }
      }
      variants = std::move(next);
    }
    std::vector<ShellWord> out;
    out.reserve(variants.size());
    for (const auto& v : variants) {
      ShellWord w;
      w.assignment = assignment;
      for (std::size_t k = 0; k < v.size(); ++k) {
        // The first unknown piece decides `fixed`; later pieces only add to the text.
        if (w.literal) {
          std::size_t unknown = std::string::npos;
          if (v[k].kind == Seg::kExpansion) {
            unknown = 0;
          } else if (k == split_brace) {
            unknown = v[k].text.find('{');
          } else if (v[k].kind == Seg::kUnquoted && !assignment) {
            unknown = GlobAt(v[k].text);
          }
          if (unknown != std::string::npos) {
            w.literal = false;
            // `w.text` holds what came before this piece. For `src/$x.c` that is `src/`, so
            // `fixed` is 4 although the text goes on with `$x.c`.
            w.fixed = w.text.size() + unknown;
          }
        }
        w.text += v[k].text;
      }
      // Keeps a rule the code below relies on: a literal word has `fixed` equal to its whole
      // length.
      if (w.literal) w.fixed = w.text.size();
      out.push_back(std::move(w));
    }
    return out;
  }

  // ---- grammar ----

  bool IsTerm(const Token& t, Terms terms) {
    if (t.kind == Tok::kOp) return std::find(terms.begin(), terms.end(), t.op) != terms.end();
    // A quoted `"done"` is an argument and does not close a loop.
    if (t.kind != Tok::kWord || !t.word.plain) return false;
    const std::string w = t.word.Text();
    return std::find(terms.begin(), terms.end(), w) != terms.end();
  }

  bool Expect(std::string_view what) {
    const Token& t = Peek();
    if (failed_) return false;
    // Matches an operator or a reserved word, so one call serves for `)` as well as for `done`.
    if (!t.Is(what) && !t.IsReserved(what)) return Fail("expected \"" + std::string(what) + "\", found " + Describe(t));
    Consume();
    return true;
  }

  // Counts one construct being read for as long as it lives.
  class Nest {
   public:
    // The destructor lowers the count on each of the many early returns. The counter sits in
    // Shared, so a list inside a `sh -c` string adds to the depth of the line around it.
    explicit Nest(Shared& sh) : sh_(sh) { ++sh_.nesting; }
    ~Nest() { --sh_.nesting; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    [[nodiscard]] bool TooDeep() const { return sh_.nesting > kMaxNesting; }

   private:
    Shared& sh_;
  };

  // Reads commands up to one of `terms` or the end of the text and leaves that token for the
  // caller, whose Expect tells the two apart. An empty list is accepted.
  bool ParseList(Terms terms) {
    const Nest nest(sh_);
    if (nest.TooDeep()) return Fail("constructs nested too deeply");
    for (;;) {
      SkipNewlines();
      const Token& t = Peek();
      if (failed_) return false;
      if (t.kind == Tok::kEnd || IsTerm(t, terms)) break;
      if (!ParseAndOr()) return false;
      const Token& s = Peek();
      if (failed_) return false;
      // A background command is read like any other, so `&` only separates here.
      if (s.Is(";") || s.Is("&")) {
        Consume();
        continue;
      }
      if (s.kind == Tok::kNewline) continue;
      if (s.kind == Tok::kEnd || IsTerm(s, terms)) break;
      // Reached when something follows a finished command without a separator, as in `( a ) b`.
      return Fail("unexpected " + Describe(s));
    }
    return true;
  }

  bool ParseAndOr() {
    if (!ParsePipeline()) return false;
    // Both sides are read whatever the first one would return, so `a || b` records both.
    while (Peek().Is("&&") || Peek().Is("||")) {
      Consume();
      SkipNewlines();
      if (!ParsePipeline()) return false;
    }
    return !failed_;
  }

  bool ParsePipeline() {
    // The first command reads what the whole string reads: in `x | sh -c 'bash'` the inner `bash`
    // is piped too. Commands after a `|` read that pipe.
    bool piped = stdin_piped_;
    // `!` and `time` may come in either order and repeat, so the loop runs until neither is found.
    // They have to be taken here, before ParseCommand looks for a reserved word.
    for (bool again = true; again && !failed_;) {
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
      if (!t.Is("|") && !t.Is("|&")) return !failed_;
      Consume();
      SkipNewlines();
      piped = true;
    }
  }

  bool ParseCommand(bool piped) {
    const Nest nest(sh_);
    if (nest.TooDeep()) return Fail("constructs nested too deeply");
    const Token& t = Peek();
    if (failed_) return false;
    if (t.kind == Tok::kWord && t.word.plain) {
      // A copy, because the token `t` refers to is gone after the first Consume. Reserved words
      // are compared only here, at the start of a command, so the `if` in `echo if` stays an
      // argument.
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
      if (w == "for" || w == "select") return ParseFor() && ParseRedirections();
      if (w == "case") return ParseCase() && ParseRedirections();
      if (w == "[[") return ParseConditional(piped);
      if (w == "function") {
        Consume();
        if (Peek().kind != Tok::kWord) return Fail("expected a function name");
        Consume();
        if (Peek().Is("(")) {
          Consume();
          if (!Expect(")")) return false;
        }
        sh_.Complex("a function definition");
        SkipNewlines();
        // The body is an ordinary command to the reader, so what it contains is recorded although
        // the line is already complex.
        return ParseCommand(false);
      }
      if (w == "coproc") {
        sh_.Complex("a coprocess");
        Consume();
        return ParseCommand(piped);
      }
      static constexpr std::array<std::string_view, 8> kMisplaced = {"then", "fi",   "do",   "done",
                                                                     "else", "elif", "esac", "}"};
      // These words reach this point only when no open list is waiting for them, since ParseList
      // stops at its own terminators first.
      if (std::find(kMisplaced.begin(), kMisplaced.end(), w) != kMisplaced.end())
        return Fail("unexpected \"" + w + "\"");
    }
    if (t.Is("(")) {
      Consume();
      return ParseList({")"}) && Expect(")") && ParseRedirections();
    }
    return ParseSimple(piped);
  }

  bool ParseIf() {
    Consume();
    if (!ParseList({"then"}) || !Expect("then") || !ParseList({"elif", "else", "fi"})) return false;
    for (;;) {
      if (Peek().IsReserved("elif")) {
        Consume();
        if (!ParseList({"then"}) || !Expect("then") || !ParseList({"elif", "else", "fi"})) return false;
      } else if (Peek().IsReserved("else")) {
        Consume();
        // Only `fi` ends this list, so a second `else` is refused as a misplaced word.
        if (!ParseList({"fi"})) return false;
      } else {
        return Expect("fi");
      }
    }
  }

  bool ParseFor() {
    Consume();
    SkipBlanks();
    // The header has to be recognised in the raw text. As tokens, `((i=0; i<3; i++))` would fall
    // apart into parentheses, separators and a redirection. Nothing may be peeked at this point,
    // or the position would already be past it.
    if (!peeked_ && src_.substr(pos_).starts_with("((")) {
      const std::size_t end = ArithmeticEnd(pos_ + 2);
      if (end == std::string_view::npos) return Fail("unbalanced (( in for");
      pos_ += 2;
      ScanSubstitutionsUntil(end);
      pos_ = end + 2;
    } else {
      if (Peek().kind != Tok::kWord) return Fail("expected a loop variable");
      Consume();
      SkipNewlines();
      if (Peek().IsReserved("in")) {
        // The values are only scanned, which records the commands in their substitutions.
        Consume();
        while (!failed_ && Peek().kind == Tok::kWord) Consume();
      }
    }
    if (failed_) return false;
    if (Peek().Is(";")) Consume();
    SkipNewlines();
    // Accepts the form with a brace body as well as `do … done`.
    if (Peek().IsReserved("{")) {
      Consume();
      return ParseList({"}"}) && Expect("}");
    }
    return Expect("do") && ParseList({"done"}) && Expect("done");
  }

  bool ParseCase() {
    Consume();
    if (Peek().kind != Tok::kWord) return Fail("expected a word after case");
    Consume();
    SkipNewlines();
    if (!Expect("in")) return false;
    for (;;) {
      SkipNewlines();
      const Token& t = Peek();
      if (failed_) return false;
      if (t.IsReserved("esac")) {
        Consume();
        return true;
      }
      if (t.kind == Tok::kEnd) return Fail("missing esac");
      // The parenthesis before a pattern is optional: `(a|b)` and `a|b)` are both read.
      if (t.Is("(")) Consume();
      for (;;) {
        if (Peek().kind != Tok::kWord) return Fail("expected a case pattern");
        Consume();
        if (!Peek().Is("|")) break;
        Consume();
      }
      // The last branch may leave out its `;;`, so `esac` ends the list too and is then taken at
      // the top of the loop.
      if (!Expect(")") || !ParseList({";;", ";&", ";;&", "esac"})) return false;
      if (Peek().Is(";;") || Peek().Is(";&") || Peek().Is(";;&")) Consume();
    }
  }

  // [[ … ]]: words up to "]]", where < > ( ) && || are words too.
  bool ParseConditional(bool piped) {
    const std::size_t begin = Peek().begin;
    std::vector<RawWord> raws;
    raws.push_back(Take().word);
    // The mode applies while a token is scanned, so it is set after `[[` is taken and before the
    // next Peek, and cleared before anything after `]]` is peeked.
    dbracket_ = true;
    for (;;) {
      const Token& t = Peek();
      if (failed_) return false;
      if (t.kind != Tok::kWord) {
        dbracket_ = false;
        return Fail("unbalanced [[");
      }
      Token word = Take();
      const bool closes = word.IsReserved("]]");
      raws.push_back(std::move(word.word));
      if (closes) break;
    }
    dbracket_ = false;
    std::vector<ShellWord> words;
    for (const RawWord& r : raws) {
      for (ShellWord& w : Expand(r, false)) words.push_back(std::move(w));
    }
    // Recorded as a command named `[[` with its operands as arguments. Redirections after it are
    // not attached to it but join those of compound commands.
    Normalize(std::move(words), {}, {}, Run{.piped = piped}, src_.substr(begin, consumed_end_ - begin));
    return ParseRedirections();
  }

  // One redirection; a here-document's body is read at the next line break.
  bool ParseRedirection(std::vector<ShellRedirection>& out, std::vector<int>& heredocs) {
    Token op = Take();
    if (Peek().kind != Tok::kWord) return Fail("expected a file after \"" + op.op + "\"");
    Token target = Take();
    std::vector<ShellWord> expanded = Expand(target.word, false);
    ShellRedirection r{.op = op.op, .fd = op.fd, .target = expanded.empty() ? ShellWord{} : expanded.front()};
    int id = -1;
    if (op.op == "<<" || op.op == "<<-") {
      id = static_cast<int>(sh_.heredocs.size());
      sh_.heredocs.push_back(Heredoc{.expand = target.word.plain});
      // This has to happen before another token is peeked: the next one may be the line break,
      // which reads the bodies of what is pending. The text has its quotes removed, as body lines
      // are compared with the bare delimiter.
      pending_.push_back({static_cast<std::size_t>(id), target.word.Text(), op.op == "<<-"});
    }
    out.push_back(std::move(r));
    // One entry per redirection, -1 when it is no here-document, so that both vectors keep the
    // same length.
    heredocs.push_back(id);
    return true;
  }

  bool ParseRedirections() {
    // The numbers are not needed here. ParseShell finds the bodies through Shared and still reads
    // their substitutions.
    std::vector<int> heredocs;
    while (!failed_) {
      const Token& t = Peek();
      if (t.kind != Tok::kOp || !IsRedirectionOp(t.op)) break;
      if (!ParseRedirection(sh_.out.compound_redirections, heredocs)) return false;
    }
    return !failed_;
  }

  bool ParseSimple(bool piped) {
    const std::size_t begin = Peek().begin;
    std::vector<RawWord> raws;
    std::vector<ShellRedirection> redirections;
    std::vector<int> heredocs;
    for (;;) {
      const Token& t = Peek();
      if (failed_) return false;
      // Redirections may stand anywhere among the words, even first, as in `>out echo hi`.
      if (t.kind == Tok::kOp && IsRedirectionOp(t.op)) {
        if (!ParseRedirection(redirections, heredocs)) return false;
        continue;
      }
      if (t.kind != Tok::kWord) break;
      raws.push_back(Take().word);
      // An opening parenthesis straight after the first word means `name ()`. After later words it
      // ends the loop and fails in ParseList.
      if (raws.size() == 1 && redirections.empty() && Peek().Is("(")) {
        Consume();
        if (!Expect(")")) return false;
        sh_.Complex("a function definition");
        SkipNewlines();
        return ParseCommand(false);
      }
    }
    // A line with only a redirection, such as `>file`, is valid and is recorded without a program.
    if (raws.empty() && redirections.empty()) return Fail("unexpected " + Describe(Peek()));
    std::vector<ShellWord> words;
    for (const RawWord& r : raws) {
      for (ShellWord& w : Expand(r, true)) words.push_back(std::move(w));
    }
    Normalize(std::move(words), std::move(redirections), std::move(heredocs), Run{.piped = piped},
              src_.substr(begin, consumed_end_ - begin));
    return !failed_;
  }

  // ---- commands ----

  void Child(const std::string& text, bool stdin_piped) {
    // Limits strings inside strings separately from constructs, because each one starts a new
    // Parser.
    if (depth_ + 1 > kMaxStringDepth) {
      sh_.Complex("command strings nested too deeply");
      return;
    }
    Parser child(sh_, text, depth_ + 1, stdin_piped);
    child.Script();
  }

  // The common path for anything that is itself shell code: known text is read as a script and its
  // commands are recorded, other text makes the line complex with `what` as the reason.
  void Code(const ShellWord& w, bool stdin_piped, std::string_view what) {
    if (w.literal) {
      Child(w.text, stdin_piped);
    } else {
      sh_.Complex(std::string(what) + " built at run time");
    }
  }

  void Push(ShellCommand c) {
    c.literal = Render(c.words, &c.redirections);
    c.normalized = Render(c.argv, nullptr);
    // A program inside a wrapper arrives without source text of its own, so its rendered form is
    // used.
    c.source = c.source.empty() ? c.literal : Clean(c.source);
    sh_.out.commands.push_back(std::move(c));
  }

  // An assignment to a variable that names a command: its value is code.
  void AssignmentCode(const ShellWord& w, bool stdin_piped) {
    // The word was marked as an assignment, so the equals sign is there. Callers check that flag
    // first.
    const std::size_t eq = w.text.find('=');
    std::string_view name(w.text.data(), eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    if (name == "GIT_CONFIG_PARAMETERS") {
      sh_.Complex("git settings given in GIT_CONFIG_PARAMETERS");
      return;
    }
    if (!IsCodeVariable(name)) return;
    if (!w.literal) {
      sh_.Complex("a command in " + std::string(name) + " built at run time");
      return;
    }
    // LESSOPEN marks a command whose output is read through a pipe with a leading `|`, which is
    // not part of the command.
    std::string_view value = std::string_view(w.text).substr(eq + 1);
    while (value.starts_with('|')) value.remove_prefix(1);
    if (!value.empty() && !IsBooleanText(value)) Child(std::string(value), stdin_piped);
  }

  // A git setting "key=value" given on the command line.
  void GitSetting(const ShellWord& w, bool stdin_piped) {
    const std::string_view known(w.text.data(), w.fixed);
    // The key has to be known up to the `=`. If an expansion comes earlier the setting could be
    // any, and the line is complex; a literal word without `=` gives no command to read.
    const std::size_t eq = known.find('=');
    if (eq == std::string_view::npos) {
      if (!w.literal) sh_.Complex("a git setting built at run time");
      return;
    }
    GitSettingValue(Lower(known.substr(0, eq)), w, eq + 1, stdin_piped);
  }

  // The value of a git setting, starting at `from` in `w`.
  void GitSettingValue(const std::string& key, const ShellWord& w, std::size_t from, bool stdin_piped) {
    const Setting kind = GitSettingKind(key);
    if (kind == Setting::kPlain) return;
    if (kind == Setting::kInclude) {
      sh_.Complex("a git configuration file included");
      return;
    }
    // Checked after the kind, so `-c user.name="$N"` does not make the line complex.
    if (!w.literal) {
      sh_.Complex("a command in git setting " + key + " built at run time");
      return;
    }
    std::string_view value = std::string_view(w.text).substr(std::min(from, w.text.size()));
    if (kind == Setting::kAlias) {
      if (value.starts_with('!')) {
        Child(std::string(value.substr(1)), stdin_piped);
      } else {
        // An alias stands for git arguments: `alias.st=status` is read as `git status`. With `!`
        // in front it is shell code.
        Child("git " + std::string(value), stdin_piped);
      }
      return;
    }
    if (IsBooleanText(value)) return;
    // A credential helper written as shell code starts with `!`, which is not part of the command.
    if (value.starts_with('!')) value.remove_prefix(1);
    Child(std::string(value), stdin_piped);
  }

  // Drops git's global options, reads the settings they give, and reads the
  // commands that sub-command options name.
  void Git(ShellCommand& c, std::size_t prog, const Run& run, std::vector<ShellWord>& inner) {
    const std::vector<ShellWord>& w = c.words;
    std::size_t i = prog + 1;
    static constexpr std::array<std::string_view, 7> kWithValue = {
        "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
    // Stops at the sub-command. An option with a separate value moves on by two words and any
    // other by one, so `--git-dir=x` counts once and `-C x` twice.
    while (i < w.size() && w[i].literal && w[i].text.starts_with('-')) {
      const std::string& t = w[i].text;
      if (t == "-c" && i + 1 < w.size()) GitSetting(w[i + 1], run.piped);
      if (t.starts_with("--config-env")) {
        // 13 is the length of `--config-env=`. The command itself would come from an environment
        // variable, so only the kind of the key can be checked.
        const std::string setting = t.starts_with("--config-env=") ? t.substr(13)
                                    : i + 1 < w.size()             ? w[i + 1].text
                                                                   : "";
        if (GitSettingKind(Lower(setting.substr(0, setting.find('=')))) != Setting::kPlain) {
          sh_.Complex("a git setting that names a command read from the environment");
        }
      }
      i += std::find(kWithValue.begin(), kWithValue.end(), t) != kWithValue.end() ? 2 : 1;
    }
    // Keeps the program and everything from the sub-command on: `git -C /x log` gets the argv `git
    // log`. `c.words` is left unchanged.
    c.argv.assign(1, c.argv.front());
    if (i < w.size()) c.argv.insert(c.argv.end(), w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    if (c.argv.size() < 2 || !c.argv[1].literal) return;
    const std::string sub = c.argv[1].text;
    const std::vector<ShellWord>& a = c.argv;
    static constexpr std::array<std::string_view, 12> kCodeOptions = {
        "--receive-pack", "--upload-pack",   "--exec",       "--extcmd",        "--tree-filter",     "--index-filter",
        "--msg-filter",   "--commit-filter", "--env-filter", "--parent-filter", "--tag-name-filter", "--filter"};
    for (std::size_t k = 2; k < a.size(); ++k) {
      const std::string_view known(a[k].text.data(), a[k].fixed);
      const bool short_code =
          ((sub == "rebase" || sub == "difftool") && known == "-x") || (sub == "clone" && known == "-u");
      for (std::string_view opt : kCodeOptions) {
        // Elsewhere this option does not name a command, as in `git clone --filter=blob:none`.
        if (opt == "--filter" && sub != "filter-repo") continue;
        if (known.starts_with(std::string(opt) + "=")) {
          ShellWord v = a[k];
          v.text = v.text.substr(opt.size() + 1);
          // The known prefix shrinks by what was cut off in front: `--exec=a$x` with `fixed` 8
          // becomes `a$x` with `fixed` 1.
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
      static constexpr std::array<std::string_view, 8> kConfigValue = {"-f",        "--file",    "--blob",  "--type",
                                                                       "--default", "--comment", "--value", "--url"};
      std::vector<std::size_t> operands;
      for (std::size_t k = 2; k < a.size(); ++k) {
        if (a[k].literal && a[k].text.starts_with('-')) {
          if (std::find(kConfigValue.begin(), kConfigValue.end(), a[k].text) != kConfigValue.end()) ++k;
          continue;
        }
        if (operands.empty() && a[k].literal && (a[k].text == "set" || a[k].text == "--add")) continue;
        operands.push_back(k);
      }
      // A key alone reads a setting; a second operand is the value being stored.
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
          // The value is read as well, so the commands it names are listed beside the reason given
          // above.
          GitSettingValue(name, a[operands[1]], 0, run.piped);
        }
      }
    } else if (sub == "submodule") {
      for (std::size_t k = 2; k < a.size(); ++k) {
        if (!a[k].literal || a[k].text != "foreach") continue;
        std::size_t from = k + 1;
        while (from < a.size() && a[from].literal && a[from].text.starts_with('-')) ++from;
        if (from >= a.size()) break;
        if (AllLiteral(a, from)) {
          Child(JoinTexts(a, from), run.piped);
        } else {
          sh_.Complex("a command given to git submodule foreach built at run time");
        }
        break;
      }
    } else if (sub == "bisect" && a.size() > 3 && a[2].literal && a[2].text == "run") {
      // The words after `run` are a program with its arguments. They go back through `inner`, and
      // Normalize records them as a command of their own.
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
      if (!known.starts_with('-') && !known.starts_with('+')) break;
      // An expansion inside an option could add a `c` or an `s`, and then the meaning of the
      // remaining words would be unknown.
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
        // The name of the option is the next word. In `bash -eo pipefail -c 'x'` this skips
        // `pipefail`, so the loop goes on to `-c`.
        if (known[k] == 'o' || known[k] == 'O') ++i;
      }
    }
    if (command_string) {
      if (i < w.size()) {
        // The code is the first word after all options, not necessarily the one right after `-c`.
        Code(w[i], run.piped, "shell code");
      } else if (run.open_ended) {
        sh_.Complex("shell code read from input");
      }
      return;
    }
    if (i < w.size() && !read_stdin && !(w[i].literal && IsStdinPath(w[i].text))) return;  // a script file
    if (i >= w.size() && run.open_ended) return;  // the script's name comes from input
    // The last redirection of standard input says where the commands come from.
    for (std::size_t k = run.input.size(); k-- > 0;) {
      const ShellRedirection& r = run.input[k];
      // A descriptor of -1 means none was written, which for `<` is standard input; above 0 it is
      // another descriptor.
      if (r.fd > 0 || r.op.front() != '<' || r.op == "<&") continue;
      if ((r.op == "<<" || r.op == "<<-") && run.heredocs[k] >= 0) {
        // The body may not have been read yet, as it starts after the line break. The flag makes
        // ParseShell read it as a script later.
        sh_.heredocs[static_cast<std::size_t>(run.heredocs[k])].code = true;
      } else if (r.op == "<<<") {
        Code(r.target, false, "shell code in a here-string");
      }
      return;
    }
    if (run.piped) sh_.Complex("a shell reading commands from a pipe");
  }

  // Looks through a wrapper. False when `name` is not one; otherwise `inner`
  // receives the words of the program it runs (none when it runs none).
  bool Wrapper(std::string_view name, const std::vector<ShellWord>& w, std::size_t prog, Run& run,
               std::vector<ShellWord>& inner) {
    struct Wrapper {
      std::string_view name;
      Options options;
    };
    static const Wrapper kWrappers[] = {
        {"env", {"uCS", {"--unset", "--chdir", "--split-string"}, true, 0}},
        {"command", {"", {}, false, 0}},
        {"builtin", {"", {}, false, 0}},
        {"exec", {"a", {}, false, 0}},
        {"nohup", {"", {}, false, 0}},
        {"nice", {"n", {"--adjustment"}, false, 0}},
        {"time", {"fo", {"--format", "--output"}, false, 0}},
        {"timeout", {"sk", {"--signal", "--kill-after"}, false, 1}},
        {"stdbuf", {"ioe", {"--input", "--output", "--error"}, false, 0}},
        {"sudo",
         {"CDghpRrtTUu",
          {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role", "--type",
           "--command-timeout", "--other-user", "--user"},
          true,
          0}},
        {"doas", {"uC", {}, false, 0}},
        {"xargs",
         {"adEILnPs",
          {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
          false,
          0}},
        {"setsid", {"", {}, false, 0}},
        {"ionice", {"cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, false, 0}},
        {"busybox", {"", {}, false, 0}},
        {"toybox", {"", {}, false, 0}},
    };
    const auto* wrapper =
        std::find_if(std::begin(kWrappers), std::end(kWrappers), [&](const Wrapper& s) { return s.name == name; });
    if (wrapper == std::end(kWrappers)) return false;
    // The words between the wrapper's name and `start` are its own options, assignments and
    // operands, which the loop below inspects; the program it runs begins at `start`.
    const std::size_t start = SkipOptions(w, prog + 1, wrapper->options);
    bool runs = start < w.size();
    std::string replace;  // xargs' replacement string
    for (std::size_t k = prog + 1; k < start; ++k) {
      const ShellWord& o = w[k];
      const std::string_view known(o.text.data(), o.fixed);
      if (o.assignment) AssignmentCode(o, run.piped);
      // `command -v git` only looks the name up and runs nothing.
      if (name == "command" && (ClusterHas(o, 'v') || ClusterHas(o, 'V'))) runs = false;
      if (name == "sudo" && (ClusterHas(o, 'e') || ClusterHas(o, 'l') || ClusterHas(o, 'v') || ClusterHas(o, 'K') ||
                             ClusterHas(o, 'V') || known == "--edit" || known == "--list" || known == "--validate")) {
        runs = false;
      }
      if (name == "xargs") {
        const std::string& t = o.text;
        if (t == "-I" && k + 1 < start) replace = w[k + 1].text;
        if (t.starts_with("-I") && t.size() > 2) replace = t.substr(2);
        // The string may be attached, and without one `{}` applies. The 10 used for the long form
        // is the length of `--replace=`.
        if (t.starts_with("-i") && !t.starts_with("--")) replace = t.size() > 2 ? t.substr(2) : "{}";
        if (t.starts_with("--replace")) replace = t.size() > 10 ? t.substr(10) : "{}";
      }
      if (name == "env") {
        // -S splits its value into the program and its first arguments.
        std::optional<ShellWord> split;
        if (known.starts_with("--split-string=")) {
          split = o;
          split->text = o.text.substr(15);
          // 15 is the length of `--split-string=`. `known` starts with all of it, so the
          // difference cannot be negative.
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
          if (start < w.size()) {
            // The remaining words are further arguments of the split command, so they are joined
            // to it and the whole is read as one script.
            code.text += ' ' + JoinTexts(w, start);
            code.literal = code.literal && AllLiteral(w, start);
          }
          Code(code, run.piped, "a command given to env -S");
          // The program has been read as part of that string; leaving this true would record its
          // arguments as a second command.
          runs = false;
        }
      }
    }
    if (runs) inner.assign(w.begin() + static_cast<std::ptrdiff_t>(start), w.end());
    if (name == "xargs") {
      run.open_ended = true;
      // xargs without a command runs `echo`. The word is literal, so `fixed` is its length of 4.
      if (inner.empty()) inner.push_back(ShellWord{.text = "echo", .fixed = 4});
      MarkPlaceholder(inner, replace);
    }
    return true;
  }

  // Normalises one simple command, records it, then what it runs.
  void Normalize(std::vector<ShellWord> words, std::vector<ShellRedirection> redirections, std::vector<int> heredocs,
                 Run run, std::string_view source) {
    // The count travels with `run` into each wrapped program, so `env env env …` cannot recurse
    // without end.
    if (++run.wrappers > kMaxWrappers) {
      sh_.Complex("too many wrappers around one program");
      return;
    }
    // A program inside a wrapper comes without redirections and keeps those in `run`: in `sudo
    // bash <<EOF` the body is found when `bash` is reached. The copy has to be made before
    // `redirections` is moved into `c`.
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
    // Nothing but assignments or redirections: recorded with an empty argv.
    if (prog == c.words.size()) {
      Push(std::move(c));
      return;
    }
    ShellWord program = c.words[prog];
    if (program.literal) {
      // The argv holds the bare name, while `c.words` keeps the path as typed.
      program.text = BaseName(program.text);
      program.fixed = program.text.size();
    } else {
      sh_.Complex("a program name built at run time: " + program.text);
    }
    // Empty for an unknown program, so none of the cases below match and the command is just
    // recorded.
    const std::string name = program.literal ? program.text : std::string();
    c.argv.push_back(program);
    c.argv.insert(c.argv.end(), c.words.begin() + static_cast<std::ptrdiff_t>(prog) + 1, c.words.end());

    std::vector<ShellWord> inner;
    // A copy, since xargs sets `open_ended` for the program it runs but not for itself.
    Run inner_run = run;
    const bool wrapper = Wrapper(name, c.words, prog, inner_run, inner);
    if (!wrapper && name == "git") Git(c, prog, run, inner);
    // Comes after Git, which rewrites the argv, and before the inner commands, so a wrapper is
    // listed ahead of what it runs. It takes a copy because the cases below still read `c`.
    Push(c);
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
      // An action needs at least one signal after it. A single operand is not read as code.
      if (argv.size() - std::min(from, argv.size()) >= 2) {
        const ShellWord& action = argv[from];
        // `-` restores the default and an empty action ignores the signal; neither is code.
        if (!action.literal || (action.text != "-" && !action.text.empty())) Code(action, false, "a trap action");
      }
    } else if (name == "alias") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string_view known(argv[k].text.data(), argv[k].fixed);
        const std::size_t eq = known.find('=');
        if (eq == std::string_view::npos) {
          if (!argv[k].literal) sh_.Complex("an alias built at run time");
          continue;
        }
        ShellWord value = argv[k];
        value.text = value.text.substr(eq + 1);
        value.fixed = value.literal ? value.text.size() : value.fixed - eq - 1;
        Code(value, run.piped, "an alias");
      }
    } else if (name == "export" || name == "declare" || name == "typeset" || name == "local" || name == "readonly") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        if (argv[k].assignment) AssignmentCode(argv[k], run.piped);
      }
    } else if (name == "source" || name == ".") {
      if (argv.size() > 1 && !argv[1].literal) {
        const std::string& t = argv[1].text;
        // Only text that comes out of a substitution makes the line complex. `source "$file"`
        // names a file and does not.
        if (t.find("$(") != std::string::npos || t.find('`') != std::string::npos || t.starts_with("<(")) {
          sh_.Complex("a script read from a substitution");
        }
      }
    } else if (name == "find") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string& t = argv[k].text;
        if (!argv[k].literal || (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir")) continue;
        std::size_t end = k + 1;
        while (end < argv.size() && !(argv[end].literal && (argv[end].text == ";" || argv[end].text == "+"))) ++end;
        std::vector<ShellWord> exec(argv.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                    argv.begin() + static_cast<std::ptrdiff_t>(end));
        MarkPlaceholder(exec, "{}");
        // A fresh Run: the program does not get the pipe that find reads, and only the wrapper
        // count carries over.
        if (!exec.empty()) Normalize(std::move(exec), {}, {}, Run{.wrappers = run.wrappers}, {});
        k = end;
      }
    } else if (name == "watch") {
      const std::size_t from = SkipOptions(argv, 1, Options{"nq", {"--interval", "--equexit"}, false, 0});
      bool exec = false;
      for (std::size_t k = 1; k < from; ++k) exec = exec || ClusterHas(argv[k], 'x') || argv[k].text == "--exec";
      if (from < argv.size()) {
        // With this option watch runs the words as a program. Otherwise it hands them, joined, to
        // a shell, so they are read as a script.
        if (exec) {
          Normalize(std::vector<ShellWord>(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end()), {}, {},
                    Run{.wrappers = run.wrappers}, {});
        } else if (AllLiteral(argv, from)) {
          Child(JoinTexts(argv, from), false);
        } else {
          sh_.Complex("a command given to watch built at run time");
        }
      }
    } else if (name == "flock") {
      // The one operand is the lock file or directory, so `from` is the word after it.
      const std::size_t from =
          SkipOptions(argv, 1, Options{"wE", {"--timeout", "--wait", "--conflict-exit-code"}, false, 1});
      if (from + 1 < argv.size() && argv[from].literal && (argv[from].text == "-c" || argv[from].text == "--command")) {
        Code(argv[from + 1], run.piped, "a command given to flock");
      } else if (from < argv.size()) {
        // Passes `run` on unchanged, so the program still sees the pipe or here-document given to
        // flock.
        Normalize(std::vector<ShellWord>(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end()), {}, {}, run,
                  {});
      }
    } else if (name == "rsync") {
      for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string_view known(argv[k].text.data(), argv[k].fixed);
        if (known.starts_with("--rsh=")) {
          ShellWord v = argv[k];
          v.text = v.text.substr(6);
          // 6 is the length of `--rsh=`.
          v.fixed = v.literal ? v.text.size() : v.fixed - 6;
          Code(v, false, "a remote shell given to rsync");
        } else if ((known == "--rsh" || (ClusterHas(argv[k], 'e') && known.ends_with('e'))) && k + 1 < argv.size()) {
          Code(argv[k + 1], false, "a remote shell given to rsync");
        }
      }
    }
  }

  Shared& sh_;
  std::string_view src_;
  std::size_t pos_ = 0;
  int depth_;
  // Whether the standard input of the string as a whole is a pipe. ParsePipeline gives it to the
  // first command of each pipeline.
  bool stdin_piped_;
  bool dbracket_ = false;
  bool failed_ = false;
  std::size_t consumed_end_ = 0;
  std::optional<Token> peeked_;
  // A here-document whose operator has been read but whose body has not. `id` is its index in
  // Shared.
  struct Pending {
    std::size_t id;
    std::string delimiter;
    bool strip_tabs;
  };
  std::vector<Pending> pending_;
};

}  // namespace

ShellAnalysis ParseShell(std::string_view command) {
  Shared sh;
  // An empty HOME is treated like a missing one, since replacing `~` by nothing would turn `~/x`
  // into `/x`.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') sh.home = home;
  Parser(sh, command, 0, false).Script();
  // Here-documents are read last: a body is complete only at its delimiter,
  // after the command that consumes it. Reading one may start more.
  for (std::size_t k = 0; k < sh.heredocs.size(); ++k) {
    // A copy, because reading the body may append here-documents, and the vector may then move its
    // elements while the parser still views the text.
    const std::string body = sh.heredocs[k].body;
    // Tested before `expand`: when a shell runs the body, all of it is read as commands and not
    // just its substitutions.
    if (sh.heredocs[k].code) {
      Parser(sh, body, 1, false).Script();
    } else if (sh.heredocs[k].expand) {
      Parser(sh, body, 1, false).HeredocBody();
    }
  }
  // The result is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(sh.out);
}

}  // namespace pelk::permissions
