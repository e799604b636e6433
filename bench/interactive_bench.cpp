// Idle interactive start: the time from starting pelk on a pseudo-terminal to
// its first full frame (full-screen interface) and to the line mode's first
// prompt, against a scripted chat service that is never asked anything; and
// the resident memory of the idle full-screen interface. Anchor: the same
// pseudo-terminal start of /bin/true, until its end.
//
//   pelk_interactive_bench <pelk> [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pelk::testing::PtyProcess;
using pelk::testing::PtySpec;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long RssKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pelk> [runs]\n", argv[0]);
    return 2;
  }
  const std::string pelk = std::filesystem::absolute(argv[1]).string();  // started from the workspace
  const int runs = argc > 2 ? std::stoi(argv[2]) : 15;
  const auto patience = std::chrono::seconds(10);
  std::vector<double> anchor, frame, prompt, rss;
  pelk::testing::FakeChat fake;
  pelk::testing::TempDir home, ws;
  auto env = pelk::testing::PelkEnv(home.Path(), fake.BaseUrl());
  for (int i = 0; i < runs; ++i) {
    {
      auto t0 = Clock::now();
      PtyProcess p(PtySpec{.argv = {"/bin/true"}, .env = env, .cwd = ws.Path()});
      if (!p.Wait(patience)) return 1;
      anchor.push_back(Ms(Clock::now() - t0));
    }
    {
      auto full = env;
      full["TERM"] = "xterm-256color";
      auto t0 = Clock::now();
      PtyProcess p(PtySpec{.argv = {pelk}, .env = full, .cwd = ws.Path(), .rows = 40, .cols = 120});
      if (!p.WaitFor("\x1b[?1049h", patience) || !p.WaitFor("\u203a", patience)) {
        std::fprintf(stderr, "no full frame:\n%s\n", p.Output().c_str());
        return 1;
      }
      frame.push_back(Ms(Clock::now() - t0));
      rss.push_back(static_cast<double>(RssKb(p.pid())) / 1024.0);
    }
    {
      auto t0 = Clock::now();
      PtyProcess p(PtySpec{.argv = {pelk}, .env = env, .cwd = ws.Path()});
      if (!p.WaitFor("\u203a ", patience)) {
        std::fprintf(stderr, "no prompt:\n%s\n", p.Output().c_str());
        return 1;
      }
      prompt.push_back(Ms(Clock::now() - t0));
    }
  }
  const double a = Median(anchor);
  std::printf("/bin/true on a pty (anchor)      %7.2f ms\n", a);
  std::printf("first full frame                 %7.2f ms  %.1fx\n", Median(frame), Median(frame) / a);
  std::printf("line mode's first prompt         %7.2f ms  %.1fx\n", Median(prompt), Median(prompt) / a);
  std::printf("idle full-screen resident memory %7.1f MB\n", Median(rss));
  return 0;
}
