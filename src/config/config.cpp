#include "config/config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/files.hpp"

#ifndef PELK_DEFAULT_BASE_URL
#error "PELK_DEFAULT_BASE_URL must be defined by the build"
#endif

namespace pelk::config {
namespace {

using nlohmann::ordered_json;
namespace codes = errdefs::codes;

std::string normalized(std::string_view v) { return i18n::ToLowerASCII(i18n::TrimSpace(v)); }

Error osError(std::string_view context, const std::error_code& ec) { return errdefs::FromErrno(context, ec.value()); }

Result<std::string> ensureDir(const std::string& dir) {
  if (auto made = platform::MakeDirs(dir, 0700); !made) {
    return std::unexpected(errdefs::Wrap(codes::kWriteFailed, T("config.write_failed", dir), osError(dir, made.error())));
  }
  return dir;
}

Result<std::string> configFile() {
  auto dir = Dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir + "/config.json";
}

// The record's fields: a missing or null key keeps the zero value, a key of
// the wrong type makes the file unreadable as a configuration.
void readString(const ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();  // throws type_error on another type
}

}  // namespace

std::string_view DefaultBaseURL() { return PELK_DEFAULT_BASE_URL; }

void Config::SetPersistedToken(std::string token) {
  disk.Token = token;
  if (!EnvironmentOverride("token")) Token = std::move(token);
}

void Config::ClearPersistedToken() {
  disk.Token.clear();
  if (!EnvironmentOverride("token")) Token.clear();
}

void Config::SetPersistedTheme(std::string theme) {
  disk.Theme = theme;
  Theme = std::move(theme);
}

Result<std::string> Dir() {
  std::string base = platform::UserConfigDir();
  if (base.empty()) {
    return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.no_home"),
                                         errdefs::Plain("neither XDG_CONFIG_HOME nor HOME is set")));
  }
  return ensureDir(base + "/pelk-code");
}

Result<std::string> DataDir() {
  auto dir = Dir();
  if (!dir) return dir;
  return ensureDir(*dir + "/state");
}

Result<Config> Load() {
  auto path = configFile();
  if (!path) return std::unexpected(std::move(path).error());
  Config c;
  auto text = platform::ReadFile(*path);
  if (!text && text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.read_failed", *path), osError(*path, text.error())));
  }
  if (text) {
    try {
      ordered_json j = ordered_json::parse(*text);
      if (!j.is_object()) throw std::runtime_error("the configuration is not a JSON object");
      readString(j, "token", c.Token);
      readString(j, "base_url", c.BaseURL);
      readString(j, "language", c.Language);
      readString(j, "model", c.Model);
      readString(j, "reasoning_effort", c.ReasoningEffort);
      readString(j, "web_search", c.WebSearch);
      if (auto it = j.find("show_reasoning"); it != j.end() && !it->is_null()) c.ShowReasoning = it->get<bool>();
      readString(j, "theme", c.Theme);
      for (auto [key, field] : {std::pair{"mcpServers", &c.MCPServersJSON}, std::pair{"hooks", &c.HooksJSON}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
        *field = it->dump();
      }
    } catch (const nlohmann::json::parse_error& e) {
      // The parser quotes the text it stopped at, which may be part of the
      // token: only the position is kept.
      return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.corrupt", *path),
                                           errdefs::Plain("syntax error at byte " + std::to_string(e.byte))));
    } catch (const std::exception& e) {
      return std::unexpected(errdefs::Wrap(codes::kConfig, T("config.corrupt", *path), errdefs::Plain(e.what())));
    }
  }
  c.disk = {c.Token, c.BaseURL, c.Language, c.Model, c.ReasoningEffort, c.Theme};
  const std::tuple<const char*, const char*, std::string*> overrides[] = {
      {"PELK_API_KEY", "token", &c.Token},        {"PELK_BASE_URL", "base_url", &c.BaseURL},
      {"PELK_LANG", "language", &c.Language},     {"PELK_MODEL", "model", &c.Model},
      {"PELK_EFFORT", "reasoning_effort", &c.ReasoningEffort}, {"PELK_THEME", "theme", &c.Theme}};
  for (const auto& [variable, key, field] : overrides) {
    if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') {
      *field = v;
      c.environment.insert(key);
    }
  }
  if (c.BaseURL.empty()) c.BaseURL = DefaultBaseURL();
  if (c.Model.empty()) c.Model = kDefaultModel;
  auto effort = NormalizeEffort(c.ReasoningEffort);
  if (!effort) return std::unexpected(std::move(effort).error());
  c.ReasoningEffort = *effort;
  auto web = NormalizeWebSearch(c.WebSearch);
  if (!web) return std::unexpected(std::move(web).error());
  c.WebSearch = *web;
  return c;
}

Result<void> Save(Config& cfg) {
  auto path = configFile();
  if (!path) return std::unexpected(std::move(path).error());
  Config copy = cfg;
  const std::pair<const char*, std::pair<std::string*, const std::string*>> restore[] = {
      {"token", {&copy.Token, &cfg.disk.Token}},
      {"base_url", {&copy.BaseURL, &cfg.disk.BaseURL}},
      {"language", {&copy.Language, &cfg.disk.Language}},
      {"model", {&copy.Model, &cfg.disk.Model}},
      {"reasoning_effort", {&copy.ReasoningEffort, &cfg.disk.ReasoningEffort}},
      {"theme", {&copy.Theme, &cfg.disk.Theme}}};
  for (const auto& [key, fields] : restore) {
    if (cfg.EnvironmentOverride(key)) *fields.first = *fields.second;
  }
  if (copy.BaseURL == DefaultBaseURL()) copy.BaseURL.clear();
  if (copy.Model == kDefaultModel) copy.Model.clear();

  std::string text;
  try {
    ordered_json j = ordered_json::object();
    auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    put("token", copy.Token);
    put("base_url", copy.BaseURL);
    put("language", copy.Language);
    put("model", copy.Model);
    put("reasoning_effort", copy.ReasoningEffort);
    put("web_search", copy.WebSearch);
    if (copy.ShowReasoning) j["show_reasoning"] = true;
    put("theme", copy.Theme);
    if (!copy.MCPServersJSON.empty()) {
      // Server names in ascending order, whatever order the file had.
      j["mcpServers"] = ordered_json(nlohmann::json::parse(copy.MCPServersJSON));
    }
    j["hooks"] = copy.HooksJSON.empty() ? ordered_json::object() : ordered_json::parse(copy.HooksJSON);
    text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Wrap(codes::kInternal, T("config.write_failed", *path), errdefs::Plain(e.what())));
  }
  if (auto w = platform::WriteFileAtomic(*path, text, ".config-", 0600); !w) {
    return std::unexpected(errdefs::Wrap(codes::kWriteFailed, T("config.write_failed", *path), osError(*path, w.error())));
  }
  cfg.disk = {copy.Token, copy.BaseURL, copy.Language, copy.Model, copy.ReasoningEffort, copy.Theme};
  return {};
}

Result<std::string> NormalizeEffort(std::string_view value, bool empty_allowed) {
  std::string v = normalized(value);
  if (v == "plan" || v == "default" || v == "auto") v.clear();
  if (v.empty() && empty_allowed) return v;
  if (v == "low" || v == "medium" || v == "high" || v == "max") return v;
  return std::unexpected(errdefs::New(codes::kEffortInvalid, T("effort.invalid", i18n::Quote(v))));
}

Result<std::string> NormalizeWebSearch(std::string_view value) {
  std::string v = normalized(value);
  if (v.empty() || v == "off" || v == "auto" || v == "on") return v;
  return std::unexpected(errdefs::New(codes::kWebInvalid, T("web.invalid", i18n::Quote(v))));
}

}  // namespace pelk::config
