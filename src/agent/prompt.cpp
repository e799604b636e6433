/*
 * Assembles the system message from fixed text and facts gathered from the machine at call time.
 * BuildSystemPrompt drives the work: identity, platform, directory, branch and listing come first,
 * then the working rules, skill listings and guide files. The helpers report a missing branch,
 * listing or guide as an empty value instead of an error, and the builder then leaves that section
 * out. Guide paths come from ContextFiles and their text from ReadGuide, which treats the
 * workspace's guide more strictly than the global one.
 */
#include "agent/prompt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "api/client.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/files.hpp"
#include "tools/workspace.hpp"

namespace pelk::agent {
namespace {

// Guides are cut to kGuideLimit after trimming; reading a little more than
// that leaves room for leading blank lines without reading a huge file whole.
constexpr std::size_t kGuideReadLimit = 1u << 20;

// The operating system and architecture in the names toolchains use.
std::pair<std::string, std::string> PlatformNames() {
  // Machine names without a mapping pass through unchanged, so riscv64 stays riscv64, while x86_64
  // becomes amd64. If uname fails, the fixed pair linux/unknown keeps the prompt's platform line
  // well formed.
  utsname u{};
  if (::uname(&u) != 0) return {"linux", "unknown"};
  std::string os = i18n::ToLowerASCII(u.sysname);
  std::string arch = u.machine;
  if (arch == "x86_64")
    arch = "amd64";
  else if (arch == "aarch64")
    arch = "arm64";
  else if (arch == "i686" || arch == "i386")
    arch = "386";
  return {os, arch};
}

// Uses the local time zone, so the date can differ from UTC around midnight. A date such as
// 2031-04-09 takes 10 characters plus the terminator, which fits the 16-byte buffer.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// A guide's text, or nothing. The workspace guide is opened beneath the
// workspace (links that stay inside are followed), so a link to a secret
// elsewhere is never sent to the service, even one swapped in after a check.
std::optional<std::string> ReadGuide(const std::string& path, const std::string& confine_to) {
  // An empty confine_to marks the global guide, which is read by its plain path with no workspace
  // boundary applied.
  if (confine_to.empty()) {
    if (auto text = platform::ReadRegularFile(path, kGuideReadLimit)) return std::move(*text);
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging when the guide's name turns out to be a FIFO with no
  // writer.
  auto fd = tools::Workspace{.root = confine_to}.Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  if (auto text = platform::ReadRegular(fd->get(), kGuideReadLimit)) return std::move(*text);
  return std::nullopt;
}

}  // namespace

// BuildSystemPrompt recognises the workspace entry by comparing strings with root + "/PELK.md", so
// both places must build that path the same way.
std::vector<std::string> ContextFiles(const std::string& root) {
  std::vector<std::string> out;
  if (auto dir = config::Dir()) out.push_back(*dir + "/PELK.md");
  out.push_back(root + "/PELK.md");
  return out;
}

std::string GitBranch(const std::string& root) {
  auto head = tools::ReadGitHead(root);
  if (!head) return {};
  const std::string& text = *head;
  // The branch is whatever follows this 16-character prefix, slashes included: "ref:
  // refs/heads/fix/cache" gives "fix/cache". Nothing is trimmed here, so ReadGitHead has to
  // deliver the text without its final newline.
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (text.starts_with(kRef)) return text.substr(kRef.size());
  if (text.size() >= 8) return T("agent.detached", text.substr(0, 8));
  return {};
}

std::string TopLevelListing(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Some filesystems report DT_UNKNOWN, and only then is a stat needed. AT_SYMLINK_NOFOLLOW
    // makes that path agree with d_type: a link to a directory is listed without a slash either
    // way.
    bool is_dir = e->d_type == DT_DIR ||
                  (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode));
    names.push_back(is_dir ? name + "/" : name);
  }
  ::closedir(dir);
  // readdir gives no useful order, so sorting must come before the cut for the same 40 names to
  // survive on each run.
  std::sort(names.begin(), names.end());
  // The comparison guards the unsigned subtraction, which would wrap for short listings. With 45
  // entries, more is 5: 40 names stay and a final item says that 5 were left out.
  std::size_t more = names.size() > 40 ? names.size() - 40 : 0;
  if (more > 0) {
    names.resize(40);
    names.push_back(i18n::Format("\u2026 %d more", more));
  }
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string BuildSystemPrompt(const std::string& root, std::span<const std::string> skill_listings) {
  auto [os, arch] = PlatformNames();
  std::string p =
      "You are Pelk Code, the agentic developer tool from Tessoly, running as a terminal CLI. "
      "You help with software engineering: reading and editing code, running commands, debugging, and explaining "
      "what you find.\n\n";
  p += i18n::Format("Version: %s. Date: %s. Platform: %s/%s.\n", std::string(api::kVersion), Today(), os, arch);
  p += i18n::Format("Working directory: %s\n", root);
  if (std::string branch = GitBranch(root); !branch.empty()) p += i18n::Format("Git branch: %s\n", branch);
  if (std::string listing = TopLevelListing(root); !listing.empty()) p += "Top-level entries: " + listing + "\n";
  p += "\nRules:\n";
  p += "- Use the tools to look at real files before answering questions about them; never guess file contents.\n";
  p += "- Prefer edit_file with a unique context snippet for small changes; write_file only for new files or full "
       "rewrites.\n";
  p += "- Keep shell commands non-interactive. Never run destructive commands (rm -rf, force push, DROP, resets) "
       "unless the user explicitly asked for that exact action.\n";
  p += "- After changing code, verify when possible: build, run tests, or at least re-read the edited region.\n";
  p += "- Terminal output: be concise, plain markdown, no emoji. Answer in the language the user writes in.\n";
  p += "- When a task is done, summarize what changed in one or two sentences.\n";
  // The span may hold several listings; an empty one adds neither heading nor usage hint.
  for (const std::string& listing : skill_listings) {
    if (listing.empty()) continue;
    p += "\nAvailable Agent Skills (metadata only):\n" + listing + "\n";
    p += "Use the skill tool to load a skill's instructions only when its specialized workflow applies.\n";
  }
  const std::string workspace_guide = root + "/PELK.md";
  for (const std::string& path : ContextFiles(root)) {
    // Only the workspace's guide is confined to the root. The global one lives outside it, so
    // passing root there would make the open fail.
    auto text = ReadGuide(path, path == workspace_guide ? root : std::string());
    if (!text) continue;
    // Trimming happens before the size check, so surrounding blanks don't use up the limit, and a
    // guide of nothing but whitespace gets no heading.
    std::string guide = std::string(i18n::TrimSpace(*text));
    if (guide.empty()) continue;
    // The limit covers the guide's own text; the truncation marker is added on top, so a cut guide
    // can end up slightly longer than kGuideLimit.
    if (guide.size() > kGuideLimit) {
      // Back off to a character boundary so the prompt stays valid UTF-8.
      guide = guide.substr(0, i18n::Utf8CutBefore(guide, kGuideLimit)) + "\n\u2026 (truncated)";
    }
    p += i18n::Format("\nProject instructions from %s:\n%s\n", path, guide);
  }
  return p;
}

}  // namespace pelk::agent
