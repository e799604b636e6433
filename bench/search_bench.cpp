// Times the grep, glob and shell tools against programs that do the same job,
// and prints medians side by side. Nothing is asserted.
//
//   pelk_search_bench grep ROOT REGEX RUNS    grep tool vs rg -j1 -n --max-filesize 2M
//   pelk_search_bench glob ROOT PATTERN FD_GLOB RUNS   glob tool vs fdfind -j1 -g
//   pelk_search_bench shell RUNS              shell tool running `true` vs posix_spawn of /bin/sh -c true
//   pelk_search_bench read ROOT FILE RUNS     read_file (opened beneath the root) vs open + read by path

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "tools/fs.hpp"
#include "tools/search.hpp"
#include "tools/shell.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Medians {
  double ours = 0, theirs = 0;          // microseconds
  double ours_min = 0, theirs_min = 0;  // the quickest runs, less disturbed by a busy machine
};

// Times the two sides alternately, so that a change in the machine's load
// falls on both alike.
Medians MedianMicros(int runs, const std::function<void()>& ours, const std::function<void()>& theirs) {
  std::vector<double> a, b;
  auto time = [](const std::function<void()>& body) {
    auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (int i = 0; i < runs; ++i) {
    a.push_back(time(ours));
    b.push_back(time(theirs));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2], a.front(), b.front()};
}

// Runs argv with its output read through a pipe (some tools stop at the first
// match when they see /dev/null) and returns the number of output lines.
long RunExternal(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  long lines = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) lines += std::count(buf, buf + n, '\n');
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return lines;
}

pelk::tools::Args ArgsOf(const std::string& key, const std::string& value) {
  std::string json = "{\"" + key + "\":\"";
  for (char c : value) {
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  return *pelk::tools::ParseArgs(json + "\"}");
}

// "N lines" for a tool's result; its sentence for no result counts as none.
std::string Lines(const std::string& content) {
  if (content == "No matches." || content == "No files matched.") return "0 lines";
  return std::to_string(std::count(content.begin(), content.end(), '\n') + 1) + " lines";
}

void Report(const char* ours, const std::string& summary, const char* theirs, long their_lines, const Medians& m) {
  std::printf("  %-30s %9.1f ms  (min %7.1f)  %s\n", ours, m.ours / 1000, m.ours_min / 1000, summary.c_str());
  std::printf("  %-30s %9.1f ms  (min %7.1f)  %ld lines\n", theirs, m.theirs / 1000, m.theirs_min / 1000, their_lines);
  std::printf("  %-30s %9.2fx    (min %6.2fx)\n", "ratio (tool / other)", m.ours / m.theirs, m.ours_min / m.theirs_min);
}

pelk::tools::Workspace WorkspaceAt(const char* root) {
  auto ws = pelk::tools::NewWorkspace(root, false);
  if (!ws) {
    std::fprintf(stderr, "%s\n", ws.error().text().c_str());
    std::exit(1);
  }
  return *ws;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "grep" && argc == 5) {
    auto ws = WorkspaceAt(argv[2]);
    auto args = ArgsOf("pattern", argv[3]);
    int runs = std::atoi(argv[4]);
    std::string summary;
    long lines = 0;
    Medians m = MedianMicros(
        runs, [&] { summary = Lines(pelk::tools::Grep(ws, {}, args)->content); },
        [&] { lines = RunExternal({"rg", "-j1", "-n", "--max-filesize", "2M", argv[3], ws.root}); });
    std::printf("grep /%s/ over %s, median of %d runs\n", argv[3], argv[2], runs);
    Report("grep tool", summary, "rg -j1 -n --max-filesize 2M", lines, m);
    return 0;
  }
  if (mode == "glob" && argc == 6) {
    auto ws = WorkspaceAt(argv[2]);
    auto args = ArgsOf("pattern", argv[3]);
    int runs = std::atoi(argv[5]);
    std::string summary;
    long lines = 0;
    Medians m = MedianMicros(
        runs, [&] { summary = Lines(pelk::tools::Glob(ws, {}, args)->content); },
        [&] { lines = RunExternal({"fdfind", "-j1", "-g", argv[4], ws.root}); });
    std::printf("glob %s over %s, median of %d runs\n", argv[3], argv[2], runs);
    Report("glob tool", summary, (std::string("fdfind -j1 -g '") + argv[4] + "'").c_str(), lines, m);
    return 0;
  }
  if (mode == "shell" && argc == 3) {
    int runs = std::atoi(argv[2]);
    pelk::tools::Workspace ws{"/tmp", false};
    auto args = ArgsOf("command", "true");
    std::string summary;
    Medians m = MedianMicros(
        runs, [&] { summary = pelk::tools::Shell(ws, {}, {}, args)->content; },
        [&] {
          const char* sh_argv[] = {"/bin/sh", "-c", "true", nullptr};
          pid_t pid = 0;
          if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh_argv), environ) == 0) {
            ::waitpid(pid, nullptr, 0);
          }
        });
    std::printf("shell `true`, median of %d runs\n", runs);
    std::printf("  %-30s %9.0f us  (min %7.0f)  %s\n", "shell tool", m.ours, m.ours_min, summary.c_str());
    std::printf("  %-30s %9.0f us  (min %7.0f)\n", "posix_spawn /bin/sh -c true", m.theirs, m.theirs_min);
    std::printf("  %-30s %9.0f us  (min %7.0f)  ratio %.2fx (min %.2fx)\n", "overhead", m.ours - m.theirs,
                m.ours_min - m.theirs_min, m.ours / m.theirs, m.ours_min / m.theirs_min);
    return 0;
  }
  if (mode == "read" && argc == 5) {
    auto ws = WorkspaceAt(argv[2]);
    auto args = ArgsOf("path", argv[3]);
    const std::string path = ws.root + "/" + argv[3];
    int runs = std::atoi(argv[4]);
    std::size_t ours = 0, theirs = 0;
    Medians m = MedianMicros(
        runs, [&] { ours = pelk::tools::ReadFile(ws, {}, args)->content.size(); },
        [&] {
          pelk::platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
          theirs = pelk::platform::ReadBounded(fd.get(), 1 << 20)->size();
        });
    std::printf("read_file %s in %s, median of %d runs\n", argv[3], argv[2], runs);
    std::printf("  %-30s %9.1f us  (min %7.1f)  %zu bytes with header\n", "read_file tool", m.ours, m.ours_min, ours);
    std::printf("  %-30s %9.1f us  (min %7.1f)  %zu bytes\n", "open + read by path", m.theirs, m.theirs_min, theirs);
    std::printf("  %-30s %9.2fx    (min %6.2fx)\n", "ratio (tool / other)", m.ours / m.theirs,
                m.ours_min / m.theirs_min);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s grep ROOT REGEX RUNS | glob ROOT PATTERN FD_GLOB RUNS | shell RUNS | read ROOT FILE RUNS\n",
               argv[0]);
  return 2;
}
