/*
 * Drives a real TuiModel by passing messages straight to Update and checks the state, the frames
 * and the commands that come back. No program loop runs, so a test stands in for it: it sends
 * BridgeReadyMsg first, delivers a wake whenever something was reported through the bridge, and
 * runs a returned command only when it wants its effect. Worker threads appear only where
 * questions are asked, and they reach the model through the bridge while the test thread alone
 * calls Update. The last test compares cached frames with freshly drawn ones over seeded random
 * sessions.
 */
#include "cli/tui/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "cli/tui/view.hpp"
#include "i18n/i18n.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"

#include "support/agent_harness.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::cli::tui {
namespace {

using ui::term::KeyMsg;
using ui::term::Msg;

// The text stays empty unless given, so a key made this way is known to Update by its name alone.
// Text for the composer goes through Type instead.
KeyMsg Key(std::string name, std::string text = {}) { return KeyMsg{.name = std::move(name), .text = std::move(text)}; }

Event Ev(Event::Kind kind, std::string text = {}) { return Event{.kind = kind, .text = std::move(text)}; }

// A model over a real agent (the fake chat service behind it), driven by
// calling Update directly. Commands are not run unless a test runs them.
class Tui : public ::testing::Test {
 protected:
  // The harness's UI is replaced by one over bridge_ before the runtime copies it and before the
  // agent is asked for its own. That way what the agent reports lands in the same bridge the model
  // drains.
  Tui() : harness_(agent::Mode::kAsk, true, ui::Answer::kNo, {"read_file", "write_file", "shell"}) {
    harness_.deps.ui = ui::UI::NewWithBackend(bridge_);
    workspace_.root = ws_.Path();
    runtime_ = std::make_unique<runtime::Runtime>(
        runtime::Parts{.client = harness_.deps.client,
                       .ui = harness_.deps.ui,
                       .workspace = std::make_shared<const tools::Workspace>(workspace_)});
    model_ = std::make_unique<TuiModel>(ModelParts{.agent = harness_.agent(),
                                                   .runtime = *runtime_,
                                                   .ui = harness_.agent().ui(),
                                                   .bridge = bridge_,
                                                   .workspace = workspace_,
                                                   .cfg = cfg_});
    // The model gets a window size before any test draws or scrolls; 80 by 24 is what a test sees
    // until it sends another size.
    Update(ui::term::WindowSizeMsg{80, 24});
  }

  std::vector<ui::term::Cmd> Update(const Msg& msg) { return model_->Update(msg); }
  const TuiModel::State& S() const { return model_->state(); }
  std::vector<BlockKind> Kinds() const {
    std::vector<BlockKind> out;
    for (const Block& b : S().blocks) out.push_back(b.kind);
    return out;
  }
  // Until this message arrives, a question asked through the bridge is answered kNo at once
  // instead of waiting for a key.
  void Ready() { (void)Update(BridgeReadyMsg{}); }
  // The text arrives as one paste and goes in at the cursor, so a test can place it by sending a
  // movement key first. It does not submit; that takes a separate Enter.
  void Type(std::string_view text) { (void)Update(ui::term::PasteMsg{std::string(text)}); }
  // Submits a request and leaves its command unrun: the model is busy.
  void Busy() {
    // Expects an idle model with an empty composer, or the Enter would queue the text or submit
    // something else. The turn then lasts until the test sends a TurnDoneMsg itself. A failed
    // ASSERT here returns from this helper only, not from the calling test.
    Type("long request");
    ASSERT_EQ(Update(Key("enter")).size(), 1u);
    ASSERT_TRUE(S().busy);
  }

  // Members are destroyed in reverse order, so the model goes first, while the runtime,
  // configuration, workspace and agent it borrows by reference are still alive. Keep model_ last.
  std::shared_ptr<Bridge> bridge_ = std::make_shared<Bridge>();
  testing::AgentHarness harness_;
  testing::TempDir ws_;
  tools::Workspace workspace_;
  config::Config cfg_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<TuiModel> model_;
};

PELK_THREADED_SUITE(Tui);
// Thirteen events leave seven blocks. The spinner adds none, the two chunks and the end of the
// stream share one, and info, notice and error add one each. Each started tool keeps its preview
// and outcome in its own block, and the last tool error finds nothing running.
TEST_F(Tui, EveryEventKindChangesTheTranscript) {
  Ready();
  const auto t0 = Clock::now();
  const Event events[] = {
      Ev(Event::Kind::kSpinnerStart, "thinking"),
      Ev(Event::Kind::kStreamText, "Hel\x1b[31m"),
      Ev(Event::Kind::kStreamText, "lo"),
      Ev(Event::Kind::kEndStream),
      Ev(Event::Kind::kInfo, "an info"),
      Ev(Event::Kind::kNotice, "a notice"),
      Ev(Event::Kind::kError, "an error"),
      Event{.kind = Event::Kind::kToolStart, .name = "shell", .summary = "ls", .started = t0},
      Event{.kind = Event::Kind::kToolPreview, .preview = "ls -la"},
      Event{.kind = Event::Kind::kToolDone, .summary = "exit 0"},
      Event{.kind = Event::Kind::kToolStart, .name = "grep", .started = t0},
      Ev(Event::Kind::kToolError, "bad pattern"),
      Ev(Event::Kind::kToolError, "no tool runs"),
  };
  for (const Event& e : events) (void)Update(e);
  EXPECT_EQ(Kinds(),
            (std::vector<BlockKind>{BlockKind::kAssistant, BlockKind::kInfo, BlockKind::kNotice, BlockKind::kError,
                                    BlockKind::kTool, BlockKind::kTool, BlockKind::kError}));
  const auto& b = S().blocks;
  // Only the escape character itself is dropped from streamed text, so the rest of the sequence
  // stays as the plain characters [31m.
  EXPECT_EQ(b[0].text, "Hel[31mlo") << "escape characters never reach the transcript";
  EXPECT_TRUE(b[0].markdown);
  EXPECT_EQ(b[4].state, "done");
  EXPECT_EQ(b[4].preview, "ls -la");
  EXPECT_EQ(b[4].result, "exit 0");
  EXPECT_NE(b[4].finished, Clock::time_point{});
  EXPECT_EQ(b[5].state, "failed");
  EXPECT_EQ(b[5].text, "bad pattern");
  EXPECT_EQ(b[6].text, "no tool runs") << "a tool error without a running tool is an error block";
  EXPECT_TRUE(S().streaming.empty());
  EXPECT_TRUE(S().spinner.empty()) << "streamed text clears the spinner";
  // The first spinner event already started the ticks, and since no TickMsg was delivered that
  // chain still counts as running. A second command here would mean two chains redrawing side by
  // side.
  EXPECT_EQ(Update(Ev(Event::Kind::kSpinnerStart, "again")).size(), 0u) << "one tick chain at a time";
}

// Covers the ways a question ends other than by its own turn at the keyboard, and the order in
// which waiting ones are answered. Each asker blocks on its AnswerSlot, so a path that dropped a
// question without filling the slot would leave a worker waiting.
TEST_F(Tui, ConfirmationsBeforeReadyTwoInARowAndAtTheEndOfATurn) {
  // Before the loop is ready a question is declined without showing anything.
  EXPECT_EQ(bridge_->ConfirmContext({}, {}, "early?", ""), ui::Answer::kNo);
  Ready();
  EXPECT_TRUE(S().questions.empty());

  auto first = std::make_shared<AnswerSlot>(), second = std::make_shared<AnswerSlot>();
  (void)Update(Event{.kind = Event::Kind::kConfirm, .text = "first?", .response = first});
  (void)Update(Event{.kind = Event::Kind::kConfirm, .text = "second?", .response = second});
  // Neither token is ever asked to stop, so the kNo answers below must come from the model filling
  // the slot and cannot be the result of a cancelled wait.
  std::stop_source never;
  ASSERT_EQ(S().questions.size(), 2u) << "the second waits behind the first";
  EXPECT_EQ(S().questions.front().question, "first?");
  (void)Update(Key("x"));
  EXPECT_EQ(S().questions.size(), 2u) << "other keys are ignored";
  (void)Update(Key("Y"));
  EXPECT_EQ(first->Wait(never.get_token(), never.get_token()), ui::Answer::kYes) << "keys are lower-cased";
  ASSERT_EQ(S().questions.size(), 1u);
  EXPECT_EQ(S().questions.front().question, "second?");
  (void)Update(Key("T"));
  EXPECT_EQ(second->Wait(never.get_token(), never.get_token()), ui::Answer::kAlways);

  // The TurnDoneMsg below carries turn 0, which stands for the current turn, so it takes effect
  // although no request was started. One message has to release both slots.
  auto third = std::make_shared<AnswerSlot>(), fourth = std::make_shared<AnswerSlot>();
  (void)Update(Event{.kind = Event::Kind::kConfirm, .text = "third?", .response = third});
  (void)Update(Event{.kind = Event::Kind::kConfirm, .text = "fourth?", .response = fourth});
  (void)Update(TurnDoneMsg{});
  EXPECT_EQ(third->Wait(never.get_token(), never.get_token()), ui::Answer::kNo) << "a turn's end declines";
  EXPECT_EQ(fourth->Wait(never.get_token(), never.get_token()), ui::Answer::kNo) << "every waiting question";
  EXPECT_TRUE(S().questions.empty());

  // With a question showing during a turn, Ctrl+C must also answer the slot, because the thread
  // that asked is blocked on it.
  Busy();
  auto fifth = std::make_shared<AnswerSlot>();
  (void)Update(Event{.kind = Event::Kind::kConfirm, .text = "fifth?", .response = fifth});
  (void)Update(Key("ctrl+c"));
  EXPECT_EQ(fifth->Wait(never.get_token(), never.get_token()), ui::Answer::kNo);
  EXPECT_TRUE(S().questions.empty());
}

// Questions asked through the bridge from worker threads, as agents ask.
class TuiAsking : public Tui {
 protected:
  // Asks from a thread of its own as `source`; the answer lands in `answer`.
  std::jthread Ask(std::string source, std::string question, ui::Answer& answer, std::stop_token stop = {}) {
    // The thread writes `answer` by reference, so declare the variable before the returned jthread
    // and read it only after joining. Cancelling the question takes the `stop` argument; the
    // jthread's own stop token is not passed on. The default token can never be stopped, so such a
    // question waits for a key or the end of its turn.
    auto ui = ui::UI::New(bridge_, true, ui::Source{std::move(source)});
    return std::jthread(
        [ui, question = std::move(question), &answer, stop] { answer = ui->ConfirmContext(stop, question, ""); });
  }
  // Applies what the bridge holds until `done` holds.
  bool DrainUntil(const std::function<bool()>& done) {
    // Wakes are sent by hand because no loop is there to receive them. Both Update and `done` run
    // on the test thread, so the condition may read the model's state without a lock.
    return testing::Eventually([&] {
      (void)Update(BridgeWakeMsg{});
      return done();
    });
  }
  // Gives each question as source, colon, text. The top-level agent has an empty source, so its
  // entries begin with the colon, as in ":edit a.txt?".
  std::vector<std::string> Questions() const {
    std::vector<std::string> out;
    for (const auto& q : S().questions) out.push_back(q.source + ":" + q.question);
    return out;
  }
};

PELK_THREADED_SUITE(TuiAsking);
TEST_F(TuiAsking, TwoSourcesAskingAtOnceAreBothAnsweredInOrder) {
  Ready();
  // Both answers start as kAlways, which neither question is given here, so a thread that never
  // wrote its answer cannot pass the checks for kYes and kNo.
  ui::Answer top = ui::Answer::kAlways, child = ui::Answer::kAlways;
  std::jthread asking_top = Ask("", "edit a.txt?", top);
  // The first question must have reached the model before the second thread starts; otherwise the
  // two could arrive in either order and the expected list would not be fixed.
  ASSERT_TRUE(DrainUntil([&] { return S().questions.size() == 1; }));
  std::jthread asking_child = Ask("task-1", "run make?", child);
  ASSERT_TRUE(DrainUntil([&] { return S().questions.size() == 2; }));
  EXPECT_EQ(Questions(), (std::vector<std::string>{":edit a.txt?", "task-1:run make?"}));
  EXPECT_NE(model_->View().find("edit a.txt?"), std::string::npos) << "the first question is the one shown";

  (void)Update(Key("y"));
  asking_top.join();
  EXPECT_EQ(top, ui::Answer::kYes);
  EXPECT_EQ(Questions(), std::vector<std::string>{"task-1:run make?"}) << "the second was not answered for it";
  EXPECT_NE(model_->View().find("[task-1] "), std::string::npos) << "a child's question says whose it is";
  (void)Update(Key("n"));
  asking_child.join();
  EXPECT_EQ(child, ui::Answer::kNo);
  EXPECT_TRUE(S().questions.empty());
}

TEST_F(TuiAsking, ACancelledSourceWithdrawsItsQuestion) {
  Ready();
  std::stop_source child_stop;
  ui::Answer top = ui::Answer::kAlways, child = ui::Answer::kAlways;
  std::jthread asking_child = Ask("task-1", "run make?", child, child_stop.get_token());
  ASSERT_TRUE(DrainUntil([&] { return S().questions.size() == 1; }));
  std::jthread asking_top = Ask("", "edit a.txt?", top);
  ASSERT_TRUE(DrainUntil([&] { return S().questions.size() == 2; }));

  // Stopping the child ends its wait with kNo on its own thread, but the model still lists the
  // question until a later wake is handled. That is why the test drains again before pressing a
  // key: the key must meet the next question.
  child_stop.request_stop();
  asking_child.join();
  EXPECT_EQ(child, ui::Answer::kNo);
  ASSERT_TRUE(DrainUntil([&] { return S().questions.size() == 1; }));
  EXPECT_EQ(Questions(), std::vector<std::string>{":edit a.txt?"}) << "the withdrawn question left, the next moved up";
  (void)Update(Key("a"));
  asking_top.join();
  EXPECT_EQ(top, ui::Answer::kAlways) << "the key answered the question on screen, not the withdrawn one";
}

// All calls are made before a single wake, so the model applies one interleaved batch. The top
// agent's preview arrives when the child's tool is the newest one running, and still has to find
// the block of its own source. Blocks stand in the order in which they were opened, not finished.
TEST_F(TuiAsking, ToolAndStreamEventsOfTwoSourcesLandInTheirOwnBlocks) {
  Ready();
  auto top = ui::UI::New(bridge_, true, ui::Source{});
  auto child = ui::UI::New(bridge_, true, ui::Source{"task-1"});
  top->ToolStart("shell", "make");
  child->ToolStart("read_file", "a.txt");
  top->StreamText("top ");
  child->StreamText("child ");
  top->ToolPreview("make all");
  top->ToolDone("exit 0");
  child->StreamText("answer");
  top->StreamText("answer");
  child->ToolError("no such file");
  child->EndStream();
  top->EndStream();
  (void)Update(BridgeWakeMsg{});
  // Holds the fields whose values are known in advance; the start and finish times are left out
  // because they change from run to run.
  struct Want {
    BlockKind kind;
    std::string source, text, name, preview, result, state;
  };
  const std::vector<Want> want = {
      {BlockKind::kTool, "", "", "shell", "make all", "exit 0", "done"},
      {BlockKind::kTool, "task-1", "no such file", "read_file", "", "", "failed"},
      {BlockKind::kAssistant, "", "top answer", "", "", "", ""},
      {BlockKind::kAssistant, "task-1", "child answer", "", "", "", ""},
  };
  ASSERT_EQ(S().blocks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Block& b = S().blocks[i];
    const Want& w = want[i];
    EXPECT_EQ(std::tie(b.kind, b.source, b.text, b.name, b.preview, b.result, b.state),
              std::tie(w.kind, w.source, w.text, w.name, w.preview, w.result, w.state))
        << "block " << i;
  }
  EXPECT_TRUE(S().blocks[2].markdown && S().blocks[3].markdown) << "each stream ended its own block";
  EXPECT_TRUE(S().streaming.empty());
}

// Both calls come from the top-level agent, so the source cannot tell them apart and only the lane
// can. The first call finishes while the second, newer one is still running; picking the newest
// running tool by source alone would mark the wrong block done.
TEST_F(TuiAsking, ToolCallsRunningSideBySideKeepTheirOwnBlocks) {
  Ready();
  auto top = ui::UI::New(bridge_, true, ui::Source{});
  auto first = top->WithLane("c0");
  auto second = top->WithLane("c1");
  first->ToolStart("task", "docs");
  second->ToolStart("task", "tests");
  first->ToolTask("agent-001");
  second->ToolTask("agent-002");
  first->ToolDone("agent-001 completed");
  (void)Update(BridgeWakeMsg{});
  ASSERT_EQ(S().blocks.size(), 2u);
  EXPECT_EQ(S().blocks[0].task, "agent-001");
  EXPECT_EQ(S().blocks[0].state, "done") << "the first lane's result went to the first block";
  EXPECT_EQ(S().blocks[0].result, "agent-001 completed");
  EXPECT_EQ(S().blocks[1].task, "agent-002");
  EXPECT_EQ(S().blocks[1].state, "running");
  EXPECT_NE(model_->View().find("agent-002"), std::string::npos) << "the header names the task";
  second->ToolError("failed");
  (void)Update(BridgeWakeMsg{});
  EXPECT_EQ(S().blocks[1].state, "failed");
}

TEST_F(Tui, AgentsRunsAtOnceEvenDuringATurn) {
  Ready();
  Busy();
  Type("/agents list");
  std::vector<ui::term::Cmd> cmds = Update(Key("enter"));
  EXPECT_TRUE(S().queued.empty()) << "not queued behind the turn";
  EXPECT_TRUE(model_->Input().empty());
  // The command has to be run here, and what it prints goes through the bridge, so the transcript
  // shows it only after the wake that follows.
  ASSERT_EQ(cmds.size(), 1u);
  (void)cmds[0](std::stop_token{});
  (void)Update(BridgeWakeMsg{});
  ASSERT_FALSE(S().blocks.empty());
  EXPECT_EQ(S().blocks.back().text, T("agents.none"));
}

// The ninth request is refused without being lost: it stays in the composer for the user to send
// later, and an extra block says why.
TEST_F(Tui, NineRequestsWhileBusyQueueEightAndKeepTheNinth) {
  Ready();
  Busy();
  (void)Update(TurnDoneMsg{.turn = S().turn_id});
  Busy();  // the second turn: the first one's number is now stale
  for (int i = 1; i <= 9; ++i) {
    Type("request " + std::to_string(i));
    (void)Update(Key("enter"));
  }
  EXPECT_EQ(S().queued.size(), 8u);
  EXPECT_EQ(model_->Input(), "request 9");
  ASSERT_FALSE(S().blocks.empty());
  EXPECT_EQ(S().blocks.back().text,
            "The request queue is full (8). Wait for a response or interrupt the current turn.");

  // A stale turn changes nothing; the current one starts the oldest queued request.
  (void)Update(TurnDoneMsg{.turn = S().turn_id - 1});
  EXPECT_TRUE(S().busy);
  // Ending the current turn starts the next request within the same Update, so the model is busy
  // before and after. Of the eight queued requests the oldest leaves, seven remain, and its user
  // block is now the last one.
  auto next = Update(TurnDoneMsg{.turn = S().turn_id});
  EXPECT_EQ(next.size(), 1u);
  EXPECT_TRUE(S().busy);
  EXPECT_EQ(S().queued.size(), 7u);
  EXPECT_EQ(S().blocks.back().text, "request 1");
}

TEST_F(Tui, ComposerLimitsBackslashEnterAndASmallWindow) {
  Ready();
  Type(std::string(40'000, 'x'));
  // A paste that is too long is cut rather than refused: of 40,000 characters the first 32,768
  // stay. The input holds code points, so the limit counts characters and not bytes.
  EXPECT_EQ(S().input.size(), kComposerLimit);
  (void)Update(Key("ctrl+u"));
  Type("first\\");
  EXPECT_TRUE(Update(Key("enter")).empty());
  EXPECT_EQ(model_->Input(), "first\n") << "a trailing backslash continues the request";
  (void)Update(Key("home"));
  // Home goes to the start of the current line. The cursor was on the empty second line, so the
  // character lands after the line break; going to the start of the whole text would give ">first"
  // instead.
  Type(">");
  EXPECT_EQ(model_->Input(), "first\n>");
  (void)Update(ui::term::WindowSizeMsg{10, 4});
  // A window of 10 by 4 is raised to 20 by 8, the smallest size the layout works with.
  EXPECT_EQ(S().width, 20);
  EXPECT_EQ(S().height, 8);
}

TEST_F(Tui, CtrlCAndCtrlDIdleAndBusy) {
  Ready();
  Type("draft");
  EXPECT_TRUE(Update(Key("ctrl+c")).empty());
  EXPECT_EQ(model_->Input(), "") << "idle: clears the composer";
  EXPECT_TRUE(Update(Key("ctrl+c")).empty()) << "idle and empty: nothing";
  Busy();
  EXPECT_TRUE(Update(Key("ctrl+d")).empty()) << "busy: ignored";
  EXPECT_FALSE(S().quit);
  (void)Update(TurnDoneMsg{});
  EXPECT_EQ(Update(Key("ctrl+d")).size(), 1u);
  EXPECT_TRUE(S().quit);
}

// XDG_CONFIG_HOME points into the temporary workspace, so the lookup finds no sessions and never
// reads those of the user running the tests.
TEST_F(Tui, ResumeFormsWithoutSessions) {
  Ready();
  ::setenv("XDG_CONFIG_HOME", (ws_.Path() + "/config").c_str(), 1);
  Type("/resume");
  (void)Update(Key("enter"));
  EXPECT_EQ(S().blocks.back().text, "No saved sessions in this workspace.");
  // During a turn /resume is refused at once, unlike a plain request, which would be queued. The
  // shortcut gives the same message as the command.
  Busy();
  Type("/resume 1");
  (void)Update(Key("enter"));
  EXPECT_EQ(S().blocks.back().text, "Finish or interrupt the current response before resuming a session.");
  (void)Update(Key("ctrl+r"));
  EXPECT_EQ(S().blocks.back().text, "Finish or interrupt the current response before resuming a session.");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Tui, ResumeFormsWithASavedSession) {
  Ready();
  ::setenv("XDG_CONFIG_HOME", (ws_.Path() + "/config").c_str(), 1);
  // The data directory is asked for after the variable is set, so the session is saved where the
  // model will look for it.
  auto data = config::DataDir();
  ASSERT_TRUE(data);
  session::Store store(*data, workspace_.root);
  ASSERT_TRUE(store.Save(workspace_.root, {{.role = "system", .content = "sys"},
                                           {.role = "user", .content = "old question"},
                                           {.role = "assistant", .content = "old answer"}}));
  // N counts from 1, so 0 is rejected just like a word or a second argument.
  for (std::string bad : {"/resume 0", "/resume x", "/resume 1 2"}) {
    Type(bad);
    (void)Update(Key("enter"));
    EXPECT_EQ(S().blocks.back().text, "CODE1-0001 \u00b7 usage: /resume [N]") << bad;
  }
  Type("/resume");
  (void)Update(Key("enter"));
  ASSERT_TRUE(S().resume);
  (void)Update(Key("esc"));
  EXPECT_FALSE(S().resume);
  EXPECT_EQ(S().blocks.back().text, "Session browser closed.");
  (void)Update(Key("ctrl+r"));
  ASSERT_TRUE(S().resume);
  (void)Update(Key("enter"));
  EXPECT_FALSE(S().resume);
  // Resuming replaces the transcript: the usage errors and the browser notice from above are gone.
  // The system message gets no block, yet it is part of the session, so the count below is 3 with
  // only two messages shown.
  EXPECT_EQ(Kinds(), (std::vector<BlockKind>{BlockKind::kUser, BlockKind::kAssistant, BlockKind::kNotice}));
  EXPECT_TRUE(S().blocks[1].markdown);
  EXPECT_NE(model_->Frame(Clock::now()).find("old answer"), std::string::npos);
  EXPECT_EQ(S().blocks.back().text, "Resumed the selected session (3 messages).");
  EXPECT_EQ(harness_.agent().MessageCount(), 3u);
  ::unsetenv("XDG_CONFIG_HOME");
}

// Starting a request normally empties the composer. One taken from the queue has to leave it
// alone, or whatever the user typed during the turn would vanish when that turn ends.
TEST_F(Tui, AQueuedRequestStartingKeepsTheDraft) {
  Ready();
  Busy();
  Type("queued request");
  (void)Update(Key("enter"));
  ASSERT_EQ(S().queued.size(), 1u);
  EXPECT_EQ(model_->Input(), "") << "the queued request left the composer";
  Type("a draft in progress");
  ASSERT_EQ(Update(TurnDoneMsg{.turn = S().turn_id}).size(), 1u);
  EXPECT_TRUE(S().busy) << "the queued request started";
  EXPECT_EQ(S().blocks.back().text, "queued request");
  EXPECT_EQ(model_->Input(), "a draft in progress");
}

// An error reaches the transcript by two routes, reported through the UI and the bridge or carried
// by TurnDoneMsg, and both must give the same text with the code in front. The view adds "Error: "
// only when drawing, so the block does not hold it.
TEST_F(Tui, ErrorsShowTheirCode) {
  Ready();
  const Error unavailable = errdefs::New("CODE9-0002", "The model is temporarily unavailable.");
  const std::string coded = "CODE9-0002 \u00b7 The model is temporarily unavailable.";
  harness_.agent().ui()->Error(unavailable);
  (void)Update(BridgeWakeMsg{});
  ASSERT_EQ(Kinds(), std::vector<BlockKind>{BlockKind::kError});
  EXPECT_EQ(S().blocks.back().text, coded) << "reported by the agent";
  Busy();
  (void)Update(TurnDoneMsg{.turn = S().turn_id, .error = unavailable});
  EXPECT_EQ(S().blocks.back().text, coded) << "ending the turn";
  EXPECT_NE(ui::StripEscapes(model_->Frame(Clock::now())).find("Error: " + coded), std::string::npos);
}

TEST_F(Tui, AResumedSessionLosesWholeEscapeSequences) {
  Ready();
  ::setenv("XDG_CONFIG_HOME", (ws_.Path() + "/config").c_str(), 1);
  auto data = config::DataDir();
  ASSERT_TRUE(data);
  session::Store store(*data, workspace_.root);
  ASSERT_TRUE(store.Save(workspace_.root, {{.role = "user", .content = "\x1b[31mRED\x1b[0m request"},
                                           {.role = "assistant", .content = "\x1b]0;title\x07plain answer"}}));
  Type("/resume 1");
  (void)Update(Key("enter"));
  ASSERT_EQ(Kinds(), (std::vector<BlockKind>{BlockKind::kUser, BlockKind::kAssistant, BlockKind::kNotice}));
  // Stored text loses the complete sequence, unlike streamed text, where [31m would stay behind.
  // The title sequence in the answer goes with its contents, so the word "title" must not show
  // either.
  EXPECT_EQ(S().blocks[0].text, "RED request");
  EXPECT_EQ(S().blocks[1].text, "plain answer");
  const std::string frame = ui::StripEscapes(model_->Frame(Clock::now()));
  EXPECT_EQ(frame.find("[31m"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("title"), std::string::npos) << frame;
  ::unsetenv("XDG_CONFIG_HOME");
}

// The frame cache against drawing from scratch: random transcripts, streamed
// in small chunks, with resizes, theme changes, scrolling, overlays and a
// resumed session along the way.
TEST_F(Tui, CachedFramesEqualFreshOnesThroughRandomSessions) {
  Ready();
  ::setenv("XDG_CONFIG_HOME", (ws_.Path() + "/config").c_str(), 1);
  ::setenv("COLORTERM", "truecolor", 1);
  // The colour setting is shared by the whole process, so it is remembered here and put back at
  // the end. It is turned on so that theme changes show in the compared frames.
  const bool colour = ui::ColorEnabled();
  ui::SetColor(true);
  auto data = config::DataDir();
  ASSERT_TRUE(data);
  session::Store store(*data, workspace_.root);
  ASSERT_TRUE(store.Save(workspace_.root, {{.role = "user", .content = "old question"},
                                           {.role = "assistant", .content = "| a | b |\n|---|---|\n| 1 | 2 |\n"}}));
  // Mixes a heading, wrapped text, a table, fenced code with a tab, lists and a word of 600
  // characters. Cut into small chunks, these stand half finished in many frames, and their layout
  // depends on the width.
  const std::string answer =
      "# Title\n\nSome **bold** and `code` words that wrap across the width of a narrow window.\n\n"
      "| name | value |\n|------|-------|\n| one  | 1     |\n| two  | 2     |\n\n```cpp\nint main() {\n\treturn 0;\n}\n"
      "```\n\n- item one\n- item *two*\n\n" +
      std::string(600, 'x') + "\nend\n";
  const std::string diff = "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n-old line\n+new line\n same\tline\n";
  const char* themes[] = {"night-works", "limestone"};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    // A fixed seed gives the same sequence of choices on each run, so the seed and step printed on
    // failure lead back to the same point.
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::size_t fed = 0;
    std::shared_ptr<AnswerSlot> slot;
    for (int step = 0; step < 400; ++step) {
      switch (pick(16)) {
        case 0:
        case 1:
        case 2:
        case 3: {  // the answer goes on by a chunk
          // A chunk is 1 to 30 bytes but never more than what is left. With 5 bytes left and a
          // draw of 12, it is 5 and `fed` wraps to 0, so the answer starts over in the same
          // stream. `fed` stays below the answer's size, so no chunk is empty.
          const std::size_t n = std::min<std::size_t>(1 + static_cast<std::size_t>(pick(30)), answer.size() - fed);
          (void)Update(Ev(Event::Kind::kStreamText, answer.substr(fed, n)));
          fed = (fed + n) % answer.size();
          break;
        }
        case 4:
          (void)Update(Ev(Event::Kind::kEndStream));
          fed = 0;
          break;
        case 5:
          (void)Update(Event{.kind = Event::Kind::kToolStart,
                             .name = "shell",
                             .summary = "ls " + std::to_string(step),
                             .started = Clock::now() - std::chrono::milliseconds(pick(5000))});
          break;
        case 6:
          (void)Update(Event{.kind = Event::Kind::kToolPreview, .preview = diff});
          break;
        case 7:
          (void)Update(pick(2) == 0 ? Event{.kind = Event::Kind::kToolDone, .summary = "exit 0"}
                                    : Ev(Event::Kind::kToolError, "failed\x1b[31m badly"));
          break;
        // Takes kInfo or one of the two kinds declared after it, so this step depends on the order
        // of the enumerators in Event::Kind.
        case 8:
          (void)Update(Ev(static_cast<Event::Kind>(static_cast<int>(Event::Kind::kInfo) + pick(3)),
                          "a message of some words " + std::to_string(step)));
          break;
        // Widths run from 10 to 139 and heights from 4 to 53, so some sizes fall below the model's
        // minimum and get raised.
        case 9:
          (void)Update(ui::term::WindowSizeMsg{10 + pick(130), 4 + pick(50)});
          break;
        // The theme changes the way a finished turn reports it, through the status in TurnDoneMsg.
        // As its turn is 0 it also declines any question waiting.
        case 10: {
          const std::string name = themes[pick(2)];
          (void)Update(TurnDoneMsg{.status = RuntimeStatus{.model = "m", .theme = name, .theme_preference = name}});
          break;
        }
        case 11: {
          const char* keys[] = {"up", "down", "pgup", "pgdown", "left", "home"};
          (void)Update(Key(keys[pick(6)]));
          break;
        }
        case 12:
          // `slot` records only that a question was asked in this run. A theme step may have
          // answered it already, and then the "n" is an ordinary key.
          if (!slot) {
            slot = std::make_shared<AnswerSlot>();
            (void)Update(Event{.kind = Event::Kind::kConfirm, .text = "Run shell?", .response = slot});
          } else {
            (void)Update(Key("n"));
            slot.reset();
          }
          break;
        case 13:
          if (S().questions.empty() && !S().resume) Type(pick(2) == 0 ? "some words\nmore " : "x");
          break;
        case 14:
          // The draw comes last, so it uses up a random number only when the other conditions
          // hold. `fed` returns to 0 because the resumed session replaces the transcript and with
          // it the block being streamed.
          if (S().questions.empty() && !S().resume && !S().busy && pick(4) == 0) {
            (void)Update(Key("ctrl+u"));
            Type("/resume 1");
            (void)Update(Key("enter"));
            fed = 0;
          }
          break;
        default:
          // Opens the session picker, or closes it when it is already open.
          if (S().questions.empty() && !S().busy) (void)Update(Key(S().resume ? "esc" : "ctrl+r"));
          break;
      }
      // Both frames are drawn for one instant, since running tools show their elapsed time and two
      // clock readings could differ. Comparing after each step shows a stale cached block right at
      // the change that should have marked it.
      const Clock::time_point now = Clock::now();
      ASSERT_EQ(model_->Frame(now), RenderFrame(S(), now)) << "seed " << seed << " step " << step;
    }
    // The model is not rebuilt between seeds, so a question left over is answered here before the
    // next run begins with an empty `slot`.
    if (slot) (void)Update(Key("n"));
  }
  ui::SetColor(colour);
  ::unsetenv("COLORTERM");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace pelk::cli::tui
