#pragma once
// The user configuration: settings from the environment and the normalisation
// of the effort and web-search values.

#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::config {

/// The model requested when none is configured.
inline constexpr std::string_view kDefaultModel = "pelk";
/// The service base URL used when none is configured (a build setting).
[[nodiscard]] std::string_view DefaultBaseURL();

struct Config {
  std::string Token;
  std::string BaseURL;
  std::string Language;
  std::string Model;
  std::string ReasoningEffort;
  std::string WebSearch;
  bool ShowReasoning = false;
  std::string Theme;
};

/// The effective configuration: the PELK_* overrides, then the defaults, then
/// normalisation (an invalid effort or web-search value fails).
[[nodiscard]] Result<Config> Load();

/// Trimmed, lower-cased; "plan", "default" and "auto" become empty. Invalid
/// values fail with CODE1-0040.
[[nodiscard]] Result<std::string> NormalizeEffort(std::string_view value, bool empty_allowed = true);
/// Trimmed, lower-cased; empty, "off", "auto" or "on". Invalid values fail with
/// CODE1-0041.
[[nodiscard]] Result<std::string> NormalizeWebSearch(std::string_view value);

}  // namespace pelk::config
