// The catalogue: discovery in the roots, lookup, invocation and the texts
// made from a skill.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/cleanup.hpp"
#include "platform/paths.hpp"
#include "skills/read.hpp"
#include "skills/skills.hpp"

namespace pelk::skills {
namespace {

namespace codes = errdefs::codes;
using detail::HandleCache;

Error ReadFailed(const std::string& path, Error cause) {
  return errdefs::Wrap(codes::kSkillRead, T("skills.read_failed", path), std::move(cause));
}

// Room the prompt's heading and hint take around the listing.
constexpr std::size_t kParagraphOverhead = 160;

// Examines a project root's ".pelk" and the root itself: false to skip it.
bool ProjectRootUsable(const std::string& root, std::vector<Error>& problems) {
  // The parent comes first: for "/w/.pelk/skills" this looks at "/w/.pelk", then at
  // "/w/.pelk/skills". A missing one is normal and skips the root without a problem; other errors
  // are recorded.
  for (const std::string& path : {platform::DirName(root), root}) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) problems.push_back(ReadFailed(path, errdefs::FromErrno(path, errno)));
      return false;
    }
    // lstat does not follow links, so a link to a directory fails this test as a plain file does,
    // and both get the same message.
    if (!S_ISDIR(st.st_mode)) {
      problems.push_back(errdefs::New(codes::kSkillInvalid, T("skills.symlink_rejected", path)));
      return false;
    }
  }
  return true;
}

// The names of the root's sub-directories (links left out), sorted.
Result<std::vector<std::string>> SkillDirs(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return errdefs::ErrnoFailure(root);
  platform::Cleanup close([dir] { ::closedir(dir); });
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some filesystems leave the type unknown, so it is asked for here, again without following
    // links. Whatever is no directory becomes DT_REG, since the test below looks for DT_DIR alone.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) names.push_back(name);
  }
  if (errno != 0) return errdefs::ErrnoFailure(root);
  // readdir gives no fixed order; sorting makes the order in which skills are parsed and problems
  // reported repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads just far enough to find the end of the frontmatter, in pieces of up to 4096 bytes, so a
// missing or oversized body goes unnoticed here; Invoke checks both. A null cache is allowed and
// means that opened directories are not kept for the next call.
Result<Skill> ParseWith(const std::string& path, Source source, HandleCache* cache) {
  auto abs = detail::Absolute(path);
  if (!abs) return std::unexpected(errdefs::New(codes::kSkillRead, T("skills.read_failed", path)));
  if (abs->substr(abs->rfind('/') + 1) != "SKILL.md") {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.source_invalid", *abs)));
  }
  PELK_ASSIGN_OR_RETURN(platform::ReadOnlyFile file, detail::OpenRegular(*abs, nullptr, cache));
  // The reader pulls from `file` through a reference, so `file` has to outlive it. An empty piece
  // tells the reader that the file has ended.
  detail::LineReader reader([&file] { return file.ReadUpTo(4096); });
  PELK_ASSIGN_OR_RETURN(std::string frontmatter, detail::ReadFrontmatter(reader, *abs));
  return detail::DecodeSkill(frontmatter, *abs, source);
}

// One "- name: description" line for each skill, with no newline at the end. `cap` counts bytes of
// the description; npos leaves every description whole, and with `names_only` it has no effect.
std::string Listing(const std::vector<Skill>& skills, std::size_t cap, bool names_only) {
  std::string out;
  for (const Skill& s : skills) {
    if (!out.empty()) out += '\n';
    out += "- " + s.name;
    if (names_only) continue;
    std::string_view d = s.description;
    out += ": ";
    if (d.size() > cap) {
      out += d.substr(0, i18n::Utf8CutBefore(d, cap));
      // The ellipsis takes three bytes in UTF-8 that are not counted in `cap`, so callers with a
      // size limit must measure the finished text.
      out += "\u2026";
    } else {
      out += d;
    }
  }
  return out;
}

}  // namespace

// The names are also the ends of translation keys in SourceLabel: kProject leads to
// "skills.source_project". Changing one here needs the matching key changed too.
std::string_view SourceName(Source source) {
  switch (source) {
    case Source::kBundled:
      return "bundled";
    case Source::kProject:
      return "project";
    case Source::kGlobal:
      break;
  }
  return "global";
}

std::string SourceLabel(Source source) { return T("skills.source_" + std::string(SourceName(source))); }

// Accepts 1 to 64 bytes of lower-case ASCII letters, digits and single inner hyphens: "a-b2"
// passes, while "a--b", "-a" and "A" fail. Dots and slashes are refused, which lets install and
// removal use a valid name as one path component.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  char previous = 0;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && previous == '-')) return false;
    previous = c;
  }
  return true;
}

void Catalog::Put(Skill skill) {
  // The key is copied out first because the skill is moved in the same call. A second skill of the
  // same name replaces the first, which is how a later root overrides an earlier one.
  std::string name = skill.name;
  by_name_.insert_or_assign(std::move(name), std::move(skill));
}

std::vector<Skill> Catalog::List() const {
  std::vector<Skill> out;
  out.reserve(by_name_.size());
  for (const auto& [name, skill] : by_name_) out.push_back(skill);
  return out;
}

Result<Skill> Catalog::Get(std::string_view name) const {
  // Valid names are lower case, so folding the query lets " Foo " find "foo". The error shows the
  // folded key, not the text as typed.
  const std::string key = i18n::ToLowerASCII(i18n::TrimUnicodeSpace(name));
  auto found = by_name_.find(key);
  if (found == by_name_.end()) return std::unexpected(errdefs::New(codes::kSkillNotFound, T("skills.not_found", key)));
  return found->second;
}

// The order sets the precedence, because discovery lets a later root replace skills of an earlier
// one: the extra directories, then the global root, then the project. Blank directories are left
// out, but those kept are stored untrimmed.
std::vector<Root> Roots(std::string_view config_dir, std::string_view workspace_root,
                        const std::vector<std::string>& extra) {
  std::vector<Root> roots;
  for (const std::string& dir : extra) {
    if (!i18n::TrimSpace(dir).empty()) roots.push_back({dir, Source::kBundled});
  }
  if (!i18n::TrimSpace(config_dir).empty()) roots.push_back({std::string(config_dir) + "/skills", Source::kGlobal});
  if (!i18n::TrimSpace(workspace_root).empty()) {
    roots.push_back({std::string(workspace_root) + "/.pelk/skills", Source::kProject});
  }
  return roots;
}

// A broken skill or unreadable root is added to `problems` and the walk goes on, so the caller
// gets every skill that could be parsed. One cache serves the whole walk, so skills in the same
// project share opened and examined directories.
Discovery DiscoverLenient(const std::vector<Root>& roots) {
  Discovery found;
  HandleCache cache;
  for (const Root& root : roots) {
    if (i18n::TrimSpace(root.dir).empty()) continue;
    const std::string dir = detail::Absolute(root.dir).value_or(root.dir);
    // opendir in SkillDirs would follow a link at the root, so a project root is examined before
    // it is listed. Bundled and global roots skip this test.
    if (root.source == Source::kProject && !ProjectRootUsable(dir, found.problems)) continue;
    auto names = SkillDirs(dir);
    if (!names) {
      if (errdefs::ErrnoOf(names.error()) != ENOENT)
        found.problems.push_back(ReadFailed(dir, std::move(names).error()));
      continue;
    }
    for (const std::string& name : *names) {
      const std::string path = dir + "/" + name + "/SKILL.md";
      struct stat st{};
      // Looking first lets a sub-directory without a SKILL.md pass silently; ParseWith would
      // report the missing file as a read failure.
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) found.problems.push_back(ReadFailed(path, errdefs::FromErrno(path, errno)));
        continue;
      }
      // A directory named SKILL.md is ignored, while a link or special file goes on to ParseWith,
      // which rejects it with a problem.
      if (S_ISDIR(st.st_mode)) continue;
      auto skill = ParseWith(path, root.source, &cache);
      if (!skill) {
        found.problems.push_back(std::move(skill).error());
        continue;
      }
      // Reached after a successful parse alone, so a broken project skill does not hide a working
      // global one of the same name.
      found.catalog.Put(std::move(*skill));
    }
  }
  return found;
}

Result<Skill> Parse(const std::string& path, Source source) { return ParseWith(path, source, nullptr); }

// Goes through Invoke with a catalogue of one, so the size limit and the need for a body are
// checked as well, which Parse does not do. The file is read twice for this.
Result<Invocation> Validate(const std::string& path, Source source) {
  PELK_ASSIGN_OR_RETURN(Skill skill, Parse(path, source));
  Catalog one;
  const std::string name = skill.name;
  one.Put(std::move(skill));
  return Invoke(one, name);
}

// The catalogue supplies the path, name and source; everything else is read again from disk, so
// edits to the description, tools or body made since discovery take effect.
Result<Invocation> Invoke(const Catalog& catalog, std::string_view name) {
  PELK_ASSIGN_OR_RETURN(Skill listed, catalog.Get(name));
  const std::string& path = listed.path;
  PELK_ASSIGN_OR_RETURN(platform::ReadOnlyFile file, detail::OpenRegular(path));
  // Asks for one byte more than the limit: a file of exactly the limit passes, and a larger one
  // shows itself without being read to its end.
  auto whole = file.ReadUpTo(detail::kSkillFileLimit + 1);
  if (!whole) return std::unexpected(ReadFailed(path, std::move(whole).error()));
  if (whole->size() > detail::kSkillFileLimit) {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.too_large", path)));
  }
  bool given = false;
  // Hands over the whole text once, then an empty string as the end mark. The text is moved out,
  // so `whole` must not be used after the reader has started.
  detail::LineReader reader([&whole, &given]() -> Result<std::string> {
    if (given) return std::string();
    given = true;
    return std::move(*whole);
  });
  PELK_ASSIGN_OR_RETURN(std::string frontmatter, detail::ReadFrontmatter(reader, path));
  PELK_ASSIGN_OR_RETURN(Skill fresh, detail::DecodeSkill(frontmatter, path, listed.source));
  // DecodeSkill already ties the name to the directory in `path`, so this catches a listed entry
  // whose name was not obtained that way.
  if (fresh.name != listed.name) {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.changed_name", path)));
  }
  // Has to follow ReadFrontmatter, which leaves the reader just behind the closing "---" line;
  // what remains is the body.
  PELK_ASSIGN_OR_RETURN(std::string rest, reader.Rest());
  std::string body(i18n::TrimUnicodeSpace(rest));
  if (body.empty()) return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.body_required", path)));
  return Invocation{.skill = std::move(fresh), .body = std::move(body)};
}

// Duplicates are removed after normalizing, since two different spellings can turn into the same
// tool name.
std::vector<std::string> NormalizedTools(const Skill& skill) {
  std::vector<std::string> out;
  for (const std::string& entry : skill.allowed_tools) out.push_back(toolscope::NormalizeToolName(entry));
  return toolscope::UniqueStrings(out);
}

// No allowed-tools key and an empty list are opposites: the first gives an unrestricted scope, the
// second a restricted scope with no tools in it. Testing `allowed_tools.empty()` alone would mix
// them up.
toolscope::ToolScope Scope(const Invocation& invocation) {
  const Skill& s = invocation.skill;
  if (!s.has_allowed_tools) return toolscope::ToolScope::Unrestricted(s.dir);
  return toolscope::ToolScope::Restricted(NormalizedTools(s), s.dir);
}

// The wording is fixed English and does not go through T. Tools appear as the skill wrote them,
// not normalized as in Scope.
std::string Content(const Invocation& invocation) {
  const Skill& s = invocation.skill;
  std::string out = "Agent Skill: " + s.name + "\n";
  out += "Skill directory: " + i18n::Quote(s.dir) + "\n";
  if (!s.compatibility.empty()) out += "Compatibility requirements: " + s.compatibility + "\n";
  out += s.subagent ? "Execution mode: isolated subagent. Delegate with the task tool when it is available.\n"
                    : "Execution mode: current agent.\n";
  if (!s.has_allowed_tools) {
    out += "Allowed tools: no skill-specific restriction.\n";
  } else if (s.allowed_tools.empty()) {
    out += "Allowed tools: none.\n";
  } else {
    std::string joined;
    for (const std::string& t : s.allowed_tools) joined += (joined.empty() ? "" : ", ") + t;
    out += "Allowed tools: " + joined + ".\n";
  }
  out +=
      "Resolve bundled files and scripts relative to the skill directory. Run scripts only through the "
      "confirmation-gated shell tool.\n\n";
  out += "Skill instructions:\n";
  out += invocation.body;
  return out;
}

// Puts a backslash before each "@" that starts the text or follows white space: "see @x" becomes
// "see \@x", while "a@b" stays as it is. Invalid bytes are copied unchanged and do not count as
// space.
std::string ProtectGeneratedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_space = true;  // the start of the text counts
  while (!text.empty()) {
    const i18n::Decoded d = i18n::DecodeOne(text);
    if (text.front() == '@' && after_space) out += '\\';
    out.append(text.substr(0, d.len));
    after_space = d.valid && i18n::IsSpace(d.cp);
    text.remove_prefix(d.len);
  }
  return out;
}

// Escaping is done before the user's arguments are added, so an "@" typed by the user keeps its
// form while one from the skill is escaped.
std::string Prompt(const Invocation& invocation, std::string_view arguments) {
  std::string out = ProtectGeneratedText(Content(invocation));
  const std::string_view args = i18n::TrimUnicodeSpace(arguments);
  if (!args.empty()) {
    out += "\n\nUser request for this skill:\n";
    out += args;
  }
  // Put in front last, so the marker starts the text and is not itself escaped; the skill's name
  // ends that first line.
  if (invocation.skill.subagent) out = std::string(agent::kSubagentMarker) + invocation.skill.name + "\n" + out;
  return out;
}

// Shows the normalized names, the same list that Scope enforces, where Content and Describe show
// the entries as written.
std::string DelegationPreview(const Invocation& invocation) {
  const Skill& s = invocation.skill;
  std::string scope;
  if (!s.has_allowed_tools) {
    scope = "default read-only tools";
  } else if (s.allowed_tools.empty()) {
    scope = "none";
  } else {
    for (const std::string& t : NormalizedTools(s)) scope += (scope.empty() ? "" : ", ") + t;
  }
  return s.name + "\nDelegated tool scope: " + scope;
}

std::string Describe(const Skill& s) {
  std::string tools;
  if (!s.has_allowed_tools) {
    tools = T("skills.info_unrestricted");
  } else if (s.allowed_tools.empty()) {
    tools = T("skills.info_none");
  } else {
    for (const std::string& t : s.allowed_tools) tools += (tools.empty() ? "" : ", ") + t;
  }
  return i18n::Format("%s\n%s: %s\n%s: %s\n%s: %s\n%s: %s\n%s: %s", s.name, T("skills.info_description"), s.description,
                      T("skills.info_source"), SourceLabel(s.source), T("skills.info_path"), s.path,
                      T("skills.info_tools"), tools, T("skills.info_execution"),
                      T(s.subagent ? "skills.info_subagent" : "skills.info_current_agent"));
}

std::string PromptListing(const Catalog& catalog) {
  const std::vector<Skill> skills = catalog.List();
  return Listing(skills, std::string::npos, false);
}

// Tries ever shorter forms until one fits: full descriptions, descriptions cut at a common length,
// names alone, and last some names with a count of the rest. `shortened` tells how many skills
// lost part or all of their description.
BoundedListing BoundedPromptListing(const Catalog& catalog, std::size_t budget) {
  const std::vector<Skill> skills = catalog.List();
  // A budget of 1000 leaves 840 bytes. One of 160 or less leaves none, and the test keeps the
  // unsigned subtraction from wrapping.
  const std::size_t room = budget > kParagraphOverhead ? budget - kParagraphOverhead : 0;
  std::string full = Listing(skills, std::string::npos, false);
  if (full.size() <= room) return {.text = std::move(full)};
  // The longest description cut that fits, the same for every skill.
  std::size_t longest = 0;
  for (const Skill& s : skills) longest = std::max(longest, s.description.size());
  std::size_t lo = 0, hi = longest;  // invariant: hi does not fit
  constexpr std::size_t kShortest = 24;
  // With a longest description of 100 and cuts up to 40 fitting, the tries are 50, 25, 37, 43, 40
  // and 41, ending with `lo` at 40. A cut of 0 is not tried, which does no harm because a `lo`
  // below kShortest is not used.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    (Listing(skills, mid, false).size() <= room ? lo : hi) = mid;
  }
  auto count_cut = [&skills](std::size_t cap) {
    return static_cast<std::size_t>(
        std::count_if(skills.begin(), skills.end(), [cap](const Skill& s) { return s.description.size() > cap; }));
  };
  if (lo >= kShortest) return {.text = Listing(skills, lo, false), .shortened = count_cut(lo)};
  std::string names = Listing(skills, 0, true);
  if (names.size() <= room) return {.text = std::move(names), .shortened = skills.size()};
  // Even the names alone are too many: as many as fit, then how many were left out.
  std::string out;
  std::size_t listed = 0;
  for (const Skill& s : skills) {
    const std::string line = "- " + s.name;
    // Measured as if this skill were the last one listed, so the count line still fits if the next
    // name does not. The extra 1 in the test below is the newline before the name.
    const std::string tail = i18n::Format("\n- \u2026 %d more", skills.size() - listed - 1);
    if (out.size() + 1 + line.size() + tail.size() > room) break;
    out += (out.empty() ? "" : "\n") + line;
    ++listed;
  }
  // At least one skill is left over here, since all the names together were too long. If not even
  // the first name fits, this line stands alone, whatever the room.
  out += i18n::Format("%s- \u2026 %d more", out.empty() ? "" : "\n", skills.size() - listed);
  return {.text = std::move(out), .shortened = skills.size()};
}

}  // namespace pelk::skills
