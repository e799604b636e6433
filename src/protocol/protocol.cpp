/*
 * Converts chat messages and tool definitions to JSON and reads messages back. Each ToJson
 * replaces whatever out held. MessageFromJson catches the exceptions its parsing steps throw and
 * returns them as an error, so one bad field rejects the whole message.
 */
#include "protocol/protocol.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

#include "protocol/protocol_json.hpp"

namespace pelk::protocol {

using nlohmann::json;

const std::string& Message::ContentText() const {
  // Static, so the returned reference outlives the call when content is absent.
  static const std::string kEmpty;
  return content ? *content : kEmpty;
}

std::size_t Message::Size() const {
  std::size_t n = ContentText().size();
  // Content "hi" plus one call named "ls" with arguments "{}" gives 2 + 2 + 2 = 6.
  for (const ToolCall& c : tool_calls) n += c.function.name.size() + c.function.arguments.size();
  return n;
}

void ToJson(json& out, const Message& m) {
  out = json::object();
  out["role"] = m.role;
  out["content"] = m.content ? json(*m.content) : json(nullptr);
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const ToolCall& c : m.tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", c.type},
                       {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
}

void ToJson(json& out, const ToolDef& t) {
  // With exceptions off, unparsable text yields a discarded value, which becomes an empty object
  // below.
  json params = json::parse(t.parameters, nullptr, false);
  if (params.is_discarded()) params = json::object();
  out = {{"type", "function"},
         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", std::move(params)}}}};
}

Result<Message> MessageFromJson(const json& j) {
  try {
    if (!j.is_object()) throw std::runtime_error("a message is not a JSON object");
    auto text = [&](const json& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    Message m;
    m.role = text(j, "role");
    // Null leaves content unset while "" sets an empty string, so writing the message again keeps
    // the difference.
    if (auto c = j.find("content"); c != j.end() && !c->is_null()) m.content = c->get<std::string>();
    m.tool_call_id = text(j, "tool_call_id");
    if (auto calls = j.find("tool_calls"); calls != j.end() && !calls->is_null()) {
      // get_ref throws unless the value is an array; plain iteration would also accept an object.
      for (const json& c : calls->get_ref<const json::array_t&>()) {
        // A missing type becomes empty here, not the member's default "function".
        ToolCall call{.id = text(c, "id"), .type = text(c, "type")};
        if (auto fn = c.find("function"); fn != c.end() && !fn->is_null()) {
          call.function = {text(*fn, "name"), text(*fn, "arguments")};
        }
        m.tool_calls.push_back(std::move(call));
      }
    }
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Plain(e.what()));
  }
}

}  // namespace pelk::protocol
