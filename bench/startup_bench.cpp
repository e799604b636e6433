// Start-up: pelk --version and pelk --help against /bin/true, in pairs (one
// run of each, back to back, so that both see the same machine load), the
// median of the pairs' ratios printed with each side's median time.
//
//   pelk_startup_bench <pelk> [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawning `argv` (output to /dev/null) to collecting it.
double Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pelk> [runs]\n", argv[0]);
    return 2;
  }
  const std::string pelk = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 40;
  for (const char* flag : {"--version", "--help"}) {
    std::vector<double> anchor, ours, ratio;
    for (int i = 0; i < 5; ++i) (void)Run({pelk, flag});  // warm the page cache
    for (int i = 0; i < runs; ++i) {
      double a = Run({"/bin/true"});
      double b = Run({pelk, flag});
      anchor.push_back(a);
      ours.push_back(b);
      ratio.push_back(b / a);
    }
    std::printf("pelk %-9s %6.2f ms, /bin/true %5.2f ms: ratio %.2fx (median of %d pairs)\n", flag, Median(ours),
                Median(anchor), Median(ratio), runs);
  }
  return 0;
}
