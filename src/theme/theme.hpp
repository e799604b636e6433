#pragma once
// Palette names and the validation of a theme preference.

#include <string>
#include <string_view>
#include <vector>

namespace pelk::theme {

/// Trimmed and lower-cased.
[[nodiscard]] std::string Normalize(std::string_view name);
/// The palette names in alphabetical order, then "auto".
[[nodiscard]] const std::vector<std::string>& Names();
/// True when the normalised preference is "auto" or a palette name.
[[nodiscard]] bool ValidPreference(std::string_view preference);

}  // namespace pelk::theme
