/*
 * Turns "/name" lines into requests using the run's skills and project commands, and writes their
 * part of /help. The resolver asks the skills first, so a skill hides a project command of the
 * same name. When a name matches, it may also narrow the agent's tools before the request is
 * returned.
 */
#include "input/extensions.hpp"

#include <algorithm>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "skills/tool.hpp"
#include "ui/ansi.hpp"

namespace pelk::input {
namespace {

// One help line: the form padded like the built-in commands', then the text.
// Both come from workspace files, so nothing in them may steer the terminal.
std::string Line(const std::string& form, const std::string& text) {
  // Cleaning comes before padding, so removed characters do not upset the column. A form of 12 or
  // fewer bytes is padded to 13; a longer one still gets one blank, so 15 bytes become 16.
  std::string padded = ui::StripUnsafeTerminalRunes(form);
  padded.resize(std::max<std::size_t>(padded.size() + 1, 13), ' ');
  return padded + ui::StripUnsafeTerminalRunes(text);
}

}  // namespace

SlashResolver ExtensionResolver(agent::Agent& agent, const runtime::Runtime& runtime) {
  return [&agent, skills = runtime.skills(),
          commands = runtime.commands()](std::string_view line) -> std::optional<Result<ResolvedCommand>> {
    // The outer optional says whether a skill took the line, the inner result whether that worked.
    // A failed skill ends the search instead of falling through to a command.
    if (std::optional<Result<std::string>> skill = skills::ResolveSkillInvocation(agent, skills.get(), line)) {
      if (!*skill) return Result<ResolvedCommand>(std::unexpected(std::move(*skill).error()));
      return Result<ResolvedCommand>(ResolvedCommand{.text = std::move(**skill)});
    }
    const std::string_view trimmed = i18n::TrimSpace(line);
    if (!commands || !trimmed.starts_with('/')) return std::nullopt;
    const std::string_view rest = trimmed.substr(1);
    // Splits at the first blank: "/deploy prod now" gives the name "deploy" and the arguments
    // "prod now".
    const std::size_t blank = rest.find(' ');
    const std::string_view name = rest.substr(0, blank);
    const std::string_view arguments = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    auto command = commands->Get(name);
    if (!command) return std::nullopt;
    // Reached only once the command is found, so an unknown name leaves the agent's tools alone.
    if (std::optional<toolscope::ToolScope> scope = customcmd::Scope(*command)) agent.SetToolScope(*scope);
    ResolvedCommand resolved{.text = customcmd::Request(*command, arguments)};
    if (!command->model.empty()) resolved.options.model = command->model;
    return Result<ResolvedCommand>(std::move(resolved));
  };
}

std::string ExtensionHelp(const runtime::Runtime& runtime) {
  std::string out;
  // The newline goes in front, so the result can be appended directly to the built-in help.
  auto add = [&out](const std::string& line) { out += "\n" + line; };
  if (runtime.commands()) {
    const std::vector<customcmd::Command> commands = runtime.commands()->List();
    if (!commands.empty()) add(T("commands.help_heading"));
    for (const customcmd::Command& c : commands) {
      add(Line("/" + c.name + (c.argument_hint.empty() ? "" : " " + c.argument_hint), c.description));
    }
  }
  if (runtime.skills()) {
    const std::vector<skills::Skill> listed = runtime.skills()->List();
    if (!listed.empty()) add(T("skills.help_heading"));
    for (const skills::Skill& s : listed) add(Line("/" + s.name, s.description));
  }
  return out;
}

}  // namespace pelk::input
