/*
 * Checks PtyProcess against real system programs: the tests start a child on its own
 * pseudo-terminal, drive it with typed bytes, a resize or a signal, and judge it by its output,
 * its terminal attributes or its exit status. Where the child must first set itself up, the test
 * waits for a line it prints before typing or resizing. A death by signal is read as 128 plus the
 * signal number.
 */
#include "support/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>

#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}, {"MARK", "env-passed"}};

std::size_t Count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  // Stepping by one also counts overlapping matches: "aa" is found twice in "aaa".
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

PELK_THREADED_SUITE(PtyProcess);
TEST(PtyProcess, RunsAProgramOnItsOwnTerminalWithTheGivenSetup) {
  TempDir dir;
  PtyProcess p(
      {.argv = {"/bin/sh", "-c",
                "stty size; pwd; echo \"$MARK\"; stty -echo; echo ready; read line; echo \"got:$line\"; exit 3"},
       .env = kEnv,
       .cwd = dir.Path(),
       .rows = 30,
       .cols = 100});
  ASSERT_TRUE(p.WaitFor("30 100", kPatience)) << p.Output();
  ASSERT_TRUE(p.WaitFor(dir.Path(), kPatience)) << p.Output();
  ASSERT_TRUE(p.WaitFor("env-passed", kPatience)) << p.Output();
  ASSERT_TRUE(p.WaitFor("ready", kPatience)) << p.Output();
  const TerminalAttributes attrs = p.Attributes();
  EXPECT_FALSE(attrs.Echo());
  EXPECT_TRUE(attrs.Canonical());
  p.Write("hello\r");
  ASSERT_TRUE(p.WaitFor("got:hello", kPatience)) << p.Output();
  EXPECT_EQ(Count(p.Output(), "hello"), 1u) << "echo was off: the typed line must not show";
  EXPECT_EQ(p.Wait(10s), 3);
  // The terminal outlives the program, with the mode it left.
  EXPECT_FALSE(p.Attributes().Echo());
}

TEST(PtyProcess, TheTerminalIsTheControllingOneSoCtrlCInterrupts) {
  PtyProcess p({.argv = {"/bin/cat"}, .env = kEnv});
  p.Write("ping\r");
  ASSERT_TRUE(p.WaitFor("ping\r\nping\r\n", kPatience)) << p.Output();  // the echo, then cat
  p.Write("\x03");
  EXPECT_EQ(p.Wait(10s), 128 + SIGINT);
}

TEST(PtyProcess, ResizeReachesTheProgram) {
  PtyProcess p(
      {.argv = {"/bin/sh", "-c", "trap 'stty size' WINCH; echo armed; while :; do sleep 0.05; done"}, .env = kEnv});
  // The shell prints this after setting the trap; a resize before that would be lost, as SIGWINCH
  // is ignored by default.
  ASSERT_TRUE(p.WaitFor("armed", kPatience)) << p.Output();
  p.Resize(10, 33);
  EXPECT_TRUE(p.WaitFor("10 33", kPatience)) << p.Output();
}

TEST(PtyProcess, WaitTimesOutWhileRunningAndSignalsEndIt) {
  PtyProcess p({.argv = {"/bin/sleep", "30"}, .env = kEnv});
  EXPECT_EQ(p.Wait(50ms), std::nullopt);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 128 + SIGTERM);
  // Waiting again after the end gives the same status, even with no time allowed: 128 + 15 = 143.
  EXPECT_EQ(p.Wait(0ms), 128 + SIGTERM);
}

TEST(PtyProcess, AProgramThatCannotStartThrows) {
  EXPECT_THROW(PtyProcess({.argv = {"/nonexistent/program"}, .env = kEnv}), std::runtime_error);
  TempDir dir;
  // /bin/cat exists, so only the missing working directory can cause this throw.
  EXPECT_THROW(PtyProcess({.argv = {"/bin/cat"}, .env = kEnv, .cwd = dir.Path() + "/missing"}), std::runtime_error);
}

}  // namespace
}  // namespace pelk::testing
