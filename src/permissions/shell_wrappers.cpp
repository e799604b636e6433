// The programs the shell reader knows by name: wrappers that start another
// program, shells, git's settings and options that name commands, and the
// environment variables whose value is a command. Data the grammar consults;
// what each kind of program means for the line is the grammar's business.

#include "permissions/shell_wrappers.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace pelk::permissions::shell {
namespace {

// Tables of program names, options, git keys and variables, with the lookups that test a name
// against them and the walk that finds where a wrapped command starts. A caller gets a spec from
// FindWrapper and hands its options to SkipOptions, whose result is the index of the inner
// program. For "timeout -s KILL 5 make" scanned from index 1, the "s" entry takes KILL with it,
// the single operand covers 5, and the result is 4, make. Name matching is exact and
// case-sensitive, so callers pass base names. The tables are constant and the functions keep no
// state between calls.
const WrapperSpec kWrappers[] = {
    {"env", {"uCS", {"--unset", "--chdir", "--split-string"}, true, 0}},
    {"command", {"", {}, false, 0}},
    {"builtin", {"", {}, false, 0}},
    {"exec", {"a", {}, false, 0}},
    {"nohup", {"", {}, false, 0}},
    {"nice", {"n", {"--adjustment"}, false, 0}},
    {"time", {"fo", {"--format", "--output"}, false, 0}},
    {"timeout", {"sk", {"--signal", "--kill-after"}, false, 1}},
    {"stdbuf", {"ioe", {"--input", "--output", "--error"}, false, 0}},
    {"sudo",
     {"CDghpRrtTUu",
      {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role", "--type", "--command-timeout",
       "--other-user", "--user"},
      true,
      0}},
    {"doas", {"uC", {}, false, 0}},
    {"xargs",
     {"adEILnPs",
      {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
      false,
      0}},
    {"setsid", {"", {}, false, 0}},
    {"ionice", {"cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, false, 0}},
    {"busybox", {"", {}, false, 0}},
    {"toybox", {"", {}, false, 0}},
    // Scheduling, limits, namespaces, privileges, tracing: each runs the
    // program named after its options.
    {"taskset", {"", {}, false, 1}},
    {"chrt", {"TPD", {"--sched-runtime", "--sched-period", "--sched-deadline"}, false, 1}},
    {"setpriv",
     {"",
      {"--reuid", "--regid", "--ruid", "--euid", "--rgid", "--egid", "--groups", "--inh-caps", "--ambient-caps",
       "--bounding-set", "--securebits", "--pdeathsig", "--selinux-label", "--apparmor-profile", "--landlock-access",
       "--landlock-rule"},
      false,
      0}},
    {"unshare",
     {"SGRw",
      {"--setuid", "--setgid", "--root", "--wd", "--map-user", "--map-group", "--map-users", "--map-groups",
       "--propagation", "--setgroups", "--monotonic", "--boottime"},
      false,
      0}},
    {"nsenter", {"tSGTwr", {"--target", "--setuid", "--setgid", "--user-parent"}, false, 0}},
    {"chroot", {"", {"--userspec", "--groups"}, false, 1}},
    {"strace", {"abeEIoOpPsSuUX", {"--output", "--attach", "--user", "--env", "--trace", "--signal"}, false, 0}},
    {"ltrace", {"aAeEFlLnopsSuwx", {"--output", "--library"}, false, 0}},
    {"valgrind", {"", {}, false, 0}},
    {"setarch", {"", {}, false, 0, 1}},
    {"linux32", {"", {}, false, 0}},
    {"linux64", {"", {}, false, 0}},
    {"prlimit", {"po", {"--pid", "--output"}, false, 0}},
    {"fakeroot", {"lsib", {"--lib", "--faked"}, false, 0}},
    {"fakechroot", {"lcse", {"--lib", "--config-dir", "--environment"}, false, 0}},
    {"eatmydata", {"", {}, false, 0}},
    {"catchsegv", {"", {}, false, 0}},
    {"pkexec", {"", {"--user"}, false, 0}},
    {"systemd-run", {"pEMHu", {"--property", "--setenv", "--machine", "--host", "--unit", "--uid", "--gid"}, false, 0}},
    {"cgexec", {"g", {}, false, 0}},
    {"numactl", {"CNmpi", {}, false, 0}},
    {"faketime", {"", {}, false, 1}},
    {"xvfb-run",
     {"nsfepl", {"--server-num", "--server-args", "--auth-file", "--error-file", "--xauth-protocol"}, false, 0}},
    {"dbus-run-session", {"", {"--config-file", "--dbus-daemon"}, false, 0}},
    {"proxychains", {"f", {}, false, 0}},
    {"proxychains4", {"f", {}, false, 0}},
    {"torsocks", {"uPai", {}, false, 0}},
    {"unbuffer", {"", {}, false, 0}},
    {"setuidgid", {"", {}, false, 1}},
    {"envuidgid", {"", {}, false, 1}},
    {"envdir", {"", {}, false, 1}},
    {"chpst", {"ugUebnlLmdoprfct", {}, false, 0}},
    {"softlimit", {"amdsloprfct", {}, false, 0}},
    {"ccache", {"", {}, false, 0}},
    {"distcc", {"", {}, false, 0}},
    {"firejail", {"", {}, false, 0}},
    {"runcon", {"urtl", {"--user", "--role", "--type", "--range"}, false, 0}},
    {"perf", {"eoCGprtx", {"--event", "--output", "--cpu", "--pid", "--tid"}, false, 0, 1}},
};

}  // namespace

// Kept apart from kWrappers, so FindWrapper("watch") gives nullptr and the caller has to pass
// these options to SkipOptions itself. In "watch -n 2 ls" the n takes the 2, leaving ls as the
// command.
const WrapperOptions kWatchOptions{"nq", {"--interval", "--equexit"}, false, 0};
// The one operand is what flock locks, which stands before the command: "flock -w 5 lockfile make"
// scanned from index 1 passes -w, 5 and lockfile and ends at 4.
const WrapperOptions kFlockOptions{"wE", {"--timeout", "--wait", "--conflict-exit-code"}, false, 1};

// Scans linearly and returns the first match, so a second entry with the same name would never be
// reached. The pointer refers into the constant table: it stays valid for the whole run and the
// caller must not free it.
const WrapperSpec* FindWrapper(std::string_view name) {
  const auto* wrapper =
      std::find_if(std::begin(kWrappers), std::end(kWrappers), [&](const WrapperSpec& s) { return s.name == name; });
  return wrapper == std::end(kWrappers) ? nullptr : wrapper;
}

bool IsShell(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kShells = {"sh",    "bash", "dash",  "zsh",  "ksh",
                                                               "mksh",  "ash",  "yash",  "posh", "rbash",
                                                               "ksh93", "lksh", "pdksh", "fish", "busybox-sh"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool OnlyShowsOperands(std::string_view name) {
  static constexpr std::array<std::string_view, 30> kNames = {
      "echo",  "printf",  "grep", "egrep", "fgrep", "rg",      "ag",     "ack",  "man", "info",
      "which", "whereis", "type", "hash",  "help",  "apropos", "whatis", "tldr", "cat", "less",
      "more",  "head",    "tail", "wc",    "ls",    "file",    "stat",   "test", "[",   "printenv"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Shells and wrappers count through their own tables, so a name added there becomes notable here
// as well. The prefix test takes in the per-filesystem forms such as mkfs.ext4, which the list
// does not spell out.
bool IsNotableProgram(std::string_view name) {
  static constexpr std::array<std::string_view, 36> kNames = {
      "rm",        "rmdir",   "unlink", "shred", "truncate", "dd",   "mkfs",  "fdisk", "git",
      "find",      "rsync",   "mv",     "cp",    "ln",       "tee",  "sed",   "sort",  "tar",
      "fallocate", "install", "curl",   "wget",  "xargs",    "eval", "chmod", "chown", "perl",
      "python",    "python3", "node",   "ruby",  "php",      "awk",  "script"};
  return name.starts_with("mkfs") || IsShell(name) || FindWrapper(name) != nullptr ||
         std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Compares spellings only: the path is not normalised or resolved, so a link to standard input or
// a form such as /dev/../dev/stdin gives false.
bool IsStdinPath(std::string_view path) {
  return path == "-" || path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// The prefix covers git's numbered variables, such as GIT_CONFIG_VALUE_0. The setting's name sits
// in the matching GIT_CONFIG_KEY_0, which is not visible from here, so each of them counts as code
// even when it holds a plain setting.
bool IsCodeVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "GIT_PAGER",         "PAGER",    "GIT_EDITOR",        "EDITOR",        "VISUAL",      "GIT_SEQUENCE_EDITOR",
      "GIT_SSH_COMMAND",   "GIT_SSH",  "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",   "SSH_ASKPASS", "MANPAGER",
      "GIT_PROXY_COMMAND", "LESSOPEN", "LESSCLOSE",         "PROMPT_COMMAND"};
  return name.starts_with("GIT_CONFIG_VALUE_") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Splits the key at its first and last dot and ignores what lies between, since a git subsection
// is a free name that may hold dots itself: "remote.my.host.uploadpack" is read as remote and
// uploadpack, which is kCode. The comparisons are case-sensitive, so the key must already be lower
// case; "core.sshCommand" would come out as kPlain.
Setting GitSettingKind(std::string_view key) {
  const std::size_t first = key.find('.'), last = key.rfind('.');
  // Past this check both dots exist, though they may be the same one, as in "core.pager", so the
  // substr calls below stay in range.
  if (first == std::string_view::npos) return Setting::kPlain;
  const std::string_view section = key.substr(0, first), name = key.substr(last + 1);
  // For alias and pager the section alone decides, because the rest of the key is a name the user
  // picks or a sub-command, as in "alias.co" or "pager.log".
  if (section == "alias") return Setting::kAlias;
  if (section == "pager") return Setting::kCode;
  if ((section == "include" || section == "includeif") && name == "path") return Setting::kInclude;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kCode = {{
      {"core", "pager"},
      {"core", "editor"},
      {"core", "sshcommand"},
      {"core", "fsmonitor"},
      {"core", "askpass"},
      {"core", "gitproxy"},
      {"sequence", "editor"},
      {"diff", "external"},
      {"diff", "textconv"},
      {"diff", "command"},
      {"merge", "driver"},
      {"filter", "clean"},
      {"filter", "smudge"},
      {"filter", "process"},
      {"credential", "helper"},
      {"gpg", "program"},
      {"remote", "receivepack"},
      {"remote", "uploadpack"},
      {"uploadpack", "packobjectshook"},
      {"interactive", "difffilter"},
      {"web", "browser"},
      {"mergetool", "cmd"},
      {"difftool", "cmd"},
      {"man", "cmd"},
      {"browser", "cmd"},
  }};
  for (const auto& [s, n] : kCode) {
    if (s == section && n == name) return Setting::kCode;
  }
  return Setting::kPlain;
}

// Works in the order the words are written: leading operands, options, assignments, operands. The
// result is at most words.size(), and that value means no program follows, so callers must check
// it before indexing.
std::size_t SkipOptions(const std::vector<ShellWord>& words, std::size_t i, const WrapperOptions& o) {
  // For setarch this passes the architecture in "setarch x86_64 -R prog"; without it the option
  // loop would stop at that word and take it for the program.
  for (int k = 0; k < o.leading_operands && i < words.size(); ++k) ++i;
  while (i < words.size()) {
    const ShellWord& w = words[i];
    // Only the first w.fixed characters are used to recognise an option. A word with no fixed
    // start is not taken for one and ends the scan.
    const std::string_view known(w.text.data(), w.fixed);
    if (!known.starts_with('-')) break;
    ++i;
    // The "--" has already been counted, so the scan ends on the word after it, even if that
    // begins with a dash.
    if (w.literal && w.text == "--") break;
    if (known.starts_with("--")) {
      const std::string_view name = known.substr(0, known.find('='));
      // A value after "=" is in the same word, so "--signal=KILL" passes one word and "--signal
      // KILL" two. The "=" is sought in the whole text, as it may come after the fixed part.
      if (w.text.find('=') == std::string::npos &&
          std::find(o.long_with_value.begin(), o.long_with_value.end(), name) != o.long_with_value.end()) {
        ++i;
      }
      continue;
    }
    // Reads a cluster letter by letter up to the first that takes a value, since whatever follows
    // it is that value: in sudo's "-un", n is the user, not another option.
    for (std::size_t k = 1; k < known.size(); ++k) {
      if (o.with_value.find(known[k]) == std::string_view::npos) continue;
      // The value is the next word only when the letter ends the whole text: "-n 10" passes two
      // words, "-n10" one. Measuring against the text rather than the fixed part keeps a value
      // that begins after the fixed part from costing an extra word.
      if (k + 1 == w.text.size()) ++i;
      break;
    }
  }
  // Must come after the options and before the operands: in "env -i A=1 B=2 prog" this passes both
  // assignments and stops at prog.
  if (o.assignments) {
    while (i < words.size() && words[i].assignment) ++i;
  }
  for (int k = 0; k < o.operands && i < words.size(); ++k) ++i;
  // An option that expects a value but is the last word, as in a bare "sudo -u", moves i one past
  // the end; this brings it back to words.size().
  return std::min(i, words.size());
}

// Long options and a lone "-" give false. The search starts after the dash and stays within the
// fixed part, so "-xvf" holds f, while a letter beyond the fixed part is not found.
bool ClusterHas(const ShellWord& w, char c) {
  const std::string_view known(w.text.data(), w.fixed);
  return known.size() > 1 && known[0] == '-' && known[1] != '-' && known.find(c, 1) != std::string_view::npos;
}

}  // namespace pelk::permissions::shell
