/*
 * Tests the UI from both sides of the backend seam. The line-mode tests run the real line output
 * over pipes, feed answers in and compare the exact bytes that come out, spinner frames included.
 * The backend tests replace it with recorders that log each call as a string, which shows what the
 * UI forwards, holds back or leaves to the Backend defaults. Colour is process-wide state, so
 * tests that depend on it set it through a guard that puts the old value back.
 */
#include "ui/ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"
#include "ui/ansi.hpp"
#include "ui/spinner.hpp"

namespace pelk::ui {
namespace {

using namespace std::chrono_literals;

// A real pipe; the test end is read without blocking.
class Pipe {
 public:
  // If pipe2 fails, both ends stay at -1 and the destructor closes nothing.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r_ = fds[0];
      w_ = fds[1];
    }
  }
  ~Pipe() {
    if (r_ >= 0) ::close(r_);
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int R() const { return r_; }
  int W() const { return w_; }
  // Closing the write end is what gives the reader an end of input. Resetting w_ to -1 keeps the
  // destructor from closing the same number again, which might by then belong to another
  // descriptor.
  void CloseWrite() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }
  // ASSERT_EQ returns from the enclosing function on failure, so it needs one that returns void;
  // the calling test itself goes on.
  void Put(std::string_view s) const { ASSERT_EQ(::write(w_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // Everything readable now, waiting at most `wait` for the first byte.
  std::string Take(std::chrono::milliseconds wait = 0ms) const {
    std::string out;
    pollfd p{r_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    // Only the first poll waits. Once something has been read the timeout drops to 0, so the loop
    // drains what is there and stops. A closed and empty pipe ends it too, through a missing
    // POLLIN or a read of 0.
    while (::poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(r_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      timeout = 0;
    }
    return out;
  }

  // Reads until `needle` has appeared; gives up after a generous while so a
  // broken spinner fails the test instead of hanging it.
  std::string TakeUntil(std::string_view needle) const {
    // The search covers everything read so far, because the needle may arrive split over two
    // reads. The result can hold more text after the needle, and that text is gone from the pipe.
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + pelk::testing::kPatience;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) out += Take(100ms);
    return out;
  }

 private:
  int r_ = -1, w_ = -1;
};

class ColourGuard {
 public:
  // saved_ is set by its member initializer before this body runs, so it holds the setting from
  // before SetColor. Guards may be nested, as when a test turns colour on inside a fixture that
  // turned it off, because they are destroyed in reverse order.
  explicit ColourGuard(bool on) { SetColor(on); }
  ~ColourGuard() { SetColor(saved_); }

 private:
  bool saved_ = ColorEnabled();
};

// Line mode over pipes: `in` feeds answers, `out` and `err` collect output.
class LineMode : public ::testing::Test {
 protected:
  // A pipe is not a terminal, so this UI is never interactive, yet Confirm still asks: UI::Confirm
  // does not look at that flag. `animate` goes into output_is_terminal and so switches the spinner
  // on.
  std::shared_ptr<UI> Make(bool animate = false) { return UI::New(LineStreams{in_.R(), out_.W(), err_.W(), animate}); }

  // The UI does not own these descriptors. As fixture members they outlive the UI that a test body
  // holds in a local variable.
  Pipe in_, out_, err_;
  ColourGuard colour_{false};
};

PELK_THREADED_SUITE(LineMode);
TEST_F(LineMode, ConfirmAcceptsBothLanguagesAnyCaseAndDeclinesEverythingElse) {
  struct Case {
    std::string input;
    Answer want;
  };
  // The whole line must match once surrounding white space is removed: the CR of "o\r\n" is
  // ignored, but "yes please" declines. A last line without a line feed still counts, while input
  // that ends at once is a no.
  const Case cases[] = {
      {"y\n", Answer::kYes},
      {"Y\n", Answer::kYes},
      {"  yes \t\n", Answer::kYes},
      {"Oui\n", Answer::kYes},
      {"o\r\n", Answer::kYes},
      {"a\n", Answer::kAlways},
      {"always\n", Answer::kAlways},
      {"t\n", Answer::kAlways},
      {"TOUJOURS\n", Answer::kAlways},
      {"always", Answer::kAlways},
      {"yes please\n", Answer::kNo},
      {"n\n", Answer::kNo},
      {"no\n", Answer::kNo},
      {"non\n", Answer::kNo},
      {"\n", Answer::kNo},
      {"", Answer::kNo},
  };
  for (const Case& c : cases) {
    // Each row gets its own pipe so that its write end can be closed. Without that, the rows that
    // lack a line feed would wait for more input forever.
    Pipe input;
    input.Put(c.input);
    input.CloseWrite();
    auto ui = UI::New(LineStreams{input.R(), out_.W(), err_.W(), false});
    EXPECT_EQ(ui->Confirm("Go?", ""), c.want) << '"' << c.input << '"';
  }
}

TEST_F(LineMode, ConfirmConsumesOnlyItsOwnLine) {
  auto ui = Make();
  // Both lines are in the pipe before the question is asked, so reading ahead into a buffer would
  // take the second line away from whoever reads next.
  in_.Put("yes\nnext prompt line\n");
  EXPECT_EQ(ui->Confirm("Go?", ""), Answer::kYes);
  EXPECT_EQ(in_.Take(), "next prompt line\n");
}

TEST_F(LineMode, ConfirmIndentsTheDetailAndAsksOnOneLine) {
  auto ui = Make();
  in_.Put("n\n");
  EXPECT_EQ(ui->Confirm("Run \x1b[2Jit?", "line one\n\nline\r three\n\n\n"), Answer::kNo);
  // Each detail line is indented by two spaces, an empty one in the middle included, while the
  // line feeds at the end are dropped. Cleaning removes just the ESC byte, so the harmless rest of
  // the sequence, [2J, remains visible.
  EXPECT_EQ(out_.Take(), "  line one\n  \n  line three\nRun [2Jit? " + T("confirm.options") + " \n");
}

TEST_F(LineMode, ConfirmStylesTheQuestionAndOptions) {
  ColourGuard on(true);
  auto ui = Make();
  in_.Put("\n");
  EXPECT_EQ(ui->Confirm("Go?", ""), Answer::kNo);
  EXPECT_EQ(out_.Take(), Bold("Go?") + " " + Dim(T("confirm.options")) + " \n");
}

TEST_F(LineMode, ConfirmContextWithACancelledTokenDeclinesSilently) {
  auto ui = Make();
  in_.Put("y\n");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ui->ConfirmContext(stop.get_token(), "Go?", "detail"), Answer::kNo);
  EXPECT_EQ(out_.Take(), "");
  // Take also empties the pipe. Were "y\n" left in it, the next question would read that and
  // answer kYes instead of kAlways.
  EXPECT_EQ(in_.Take(), "y\n") << "nothing was read";

  in_.Put("a\n");
  EXPECT_EQ(ui->ConfirmContext(std::stop_source().get_token(), "Go?", ""), Answer::kAlways);
}

TEST_F(LineMode, ReasoningThenStyledAnswer) {
  ColourGuard on(true);
  auto ui = Make();
  ui->StreamReasoning("think");
  // The ESC at the end of this chunk is dropped before display.
  ui->StreamReasoning("ing\x1b");
  ui->StreamText("Hel");
  // The bold markers and the word between them are spread over two chunks, so the styling has to
  // carry over from one StreamText call to the next.
  ui->StreamText("lo **wor");
  ui->StreamText("ld**\nbye");
  ui->EndStream();
  // Each reasoning chunk is dimmed by itself, and a blank line separates reasoning from answer.
  // The last line feed comes from EndStream, since "bye" arrived without one.
  EXPECT_EQ(out_.Take(),
            Dim(T("reasoning.header")) + "\n" + Dim("think") + Dim("ing") + "\n\nHello " + Bold("world") + "\nbye\n");

  ui->StreamReasoning("only reasoning");
  ui->EndStream();
  EXPECT_EQ(out_.Take(), Dim(T("reasoning.header")) + "\n" + Dim("only reasoning") + "\n")
      << "each answer opens its own header";
}

TEST_F(LineMode, EachAnswerStartsOutsideAnyFence) {
  ColourGuard on(true);
  auto ui = Make();
  // The fence is left open on purpose. If that state outlived EndStream, the next answer would be
  // treated as code and its ** would not turn into bold.
  ui->StreamText("```\ncode");
  ui->EndStream();
  EXPECT_EQ(out_.Take(), Dim("```") + "\n" + Dim("code") + "\n");
  ui->StreamText("**b**\n");
  ui->EndStream();
  EXPECT_EQ(out_.Take(), Bold("b") + "\n") << "the unclosed fence ended with its answer";
}

TEST_F(LineMode, ToolLinesNoticesAndErrors) {
  ColourGuard on(true);
  auto ui = Make();
  // The three bytes in the path are U+202E in UTF-8, a direction override that would make the
  // terminal show the name in another order.
  ui->ToolStart("read\x1b[0m_file", "src/a\xe2\x80\xae.cpp");
  ui->ToolStart("list", "");
  // A detail that is empty after cleaning is treated like an empty one, so no space is left after
  // the name.
  ui->ToolStart("list", "\r");
  ui->ToolPreview("--- a\n+++ b\n");
  ui->ToolDone("12 lines");
  ui->ToolDone("");
  ui->ToolError("no\rpe");
  ui->Notice("sources\x07");
  ui->Info("plain\x1b]0;title\x07");
  // The preview and the empty summary have no line here: line mode prints nothing for either.
  EXPECT_EQ(out_.Take(), Amber("\u25B8 ") + Bold("read[0m_file") + " " + Dim("src/a.cpp") + "\n" +  //
                             Amber("\u25B8 ") + Bold("list") + "\n" +                               //
                             Amber("\u25B8 ") + Bold("list") + "\n" +                               //
                             Dim("  \u00B7 12 lines") + "\n" +                                      //
                             Red("  \u2717 ") + "nope\n" +                                          //
                             Dim("sources") + "\n" +                                                //
                             "plain]0;title\n");

  // Errors go to the error descriptor alone, which is why the output pipe must be empty
  // afterwards.
  Error e = errdefs::New(errdefs::codes::kBadArgs, "bad \x1b[31marguments");
  ui->Error(e);
  EXPECT_EQ(err_.Take(), Red("\u2717 ") + StripUnsafeTerminalRunes(e.text()) + "\n");
  EXPECT_EQ(out_.Take(), "");
}

TEST_F(LineMode, WithoutColourOnlyTheSpinnerErasesLines) {
  auto ui = Make(/*animate=*/true);
  ui->StartSpinner("thinking");
  out_.TakeUntil("thinking");
  ui->StreamReasoning("r");
  ui->StreamText("**t** `c`\n");
  ui->EndStream();
  ui->ToolStart("shell", "ls");
  ui->ToolDone("ok");
  ui->ToolError("bad");
  ui->Notice("n");
  ui->Error(errdefs::Plain("e"));
  std::string all = out_.Take() + err_.Take();
  // Every ESC left in the output must begin the four bytes of the erase-line sequence; any colour
  // code would fail the comparison. The search resumes at `at + 1` so that it moves past the one
  // just checked.
  for (std::size_t at = all.find('\x1b'); at != std::string::npos; at = all.find('\x1b', at + 1)) {
    EXPECT_EQ(all.substr(at, 4), "\x1b[2K") << "at " << at;
  }
  // Without colour the ** markers are removed but the backquotes stay, so code can still be told
  // apart from plain text.
  EXPECT_NE(all.find("t `c`\n"), std::string::npos);
}

TEST_F(LineMode, OutputAfterTheSpinnerNeverMixesWithAFrame) {
  auto ui = Make(/*animate=*/true);
  ui->StartSpinner("waiting");
  std::string frames = out_.TakeUntil("waiting");
  // A frame returns to the first column, erases the line and then draws the glyph and the label.
  EXPECT_TRUE(frames.starts_with("\r\x1b[2K\u280B waiting")) << frames;
  ui->StreamText("answer\n");
  // Take needs no wait, because the bytes were written before StreamText returned.
  std::string rest = frames + out_.Take();
  EXPECT_TRUE(rest.ends_with("\r\x1b[2Kanswer\n")) << rest;
  // A spinner still running would draw again, and erase its line on this stop.
  ui->StopSpinner();
  EXPECT_EQ(out_.Take(), "") << "the animation ended with the output";
}

TEST_F(LineMode, ANoticeFromAnotherThreadErasesTheSpinnerFirstAndTheSpinnerResumes) {
  auto ui = Make(/*animate=*/true);
  ui->StartSpinner("waiting");
  std::string out = out_.TakeUntil("waiting");
  std::thread other([&ui] { ui->Notice("from elsewhere"); });
  other.join();
  // The notice never shares a line with a frame, and the wait goes on being shown below it.
  out += out_.TakeUntil("from elsewhere\n\r\x1b[2K\u280B waiting");
  EXPECT_NE(out.find("\r\x1b[2Kfrom elsewhere\n\r\x1b[2K\u280B waiting"), std::string::npos) << out;
  ui->StopSpinner();
  EXPECT_TRUE(out_.Take().ends_with("\r\x1b[2K"));
}

PELK_THREADED_SUITE(SpinnerTest);
TEST(SpinnerTest, RestartingChangesOnlyTheLabel) {
  ColourGuard colour(false);
  Pipe out;
  Spinner spinner(out.W(), true);
  spinner.Start("first");
  // Waiting for the second glyph proves that the animation has moved on, so a restart would show
  // up as a return to the first one.
  std::string seen = out.TakeUntil("\u2819 first");
  EXPECT_NE(seen.find("\r\x1b[2K\u280B first\r\x1b[2K\u2819 first"), std::string::npos) << seen;
  spinner.Start("second");
  seen = out.TakeUntil(" second");
  const std::size_t at = seen.find(" second");
  // The glyph is three bytes in UTF-8 and sits directly before the space. The assertion keeps `at
  // - 3` from wrapping around when the label was not found early enough in the text.
  ASSERT_GE(at, 3u) << seen;
  EXPECT_NE(seen.substr(at - 3, 3), "\u280B") << "the running animation went on, not a new one: " << seen;
  spinner.Stop();
  EXPECT_TRUE(out.Take().ends_with("\r\x1b[2K"));
  spinner.Stop();
  EXPECT_EQ(out.Take(), "") << "stopping an idle spinner writes nothing";
}

TEST(SpinnerTest, DrawsNothingWhenNotATerminal) {
  Pipe out;
  {
    // The inner scope destroys the spinner before the pipe is read, so anything its destructor
    // wrote would be caught as well.
    Spinner spinner(out.W(), false);
    spinner.Start("quiet");
    // An animation, had one started, would erase its line on stopping.
    spinner.Stop();
  }
  EXPECT_EQ(out.Take(), "");
}

// Records each call by name and arguments.
class Recorder : public Backend {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> sources;  ///< each call's source id
  Answer answer = Answer::kAlways;

  Answer Confirm(const Source& from, std::string_view q, std::string_view d) override {
    Log(from, "Confirm", q, d);
    return answer;
  }
  void EndStream(const Source& from) override { Log(from, "EndStream"); }
  void Error(const Source& from, const ::pelk::Error& err) override { Log(from, "Error", err.message); }
  void Info(const Source& from, std::string_view t) override { Log(from, "Info", t); }
  void Notice(const Source& from, std::string_view t) override { Log(from, "Notice", t); }
  void StartSpinner(const Source& from, std::string_view l) override { Log(from, "StartSpinner", l); }
  void StopSpinner(const Source& from) override { Log(from, "StopSpinner"); }
  void StreamText(const Source& from, std::string_view t) override { Log(from, "StreamText", t); }
  void ToolDone(const Source& from, std::string_view s) override { Log(from, "ToolDone", s); }
  void ToolError(const Source& from, std::string_view m) override { Log(from, "ToolError", m); }
  void ToolPreview(const Source& from, std::string_view p) override { Log(from, "ToolPreview", p); }
  void ToolStart(const Source& from, std::string_view n, std::string_view d) override { Log(from, "ToolStart", n, d); }

 protected:
  // Writes the name, a space, the first argument, then a bar and the second, as in "ToolStart
  // read_file|a.cpp". Empty trailing arguments leave no separator, so Confirm with an empty detail
  // is "Confirm q". Both vectors grow together, so an index means the same call in each.
  void Log(const Source& from, std::string_view op, std::string_view a = {}, std::string_view b = {}) {
    sources.push_back(from.id);
    std::string line(op);
    if (!a.empty() || !b.empty()) line.append(" ").append(a);
    if (!b.empty()) line.append("|").append(b);
    calls.push_back(line);
  }
};

// Returning true tells the UI that the chunk was shown, so nothing is buffered and no Notice
// follows.
class ReasoningRecorder : public Recorder {
 public:
  bool StreamReasoning(const Source& from, std::string_view t) override {
    Log(from, "StreamReasoning", t);
    return true;
  }
};

class ContextRecorder : public Recorder {
 public:
  // Answers kYes even when cancelled, which differs both from the kNo of the default method and
  // from the kAlways that Recorder returns, so the result shows which path ran.
  Answer ConfirmContext(const Source& from, std::stop_token stop, std::string_view q, std::string_view d) override {
    Log(from, stop.stop_requested() ? "ConfirmContext cancelled" : "ConfirmContext", q, d);
    return Answer::kYes;
  }
};

TEST(BackendUI, ForwardsEveryCallUnfilteredAndSkipsEmptyPreviews) {
  auto backend = std::make_shared<Recorder>();
  auto ui = UI::NewWithBackend(backend);
  EXPECT_TRUE(ui->Interactive());
  ui->StartSpinner("wait");
  ui->StopSpinner();
  // The ESC must reach the backend untouched, since cleaning text is the backend's task.
  ui->StreamText("te\x1bxt");
  ui->EndStream();
  ui->Info("i");
  ui->Notice("n");
  ui->Error(errdefs::Plain("boom"));
  ui->ToolStart("read_file", "a.cpp");
  ui->ToolPreview("");
  ui->ToolPreview("diff");
  ui->ToolDone("done");
  ui->ToolError("failed");
  EXPECT_EQ(ui->Confirm("q", "d"), Answer::kAlways);
  const std::vector<std::string> want = {
      "StartSpinner wait", "StopSpinner", "StreamText te\x1bxt",       "EndStream",        "Info i",
      "Notice n",          "Error boom",  "ToolStart read_file|a.cpp", "ToolPreview diff", "ToolDone done",
      "ToolError failed",  "Confirm q|d",
  };
  EXPECT_EQ(backend->calls, want);
}

TEST(BackendUI, ReasoningIsHandedOverAsOneNoticeWhenTheBackendCannotStreamIt) {
  auto backend = std::make_shared<Recorder>();
  auto ui = UI::NewHeadless(backend);
  EXPECT_FALSE(ui->Interactive());
  // The chunks join to "  first second\n" and only the ends are trimmed. The notice goes out
  // before "a"; by "b" the buffer is empty.
  ui->StreamReasoning("  first ");
  ui->StreamReasoning("second\n");
  ui->StreamText("a");
  ui->StreamText("b");
  // Reasoning that trims to nothing is discarded at EndStream, so that call is forwarded without a
  // notice before it.
  ui->StreamReasoning(" \n\t");
  ui->EndStream();
  ui->StreamReasoning("late");
  ui->EndStream();
  const std::vector<std::string> want = {
      "Notice " + T("reasoning.header") + "\nfirst second", "StreamText a", "StreamText b", "EndStream",
      "Notice " + T("reasoning.header") + "\nlate",         "EndStream",
  };
  EXPECT_EQ(backend->calls, want);
}

TEST(BackendUI, ReasoningGoesStraightToABackendThatStreamsIt) {
  auto backend = std::make_shared<ReasoningRecorder>();
  auto ui = UI::NewHeadless(backend);
  ui->StreamReasoning("r1");
  ui->StreamReasoning("r2");
  ui->StreamText("t");
  ui->EndStream();
  const std::vector<std::string> want = {"StreamReasoning r1", "StreamReasoning r2", "StreamText t", "EndStream"};
  EXPECT_EQ(backend->calls, want);
}

TEST(BackendUI, ConfirmContextPrefersTheBackendsOwnCancellableQuestion) {
  std::stop_source cancelled;
  cancelled.request_stop();

  auto plain = std::make_shared<Recorder>();
  auto plain_ui = UI::NewWithBackend(plain);
  EXPECT_EQ(plain_ui->ConfirmContext(cancelled.get_token(), "q", "d"), Answer::kNo);
  EXPECT_TRUE(plain->calls.empty()) << "a cancelled request is declined without asking";
  EXPECT_EQ(plain_ui->ConfirmContext(std::stop_source().get_token(), "q", "d"), Answer::kAlways);
  EXPECT_EQ(plain->calls, std::vector<std::string>{"Confirm q|d"});

  auto context = std::make_shared<ContextRecorder>();
  auto context_ui = UI::NewWithBackend(context);
  EXPECT_EQ(context_ui->ConfirmContext(cancelled.get_token(), "q", "d"), Answer::kYes);
  EXPECT_EQ(context->calls, std::vector<std::string>{"ConfirmContext cancelled q|d"})
      << "the backend decides what a cancelled token means for its own question";
}

TEST(BackendUI, EveryCallNamesTheSourceOfItsUI) {
  auto backend = std::make_shared<Recorder>();
  auto child = UI::New(backend, true, Source{"task-7"});
  auto top = UI::NewWithBackend(backend);
  EXPECT_EQ(child->source(), Source{"task-7"});
  EXPECT_TRUE(top->source().TopLevel());
  child->StartSpinner("w");
  // This chunk is buffered and reaches the backend as a Notice just before the StreamText below,
  // so the source is checked on that delayed call too.
  child->StreamReasoning("r");
  child->StreamText("t");
  child->EndStream();
  child->Info("i");
  child->Notice("n");
  child->Warning("w");
  child->Error(errdefs::Plain("e"));
  child->ToolStart("shell", "ls");
  child->ToolPreview("p");
  child->ToolDone("d");
  child->ToolError("e");
  (void)child->Confirm("q", "");
  (void)child->ConfirmContext({}, "q", "");
  child->StopSpinner();
  top->Info("top");
  // The expected list takes its length from what was recorded, so by itself it would not notice a
  // lost call; the count of 16 does. The last entry is the empty id of the top-level UI.
  std::vector<std::string> want(backend->sources.size() - 1, "task-7");
  want.emplace_back();
  EXPECT_EQ(want.size(), 16u) << "the reasoning notice and the default Warning and ConfirmContext count too";
  EXPECT_EQ(backend->sources, want);
}

TEST(RuleTest, IsAsWideAsTheTerminalWithinLimitsAndMarkedAtOneSixth) {
  struct Case {
    int columns, width, mark;
  };
  // The mark is an index from 0, the clamped width divided by 6 and rounded down: 13 gives 2, and
  // 5 is first raised to 8 and gives 1.
  const Case cases[] = {{200, 72, 12}, {72, 72, 12}, {48, 48, 8}, {13, 13, 2}, {5, 8, 1}, {0, 8, 1}};
  ColourGuard colour(false);
  for (const Case& c : cases) {
    std::string want;
    for (int i = 0; i < c.width; ++i) want += i == c.mark ? "\u2578" : "\u2500";
    EXPECT_EQ(Rule(c.columns), want) << c.columns;
  }
  // Set directly here; the guard above still restores the earlier setting. Thirteen columns split
  // into 2 dashes, the mark and 10 dashes, each part styled separately.
  SetColor(true);
  EXPECT_EQ(Rule(13), Dim("\u2500\u2500") + Amber("\u2578") +
                          Dim("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"));
}

}  // namespace
}  // namespace pelk::ui
