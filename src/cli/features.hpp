#pragma once
// Request preparation shared by every run mode: `@file` mentions become
// attached file contents.

#include <stop_token>
#include <string>

#include "agent/agent.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// The most bytes of one mentioned file that are attached.
inline constexpr std::size_t kMentionLimit = 65'536;

/// Appends the contents of the files named as "@path" words (inside the
/// workspace unless outside access is allowed) under "Attached files:".
/// Mentions that cannot be attached stay plain text.
[[nodiscard]] std::string ExpandMentions(const std::string& text, const tools::Workspace& workspace);

/// The text a request sends: image attachments (when they exist), then
/// mentions expanded.
[[nodiscard]] Result<std::string> PrepareTurnInput(std::stop_token stop, agent::Agent& agent,
                                                   const tools::Workspace& workspace, const std::string& text);

}  // namespace pelk::cli
