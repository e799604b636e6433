/*
 * Holds the state of the full-screen interface and changes it one message at a time. Update
 * receives keys, pastes, timer ticks, bridge wakes and finished turns, alters s_ and returns
 * commands whose results come back as further messages. Input goes through StartInput, which runs
 * it, queues it or refuses it; Launch puts a turn on a worker, and EndTurn takes its result and
 * starts the next queued input. Workers do not touch s_: they report through the bridge or in a
 * TurnDoneMsg. View draws a frame from s_.
 */
#include "cli/tui/model.hpp"

#include <algorithm>
#include <sstream>

#include "cli/features.hpp"
#include "cli/tui/view.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "input/router.hpp"
#include "input/shortcuts.hpp"
#include "subagent/manager.hpp"
#include "subagent/task.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"
#include "vision/vision.hpp"

namespace pelk::cli::tui {
namespace {

namespace codes = errdefs::codes;
using namespace std::chrono_literals;

// A file size as people read it.
std::string ByteSize(std::uint64_t bytes) {
  // The limits are powers of two: 1023 is shown in bytes, 1536 as 1.5 in the KiB text, and 1048576
  // is the first size to use the MiB text.
  if (bytes < 1024) return T("tui.size_bytes", bytes);
  if (bytes < (std::uint64_t{1} << 20)) return T("tui.size_kib", static_cast<double>(bytes) / 1024);
  return T("tui.size_mib", static_cast<double>(bytes) / (1024.0 * 1024.0));
}
using ui::term::Cmd;
using ui::term::KeyMsg;
using ui::term::Msg;

constexpr auto kTickInterval = 100ms;

// The composer is edited as code points, so that the cursor and erasing work on whole characters
// rather than on bytes. Invalid bytes are skipped and leave nothing behind.
std::u32string Decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    if (d.valid) out += d.cp;
    i += d.len;
  }
  return out;
}

std::string Encode(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) i18n::AppendUtf8(out, cp);
  return out;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

}  // namespace

// Also called on a turn's worker, whose result reaches the model inside TurnDoneMsg. It therefore
// reads from the agent and the runtime and not from the model.
RuntimeStatus SnapshotRuntime(const agent::Agent& agent, const runtime::Runtime& runtime) {
  const agent::RequestSettings settings = agent.Settings();
  auto [preference, theme] = runtime.ThemeState();
  return RuntimeStatus{.model = settings.model,
                       .effort = settings.reasoning_effort,
                       .mode = agent::ModeString(agent.mode()),
                       .total_tokens = agent.UsageSnapshot().first.total_tokens,
                       .plan_enabled = agent.plan()->Enabled(),
                       .theme = std::move(theme),
                       .theme_preference = std::move(preference)};
}

std::string GitBranch(const std::string& root) {
  auto read = tools::ReadGitHead(root);
  if (!read) return {};
  const std::string& head = *read;
  // The prefix is 16 characters long, so "ref: refs/heads/main" gives "main". Anything else longer
  // than 7 characters is taken as a commit and cut to its first 8; an unreadable or shorter head
  // gives an empty name.
  if (head.size() > 15 && head.starts_with("ref: refs/heads/")) return ui::StripUnsafeTerminalRunes(head.substr(16));
  if (head.size() > 7) return ui::StripUnsafeTerminalRunes(head.substr(0, 8));
  return {};
}

TuiModel::TuiModel(ModelParts parts) : parts_(std::move(parts)), frames_(std::make_unique<FrameCache>()) {
  auto [preference, resolved] = parts_.runtime.ThemeState();
  if (preference.empty()) preference = "limestone";
  const theme::Palette* palette = &theme::ResolvePreference(preference, theme::DetectDarkFallback());
  // A palette the runtime has already resolved takes precedence over the one guessed from the
  // preference.
  if (const theme::Palette* known = theme::Lookup(resolved)) palette = known;
  // Written back before the snapshot below, so that s_.status starts with the preference and
  // palette actually in use.
  parts_.runtime.SetThemeState(preference, palette->name);
  s_.palette = palette;
  s_.styler = theme::Styler(*palette, theme::DetectProfile(), ui::ColorEnabled());
  s_.branch = GitBranch(parts_.workspace.root);
  s_.workspace = parts_.workspace.root;
  s_.sandbox = parts_.sandbox_note;
  s_.status = SnapshotRuntime(parts_.agent, parts_.runtime);
  // Asked before anything is set, the terminal reports its own background
  // rather than one of ours; the frame's first settings leave it alone.
  s_.awaiting_background = s_.status.theme_preference == "auto";
}

TuiModel::~TuiModel() = default;

std::string TuiModel::Input() const { return Encode(s_.input); }

std::vector<Cmd> TuiModel::Init() {
  // Sent as a message rather than acted on here, so the bridge is activated from within the
  // running loop, when wakes can be received.
  Cmds cmds = {[](std::stop_token) -> Msg { return BridgeReadyMsg{}; }};
  if (s_.status.theme_preference == "auto") {
    Cmds ask = AskBackground();
    cmds.insert(cmds.end(), ask.begin(), ask.end());
  }
  return cmds;
}

std::vector<Cmd> TuiModel::Update(const Msg& msg) {
  if (std::any_cast<BridgeReadyMsg>(&msg)) {
    // Events that waited for the loop are shown before the first prompt starts. The prompt is
    // exchanged for an empty string, so it cannot run twice.
    Cmds cmds = ApplyEvents(parts_.bridge->ActivateAndDrain());
    if (!i18n::TrimSpace(parts_.initial).empty()) {
      Cmds more = StartInput(std::exchange(parts_.initial, {}), Origin::kElsewhere);
      cmds.insert(cmds.end(), more.begin(), more.end());
    }
    return cmds;
  }
  if (std::any_cast<BridgeWakeMsg>(&msg)) return ApplyEvents(parts_.bridge->Drain());
  if (const auto* event = std::any_cast<Event>(&msg)) return UpdateEvent(*event);
  if (const auto* size = std::any_cast<ui::term::WindowSizeMsg>(&msg)) {
    // A tiny or zero size is raised to 20 by 8, which keeps the page arithmetic and the layout
    // from working with a height below 8.
    s_.width = std::max(size->width, 20);
    s_.height = std::max(size->height, 8);
    if (s_.resume) s_.resume->picker.SetPageSize(PageSize());
    return {};
  }
  if (const auto* bg = std::any_cast<ui::term::BackgroundColorMsg>(&msg)) {
    // Cleared before SetTheme is called, because DefaultColors sends nothing while an answer is
    // awaited. If the preference has left "auto" meanwhile, the answer no longer picks the palette
    // but still releases the colours that were held back.
    const bool awaited = std::exchange(s_.awaiting_background, false);
    if (s_.status.theme_preference == "auto") return SetTheme(theme::ResolvePreference("auto", bg->Dark()));
    return awaited ? DefaultColors() : Cmds{};
  }
  if (const auto* wait = std::any_cast<BackgroundWaitMsg>(&msg)) {
    // No answer in time: the palette chosen without it gets its colours.
    if (!s_.awaiting_background || wait->request != background_requests_) return {};
    s_.awaiting_background = false;
    return DefaultColors();
  }
  if (const auto* paste = std::any_cast<ui::term::PasteMsg>(&msg)) {
    // Pasted text is dropped while a question or the session picker is open, so it can neither
    // answer the one nor move the other.
    if (s_.questions.empty() && !s_.resume) Insert(paste->text);
    return {};
  }
  if (const auto* key = std::any_cast<KeyMsg>(&msg)) return UpdateKey(*key);
  if (const auto* start = std::any_cast<StartInputMsg>(&msg)) return StartInput(start->text, Origin::kElsewhere);
  if (const auto* done = std::any_cast<TurnDoneMsg>(&msg)) return EndTurn(*done);
  if (std::any_cast<TickMsg>(&msg)) {
    RefreshTasks();
    const bool running = std::any_of(s_.blocks.begin(), s_.blocks.end(),
                                     [](const Block& b) { return b.kind == BlockKind::kTool && b.state == "running"; });
    // With no spinner and no running tool the chain ends. Clearing ticking_ lets the next
    // StartTick begin a new one; left set, nothing would animate again.
    if (s_.spinner.empty() && !running) {
      ticking_ = false;
      return {};
    }
    return {ui::term::Tick(kTickInterval, [] { return Msg(TickMsg{}); })};
  }
  return {};
}

TuiModel::Cmds TuiModel::ApplyEvents(std::vector<Event> events) {
  Cmds cmds;
  for (Event& e : events) {
    // Applied in the order they were queued, since a tool's end or a stream's next chunk relies on
    // the events before it.
    Cmds more = UpdateEvent(std::move(e));
    cmds.insert(cmds.end(), more.begin(), more.end());
  }
  return cmds;
}

TuiModel::Cmds TuiModel::StartTick() {
  // One chain at a time: a new spinner or tool never starts a second one.
  if (ticking_) return {};
  ticking_ = true;
  return {ui::term::Tick(kTickInterval, [] { return Msg(TickMsg{}); })};
}

void TuiModel::AddBlock(BlockKind kind, std::string text) {
  s_.blocks.push_back(Block{.kind = kind, .text = std::move(text)});
  Touch(s_.blocks.back());
}

void TuiModel::AddUserBlock(const std::string& text) {
  // Only examines the file; the turn reads, checks and reports it.
  std::optional<vision::Preview> image = vision::PreviewAttachment(text, parts_.workspace);
  if (!image) {
    AddBlock(BlockKind::kUser, text);
    return;
  }
  AddBlock(BlockKind::kUser, std::move(image->text));
  s_.blocks.back().summary = T("tui.image_attached", image->display, image->mime, ByteSize(image->size));
}

// Searches from the newest block, so an old call cannot catch a new result. Source and lane must
// both match, which keeps calls running side by side apart. Callers use the pointer at once,
// before another block is added; null means that no such tool is running.
Block* TuiModel::RunningTool(const ui::Source& source) {
  for (auto it = s_.blocks.rbegin(); it != s_.blocks.rend(); ++it) {
    if (it->kind == BlockKind::kTool && it->state == "running" && it->source == source.id && it->lane == source.lane) {
      return &*it;
    }
  }
  return nullptr;
}

void TuiModel::RefreshTasks() {
  std::shared_ptr<subagent::Manager> manager;
  for (Block& b : s_.blocks) {
    if (b.kind != BlockKind::kTool || b.task.empty() || b.state != "running") continue;
    // The manager is looked up only when a running tool has a task, and once for the whole pass.
    if (!manager) manager = subagent::ManagerFor(&parts_.agent);
    if (!manager) return;
    std::optional<subagent::Snapshot> snap = manager->Get(b.task);
    std::string label = snap ? subagent::StateLabel(snap->state) : std::string();
    // The block is touched only when its label changes, so ticks that bring nothing new leave it
    // as it was. A task the manager does not know gets an empty label.
    if (label != b.task_state) {
      b.task_state = std::move(label);
      Touch(b);
    }
  }
}

TuiModel::Cmds TuiModel::UpdateEvent(Event e) {
  // These strings can hold model or tool output, so they are stripped once here, ahead of every
  // kind of event. The branches below can then store them as they are.
  e.text = ui::StripUnsafeTerminalRunes(e.text);
  e.name = ui::StripUnsafeTerminalRunes(e.name);
  e.summary = ui::StripUnsafeTerminalRunes(e.summary);
  e.preview = ui::StripUnsafeTerminalRunes(e.preview);
  const std::string& source = e.source.id;
  switch (e.kind) {
    case Event::Kind::kSpinnerStart:
      s_.spinner = e.text;
      return StartTick();
    case Event::Kind::kSpinnerStop:
      s_.spinner.clear();
      return {};
    case Event::Kind::kStreamText: {
      s_.spinner.clear();
      auto open = s_.streaming.find(source);
      // Each source streams into its own block, found by index because blocks are added meanwhile.
      // With two agents writing in turn, each chunk still joins its own agent's text. An index
      // past the end counts as no open block.
      if (open == s_.streaming.end() || open->second >= s_.blocks.size()) {
        AddBlock(BlockKind::kAssistant, {});
        s_.blocks.back().source = source;
        open = s_.streaming.insert_or_assign(source, s_.blocks.size() - 1).first;
      }
      Block& b = s_.blocks[open->second];
      b.text += e.text;
      Touch(b);
      return {};
    }
    case Event::Kind::kEndStream:
      if (auto open = s_.streaming.find(source); open != s_.streaming.end()) {
        // The finished block switches to Markdown, and forgetting its index makes the source's
        // next text open a new block.
        if (open->second < s_.blocks.size()) CacheAssistant(open->second);
        s_.streaming.erase(open);
      }
      return {};
    case Event::Kind::kInfo:
      AddBlock(BlockKind::kInfo, std::move(e.text));
      s_.blocks.back().source = source;
      return {};
    case Event::Kind::kNotice:
      AddBlock(BlockKind::kNotice, std::move(e.text));
      s_.blocks.back().source = source;
      return {};
    case Event::Kind::kError:
      AddBlock(BlockKind::kError, std::move(e.text));
      s_.blocks.back().source = source;
      return {};
    case Event::Kind::kToolStart:
      s_.spinner.clear();
      s_.blocks.push_back(Block{.kind = BlockKind::kTool,
                                .source = source,
                                .lane = e.source.lane,
                                .name = std::move(e.name),
                                .summary = std::move(e.summary),
                                .state = "running",
                                .started = e.started});
      Touch(s_.blocks.back());
      return StartTick();
    case Event::Kind::kToolPreview:
      if (Block* b = RunningTool(e.source)) {
        b->preview = std::move(e.preview);
        Touch(*b);
      }
      return {};
    case Event::Kind::kToolDone:
      // A result whose tool is no longer shown as running is dropped, whereas an error in that
      // position becomes a block of its own.
      if (Block* b = RunningTool(e.source)) {
        b->state = "done";
        b->result = std::move(e.summary);
        b->finished = Clock::now();
        Touch(*b);
      }
      return {};
    case Event::Kind::kToolError:
      if (Block* b = RunningTool(e.source)) {
        b->state = "failed";
        b->text = std::move(e.text);
        b->finished = Clock::now();
        Touch(*b);
      } else {
        AddBlock(BlockKind::kError, std::move(e.text));
        s_.blocks.back().source = source;
      }
      return {};
    case Event::Kind::kConfirm:
      // The detail of the question is shown in the block of the tool that asks.
      if (Block* b = RunningTool(e.source)) {
        b->preview = e.preview;
        Touch(*b);
      }
      // Behind any question already waiting: each is answered in turn, none
      // answers another.
      s_.questions.push_back({std::move(e.text), std::move(e.response), source});
      return {};
    case Event::Kind::kToolTask:
      if (Block* b = RunningTool(e.source)) {
        b->task = std::move(e.text);
        Touch(*b);
        RefreshTasks();
      }
      return {};
    case Event::Kind::kWithdraw:
      // Matched by answer slot, not by text, because two agents may ask the same question. If the
      // user has already answered it, nothing matches and nothing is removed.
      std::erase_if(s_.questions, [&](const State::PendingConfirmation& q) { return q.response == e.response; });
      return {};
  }
  return {};
}

void TuiModel::Answer(ui::Answer answer) {
  if (s_.questions.empty()) return;
  // Offer does not block, so the loop carries on even when the asking thread has stopped waiting.
  s_.questions.front().response->Offer(answer);
  s_.questions.pop_front();
}

int TuiModel::PageSize() const {
  // Never below 3: a height of 14 gives (14 - 8) / 2 = 3, a height of 8 would give 0 and is raised
  // to 3, and a height of 40 gives 16.
  const int page = (s_.height - 8) / 2;
  return page < 4 ? 3 : page;
}

TuiModel::Cmds TuiModel::UpdateConfirmKey(const KeyMsg& key) {
  // Lower-cased, so "Y" answers as "y" does. Keys not named below are ignored and the question
  // stays, so a stray Enter decides nothing.
  const std::string name = i18n::ToLowerASCII(key.name);
  if (name == "y" || name == "o") {
    Answer(ui::Answer::kYes);
  } else if (name == "a" || name == "t") {
    Answer(ui::Answer::kAlways);
  } else if (name == "n" || name == "esc") {
    Answer(ui::Answer::kNo);
  } else if (name == "ctrl+c") {
    Answer(ui::Answer::kNo);
    // Besides declining this question, it asks the whole turn to stop; the turn counts as running
    // until its TurnDoneMsg arrives.
    cancel_.request_stop();
  }
  return {};
}

TuiModel::Cmds TuiModel::UpdateKey(const KeyMsg& key) {
  // An open question takes the keys first, then the session picker, and only then the composer.
  if (!s_.questions.empty()) return UpdateConfirmKey(key);
  if (s_.resume) return UpdateResumeKey(key);
  const std::string& name = key.name;
  auto line_start = [&] {
    std::size_t i = s_.cursor;
    while (i > 0 && s_.input[i - 1] != U'\n') --i;
    return i;
  };
  auto line_end = [&] {
    std::size_t i = s_.cursor;
    while (i < s_.input.size() && s_.input[i] != U'\n') ++i;
    return i;
  };
  if (name == "enter") {
    // A backslash just before the cursor turns Enter into a line break: the backslash itself is
    // replaced, so the length and the cursor stay the same and the cursor ends up after the new
    // line.
    if (s_.cursor > 0 && s_.input[s_.cursor - 1] == U'\\') {
      s_.input[s_.cursor - 1] = U'\n';
      return {};
    }
    return StartInput(Input(), Origin::kComposer);
  }
  if (name == "shift+enter" || name == "alt+enter") {
    Insert("\n");
  } else if (name == "left") {
    if (s_.cursor > 0) --s_.cursor;
  } else if (name == "right") {
    if (s_.cursor < s_.input.size()) ++s_.cursor;
  } else if (name == "home" || name == "ctrl+a") {
    s_.cursor = line_start();
  } else if (name == "end" || name == "ctrl+e") {
    s_.cursor = line_end();
  } else if (name == "backspace" || name == "ctrl+h" || name == "ctrl+backspace") {
    if (s_.cursor > 0) s_.input.erase(--s_.cursor, 1);
  } else if (name == "delete") {
    if (s_.cursor < s_.input.size()) s_.input.erase(s_.cursor, 1);
  } else if (name == "ctrl+u") {
    ClearComposer();
  } else if (name == "up") {
    ++s_.scroll;
  } else if (name == "down") {
    s_.scroll = std::max(0, s_.scroll - 1);
  } else if (name == "pgup") {
    s_.scroll += PageSize();
  } else if (name == "pgdown") {
    s_.scroll = std::max(0, s_.scroll - PageSize());
  } else if (name == "ctrl+r") {
    if (s_.busy) {
      AddBlock(BlockKind::kNotice, T("resume.busy"));
    } else {
      return StartResume("/resume");
    }
  } else if (name == "ctrl+c") {
    if (s_.busy) {
      // Only a request to stop: busy stays set until the worker returns, so input entered before
      // then is queued.
      cancel_.request_stop();
    } else {
      ClearComposer();
    }
  } else if (name == "ctrl+d") {
    if (!s_.busy) {
      s_.quit = true;
      return {ui::term::Quit()};
    }
  } else if (!key.text.empty() && (key.mods & ~ui::term::kShift) == 0) {
    Insert(key.text);
  }
  return {};
}

void TuiModel::Insert(std::string_view text) {
  std::u32string chars = Decode(ui::StripUnsafeTerminalRunes(text));
  if (chars.empty() || s_.input.size() >= kComposerLimit) return;
  // Whatever exceeds the limit is cut off, counted in code points: with room for 3 more, a paste
  // of 10 inserts its first 3. The check above guarantees that the subtraction cannot wrap around.
  chars.resize(std::min(chars.size(), kComposerLimit - s_.input.size()));
  s_.input.insert(s_.cursor, chars);
  s_.cursor += chars.size();
}

void TuiModel::ClearComposer() {
  s_.input.clear();
  s_.cursor = 0;
}

TuiModel::Cmds TuiModel::QueueInput(const std::string& text, Origin origin) {
  // When the queue is full the composer is not cleared, so the user keeps the text and can send it
  // later.
  if (s_.queued.size() >= kQueueLimit) {
    AddBlock(BlockKind::kError, T("tui.queue_full", kQueueLimit));
    return {};
  }
  s_.queued.push_back(text);
  if (origin == Origin::kComposer) ClearComposer();
  return {};
}

TuiModel::Cmds TuiModel::Launch(std::function<TurnDoneMsg(std::stop_token)> work) {
  s_.scroll = 0;
  s_.busy = true;
  const std::uint64_t turn = ++s_.turn_id;
  // A fresh source for each turn, since a stop source cannot be reset: reusing one that was
  // stopped would cancel the new turn at once.
  cancel_ = std::stop_source();
  // The copy of cancel_ shares its stop state, so Ctrl+C on the loop reaches the worker. The turn
  // number is captured too and stamped on the result, which lets EndTurn recognise one that
  // belongs to an earlier turn.
  return {[work = std::move(work), cancel = cancel_, turn](std::stop_token ending) -> Msg {
    // The program's end cancels the turn too, so nothing outlives the interface.
    std::stop_source turn_stop = cancel;
    std::stop_callback on_end(ending, [&turn_stop] { turn_stop.request_stop(); });
    TurnDoneMsg done = work(turn_stop.get_token());
    done.turn = turn;
    return done;
  }};
}

// The order of the checks matters: commands that run beside a turn go first, then a busy model
// queues or refuses, and only an idle one quits, opens sessions or routes the line. `origin` says
// whether the text came from the composer and may clear it.
TuiModel::Cmds TuiModel::StartInput(const std::string& raw, Origin origin) {
  const std::string text(i18n::TrimSpace(raw));
  if (text.empty()) return {};
  const input::Command* builtin = input::FindCommand(text);
  const input::Presentation presentation = builtin ? builtin->presentation : input::Presentation::kHandler;
  if (presentation == input::Presentation::kBeside) {
    // Runs beside whatever turn is going (it reads and cancels delegated
    // tasks), so that a running task can be looked at and stopped.
    if (origin == Origin::kComposer) ClearComposer();
    // The work runs on another thread, so it captures the parts it needs and not the model. Those
    // held by reference must outlive the work.
    agent::Agent& agent = parts_.agent;
    runtime::Runtime& rt = parts_.runtime;
    std::shared_ptr<ui::UI> ui = parts_.ui;
    const tools::Workspace& ws = parts_.workspace;
    config::Config& cfg = parts_.cfg;
    return {[&agent, &rt, ui, &ws, &cfg, line = text](std::stop_token stop) -> Msg {
      input::Context ctx = input::AgentContext(agent, rt, *ui, cfg, ws, nullptr);
      (void)input::RunCommand(ctx, std::move(stop), line);
      // An empty message matches no case in Update, so this command does not end or disturb the
      // turn in progress.
      return {};
    }};
  }
  if (s_.busy) {
    // Loading a session replaces the conversation, so it is refused during a turn instead of being
    // queued.
    if (presentation == input::Presentation::kSessions) {
      AddBlock(BlockKind::kNotice, T("resume.busy"));
      return {};
    }
    return QueueInput(text, origin);
  }
  if (presentation == input::Presentation::kQuit) {
    s_.quit = true;
    return {ui::term::Quit()};
  }
  // The request leaves the composer once it goes ahead; a request from the
  // queue leaves there whatever the user is typing meanwhile.
  auto leave_composer = [&] {
    if (origin == Origin::kComposer) ClearComposer();
  };
  if (presentation == input::Presentation::kSessions) {
    leave_composer();
    return StartResume(text);
  }
  const input::Routed routed = input::Route(text, parts_.resolve);
  agent::Agent& agent = parts_.agent;
  std::shared_ptr<ui::UI> ui = parts_.ui;
  const tools::Workspace& ws = parts_.workspace;
  config::Config& cfg = parts_.cfg;
  runtime::Runtime& rt = parts_.runtime;
  auto status = [&agent, &rt] { return SnapshotRuntime(agent, rt); };
  auto run_request = [&agent, &ws](std::stop_token stop, const std::string& request,
                                   const agent::RunOptions& options) -> std::optional<Error> {
    auto prepared = PrepareTurnInput(stop, agent, ws, request);
    if (!prepared) return prepared.error();
    auto run = agent.Run(stop, *prepared, options);
    if (!run) return run.error();
    return std::nullopt;
  };
  // Work on the router's context, on the turn's worker: a request it sends
  // (/init) runs there too, and its failure ends the turn. True to quit.
  using Work = std::function<bool(input::Context & ctx, std::stop_token stop)>;
  // Wraps the work as a turn. Its context gets a callback for sending requests, and the outcome of
  // such a request is kept in `failed`, which the callback may write only while the work runs.
  auto routed_work = [&agent, &rt, ui, &ws, &cfg, run_request, status](Work work) {
    return [&agent, &rt, ui, &ws, &cfg, run_request, status, work = std::move(work)](std::stop_token stop) {
      std::optional<Error> failed;
      input::Context ctx = input::AgentContext(agent, rt, *ui, cfg, ws,
                                               [&](const std::string& request, const agent::RunOptions& options) {
                                                 failed = run_request(stop, request, options);
                                               });
      const bool quit = work(ctx, stop);
      return TurnDoneMsg{.error = std::move(failed), .quit = quit, .status = status()};
    };
  };
  // What is shown and what is sent may differ: a resolved line appears as the user typed it, while
  // the agent receives the text it resolved to.
  auto request = [&](const std::string& shown, std::string sent, agent::RunOptions options) {
    AddUserBlock(shown);
    leave_composer();
    return Launch([run_request, status, sent = std::move(sent), options = std::move(options)](std::stop_token stop) {
      return TurnDoneMsg{.error = run_request(stop, sent, options), .status = status()};
    });
  };
  switch (routed.kind) {
    case input::LineKind::kEmpty:
      return {};
    case input::LineKind::kRefused:
      AddBlock(BlockKind::kError, routed.error->text());
      return {};
    case input::LineKind::kBang:
      leave_composer();
      return Launch(routed_work([command = routed.text](input::Context& ctx, std::stop_token stop) {
        input::Bang(ctx, std::move(stop), command);
        return false;
      }));
    case input::LineKind::kNote:
      leave_composer();
      return Launch(routed_work([note = routed.text](input::Context& ctx, std::stop_token) {
        input::Note(ctx, note);
        return false;
      }));
    case input::LineKind::kCommand:
      // Only a command that turns into a request is shown as the user's message.
      if (presentation == input::Presentation::kRequest) AddBlock(BlockKind::kUser, text);
      leave_composer();
      return Launch(routed_work([line = routed.text](input::Context& ctx, std::stop_token stop) {
        // The command runs on the worker, so its wish to quit travels in TurnDoneMsg and is
        // carried out by EndTurn.
        return input::RunCommand(ctx, std::move(stop), line) == input::Outcome::kQuit;
      }));
    case input::LineKind::kResolved:
      return request(text, routed.resolved.text, routed.resolved.options);
    case input::LineKind::kRequest:
      return request(text, text, {});
  }
  return {};
}

TuiModel::Cmds TuiModel::EndTurn(const TurnDoneMsg& done) {
  if (done.turn != 0 && done.turn != s_.turn_id) return {};  // a stale turn
  // The turn's last events are applied first, so its output stands before its error and before
  // anything the next queued input adds.
  Cmds cmds = ApplyEvents(parts_.bridge->Drain());
  // The turn's agents are done: nothing is left to answer for.
  while (!s_.questions.empty()) Answer(ui::Answer::kNo);
  s_.busy = false;
  cancel_ = std::stop_source();
  s_.spinner.clear();
  // Remembered before the status is overwritten, because the theme handling below compares the
  // preference before and after the turn.
  const std::string before = s_.status.theme_preference;
  if (done.status && !done.status->model.empty()) s_.status = *done.status;
  if (done.status && !done.status->theme.empty()) {
    const bool stays_auto = before == "auto" && s_.status.theme_preference == "auto";
    // Asked first, so that the colours wait for the terminal's own answer.
    if (before != "auto" && s_.status.theme_preference == "auto") {
      Cmds ask = AskBackground();
      cmds.insert(cmds.end(), ask.begin(), ask.end());
    }
    // Under an unchanged "auto" the palette on screen may come from the terminal's own answer, so
    // it is kept and written back to the runtime. In the other cases, such as "auto" changed to a
    // named theme, the reported theme is applied.
    if (!stays_auto) {
      Cmds colors = SetTheme(theme::ResolvePreference(done.status->theme, false));
      cmds.insert(cmds.end(), colors.begin(), colors.end());
    } else {
      s_.status.theme = s_.palette->name;
      parts_.runtime.SetThemeState(s_.status.theme_preference, s_.palette->name);
    }
  }
  if (done.error) AddBlock(BlockKind::kError, done.error->text());
  if (done.quit) {
    s_.quit = true;
    cmds.push_back(ui::term::Quit());
    return cmds;
  }
  Cmds more = StartQueued();
  cmds.insert(cmds.end(), more.begin(), more.end());
  return cmds;
}

TuiModel::Cmds TuiModel::StartQueued() {
  // Goes on until an input yields a command. A refused line only adds an error and starts nothing;
  // without the loop, the inputs behind it would wait for a turn that never ends. An opened picker
  // or a quit stops it as well.
  while (!s_.queued.empty() && !s_.busy && !s_.resume && !s_.quit) {
    // Copied and removed before it is started, because starting it can itself change the queue, as
    // loading a session does.
    std::string next = s_.queued.front();
    s_.queued.erase(s_.queued.begin());
    Cmds cmds = StartInput(next, Origin::kElsewhere);
    if (!cmds.empty()) return cmds;
  }
  return {};
}

TuiModel::Cmds TuiModel::StartResume(const std::string& command) {
  auto data = config::DataDir();
  if (!data) {
    AddBlock(BlockKind::kError, data.error().text());
    return {};
  }
  auto sessions = session::List(*data, parts_.workspace.root);
  if (!sessions) {
    AddBlock(BlockKind::kError, sessions.error().text());
    return {};
  }
  if (sessions->empty()) {
    AddBlock(BlockKind::kNotice, T("resume.none"));
    return {};
  }
  const std::vector<std::string> words = Words(command);
  // The command alone opens the picker; a number after it loads that session directly.
  if (words.size() == 1) {
    s_.resume = State::ResumePicker{session::Picker(std::move(*sessions), PageSize()), *data};
    s_.scroll = 0;
    return {};
  }
  const std::string& n = words[1];
  // At most six digits, so stoul cannot overflow or throw. Anything else gives index 0, which the
  // range check below refuses.
  const bool digits = !n.empty() && n.size() <= 6 && n.find_first_not_of("0123456789") == std::string::npos;
  const std::size_t index = digits ? std::stoul(n) : 0;
  if (words.size() != 2 || index < 1 || index > sessions->size()) {
    AddBlock(BlockKind::kError, errdefs::New(codes::kUsage, T("resume.usage")).text());
    return {};
  }
  // The user counts from 1: "/resume 2" loads the entry at index 1.
  LoadSession(*data, (*sessions)[index - 1]);
  return {};
}

TuiModel::Cmds TuiModel::UpdateResumeKey(const KeyMsg& key) {
  session::Picker& picker = s_.resume->picker;
  const std::string& name = key.name;
  if (name == "up") {
    picker.Move(-1);
  } else if (name == "down") {
    picker.Move(1);
  } else if (name == "pgup") {
    picker.Page(-1);
  } else if (name == "pgdown") {
    picker.Page(1);
  } else if (name == "enter") {
    // Moved out before the picker is closed, since loading still needs its items and directory.
    // The reference `picker` is no longer valid after the reset.
    State::ResumePicker open = std::move(*s_.resume);
    s_.resume.reset();
    // A negative cursor means that there is no entry to load.
    if (open.picker.Cursor() >= 0) {
      LoadSession(open.state_dir, open.picker.Items()[static_cast<std::size_t>(open.picker.Cursor())]);
    }
  } else if (name == "esc" || name == "ctrl+c") {
    s_.resume.reset();
    AddBlock(BlockKind::kNotice, T("resume.cancelled"));
  } else if (name == "ctrl+d") {
    s_.resume.reset();
    s_.quit = true;
    return {ui::term::Quit()};
  }
  return {};
}

void TuiModel::LoadSession(const std::string& state_dir, const session::Summary& summary) {
  // Read before anything is changed, so a session that cannot be loaded leaves the current
  // conversation and screen as they are.
  auto record = session::LoadFile(state_dir, parts_.workspace.root, summary.file);
  if (!record) {
    AddBlock(BlockKind::kError, record.error().text());
    return;
  }
  parts_.agent.Resume(record->messages);
  ShowResumedMessages(record->messages);
  // Added last, because ShowResumedMessages clears the blocks. The number counts all loaded
  // messages, including those that are not shown.
  AddBlock(BlockKind::kNotice, T("resume.loaded", record->messages.size()));
}

void TuiModel::ShowResumedMessages(const std::vector<protocol::Message>& messages) {
  s_.blocks.clear();
  s_.queued.clear();
  ClearComposer();
  s_.spinner.clear();
  s_.scroll = 0;
  // The entries are indexes into the blocks just cleared; one left behind could send new text into
  // an unrelated block.
  s_.streaming.clear();
  for (const protocol::Message& m : messages) {
    // Messages without text are not shown, nor are roles other than user and assistant, though the
    // agent has received them all.
    if (m.ContentText().empty()) continue;
    // Whole escape sequences go, as when the text first came: removing only
    // their ESC would leave the rest of each sequence to be shown.
    if (m.role == "user") {
      AddBlock(BlockKind::kUser, ui::SanitizeTerminalText(m.ContentText()));
    } else if (m.role == "assistant") {
      AddBlock(BlockKind::kAssistant, ui::SanitizeTerminalText(m.ContentText()));
      CacheAssistant(s_.blocks.size() - 1);
    }
  }
}

// A finished answer is drawn through the Markdown renderer from now on. The
// drawing itself is kept by the frame cache for the width and palette it was
// made with, so a resize or a theme change costs only what is on screen.
void TuiModel::CacheAssistant(std::size_t index) {
  Block& b = s_.blocks[index];
  // The index comes from the streaming map, so the kind is checked before a block is switched to
  // Markdown.
  if (b.kind != BlockKind::kAssistant) return;
  b.markdown = true;
  Touch(b);
}

TuiModel::Cmds TuiModel::SetTheme(const theme::Palette& palette) {
  // Only the address is kept, so the palette has to outlive its use here.
  s_.palette = &palette;
  s_.styler = theme::Styler(palette, theme::DetectProfile(), ui::ColorEnabled());
  s_.status.theme = palette.name;
  // The preference is passed on unchanged: under "auto" the runtime records the palette found
  // while the setting itself stays "auto".
  parts_.runtime.SetThemeState(s_.status.theme_preference, palette.name);
  theme::SetCurrent(palette);
  return DefaultColors();
}

TuiModel::Cmds TuiModel::DefaultColors() const {
  // Colours set now would change what the terminal reports as its background, so they wait for its
  // answer or for the timeout.
  if (s_.awaiting_background) return {};
  auto [foreground, background] = TerminalColors(s_);
  if (foreground.empty()) return {};
  return {ui::term::SetDefaultColors(std::move(foreground), std::move(background))};
}

TuiModel::Cmds TuiModel::AskBackground() {
  s_.awaiting_background = true;
  // Numbers the question so that its timer can be told from older ones: after a second request,
  // the timer of the first carries 1 while the counter is 2, and Update ignores it.
  const std::uint64_t request = ++background_requests_;
  return {ui::term::RequestBackgroundColor(),
          ui::term::Tick(kBackgroundWait, [request] { return Msg(BackgroundWaitMsg{request}); })};
}

std::string TuiModel::View() { return Frame(Clock::now()); }

// The time is passed in, so everything in one frame is drawn for the same moment.
std::string TuiModel::Frame(Clock::time_point now) { return frames_->Frame(s_, now); }

}  // namespace pelk::cli::tui
