#pragma once
// The strict JSON reader for documents that come from outside (settings and
// permission files). On top of the grammar it refuses a key repeated within an
// object, anything but white space after the value, and nesting past a bound;
// numbers keep the kind their text gives them, so a decoder can refuse 1.0
// where an integer is wanted and tell an overflowing integer from a fraction.
// The parser underneath is nlohmann's (its SAX interface); this header keeps
// it out of the files that include it.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::jsonx {

/// Kind of the plain errors the default Handler::Refuse makes: the document
/// is not acceptable JSON. Callers wrap it in their own error; never retried.
namespace kind {
inline constexpr std::string_view kInvalid = "jsonx.invalid";
}  // namespace kind

/// The kind a number's text gives it.
enum class NumberKind {
  kInteger,     ///< a negative integer within int64 (`integer`)
  kUnsigned,    ///< a non-negative integer within uint64 (`unsigned_integer`)
  kBigInteger,  ///< an integer too large for 64 bits (`floating`, ±infinity beyond double)
  kFloat,       ///< written with a fraction or an exponent (`floating`, ±infinity beyond double)
};

/// One number of the document.
struct Number {
  NumberKind kind = NumberKind::kUnsigned;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string_view text;  ///< as written for kBigInteger and kFloat; empty otherwise
};

/// Where in the grammar a syntax error was found.
enum class Context {
  kValue,          ///< looking for the beginning of a value
  kKey,            ///< looking for the beginning of an object key string
  kColon,          ///< after an object key
  kObjectNext,     ///< after an object key:value pair
  kArrayNext,      ///< after an array element
  kString,         ///< in a string literal
  kEscape,         ///< in a string escape code
  kUnicodeEscape,  ///< in a \u hexadecimal escape
  kNumber,         ///< in a numeric literal
  kTrue,           ///< in the literal true
  kFalse,          ///< in the literal false
  kNull,           ///< in the literal null
};

/// Why a document was refused.
struct Failure {
  enum class Kind {
    kSyntax,        ///< not JSON: `context`, and the parser's message in `detail`
    kNumberRange,   ///< a number beyond double's range: the parser's message in `detail`
    kDuplicateKey,  ///< a key repeated within one object: the key in `detail`
    kTooDeep,       ///< more than Options::max_depth arrays and objects open at once
    kSecondValue,   ///< a second complete value after the first
  };
  Kind kind = Kind::kSyntax;
  /// The failure lies after the first complete value: what follows it was
  /// read as a document of its own (so `detail` counts positions from the end
  /// of the first value). Always set for kSecondValue.
  bool after_value = false;
  std::size_t offset = 0;  ///< byte offset of the offending character; the text's size at its end
  std::size_t depth = 0;   ///< arrays and objects open there
  Context context = Context::kValue;
  std::string detail;
};

/// How a document is read.
struct Options {
  /// Arrays and objects open at once; one more fails with kTooDeep.
  std::size_t max_depth = 64;
  /// Skip a UTF-8 byte order mark before the value; otherwise it is a syntax error.
  bool allow_bom = false;
  /// A \u escape of an unpaired surrogate reads as U+FFFD instead of failing.
  bool replace_lone_surrogates = false;
  /// A number beyond double's range reaches the handler (kFloat or
  /// kBigInteger, ±infinity) instead of failing with kNumberRange.
  bool keep_huge_numbers = false;
};

/// Receives the document as it is read, in order. Each event may refuse the
/// document: its error ends the reading and Read returns it unchanged.
class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual Result<void> OnNull() = 0;
  [[nodiscard]] virtual Result<void> OnBool(bool value) = 0;
  [[nodiscard]] virtual Result<void> OnNumber(const Number& value) = 0;
  [[nodiscard]] virtual Result<void> OnString(std::string& value) = 0;  ///< may be moved from
  /// A key of the innermost object, already checked against its other keys.
  [[nodiscard]] virtual Result<void> OnKey(std::string& key) = 0;  ///< may be moved from
  [[nodiscard]] virtual Result<void> OnStartObject() = 0;
  [[nodiscard]] virtual Result<void> OnEndObject() = 0;
  [[nodiscard]] virtual Result<void> OnStartArray() = 0;
  [[nodiscard]] virtual Result<void> OnEndArray() = 0;
  /// The error Read returns for a document the reader refused (`text` is the
  /// whole input). By default a plain error of kind kInvalid with Message.
  [[nodiscard]] virtual Error Refuse(const Failure& failure, std::string_view text);
};

/// Reads `text` as exactly one JSON value (white space around it allowed),
/// passing it to `handler`. Errors: the first refusal of the handler, or
/// handler.Refuse of the reader's failure.
[[nodiscard]] Result<void> Read(std::string_view text, Handler& handler, const Options& options = {});

/// Read into a tree (objects sort their keys). Errors have kind::kInvalid and
/// Message's text.
[[nodiscard]] Result<nlohmann::json> Parse(std::string_view text, const Options& options = {});

/// The failure in words: the parser's message for kSyntax and kNumberRange,
/// `duplicate key "k"`, "JSON nested too deeply", "multiple JSON values".
[[nodiscard]] std::string Message(const Failure& failure);

/// A syntax failure as a character and a place in the grammar:
/// "invalid character ',' looking for beginning of value", "invalid character
/// U+000A in string literal", or "unexpected end of JSON input". Other
/// failures as Message.
[[nodiscard]] std::string Describe(const Failure& failure, std::string_view text);

}  // namespace pelk::jsonx
