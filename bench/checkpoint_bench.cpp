// Checkpoint cost on a 10,000-file, 200 MB workspace: the first checkpoint
// of a session, one when nothing changed (the common case before a shell
// command), one after a single file changed, and a restore of 100 changed
// files. Anchor: `git status --porcelain` on the same tree, committed.
//
//   pelk_checkpoint_bench DIR [RUNS]
//
// DIR is made once (files, then a git repository) and reused.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"

// Builds a fixed tree of files in a git repository once, then prints how long a pelk Recorder
// takes to checkpoint and restore it, as multiples of the median `git status` time. The tree under
// ws and the store beside it are shared by the phases of main, which run in a set order: anchor,
// first checkpoint in a forked child, warm store, unchanged tree, one changed file, restore. Later
// phases rely on the store that earlier ones filled, and a last git checkout puts the tree back
// for the next run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelk::checkpoint::Recorder;

constexpr int kFiles = 10'000;
constexpr std::size_t kFileBytes = 20'000;  // 200 MB in all

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The element at size / 2 is taken:
// the eighth of the default 15, the upper middle one of an even count.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Finds args[0] through PATH, runs it in dir and returns its exit status, or -1 when it could not
// be started or was ended by a signal. Standard output is dropped; standard error still goes where
// the bench's own does.
int Run(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Source-like text that compresses about as real code does.
void MakeTree(const std::string& dir) {
  std::mt19937 rng(42);
  const char* words[] = {"int ",         "return ", "if (",  ") {\n", "}\n", "value",     "count",  "for (",  "; ",
                         "std::string ", "const ",  "auto ", "= ",    "+ 1", "// note\n", "buffer", "result", "\n"};
  for (int i = 0; i < kFiles; ++i) {
    // A hundred files share a directory, so file 250 is src/d2/f250.cc. The restore phase in main
    // counts on this layout.
    std::string path = dir + "/src/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".cc";
    fs::create_directories(fs::path(path).parent_path());
    std::string text;
    text.reserve(kFileBytes);
    while (text.size() < kFileBytes) {
      text += words[rng() % std::size(words)];
      if (rng() % 7 == 0) text += std::to_string(rng());
    }
    // The last word or number may run past the limit; the cut makes each file exactly kFileBytes
    // long.
    text.resize(kFileBytes);
    std::ofstream(path, std::ios::binary) << text;
  }
}

double Time(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return Ms(Clock::now() - start);
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "checkpoint bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pelk_checkpoint_bench DIR [RUNS]\n");
    return 2;
  }
  const std::string root = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::string ws = root + "/ws";
  // Beside the workspace, not in it, so that git does not count the store as part of the tree.
  const std::string store = root + "/store";
  // The marker is written only after the commit has succeeded. A setup that stopped halfway leaves
  // none, and the next run erases DIR whole and starts again.
  if (!fs::exists(root + "/made")) {
    fs::remove_all(root);
    MakeTree(ws);
    Check(Run({"git", "init", "-q"}, ws) == 0, "git init");
    Check(Run({"git", "add", "-A"}, ws) == 0, "git add");
    Check(Run({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "tree"}, ws) == 0, "git commit");
    std::ofstream(root + "/made") << "1\n";
  }
  Run({"git", "status", "--porcelain"}, ws);  // warm the page cache and git's index

  std::vector<double> git;
  // A sample includes starting the git process and waiting for its end, not just the scan of the
  // tree.
  for (int i = 0; i < runs; ++i) git.push_back(Time([&] { Run({"git", "status", "--porcelain"}, ws); }));

  // The first checkpoint of a session, in a child so its peak memory is its own.
  fs::remove_all(store);
  int pipe_fds[2];
  Check(::pipe(pipe_fds) == 0, "pipe");
  pid_t child = ::fork();
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // Opening the recorder stays outside the timed part.
    auto r = Recorder::Open(store, ws, "bench");
    double ms = Time([&] { Check(r && (*r)->Before().has_value(), "first checkpoint"); });
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in kilobytes, as a peak that does not fall, so the difference is how
    // far the child's peak rose: 20,480 becomes 20.0 MB.
    double figures[2] = {ms, static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0};
    (void)::write(pipe_fds[1], figures, sizeof figures);
    ::_exit(0);
  }
  double first[2] = {0, 0};
  ::close(pipe_fds[1]);
  (void)::read(pipe_fds[0], first, sizeof first);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);

  // A later session on the same store (contents already kept: dedup).
  auto opened = Recorder::Open(store, ws, "bench-2");
  Check(opened.has_value(), "open");
  Recorder& r = **opened;
  // This recorder's first checkpoint is timed apart, so the loop below holds only later ones.
  double first_again = Time([&] { Check(r.Before().has_value(), "first checkpoint, store warm"); });

  std::vector<double> unchanged;
  for (int i = 0; i < runs; ++i) unchanged.push_back(Time([&] { Check(r.Before().has_value(), "unchanged"); }));

  std::vector<double> one_changed;
  for (int i = 0; i < runs; ++i) {
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the clock starts. The file grows each time, so no two checkpoints see the same contents.
    std::ofstream(ws + "/src/d0/f0.cc", std::ios::app) << "// " << i << "\n";
    one_changed.push_back(Time([&] { Check(r.Before().has_value(), "one changed"); }));
  }

  std::vector<double> restore;
  // A third of the runs, but at least three: 15 runs give 5 restores.
  for (int i = 0; i < std::max(3, runs / 3); ++i) {
    Check(r.Before().has_value(), "before");
    // Files 100 to 199 are exactly those of directory d1. Opening them for output empties them
    // first, so each holds only the short text until the restore.
    for (int f = 0; f < 100; ++f) std::ofstream(ws + "/src/d1/f" + std::to_string(100 + f) + ".cc") << "gone " << i;
    Check(r.After("bench", "100 files").has_value(), "after");
    restore.push_back(Time([&] {
      auto plan = r.PlanUndo(1);
      // Planning is timed together with applying. The count makes sure that the figure stands for
      // a hundred files and not for a shorter plan.
      Check(plan.has_value() && plan->ready.size() == 100, "plan");
      Check(r.Apply(*plan, false).has_value(), "restore");
    }));
  }
  Run({"git", "checkout", "-q", "--", "."}, ws);  // the tree as committed for the next run

  const double anchor = Median(git);
  std::printf("git status --porcelain (anchor)       %8.2f ms\n", anchor);
  std::printf("first checkpoint of a session         %8.2f ms  (%.1fx anchor), peak memory +%.1f MB\n", first[0],
              first[0] / anchor, first[1]);
  std::printf("first checkpoint, contents kept       %8.2f ms  (%.1fx anchor)\n", first_again, first_again / anchor);
  std::printf("checkpoint, nothing changed           %8.2f ms  (%.2fx anchor)\n", Median(unchanged),
              Median(unchanged) / anchor);
  std::printf("checkpoint, one file changed          %8.2f ms  (%.2fx anchor)\n", Median(one_changed),
              Median(one_changed) / anchor);
  std::printf("restore of 100 changed files          %8.2f ms  (%.2fx anchor)\n", Median(restore),
              Median(restore) / anchor);
  auto bytes = r.StoreBytes();
  // An unknown store size prints as 0.0. The tree's size is the nominal one, 10,000 * 20,000 / 1e6
  // = 200 MB.
  std::printf("store size                            %8.1f MB for %.0f MB of files\n",
              bytes ? static_cast<double>(*bytes) / 1e6 : 0.0, kFiles * kFileBytes / 1e6);
  return 0;
}
