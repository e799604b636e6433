// Landlock for shell jobs. Debian 12's kernel headers stop at ABI 2, so the
// later rights and the wider ruleset record are spelled out here; their values
// are the kernel's stable interface.

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/paths.hpp"
#include "proctree/landlock.hpp"
#include "proctree/sandbox.hpp"

namespace pelk::proctree {
namespace {

constexpr std::uint64_t kFsTruncate = 1ULL << 14;        // ABI 3
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

// The ruleset record as ABI 6 knows it; older kernels are given a prefix.
struct RulesetAttr {
  // The kernel reads this record by offset, up to the size passed with it: 8 bytes for the file
  // rights alone, 16 with the network word, 24 with the scopes. Order and width must therefore
  // stay as they are, and a new field may only go at the end.
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// SandboxUnsupported refuses a sandbox when one of the first two minimums is needed and not met.
// The third refuses nothing: MakeRuleset adds the scopes where it is reached.
constexpr int kAbiTruncate = 3;
constexpr int kAbiNetwork = 4;
constexpr int kAbiScopes = 6;

// Every right that changes the file system; reading and executing are not
// handled, so they stay allowed everywhere.
constexpr std::uint64_t kChangeRights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER | kFsTruncate;
// What a device may be given: writing to it, and truncating it (a shell's
// "> /dev/null" opens with O_TRUNC).
constexpr std::uint64_t kDeviceRights = LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate;

// Read both by MakeRuleset, which grants these, and by Writable, which judges refusal messages, so
// the two agree on what a job may write.
constexpr std::array<std::string_view, 3> kDeviceFiles = {"/dev/null", "/dev/zero", "/dev/tty"};
constexpr std::string_view kPseudoTerminals = "/dev/pts";

// With a null record, size 0 and the version flag, the call returns the ABI number instead of a
// descriptor. A failure comes back as a negative errno, which lets ProbeSandbox tell "disabled at
// boot" from "not there".
int ProbeKernel() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? -errno : static_cast<int>(v);
}

// Answers from the path's text what the ruleset of MakeRuleset would allow. The path must be
// absolute and already cleaned.
bool Writable(const std::string& path, const Sandbox& sandbox) {
  for (std::string_view device : kDeviceFiles) {
    if (path == device) return true;
  }
  if (platform::IsBeneath(path, kPseudoTerminals)) return true;
  if (sandbox.mode != SandboxMode::kWorkspaceWrite) return false;
  for (const std::string& root : sandbox.writable) {
    if (platform::IsBeneath(path, root)) return true;
  }
  return false;
}

// Paths a refusal line names: quoted (with ', ", or the typographic quotes
// GNU tools print in a UTF-8 locale) or a bare word starting with '/'.
std::vector<std::string> NamedPaths(std::string_view line) {
  std::vector<std::string> out;
  constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"'", "'"}, {"\"", "\""}, {"`", "'"}, {"\u2018", "\u2019"}, {"\u201c", "\u201d"}};
  // Each quote style scans the whole line by itself, so results come grouped by style, not in line
  // order.
  for (const auto& [open, close] : kQuotes) {
    for (std::size_t at = line.find(open); at != std::string_view::npos;) {
      std::size_t start = at + open.size();
      std::size_t end = line.find(close, start);
      if (end == std::string_view::npos) break;
      out.emplace_back(line.substr(start, end - start));
      // Searching on from behind the closing quote matters where both quotes are the same
      // character: in 'a' 'b' the scan would otherwise take the end of a as the start of a new
      // name.
      at = line.find(open, end + close.size());
    }
  }
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Tools put punctuation straight after a path: "/etc/motd:" has to become /etc/motd. A quoted
    // word begins with its quote, so the test for '/' passes it over here.
    std::string_view word = line.substr(start, i - start);
    while (!word.empty() && (word.back() == ':' || word.back() == ',')) word.remove_suffix(1);
    if (word.starts_with('/')) out.emplace_back(word);
  }
  return out;
}

}  // namespace

std::string_view Name(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::kWorkspaceWrite:
      return "workspace-write";
    case SandboxMode::kReadOnly:
      return "read-only";
    case SandboxMode::kOff:
      break;
  }
  return "off";
}

std::optional<SandboxMode> ParseSandboxMode(std::string_view text) {
  // Comparing with Name keeps the spellings in one place; a new mode has to be added to this list
  // as well.
  for (SandboxMode m : {SandboxMode::kOff, SandboxMode::kWorkspaceWrite, SandboxMode::kReadOnly}) {
    if (text == Name(m)) return m;
  }
  return std::nullopt;
}

// Relies on the enumerators being declared from loosest to strictest; a new mode must be inserted
// at its rank.
bool AtLeastAsStrict(SandboxMode a, SandboxMode b) { return static_cast<int>(a) >= static_cast<int>(b); }

SandboxSupport ProbeSandbox() {
  // The kernel is asked once, but the environment variable below is read on each call, so a test
  // can change it within one process.
  static const int kKernelAbi = ProbeKernel();
  int abi = kKernelAbi;
  if (const char* lowered = std::getenv("PELK_TEST_LANDLOCK_ABI"); lowered != nullptr && *lowered != '\0') {
    char* end = nullptr;
    long v = std::strtol(lowered, &end, 10);
    // Only a whole number below the real ABI counts. On ABI 6, "2" gives 2, while "9" and "2x"
    // leave 6. A failed probe is negative, so nothing can replace its errno.
    if (*end == '\0' && v >= 0 && v < abi) abi = static_cast<int>(v);
  }
  if (abi > 0) return SandboxSupport{abi, {}};
  // EOPNOTSUPP: built in but not enabled at boot.
  return SandboxSupport{0, kKernelAbi == -EOPNOTSUPP ? "sandbox.reason_disabled" : "sandbox.reason_no_landlock"};
}

std::optional<SandboxGap> SandboxUnsupported(const Sandbox& sandbox, const SandboxSupport& support) {
  if (!sandbox.Enabled()) return std::nullopt;
  if (support.abi <= 0) return SandboxGap{support.reason, 0};
  // The first gap found is the one reported: ABI 2 with the network off gives the old-ABI key, not
  // the network one.
  if (support.abi < kAbiTruncate) return SandboxGap{"sandbox.reason_old_abi", support.abi};
  if (!sandbox.network && support.abi < kAbiNetwork) return SandboxGap{"sandbox.reason_no_network_rules", support.abi};
  return std::nullopt;
}

bool ShowsRefusedWrite(std::string_view output, const Sandbox& sandbox, std::string_view dir) {
  if (!sandbox.Enabled()) return false;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline is still examined.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("Permission denied") == std::string_view::npos &&
        line.find("Operation not permitted") == std::string_view::npos) {
      continue;
    }
    for (const std::string& named : NamedPaths(line)) {
      // An empty pair of quotes names nothing, and front() needs at least one character.
      if (named.empty()) continue;
      std::string path = named.front() == '/' ? named : std::string(dir) + "/" + named;
      // Cleaning comes before the comparison because "..." parts can leave a root:
      // '../../outside.txt' in /work/ws/sub becomes /work/outside.txt. One path outside is enough,
      // even if the line also names one inside.
      if (!Writable(platform::CleanPath(path), sandbox)) return true;
    }
  }
  return false;
}

namespace landlock {

// Handling a right denies it everywhere; the rules added afterwards are the exceptions. Callers
// must have had nullopt from SandboxUnsupported, since a kernel below ABI 3 rejects the truncation
// right with EINVAL. Supervise later passes such a descriptor to RestrictSelf.
pelk::Result<platform::Fd> MakeRuleset(const Sandbox& sandbox) {
  const int abi = ProbeSandbox().abi;
  RulesetAttr attr;
  attr.handled_access_fs = kChangeRights;
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= kAbiNetwork) {
    size = offsetof(RulesetAttr, scoped);
    // No rule is ever added for this right, so connecting is denied for every TCP port. Binding is
    // not handled and stays allowed.
    if (!sandbox.network) attr.handled_access_net = kNetConnectTcp;
  }
  if (abi >= kAbiScopes) {
    size = sizeof attr;
    // Applies in each mode and whatever the network setting: the job can reach neither processes
    // nor abstract sockets outside its own domain.
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
  }
  long made = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (made < 0) return std::unexpected(errdefs::FromErrno("landlock_create_ruleset", errno));
  platform::Fd ruleset(static_cast<int>(made));

  auto allow = [&](const std::string& path, std::uint64_t rights) -> pelk::Result<void> {
    // O_PATH gives a mere reference to the place, so no read permission on it is needed. The rule
    // sticks to the file or directory opened here, not to its name.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      // A configured directory that vanished, or a machine without /dev/tty:
      // nothing there to allow.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return std::unexpected(errdefs::FromErrno("open " + path, errno));
    }
    platform::Fd parent(fd);
    // The rights must be a subset of the handled ones, as both masks are. The kernel accepts the
    // directory rights in kChangeRights for directories only, so a root that is a plain file ends
    // in EINVAL.
    landlock_path_beneath_attr rule{.allowed_access = rights, .parent_fd = parent.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return std::unexpected(errdefs::FromErrno("landlock_add_rule " + path, errno));
    }
    return {};
  };
  for (std::string_view device : kDeviceFiles) PELK_TRY(allow(std::string(device), kDeviceRights));
  PELK_TRY(allow(std::string(kPseudoTerminals), kDeviceRights));
  if (sandbox.mode == SandboxMode::kWorkspaceWrite) {
    for (const std::string& root : sandbox.writable) PELK_TRY(allow(root, kChangeRights));
  }
  return ruleset;
}

// Runs in the child between vfork and execve, while it shares memory with the supervisor, so it
// makes bare system calls and returns the errno instead of building an error. Neither step can be
// undone.
int RestrictSelf(int ruleset) {
  // Must come first: without it the kernel refuses an unprivileged process the next call with
  // EPERM. It also keeps set-uid programs from gaining rights on exec.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace landlock
}  // namespace pelk::proctree
