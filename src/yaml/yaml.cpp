/*
 * Turns frontmatter text into a tree of Value nodes by pulling libyaml events one at a time.
 * ParseFrontmatterMapping gets the library's functions from Api, walks the stream and document
 * events itself, and hands the root node to Builder::Node, which recurses into the children. Both
 * read from the same Reader and so share one parser position: a node has to consume exactly its
 * own events before its caller reads on. ResolveTagged gives a scalar its kind, and the first
 * error ends the whole parse.
 */
#include "yaml/yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "i18n/gofmt.hpp"
#include "platform/dynlib.hpp"

namespace pelk::yaml {
namespace {

// Only the types come from the header: the functions are resolved from the
// library when the first frontmatter is read.
struct YamlApi {
  bool ok = false;
  std::string error;
  int (*parser_initialize)(yaml_parser_t*);
  void (*parser_delete)(yaml_parser_t*);
  void (*set_input_string)(yaml_parser_t*, const unsigned char*, size_t);
  int (*parse)(yaml_parser_t*, yaml_event_t*);
  void (*event_delete)(yaml_event_t*);
};

using platform::Bind;

// The function-local static runs the lambda once, on the first call, and concurrent first callers
// wait for it. A failure is kept too: later calls return the same error without another attempt.
const YamlApi& Api() {
  static const YamlApi kApi = [] {
    YamlApi a{};
    // Static so that the library handle outlives the lambda, because the pointers stored in the
    // table lead into this library.
    static const platform::SharedLibrary kLib("libyaml-0.so.2");
    if (!kLib.ok()) {
      a.error = kLib.error();
      return a;
    }
    // The chain stops at the first name that does not bind. The pointers after it are still null
    // from `a{}`, so nothing may be called through the table unless `ok` is true.
    a.ok = Bind(kLib, "yaml_parser_initialize", a.parser_initialize) &&
           Bind(kLib, "yaml_parser_delete", a.parser_delete) &&
           Bind(kLib, "yaml_parser_set_input_string", a.set_input_string) && Bind(kLib, "yaml_parser_parse", a.parse) &&
           Bind(kLib, "yaml_event_delete", a.event_delete);
    if (!a.ok) a.error = "libyaml-0.so.2 lacks a needed function";
    return a;
  }();
  return kApi;
}

// The root has depth 0, so a node at depth 64 is still accepted and one at depth 65 is refused.
constexpr int kMaxDepth = 64;
// Counts nodes after alias expansion, mapping keys included: `{a: 1}` is three nodes.
constexpr std::size_t kMaxNodes = 100'000;
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Error Fail(std::string message) { return errdefs::Plain("yaml: " + std::move(message)); }

// One event, copied out of the parser's buffers.
struct Event {
  yaml_event_type_t type = YAML_NO_EVENT;
  std::string anchor, tag, value;
  bool plain = false;  // a plain scalar with no explicit tag: its tag is resolved
  // Counted from 1, while the parser's marks count from 0.
  std::size_t line = 0;
};

// libyaml gives a null pointer for an anchor or tag that was not written. It becomes an empty
// string, which the code below reads as "not given".
std::string CStr(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

// Owns the parser for one document; every event is released once copied.
class Reader {
 public:
  // libyaml reads straight from the caller's bytes without copying them, so `text` must stay alive
  // as long as the Reader.
  Reader(const YamlApi& api, std::string_view text) : api_(api) {
    api_.parser_initialize(&parser_);
    api_.set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Reader() { api_.parser_delete(&parser_); }
  // A copy would leave two destructors releasing the same parser buffers.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Copies the strings out before event_delete frees the raw event, so the returned Event stays
  // valid after further calls.
  Result<Event> Next() {
    yaml_event_t raw;
    if (api_.parse(&parser_, &raw) == 0) {
      std::string where;
      if (parser_.problem_mark.line > 0 || parser_.problem_mark.column > 0) {
        where = "line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
                std::to_string(parser_.problem_mark.column + 1) + ": ";
      }
      std::string problem = parser_.problem != nullptr ? parser_.problem : "malformed document";
      if (parser_.context != nullptr) problem = std::string(parser_.context) + ": " + problem;
      return std::unexpected(Fail(where + problem));
    }
    Event e{.type = raw.type, .line = raw.start_mark.line + 1};
    switch (raw.type) {
      case YAML_ALIAS_EVENT:
        e.anchor = CStr(raw.data.alias.anchor);
        break;
      case YAML_SCALAR_EVENT:
        e.anchor = CStr(raw.data.scalar.anchor);
        e.tag = CStr(raw.data.scalar.tag);
        // Copied by length: a double-quoted scalar can hold a NUL written as an escape, where a C
        // string would end early.
        e.value.assign(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length);
        // In `!!str 5` the style is plain but a tag is given, so this is false and the tag decides
        // the kind.
        e.plain = raw.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.tag.empty();
        break;
      case YAML_SEQUENCE_START_EVENT:
        e.anchor = CStr(raw.data.sequence_start.anchor);
        e.tag = CStr(raw.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        e.anchor = CStr(raw.data.mapping_start.anchor);
        e.tag = CStr(raw.data.mapping_start.tag);
        break;
      default:
        break;
    }
    api_.event_delete(&raw);
    return e;
  }

 private:
  const YamlApi& api_;
  yaml_parser_t parser_{};
};

// An empty string is refused, so `0x` or a lone `-` is no integer. The digits must fit the base:
// `0o18` fails on the 8 and ends up as a string.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                                 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    // A dot needs a digit on at least one side: `5.` and `.5` pass, `.` does not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // `1e` and `1e+` have an exponent mark without digits and are no numbers.
    if (exp_digits == 0) return false;
  }
  // Leftover characters refuse the whole text: `1.2.3` stops at index 3 of 5, on the second dot.
  return i == s.size();
}

// Empty text counts as null, which makes `k:` with nothing after it a null. Like the other As
// functions, this one leaves `text` for the caller to fill in.
std::optional<Value> AsNull(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value{.kind = Kind::kNull};
  return std::nullopt;
}

std::optional<Value> AsBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value{.kind = Kind::kBool, .boolean = true};
  if (s == "false" || s == "False" || s == "FALSE") return Value{.kind = Kind::kBool, .boolean = false};
  return std::nullopt;
}

// A sign goes with decimal digits only: `-0x1F` loses its sign, then fails on the `x` because the
// base is still 10. A leading zero does not mean octal, so `010` is ten.
std::optional<Value> AsInt(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  if (!IsDigits(digits, base)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The negative range reaches one further: a magnitude of 2^63 is allowed after a minus sign, but
  // only 2^63 - 1 without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  // from_chars itself fails only beyond 2^64 - 1. The limit catches what lies between, such as
  // 9223372036854775808 without a sign.
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    // Beyond 64 bits: still a number, kept as a float as other readers do.
    return Value{.kind = Kind::kFloat, .number = std::strtod(std::string(s).c_str(), nullptr)};
  }
  // Subtracting in unsigned arithmetic wraps instead of overflowing. For a magnitude of 2^63 it
  // gives 2^63 again, which converts to the lowest int64 value.
  const auto value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return Value{.kind = Kind::kInt, .integer = value};
}

std::optional<Value> AsFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity is compared without its sign and NaN below with it, so `-.inf` is a float while a
  // plain `-.nan` stays a string.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Value{.kind = Kind::kFloat, .number = negative ? -inf : inf};
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value{.kind = Kind::kFloat, .number = std::numeric_limits<double>::quiet_NaN()};
  }
  // strtod alone would also take `inf`, hexadecimal text or just a numeric prefix, so the grammar
  // is checked first.
  if (!IsCoreFloat(s)) return std::nullopt;
  return Value{.kind = Kind::kFloat, .number = std::strtod(std::string(s).c_str(), nullptr)};
}

// The core schema's resolution of a plain scalar.
Value ResolvePlain(const std::string& s) {
  // AsInt has to come before AsFloat, because `5` matches the float grammar as well. The text is
  // set last for whatever kind won, since Builder::Node takes mapping keys from it.
  std::optional<Value> v = AsNull(s);
  if (!v) v = AsBool(s);
  if (!v) v = AsInt(s);
  if (!v) v = AsFloat(s);
  if (!v) v = Value{.kind = Kind::kString};
  v->text = s;
  return std::move(*v);
}

Result<Value> ResolveTagged(const Event& e) {
  if (e.plain) return ResolvePlain(e.value);
  // A quoted or block scalar, or the non-specific tag "!": a string.
  if (e.tag.empty() || e.tag == "!" || e.tag == std::string(kTagPrefix) + "str") {
    return Value{.kind = Kind::kString, .text = e.value};
  }
  // Stays empty both when the tag's resolver refuses the text and when the tag is none of these
  // four, so `!!int abc` and `!custom x` end in the same error below.
  std::optional<Value> v;
  const std::string_view tag = e.tag;
  if (tag == std::string(kTagPrefix) + "null") v = AsNull(e.value);
  if (tag == std::string(kTagPrefix) + "bool") v = AsBool(e.value);
  if (tag == std::string(kTagPrefix) + "int") v = AsInt(e.value);
  if (tag == std::string(kTagPrefix) + "float") {
    v = AsFloat(e.value);
    if (!v) {
      // Reached for hexadecimal and octal text: `!!float 0x10` is no core float, but AsInt reads
      // 16 and the value becomes 16.0.
      if (auto i = AsInt(e.value); i && i->kind == Kind::kInt) {
        v = Value{.kind = Kind::kFloat, .number = static_cast<double>(i->integer)};
      }
    }
  }
  if (!v) {
    return std::unexpected(
        Fail("line " + std::to_string(e.line) + ": cannot decode " + i18n::Quote(e.value) + " as " + e.tag));
  }
  v->text = e.value;
  return std::move(*v);
}

// Builds one node from its first event, reading the events of its children.
class Builder {
 public:
  explicit Builder(Reader& reader) : reader_(reader) {}

  // `first` has already been read. A collection then reads up to and including its own end event,
  // so the reader's next event belongs to the caller. Depth is the number of collections around
  // the node.
  Result<Value> Node(const Event& first, int depth) {
    if (depth > kMaxDepth) return std::unexpected(Fail("nesting is too deep"));
    if (++nodes_ > kMaxNodes) return std::unexpected(Fail("document expands to too many nodes"));
    Value out;
    switch (first.type) {
      case YAML_ALIAS_EVENT: {
        // An anchor is remembered only once its node is complete, so an alias inside its own
        // collection, as in `&a [*a]`, does not find it.
        auto found = anchors_.find(first.anchor);
        if (found == anchors_.end()) {
          return std::unexpected(
              Fail("line " + std::to_string(first.line) + ": unknown anchor " + i18n::Quote(first.anchor)));
        }
        // The alias itself was counted above; this adds what the copy brings along. For `&x [1,
        // 2]` the anchor remembers 2, so `*x` costs 3. The check comes before the copy, so an
        // oversized expansion is refused before memory is spent on it.
        nodes_ += found->second.second;
        if (nodes_ > kMaxNodes) return std::unexpected(Fail("document expands to too many nodes"));
        out = found->second.first;
        // Marks only the top of the copy; the nodes inside keep the flags they had.
        out.alias = true;
        return out;
      }
      case YAML_SCALAR_EVENT: {
        PELK_ASSIGN_OR_RETURN(out, ResolveTagged(first));
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        PELK_TRY(CheckCollectionTag(first, "seq"));
        // Taken after this node was counted, so the difference remembered below covers the
        // children and not the collection itself.
        const std::size_t before = nodes_;
        out.kind = Kind::kSequence;
        for (;;) {
          PELK_ASSIGN_OR_RETURN(Event e, reader_.Next());
          if (e.type == YAML_SEQUENCE_END_EVENT) break;
          PELK_ASSIGN_OR_RETURN(Value item, Node(e, depth + 1));
          out.items.push_back(std::move(item));
        }
        Remember(first.anchor, out, nodes_ - before);
        return out;
      }
      case YAML_MAPPING_START_EVENT: {
        PELK_TRY(CheckCollectionTag(first, "map"));
        const std::size_t before = nodes_;
        out.kind = Kind::kMapping;
        for (;;) {
          PELK_ASSIGN_OR_RETURN(Event k, reader_.Next());
          if (k.type == YAML_MAPPING_END_EVENT) break;
          // Keys go through Node like other nodes, so a key may be an alias or carry an anchor,
          // and it counts towards the limits.
          PELK_ASSIGN_OR_RETURN(Value key, Node(k, depth + 1));
          if (!key.IsScalar()) return std::unexpected(Fail("frontmatter keys must be scalars"));
          // Keys are compared by text and not by kind, so `1` and `'1'` in one mapping are
          // duplicates.
          if (out.Find(key.text) != nullptr) {
            return std::unexpected(Fail("duplicate frontmatter key " + i18n::Quote(key.text)));
          }
          PELK_ASSIGN_OR_RETURN(Event v, reader_.Next());
          PELK_ASSIGN_OR_RETURN(Value value, Node(v, depth + 1));
          out.entries.emplace_back(std::move(key.text), std::move(value));
        }
        Remember(first.anchor, out, nodes_ - before);
        return out;
      }
      default:
        return std::unexpected(Fail("unexpected event in a node"));
    }
    Remember(first.anchor, out, 1);
    return out;
  }

 private:
  static Result<void> CheckCollectionTag(const Event& e, std::string_view kind) {
    if (e.tag.empty() || e.tag == "!" || e.tag == std::string(kTagPrefix) + std::string(kind)) return {};
    return std::unexpected(Fail("line " + std::to_string(e.line) + ": unsupported tag " + e.tag));
  }
  // Stores a copy of the node. An anchor defined again replaces the earlier one, so an alias gets
  // the latest definition before it.
  void Remember(const std::string& anchor, const Value& value, std::size_t nodes) {
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, std::pair<Value, std::size_t>(value, nodes));
  }

  Reader& reader_;
  std::size_t nodes_ = 0;
  std::map<std::string, std::pair<Value, std::size_t>> anchors_;  // the node and how many nodes it holds
};

}  // namespace

// The pointer leads into `entries` and is valid only while this Value lives and its entries are
// unchanged.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<Value> ParseFrontmatterMapping(std::string_view text) {
  const YamlApi& api = Api();
  if (!api.ok) return std::unexpected(Fail(api.error));
  Reader reader(api, text);
  Builder builder(reader);
  std::optional<Value> document;
  // The usual course is stream start, document start, the root's events inside Builder::Node,
  // document end, stream end. Reading on to the stream end means that a syntax error after the
  // mapping still fails the parse.
  for (;;) {
    PELK_ASSIGN_OR_RETURN(Event e, reader.Next());
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (e.type == YAML_STREAM_START_EVENT || e.type == YAML_DOCUMENT_END_EVENT) continue;
    if (e.type != YAML_DOCUMENT_START_EVENT) return std::unexpected(Fail("unexpected event"));
    if (document) return std::unexpected(Fail("multiple YAML documents are not accepted"));
    PELK_ASSIGN_OR_RETURN(Event root, reader.Next());
    PELK_ASSIGN_OR_RETURN(Value value, builder.Node(root, 0));
    document = std::move(value);
  }
  // A stream with only comments holds no document at all; one whose only
  // node is an empty plain scalar says nothing either.
  if (!document || (document->kind == Kind::kNull && document->text.empty() && !document->alias)) {
    return std::unexpected(Fail("frontmatter is empty"));
  }
  // A written `~` or `null` arrives here and not at the check above, because its text is not
  // empty.
  if (document->kind != Kind::kMapping) return std::unexpected(Fail("frontmatter must be a mapping"));
  return std::move(*document);
}

}  // namespace pelk::yaml
