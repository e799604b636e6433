#include "theme/theme.hpp"

#include <algorithm>

namespace pelk::theme {

std::string Normalize(std::string_view name) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = name.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::string out(name.substr(b, name.find_last_not_of(ws) - b + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {"estuary", "galvanised", "limestone", "night-works", "auto"};
  return names;
}

bool ValidPreference(std::string_view preference) {
  const auto& names = Names();
  return std::find(names.begin(), names.end(), Normalize(preference)) != names.end();
}

}  // namespace pelk::theme
