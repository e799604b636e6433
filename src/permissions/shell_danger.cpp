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
#include <span>
#include <string>
#include <system_error>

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
    if (option("--force", 'f')) return "git clean removes untracked files";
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
  if (c.argv.empty()) return {};
  if (RE2::PartialMatch(c.normalized, Pattern())) return "a destructive command";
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
// them cannot be known.
struct Directories {
  std::vector<std::string> list;
  bool unknown = false;

  void ChangeTo(const ShellCommand& c) {
    const std::size_t limit = 16;
    std::size_t k = 1;
    while (k < c.argv.size() && c.argv[k].literal && c.argv[k].text.starts_with('-') && c.argv[k].text != "-") ++k;
    if (k >= c.argv.size()) {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') {
        unknown = true;
      } else {
        list.emplace_back(home);
      }
      return;
    }
    const ShellWord& target = c.argv[k];
    if (!target.literal || target.text == "-") {
      unknown = true;
      return;
    }
    if (target.text.starts_with('/')) {
      list.push_back(target.text);
    } else {
      const std::size_t before = list.size();
      for (std::size_t i = 0; i < before; ++i) list.push_back(list[i] + "/" + target.text);
    }
    if (list.size() > limit) unknown = true;
  }
};

// Why writing through `r` may destroy data, or nothing.
std::string WriteDanger(const ShellRedirection& r, const Directories& dirs) {
  const std::string& op = r.op;
  const bool dup =
      (op == ">&" || op == "<&") &&
      (r.target.text == "-" || (!r.target.text.empty() && std::all_of(r.target.text.begin(), r.target.text.end(),
                                                                      [](char ch) { return ch >= '0' && ch <= '9'; })));
  if (dup) return {};
  const bool overwrite = op == ">" || op == ">|" || op == "&>" || op == ">&";
  const bool write = overwrite || op == ">>" || op == "&>>" || op == "<>";
  if (!write) return {};
  if (platform::HasGitComponent(Known(r.target))) return "a write into a repository's .git directory";
  if (!overwrite) return {};
  if (!r.target.literal) return "an overwrite of a file named at run time";
  const std::string& path = r.target.text;
  if (path.empty()) return {};
  if (!path.starts_with('/') && dirs.unknown) return "an overwrite of a file in a directory chosen at run time";
  std::vector<std::string> candidates;
  if (path.starts_with('/')) {
    candidates.push_back(path);
  } else {
    for (const std::string& d : dirs.list) candidates.push_back(d + "/" + path);
  }
  for (const std::string& p : candidates) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
    if (!ec && platform::HasGitComponent(resolved.native())) return "a write into a repository's .git directory";
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return "an overwrite of a file that cannot be examined: " + path;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) return "an overwrite of an existing file: " + path;
  }
  return {};
}

}  // namespace

ShellAnalysis AnalyzeShell(std::string_view command, std::string_view workdir) {
  ShellAnalysis a = ParseShell(command);
  auto mark = [&a](std::string_view why) {
    if (a.destructive) return;
    a.destructive = true;
    if (a.reason.empty()) a.reason = std::string(why);
  };
  if (command.find('\0') != std::string_view::npos) mark("a zero byte in the command");
  Directories dirs{{workdir.empty() ? std::string(".") : std::string(workdir)}};
  for (const ShellCommand& c : a.commands) {
    if (std::string_view why = CommandDanger(c); !why.empty()) mark(why);
    if (!c.argv.empty() && c.argv[0].literal && (c.argv[0].text == "cd" || c.argv[0].text == "pushd")) dirs.ChangeTo(c);
  }
  // Writes are judged once every directory the line may change into is known:
  // a loop may come back to an earlier redirection after a later `cd`.
  auto judge = [&](const ShellRedirection& r) {
    if (a.destructive) return;
    if (std::string why = WriteDanger(r, dirs); !why.empty()) mark(why);
  };
  for (const ShellCommand& c : a.commands) {
    for (const ShellRedirection& r : c.redirections) judge(r);
  }
  for (const ShellRedirection& r : a.compound_redirections) judge(r);
  return a;
}

}  // namespace pelk::permissions
