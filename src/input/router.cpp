/*
 * Sorts a typed line by its first character, then looks up "/" lines as built-in commands before
 * offering them to the resolver.
 */
#include "input/router.hpp"

#include "i18n/utf8.hpp"

namespace pelk::input {

Routed Route(std::string_view line, const SlashResolver& resolve) {
  const std::string text(i18n::TrimSpace(line));
  if (text.empty()) return {};
  // What follows "!" or "#" is not trimmed again.
  if (text.starts_with("!")) return {.kind = LineKind::kBang, .text = text.substr(1)};
  if (text.starts_with("#")) return {.kind = LineKind::kNote, .text = text.substr(1)};
  if (!text.starts_with("/")) return {.kind = LineKind::kRequest, .text = text};
  if (const Command* command = FindCommand(text)) return {.kind = LineKind::kCommand, .text = text, .command = command};
  if (resolve) {
    if (std::optional<Result<ResolvedCommand>> resolved = resolve(text)) {
      if (!*resolved) return {.kind = LineKind::kRefused, .text = text, .error = std::move(resolved->error())};
      return {.kind = LineKind::kResolved, .text = text, .resolved = std::move(**resolved)};
    }
  }
  // The command stays null, which leaves the unknown name for RunCommand to report.
  return {.kind = LineKind::kCommand, .text = text};
}

}  // namespace pelk::input
