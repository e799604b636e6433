#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>

#include "i18n/i18n.hpp"

#ifndef PELK_DEFAULT_BASE_URL
#error "PELK_DEFAULT_BASE_URL must be defined by the build"
#endif

namespace pelk::config {
namespace {

std::string normalized(std::string_view v) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::string out(v.substr(b, v.find_last_not_of(ws) - b + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void override(std::string& field, const char* variable) {
  if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') field = v;
}

}  // namespace

std::string_view DefaultBaseURL() { return PELK_DEFAULT_BASE_URL; }

Result<Config> Load() {
  Config c;
  override(c.Token, "PELK_API_KEY");
  override(c.BaseURL, "PELK_BASE_URL");
  override(c.Language, "PELK_LANG");
  override(c.Model, "PELK_MODEL");
  override(c.ReasoningEffort, "PELK_EFFORT");
  override(c.Theme, "PELK_THEME");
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

Result<std::string> NormalizeEffort(std::string_view value, bool empty_allowed) {
  std::string v = normalized(value);
  if (v == "plan" || v == "default" || v == "auto") v.clear();
  if (v.empty() && empty_allowed) return v;
  if (v == "low" || v == "medium" || v == "high" || v == "max") return v;
  return std::unexpected(errdefs::New(errdefs::codes::kEffortInvalid, T("effort.invalid", i18n::Quote(v))));
}

Result<std::string> NormalizeWebSearch(std::string_view value) {
  std::string v = normalized(value);
  if (v.empty() || v == "off" || v == "auto" || v == "on") return v;
  return std::unexpected(errdefs::New(errdefs::codes::kWebInvalid, T("web.invalid", i18n::Quote(v))));
}

}  // namespace pelk::config
