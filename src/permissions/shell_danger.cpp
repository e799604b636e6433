// The destructive-command test, run on every command the analyser found.
//
// Each command is judged in its normalised form — wrappers looked through,
// the program by its base name, git's global options dropped — so spelling
// (quotes, escapes, paths, `env`, `git -C .`) changes nothing. A word whose
// value arrives at run time counts as any value its known beginning allows:
// `git push origin "$ref"` may be a forced push.

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>

#include "i18n/utf8.hpp"
#include "permissions/shell_analysis.hpp"
#include "platform/paths.hpp"

namespace pelk::permissions {
namespace {

// Searched in each normalised command; any match asks the user. The sixth
// leaves `git restore` to the test below, which tells --staged apart; the last
// catches force pushes, which rewrite a shared branch's history.
constexpr std::array<std::string_view, 15> kDestructivePatterns = {
    R"((?i)\b(rm|rmdir|unlink|shred|truncate|mkfs|fdisk)\b)",
    R"((?i)(^|[;&|()\x60\n]\s*|\$\(\s*)(sudo\s+|doas\s+|command\s+|builtin\s+|env\s+)*rm([\s;&|]|$))",
    R"((?i)(^|[;&|()\x60\n]\s*|\$\(\s*)(sudo\s+|doas\s+)*(rmdir|shred|truncate|mkfs(\.[a-z0-9]+)?|fdisk)([\s;&|]|$))",
    R"((?i)\b(remove-item|clear-content)\b)",
    R"((?i)(^|[;&|]\s*)(del|erase)\s+(/[^\s]+\s+)*[^;&|]+)",
    R"((?i)\bgit\s+(reset\s+--hard|clean\s+[^;&|\n]*(--force\b|-[a-z]*f)|checkout\s+--(?:\s|$)|branch\s+-[dD]\b))",
    R"((?i)\bfind\b[^;&|\n]*\s-delete\b)",
    R"((?i)\bdd\b[^;&|\n]*\bof\s*=)",
    R"((?i)\bdiskutil\s+(erase|partition|apfs\s+delete))",
    R"((?i)\b(drop|truncate)\s+(database|schema|table)\b)",
    R"((?i)\b(terraform\s+destroy|kubectl\s+delete|helm\s+uninstall)\b)",
    R"((?i)\bdocker\s+(system\s+prune|volume\s+(rm|prune))\b)",
    R"((?i)\b(shutdown|reboot|poweroff|halt)\b)",
    R"((?i):\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)",
    R"((?i)\bgit\s+push\b[^;&|\n]*(\s--force(-with-lease)?\b|\s-[a-z]*f[a-z]*\b|\s\+[^\s;&|]))",
};

// The fifteen patterns as one alternation: one pass over each command.
std::string JoinedPatterns() {
  std::string joined;
  for (std::string_view p : kDestructivePatterns) {
    if (!joined.empty()) joined += '|';
    joined += "(?:";
    joined += p;
    joined += ')';
  }
  return joined;
}

const RE2& Pattern() {
  static const RE2 kCompiled = [] {
    RE2::Options o;
    o.set_log_errors(false);  // RE2 would otherwise write to standard error, under the screen
    o.set_case_sensitive(false);
    return RE2(JoinedPatterns(), o);
  }();
  if (!kCompiled.ok()) std::abort();  // a fixed pattern of ours is broken
  return kCompiled;
}

std::string_view Known(const ShellWord& w) { return std::string_view(w.text).substr(0, w.fixed); }

// The word is, or may turn out at run time to be, exactly `s`.
bool MayEqual(const ShellWord& w, std::string_view s) { return w.literal ? w.text == s : s.starts_with(Known(w)); }

// The word begins, or may turn out to begin, with `s`.
bool MayStartWith(const ShellWord& w, std::string_view s) {
  if (w.literal) return w.text.starts_with(s);
  const std::string_view known = Known(w);
  return s.starts_with(known) || known.starts_with(s);
}

// The word is, or may turn out to be, a cluster of short options holding `c`.
bool MayHaveFlag(const ShellWord& w, char c) {
  const std::string_view known = Known(w);
  if (known.size() >= 2 && known[1] == '-') return false;
  if (!known.empty() && known[0] != '-') return false;
  if (!w.literal) return true;
  return known.size() >= 2 && known.find(c, 1) != std::string_view::npos;
}

bool MayBeOption(const ShellWord& w) { return MayStartWith(w, "-"); }

// The arguments of a command; more may arrive at run time.
struct Arguments {
  std::span<const ShellWord> words;
  bool open_ended = false;

  template <typename Test>
  [[nodiscard]] bool Any(Test test) const {
    return open_ended || std::any_of(words.begin(), words.end(), test);
  }
  // The first argument that is not an option, or null.
  [[nodiscard]] const ShellWord* Operand() const {
    for (const ShellWord& w : words) {
      if (!w.literal || !w.text.starts_with('-')) return &w;
    }
    return nullptr;
  }
  [[nodiscard]] bool OperandMayEqual(std::string_view s) const {
    const ShellWord* w = Operand();
    return (w != nullptr && MayEqual(*w, s)) || (w == nullptr && open_ended);
  }
};

std::string_view GitDanger(const ShellCommand& c) {
  if (c.argv.size() < 2) return {};
  const ShellWord& sub_word = c.argv[1];
  if (!sub_word.literal) return "a git sub-command chosen at run time";
  const std::string& sub = sub_word.text;
  const Arguments args{std::span(c.argv).subspan(2), c.open_ended};
  auto option = [&](std::string_view long_name, char short_name) {
    return args.Any([&](const ShellWord& w) {
      return (!long_name.empty() && MayEqual(w, long_name)) || (short_name != '\0' && MayHaveFlag(w, short_name));
    });
  };
  if (sub == "reset") {
    if (option("--hard", '\0')) return "git reset --hard discards uncommitted work";
  } else if (sub == "clean") {
    // Only a dry run is harmless: clean.requireForce may be off, in the
    // user's configuration or the line's own.
    const bool dry = std::any_of(args.words.begin(), args.words.end(), [](const ShellWord& w) {
      return w.literal && (w.text == "--dry-run" || (w.text.size() > 1 && w.text[0] == '-' && w.text[1] != '-' &&
                                                     w.text.find('n') != std::string::npos));
    });
    if (!dry || c.open_ended) return "git clean removes untracked files";
  } else if (sub == "checkout-index") {
    if (option("--force", 'f')) return "git checkout-index --force overwrites working files";
  } else if (sub == "read-tree") {
    if (option("--reset", '\0') && option({}, 'u')) return "git read-tree --reset -u discards uncommitted work";
  } else if (sub == "checkout") {
    if (option("--force", 'f')) return "git checkout --force discards uncommitted work";
    // Paths (after "--", ".", a pathspec, or a second operand after the
    // commit) are overwritten from the index or a commit.
    static constexpr std::array<std::string_view, 4> kWithValue = {"-b", "-B", "--orphan", "--pathspec-from-file"};
    int operands = 0;
    for (std::size_t k = 0; k < args.words.size(); ++k) {
      const ShellWord& w = args.words[k];
      if (MayEqual(w, "--") || MayEqual(w, ".") || MayStartWith(w, "--pathspec-from-file")) {
        return "git checkout of paths discards uncommitted work";
      }
      if (w.literal && std::find(kWithValue.begin(), kWithValue.end(), w.text) != kWithValue.end()) {
        ++k;
        continue;
      }
      if (w.literal && w.text.starts_with('-')) continue;
      if (!w.literal || w.text.starts_with(':') || w.text.find_first_of("*?[") != std::string::npos || ++operands > 1) {
        return "git checkout of paths discards uncommitted work";
      }
    }
    if (c.open_ended) return "git checkout of paths discards uncommitted work";
  } else if (sub == "switch") {
    if (option("--force", 'f') || option("--discard-changes", '\0'))
      return "git switch --force discards uncommitted work";
  } else if (sub == "restore") {
    const bool staged = std::any_of(args.words.begin(), args.words.end(), [](const ShellWord& w) {
      return w.literal && (w.text == "--staged" || (w.text.size() > 1 && w.text[0] == '-' && w.text[1] != '-' &&
                                                    w.text.find('S') != std::string::npos));
    });
    if (!staged || option("--worktree", 'W')) return "git restore discards uncommitted work";
  } else if (sub == "stash") {
    if (args.OperandMayEqual("drop") || args.OperandMayEqual("clear")) return "git stash drop or clear loses stashes";
  } else if (sub == "branch") {
    if (option({}, 'D') || (option("--delete", 'd') && option("--force", 'f'))) {
      return "git branch -D deletes an unmerged branch";
    }
  } else if (sub == "reflog") {
    if (args.OperandMayEqual("expire") || args.OperandMayEqual("delete")) return "git reflog expire loses history";
  } else if (sub == "gc") {
    if (args.Any([](const ShellWord& w) { return MayStartWith(w, "--prune"); })) return "git gc --prune loses objects";
  } else if (sub == "worktree") {
    if (args.OperandMayEqual("remove") && option("--force", 'f')) return "git worktree remove --force loses work";
  } else if (sub == "update-ref") {
    if (option("--delete", 'd')) return "git update-ref -d deletes a reference";
  } else if (sub == "push") {
    if (args.Any([](const ShellWord& w) {
          return MayStartWith(w, "--force") || MayHaveFlag(w, 'f') || MayEqual(w, "--delete") || MayHaveFlag(w, 'd') ||
                 MayEqual(w, "--mirror") || MayEqual(w, "--prune");
        })) {
      return "git push that rewrites or deletes remote branches";
    }
    // Refspecs: "+src:dst" forces, ":dst" deletes.
    if (args.Any([](const ShellWord& w) {
          return !(w.literal && w.text.starts_with('-')) && (MayStartWith(w, "+") || MayStartWith(w, ":"));
        })) {
      return "git push that rewrites or deletes remote branches";
    }
  }
  return {};
}

// find's predicates that take a value, which is never an action.
bool FindTakesValue(std::string_view predicate) {
  static constexpr std::array<std::string_view, 40> kWithValue = {
      "-name",     "-iname",  "-path",    "-ipath",  "-wholename", "-iwholename", "-regex",    "-iregex",
      "-lname",    "-ilname", "-type",    "-xtype",  "-perm",      "-size",       "-user",     "-group",
      "-uid",      "-gid",    "-newer",   "-anewer", "-cnewer",    "-mtime",      "-atime",    "-ctime",
      "-mmin",     "-amin",   "-cmin",    "-used",   "-links",     "-inum",       "-samefile", "-maxdepth",
      "-mindepth", "-fstype", "-context", "-printf", "-fprint",    "-fprint0",    "-fls",      "-regextype",
  };
  return std::find(kWithValue.begin(), kWithValue.end(), predicate) != kWithValue.end();
}

std::string_view FindDanger(const ShellCommand& c) {
  if (c.open_ended) return "find with arguments chosen at run time";
  for (std::size_t k = 1; k < c.argv.size(); ++k) {
    const ShellWord& w = c.argv[k];
    if (w.literal) {
      if (w.text == "-exec" || w.text == "-execdir" || w.text == "-ok" || w.text == "-okdir") {
        // The command is judged on its own; skip to its end.
        while (k + 1 < c.argv.size() &&
               !(c.argv[k + 1].literal && (c.argv[k + 1].text == ";" || c.argv[k + 1].text == "+")))
          ++k;
        ++k;
      } else if (FindTakesValue(w.text)) {
        ++k;
      } else if (w.text == "-fprintf") {
        k += 2;
      }
      continue;
    }
    if (MayBeOption(w)) return "find with an action chosen at run time";
  }
  return {};
}

std::string_view CommandDanger(const ShellCommand& c) {
  if (!c.danger.empty()) return c.danger;
  if (c.argv.empty()) return {};
  // The patterns see what is known of each word: the text of a substitution
  // is judged as the commands it holds, once, not again at every level of
  // nesting around it, which would make deep nesting cost its square.
  std::string known;
  for (const ShellWord& w : c.argv) {
    if (!known.empty()) known += ' ';
    known += Known(w);
    if (!w.literal) known += '_';
  }
  // Patterns compiled for UTF-8 never match across a malformed byte.
  if (!i18n::ValidUtf8(known)) known = i18n::RepairUtf8(known);
  if (RE2::PartialMatch(known, Pattern())) return "a destructive command";
  const ShellWord& program = c.argv.front();
  if (!program.literal) return {};
  const std::string& name = program.text;
  const Arguments args{std::span(c.argv).subspan(1), c.open_ended};
  if (name == "git") return GitDanger(c);
  if (name == "find") return FindDanger(c);
  if (name == "rsync" && args.Any([](const ShellWord& w) {
        return MayStartWith(w, "--delete") || MayEqual(w, "--del") || MayEqual(w, "--remove-source-files");
      })) {
    return "rsync that deletes files";
  }
  if (name == "dd" && args.Any([](const ShellWord& w) { return !w.literal && MayStartWith(w, "of="); })) {
    return "dd writing to a device or file chosen at run time";
  }
  return {};
}

// The directories a relative path may be taken from: the working directory
// and every one the line changes into. Empty with `unknown` set when one of
// them cannot be known, or when there would be more than the reader follows
// (each `cd` to a relative path doubles them, since it may fail).
struct Directories {
  static constexpr std::size_t kLimit = 16;
  std::vector<std::string> list;
  bool unknown = false;

  void ChangeTo(const ShellCommand& c) {
    if (unknown) return;
    std::size_t k = 1;
    while (k < c.argv.size() && c.argv[k].literal && c.argv[k].text.starts_with('-') && c.argv[k].text != "-") ++k;
    if (k >= c.argv.size()) {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') return Unknown();
      Add(home);
      return;
    }
    const ShellWord& target = c.argv[k];
    if (!target.literal || target.text == "-") return Unknown();
    if (target.text.starts_with('/')) {
      Add(target.text);
    } else {
      const std::size_t before = list.size();
      for (std::size_t i = 0; i < before && !unknown; ++i) Add(list[i] + "/" + target.text);
    }
  }

 private:
  void Add(std::string dir) {
    if (std::find(list.begin(), list.end(), dir) != list.end()) return;
    if (list.size() >= kLimit) return Unknown();
    list.push_back(std::move(dir));
  }
  void Unknown() {
    unknown = true;
    list.clear();
  }
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A path that names an open descriptor rather than a file: what it reaches is
// the command's, not this process's, so it cannot be looked at from here.
// Standard output and error are the line's own unless an `exec` moved them.
bool DescriptorPath(std::string_view path, bool exec_redirects) {
  std::string_view fd;
  if (path.starts_with("/dev/fd/")) {
    fd = path.substr(8);
  } else if (path.starts_with("/proc/") && path.find("/fd/") != std::string_view::npos) {
    fd = path.substr(path.rfind('/') + 1);
  } else if (path == "/dev/stdout" || path == "/dev/stderr") {
    return exec_redirects;
  } else {
    return false;
  }
  if (fd == "0" || fd == "1" || fd == "2") return exec_redirects;
  return true;
}

// Judges writes onto existing files, each path at most once; past a bound on
// the paths examined, every further write is taken as an overwrite, so that a
// long line costs no more than a short one per byte.
class Overwrites {
 public:
  static constexpr std::size_t kMaxPaths = 256;

  Overwrites(const Directories& dirs, bool exec_redirects) : dirs_(dirs), exec_redirects_(exec_redirects) {}

  // Why writing over `target` (overwriting or, with `append`, only adding to
  // it) may destroy data, or nothing.
  std::string Judge(const ShellWord& target, bool append) {
    if (platform::HasGitComponent(Known(target))) return "a write into a repository's .git directory";
    if (!target.literal) return append ? std::string() : "an overwrite of a file named at run time";
    const std::string& path = target.text;
    if (path.empty()) return {};
    if (DescriptorPath(path, exec_redirects_)) return append ? std::string() : "a write through a file descriptor path";
    if (placed_.contains(path)) {
      return append ? std::string() : "an overwrite of a file this line puts in place: " + path;
    }
    const std::string key = (append ? "a" : "w") + path;
    if (auto it = judged_.find(key); it != judged_.end()) return it->second;
    std::string why = Examine(path, append);
    judged_.emplace(key, why);
    return why;
  }

  // A path another command of the line creates, links or moves.
  void Placed(const std::string& path) { placed_.insert(path); }

  // True when `path` is an existing directory for some working directory.
  bool IsDirectory(const std::string& path) {
    for (const std::string& p : Candidates(path)) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> Candidates(const std::string& path) const {
    if (path.starts_with('/')) return {path};
    std::vector<std::string> out;
    for (const std::string& d : dirs_.list) out.push_back(d + "/" + path);
    return out;
  }

  std::string Examine(const std::string& path, bool append) {
    if (!path.starts_with('/') && dirs_.unknown) {
      return append ? std::string() : "an overwrite of a file in a directory chosen at run time";
    }
    if (++examined_ > kMaxPaths) return "more files written than the reader examines";
    for (const std::string& p : Candidates(path)) {
      std::error_code ec;
      const std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
      if (!ec && platform::HasGitComponent(resolved.native())) return "a write into a repository's .git directory";
      if (append) continue;
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return "an overwrite of a file that cannot be examined: " + path;
      }
      if (S_ISREG(st.st_mode) && st.st_size > 0) return "an overwrite of an existing file: " + path;
    }
    return {};
  }

  const Directories& dirs_;
  bool exec_redirects_;
  std::set<std::string> placed_;
  std::unordered_map<std::string, std::string> judged_;
  std::size_t examined_ = 0;
};

// Why writing through `r` may destroy data, or nothing.
std::string WriteDanger(const ShellRedirection& r, Overwrites& files) {
  const std::string& op = r.op;
  if ((op == ">&" || op == "<&") && (r.target.text == "-" || AllDigits(r.target.text))) return {};
  // "<>" opens without truncating, but what the command writes through it
  // lands over the file's first bytes; on standard input it only reads.
  const bool read_write = op == "<>" && r.fd > 0;
  const bool overwrite = op == ">" || op == ">|" || op == "&>" || op == ">&" || read_write;
  const bool write = overwrite || op == ">>" || op == "&>>" || op == "<>";
  if (!write) return {};
  return files.Judge(r.target, !overwrite);
}

bool IsOption(const ShellWord& w) { return MayStartWith(w, "-") && !(w.literal && w.text == "-"); }

// The value of an option at a[k] written as `name VALUE`, `name=VALUE` (long)
// or `nameVALUE` (short); `k` moves past a value in the next word.
std::optional<ShellWord> OptionValue(std::span<const ShellWord> a, std::size_t& k, std::string_view name) {
  const ShellWord& w = a[k];
  if (!w.literal && !Known(w).starts_with(name)) return std::nullopt;
  if (w.text == name) {
    if (k + 1 < a.size()) return a[++k];
    return std::nullopt;
  }
  const bool long_option = name.starts_with("--");
  if (!long_option && name.size() > 2) return std::nullopt;  // find's -fprint, openssl's -out: whole words
  // A cluster of short options ending in this one ("-qO FILE").
  if (!long_option && w.literal && w.text.size() > 2 && w.text[0] == '-' && w.text[1] != '-' &&
      w.text.back() == name[1] && w.text.find_first_of("=/.") == std::string::npos) {
    if (k + 1 < a.size()) return a[++k];
    return std::nullopt;
  }
  const std::string prefix = long_option ? std::string(name) + "=" : std::string(name);
  if (!w.text.starts_with(prefix) || (!long_option && w.text.starts_with("--"))) return std::nullopt;
  ShellWord v = w;
  v.text = w.text.substr(prefix.size());
  v.fixed = w.literal ? v.text.size() : (w.fixed > prefix.size() ? w.fixed - prefix.size() : 0);
  return v;
}

bool Flag(std::span<const ShellWord> a, char short_name, std::string_view long_name) {
  return std::any_of(a.begin(), a.end(), [&](const ShellWord& w) {
    if (!w.literal) return false;
    if (!long_name.empty() && (w.text == long_name || w.text.starts_with(std::string(long_name) + "="))) return true;
    return short_name != '\0' && w.text.size() > 1 && w.text[0] == '-' && w.text[1] != '-' &&
           w.text.find(short_name, 1) != std::string::npos;
  });
}

// A program's plain operands, skipping options and the values of those in
// `with_value` (short letters) and `long_with_value`.
std::vector<ShellWord> Operands(std::span<const ShellWord> a, std::string_view with_value,
                                std::initializer_list<std::string_view> long_with_value) {
  std::vector<ShellWord> out;
  bool options = true;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const ShellWord& w = a[k];
    if (options && w.literal && w.text == "--") {
      options = false;
      continue;
    }
    if (!options || !IsOption(w)) {
      out.push_back(w);
      continue;
    }
    if (!w.literal) continue;
    const std::string& t = w.text;
    if (t.starts_with("--")) {
      const std::string name = t.substr(0, t.find('='));
      if (t.find('=') == std::string::npos &&
          std::find(long_with_value.begin(), long_with_value.end(), name) != long_with_value.end()) {
        ++k;
      }
      continue;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
      if (with_value.find(t[j]) == std::string_view::npos) continue;
      if (j + 1 == t.size()) ++k;
      break;
    }
  }
  return out;
}

// Programs whose --output option is not a file.
bool OutputIsNotAFile(std::string_view program) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "df",    "prlimit", "lsblk", "findmnt", "lslocks", "lsns",    "lscpu", "lsipc",
      "lsmem", "swapon",  "partx", "wdctl",   "zramctl", "losetup", "blkid", "column"};
  return std::find(kNames.begin(), kNames.end(), program) != kNames.end();
}

}  // namespace

std::vector<WrittenFile> WrittenFiles(const ShellCommand& c) {
  std::vector<WrittenFile> out;
  if (c.argv.empty() || !c.argv[0].literal) return out;
  const std::string& p = c.argv[0].text;
  const std::span<const ShellWord> a = std::span(c.argv).subspan(1);
  auto by_option = [&](const ShellWord& path, std::string option) {
    out.push_back(WrittenFile{.path = path, .option = std::move(option)});
  };
  // Options that name a file to write.
  std::vector<std::string_view> names;
  if (!OutputIsNotAFile(p)) names = {"--output", "--output-file", "--output-document", "--log-file"};
  static constexpr std::array<std::string_view, 10> kDashO = {"sort",   "curl", "iconv", "strace", "ltrace",
                                                              "pandoc", "zstd", "gpg",   "patch",  "wget"};
  if (std::find(kDashO.begin(), kDashO.end(), p) != kDashO.end()) names.push_back("-o");
  if (p == "wget") names.push_back("-O");
  if (p == "openssl") names.push_back("-out");
  if (p == "find") names = {"-fprint", "-fprint0", "-fprintf", "-fls"};
  for (std::size_t k = 0; k < a.size(); ++k) {
    for (std::string_view name : names) {
      std::size_t at = k;
      if (auto v = OptionValue(a, at, name)) {
        by_option(*v, std::string(name));
        k = at;
        break;
      }
    }
  }
  auto all = [&](const std::vector<ShellWord>& files, std::string option) {
    for (const ShellWord& f : files) out.push_back(WrittenFile{.path = f, .option = option});
  };
  if (p == "cp" || p == "mv" || p == "install" || (p == "ln" && Flag(a, 'f', "--force"))) {
    if (Flag(a, 'n', "--no-clobber") || (p == "install" && Flag(a, 'd', "--directory"))) return out;
    const std::vector<ShellWord> ops =
        Operands(a, p == "install" ? "tSmogb" : "tS", {"--target-directory", "--suffix"});
    std::optional<ShellWord> dir;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (auto v = OptionValue(a, k, "-t")) dir = v;
      if (k < a.size()) {
        if (auto v = OptionValue(a, k, "--target-directory")) dir = v;
      }
    }
    if (dir) {
      out.push_back(WrittenFile{.path = *dir, .sources = ops, .directory = true});
    } else if (ops.size() >= 2) {
      out.push_back(WrittenFile{.path = ops.back(),
                                .sources = std::vector<ShellWord>(ops.begin(), ops.end() - 1),
                                .directory = !Flag(a, 'T', "--no-target-directory")});
    }
  } else if (p == "tee" || p == "sponge") {
    if (!Flag(a, 'a', "--append")) all(Operands(a, "", {}), {});
  } else if (p == "sed") {
    bool in_place = false, script_given = false;
    std::string option;
    for (const ShellWord& w : a) {
      if (!w.literal || w.text.starts_with("--")) {
        if (w.literal && w.text.starts_with("--in-place")) in_place = true, option = w.text;
        if (w.literal && (w.text.starts_with("--expression") || w.text.starts_with("--file"))) script_given = true;
        continue;
      }
      if (w.text.size() < 2 || w.text[0] != '-') continue;
      for (std::size_t j = 1; j < w.text.size(); ++j) {
        const char ch = w.text[j];
        if (ch == 'i') {
          in_place = true;
          option = w.text;
          break;
        }
        if (ch == 'e' || ch == 'f') {
          script_given = true;
          break;
        }
        if (ch == 'l') break;
      }
    }
    if (!in_place) return out;
    std::vector<ShellWord> ops = Operands(a, "efl", {"--expression", "--file", "--line-length"});
    if (!script_given && !ops.empty()) ops.erase(ops.begin());
    all(ops, option);
  } else if ((p.starts_with("perl") || p.starts_with("ruby")) && Flag(a, 'i', {})) {
    // Files after the code; the code came with -e.
    std::vector<ShellWord> ops = Operands(a, p.starts_with("perl") ? "eEIMm" : "erICE", {});
    if (!Flag(a, 'e', {}) && !ops.empty()) ops.erase(ops.begin());
    all(ops, "-i");
  } else if (p == "uniq") {
    const std::vector<ShellWord> ops = Operands(a, "fsw", {"--skip-fields", "--skip-chars", "--check-chars"});
    if (ops.size() >= 2) out.push_back(WrittenFile{.path = ops[1]});
  } else if (p == "tar") {
    bool create = Flag(a, 'c', "--create");
    std::optional<ShellWord> archive;
    // The old form: a first word of letters without a dash ("czf out.tar").
    if (!a.empty() && a[0].literal && !a[0].text.starts_with('-') &&
        a[0].text.find_first_not_of("cxtrudAzjJvfpPhkmoOSWaB") == std::string::npos) {
      create = create || a[0].text.find('c') != std::string::npos;
      if (a[0].text.find('f') != std::string::npos && a.size() > 1) archive = a[1];
    }
    for (std::size_t k = 0; k < a.size() && !archive; ++k) {
      const ShellWord& w = a[k];
      if (auto v = OptionValue(a, k, "--file")) {
        archive = v;
      } else if (w.literal && w.text.size() > 1 && w.text[0] == '-' && w.text[1] != '-') {
        const std::size_t f = w.text.find('f');
        if (f == std::string::npos) continue;
        if (f + 1 < w.text.size()) {
          archive = ShellWord{.text = w.text.substr(f + 1), .fixed = w.text.size() - f - 1};
        } else if (k + 1 < a.size()) {
          archive = a[k + 1];
        }
      }
    }
    if (create && archive) by_option(*archive, "-f");
  } else if (p == "fallocate") {
    const bool destroys = Flag(a, 'p', "--punch-hole") || Flag(a, 'c', "--collapse-range") ||
                          Flag(a, 'z', "--zero-range") || Flag(a, 'd', "--dig-holes") || Flag(a, 'i', "--insert-range");
    const std::vector<ShellWord> ops = Operands(a, "ol", {"--offset", "--length"});
    if (destroys && !ops.empty()) out.push_back(WrittenFile{.path = ops.back()});
  } else if (p == "rsync") {
    const std::vector<ShellWord> ops = Operands(a, "eBfT", {"--rsh", "--filter", "--exclude", "--include"});
    if (ops.size() >= 2) out.push_back(WrittenFile{.path = ops.back()});
  } else if (p == "script") {
    if (Flag(a, 'a', "--append")) return out;
    const std::vector<ShellWord> ops = Operands(
        a, "cEIOBTm", {"--command", "--echo", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format"});
    out.push_back(WrittenFile{.path = ops.empty() ? ShellWord{.text = "typescript", .fixed = 10} : ops.front()});
  } else if (p == "dos2unix" || p == "unix2dos" || p == "mac2unix" || p == "unix2mac" || p == "ed") {
    const std::vector<ShellWord> ops = Operands(a, "", {});
    if (p == "ed") {
      if (!ops.empty()) out.push_back(WrittenFile{.path = ops.front()});
    } else {
      all(ops, {});
    }
  } else if (p == "yq" && (Flag(a, 'i', "--inplace"))) {
    const std::vector<ShellWord> ops = Operands(a, "", {});
    if (!ops.empty()) out.push_back(WrittenFile{.path = ops.back(), .option = "-i"});
  }
  return out;
}

ShellAnalysis AnalyzeShell(std::string_view command, std::string_view workdir, ShellDialect dialect) {
  ShellAnalysis a = ParseShell(command, dialect);
  auto mark = [&a](std::string_view why) {
    if (a.destructive) return;
    a.destructive = true;
    if (a.reason.empty()) a.reason = std::string(why);
  };
  if (command.find('\0') != std::string_view::npos) mark("a zero byte in the command");
  Directories dirs{{workdir.empty() ? std::string(".") : std::string(workdir)}};
  bool exec_redirects = false;
  for (const ShellCommand& c : a.commands) {
    if (std::string_view why = CommandDanger(c); !why.empty()) mark(why);
    if (c.argv.empty() || !c.argv[0].literal) continue;
    const std::string& name = c.argv[0].text;
    if (name == "cd" || name == "pushd") dirs.ChangeTo(c);
    if (name == "exec" && c.argv.size() == 1 && !c.redirections.empty()) exec_redirects = true;
  }
  if (a.destructive) return a;
  // Writes are judged once every directory the line may change into is known:
  // a loop may come back to an earlier redirection after a later `cd`.
  Overwrites files(dirs, exec_redirects);
  std::vector<WrittenFile> written;
  for (const ShellCommand& c : a.commands) {
    for (WrittenFile& w : WrittenFiles(c)) written.push_back(std::move(w));
    // A file the line links, copies or moves into place may be written
    // through afterwards: `ln -s precious x; echo > x`.
    if (c.argv.empty() || !c.argv[0].literal) continue;
    const std::string& name = c.argv[0].text;
    if (name == "ln" || name == "link" || name == "cp" || name == "mv" || name == "install") {
      const std::vector<ShellWord> ops =
          Operands(std::span(c.argv).subspan(1), "tS", {"--target-directory", "--suffix"});
      if (ops.size() >= 2 && ops.back().literal) files.Placed(ops.back().text);
    }
  }
  auto judge = [&](const ShellRedirection& r) {
    if (a.destructive) return;
    if (std::string why = WriteDanger(r, files); !why.empty()) mark(why);
  };
  for (const ShellCommand& c : a.commands) {
    for (const ShellRedirection& r : c.redirections) judge(r);
  }
  for (const ShellRedirection& r : a.compound_redirections) judge(r);
  // Files programs write as their operands, judged as their own overwrites:
  // the line's own placements do not count against them.
  Overwrites operands(dirs, exec_redirects);
  for (const WrittenFile& w : written) {
    if (a.destructive) break;
    if (!w.directory || !w.path.literal || !operands.IsDirectory(w.path.text)) {
      if (std::string why = operands.Judge(w.path, false); !why.empty()) mark(why);
      continue;
    }
    for (const ShellWord& source : w.sources) {
      if (!source.literal) {
        mark("a copy into a directory of files named at run time");
        break;
      }
      const std::string base = std::filesystem::path(source.text).filename().native();
      ShellWord into = w.path;
      into.text += "/" + (base.empty() ? std::string(".") : base);
      into.fixed = into.text.size();
      if (std::string why = operands.Judge(into, false); !why.empty()) {
        mark(why);
        break;
      }
    }
  }
  return a;
}

}  // namespace pelk::permissions
