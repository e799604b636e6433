/*
 * Measures a message in bytes as its text plus tool-call names and arguments, with absent content
 * counting as empty.
 */
#include "api/chat.hpp"

namespace pelk::api {

const std::string& Message::ContentText() const {
  static const std::string kEmpty;
  return content ? *content : kEmpty;
}

std::size_t Message::Size() const {
  std::size_t n = ContentText().size();
  for (const ToolCall& c : tool_calls) n += c.function.name.size() + c.function.arguments.size();
  return n;
}

}  // namespace pelk::api
