#pragma once
// The JSON wire form of the chat records, shared by the chat client and the
// session store.

#include <nlohmann/json_fwd.hpp>

#include "errdefs/errdefs.hpp"
#include "protocol/protocol.hpp"

namespace pelk::protocol {

/// The JSON wire form of a message and of a tool definition.
void ToJson(nlohmann::json& out, const Message& m);
void ToJson(nlohmann::json& out, const ToolDef& t);
/// A message from its JSON form: missing or null keys are empty, keys of the
/// wrong type fail, unknown keys are ignored.
[[nodiscard]] Result<Message> MessageFromJson(const nlohmann::json& j);

}  // namespace pelk::protocol
