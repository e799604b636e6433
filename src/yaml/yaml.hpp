#pragma once
// Strict reading of the YAML frontmatter of extension files (skills, project
// agents). The document must be one mapping; a key given twice in any
// mapping, nested ones included, is an error; plain scalars take the tag the
// YAML 1.2 core schema resolves them to (`123`, `true`, `null` are not
// strings), quoted ones are strings. The parser library is opened on the
// first call, so runs that read no frontmatter never load it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::yaml {

/// The resolved type of a node.
enum class Kind : std::uint8_t { kNull, kBool, kInt, kFloat, kString, kSequence, kMapping };

/// One node of a decoded document, copied out of the parser: a plain value
/// that may be copied, kept and read from any thread.
struct Value {
  Kind kind = Kind::kNull;
  /// Scalars: the text as written (after the parser's unquoting and folding).
  std::string text;
  bool boolean = false;      ///< kBool
  std::int64_t integer = 0;  ///< kInt
  double number = 0;         ///< kFloat
  /// The node was reached through an alias (`*name`) rather than written here.
  bool alias = false;
  /// kSequence: the items in order.
  std::vector<Value> items;
  /// kMapping: the entries in order, keys as written; no key twice.
  std::vector<std::pair<std::string, Value>> entries;

  [[nodiscard]] bool IsScalar() const { return kind != Kind::kSequence && kind != Kind::kMapping; }
  /// The value of `key` in a mapping; null when absent or not a mapping.
  [[nodiscard]] const Value* Find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

/// Decodes `text` as exactly one YAML document holding a mapping. Errors are
/// plain, with the parser's complaint and position where it has one: a
/// syntax error; "frontmatter is empty" for a document with no node;
/// "frontmatter must be a mapping"; "multiple YAML documents are not
/// accepted"; "duplicate frontmatter key %q" (in any mapping); "frontmatter
/// keys must be scalars"; an explicit tag that does not fit its value or is
/// not one of the core schema's; nesting deeper than 64 levels or aliases
/// expanding beyond 100,000 nodes; the library missing ("yaml: ...").
[[nodiscard]] Result<Value> ParseFrontmatterMapping(std::string_view text);

}  // namespace pelk::yaml
