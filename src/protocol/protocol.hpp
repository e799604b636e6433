#pragma once
// The chat records exchanged with the service and stored in session files.
// They sit below every module that passes them around, so none of those has
// to link the HTTP client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelk::protocol {

struct Function {
  std::string name;
  std::string arguments;  ///< the raw JSON argument text exactly as streamed
  bool operator==(const Function&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  Function function;
  bool operator==(const ToolCall&) const = default;
};

/// One conversation entry.
struct Message {
  std::string role;                    ///< "system", "user", "assistant" or "tool"
  std::optional<std::string> content;  ///< absent: written as JSON null
  std::vector<ToolCall> tool_calls;    ///< omitted from JSON when empty
  std::string tool_call_id;            ///< omitted from JSON when empty

  [[nodiscard]] const std::string& ContentText() const;
  /// Weight for context budgeting: the content's bytes plus each tool call's
  /// name and argument bytes.
  [[nodiscard]] std::size_t Size() const;
  bool operator==(const Message&) const = default;
};

/// Token counts. Adding never overflows: each counter saturates.
struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

/// A tool definition as the model sees it.
struct ToolDef {
  std::string name;
  std::string description;
  std::string parameters;  ///< JSON text of a JSON-schema object
};

}  // namespace pelk::protocol
