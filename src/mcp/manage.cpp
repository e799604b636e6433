/*
 * Edits the global server table, which the configuration holds as JSON text, and reports statuses
 * without contacting a server. Adding and removing share one path: parse the text, check the name
 * against the global table and, where needed, the workspace's project file, write the changed text
 * back and save. A failed save restores the old text, so the configuration in memory does not
 * claim a change the file lacks. Edits work on ordered JSON rather than on decoded servers, which
 * keeps the other entries and their order intact.
 */
#include "mcp/manage.hpp"

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"

namespace pelk::mcp {
namespace {

namespace codes = errdefs::codes;
using nlohmann::ordered_json;

// When the configuration directory cannot be found, the message falls back to the bare file name,
// so the original cause is still reported.
Error Corrupt(Error cause) {
  auto dir = config::Dir();
  std::string path = dir ? *dir + "/config.json" : std::string("config.json");
  return errdefs::Wrap(codes::kConfig, T("config.corrupt", path), std::move(cause));
}

// The table as JSON, each server kept exactly as the file has it.
Result<ordered_json> TableJson(const config::Config& cfg) {
  // Empty text and a JSON null both mean that no server is configured, so the first added server
  // needs no special case.
  if (cfg.mcp_servers_json.empty()) return ordered_json::object();
  try {
    ordered_json j = ordered_json::parse(cfg.mcp_servers_json);
    if (j.is_null()) return ordered_json::object();
    // Thrown inside the try so that a table of the wrong shape, such as an array, ends in the same
    // error as unparsable text.
    if (!j.is_object()) throw std::runtime_error("mcpServers is not an object");
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(Corrupt(errdefs::Plain(e.what())));
  }
}

// An empty table becomes empty text, which TableJson reads back as an empty object. Invalid UTF-8
// is replaced because dump would otherwise throw.
std::string Dump(const ordered_json& j) {
  return j.empty() ? std::string() : j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// True when the project file of `workspace` configures `name`.
Result<bool> ProjectHas(std::string_view name, std::string_view workspace) {
  // The global table is passed as empty, so a match can come only from the project file.
  auto servers = LoadConfigured({}, workspace);
  if (!servers) return std::unexpected(std::move(servers).error());
  for (const auto& s : *servers) {
    if (s.name == name) return true;
  }
  return false;
}

}  // namespace

Result<ServerTable> GlobalServers(const config::Config& cfg) {
  auto table = ParseServerTable(cfg.mcp_servers_json);
  if (!table) return std::unexpected(Corrupt(std::move(table).error()));
  return table;
}

Result<void> AddServer(config::Config& cfg, const std::string& name, const ServerConfig& server,
                       std::string_view workspace) {
  auto table = TableJson(cfg);
  if (!table) return std::unexpected(std::move(table).error());
  if (table->contains(name)) return std::unexpected(errdefs::New(codes::kMcpConfig, T("mcp.server_exists", name)));
  auto in_project = ProjectHas(name, workspace);
  if (!in_project) return std::unexpected(std::move(in_project).error());
  if (*in_project) return std::unexpected(errdefs::New(codes::kMcpConfig, T("mcp.project_readonly", name)));
  // Every check is done by now, so the early returns above leave the configuration untouched.
  const std::string before = cfg.mcp_servers_json;
  (*table)[name] = ordered_json::parse(EncodeServer(server));
  cfg.mcp_servers_json = Dump(*table);
  if (auto saved = config::Save(cfg); !saved) {
    cfg.mcp_servers_json = before;
    return std::unexpected(std::move(saved).error());
  }
  return {};
}

Result<void> RemoveServer(config::Config& cfg, const std::string& name, std::string_view workspace) {
  auto table = TableJson(cfg);
  if (!table) return std::unexpected(std::move(table).error());
  // The global table decides first: a name present in both places is removed from it. The project
  // file is read only to choose between the two errors.
  if (!table->contains(name)) {
    auto in_project = ProjectHas(name, workspace);
    if (!in_project) return std::unexpected(std::move(in_project).error());
    if (*in_project) return std::unexpected(errdefs::New(codes::kMcpConfig, T("mcp.project_readonly", name)));
    return std::unexpected(errdefs::New(codes::kMcpConfig, T("mcp.server_not_found", name)));
  }
  const std::string before = cfg.mcp_servers_json;
  table->erase(name);
  cfg.mcp_servers_json = Dump(*table);
  if (auto saved = config::Save(cfg); !saved) {
    cfg.mcp_servers_json = before;
    return std::unexpected(std::move(saved).error());
  }
  return {};
}

Result<std::vector<Status>> ConfiguredStatuses(const config::Config& cfg, std::string_view workspace) {
  auto global = GlobalServers(cfg);
  if (!global) return std::unexpected(std::move(global).error());
  auto servers = LoadConfigured(*global, workspace);
  if (!servers) return std::unexpected(std::move(servers).error());
  std::vector<Status> out;
  out.reserve(servers->size());
  for (const auto& s : *servers) out.push_back(ConfiguredStatus(s));
  return out;
}

}  // namespace pelk::mcp
