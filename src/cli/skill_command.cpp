/*
 * Carries out the skill sub-commands and turns their results into exit statuses. CommandSkill
 * finds the configuration directory, checks the number of arguments and then either changes the
 * global skills directory or calls List or Info. Those two share Managed, which discovers the
 * skills and reports the bad ones while keeping the rest usable. Its flag travels with the
 * catalog, so that a listing can be printed in full and still end with status 1.
 */
#include "cli/skill_command.hpp"

#include <unistd.h>

#include "config/config.hpp"
#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"
#include "skills/skills.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;

// Skill texts come from files: nothing in them may steer the terminal.
void Print(std::string_view text) { platform::WriteAll(STDOUT_FILENO, ui::StripUnsafeTerminalRunes(text)); }

// Prints the error and passes the status through, so that a caller can report and return in one
// statement.
int Fail(const Error& err, int status) {
  ui::Errorf(err.text());
  return status;
}

int Usage(std::string_view key) { return Fail(errdefs::New(codes::kUsage, T(key)), 2); }

// The global and project skills of the current directory, each problem
// printed as an error line first. False when there was a problem.
Result<std::pair<skills::Catalog, bool>> Managed(const std::string& config_dir) {
  auto cwd = platform::CurrentDirectory();
  if (!cwd) return std::unexpected(errdefs::Wrap(codes::kUsage, T("tools.workspace_failed"), cwd.error()));
  // Lenient discovery collects problems instead of stopping at the first, so one bad skill does
  // not hide the others.
  skills::Discovery found = skills::DiscoverLenient(skills::Roots(config_dir, *cwd));
  for (const Error& problem : found.problems) ui::Errorf(problem.text());
  return std::pair{std::move(found.catalog), found.problems.empty()};
}

int List(const std::string& config_dir) {
  auto managed = Managed(config_dir);
  if (!managed) return Fail(managed.error(), 1);
  const std::vector<skills::Skill> listed = managed->first.List();
  if (listed.empty()) Print(T("skills.none") + "\n");
  for (const skills::Skill& s : listed) {
    Print(i18n::Format("%s \u00b7 %s\n  %s\n", s.name, skills::SourceLabel(s.source), s.description));
  }
  // The skills were printed either way; the flag from Managed only decides the status.
  return managed->second ? 0 : 1;
}

int Info(const std::string& config_dir, const std::string& name) {
  auto managed = Managed(config_dir);
  if (!managed) return Fail(managed.error(), 1);
  auto skill = managed->first.Get(name);
  if (!skill) return Fail(skill.error(), 1);
  Print(skills::Describe(*skill) + "\n");
  // A problem with any discovered skill gives 1 here too, even when the requested one was found
  // and described.
  return managed->second ? 0 : 1;
}

}  // namespace

int CommandSkill(const std::vector<std::string>& args) {
  auto config_dir = config::Dir();
  if (!config_dir) return Fail(config_dir.error(), 1);
  const std::string global = *config_dir + "/skills";
  if (args.empty()) return Usage("skills.command_usage");
  const std::string& sub = args[0];
  // Arguments after the sub-command: for "add x" args holds two entries and rest is 1. Checking it
  // first is what makes args[1] valid below.
  const std::size_t rest = args.size() - 1;
  if (sub == "add") {
    if (rest != 1) return Usage("skills.add_usage");
    auto added = skills::Add(args[1], global);
    if (!added) return Fail(added.error(), 1);
    Print(T("skills.installed", added->name) + "\n");
    return 0;
  }
  if (sub == "remove") {
    if (rest != 1) return Usage("skills.remove_usage");
    if (auto removed = skills::Remove(args[1], global); !removed) return Fail(removed.error(), 1);
    Print(T("skills.removed", args[1]) + "\n");
    return 0;
  }
  if (sub == "list") return rest != 0 ? Usage("skills.list_usage") : List(*config_dir);
  if (sub == "info") return rest != 1 ? Usage("skills.info_usage") : Info(*config_dir, args[1]);
  return Usage("skills.command_usage");
}

}  // namespace pelk::cli
