/*
 * Adds, removes and shows MCP servers from the command line and turns each outcome into an exit
 * status. CommandMcp picks the subcommand; its handler resolves the current directory as the
 * workspace, calls the mcp functions and prints what they return. Failures travel as Result values
 * until Fail prints them and supplies the status: 2 for bad arguments, 1 for the rest.
 */
#include "cli/mcp_commands.hpp"

#include <unistd.h>

#include <filesystem>

#include "i18n/i18n.hpp"
#include "mcp/config.hpp"
#include "mcp/manage.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;

// The text is stripped first and the line break added after, so text from a configuration cannot
// send control sequences to the terminal.
void PrintLine(std::string_view text) { platform::WriteAll(STDOUT_FILENO, ui::StripUnsafeTerminalRunes(text) + "\n"); }

int Fail(const Error& err, int status) {
  ui::Errorf(err.text());
  return status;
}

int Usage() { return Fail(errdefs::New(codes::kUsage, T("mcp.command_usage")), 2); }

// Uses the error_code overload, which does not throw when the directory cannot be determined, for
// example after it was deleted.
Result<std::string> Workspace() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    return std::unexpected(
        errdefs::Wrap(codes::kMcpConfig, T("mcp.cwd_failed"), errdefs::FromErrno("getcwd", ec.value())));
  }
  return cwd.string();
}

// Keys A and B give "A, B"; an empty list gives the mcp.none text rather than a blank.
std::string KeyList(const std::vector<std::string>& keys) {
  if (keys.empty()) return T("mcp.none");
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

int Add(config::Config& cfg, const std::vector<std::string>& args) {
  auto parsed = mcp::ParseAddArgs(args);
  if (!parsed) return Fail(parsed.error(), 2);
  auto workspace = Workspace();
  if (!workspace) return Fail(workspace.error(), 1);
  auto& [name, server] = *parsed;
  if (auto added = mcp::AddServer(cfg, name, server, *workspace); !added) return Fail(added.error(), 1);
  PrintLine(T("mcp.server_added", name));
  return 0;
}

// The name is checked before anything else, so a malformed one gives status 2 and a valid one that
// cannot be removed gives 1.
int Remove(config::Config& cfg, const std::string& name) {
  if (auto valid = mcp::ValidateName(name); !valid) return Fail(valid.error(), 2);
  auto workspace = Workspace();
  if (!workspace) return Fail(workspace.error(), 1);
  if (auto removed = mcp::RemoveServer(cfg, name, *workspace); !removed) return Fail(removed.error(), 1);
  PrintLine(T("mcp.server_removed", name));
  return 0;
}

int List(const config::Config& cfg) {
  auto workspace = Workspace();
  if (!workspace) return Fail(workspace.error(), 1);
  auto statuses = mcp::ConfiguredStatuses(cfg, *workspace);
  if (!statuses) return Fail(statuses.error(), 1);
  if (statuses->empty()) {
    PrintLine(T("mcp.no_servers"));
    return 0;
  }
  for (const auto& s : *statuses) PrintLine(mcp::FormatConfigured(s));
  return 0;
}

int Get(const config::Config& cfg, const std::string& name) {
  if (auto valid = mcp::ValidateName(name); !valid) return Fail(valid.error(), 2);
  auto workspace = Workspace();
  if (!workspace) return Fail(workspace.error(), 1);
  auto statuses = mcp::ConfiguredStatuses(cfg, *workspace);
  if (!statuses) return Fail(statuses.error(), 1);
  for (const auto& s : *statuses) {
    // Names must match exactly; the first match is printed and ends the search.
    if (s.name != name) continue;
    PrintLine(mcp::FormatConfigured(s));
    PrintLine("  " + T("mcp.environment_keys", KeyList(s.environment_keys)));
    PrintLine("  " + T("mcp.header_keys", KeyList(s.header_keys)));
    return 0;
  }
  return Fail(errdefs::New(codes::kMcpConfig, T("mcp.server_not_found", name)), 1);
}

}  // namespace

int CommandMcp(config::Config& cfg, const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // `add` takes any number of arguments because ParseAddArgs judges them; the other subcommands
  // are matched together with their argument count, so `list x` falls through to Usage.
  if (sub == "add") return Add(cfg, rest);
  if (sub == "list" && rest.empty()) return List(cfg);
  if (sub == "get" && rest.size() == 1) return Get(cfg, rest[0]);
  if (sub == "remove" && rest.size() == 1) return Remove(cfg, rest[0]);
  return Usage();
}

}  // namespace pelk::cli
