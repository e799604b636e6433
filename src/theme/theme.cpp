#include "theme/theme.hpp"

#include <algorithm>

#include "i18n/utf8.hpp"

namespace pelk::theme {

std::string Normalize(std::string_view name) { return i18n::ToLowerASCII(i18n::TrimSpace(name)); }

const std::vector<std::string>& Names() {
  static const std::vector<std::string> kNames = {"estuary", "galvanised", "limestone", "night-works", "auto"};
  return kNames;
}

bool ValidPreference(std::string_view preference) {
  const auto& names = Names();
  return std::find(names.begin(), names.end(), Normalize(preference)) != names.end();
}

}  // namespace pelk::theme
