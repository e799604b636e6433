// The line mode driven through a real pseudo-terminal against the fake chat
// service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/pelk_terminal.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = kPatience;

struct Session : PelkTerminal {
  // Reads a workspace file byte for byte, whitespace included. A file that cannot be opened gives
  // an empty string, not an error.
  std::string file(const std::string& name) const {
    std::ifstream in(fs::path(ws.Path()) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The messages of the newest request the fake service received. At least one request must have
  // arrived, so call it only after waiting for an answer.
  json LastSent() const { return json::parse(fake.Requests().back().body)["messages"]; }
};

PELK_THREADED_SUITE(LineModeSession);
TEST(LineModeSession, RequestsShortcutsAndNotes) {
  Session s;
  fs::create_directories(fs::path(s.ws.Path()) / "src");
  std::ofstream(fs::path(s.ws.Path()) / "src/main.cpp") << "int main() {}\n";
  // The two answers serve the two typed requests in order. The shell shortcut and the note in
  // between must not use one up, or the second wait would fail.
  s.fake.Enqueue(FakeChat::Stream("first answer"));
  s.fake.Enqueue(FakeChat::Stream("second answer"));
  s.Start();

  s.pelk->Write("hello there\r");
  ASSERT_TRUE(s.pelk->WaitFor("first answer", kWait)) << s.pelk->Output();
  // Keys typed before the editor takes the terminal would meet its cooked
  // mode, so every step waits for the prompt.
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  EXPECT_EQ(s.LastSent().back()["content"], "hello there");

  s.pelk->Write("!echo hi\r");
  ASSERT_TRUE(s.pelk->WaitFor("Command result added to the conversation.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("#remember this\r");
  ASSERT_TRUE(s.pelk->WaitFor("Noted in PELK.md.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  // The whole file is compared: a heading, a blank line, then the note as a bullet without its
  // leading #.
  EXPECT_EQ(s.file("PELK.md"), "# Project notes\n\n- remember this\n");

  s.pelk->Write("look at @src/main.cpp, please\r");
  ASSERT_TRUE(s.pelk->WaitFor("second answer", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  json sent = s.LastSent();
  // The typed request is the last message, so the shell shortcut's result is expected in the one
  // just before it. It reached the model only with this request.
  std::string context = sent[sent.size() - 2]["content"];
  EXPECT_TRUE(context.starts_with("The user ran a local shell shortcut.")) << context;
  // In the raw string \n is a backslash and an n, since the content holds JSON text in which the
  // newline is escaped.
  EXPECT_NE(context.find(R"("command":"echo hi","exit_code":0,"interrupted":false,"output":"hi\n")"), std::string::npos)
      << context;
  // The typed text stays as it was and the file is appended below it. The comma after the mention
  // is not taken as part of the path.
  EXPECT_EQ(sent.back()["content"],
            "look at @src/main.cpp, please\n\nAttached files:\n--- src/main.cpp ---\nint main() {}\n");

  s.pelk->Write("\x04");  // Ctrl+D on an empty line
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, ACtrlDTypedDuringATurnEndsTheSessionAtTheNextPrompt) {
  Session s;
  // The answer waits until the keys are in; released on every way out.
  struct Release {
    // The handler gets its own copy of the shared future, so it can wait on the promise without
    // referring to this struct.
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
    bool done = false;
    void operator()() {
      // A promise accepts one value; a second set_value would throw, and from the destructor that
      // would end the test program. The flag lets the explicit call and the destructor both run.
      if (!std::exchange(done, true)) promise.set_value();
    }
    // Declared after the session, this object is destroyed before it. When an ASSERT returns
    // early, the waiting handler is thus let go before the fake service is torn down.
    ~Release() { (*this)(); }
  } release;
  s.fake.Respond([released = release.released](const FakeChat::Request&) {
    (void)released.wait_for(kWait);
    return FakeChat::Stream("the answer");
  });
  s.Start();
  s.pelk->Write("go\r");
  // The request has reached the service and its answer is held back, so the turn is certainly
  // under way when the keys are typed.
  ASSERT_TRUE(s.fake.WaitForRequests(1));
  ASSERT_TRUE(s.pelk->Attributes().Canonical()) << "no line is being read during the turn";
  // Searching from this offset keeps a ~ printed earlier, for example in a path, from passing for
  // the echoed mark.
  const std::size_t before = s.pelk->Output().size();
  // The terminal echoes the mark only once it has taken the Ctrl+D before it.
  s.pelk->Write("\x04~");
  ASSERT_TRUE(
      s.pelk->WaitUntil([&](const std::string& out) { return out.find('~', before) != std::string::npos; }, kWait))
      << s.pelk->Output();
  release();
  ASSERT_TRUE(s.pelk->WaitFor("the answer", kWait)) << s.pelk->Output();
  EXPECT_EQ(s.pelk->Wait(kWait), 0) << s.pelk->Output();
}

TEST(LineModeSession, CtrlCInterruptsAStreamThenEndsTheSessionAtThePrompt) {
  Session s;
  // No Done chunk is scripted after the text, so the turn is still open when Ctrl+C arrives.
  s.fake.Enqueue({.chunks = {FakeChat::text("partial words\n")}, .stall = true});
  s.Start();
  EXPECT_FALSE(s.pelk->Attributes().Canonical()) << "raw while the editor reads";
  s.pelk->Write("go\r");
  ASSERT_TRUE(s.pelk->WaitFor("partial words", kWait)) << s.pelk->Output();
  s.pelk->Write("\x03");
  ASSERT_TRUE(s.pelk->WaitFor("Interrupted. The partial answer stays in the conversation.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait)) << "the prompt returns";
  // The same key has a second meaning here: with no turn running it ends the session, and with
  // status 0, not as a death by SIGINT.
  s.pelk->Write("\x03");
  EXPECT_EQ(s.pelk->Wait(kWait), 0) << s.pelk->Output();
  // A fresh terminal's modes are what the session must leave behind.
  Pty fresh(24, 80);
  EXPECT_EQ(s.pelk->Attributes(), fresh.Attributes()) << "the terminal is restored";
}

TEST(LineModeSession, CtrlCAtAQuestionAnswersNoAndInterruptsAtOnce) {
  // Either tool would create the file "made" if it ran, so one check on that file serves both
  // rounds.
  for (std::string tool : {"write_file", "shell"}) {
    Session s;
    const std::string args = tool == "shell" ? R"({"command":"touch made"})" : R"({"path":"made","content":"x"})";
    s.fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c0", tool, args), FakeChat::Done()}});
    s.Start();
    s.pelk->Write("make it\r");
    ASSERT_TRUE(s.pelk->WaitFor("Run " + tool + "?", kWait)) << s.pelk->Output();
    // The y is typed without Enter, so it is not yet an answer. The Ctrl+C after it must win and
    // the tool must not run.
    s.pelk->Write("y");
    s.pelk->Write("\x03");
    ASSERT_TRUE(s.pelk->WaitFor("Interrupted.", kWait)) << tool << s.pelk->Output();
    ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait)) << "the prompt returns without an Enter";
    // An empty line brings a new prompt and sends nothing to the model, so the request count below
    // stays at 1.
    s.pelk->Write("\r");
    ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
    EXPECT_FALSE(fs::exists(fs::path(s.ws.Path()) / "made")) << tool;
    // The one request is "make it". Had the turn gone on after the question, a second one would
    // have carried the tool's result.
    EXPECT_EQ(s.fake.Requests().size(), 1u) << tool << ": nothing more was asked of the model";
    // Typed text, unlike a Ctrl+D, survives reaching the terminal while the
    // empty line above may still be handled.
    s.pelk->Write("/exit\r");
    EXPECT_EQ(s.pelk->Wait(kWait), 0);
  }
}

TEST(LineModeSession, ShortcutsReportTheirEndAndTheModelSeesIt) {
  Session s;
  s.Start();
  // The exit ends only the shell that runs the command; the session goes on and reports the
  // status.
  s.pelk->Write("!exit 3\r");
  ASSERT_TRUE(s.pelk->WaitFor("(exit 3)", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("!touch started; sleep 60\r");
  // Ctrl+C only once the command runs: its output shows only at its end, so
  // the file it makes is the sign.
  const fs::path started = fs::path(s.ws.Path()) / "started";
  ASSERT_TRUE(pelk::testing::Eventually([&] { return fs::exists(started); }, kWait));
  s.pelk->Write("\x03");
  ASSERT_TRUE(s.pelk->WaitFor("Interrupted. The partial answer stays in the conversation.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.fake.Enqueue(FakeChat::Stream("seen"));
  s.pelk->Write("what happened\r");
  ASSERT_TRUE(s.pelk->WaitFor("seen", kWait)) << s.pelk->Output();
  json sent = s.LastSent();
  // The shortcuts' results follow message 0 in the order they were run, ahead of the new question:
  // "exit 3" at 1, the interrupted command at 2.
  std::string first = sent[1]["content"], second = sent[2]["content"];
  EXPECT_NE(first.find(R"("command":"exit 3","exit_code":3,"interrupted":false)"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("interrupted":true)"), std::string::npos) << second;
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("\x04");
  ASSERT_TRUE(s.pelk->WaitFor("Happy building.", kWait)) << "the parting line";
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, LoginHintsAfterAMissingOrRejectedToken) {
  Session missing;
  missing.env.erase("PELK_API_KEY");
  // Started directly and not through Start(), because without a token the program is expected to
  // print the hint and exit with 1.
  PtyProcess refused({.argv = {PelkBinary()}, .env = missing.env, .cwd = missing.ws.Path()});
  EXPECT_TRUE(refused.WaitFor("CODE3-0001", kWait)) << refused.Output();
  EXPECT_TRUE(refused.WaitFor("Run `pelk login` to connect your Tessoly account.", kWait)) << refused.Output();
  EXPECT_EQ(refused.Wait(kWait), 1);

  Session rejected;
  // Unlike a missing token, one the service rejects with 401 does not end the program: the hint
  // appears, the prompt returns and Ctrl+D still exits with 0.
  rejected.fake.Enqueue(FakeChat::Failure(401, ""));
  rejected.Start();
  rejected.pelk->Write("hi\r");
  ASSERT_TRUE(rejected.pelk->WaitFor("CODE3-0002", kWait)) << rejected.pelk->Output();
  ASSERT_TRUE(rejected.pelk->WaitFor("Run `pelk login` to connect your Tessoly account.", kWait))
      << rejected.pelk->Output();
  ASSERT_TRUE(rejected.pelk->WaitFor("\u203a ", kWait));
  rejected.pelk->Write("\x04");
  EXPECT_EQ(rejected.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, NoColorIsHonouredFromTheStart) {
  for (bool no_color : {false, true}) {
    Session s;
    // Both rounds get the same terminal type, which leaves NO_COLOR as the only difference between
    // them.
    s.env["TERM"] = "xterm";
    if (no_color) s.env["NO_COLOR"] = "";
    s.Start({"--plain"});
    s.pelk->Write("\x04");
    EXPECT_TRUE(s.pelk->WaitFor("Happy building.", kWait));
    EXPECT_EQ(s.pelk->Wait(kWait), 0);
    const std::string out = s.pelk->Output();
    EXPECT_EQ(out.find("\x1b[1mPelk Code"), no_color ? std::string::npos : out.find("\x1b[1mPelk Code")) << out;
    // With colour on, escape sequences break up the banner, so it can be found as one unbroken
    // string only when colour is off.
    EXPECT_EQ(out.find("Pelk Code 1.4.0 \u00b7 Tessoly") != std::string::npos, no_color) << out;
    // This sequence switches on dim text. It must show up in the coloured round and be absent in
    // the other.
    EXPECT_EQ(out.find("\x1b[2m") != std::string::npos, !no_color) << out;
  }
}

TEST(LineModeSession, PlanModeRefusesShortcuts) {
  Session s;
  s.Start({"--plan"});
  s.pelk->Write("!touch made\r");
  ASSERT_TRUE(s.pelk->WaitFor("Plan mode blocked !command until the plan is approved.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("#note\r");
  ASSERT_TRUE(s.pelk->WaitFor("Plan mode blocked #note until the plan is approved.", kWait)) << s.pelk->Output();
  // The refusal messages alone would not prove that nothing ran, so the files the command and the
  // note would have made are checked too.
  EXPECT_FALSE(fs::exists(fs::path(s.ws.Path()) / "made"));
  EXPECT_FALSE(fs::exists(fs::path(s.ws.Path()) / "PELK.md"));
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, SlashCommandsHelpModelResumeAndExit) {
  Session s;
  // A saved session of this workspace to come back to.
  s.fake.Enqueue(FakeChat::Stream("earlier answer"));
  // Run to its end with the same home and workspace before the terminal session starts, so its
  // conversation is already saved when /resume lists the sessions. It also uses up the first
  // scripted answer.
  auto earlier = RunProcess({.argv = {PelkBinary(), "exec", "the earlier question"},
                             .env = PelkEnv(s.home.Path(), s.fake.BaseUrl()),
                             .cwd = s.ws.Path()});
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  s.Start();

  s.pelk->Write("/help\r");
  ASSERT_TRUE(s.pelk->WaitFor("#note        save a note to PELK.md", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("/model other\r");
  ASSERT_TRUE(s.pelk->WaitFor("Model: other", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.fake.Enqueue(FakeChat::Stream("with the other model"));
  s.pelk->Write("next\r");
  ASSERT_TRUE(s.pelk->WaitFor("with the other model", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  // The new model must be used by the very next request and also be written to the user's
  // configuration, where later sessions find it.
  EXPECT_EQ(json::parse(s.fake.Requests().back().body)["model"], "other");
  std::ifstream config(s.home.Path() + "/.config/pelk-code/config.json");
  EXPECT_EQ(json::parse(config)["model"], "other");

  // Sessions are numbered from 1, so 0 is below the range, 99 is past the end and x is no number.
  // All three get the same usage line.
  for (const char* bad : {"/resume 0\r", "/resume 99\r", "/resume x\r"}) {
    s.pelk->Write(bad);
    ASSERT_TRUE(s.pelk->WaitFor("CODE1-0001 \u00b7 usage: /resume [N]", kWait)) << bad << s.pelk->Output();
    ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  }
  s.pelk->Write("/resume\r");
  ASSERT_TRUE(s.pelk->WaitFor("Saved sessions", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("the earlier question", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("Resume one with /resume N.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  // The newest session is this one; the earlier one is second.
  s.pelk->Write("/resume 2\r");
  ASSERT_TRUE(s.pelk->WaitFor("Resumed the selected session (3 messages).", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.fake.Enqueue(FakeChat::Stream("continued"));
  s.pelk->Write("and then\r");
  ASSERT_TRUE(s.pelk->WaitFor("continued", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  json sent = s.LastSent();
  // The three resumed messages plus the one just typed make four. The "next" exchange of the
  // session that was left must not be among them.
  ASSERT_EQ(sent.size(), 4u) << sent.dump();
  EXPECT_EQ(sent[1]["content"], "the earlier question");
  EXPECT_EQ(sent[2]["content"], "earlier answer");

  s.pelk->Write("/exit\r");
  ASSERT_TRUE(s.pelk->WaitFor("Happy building.", kWait)) << s.pelk->Output();
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, WithoutATerminalInteractiveModeRefuses) {
  TempDir home;
  // RunProcess captures the output instead of providing a terminal, which is the condition the
  // program has to refuse.
  auto r = RunProcess({.argv = {PelkBinary()}, .env = PelkEnv(home.Path())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CODE1-0003 \u00b7 Interactive mode needs a terminal."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pelk::testing
