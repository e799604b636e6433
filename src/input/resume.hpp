#pragma once
// `/resume` as lines: the saved sessions of the workspace as a numbered list,
// and `/resume N` to continue one.

#include <string>
#include <string_view>

#include "input/commands.hpp"
#include "session/session.hpp"

namespace pelk::input {

/// `/resume` lists this workspace's saved sessions; `/resume N` loads the
/// N-th into the agent. Failures and a wrong N are shown through the UI.
void ResumeFromLine(Context& ctx, std::string_view line);
/// "%2d  <local date and time>  <n messages>  <preview>".
[[nodiscard]] std::string FormatResumeRow(int number, const session::Summary& summary);

}  // namespace pelk::input
