#include "jsonx/jsonx.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"

namespace pelk::jsonx {
namespace {

using nlohmann::json;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters that may start what the grammar expects at `where`.
bool Acceptable(Context where, char c) {
  switch (where) {
    case Context::kValue:
      return c == '{' || c == '[' || c == '"' || c == '-' || IsDigit(c) || c == 't' || c == 'f' || c == 'n';
    case Context::kKey:
      return c == '"';
    case Context::kColon:
      return c == ':';
    case Context::kObjectNext:
      return c == ',' || c == '}';
    case Context::kArrayNext:
      return c == ',' || c == ']';
    default:
      return false;
  }
}

std::string_view ContextText(Context context) {
  switch (context) {
    case Context::kValue:
      return "looking for beginning of value";
    case Context::kKey:
      return "looking for beginning of object key string";
    case Context::kColon:
      return "after object key";
    case Context::kObjectNext:
      return "after object key:value pair";
    case Context::kArrayNext:
      return "after array element";
    case Context::kString:
      return "in string literal";
    case Context::kEscape:
      return "in string escape code";
    case Context::kUnicodeEscape:
      return "in \\u hexadecimal character escape";
    case Context::kNumber:
      return "in numeric literal";
    case Context::kTrue:
      return "in literal true";
    case Context::kFalse:
      return "in literal false";
    case Context::kNull:
      return "in literal null";
  }
  return "";
}

// The parser names what it was parsing in its message ("syntax error while
// parsing object separator - …"); that is the grammar's state at the error.
Context GrammarContext(std::string_view what) {
  constexpr std::string_view kMark = "while parsing ";
  auto at = what.find(kMark);
  if (at == std::string_view::npos) return Context::kValue;
  std::string_view rest = what.substr(at + kMark.size());
  if (rest.starts_with("object key ")) return Context::kKey;
  if (rest.starts_with("object separator ")) return Context::kColon;
  if (rest.starts_with("object ")) return Context::kObjectNext;
  if (rest.starts_with("array ")) return Context::kArrayNext;
  return Context::kValue;
}

// A change of the input that lets the parser read past a place where it would
// stop for good. It keeps the length, so every offset stays what it was.
struct Patch {
  enum class Kind { kSurrogate, kHugeNumber } kind = Kind::kSurrogate;
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t ordinal = 0;  // kHugeNumber: how many numbers come before it
};

// Where a syntax error lies: the offending character (the text's size at its
// end), the start of the token it belongs to, and the grammar's place.
struct Diagnosis {
  std::size_t offset = 0;
  std::size_t token_start = 0;
  Context context = Context::kValue;
};

// The parser's handler: applies the strict rules, passes events on, and turns
// the parser's errors into positions and grammar places.
class Core {
 public:
  Core(std::string_view text, Handler& handler, const Options& options,
       const std::map<std::size_t, std::string>* huge_numbers, bool probing)
      : text_(text), handler_(handler), options_(options), huge_numbers_(huge_numbers), probing_(probing) {}

  bool null() { return Scalar(handler_.OnNull()); }
  bool boolean(bool value) { return Scalar(handler_.OnBool(value)); }
  bool number_integer(json::number_integer_t value) {
    return NumberEvent(Number{.kind = NumberKind::kInteger, .integer = value});
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return NumberEvent(Number{.kind = NumberKind::kUnsigned, .unsigned_integer = value});
  }
  bool number_float(json::number_float_t value, const std::string& text) {
    // The parser falls back to a double for an integer too large for 64 bits.
    bool written_as_integer = text.find_first_of(".eE") == std::string::npos;
    return NumberEvent(Number{
        .kind = written_as_integer ? NumberKind::kBigInteger : NumberKind::kFloat, .floating = value, .text = text});
  }
  bool string(std::string& value) { return Scalar(handler_.OnString(value)); }
  bool binary(json::binary_t&) { return true; }  // only binary formats produce these
  bool start_object(std::size_t) {
    if (!Open()) return false;
    keys_.emplace_back();
    return Deliver(handler_.OnStartObject());
  }
  bool key(std::string& key) {
    if (!keys_.back().insert(key).second) {
      return Fail(Failure{.kind = Failure::Kind::kDuplicateKey, .depth = depth_, .detail = key});
    }
    return Deliver(handler_.OnKey(key));
  }
  bool end_object() {
    keys_.pop_back();
    return Close(handler_.OnEndObject());
  }
  bool start_array(std::size_t) { return Open() && Deliver(handler_.OnStartArray()); }
  bool end_array() { return Close(handler_.OnEndArray()); }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    const std::string what = e.what();
    if (done_) {
      trailing_ = Diagnose(position, token, what).token_start;
      return false;
    }
    if (e.id == 406) {  // a number beyond double's range; the token is the number
      const std::size_t start = position - token.size();
      if (probing_ && options_.keep_huge_numbers) {
        patch_ = Patch{.kind = Patch::Kind::kHugeNumber, .start = start, .length = token.size(), .ordinal = numbers_};
        return false;
      }
      return Fail(Failure{.kind = Failure::Kind::kNumberRange, .offset = start, .depth = depth_, .detail = what});
    }
    if (probing_ && options_.replace_lone_surrogates) {
      patch_ = SurrogatePatch(position, what);
      if (patch_) return false;
    }
    Diagnosis d = Diagnose(position, token, what);
    return Fail(Failure{.offset = d.offset, .depth = depth_, .context = d.context, .detail = what});
  }

  // An exception from the parser (none is expected from the SAX interface).
  void Broken(std::string what) { failure_ = Failure{.depth = depth_, .detail = std::move(what)}; }

  std::optional<Error>& Refusal() { return refusal_; }
  const std::optional<Failure>& Failed() const { return failure_; }
  const std::optional<std::size_t>& Trailing() const { return trailing_; }
  const std::optional<Patch>& PendingPatch() const { return patch_; }

 private:
  bool Deliver(Result<void> r) {
    if (r) return true;
    refusal_ = std::move(r).error();
    return false;
  }
  bool Fail(Failure f) {
    failure_ = std::move(f);
    return false;
  }
  bool Scalar(Result<void> r) {
    if (depth_ == 0) done_ = true;
    return Deliver(std::move(r));
  }
  bool NumberEvent(Number n) {
    if (huge_numbers_ != nullptr) {
      if (auto it = huge_numbers_->find(numbers_); it != huge_numbers_->end()) {
        const std::string& text = it->second;
        constexpr double kInf = std::numeric_limits<double>::infinity();
        n = Number{
            .kind = text.find_first_of(".eE") == std::string::npos ? NumberKind::kBigInteger : NumberKind::kFloat,
            .floating = text.starts_with('-') ? -kInf : kInf,
            .text = text};
      }
    }
    ++numbers_;
    return Scalar(handler_.OnNumber(n));
  }
  bool Open() {
    if (depth_ >= options_.max_depth) return Fail(Failure{.kind = Failure::Kind::kTooDeep, .depth = depth_});
    ++depth_;
    return true;
  }
  bool Close(Result<void> r) {
    if (--depth_ == 0) done_ = true;
    return Deliver(std::move(r));
  }

  // The parser reports where it stopped (`position` counts the characters it
  // read, the end of input included) and what it had read of the token since
  // the token began — for strings and numbers only; literals and punctuation
  // do not restart it. The offending character is the first one that cannot
  // continue the grammar: the start of a token that may not stand here, or
  // the character inside a token where the lexer gave up.
  Diagnosis Diagnose(std::size_t position, const std::string& token, std::string_view what) const {
    const std::size_t size = text_.size();
    const bool at_end = position > size;
    const std::size_t last = at_end ? size : position - 1;
    const Context where = GrammarContext(what);
    const auto lexer = what.find("; last read: '");
    if (lexer == std::string_view::npos) {
      // A whole token the grammar does not allow here. A NUL byte ends the
      // parser's input as if it were the end.
      std::size_t start = at_end ? size : text_[last] == '\0' ? last : position - TokenLength(position, token);
      return {start, start, where};
    }
    const auto dash = what.find(" - ");
    const std::string_view problem = dash < lexer ? what.substr(dash + 3, lexer - dash - 3) : std::string_view{};
    std::size_t start;
    if (problem.starts_with("invalid literal")) {
      start = LiteralStart(last);
    } else if (problem.starts_with("invalid BOM")) {
      start = 0;
    } else {
      // Strings and numbers: the token as read, its last character (the
      // offending one) written as "<U+000A>" when it is a control character.
      std::size_t length = token.size();
      if (!at_end && static_cast<unsigned char>(text_[last]) <= 0x1F && length >= 8) length -= 7;
      start = (at_end ? size : position) - std::min(length, at_end ? size : position);
    }
    if (start < size && !Acceptable(where, text_[start])) return {start, start, where};
    return {last, start, Inside(start, last)};
  }

  // The length of a complete token that ends at `end`.
  std::size_t TokenLength(std::size_t end, const std::string& token) const {
    const char c = text_[end - 1];
    if (c == '"' || IsDigit(c)) return token.size();  // strings and numbers restart the token
    if (c == 'e') return end >= 4 && text_.substr(end - 4, 4) == "true" ? 4 : 5;
    if (c == 'l') return 4;  // null
    return 1;
  }

  // Where the literal that stopped at `at` began; `at` when no literal did
  // (a character that starts no token at all).
  std::size_t LiteralStart(std::size_t at) const {
    for (std::size_t k = 1; k <= 4 && k <= at; ++k) {
      std::string_view prefix = text_.substr(at - k, k);
      for (std::string_view word : {"true", "false", "null"}) {
        if (k < word.size() && word.starts_with(prefix)) return at - k;
      }
    }
    return at;
  }

  // The place inside the token starting at `start` where the lexer gave up at `at`.
  Context Inside(std::size_t start, std::size_t at) const {
    switch (start < text_.size() ? text_[start] : '\0') {
      case '"':
        for (std::size_t i = start + 1; i < at;) {
          if (text_[i] != '\\') {
            ++i;
          } else if (at == i + 1) {
            return Context::kEscape;
          } else if (text_[i + 1] != 'u') {
            i += 2;
          } else if (at < i + 6) {
            return Context::kUnicodeEscape;
          } else {
            i += 6;
          }
        }
        return Context::kString;
      case 't':
        return Context::kTrue;
      case 'f':
        return Context::kFalse;
      case 'n':
        return Context::kNull;
      default:
        return Context::kNumber;
    }
  }

  // The \u escape of the unpaired surrogate the lexer stopped after.
  std::optional<Patch> SurrogatePatch(std::size_t position, std::string_view what) const {
    auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    // Only the parser's own words: what it last read follows them, and a
    // document may quote the message itself.
    what = what.substr(0, what.find("; last read: '"));
    std::size_t start;
    if (what.find("surrogate U+DC00..U+DFFF must follow") != std::string_view::npos) {
      start = position - 6;  // a low surrogate alone: its four digits were the last read
    } else if (what.find("surrogate U+D800..U+DBFF must be followed") != std::string_view::npos) {
      // A high surrogate, then: another \u escape that is no low surrogate, a
      // backslash and something else, or one character.
      if (position >= 12 && at(position - 6) == '\\' && at(position - 5) == 'u') {
        start = position - 12;
      } else if (position >= 8 && at(position - 2) == '\\') {
        start = position - 8;
      } else {
        start = position - 7;
      }
    } else {
      return std::nullopt;
    }
    if (start + 6 > text_.size() || at(start) != '\\' || at(start + 1) != 'u') return std::nullopt;
    return Patch{.kind = Patch::Kind::kSurrogate, .start = start, .length = 6};
  }

  std::string_view text_;
  Handler& handler_;
  const Options& options_;
  const std::map<std::size_t, std::string>* huge_numbers_;  // ordinal → the number as written
  bool probing_;

  std::size_t depth_ = 0;
  std::vector<std::set<std::string, std::less<>>> keys_;  // of each open object
  std::size_t numbers_ = 0;
  bool done_ = false;  // the first value is complete

  std::optional<Error> refusal_;
  std::optional<Failure> failure_;
  std::optional<std::size_t> trailing_;
  std::optional<Patch> patch_;
};

// Runs the parser; true when it read a value (and, when strict, nothing after it).
bool Run(std::string_view text, Core& core, bool strict) {
  try {
    return json::sax_parse(text.data(), text.data() + text.size(), &core, json::input_format_t::json, strict);
  } catch (const json::exception& e) {
    core.Broken(e.what());
    return false;
  }
}

class Accept final : public Handler {
 public:
  Result<void> OnNull() override { return {}; }
  Result<void> OnBool(bool) override { return {}; }
  Result<void> OnNumber(const Number&) override { return {}; }
  Result<void> OnString(std::string&) override { return {}; }
  Result<void> OnKey(std::string&) override { return {}; }
  Result<void> OnStartObject() override { return {}; }
  Result<void> OnEndObject() override { return {}; }
  Result<void> OnStartArray() override { return {}; }
  Result<void> OnEndArray() override { return {}; }
};

// What follows the first value, read as a document of its own: a second
// value, or the reason it is none.
Failure AfterValue(std::string_view text, std::size_t trailing, const Options& options) {
  std::size_t end = trailing;
  while (end > 0 && IsBlank(text[end - 1])) --end;
  const std::string_view rest = text.substr(end);
  Options plain = options;
  plain.replace_lone_surrogates = plain.keep_huge_numbers = false;
  Accept accept;
  Core second(rest, accept, plain, nullptr, false);
  Failure out{.kind = Failure::Kind::kSecondValue, .offset = trailing};
  if (!Run(rest, second, /*strict=*/false) && second.Failed()) {
    out = *second.Failed();
    out.offset += end;
  }
  out.after_value = true;
  return out;
}

// Builds the tree the way nlohmann's own parser does.
class TreeBuilder final : public Handler {
 public:
  json root;

  Result<void> OnNull() override { return Add(nullptr); }
  Result<void> OnBool(bool value) override { return Add(value); }
  Result<void> OnNumber(const Number& n) override {
    switch (n.kind) {
      case NumberKind::kInteger:
        return Add(n.integer);
      case NumberKind::kUnsigned:
        return Add(n.unsigned_integer);
      default:
        return Add(n.floating);
    }
  }
  Result<void> OnString(std::string& value) override { return Add(std::move(value)); }
  Result<void> OnKey(std::string& key) override {
    key_ = std::move(key);
    return {};
  }
  Result<void> OnStartObject() override { return Push(json::object()); }
  Result<void> OnEndObject() override { return Pop(); }
  Result<void> OnStartArray() override { return Push(json::array()); }
  Result<void> OnEndArray() override { return Pop(); }

 private:
  template <typename V>
  json* Place(V&& value) {
    if (open_.empty()) {
      root = std::forward<V>(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::forward<V>(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::forward<V>(value);
    return &slot;
  }
  template <typename V>
  Result<void> Add(V&& value) {
    Place(std::forward<V>(value));
    return {};
  }
  // The pointers stay valid: only the innermost open container grows.
  Result<void> Push(json container) {
    open_.push_back(Place(std::move(container)));
    return {};
  }
  Result<void> Pop() {
    open_.pop_back();
    return {};
  }

  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

Error Handler::Refuse(const Failure& failure, std::string_view) {
  return errdefs::Plain(Message(failure), kind::kInvalid);
}

Result<void> Read(std::string_view text, Handler& handler, const Options& options) {
  if (!options.allow_bom && !text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    return std::unexpected(handler.Refuse(Failure{.detail = "byte order mark before the value"}, text));
  }
  // An unpaired surrogate or a number beyond double's range stops the parser
  // for good. When they are to be read, a first pass finds each in turn and
  // the input is patched where it stopped, so that the pass that feeds the
  // handler reads straight through.
  std::string patched;
  bool copied = false;
  std::string_view input = text;
  std::map<std::size_t, std::string> huge_numbers;
  if (options.replace_lone_surrogates || options.keep_huge_numbers) {
    Accept accept;
    for (;;) {
      Core probe(input, accept, options, &huge_numbers, /*probing=*/true);
      Run(input, probe, /*strict=*/true);
      if (!probe.PendingPatch()) break;
      const Patch& p = *probe.PendingPatch();
      if (!copied) {
        patched = std::string(text);
        copied = true;
      }
      const std::string replacement =
          p.kind == Patch::Kind::kSurrogate ? std::string("\\ufffd") : "0" + std::string(p.length - 1, ' ');
      // A patch that changes nothing would be found again forever: the next
      // pass reports the failure as it stands instead.
      if (patched.compare(p.start, p.length, replacement) == 0) break;
      if (p.kind == Patch::Kind::kHugeNumber) huge_numbers.emplace(p.ordinal, patched.substr(p.start, p.length));
      patched.replace(p.start, p.length, replacement);
      input = patched;
    }
  }
  Core core(input, handler, options, &huge_numbers, /*probing=*/false);
  const bool complete = Run(input, core, /*strict=*/true);
  if (core.Refusal()) return std::unexpected(std::move(*core.Refusal()));
  if (core.Failed()) return std::unexpected(handler.Refuse(*core.Failed(), text));
  std::optional<std::size_t> trailing = core.Trailing();
  // The parser takes a NUL byte for the end of its input; any NUL left after
  // a complete value is the first thing after it.
  if (!trailing && complete) {
    if (auto nul = input.find('\0'); nul != std::string_view::npos) trailing = nul;
  }
  if (trailing) return std::unexpected(handler.Refuse(AfterValue(input, *trailing, options), text));
  return {};
}

Result<json> Parse(std::string_view text, const Options& options) {
  TreeBuilder tree;
  PELK_TRY(Read(text, tree, options));
  return std::move(tree.root);
}

std::string Message(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::kDuplicateKey:
      return "duplicate key " + i18n::Quote(failure.detail);
    case Failure::Kind::kTooDeep:
      return "JSON nested too deeply";
    case Failure::Kind::kSecondValue:
      return "multiple JSON values";
    case Failure::Kind::kSyntax:
    case Failure::Kind::kNumberRange:
      break;
  }
  return failure.detail;
}

std::string Describe(const Failure& failure, std::string_view text) {
  if (failure.kind != Failure::Kind::kSyntax) return Message(failure);
  if (failure.offset >= text.size()) return "unexpected end of JSON input";
  // Printable ASCII between quotes, anything else by code point, so that the
  // text stays readable whatever the input held.
  const i18n::Decoded d = i18n::DecodeOne(text.substr(failure.offset));
  std::string shown;
  if (d.cp >= 0x20 && d.cp < 0x7F) {
    shown = d.cp == U'\'' ? "'\\''" : std::string("'") + static_cast<char>(d.cp) + "'";
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(d.cp));
    shown = buf;
  }
  return "invalid character " + shown + " " + std::string(ContextText(failure.context));
}

}  // namespace pelk::jsonx
