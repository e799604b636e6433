// Nothing a shell command starts outlives its job, whichever way the job or
// pelk ends: the real pelk runs a model's shell call that leaves every kind of
// straggler behind, and each way of ending is tried on it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each straggler writes its pid to a file of its own, named after its kind.
// Their output goes elsewhere so that the job's output ends with the shell.
const char* const kKinds[] = {"background", "setsid", "setsid-env-i", "double-fork-setsid-env-i", "ignores-term"};

std::string StragglersScript(const std::string& d, bool end_by_itself) {
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  std::string script = "sleep 1000" + quiet + " & echo $! > " + d + "/background\n" +                   //
                       "setsid sh -c 'echo $$ > " + d + "/setsid; exec sleep 1000'" + quiet + " &\n" +  //
                       "setsid env -i /bin/sh -c 'echo $$ > " + d + "/setsid-env-i; exec /bin/sleep 1000'" + quiet +
                       " &\n" + "( setsid env -i /bin/sh -c 'echo $$ > " + d +
                       "/double-fork-setsid-env-i; exec /bin/sleep 1000'" + quiet + " & )\n" +  //
                       "sh -c 'trap \"\" TERM; echo $$ > " + d + "/ignores-term; exec sleep 1000'" + quiet + " &\n";
  // The shell ends (or waits to be ended) only once every straggler is there.
  script += "until";
  for (const char* kind : kKinds) script += std::string(" [ -s ") + d + "/" + kind + " ] &&";
  script += " true; do sleep 0.01; done\n";
  script += end_by_itself ? "echo all-started\n" : "exec sleep 1000\n";
  return script;
}

// The pid in `path` once it is there, -1 when it never came.
pid_t ReadPid(const std::string& path) {
  std::string text = ReadText(path);
  return !text.empty() && text.back() == '\n' ? static_cast<pid_t>(std::stol(text)) : -1;
}

bool AllStarted(const std::string& d, std::stop_token stop) {
  return Eventually(
      [&] { return std::ranges::all_of(kKinds, [&](const char* kind) { return ReadPid(d + "/" + kind) > 0; }); },
      kPatience, stop);
}

// Every straggler is gone: at once, or, for a pelk that could do nothing
// (SIGKILL), once its supervisors have noticed.
void ExpectNoSurvivor(const std::string& d, const std::string& ending, bool at_once) {
  for (const char* kind : kKinds) {
    pid_t pid = ReadPid(d + "/" + kind);
    ASSERT_GT(pid, 0) << ending << ": " << kind << " never started";
    if (!at_once) (void)Eventually([&] { return !ProcAlive(pid); });
    EXPECT_FALSE(ProcAlive(pid)) << ending << ": " << kind << " (pid " << pid << ") survived";
  }
}

FakeChat::Reply ShellCall(const std::string& script, int timeout_seconds) {
  json args{{"command", script}};
  if (timeout_seconds > 0) args["timeout_seconds"] = timeout_seconds;
  FakeChat::Reply r;
  r.chunks = {FakeChat::ToolCall(0, "c0", "shell", args.dump()), FakeChat::Done()};
  return r;
}

PELK_THREADED_SUITE(Containment);
TEST(Containment, NoStragglerOutlivesItsJob) {
  struct Ending {
    std::string name;
    bool end_by_itself = false;
    int timeout_seconds = 0;
    int signal = 0;  // sent to pelk once every straggler is there
    int status = 0;  // pelk's exit status
  };
  // Every ending but SIGKILL is pelk's own doing, done before it exits.
  const Ending endings[] = {
      {.name = "normal end", .end_by_itself = true},
      {.name = "time-out", .timeout_seconds = 2},
      {.name = "Ctrl+C", .signal = SIGINT},
      {.name = "SIGTERM to pelk", .signal = SIGTERM, .status = 128 + SIGTERM},
      {.name = "SIGKILL to pelk", .signal = SIGKILL, .status = 128 + SIGKILL},
  };
  for (const Ending& e : endings) {
    FakeChat fake;
    TempDir home, ws, pids;
    fake.Enqueue(ShellCall(StragglersScript(pids.Path(), e.end_by_itself), e.timeout_seconds));
    fake.Enqueue(FakeChat::Stream("done"));
    ProcessSpec launch{.argv = {PelkBinary(), "--full-auto", "exec", "--json", "go"},
                       .env = PelkEnv(home.Path(), fake.BaseUrl()),
                       .cwd = ws.Path()};
    if (e.signal != 0) {
      launch.signal = e.signal;
      launch.signal_when = [&](std::stop_token stop) { return AllStarted(pids.Path(), stop); };
    }
    ProcessResult r = RunProcess(launch);
    EXPECT_EQ(r.status, e.status) << e.name << "\n" << r.err;
    ExpectNoSurvivor(pids.Path(), e.name, e.signal != SIGKILL);
    if (e.signal == 0) {
      // The shell's result went back to the model: the job really ran to its end.
      ASSERT_EQ(fake.Requests().size(), 2u) << e.name;
      std::string sent = json::parse(fake.Requests()[1].body)["messages"].back()["content"];
      EXPECT_NE(sent.find(e.end_by_itself ? "all-started" : "timed out"), std::string::npos) << e.name << sent;
    }
  }
}

TEST(Containment, AClosedTerminalEndsTheJobsBeforePelkExits) {
  FakeChat fake;
  TempDir home, ws, pids;
  fake.Enqueue(ShellCall(StragglersScript(pids.Path(), false), 0));
  PtyProcess pelk(PtySpec{.argv = {PelkBinary(), "--full-auto", "exec", "go"},
                          .env = PelkEnv(home.Path(), fake.BaseUrl()),
                          .cwd = ws.Path()});
  ASSERT_TRUE(AllStarted(pids.Path(), {})) << pelk.Output();
  pelk.Hangup();
  EXPECT_EQ(pelk.Wait(kPatience), 128 + SIGHUP);
  ExpectNoSurvivor(pids.Path(), "SIGHUP", true);
}

// A job that kills or stops its own supervisor after leaving a daemon outside
// its session: pelk ends the job at once (well within its time-out), the
// daemon with it, and tells the model the command failed. Unsandboxed: the
// sandbox's signal scoping (where the kernel has it) refuses the signal itself.
TEST(Containment, AJobThatKillsOrStopsItsSupervisorIsEndedAsAFailure) {
  for (const char* attack : {"kill -KILL", "kill -STOP"}) {
    FakeChat fake;
    TempDir home, ws, pids;
    const std::string d = pids.Path();
    const std::string script = "setsid sh -c 'echo $$ > " + d +
                               "/setsid; exec sleep 1000' </dev/null >/dev/null 2>&1 &\n" + "until [ -s " + d +
                               "/setsid ]; do sleep 0.01; done\n" + attack + " $PPID\nexec sleep 1000\n";
    fake.Enqueue(ShellCall(script, 3));
    fake.Enqueue(FakeChat::Stream("done"));
    ProcessResult r = RunProcess({.argv = {PelkBinary(), "--full-auto", "--sandbox", "off", "exec", "--json", "go"},
                                  .env = PelkEnv(home.Path(), fake.BaseUrl()),
                                  .cwd = ws.Path()});
    EXPECT_EQ(r.status, 0) << attack << "\n" << r.err;
    pid_t daemon = ReadPid(d + "/setsid");
    ASSERT_GT(daemon, 0) << attack;
    EXPECT_FALSE(ProcAlive(daemon)) << attack << ": the daemon survived";
    ASSERT_EQ(fake.Requests().size(), 2u) << attack;
    std::string sent = json::parse(fake.Requests()[1].body)["messages"].back()["content"];
    EXPECT_NE(sent.find("CODE2-0091"), std::string::npos) << attack << ": " << sent;
    EXPECT_EQ(sent.find("timed out"), std::string::npos) << attack << ": " << sent;
  }
}

TEST(Containment, SigtermPutsTheTerminalBack) {
  FakeChat fake;
  TempDir home, ws;
  PtyProcess pelk(PtySpec{.argv = {PelkBinary()}, .env = PelkEnv(home.Path(), fake.BaseUrl()), .cwd = ws.Path()});
  ASSERT_TRUE(pelk.WaitFor("\u203a ", kPatience)) << pelk.Output();
  ASSERT_FALSE(pelk.Attributes().Canonical()) << "the prompt reads raw keys";
  pelk.Signal(SIGTERM);
  EXPECT_EQ(pelk.Wait(kPatience), 128 + SIGTERM);
  TerminalAttributes after = pelk.Attributes();
  EXPECT_TRUE(after.Canonical());
  EXPECT_TRUE(after.Echo());
  EXPECT_TRUE(after.signal_keys());
}

}  // namespace
}  // namespace pelk::testing
