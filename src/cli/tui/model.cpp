#include "cli/tui/model.hpp"

#include <algorithm>
#include <sstream>

#include "cli/features.hpp"
#include "cli/repl.hpp"
#include "cli/tui/view.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "proctree/deadline.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"

namespace pelk::cli::tui {
namespace {

namespace codes = errdefs::codes;
using namespace std::chrono_literals;
using ui::term::Cmd;
using ui::term::KeyMsg;
using ui::term::Msg;

constexpr auto kTickInterval = 100ms;
constexpr auto kDynamicToolsTimeout = 6s;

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

std::string FirstWord(std::string_view text) {
  text = i18n::TrimSpace(text);
  return std::string(text.substr(0, text.find_first_of(" \t\n")));
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

}  // namespace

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
  if (head.size() > 15 && head.starts_with("ref: refs/heads/")) return ui::StripUnsafeTerminalRunes(head.substr(16));
  if (head.size() > 7) return ui::StripUnsafeTerminalRunes(head.substr(0, 8));
  return {};
}

TuiModel::TuiModel(ModelParts parts) : parts_(std::move(parts)), frames_(std::make_unique<FrameCache>()) {
  auto [preference, resolved] = parts_.runtime.ThemeState();
  if (preference.empty()) preference = "limestone";
  const theme::Palette* palette = &theme::ResolvePreference(preference, theme::DetectDarkFallback());
  if (const theme::Palette* known = theme::Lookup(resolved)) palette = known;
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
  Cmds cmds = {[](std::stop_token) -> Msg { return BridgeReadyMsg{}; }};
  if (s_.status.theme_preference == "auto") {
    Cmds ask = AskBackground();
    cmds.insert(cmds.end(), ask.begin(), ask.end());
  }
  return cmds;
}

std::vector<Cmd> TuiModel::Update(const Msg& msg) {
  if (std::any_cast<BridgeReadyMsg>(&msg)) {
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
    s_.width = std::max(size->width, 20);
    s_.height = std::max(size->height, 8);
    if (s_.resume) s_.resume->picker.SetPageSize(PageSize());
    return {};
  }
  if (const auto* bg = std::any_cast<ui::term::BackgroundColorMsg>(&msg)) {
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
    if (!s_.pending && !s_.resume) Insert(paste->text);
    return {};
  }
  if (const auto* key = std::any_cast<KeyMsg>(&msg)) return UpdateKey(*key);
  if (const auto* start = std::any_cast<StartInputMsg>(&msg)) return StartInput(start->text, Origin::kElsewhere);
  if (const auto* done = std::any_cast<TurnDoneMsg>(&msg)) return EndTurn(*done);
  if (std::any_cast<TickMsg>(&msg)) {
    const bool running = std::any_of(s_.blocks.begin(), s_.blocks.end(),
                                     [](const Block& b) { return b.kind == BlockKind::kTool && b.state == "running"; });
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

TuiModel::Cmds TuiModel::UpdateEvent(Event e) {
  e.text = ui::StripUnsafeTerminalRunes(e.text);
  e.name = ui::StripUnsafeTerminalRunes(e.name);
  e.summary = ui::StripUnsafeTerminalRunes(e.summary);
  e.preview = ui::StripUnsafeTerminalRunes(e.preview);
  auto running = [this]() -> Block* {
    for (auto it = s_.blocks.rbegin(); it != s_.blocks.rend(); ++it) {
      if (it->kind == BlockKind::kTool && it->state == "running") return &*it;
    }
    return nullptr;
  };
  switch (e.kind) {
    case Event::Kind::kSpinnerStart:
      s_.spinner = e.text;
      return StartTick();
    case Event::Kind::kSpinnerStop:
      s_.spinner.clear();
      return {};
    case Event::Kind::kStreamText:
      s_.spinner.clear();
      if (s_.streaming < 0 || static_cast<std::size_t>(s_.streaming) >= s_.blocks.size()) {
        AddBlock(BlockKind::kAssistant, {});
        s_.streaming = static_cast<int>(s_.blocks.size()) - 1;
      }
      s_.blocks[static_cast<std::size_t>(s_.streaming)].text += e.text;
      Touch(s_.blocks[static_cast<std::size_t>(s_.streaming)]);
      return {};
    case Event::Kind::kEndStream:
      if (s_.streaming >= 0 && static_cast<std::size_t>(s_.streaming) < s_.blocks.size()) {
        CacheAssistant(static_cast<std::size_t>(s_.streaming));
      }
      s_.streaming = -1;
      return {};
    case Event::Kind::kInfo:
      AddBlock(BlockKind::kInfo, std::move(e.text));
      return {};
    case Event::Kind::kNotice:
      AddBlock(BlockKind::kNotice, std::move(e.text));
      return {};
    case Event::Kind::kError:
      AddBlock(BlockKind::kError, std::move(e.text));
      return {};
    case Event::Kind::kToolStart:
      s_.spinner.clear();
      s_.blocks.push_back(Block{.kind = BlockKind::kTool,
                                .name = std::move(e.name),
                                .summary = std::move(e.summary),
                                .state = "running",
                                .started = e.started});
      Touch(s_.blocks.back());
      return StartTick();
    case Event::Kind::kToolPreview:
      if (Block* b = running()) {
        b->preview = std::move(e.preview);
        Touch(*b);
      }
      return {};
    case Event::Kind::kToolDone:
      if (Block* b = running()) {
        b->state = "done";
        b->result = std::move(e.summary);
        b->finished = Clock::now();
        Touch(*b);
      }
      return {};
    case Event::Kind::kToolError:
      if (Block* b = running()) {
        b->state = "failed";
        b->text = std::move(e.text);
        b->finished = Clock::now();
        Touch(*b);
      } else {
        AddBlock(BlockKind::kError, std::move(e.text));
      }
      return {};
    case Event::Kind::kConfirm:
      if (Block* b = running()) {
        b->preview = e.preview;
        Touch(*b);
      }
      if (s_.pending) s_.pending->response->Offer(ui::Answer::kNo);
      s_.pending = State::PendingConfirmation{std::move(e.text), std::move(e.response)};
      return {};
  }
  return {};
}

void TuiModel::Answer(ui::Answer answer) {
  if (!s_.pending) return;
  s_.pending->response->Offer(answer);
  s_.pending.reset();
}

int TuiModel::PageSize() const {
  const int page = (s_.height - 8) / 2;
  return page < 4 ? 3 : page;
}

TuiModel::Cmds TuiModel::UpdateConfirmKey(const KeyMsg& key) {
  const std::string name = i18n::ToLowerASCII(key.name);
  if (name == "y" || name == "o") {
    Answer(ui::Answer::kYes);
  } else if (name == "a" || name == "t") {
    Answer(ui::Answer::kAlways);
  } else if (name == "n" || name == "esc") {
    Answer(ui::Answer::kNo);
  } else if (name == "ctrl+c") {
    Answer(ui::Answer::kNo);
    cancel_.request_stop();
  }
  return {};
}

TuiModel::Cmds TuiModel::UpdateKey(const KeyMsg& key) {
  if (s_.pending) return UpdateConfirmKey(key);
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
  chars.resize(std::min(chars.size(), kComposerLimit - s_.input.size()));
  s_.input.insert(s_.cursor, chars);
  s_.cursor += chars.size();
}

void TuiModel::ClearComposer() {
  s_.input.clear();
  s_.cursor = 0;
}

TuiModel::Cmds TuiModel::QueueInput(const std::string& text, Origin origin) {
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
  cancel_ = std::stop_source();
  return {[work = std::move(work), cancel = cancel_, turn](std::stop_token ending) -> Msg {
    // The program's end cancels the turn too, so nothing outlives the interface.
    std::stop_source turn_stop = cancel;
    std::stop_callback on_end(ending, [&turn_stop] { turn_stop.request_stop(); });
    TurnDoneMsg done = work(turn_stop.get_token());
    done.turn = turn;
    return done;
  }};
}

TuiModel::Cmds TuiModel::StartInput(const std::string& raw, Origin origin) {
  const std::string text(i18n::TrimSpace(raw));
  if (text.empty()) return {};
  const std::string first = FirstWord(text);
  if (s_.busy) {
    if (first == "/resume") {
      AddBlock(BlockKind::kNotice, T("resume.busy"));
      return {};
    }
    return QueueInput(text, origin);
  }
  if (text == "/exit" || text == "/quit") {
    s_.quit = true;
    return {ui::term::Quit()};
  }
  // The request leaves the composer once it goes ahead; a request from the
  // queue leaves there whatever the user is typing meanwhile.
  auto leave_composer = [&] {
    if (origin == Origin::kComposer) ClearComposer();
  };
  if (first == "/resume") {
    leave_composer();
    return StartResume(text);
  }
  agent::Agent& agent = parts_.agent;
  std::shared_ptr<ui::UI> ui = parts_.ui;
  const tools::Workspace& ws = parts_.workspace;
  config::Config& cfg = parts_.cfg;
  runtime::Runtime& rt = parts_.runtime;
  auto status = [&agent, &rt] { return SnapshotRuntime(agent, rt); };
  auto run_request = [&agent, ui, &ws](std::stop_token stop, const std::string& request,
                                       const agent::RunOptions& options) -> std::optional<Error> {
    auto prepared = PrepareTurnInput(stop, agent, ws, request);
    if (!prepared) return prepared.error();
    auto run = agent.Run(stop, *prepared, options);
    if (!run) return run.error();
    return std::nullopt;
  };

  if (text.starts_with("!")) {
    leave_composer();
    return Launch([&agent, ui, &ws, text, status](std::stop_token stop) {
      if (!PlanBlocksDirect(agent, *ui, "!command")) {
        BangResult r = RunBang(stop, text.substr(1), ws, *ui);
        if (std::string context = BangContext(r); !context.empty()) {
          agent.AddContext(context);
          ui->Notice(T("feature.bang_context"));
        }
      }
      return TurnDoneMsg{.status = status()};
    });
  }
  if (text.starts_with("#")) {
    leave_composer();
    return Launch([&agent, ui, &ws, text, status](std::stop_token) {
      if (!PlanBlocksDirect(agent, *ui, "#note")) AppendMemory(text.substr(1), ws, *ui);
      return TurnDoneMsg{.status = status()};
    });
  }
  if (text == "/init") {
    AddBlock(BlockKind::kUser, "/init");
    leave_composer();
    return Launch([run_request, status](std::stop_token stop) {
      return TurnDoneMsg{.error = run_request(stop, std::string(kInitPrompt), {}), .status = status()};
    });
  }
  if (text.starts_with("/")) {
    if (!IsBuiltInSlash(text) && parts_.resolve) {
      if (auto resolved = parts_.resolve(text)) {
        if (!*resolved) {
          AddBlock(BlockKind::kError, resolved->error().text());
          return {};
        }
        AddBlock(BlockKind::kUser, text);
        ResolvedCommand command = std::move(**resolved);
        leave_composer();
        return Launch([run_request, status, command](std::stop_token stop) {
          return TurnDoneMsg{.error = run_request(stop, command.text, command.options), .status = status()};
        });
      }
    }
    leave_composer();
    return Launch([&agent, &rt, ui, &ws, &cfg, run_request, status, text](std::stop_token stop) {
      const std::string word = FirstWord(text);
      bool quit = false;
      if (word == "/mcp" || word == "/tools") {
        const bool read_only = agent.plan()->ReadOnly();
        if (!read_only) {
          proctree::Deadline deadline(stop, kDynamicToolsTimeout);
          for (const Error& err : agent.LoadDynamicTools(deadline.token(), word == "/mcp")) ui->Notice(err.text());
        } else if (word == "/mcp") {
          ui->Notice(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", "/mcp")).text());
        }
        if (word == "/tools") {
          std::string names;
          for (const std::string& n : agent.ToolNames()) names += (names.empty() ? "" : ", ") + n;
          ui->Notice(names);
        } else {
          std::vector<std::string> lines = rt.McpStatus();
          std::string joined;
          for (const std::string& l : lines) joined += (joined.empty() ? "" : "\n") + l;
          if (lines.empty()) {
            ui->Notice(T("mcp.no_servers"));
          } else {
            ui->Info(joined);
          }
        }
      } else if (word == "/usage") {
        ShowCreditUsage(stop, agent, *ui);
      } else {
        std::optional<Error> failed;
        SlashContext ctx{.agent = agent,
                         .runtime = rt,
                         .ui = *ui,
                         .cfg = cfg,
                         .workspace = ws,
                         .run_turn = [&](const std::string& request, const agent::RunOptions& options) {
                           failed = run_request(stop, request, options);
                         }};
        quit = SlashCommand(ctx, text);
        if (failed) return TurnDoneMsg{.error = failed, .quit = quit, .status = status()};
      }
      return TurnDoneMsg{.quit = quit, .status = status()};
    });
  }
  AddBlock(BlockKind::kUser, text);
  leave_composer();
  return Launch([run_request, status, text](std::stop_token stop) {
    return TurnDoneMsg{.error = run_request(stop, text, {}), .status = status()};
  });
}

TuiModel::Cmds TuiModel::EndTurn(const TurnDoneMsg& done) {
  if (done.turn != 0 && done.turn != s_.turn_id) return {};  // a stale turn
  Cmds cmds = ApplyEvents(parts_.bridge->Drain());
  Answer(ui::Answer::kNo);
  s_.busy = false;
  cancel_ = std::stop_source();
  s_.spinner.clear();
  const std::string before = s_.status.theme_preference;
  if (done.status && !done.status->model.empty()) s_.status = *done.status;
  if (done.status && !done.status->theme.empty()) {
    const bool stays_auto = before == "auto" && s_.status.theme_preference == "auto";
    // Asked first, so that the colours wait for the terminal's own answer.
    if (before != "auto" && s_.status.theme_preference == "auto") {
      Cmds ask = AskBackground();
      cmds.insert(cmds.end(), ask.begin(), ask.end());
    }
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
  while (!s_.queued.empty() && !s_.busy && !s_.resume && !s_.quit) {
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
  if (words.size() == 1) {
    s_.resume = State::ResumePicker{session::Picker(std::move(*sessions), PageSize()), *data};
    s_.scroll = 0;
    return {};
  }
  const std::string& n = words[1];
  const bool digits = !n.empty() && n.size() <= 6 && n.find_first_not_of("0123456789") == std::string::npos;
  const std::size_t index = digits ? std::stoul(n) : 0;
  if (words.size() != 2 || index < 1 || index > sessions->size()) {
    AddBlock(BlockKind::kError, errdefs::New(codes::kUsage, T("resume.usage")).text());
    return {};
  }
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
    State::ResumePicker open = std::move(*s_.resume);
    s_.resume.reset();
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
  auto record = session::LoadFile(state_dir, parts_.workspace.root, summary.file);
  if (!record) {
    AddBlock(BlockKind::kError, record.error().text());
    return;
  }
  parts_.agent.Resume(record->messages);
  ShowResumedMessages(record->messages);
  AddBlock(BlockKind::kNotice, T("resume.loaded", record->messages.size()));
}

void TuiModel::ShowResumedMessages(const std::vector<protocol::Message>& messages) {
  s_.blocks.clear();
  s_.queued.clear();
  ClearComposer();
  s_.spinner.clear();
  s_.scroll = 0;
  s_.streaming = -1;
  for (const protocol::Message& m : messages) {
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
  if (b.kind != BlockKind::kAssistant) return;
  b.markdown = true;
  Touch(b);
}

TuiModel::Cmds TuiModel::SetTheme(const theme::Palette& palette) {
  s_.palette = &palette;
  s_.styler = theme::Styler(palette, theme::DetectProfile(), ui::ColorEnabled());
  s_.status.theme = palette.name;
  parts_.runtime.SetThemeState(s_.status.theme_preference, palette.name);
  theme::SetCurrent(palette);
  return DefaultColors();
}

TuiModel::Cmds TuiModel::DefaultColors() const {
  if (s_.awaiting_background) return {};
  auto [foreground, background] = TerminalColors(s_);
  if (foreground.empty()) return {};
  return {ui::term::SetDefaultColors(std::move(foreground), std::move(background))};
}

TuiModel::Cmds TuiModel::AskBackground() {
  s_.awaiting_background = true;
  const std::uint64_t request = ++background_requests_;
  return {ui::term::RequestBackgroundColor(),
          ui::term::Tick(kBackgroundWait, [request] { return Msg(BackgroundWaitMsg{request}); })};
}

std::string TuiModel::View() { return Frame(Clock::now()); }

std::string TuiModel::Frame(Clock::time_point now) { return frames_->Frame(s_, now); }

}  // namespace pelk::cli::tui
