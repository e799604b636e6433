#pragma once
// What one streamed chat call gives back.

#include <string>
#include <vector>

#include "protocol/protocol.hpp"

namespace pelk::api {

/// The result of one streamed call.
struct Turn {
  std::string text;                            ///< all content fragments joined
  std::vector<protocol::ToolCall> tool_calls;  ///< in ascending stream index
  std::string finish_reason;                   ///< the last non-empty one seen
  protocol::Usage usage;                       ///< from the last chunk that carried usage
  std::vector<std::string> citations;          ///< distinct, in order of first appearance
};

}  // namespace pelk::api
