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

/// One request text as it is sent: the image it names, if any, analysed by
/// the service through `client` and the request rewritten around the
/// analysis, then `@file` mentions expanded. For a request that wraps an inner
/// one (a delegated skill), call it on the inner request and wrap the result
/// again. Errors: an attachment failure as its coded error (CODE1-0080 to
/// CODE1-0083), the workspace's and the service's errors as they are;
/// nothing is sent to the agent then.
[[nodiscard]] Result<std::string> PrepareRequestText(std::stop_token stop, const api::Client* client,
                                                     const tools::Workspace& workspace, const std::string& text);

/// The text a request sends: PrepareRequestText with the agent's client.
[[nodiscard]] Result<std::string> PrepareTurnInput(std::stop_token stop, agent::Agent& agent,
                                                   const tools::Workspace& workspace, const std::string& text);

}  // namespace pelk::cli
