#pragma once
// Comparing long texts in tests without printing them whole.

#include <algorithm>
#include <string>

namespace pelk::testing {

/// Bytes whose position can be told from their value, so a wrong offset shows.
inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 89);
  return s;
}

/// Empty when equal; otherwise where two long texts first differ.
inline std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at) + ": ..." + got.substr(at > 20 ? at - 20 : 0, 60);
}

}  // namespace pelk::testing
