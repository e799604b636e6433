// What judging one shell command costs: a 4 KB line of 50 commands, as a
// model writes when it chains a build, a search and a few git calls. Every
// shell call pays this once per policy (organisation, workspace, command
// line). The anchor is the test it replaced: fifteen regular expressions run
// over the whole line, which spelling alone defeated. Then pathological lines
// at growing sizes — nested substitutions, many `cd`s, long redirection
// chains — in microseconds per byte: flat figures show cost linear in the
// line's length (the anchor there is the smallest size of each kind).
// Nothing is asserted.
//
//   pelk_shell_bench [SAMPLES]

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "permissions/permissions.hpp"
#include "permissions/shell_analysis.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace perms = pelk::permissions;

// The line: 50 commands in chains, pipelines and a loop, padded to 4096 bytes.
std::string Line() {
  const std::array<std::string, 10> kinds = {
      "cd src/module_N",
      "make -j2 2>&1 target_N",
      "tail -n 20",
      "git status --short",
      "git diff --stat -- src/file_N.cpp",
      "grep -rn \"pattern_N\" src/ include/",
      "echo \"step N of the build\" >> build/log_N.txt",
      "sed -n '1,40p' docs/notes_N.md",
      "python3 scripts/check.py --input build/out_N.json --strict",
      "find . -name '*.o' -newer build/stamp_N",
  };
  const std::array<std::string, 4> separators = {" && ", " | ", "; ", "\n"};
  std::vector<std::string> commands;
  for (int i = 0; i < 50; ++i) {
    std::string c = kinds[static_cast<std::size_t>(i) % kinds.size()];
    if (const std::size_t n = c.find('N'); n != std::string::npos) c.replace(n, 1, std::to_string(i));
    commands.push_back(std::move(c));
  }
  auto join = [&] {
    std::string line;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (i > 0) line += separators[i % separators.size()];
      line += commands[i];
    }
    return line;
  };
  // Longer file names until the line reaches 4 KB.
  for (std::size_t i = 0; join().size() < 4096; ++i) commands[i % commands.size()] += "_x";
  std::string line = join();
  line.resize(4096, ' ');
  return line;
}

// The former destructive-command test: each pattern over the whole line with
// its white space runs collapsed.
class WholeLineTest {
 public:
  WholeLineTest() {
    static constexpr std::array<const char*, 15> kPatterns = {
        R"((?i)\b(rm|rmdir|unlink|shred|truncate|mkfs|fdisk)\b)",
        R"((?i)(^|[;&|()\x60\n]\s*|\$\(\s*)(sudo\s+|doas\s+|command\s+|builtin\s+|env\s+)*rm([\s;&|]|$))",
        R"((?i)(^|[;&|()\x60\n]\s*|\$\(\s*)(sudo\s+|doas\s+)*(rmdir|shred|truncate|mkfs(\.[a-z0-9]+)?|fdisk)([\s;&|]|$))",
        R"((?i)\b(remove-item|clear-content)\b)",
        R"((?i)(^|[;&|]\s*)(del|erase)\s+(/[^\s]+\s+)*[^;&|]+)",
        R"((?i)\bgit\s+(reset\s+--hard|clean\s+[^;&|\n]*(--force\b|-[a-z]*f)|checkout\s+--(?:\s|$)|restore\s+[^;&|\n]*|branch\s+-[dD]\b))",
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
    RE2::Options o;
    o.set_log_errors(false);
    o.set_case_sensitive(false);
    for (const char* p : kPatterns) patterns_.push_back(std::make_unique<RE2>(p, o));
  }

  [[nodiscard]] bool Destructive(std::string_view command) const {
    const std::string text = perms::NormalizeCommand(command);
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const auto& re) { return RE2::PartialMatch(text, *re); });
  }

 private:
  std::vector<std::unique_ptr<RE2>> patterns_;
};

// Microseconds per call: the median and the quickest of `samples` batches.
struct Timing {
  double median = 0, best = 0;
};

Timing Measure(int samples, const std::function<void()>& body) {
  constexpr int kBatch = 20;
  for (int i = 0; i < kBatch; ++i) body();  // warm caches and lazily compiled patterns
  std::vector<double> per_call;
  for (int s = 0; s < samples; ++s) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) body();
    per_call.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch);
  }
  std::sort(per_call.begin(), per_call.end());
  return {per_call[per_call.size() / 2], per_call.front()};
}

void Report(const char* what, const Timing& t, const Timing& anchor) {
  std::printf("  %-44s %8.1f us  (min %7.1f)  %6.1fx\n", what, t.median, t.best, t.median / anchor.median);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string line = Line();
  const perms::ShellAnalysis shape = perms::AnalyzeShell(line);
  std::printf("line: %zu bytes, %zu commands, destructive %s, complex %s %s\n", line.size(), shape.commands.size(),
              shape.destructive ? "yes" : "no", shape.complex ? "yes" : "no", shape.reason.c_str());

  const WholeLineTest whole_line;
  auto policy = perms::Policy::New({{"shell", "git status*"}, {"shell", "git diff*"}, {"shell", "make *"}},
                                   {{"shell", "git push*"}});
  if (!policy) return 1;

  volatile bool sink = false;
  const Timing anchor = Measure(samples, [&] { sink = whole_line.Destructive(line); });
  const Timing parse = Measure(samples, [&] { sink = perms::ParseShell(line).complex; });
  const Timing judge = Measure(samples, [&] { sink = perms::IsDestructive(line); });
  const Timing evaluate = Measure(samples, [&] { sink = policy->Evaluate("shell", line, true).destructive; });
  (void)sink;

  std::printf("  %-44s %8s     %12s  %7s\n", "", "median", "", "ratio");
  Report("whole-line regex test (anchor)", anchor, anchor);
  Report("ParseShell: commands only", parse, anchor);
  Report("IsDestructive: analysis and every check", judge, anchor);
  Report("Policy::Evaluate, 3 allow and 1 deny rules", evaluate, anchor);

  // Pathological lines: cost per byte at growing sizes.
  struct Kind {
    const char* name;
    std::function<std::string(int)> make;  // a line of about n bytes
  };
  const Kind kinds[] = {
      {"nested substitutions $( … 15 deep (the most read), chained",
       [](int n) {
         std::string one;
         for (int i = 0; i < 15; ++i) one += "$(echo ";
         one += "ls";
         for (int i = 0; i < 15; ++i) one += ")";
         std::string text = "echo";
         while (static_cast<int>(text.size()) < n) text += " " + one;
         return text;
       }},
      {"cd a; repeated, then a write",
       [](int n) {
         std::string text;
         while (static_cast<int>(text.size()) < n) text += "cd a; ";
         return text + "echo x > out";
       }},
      {"one command, redirections >aN",
       [](int n) {
         std::string text = "echo";
         for (int i = 0; static_cast<int>(text.size()) < n; ++i) text += " >a" + std::to_string(i);
         return text;
       }},
  };
  std::printf("\npathological lines (AnalyzeShell; us per KB, ratio to the smallest size of the kind)\n");
  for (const Kind& k : kinds) {
    std::printf("  %s\n", k.name);
    double first = 0;
    for (int size : {1 << 12, 1 << 15, 1 << 18, 1 << 21}) {
      const std::string text = k.make(size);
      // Each call timed on its own: the largest lines take a good part of a second.
      const int reps = std::max(3, 64 / (size >> 12));
      std::vector<double> us;
      for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        sink = perms::AnalyzeShell(text, "/nonexistent/pelk-bench").destructive;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::sort(us.begin(), us.end());
      const Timing t{us[us.size() / 2], us.front()};
      const double per_kb = t.median / (static_cast<double>(text.size()) / 1024);
      if (first == 0) first = per_kb;
      std::printf("    %8zu bytes  %10.1f us  %7.2f us/KB  %5.2fx\n", text.size(), t.median, per_kb, per_kb / first);
    }
  }
  return 0;
}
