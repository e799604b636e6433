/*
 * Loads and saves the user's settings as JSON, laying environment values over the file for this
 * run while keeping them off the disk. Load checks the types, records the file's six overridable
 * values in `disk`, then applies the environment and last the defaults. Save goes the other way on
 * a copy: it puts the `disk` values back for keys listed in `environment`, strips the defaults and
 * writes atomically. The persisted-value setters change `disk`, so a later Save is what stores
 * them. Helpers that read JSON throw, and Load and Save turn that into coded errors.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "proctree/sandbox.hpp"

#ifndef PELK_DEFAULT_BASE_URL
#error "PELK_DEFAULT_BASE_URL must be defined by the build"
#endif

namespace pelk::config {
namespace {

// Beside the configuration: what a killed save left behind carries this prefix.
constexpr std::string_view kTempPrefix = ".config-";

using nlohmann::ordered_json;
namespace codes = errdefs::codes;

// Shared by the effort and web-search checks, so "  HIGH " and "high" are the same value to both.
std::string Normalized(std::string_view v) { return i18n::ToLowerASCII(i18n::TrimSpace(v)); }

// The path the user knows with the system's reason, whatever step failed.
Error OsError(std::string_view context, const Error& e) { return errdefs::FromErrno(context, e.errnum); }

// Creates the directory when missing and hands back the same path, so that Dir and DataDir can
// return its result directly.
Result<std::string> EnsureDir(const std::string& dir) {
  if (auto made = platform::MakeDirs(dir, 0700); !made) {
    return std::unexpected(
        errdefs::Wrap(codes::kWriteFailed, T("config.write_failed", dir), OsError(dir, made.error())));
  }
  // A directory of ours that others may write into could have the token or
  // the sessions swapped under us: it is closed to them.
  struct stat st{};
  // With lstat a symlink at this path is not a directory and is left alone, as is a directory of
  // another user. Mode 0755 stays as it is, while 0775 becomes 0700. The result of chmod is
  // dropped: failing to tighten the mode does not stop the program.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return dir;
}

// Goes through Dir, so asking for the path also creates the directory; Load and Save both rely on
// that.
Result<std::string> ConfigFile() {
  PELK_ASSIGN_OR_RETURN(std::string dir, Dir());
  return dir + "/config.json";
}

// The record's fields: a missing or null key keeps the zero value, a key of
// the wrong type makes the file unreadable as a configuration.
void ReadString(const ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Returning without touching `out` is what keeps the value the caller already had there.
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();  // throws type_error on another type
}

// The sandbox settings, checked here so that a mistyped mode is an error
// rather than silently the default.
void ReadSandbox(const ordered_json& j, Config& c) {
  ReadString(j, "sandbox", c.sandbox);
  // Empty is let through before the parse because it stands for the default mode. The text itself
  // is stored, not the parsed mode, so Save writes back what the file had.
  if (!c.sandbox.empty() && !proctree::ParseSandboxMode(c.sandbox)) {
    throw std::runtime_error("sandbox must be \"workspace-write\", \"read-only\" or \"off\"");
  }
  if (auto it = j.find("sandbox_writable_roots"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("sandbox_writable_roots is not a list");
    for (const auto& root : *it) {
      // A list element that is not text makes get throw, which Load reports like any other
      // mistyped key. One bad entry rejects the whole file, not just that entry.
      std::string path = root.get<std::string>();
      if (!path.starts_with('/')) throw std::runtime_error("sandbox_writable_roots holds a relative path");
      c.sandbox_writable_roots.push_back(std::move(path));
    }
  }
  // The optional stays unset when the key is missing or null, which keeps "not configured" apart
  // from an explicit false. Save depends on this to leave the key out again.
  if (auto it = j.find("sandbox_network"); it != j.end() && !it->is_null()) c.sandbox_network = it->get<bool>();
}

// Same rule as sandbox_network: unset and false are different, and text such as "no" throws
// instead of counting as false.
void ReadCheckpoints(const ordered_json& j, Config& c) {
  if (auto it = j.find("checkpoints"); it != j.end() && !it->is_null()) c.checkpoints = it->get<bool>();
}

// The shape of the `mcpServers` table, which is otherwise kept as text: each
// server an object whose known keys have their types (null counts as empty).
void CheckServerTable(const ordered_json& servers) {
  // Null passes here, so {"command": null} is a valid record.
  auto text = [](const ordered_json& v) { return v.is_null() || v.is_string(); };
  // For `env` and `headers`: an object whose values are all text or null. A number as value fails,
  // so {"K": 1} is refused.
  auto table = [&](const ordered_json& v) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    return std::all_of(v.begin(), v.end(), text);
  };
  // The table is only checked, never changed; Load keeps the section's own text, unknown server
  // keys included.
  for (const auto& [name, server] : servers.items()) {
    if (server.is_null()) continue;
    bool ok = server.is_object();
    for (const char* key : {"command", "url"}) {
      // The `ok` test comes first because contains and the lookup are meant for an object; once a
      // check has failed the remaining ones are skipped.
      if (ok && server.contains(key)) ok = text(server[key]);
    }
    for (const char* key : {"env", "headers"}) {
      if (ok && server.contains(key)) ok = table(server[key]);
    }
    if (ok && server.contains("args")) {
      const auto& args = server["args"];
      ok = args.is_null() || (args.is_array() && std::all_of(args.begin(), args.end(), text));
    }
    if (!ok) throw std::runtime_error("MCP server " + name + " is not a valid server record");
  }
}

// The `hooks` section in its own encoding: each phase list omitted when
// empty; in a hook `name`, `command` and `enabled` always, `tool`,
// `timeout_seconds` and `block_on_failure` only when set; unknown keys
// dropped. A key of the wrong type throws, so the file fails to load like any
// other mistyped setting. Null counts as absent everywhere.
ordered_json CanonicalHooks(const ordered_json& section) {
  ordered_json out = ordered_json::object();
  if (section.is_null()) return out;
  if (!section.is_object()) throw std::runtime_error("hooks is not an object");
  // Gives null both for a missing key and for a JSON null, so the callers below have one case to
  // handle. The pointer points into `hook` and is valid only as long as that object lives.
  auto field = [](const ordered_json& hook, const char* key) -> const ordered_json* {
    auto it = hook.find(key);
    return it == hook.end() || it->is_null() ? nullptr : &*it;
  };
  // The order of this list is the order of the phases in the output, whatever order the file had.
  for (const char* phase : {"pre_tool_use", "post_tool_use"}) {
    const ordered_json* list = field(section, phase);
    if (list == nullptr) continue;
    if (!list->is_array()) throw std::runtime_error(std::string("hooks.") + phase + " is not a list");
    ordered_json hooks = ordered_json::array();
    for (const ordered_json& hook : *list) {
      if (!hook.is_null() && !hook.is_object())
        throw std::runtime_error(std::string("a hook in ") + phase + " is not an object");
      const ordered_json empty = ordered_json::object();
      const ordered_json& h = hook.is_null() ? empty : hook;
      auto text = [&](const char* key) {
        const ordered_json* v = field(h, key);
        if (v == nullptr) return std::string();
        if (!v->is_string()) throw std::runtime_error(std::string("hook ") + key + " is not text");
        return v->get<std::string>();
      };
      // An absent flag reads as false, so a hook that says nothing about `enabled` is saved as
      // disabled.
      auto flag = [&](const char* key) {
        const ordered_json* v = field(h, key);
        if (v == nullptr) return false;
        if (!v->is_boolean()) throw std::runtime_error(std::string("hook ") + key + " is not true or false");
        return v->get<bool>();
      };
      std::int64_t timeout = 0;
      if (const ordered_json* v = field(h, "timeout_seconds")) {
        // The parser holds non-negative integers as unsigned 64-bit, so a value above
        // 9223372036854775807 would wrap to a negative one when read as signed. It is refused
        // here; 1.5 fails the integer test, and negative integers pass.
        const bool fits =
            v->is_number_integer() &&
            (!v->is_number_unsigned() ||
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!fits) throw std::runtime_error("hook timeout_seconds is not an integer");
        timeout = v->get<std::int64_t>();
      }
      // ordered_json keeps insertion order, so the order of these assignments is the order of the
      // keys in the saved file.
      ordered_json def = ordered_json::object();
      def["name"] = text("name");
      if (std::string tool = text("tool"); !tool.empty()) def["tool"] = tool;
      def["command"] = text("command");
      def["enabled"] = flag("enabled");
      if (timeout != 0) def["timeout_seconds"] = timeout;
      if (flag("block_on_failure")) def["block_on_failure"] = true;
      hooks.push_back(std::move(def));
    }
    // Tested after the loop, so a list that was empty in the file leaves no key behind.
    if (!hooks.empty()) out[phase] = std::move(hooks);
  }
  return out;
}

}  // namespace

std::string_view DefaultBaseURL() { return PELK_DEFAULT_BASE_URL; }

// An environment token stays in use for this run; the new one goes to `disk`, from where Save
// takes it when the token is overridden.
void Config::SetPersistedToken(std::string value) {
  disk.token = value;
  if (!EnvironmentOverride("token")) token = std::move(value);
}

// Clearing `disk` is enough to remove the token from the file at the next Save. A token from the
// environment goes on working until the process ends.
void Config::ClearPersistedToken() {
  disk.token.clear();
  if (!EnvironmentOverride("token")) token.clear();
}

// Unlike the token, the theme changes at once even when the environment set it. Save still writes
// the right value, since `disk` received the same one.
void Config::SetPersistedTheme(std::string value) {
  disk.theme = value;
  theme = std::move(value);
}

// An empty program directory means there is no place for settings at all, which is an error rather
// than a fall back to the working directory.
Result<std::string> Dir() {
  std::string dir = platform::ProgramDir();
  if (dir.empty()) {
    return std::unexpected(
        errdefs::Wrap(codes::kConfig, T("config.no_home"), errdefs::Plain("neither XDG_CONFIG_HOME nor HOME is set")));
  }
  return EnsureDir(dir);
}

// Dir runs first, so the parent exists and has had its mode checked before the subdirectory is
// made.
Result<std::string> DataDir() {
  PELK_ASSIGN_OR_RETURN(std::string dir, Dir());
  return EnsureDir(dir + "/state");
}

Result<Config> Load() {
  PELK_ASSIGN_OR_RETURN(const std::string path, ConfigFile());
  // Clears what an interrupted Save left behind. The prefix must be the one Save passes to
  // WriteFileAtomic, or the leftovers would not be matched.
  platform::RemoveStaleTemporaries(platform::DirName(path), kTempPrefix);
  Config c;
  auto text = platform::ReadFile(path);
  // ENOENT alone counts as "no settings yet". Any other failure, such as EACCES, must stop here:
  // going on with defaults could let a later Save replace a file that was never read.
  if (!text && text.error().errnum != ENOENT) {
    return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.read_failed", path), OsError(path, text.error())));
  }
  if (text) {
    try {
      ordered_json j = ordered_json::parse(*text);
      // A file holding only null decodes as no settings at all.
      if (j.is_null()) j = ordered_json::object();
      if (!j.is_object()) throw std::runtime_error("the configuration is not a JSON object");
      ReadString(j, "token", c.token);
      ReadString(j, "base_url", c.base_url);
      ReadString(j, "language", c.language);
      ReadString(j, "model", c.model);
      ReadString(j, "reasoning_effort", c.reasoning_effort);
      ReadString(j, "web_search", c.web_search);
      if (auto it = j.find("show_reasoning"); it != j.end() && !it->is_null()) c.show_reasoning = it->get<bool>();
      ReadString(j, "theme", c.theme);
      ReadSandbox(j, c);
      ReadCheckpoints(j, c);
      if (auto it = j.find("mcpServers"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw std::runtime_error("mcpServers is not an object");
        CheckServerTable(*it);
        c.mcp_servers_json = it->dump();
      }
      // The section is brought to its own encoding already at load, so unknown hook keys are gone
      // before anything uses `hooks_json`.
      if (auto it = j.find("hooks"); it != j.end() && !it->is_null()) c.hooks_json = CanonicalHooks(*it).dump();
    } catch (const nlohmann::json::parse_error& e) {
      // The parser quotes the text it stopped at, which may be part of the
      // token: only the position is kept.
      return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.corrupt", path),
                                           errdefs::Plain("syntax error at byte " + std::to_string(e.byte))));
    } catch (const std::exception& e) {
      return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.corrupt", path), errdefs::Plain(e.what())));
    }
  }
  // Taken before the overrides and the defaults, so `disk` holds the file's text as it stood, for
  // example " HIGH " and not "high".
  c.disk = {c.token, c.base_url, c.language, c.model, c.reasoning_effort, c.theme};
  const std::tuple<const char*, const char*, std::string*> overrides[] = {
      {"PELK_API_KEY", "token", &c.token},
      {"PELK_BASE_URL", "base_url", &c.base_url},
      {"PELK_LANG", "language", &c.language},
      {"PELK_MODEL", "model", &c.model},
      {"PELK_EFFORT", "reasoning_effort", &c.reasoning_effort},
      {"PELK_THEME", "theme", &c.theme}};
  for (const auto& [variable, key, field] : overrides) {
    // A variable set to nothing counts as unset, so PELK_MODEL= neither blanks the model nor marks
    // it as overridden.
    if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') {
      *field = v;
      c.environment.insert(key);
    }
  }
  // Defaults come after the overrides, so they fill only what neither the file nor the environment
  // gave.
  if (c.base_url.empty()) c.base_url = DefaultBaseURL();
  if (c.model.empty()) c.model = kDefaultModel;
  // Checked last, so the value that counts is the one in effect: a valid PELK_EFFORT hides a bad
  // effort in the file, and a bad one fails the load even over a good file.
  PELK_ASSIGN_OR_RETURN(c.reasoning_effort, NormalizeEffort(c.reasoning_effort));
  PELK_ASSIGN_OR_RETURN(c.web_search, NormalizeWebSearch(c.web_search));
  return c;
}

Result<void> Save(Config& cfg) {
  PELK_ASSIGN_OR_RETURN(const std::string path, ConfigFile());
  // The file's values are put into a copy, because the running process must keep the environment's
  // values in `cfg`.
  Config copy = cfg;
  const std::pair<const char*, std::pair<std::string*, const std::string*>> restore[] = {
      {"token", {&copy.token, &cfg.disk.token}},
      {"base_url", {&copy.base_url, &cfg.disk.base_url}},
      {"language", {&copy.language, &cfg.disk.language}},
      {"model", {&copy.model, &cfg.disk.model}},
      {"reasoning_effort", {&copy.reasoning_effort, &cfg.disk.reasoning_effort}},
      {"theme", {&copy.theme, &cfg.disk.theme}}};
  for (const auto& [key, fields] : restore) {
    // A change made during the run to an overridden setting is not saved: with PELK_MODEL set, a
    // new `model` is replaced here by the file's.
    if (cfg.EnvironmentOverride(key)) *fields.first = *fields.second;
  }
  // Leaving the default out means the setting follows the default if a later build changes it,
  // instead of being pinned in the file.
  if (copy.base_url == DefaultBaseURL()) copy.base_url.clear();
  if (copy.model == kDefaultModel) copy.model.clear();

  std::string text;
  try {
    ordered_json j = ordered_json::object();
    // Empty text leaves the key out, which Load reads back as the same empty value.
    auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    put("token", copy.token);
    put("base_url", copy.base_url);
    put("language", copy.language);
    put("model", copy.model);
    put("reasoning_effort", copy.reasoning_effort);
    put("web_search", copy.web_search);
    if (copy.show_reasoning) j["show_reasoning"] = true;
    put("theme", copy.theme);
    put("sandbox", copy.sandbox);
    if (!copy.sandbox_writable_roots.empty()) j["sandbox_writable_roots"] = copy.sandbox_writable_roots;
    // Tests whether the optional is set, not its value, so an explicit false is written.
    if (copy.sandbox_network) j["sandbox_network"] = *copy.sandbox_network;
    if (copy.checkpoints) j["checkpoints"] = *copy.checkpoints;
    // Parsing into the plain json type sorts the object keys, at each level; converting to
    // ordered_json then keeps that order.
    if (!copy.mcp_servers_json.empty()) {
      // Server names in ascending order, whatever order the file had.
      j["mcpServers"] = ordered_json(nlohmann::json::parse(copy.mcp_servers_json));
    }
    // With no hooks the argument is null and the result is an empty object, so the file always has
    // "hooks": {}.
    j["hooks"] = CanonicalHooks(copy.hooks_json.empty() ? ordered_json() : ordered_json::parse(copy.hooks_json));
    // With the replace handler, text that is not valid UTF-8 gets the replacement character; the
    // default handler would throw and the save would fail.
    text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Wrap(codes::kInternal, T("config.write_failed", path), errdefs::Plain(e.what())));
  }
  // `text` is complete before the file is touched, so a failure while building the JSON leaves the
  // old configuration in place.
  if (auto w = platform::WriteFileAtomic(path, text, kTempPrefix, 0600); !w) {
    return std::unexpected(
        errdefs::Wrap(codes::kWriteFailed, T("config.write_failed", path), OsError(path, w.error())));
  }
  // Updated only after the write succeeded, so `disk` keeps matching the file when a save fails.
  cfg.disk = {copy.token, copy.base_url, copy.language, copy.model, copy.reasoning_effort, copy.theme};
  return {};
}

Result<std::string> NormalizeEffort(std::string_view value, bool empty_allowed) {
  std::string v = Normalized(value);
  // The aliases become empty before the test below, so with `empty_allowed` false "auto" is
  // refused just like "".
  if (v == "plan" || v == "default" || v == "auto") v.clear();
  if (v.empty() && empty_allowed) return v;
  if (v == "low" || v == "medium" || v == "high" || v == "max") return v;
  return std::unexpected(errdefs::New(codes::kEffortInvalid, T("effort.invalid", i18n::Quote(v))));
}

// Here "auto" is a value of its own and is kept, unlike in NormalizeEffort where it turns into
// empty.
Result<std::string> NormalizeWebSearch(std::string_view value) {
  std::string v = Normalized(value);
  if (v.empty() || v == "off" || v == "auto" || v == "on") return v;
  return std::unexpected(errdefs::New(codes::kWebInvalid, T("web.invalid", i18n::Quote(v))));
}

}  // namespace pelk::config
