#pragma once
// The full-screen interface's state and its Update: the transcript, the
// composer, the queue of requests typed during a turn, confirmations, the
// session picker and the turns themselves, which run on worker threads and
// reach the loop only through the bridge and a final TurnDoneMsg.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "cli/tui/bridge.hpp"
#include "config/config.hpp"
#include "input/router.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "theme/theme.hpp"
#include "tools/workspace.hpp"
#include "ui/term/program.hpp"

namespace pelk::cli::tui {

using Clock = std::chrono::steady_clock;

/// The most characters the composer holds.
inline constexpr std::size_t kComposerLimit = 32'768;
/// The most requests waiting while a turn runs.
inline constexpr std::size_t kQueueLimit = 8;

enum class BlockKind : std::uint8_t { kUser, kAssistant, kTool, kInfo, kNotice, kError };

/// One entry of the transcript.
struct Block {
  BlockKind kind = BlockKind::kInfo;
  std::string source;      ///< the id of the agent it came from; empty for the top-level agent and the user
  std::string lane;        ///< which of the agent's tool calls running at once it is; usually empty
  std::string task;        ///< the delegated task a tool block stands for; empty for other tools
  std::string task_state;  ///< that task's state label, refreshed on the tick
  std::string text;        ///< request, answer source, info/notice/error text, or a failed tool's message
  std::string name;        ///< tool name
  std::string summary;     ///< tool argument summary; for a user block, the attached image
  std::string preview;     ///< tool preview
  std::string result;      ///< tool result summary
  std::string state;       ///< "running", "done" or "failed"
  Clock::time_point started{}, finished{};  ///< a zero `finished` means still running
  bool markdown = false;                    ///< a finished answer, drawn through the Markdown renderer
  /// Changes with every change to the block, never repeating, so drawn lines
  /// can be kept until it moves; 0 means never keep them.
  std::uint64_t revision = 0;
};

/// What the status line shows.
struct RuntimeStatus {
  std::string model, effort, mode;
  std::int64_t total_tokens = 0;
  bool plan_enabled = false;
  std::string theme, theme_preference;
};

/// A turn ended (a request, a command, a shortcut).
struct TurnDoneMsg {
  std::uint64_t turn = 0;  ///< 0: whatever turn is current
  std::optional<Error> error;
  bool quit = false;
  std::optional<RuntimeStatus> status;
};
/// Start this text as if it were submitted (the initial request).
struct StartInputMsg {
  std::string text;
};
/// The animation tick: redraws running tools' times and the spinner.
struct TickMsg {};
/// The wait for the terminal's background colour is over; `request` names
/// the wait, so that the end of an earlier one cannot cut a later one short.
struct BackgroundWaitMsg {
  std::uint64_t request = 0;
};

/// How long the terminal may take to report its background colour before the
/// palette's colours are set without its answer.
inline constexpr std::chrono::milliseconds kBackgroundWait{1000};

/// What the model works with; everything but the bridge is borrowed and
/// must outlive the program.
struct ModelParts {
  agent::Agent& agent;
  runtime::Runtime& runtime;
  std::shared_ptr<ui::UI> ui;  ///< forwards to `bridge`
  std::shared_ptr<Bridge> bridge;
  const tools::Workspace& workspace;
  config::Config& cfg;
  std::string initial;           ///< started once the loop is ready
  std::string sandbox_note;      ///< shown on the status line when not empty
  input::SlashResolver resolve;  ///< the project commands and skills; may be empty
};

/// The status line's facts, read from the agent and the run.
[[nodiscard]] RuntimeStatus SnapshotRuntime(const agent::Agent& agent, const runtime::Runtime& runtime);
/// The branch named by .git/HEAD under `root`, the first 8 characters of a
/// detached commit, or empty. Read only as a regular file inside the
/// workspace, without following links, at most 4 KiB.
[[nodiscard]] std::string GitBranch(const std::string& root);

class FrameCache;

class TuiModel : public ui::term::Model {
 public:
  /// Everything the view reads; changed only by Update, on the loop thread.
  struct State {
    int width = 0, height = 0;
    std::vector<Block> blocks;
    /// By source id: the answer block each agent is streaming into.
    std::map<std::string, std::size_t> streaming;
    std::string spinner;
    struct PendingConfirmation {
      std::string question;
      std::shared_ptr<AnswerSlot> response;
      std::string source;  ///< the id of the agent asking; empty for the top-level agent
    };
    /// The questions waiting, in the order they came; the first is shown
    /// and answered first.
    std::deque<PendingConfirmation> questions;
    struct ResumePicker {
      session::Picker picker;
      std::string state_dir;
    };
    std::optional<ResumePicker> resume;
    bool busy = false;
    std::uint64_t turn_id = 0;
    std::vector<std::string> queued;
    std::u32string input;
    std::size_t cursor = 0;
    int scroll = 0;
    std::string branch;
    std::string workspace;  ///< the workspace root
    std::string sandbox;    ///< the command sandbox when it is not the usual one
    RuntimeStatus status;
    const theme::Palette* palette = nullptr;
    theme::Styler styler{theme::Must("limestone"), theme::Profile::kAnsi, false};
    /// The terminal was asked for its background colour and has not answered
    /// yet: its default colours are left alone until it does, or the wait ends.
    bool awaiting_background = false;
    bool quit = false;  ///< the model asked to end
  };

  explicit TuiModel(ModelParts parts);
  ~TuiModel() override;

  std::vector<ui::term::Cmd> Init() override;
  std::vector<ui::term::Cmd> Update(const ui::term::Msg& msg) override;
  std::string View() override;
  /// The frame at `now` (running tools' times depend on it).
  [[nodiscard]] std::string Frame(Clock::time_point now);

  [[nodiscard]] const State& state() const { return s_; }
  /// The composer's text.
  [[nodiscard]] std::string Input() const;

 private:
  using Cmds = std::vector<ui::term::Cmd>;

  Cmds ApplyEvents(std::vector<Event> events);
  Cmds UpdateEvent(Event event);
  Cmds UpdateKey(const ui::term::KeyMsg& key);
  Cmds UpdateConfirmKey(const ui::term::KeyMsg& key);
  Cmds UpdateResumeKey(const ui::term::KeyMsg& key);
  /// Where a request comes from: typed in the composer, which it then
  /// leaves, or taken from elsewhere (the queue, the command line), which
  /// leaves the composer's draft alone.
  enum class Origin { kComposer, kElsewhere };
  Cmds StartInput(const std::string& text, Origin origin);
  Cmds QueueInput(const std::string& text, Origin origin);
  Cmds EndTurn(const TurnDoneMsg& done);
  Cmds StartQueued();
  Cmds StartResume(const std::string& command);
  void LoadSession(const std::string& state_dir, const session::Summary& summary);
  void ShowResumedMessages(const std::vector<protocol::Message>& messages);
  void Insert(std::string_view text);
  void ClearComposer();
  /// Answers the question shown; the next one waiting shows.
  void Answer(ui::Answer answer);
  /// The newest tool block of `source` still running, or null.
  Block* RunningTool(const ui::Source& source);
  /// Reads the state of every running block's delegated task again.
  void RefreshTasks();
  void CacheAssistant(std::size_t index);
  /// Marks the block changed, so its drawn lines are made again.
  void Touch(Block& block) { block.revision = ++revisions_; }
  /// Draws with `palette` from now on; the commands give the terminal its
  /// default colours.
  [[nodiscard]] Cmds SetTheme(const theme::Palette& palette);
  /// The commands that give the terminal the palette's default colours; none
  /// while its background colour is awaited or colour is off.
  Cmds DefaultColors() const;
  /// Asks the terminal for its background colour, with a bounded wait.
  Cmds AskBackground();
  void AddBlock(BlockKind kind, std::string text);
  // The user's request as its block shows it: an image it attaches as its
  // path, type and size rather than as the mention.
  void AddUserBlock(const std::string& text);
  Cmds StartTick();
  /// Starts `work` as the turn's command; it ends with a TurnDoneMsg.
  Cmds Launch(std::function<TurnDoneMsg(std::stop_token)> work);
  int PageSize() const;

  ModelParts parts_;
  State s_;
  std::stop_source cancel_;                // cancels the running turn
  bool ticking_ = false;                   // one tick chain at a time
  std::uint64_t background_requests_ = 0;  // numbers the waits for the background colour
  std::uint64_t revisions_ = 0;
  std::unique_ptr<FrameCache> frames_;
};

}  // namespace pelk::cli::tui
