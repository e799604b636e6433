/*
 * Prints the saved sessions of the workspace around the current directory. CommandSessions checks
 * the sub-command and hands over to List, which first needs StateAndWorkspace to find the state
 * directory and the workspace, then asks the session store for the entries under that root. Errors
 * go out as error lines and come back as an exit status.
 */
#include "cli/sessions.hpp"

#include <unistd.h>

#include <filesystem>

#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "platform/terminal.hpp"
#include "session/session.hpp"
#include "tools/workspace.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;

int List(const Options& options) {
  auto here = StateAndWorkspace(options.anywhere);
  if (!here) {
    ui::Errorf(here.error().text());
    return 1;
  }
  const std::string& data = here->state_dir;
  const tools::Workspace& ws = here->workspace;
  auto sessions = session::List(data, ws.root);
  if (!sessions) {
    ui::Errorf(sessions.error().text());
    return 1;
  }
  // Having no sessions is an ordinary result: it prints a message and returns 0, not 1.
  if (sessions->empty()) {
    platform::WriteAll(STDOUT_FILENO, T("session.none") + "\n");
    return 0;
  }
  // Stripped first and styled second: the other way round, stripping would damage the escape
  // sequences that Bold adds.
  std::string out = ui::Bold(ui::StripUnsafeTerminalRunes(T("sessions.header", ws.root))) + "\n";
  for (const session::Summary& s : *sessions) {
    const std::string when = i18n::LocalMinute(s.updated) + ui::Dim(" \u00b7 " + T("sessions.messages", s.messages));
    const std::string preview =
        s.preview.empty() ? ui::Dim(T("sessions.no_preview")) : ui::StripUnsafeTerminalRunes(s.preview);
    out += i18n::Format("  %s  %s\n", when, preview);
  }
  platform::WriteAll(STDOUT_FILENO, out);
  return 0;
}

}  // namespace

Result<Here> StateAndWorkspace(bool anywhere) {
  PELK_ASSIGN_OR_RETURN(std::string data, config::DataDir());
  std::error_code ec;
  // The overload with an error code does not throw, so a deleted or unreadable current directory
  // ends as an ordinary error below.
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    return std::unexpected(
        errdefs::Wrap(codes::kUsage, T("tools.workspace_failed"), errdefs::FromErrno("getcwd", ec.value())));
  }
  PELK_ASSIGN_OR_RETURN(tools::Workspace ws, tools::NewWorkspace(cwd, anywhere));
  return Here{.state_dir = std::move(data), .workspace = std::move(ws)};
}

int CommandSessions(const std::vector<std::string>& args, const Options& options) {
  // No argument at all means the list, so args[0] is read only after the empty check.
  if (!args.empty() && args[0] != "list" && args[0] != "ls") {
    ui::Errorf(errdefs::New(codes::kUsage, T("sessions.unknown_sub", args[0])).text());
    return 2;
  }
  return List(options);
}

}  // namespace pelk::cli
