#pragma once
// Styled terminal text written out for people: every escape sequence becomes a
// short tag between ⟨ and ⟩ naming what it does, so a recorded rendering reads
// as the terminal would show it, with the styling in words.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "theme/theme.hpp"

namespace pelk::testing {

class VisibleEscapes {
 public:
  /// Names the colour codes of `styler` by role ("fg:focus", "bg:surface").
  explicit VisibleEscapes(const theme::Styler& styler) {
    static constexpr std::array<std::string_view, theme::kRoleCount> kNames = {
        "canvas", "surface",   "surface-strong", "text",  "muted",   "rule",
        "focus",  "selection", "live",           "error", "success", "info"};
    for (std::size_t i = 0; i < theme::kRoleCount; ++i) {
      const auto role = static_cast<theme::Role>(i);
      names_.try_emplace(styler.ForegroundCode(role), "fg:" + std::string(kNames[i]));
      names_.try_emplace(styler.BackgroundCode(role), "bg:" + std::string(kNames[i]));
    }
    const std::pair<const char*, const char*> fixed[] = {
        {"\x1b[0m", "reset"},       {"\x1b[1m", "b"},          {"\x1b[22m", "/b"}, {"\x1b[2m", "faint"},
        {"\x1b[3m", "i"},           {"\x1b[23m", "/i"},        {"\x1b[4m", "u"},   {"\x1b[24m", "/u"},
        {"\x1b[7m", "rev"},         {"\x1b[27m", "/rev"},      {"\x1b[9m", "s"},   {"\x1b[29m", "/s"},
        {"\x1b[39m", "fg:default"}, {"\x1b[49m", "bg:default"}};
    for (const auto& [code, name] : fixed) names_.try_emplace(code, name);
  }

  /// `text` with each escape sequence replaced by its tag; an unknown one
  /// shows its bytes, ESC written as \e.
  [[nodiscard]] std::string Show(std::string_view text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] != '\x1b') {
        out += text[i++];
        continue;
      }
      std::size_t end = i + 1;
      if (end < text.size() && text[end] == '[') {
        ++end;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
               static_cast<unsigned char>(text[end]) < 0x40) {
          ++end;
        }
        if (end < text.size()) ++end;
      }
      const std::string code(text.substr(i, end - i));
      auto it = names_.find(code);
      out += "\u27e8";
      out += it != names_.end() ? it->second : "\\e" + code.substr(1);
      out += "\u27e9";
      i = end;
    }
    return out;
  }

 private:
  std::map<std::string, std::string> names_;
};

}  // namespace pelk::testing
