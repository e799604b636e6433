// Skill discovery of 1,000 skills, each with a 20-line frontmatter, in a
// project's .pelk/skills, with a warm file cache: the lenient discovery a run
// does at start-up (only frontmatters are read, each decoded and validated).
// Anchor: `find -name SKILL.md` over the same tree, which only lists it.
//
//   pelk_skills_bench DIR [RUNS]
//
// DIR is made once and reused.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skills/skills.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets the tree's size, the name main looks for and the count it expects. After raising it, main
// writes the tree again, as the last skill is missing. After lowering it to 500, an old tree is
// kept because skill-499 exists, discovery still finds 1000, and the count test stops the run; a
// fresh DIR is needed.
constexpr int kSkills = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system time used so far by this process or, with `children`, by
// its waited-for children: a figure the load of a shared machine leaves alone.
double CpuMs(bool children) {
  rusage u{};
  getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &u);
  // Joins whole seconds and microseconds into milliseconds: 1 s and 250000 us give 1250.
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Takes its own copy, so sorting leaves the caller's samples in run order. The vector must not be
// empty; 15 samples give index 7, the eighth smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the skills in rising order, so the last directory appears only once the earlier skills
// are done. Running it over a partial tree is harmless: existing directories are kept and files
// are overwritten. The 4000-byte body makes each file much longer than its frontmatter.
void MakeTree(const fs::path& skills) {
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    fs::create_directories(skills / name / "references");
    std::ofstream out(skills / name / "SKILL.md");
    out << "---\nname: " << name << "\n"
        << "description: Handles the " << i << "th kind of task with care and a repeatable workflow.\n"
        << "license: MIT\ncompatibility: needs a POSIX shell\n"
        << "allowed-tools:\n  - Read\n  - Grep\n  - Bash(git log:*)\n"
        << "context: ''\nsubagent: false\n"
        << "metadata:\n  version: 1.2\n  owners: [ann, bo]\n  tags:\n    - docs\n    - review\n"
        << "  nested: {a: 1, b: [x, y]}\n  notes: \"quoted text\"\n  flag: true\n  maintainer: ann@example.test\n"
        << "---\n\n# Instructions\n\n"
        << std::string(4000, 'x') << "\n";
    std::ofstream(skills / name / "references/guide.md") << "guide\n";
  }
}

// Returns find's exit status, or -1 if it could not be started or was ended by a signal. Its
// listing goes to /dev/null, so printing to a terminal adds nothing to the time.
int Find(const std::string& dir) {
  std::vector<std::string> args = {"find", dir, "-name", "SKILL.md"};
  std::vector<char*> argv;
  // argv only points into the strings of args, so args must stay alive and unchanged until the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Besides fetching the status, this wait adds the child's CPU time to what RUSAGE_CHILDREN
  // reports. Without it main's reading after Find would miss this run.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path ws = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const fs::path skills = ws / ".pelk/skills";
  // The presence of the last skill's directory stands for a whole tree, which saves writing it
  // again on later runs.
  if (!fs::exists(skills / ("skill-" + std::to_string(kSkills - 1)))) MakeTree(skills);
  const std::vector<pelk::skills::Root> roots = pelk::skills::Roots("", ws.string());

  // Warm the cache (and load the YAML library) before timing.
  pelk::skills::Discovery warm = pelk::skills::DiscoverLenient(roots);
  // Timing goes ahead only if discovery gives exactly the expected skills without problems;
  // otherwise the figures would describe a different amount of work.
  if (warm.catalog.size() != kSkills || !warm.problems.empty()) {
    std::fprintf(stderr, "discovery found %zu skills and %zu problems\n", warm.catalog.size(), warm.problems.size());
    if (!warm.problems.empty()) std::fprintf(stderr, "%s\n", warm.problems[0].text().c_str());
    return 1;
  }
  (void)Find(skills.string());

  std::vector<double> discover, find, listing, discover_cpu, find_cpu;
  // Discovery and find take turns in each round, so a change in the machine's load falls on both.
  // The CPU readings lie outside the wall-clock ones, which keeps the cost of getrusage out of the
  // elapsed times.
  for (int i = 0; i < runs; ++i) {
    double cpu = CpuMs(false);
    Clock::time_point t0 = Clock::now();
    pelk::skills::Discovery found = pelk::skills::DiscoverLenient(roots);
    discover.push_back(Ms(Clock::now() - t0));
    discover_cpu.push_back(CpuMs(false) - cpu);
    t0 = Clock::now();
    // Timed apart from discovery, on the catalog just found, so the ratio to find covers discovery
    // alone.
    pelk::skills::BoundedListing bounded = pelk::skills::BoundedPromptListing(found.catalog);
    listing.push_back(Ms(Clock::now() - t0));
    if (bounded.text.empty()) return 1;
    // Discovery runs in this process but find is a child, so the counter switches to that of the
    // children.
    cpu = CpuMs(true);
    t0 = Clock::now();
    if (Find(skills.string()) != 0) return 1;
    find.push_back(Ms(Clock::now() - t0));
    find_cpu.push_back(CpuMs(true) - cpu);
  }
  const double d = Median(discover), f = Median(find);
  std::printf("discovery of %d skills (20-line frontmatter)  %8.2f ms  (median of %d)\n", kSkills, d, runs);
  std::printf("find -name SKILL.md (anchor)                  %8.2f ms\n", f);
  std::printf("ratio discovery / find                        %8.2f\n", d / f);
  const double dc = Median(discover_cpu), fc = Median(find_cpu);
  // find's CPU time can read as zero where the system's accounting is coarse; the ratio is then
  // printed as 0.00 instead of dividing by zero.
  std::printf("CPU time (user + system): discovery %.2f ms, find %.2f ms, ratio %.2f\n", dc, fc,
              fc > 0 ? dc / fc : 0.0);
  std::printf("bounded prompt listing of the %d             %8.2f ms\n", kSkills, Median(listing));
  return 0;
}
