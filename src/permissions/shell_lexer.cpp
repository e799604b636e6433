// The shell reader's lexer: tokens, words with their quoting, the
// substitutions inside words, here-document bodies, and the expansion of a
// scanned word (brace patterns, `~`, what stays unknown until run time).

#include "permissions/shell_lexer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "i18n/utf8.hpp"

namespace pelk::permissions::shell {
namespace {

// Words one brace pattern may produce.
constexpr std::size_t kMaxBraceWords = 1024;

// Longest first, so that the first match is the operator.
constexpr std::array<std::string_view, 23> kOperators = {
    ";;&", "&>>", "<<<", "<<-", "&&", "||", ";;", ";&", "|&", "&>", "<<", "<>",
    "<&",  ">>",  ">|",  ">&",  ";",  "&",  "|",  "(",  ")",  "<",  ">",
};

// The cast matters because std::isalpha and std::isalnum are undefined for negative values, which
// a plain char holds for bytes from 0x80 up where char is signed.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsName(std::string_view s) {
  return !s.empty() && IsNameStart(s[0]) && std::all_of(s.begin(), s.end(), IsNameChar);
}

// The value of one hex digit, or -1 for any other character. ScanAnsiC relies on the -1 to end a
// run of digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The items of a sequence pattern "a..b" or "a..b..step" (numbers or single
// letters); false when `body` is not one or it is too long.
bool SequenceItems(std::string_view body, std::vector<std::string>& out) {
  // Splits `body` at each "..", so "a..z..2" gives "a", "z" and "2". Text without ".." comes back
  // as one part, which the count check below turns away.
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
  // At most nine characters are taken, so the value fits a long whatever its width. A lone "-"
  // fails because no digit follows the sign.
  auto number = [](std::string_view s, long& v) {
    if (s.empty() || s.size() > 9) return false;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size() || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), ::isdigit)) return false;
    v = std::strtol(std::string(s).c_str(), nullptr, 10);
    return true;
  };
  long step = 1;
  // A zero step is refused because it would divide by zero in the count below and keep the loop
  // from advancing. The sign of a step is dropped, since the direction comes from comparing a with
  // b.
  if (parts.size() == 3 && (!number(parts[2], step) || step == 0)) return false;
  step = std::labs(step);
  long a = 0, b = 0;
  const bool letters = parts[0].size() == 1 && parts[1].size() == 1 &&
                       std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
                       std::isalpha(static_cast<unsigned char>(parts[1][0]));
  if (letters) {
    a = static_cast<unsigned char>(parts[0][0]);
    b = static_cast<unsigned char>(parts[1][0]);
  } else if (!number(parts[0], a) || !number(parts[1], b)) {
    return false;
  }
  // Counts the items before making any. For "1..10..3" that is 9 / 3 + 1 = 4, namely 1, 4, 7 and
  // 10; "1..1025" would make 1025 and is refused. As `out` is written only after this check, a
  // false result leaves it untouched, which BraceExpand depends on.
  if (std::labs(b - a) / step + 1 > static_cast<long>(kMaxBraceWords)) return false;
  for (long v = a; a <= b ? v <= b : v >= b; v += a <= b ? step : -step) {
    out.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  }
  return true;
}

// The longest body a sequence pattern ({1..100}, {a..z..2}) can have.
constexpr std::size_t kMaxSequenceBody = 64;

// The first brace pattern of `s`, as the positions of its braces: the pair
// opened first that has a comma at its own level or a sequence inside. One
// pass pairs every brace with a stack, so a word full of braces that never
// close costs its length, not its length squared.
std::optional<std::pair<std::size_t, std::size_t>> FindBrace(std::string_view s) {
  // An opening brace still waiting for its partner. `comma` is set only by commas seen while this
  // brace is the innermost open one, so commas of a nested pattern do not count for the outer
  // pair.
  struct Open {
    std::size_t at;
    bool comma;
  };
  std::vector<Open> open;
  std::optional<std::pair<std::size_t, std::size_t>> first;
  for (std::size_t j = 0; j < s.size(); ++j) {
    if (s[j] == '{') {
      open.push_back({j, false});
    } else if (s[j] == ',' && !open.empty()) {
      open.back().comma = true;
    } else if (s[j] == '}' && !open.empty()) {
      const Open o = open.back();
      open.pop_back();
      // Pairs close from the inside out, so a later find replaces an earlier one only if it opened
      // further left. In "{a,{b,c}}" the inner pair (3, 7) is recorded first and then gives way to
      // the outer pair (0, 8).
      if (first && first->first < o.at) continue;
      const std::string_view body = s.substr(o.at + 1, j - o.at - 1);
      std::vector<std::string> unused;
      // The length test comes before SequenceItems so that long bodies are never parsed. Nested
      // braces without commas would otherwise have their text read again at every level.
      if (o.comma || (body.size() <= kMaxSequenceBody && SequenceItems(body, unused))) first = std::pair{o.at, j};
    }
  }
  return first;
}

// Appends the words the brace patterns of `s` produce; false past the limits.
// `budget` is the bytes the expansion may still write, words in the making
// included: what it costs stays in proportion to the word it started from.
bool BraceExpand(std::string_view s, std::vector<std::string>& out, std::size_t& budget, int depth = 0) {
  // Each level of recursion replaces one pattern, so the depth grows with the number of patterns
  // in the word, side by side as well as nested.
  if (depth > kMaxNesting) return false;
  const auto found = FindBrace(s);
  if (!found) {
    // No pattern is left, so `s` is a finished word. It is charged here even though its making was
    // already charged by the caller's loop: "x{a,b}y" costs 3 bytes for each word made and 3 again
    // for each word stored, 12 in all.
    if (s.size() > budget) return false;
    budget -= s.size();
    out.emplace_back(s);
    return out.size() <= kMaxBraceWords;
  }
  const auto [open, close] = *found;
  const std::string_view body = s.substr(open + 1, close - open - 1);
  std::vector<std::string> alternatives;
  // When the body is no sequence, `alternatives` is still empty and is filled by splitting at the
  // commas outside nested braces. The turn at k == body.size() stores the last piece, so "a,"
  // gives "a" and an empty alternative.
  if (!SequenceItems(body, alternatives)) {
    int level = 0;
    std::size_t start = 0;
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
  // Puts each alternative in place of the pattern and expands the whole word again, which takes
  // care of nested and following patterns. "a{b,c}{d,e}" first becomes "ab{d,e}" and "ac{d,e}",
  // then abd, abe, acd, ace, in that order. On failure `out` keeps the words made so far, so the
  // caller must discard them.
  for (const std::string& alt : alternatives) {
    const std::size_t size = open + alt.size() + (s.size() - close - 1);
    if (size > budget) return false;
    budget -= size;
    std::string word(s.substr(0, open));
    word += alt;
    word += s.substr(close + 1);
    if (!BraceExpand(word, out, budget, depth + 1)) return false;
  }
  return true;
}

// The position of the first glob character in an unquoted segment: "*", "?"
// or a "[" closed later in the segment.
std::size_t GlobAt(std::string_view s) {
  // A "[" with no "]" after it is passed over as an ordinary character, and the search goes on:
  // "a[b]" gives 1, "x[y" gives npos and "x[y*" gives 3.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' || s[i] == '?') return i;
    if (s[i] == '[' && s.find(']', i + 1) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// `~` and `~/…` at the start of a word become the home directory; any other
// `~name` is left unknown.
void ExpandTilde(std::vector<Segment>& segs, const std::optional<std::string>& home) {
  if (segs.empty() || segs[0].kind != Seg::kUnquoted || !segs[0].text.starts_with('~')) return;
  const std::string& first = segs[0].text;
  const std::size_t slash = first.find('/');
  // With no slash in the first part and more parts following, the tilde prefix runs into a quoted
  // or expanded part, as in ~"x". The word is then left as it is, tilde included.
  if (slash == std::string::npos && segs.size() > 1) return;
  const std::string prefix = first.substr(0, slash);
  const std::string rest = slash == std::string::npos ? std::string() : first.substr(slash);
  std::vector<Segment> out;
  if (prefix == "~" && home) {
    // The home directory goes in as quoted text so that a brace or glob character in its path is
    // not taken for a pattern. With home /h, the word ~/a* becomes quoted "/h" and unquoted "/a*",
    // whose star still counts as a glob.
    out.push_back({Seg::kQuoted, *home});
  } else {
    // As an expansion, the prefix makes Expand mark the word as not literal from its very start. A
    // plain `~` takes this branch too when the home directory is not known.
    out.push_back({Seg::kExpansion, prefix});
  }
  if (!rest.empty()) out.push_back({Seg::kUnquoted, rest});
  out.insert(out.end(), segs.begin() + 1, segs.end());
  segs = std::move(out);
}

}  // namespace

// The operator must be spelled as NextToken returns it, without a descriptor number, which is kept
// apart in Token::fd. A redirection added to kOperators has to be added here as well.
bool IsRedirectionOp(std::string_view op) {
  static constexpr std::array<std::string_view, 12> kRedirections = {"<",  ">",  ">>",  ">|", "<>",  "<&",
                                                                     ">&", "&>", "&>>", "<<", "<<-", "<<<"};
  return std::find(kRedirections.begin(), kRedirections.end(), op) != kRedirections.end();
}

// The name and its "=" must both lie in the first part and be unquoted, so "a"=b is an ordinary
// word. One "+" before the "=" is dropped, which makes PATH+=x an assignment to PATH.
bool IsAssignment(const RawWord& w) {
  if (w.segs.empty() || w.segs[0].kind != Seg::kUnquoted) return false;
  const std::string& s = w.segs[0].text;
  const std::size_t eq = s.find('=');
  if (eq == std::string::npos) return false;
  std::string_view name(s.data(), eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  return IsName(name);
}

std::string Describe(const Token& t) {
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

// Turns one scanned word into the words it stands for. Tildes come first, then brace patterns
// multiply the list of variants part by part, and last each variant is joined into text with the
// place where it stops being known. An assignment gets no tilde, brace or glob treatment.
Expansion Expand(const RawWord& raw, bool braces, const std::optional<std::string>& home) {
  Expansion result;
  std::vector<Segment> segs = raw.segs;
  const bool assignment = IsAssignment(raw);
  if (!assignment) ExpandTilde(segs, home);
  // A brace opened in one unquoted part and closed in a later one spans
  // quoting or an expansion: bash expands it, this reader does not try.
  // Found in one pass each way: a word of many short parts (every escaped
  // character is one) must not cost its parts squared.
  std::size_t split_brace = segs.size();
  std::size_t last_close = 0;  // one past the last unquoted part holding a '}'
  for (std::size_t m = segs.size(); braces && m > 0; --m) {
    if (segs[m - 1].kind == Seg::kUnquoted && segs[m - 1].text.find('}') != std::string::npos) {
      last_close = m;
      break;
    }
  }
  // Stops short of the part holding the last "}", because a brace opened and closed within one
  // part is left to BraceExpand. If nothing was found, or `braces` is off, last_close is 0 and the
  // loop does not run.
  for (std::size_t k = 0; k + 1 < last_close; ++k) {
    if (segs[k].kind == Seg::kUnquoted && segs[k].text.find('{') != std::string::npos) {
      split_brace = k;
      break;
    }
  }
  if (split_brace != segs.size()) result.braces = true;
  std::vector<std::vector<Segment>> variants(1);
  for (std::size_t k = 0; k < segs.size(); ++k) {
    std::vector<std::string> alternatives;
    const bool pattern = braces && !assignment && k != split_brace && segs[k].kind == Seg::kUnquoted &&
                         segs[k].text.find('{') != std::string::npos;
    // Room for the words a real pattern makes, never for a thousand copies
    // of a long word.
    std::size_t budget = 16 * segs[k].text.size() + 4096;
    // Each variant made here copies the parts before it: that too stays in
    // proportion to the word.
    if (!pattern || !BraceExpand(segs[k].text, alternatives, budget) ||
        alternatives.size() * variants.size() > kMaxBraceWords ||
        (alternatives.size() > 1 && alternatives.size() * variants.size() * (k + 1) > 16 * segs.size() + 4096)) {
      if (pattern) result.too_many = true;
      // Assigning afresh also throws away words that BraceExpand stored before it gave up. The
      // part then stays as written, and for a pattern too_many is what tells the caller so.
      alternatives = {segs[k].text};
    } else if (alternatives.size() != 1 || alternatives.front() != segs[k].text) {
      result.braces = true;
    }
    if (alternatives.size() == 1) {
      for (auto& v : variants) v.push_back({segs[k].kind, alternatives.front()});
      continue;
    }
    std::vector<std::vector<Segment>> next;
    next.reserve(variants.size() * alternatives.size());
    // Variants in the outer loop and alternatives in the inner one keep the order from left to
    // right: {a,b}"-"{1,2} gives a-1, a-2, b-1, b-2.
    for (const auto& v : variants) {
      for (const std::string& alt : alternatives) {
        next.push_back(v);
        next.back().push_back({segs[k].kind, alt});
      }
    }
    variants = std::move(next);
  }
  std::vector<ShellWord>& out = result.words;
  out.reserve(variants.size());
  for (const auto& v : variants) {
    ShellWord w;
    w.assignment = assignment;
    for (std::size_t k = 0; k < v.size(); ++k) {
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
          w.fixed = w.text.size() + unknown;
        }
      }
      w.text += v[k].text;
    }
    if (w.literal) w.fixed = w.text.size();
    out.push_back(std::move(w));
  }
  return result;
}

Lexer::Lexer(std::string_view src, LexerClient& client) : client_(client), src_(src) {}

void Lexer::Consume() { (void)Take(); }

// The source from `begin` to the end of the last token taken; a token that was only peeked is not
// included. `begin` must not lie beyond that end, or the unsigned length wraps around.
std::string_view Lexer::Since(std::size_t begin) const { return src_.substr(begin, consumed_end_ - begin); }

// The body is read when the next line break is scanned, so this has to be called before that token
// is peeked. Bodies are then matched to the pending entries in the order of these calls.
void Lexer::ExpectHeredoc(std::size_t id, std::string delimiter, bool strip_tabs) {
  pending_.push_back({id, std::move(delimiter), strip_tabs});
}

// Only the first failure reaches the client, as later ones tend to follow from it. Once failed_ is
// set, NextToken reads nothing more.
bool Lexer::Fail(std::string why) {
  if (!failed_) client_.Unreadable(why);
  failed_ = true;
  return false;
}

// Call this before the token after `for` is peeked, since a peeked token has already moved pos_
// past the parentheses. The text inside is not split into tokens, so its semicolons and "<" do not
// act as operators; only its substitutions are read.
Lexer::Arithmetic Lexer::ForArithmetic() {
  SkipBlanks();
  if (peeked_ || !src_.substr(pos_).starts_with("((")) return Arithmetic::kNone;
  const std::size_t end = ArithmeticEnd(pos_ + 2);
  if (end == std::string_view::npos) {
    Fail("unbalanced (( in for");
    return Arithmetic::kFailed;
  }
  pos_ += 2;
  ScanSubstitutionsUntil(end);
  pos_ = end + 2;
  return Arithmetic::kRead;
}

// Runs over the whole source, which here is the body itself. Quotes have no meaning in it, but a
// backslash hides the next character, so \$(x) is not read as a substitution. The scratch word is
// dropped; what counts is what the scanning reports to the client.
void Lexer::ScanHeredocBody() {
  while (pos_ < src_.size() && !failed_) {
    const char c = src_[pos_];
    RawWord scratch;
    if (c == '\\') {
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

// Peeking does real work: it reports substitutions, and at a line break it also reads the pending
// here-documents. The reference refers to peeked_ and must not be used after the next Take.
const Token& Lexer::Peek() {
  if (!peeked_) {
    // The token is built in a local because scanning a word may enter NestedList, whose reader
    // peeks and takes tokens from this same lexer. peeked_ has to stay empty until that is over.
    Token t = NextToken();
    peeked_ = std::move(t);
  }
  return *peeked_;
}

Token Lexer::Take() {
  Peek();
  Token t = std::move(*peeked_);
  peeked_.reset();
  consumed_end_ = t.end;
  return t;
}

// Runs only where a token may start, so the "#" in a#b stays part of the word while one after a
// blank begins a comment. The line break that ends a comment is left in place, because it is a
// token of its own.
void Lexer::SkipBlanks() {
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

Token Lexer::NextToken() {
  SkipBlanks();
  Token t;
  t.begin = pos_;
  if (failed_ || pos_ >= src_.size()) {
    t.end = pos_;
    return t;
  }
  if (src_[pos_] == '\n') {
    ++pos_;
    ReadHeredocs();
    t.kind = Tok::kNewline;
    t.end = pos_;
    return t;
  }
  // While dbracket_ is set, characters such as "<", "&" and "(" are left for ScanWord to take into
  // words. A ";" still has to be read as an operator here, because ScanWord always stops at it.
  if (!dbracket_ || src_[pos_] == ';') {
    std::size_t j = pos_;
    while (j < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j]))) ++j;
    const bool redirects =
        j < src_.size() && (src_[j] == '<' || src_[j] == '>') && !(j + 1 < src_.size() && src_[j + 1] == '(');
    // Digits are a descriptor only when they touch the redirection: 2>log has fd 2, while in 2
    // >log the 2 is a word. In 2<(x) they belong to a word too. More than four digits become 9999,
    // which keeps std::stoi from overflowing.
    if (j > pos_ && redirects) {
      t.fd = j - pos_ > 4 ? 9999 : std::stoi(std::string(src_.substr(pos_, j - pos_)));
      pos_ = j;
    }
    const std::string_view rest = src_.substr(pos_);
    const bool substitution = rest.starts_with("<(") || rest.starts_with(">(");
    // Every operator starts with one of these; most tokens are words.
    const bool maybe_operator = !rest.empty() && std::string_view(";&|()<>").find(rest[0]) != std::string_view::npos;
    for (std::string_view op : kOperators) {
      if (!maybe_operator) break;
      if (substitution || !rest.starts_with(op)) continue;
      t.kind = Tok::kOp;
      t.op = std::string(op);
      pos_ += op.size();
      t.end = pos_;
      if (op == "&>" || op == "&>>" || op == "|&" || op == "<<<" || op == ";&" || op == ";;&") client_.BashOnly(op);
      return t;
    }
  }
  t.kind = Tok::kWord;
  const std::size_t start = pos_;
  ScanWord(t.word);
  // A word token that used no input would come back again at every call, so it ends the reading as
  // a failure.
  if (pos_ == start && !failed_) Fail("unexpected \"" + std::string(1, src_[pos_]) + "\"");
  t.end = pos_;
  return t;
}

// Reads the bodies of the here-documents started on the line just ended.
void Lexer::ReadHeredocs() {
  // The client is called while pending_ is being walked, so HeredocRead must not lead to
  // ExpectHeredoc, which could move the list's storage.
  for (const auto& [id, delimiter, strip_tabs] : pending_) {
    std::string body;
    while (pos_ < src_.size()) {
      const std::size_t lf = src_.find('\n', pos_);
      std::string_view line = src_.substr(pos_, lf == std::string_view::npos ? std::string_view::npos : lf - pos_);
      pos_ = lf == std::string_view::npos ? src_.size() : lf + 1;
      // Tabs go before the comparison, so an indented delimiter also ends the body. The rest must
      // match exactly; a trailing blank makes it an ordinary line. If the delimiter never comes,
      // the body runs to the end of the input without a failure.
      if (strip_tabs) {
        while (line.starts_with('\t')) line.remove_prefix(1);
      }
      if (line == delimiter) break;
      body += line;
      body += '\n';
    }
    client_.HeredocRead(id, std::move(body));
  }
  pending_.clear();
}

// Adds to `w` until a character that cannot belong to the word, and leaves pos_ on it. Quoted,
// unquoted and expanded pieces stay separate parts, since Expand treats each kind differently.
void Lexer::ScanWord(RawWord& w) {
  while (pos_ < src_.size() && !failed_) {
    const char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';') break;
    // Tested before the operators below, where a "<" or ">" would end the word. In a<(b) the
    // substitution is therefore joined to the "a".
    const bool opens_substitution = (c == '<' || c == '>') && pos_ + 1 < src_.size() && src_[pos_ + 1] == '(';
    if (opens_substitution) {
      ProcessSubstitution(w);
      continue;
    }
    if (!dbracket_ && (c == '&' || c == '|' || c == ')' || c == '<' || c == '>')) break;
    if (c == '(' && !dbracket_) {
      // Only a "(" directly after name= or name+= opens a list of values. In a=b( the text no
      // longer ends with "=", so the word ends there and the parenthesis becomes an operator.
      if (w.segs.size() == 1 && w.plain && IsAssignment(w) && w.segs[0].text.ends_with('=')) {
        ArrayValue(w);
        continue;
      }
      break;
    }
    switch (c) {
      // A backslash before a line break vanishes together with it, and one at the end of the input
      // stands for itself. Any other escaped character becomes quoted text, so \* is a star and
      // not a glob.
      case '\\':
        if (pos_ + 1 >= src_.size()) {
          w.Add(Seg::kQuoted, "\\");
          ++pos_;
        } else if (src_[pos_ + 1] == '\n') {
          pos_ += 2;
        } else {
          w.Add(Seg::kQuoted, src_.substr(pos_ + 1, 1));
          pos_ += 2;
        }
        break;
      case '\'': {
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
void Lexer::ArrayValue(RawWord& w) {
  client_.BashOnly("an array assignment");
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
    // ScanWord stops at once on characters such as ";" and "|", as in a=(x;y). Without this check
    // the loop would never get past them.
    if (pos_ == before) {
      Fail("unexpected \"" + std::string(1, src_[pos_]) + "\" in a list of values");
      return;
    }
  }
  // The values become one quoted part with the parentheses and the text as written, so Expand does
  // not look for globs in them.
  w.Add(Seg::kQuoted, src_.substr(start, pos_ - start));
}

// Starts on the opening quote. The text gathered so far is flushed before every substitution to
// keep the parts in order: "a$X b" gives quoted "a", the expansion $X and quoted " b".
void Lexer::ScanDouble(RawWord& w) {
  ++pos_;
  std::string buf;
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
      if (next == '$' || next == '`' || next == '"' || next == '\\') {
        buf += next;
        pos_ += 2;
        continue;
      }
      // Before any other character the backslash is kept, so "\n" stays two characters. The
      // character after it is handled by the next turn of the loop.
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
  flush();
}

// $'…': the escapes of C, decoded.
void Lexer::ScanAnsiC(RawWord& w) {
  client_.BashOnly("$'…' quoting");
  pos_ += 2;
  std::string out;
  for (;;) {
    if (pos_ >= src_.size()) {
      Fail("unbalanced $' quote");
      return;
    }
    const char c = src_[pos_++];
    if (c == '\'') break;
    if (c != '\\' || pos_ >= src_.size()) {
      out += c;
      continue;
    }
    // The escaped character is taken together with its backslash, which is why \' does not end the
    // quote.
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
        // Keeps the low five bits, so \cA gives 0x41 & 0x1F = 1.
        if (pos_ < src_.size()) out += static_cast<char>(src_[pos_++] & 0x1F);
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The most hex digits each form may take; reading stops earlier at the first character
        // that is no hex digit. Eight digits just fill the 32 bits of `v`.
        const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        int n = 0;
        while (n < most && pos_ < src_.size() && HexValue(src_[pos_]) >= 0) {
          v = v * 16 + static_cast<std::uint32_t>(HexValue(src_[pos_++]));
          ++n;
        }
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
        // Up to three octal digits, the first already in `e`: \101 gives 1, then 8, then 65, the
        // letter A. A value above 255 is cut to its low byte.
        if (e >= '0' && e <= '7') {
          int v = e - '0';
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
  w.Add(Seg::kQuoted, out);
}

// Reads whatever the dollar sign at pos_ starts and adds it to `w` as written, from the dollar
// sign to its closing delimiter. With `in_double` set, $' and $" start no quoting; in "a$" the
// second quote has to remain for ScanDouble to close on.
void Lexer::ScanDollar(RawWord& w, bool in_double) {
  const std::size_t start = pos_;
  const char next = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
  if (!in_double && next == '\'') {
    ScanAnsiC(w);
    return;
  }
  if (!in_double && next == '"') {
    client_.BashOnly("$\"…\" quoting");
    ++pos_;
    ScanDouble(w);
    return;
  }
  if (next == '(') {
    if (pos_ + 2 < src_.size() && src_[pos_ + 2] == '(') {
      // "$((" may also open a command substitution that starts with a subshell. In $((a); b) the
      // ")" after "a" is not followed by another, so ArithmeticEnd gives npos, and the code below
      // steps over just "$(" and reads "(a); b" as a list.
      if (const std::size_t end = ArithmeticEnd(pos_ + 3); end != std::string_view::npos) {
        pos_ += 3;
        ScanSubstitutionsUntil(end);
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
    pos_ += 2;
    // Looks for the closing brace while stepping over quotes, escapes and nested substitutions, so
    // that a "}" inside them does not end the expansion. The scratch word is dropped, because `w`
    // receives the whole text at the end.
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
    client_.BashOnly("$[…] arithmetic");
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
    // Special and positional parameters are one character long, so $10 is the expansion $1
    // followed by an ordinary 0.
    pos_ += 2;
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
std::size_t Lexer::ArithmeticEnd(std::size_t from) const {
  // Only looks ahead and leaves pos_ alone, so the caller can still choose another reading. `from`
  // is just after the two opening parentheses. In $((1+(2))) the inner pair raises and lowers the
  // depth, and the next ")" at depth 0 is followed by another, which gives position 8.
  int depth = 0;
  for (std::size_t i = from; i < src_.size(); ++i) {
    const char c = src_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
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
void Lexer::ScanSubstitutionsUntil(std::size_t end) {
  // A substitution or an escape may carry pos_ beyond `end`, so the callers set pos_ themselves
  // afterwards. Passing true to ScanDollar keeps $' and $" from opening a quote in arithmetic
  // text.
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
void Lexer::NestedList() {
  if (peeked_) std::abort();  // a word is being scanned: nothing is peeked
  // The client reads the list with this same lexer, where the ordinary operators apply again, so
  // dbracket_ is off meanwhile. It is put back only after success. Scanning of the outer word goes
  // on from wherever pos_ then stands.
  const bool dbracket = std::exchange(dbracket_, false);
  if (client_.NestedList()) dbracket_ = dbracket;
}

// Starts on the "<" or ">". The whole construct becomes an expansion, because the name the shell
// puts in its place is known only at run time.
void Lexer::ProcessSubstitution(RawWord& w) {
  client_.BashOnly("process substitution");
  const std::size_t start = pos_;
  pos_ += 2;
  NestedList();
  if (!failed_) w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
}

// Unlike $( … ), the text cannot be read in place, since one level of backslashes has to come off
// first: `echo \`date\`` hands "echo `date`" to the client as a string of its own. Inside double
// quotes \" loses its backslash as well. The word itself keeps the text as written.
void Lexer::ScanBackquote(RawWord& w, bool in_double) {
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
      if (next == '$' || next == '`' || next == '\\' || (in_double && next == '"')) {
        inner += next;
        pos_ += 2;
        continue;
      }
    }
    inner += c;
    ++pos_;
  }
  client_.Backquoted(inner);
  w.Add(Seg::kExpansion, src_.substr(start, pos_ - start));
}

}  // namespace pelk::permissions::shell
