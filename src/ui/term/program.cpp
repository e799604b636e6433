/*
 * Runs a Model as a full terminal program. An input thread turns keys, replies and signals into
 * messages, and commands run on worker threads; their messages meet in one bounded queue, which
 * the loop thread empties into Model::Update before drawing at a limited rate. Only the loop
 * thread writes to the terminal, so frames and colour changes do not mix. Shutdown has a fixed
 * order: the queue is closed, the input thread and the workers are joined, then the signal
 * handlers and the terminal are put back.
 */
#include "ui/term/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "i18n/utf8.hpp"
#include "platform/rawmode.hpp"
#include "platform/signal_pipe.hpp"
#include "platform/terminal.hpp"
#include "ui/text.hpp"

namespace pelk::ui::term {
namespace {

using Clock = std::chrono::steady_clock;

// A sender waits once this many messages are queued, so a fast producer is slowed to the pace of
// the loop instead of using up memory.
constexpr std::size_t kQueueCapacity = 64;
constexpr std::string_view kSyncStart = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";

// Resizes, stops and continuations reach the input thread through this pipe.
constinit platform::SignalPipe g_program_signals;

// Runs in signal context, where little is allowed, so it only passes the number on; the input
// thread does the work after its poll wakes.
extern "C" void OnProgramSignal(int sig) { g_program_signals.Notify(sig); }

// The order is fixed, so a combination has a single name: Ctrl and Shift with Up give
// "ctrl+shift+up" whichever was pressed first.
std::string ModifierPrefix(std::uint8_t mods) {
  std::string out;
  if (mods & kCtrl) out += "ctrl+";
  if (mods & kAlt) out += "alt+";
  if (mods & kShift) out += "shift+";
  return out;
}

std::string_view SpecialName(Key key) {
  switch (key) {
    case Key::kEnter:
      return "enter";
    case Key::kTab:
      return "tab";
    case Key::kBackspace:
      return "backspace";
    case Key::kEscape:
      return "esc";
    case Key::kUp:
      return "up";
    case Key::kDown:
      return "down";
    case Key::kRight:
      return "right";
    case Key::kLeft:
      return "left";
    case Key::kHome:
      return "home";
    case Key::kEnd:
      return "end";
    case Key::kInsert:
      return "insert";
    case Key::kDelete:
      return "delete";
    case Key::kPageUp:
      return "pgup";
    case Key::kPageDown:
      return "pgdown";
    default:
      return {};
  }
}

// A hex colour component of 1 to 4 digits, scaled to a byte.
std::optional<std::uint8_t> Component(std::string_view hex) {
  // Four digits at most also keeps the scaling below within 32 bits.
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  const unsigned max = (1u << (4 * hex.size())) - 1;
  // Adding half of `max` rounds to the nearest value. For "8", max is 15 and (8 * 255 + 7) / 15
  // gives 136; "ffff" gives 255.
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

std::pair<int, int> TerminalSize(int fd) {
  winsize ws{};
  // Some terminals answer with a size of zero, which would leave nothing to draw in, so that
  // counts as a failure too and gives 80 columns by 24 rows.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

}  // namespace

// Weighs the channels by how bright they look and compares with half of 255. Pure green comes to
// about 150 and is light, pure red to about 76 and is dark.
bool BackgroundColorMsg::Dark() const { return 0.299 * r + 0.587 * g + 0.114 * b < 127.5; }

std::optional<KeyMsg> KeyMessage(const KeyEvent& ev) {
  // These two carry data rather than a key press; ReadInput turns them into messages of their own.
  if (ev.key == Key::kPaste || ev.key == Key::kOsc) return std::nullopt;
  KeyMsg msg{.mods = ev.mods, .key = ev.key};
  if (ev.key == Key::kRune) {
    std::string rune;
    i18n::AppendUtf8(rune, ev.rune);
    // The name is lower-cased for matching shortcuts while `text` keeps what was typed: "A"
    // without modifiers has the name "a" and the text "A". With Ctrl or Alt the text stays empty,
    // so a shortcut is not inserted as input.
    msg.name = ModifierPrefix(ev.mods) + i18n::ToLowerASCII(rune);
    if ((ev.mods & (kCtrl | kAlt)) == 0) msg.text = ev.text.empty() ? rune : ev.text;
    return msg;
  }
  if (ev.key >= Key::kF1 && ev.key <= Key::kF12) {
    // Relies on the function keys being consecutive in Key: F5 is four after F1, and 4 + 1 gives
    // "f5".
    msg.name =
        ModifierPrefix(ev.mods) + "f" + std::to_string(static_cast<int>(ev.key) - static_cast<int>(Key::kF1) + 1);
    return msg;
  }
  msg.name = ModifierPrefix(ev.mods) + std::string(SpecialName(ev.key));
  return msg;
}

// Reads a reply such as "11;rgb:1e1e/1e1e/2e2e", which gives 30, 30, 46. Anything else, a colour
// name for instance, gives nullopt.
std::optional<BackgroundColorMsg> ParseBackgroundReply(std::string_view reply) {
  if (!reply.starts_with("11;rgb:")) return std::nullopt;
  std::string_view rest = reply.substr(7);
  std::uint8_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t slash = rest.find('/');
    // The first two components must be followed by a slash and the third must not, so both "1/2"
    // and "1/2/3/4" are refused.
    if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
    auto c = Component(rest.substr(0, slash));
    if (!c) return std::nullopt;
    parts[i] = *c;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return BackgroundColorMsg{parts[0], parts[1], parts[2]};
}

// The commands the model gets as functions, and the runtime's own messages.
namespace {
struct TickRequest {
  std::chrono::milliseconds delay;
  std::function<Msg()> make;
};
struct QuitRequest {};
struct BackgroundRequest {};
struct ColorsRequest {
  std::string foreground, background;
};
// A command's marker for "do not deliver anything".
struct Nothing {};
}  // namespace

// The command does not wait itself. It returns a request, and the worker in Start does the
// waiting, where the end of the program can cut it short. `make` is copied on each run, so the
// same Cmd can be run again.
Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> make) {
  return [delay, make = std::move(make)](std::stop_token) -> Msg { return TickRequest{delay, make}; };
}

Cmd Quit() {
  return [](std::stop_token) -> Msg { return QuitRequest{}; };
}

Cmd RequestBackgroundColor() {
  return [](std::stop_token) -> Msg { return BackgroundRequest{}; };
}

// An empty string stands for the terminal's own default colour; ApplyColors then sends the reset
// sequence.
Cmd SetDefaultColors(std::string foreground, std::string background) {
  return [foreground = std::move(foreground), background = std::move(background)](std::stop_token) -> Msg {
    return ColorsRequest{foreground, background};
  };
}

struct Program::Impl {
  // A stop of the process (SIGTSTP) reaches the loop as this message.
  struct SuspendRequest {};
  // The flag is shared because the thread may set it while its Worker is being destroyed: members
  // go in reverse order, so `done` is released here before the thread is joined.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  Model& model;
  ProgramOptions options;

  std::mutex mu;  // guards queue, ended and quitting
  // Serves both the loop waiting for messages and the senders waiting for room, hence notify_all:
  // notify_one might wake the wrong side.
  std::condition_variable_any changed;
  std::deque<Msg> queue;
  bool ended = false;
  bool quitting = false;

  std::mutex workers_mu;  // guards workers
  std::list<Worker> workers;

  Renderer renderer;
  int height = 24;
  int wake[2] = {-1, -1};  // tells the input thread to stop

  Impl(Model& m, ProgramOptions o) : model(m), options(std::move(o)) {}

  // Blocks while the queue is full and returns false once the loop has ended. The loop thread must
  // not call it from Update on a full queue, since it is the one that makes room and would wait
  // for itself.
  bool Send(Msg msg) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ended || queue.size() < kQueueCapacity; });
    if (ended) return false;
    queue.push_back(std::move(msg));
    changed.notify_all();
    return true;
  }

  // Goes around the queue, so quitting works even when that is full. Messages still queued at that
  // point are dropped.
  void RequestQuit() {
    std::lock_guard lock(mu);
    quitting = true;
    changed.notify_all();
  }

  void Write(std::string_view bytes) const { platform::WriteAll(options.output, bytes); }

  // Runs a command on a worker; its message comes back through Send. Tick
  // and quit requests are the runtime's own and handled here; colour
  // requests go to the loop, which writes them in the order they came.
  void Start(Cmd cmd) {
    if (!cmd) return;
    std::lock_guard lock(workers_mu);
    // Finished workers are joined here so a long session does not pile them up.
    std::erase_if(workers, [](const Worker& w) { return w.done->load(); });
    Worker& worker = workers.emplace_back();
    worker.thread = std::jthread([this, cmd = std::move(cmd), done = worker.done](std::stop_token stop) {
      // Sets the flag on each way out, the early returns included. Being declared before `msg`, it
      // runs after the message is destroyed, so little is left to wait for when a finished worker
      // is joined.
      struct MarkDone {
        std::atomic<bool>& done;
        ~MarkDone() { done.store(true); }
      } mark{*done};
      Msg msg = cmd(stop);
      if (auto* tick = std::any_cast<TickRequest>(&msg)) {
        std::mutex wait_mu;
        std::condition_variable_any cv;
        std::unique_lock waiting(wait_mu);
        // The program's end asks every worker to stop, which ends the wait.
        (void)cv.wait_for(waiting, stop, tick->delay, [] { return false; });
        if (stop.stop_requested()) return;
        // make() has finished before the assignment replaces `msg`, which holds the very request
        // that `tick` points into. The result is then checked below like that of a plain command,
        // so a tick may also quit the program.
        msg = tick->make();
      }
      if (std::any_cast<QuitRequest>(&msg)) return RequestQuit();
      if (msg.has_value()) (void)Send(std::move(msg));
    });
  }

  void StartAll(std::vector<Cmd> cmds) {
    for (Cmd& c : cmds) Start(std::move(c));
  }

  void ReadInput() {
    Decoder decoder;
    std::vector<KeyEvent> events;
    for (;;) {
      pollfd fds[3] = {{options.input, POLLIN, 0}, {wake[0], POLLIN, 0}, {g_program_signals.ReadFd(), POLLIN, 0}};
      // A time limit is set only while the decoder holds an unfinished sequence, such as an ESC
      // that may be the Escape key or the start of an arrow key. When it runs out, Flush settles
      // what was held back.
      const int timeout = decoder.Pending() ? static_cast<int>(options.escape_timeout.count()) : -1;
      int ready = ::poll(fds, 3, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[2].revents != 0) {
        for (const int sig : g_program_signals.Drain()) {
          // The window may have changed size while the process was stopped, so a continuation is
          // treated as a resize, which also brings a full redraw.
          if (sig == SIGWINCH || sig == SIGCONT) {
            auto [w, h] = TerminalSize(options.output);
            // False means the loop has ended and takes no more messages, so the thread leaves too.
            if (!Send(WindowSizeMsg{w, h})) return;
          } else if (sig == SIGTSTP) {
            if (!Send(SuspendRequest{})) return;
          }
        }
      }
      events.clear();
      if (ready == 0) {
        decoder.Flush(events);
      } else if (fds[0].revents != 0) {
        char buf[4096];
        ssize_t n = ::read(options.input, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file or a failed read means that no key can arrive any more, so the program ends.
        if (n <= 0) {
          RequestQuit();
          break;
        }
        decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
      }
      for (const KeyEvent& ev : events) {
        Msg msg;
        if (ev.key == Key::kPaste) {
          msg = PasteMsg{ev.text};
        } else if (ev.key == Key::kOsc) {
          auto colour = ParseBackgroundReply(ev.text);
          if (!colour) continue;
          msg = *colour;
        } else if (auto key = KeyMessage(ev)) {
          msg = std::move(*key);
        } else {
          continue;
        }
        if (!Send(std::move(msg))) return;
      }
    }
  }

  std::string EnterSequence() const {
    std::string s;
    if (options.alt_screen) s += "\x1b[?1049h";
    s += "\x1b[?25l\x1b[?2004h";
    if (options.kitty_keyboard) s += "\x1b[>" + std::to_string(options.kitty_flags) + "u";
    if (!options.title.empty()) s += "\x1b]0;" + options.title + "\x07";
    if (!options.foreground.empty()) s += "\x1b]10;" + options.foreground + "\x07";
    if (!options.background.empty()) s += "\x1b]11;" + options.background + "\x07";
    return s;
  }

  // Undoes EnterSequence in reverse, leaving the alternate screen last. Loop builds it once,
  // before the model runs, so colours set later by a command are reset at the end only if
  // `default_colors` or a starting colour asks for it.
  std::string LeaveSequence() const {
    std::string s;
    if (options.default_colors || !options.background.empty()) s += "\x1b]111\x07";
    if (options.default_colors || !options.foreground.empty()) s += "\x1b]110\x07";
    if (options.kitty_keyboard) s += "\x1b[<u";
    s += "\x1b[0m\x1b[?2004l\x1b[?25h";
    if (options.alt_screen) s += "\x1b[?1049l";
    return s;
  }

  // The colour requests, on the loop thread so that they reach the terminal
  // in order. True when `msg` was one.
  bool ApplyColors(const Msg& msg) {
    if (const auto* colors = std::any_cast<ColorsRequest>(&msg)) {
      // Kept in the options because EnterSequence sends them again after a suspend.
      options.foreground = colors->foreground;
      options.background = colors->background;
      Write((colors->foreground.empty() ? std::string("\x1b]110\x07") : "\x1b]10;" + colors->foreground + "\x07") +
            (colors->background.empty() ? std::string("\x1b]111\x07") : "\x1b]11;" + colors->background + "\x07"));
      return true;
    }
    if (std::any_cast<BackgroundRequest>(&msg)) {
      std::string query;
      // Drops the program's own background first, as the terminal would otherwise report that one.
      // The answer arrives as input and reaches the model through ReadInput.
      if (!options.background.empty()) query = "\x1b]111\x07";
      options.background.clear();
      Write(query + "\x1b]11;?\x07");
      return true;
    }
    return false;
  }

  void Draw() {
    std::string bytes = renderer.Render(model.View(), height);
    if (!bytes.empty()) Write(bytes);
  }

  Result<void> Loop();
};

Result<void> Program::Impl::Loop() {
  if (!g_program_signals.Open() || ::pipe2(wake, O_CLOEXEC) != 0) {
    return std::unexpected(errdefs::FromErrno("pipe", errno));
  }
  // Closes the wake pipe on each return below, the failure of raw mode included.
  struct Pipes {
    int* fds;
    ~Pipes() {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
      }
    }
  } pipes{wake};
  const std::string leave = LeaveSequence();
  auto raw = platform::RawMode::Enter(options.input, options.output, leave);
  if (!raw) return std::unexpected(errdefs::FromErrno("terminal", raw.error().errnum));

  struct sigaction sa{}, old_winch{}, old_tstp{}, old_cont{};
  sa.sa_handler = OnProgramSignal;
  sigemptyset(&sa.sa_mask);
  // Lets interrupted reads and writes resume by themselves. poll is not restarted even so, which
  // is why ReadInput checks for EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &old_winch);
  ::sigaction(SIGTSTP, &sa, &old_tstp);
  ::sigaction(SIGCONT, &sa, &old_cont);

  Write(EnterSequence());
  auto [width, rows] = TerminalSize(options.output);
  height = rows;

  std::thread input([this] { ReadInput(); });

  // From here on the loop thread owns the model.
  StartAll(model.Init());
  // The model learns the size before its first frame is drawn.
  StartAll(model.Update(WindowSizeMsg{width, rows}));
  Draw();
  auto last_frame = Clock::now();
  bool dirty = false;
  for (;;) {
    std::deque<Msg> batch;
    {
      std::unique_lock lock(mu);
      auto ready = [&] { return quitting || !queue.empty(); };
      // With a change not yet drawn, the wait ends at the latest when the next frame is due. With
      // an interval of 16 ms, a message 5 ms after a frame updates the model at once but is drawn
      // at 16 ms. With nothing to draw the thread sleeps until a message or a quit.
      if (dirty) {
        changed.wait_until(lock, last_frame + options.min_frame_interval, ready);
      } else {
        changed.wait(lock, ready);
      }
      if (quitting) break;
      // Takes the whole queue in one step, so updates run without the lock and senders can go on
      // meanwhile.
      batch.swap(queue);
      changed.notify_all();  // room for blocked senders
    }
    for (Msg& msg : batch) {
      // Lines may have been moved or wrapped by the resize, so the next frame is drawn in full.
      // The message still goes on to the model.
      if (auto* size = std::any_cast<WindowSizeMsg>(&msg)) {
        height = size->height;
        renderer.Invalidate();
      }
      if (std::any_cast<SuspendRequest>(&msg)) {
        // Give the terminal back while stopped; redraw everything on return.
        (void)raw->Restore();
        ::signal(SIGTSTP, SIG_DFL);
        ::raise(SIGTSTP);
        ::sigaction(SIGTSTP, &sa, nullptr);
        // Reached only after the process is continued, since raising the signal with its default
        // action stops it. Our handler is back by then, ready for the next stop.
        auto again = platform::RawMode::Enter(options.input, options.output, leave);
        if (again) *raw = std::move(*again);
        Write(EnterSequence());
        renderer.Invalidate();
        dirty = true;
        continue;
      }
      if (ApplyColors(msg)) continue;
      StartAll(model.Update(msg));
      dirty = true;
    }
    if (dirty && Clock::now() - last_frame >= options.min_frame_interval) {
      Draw();
      last_frame = Clock::now();
      dirty = false;
    }
  }
  // Shows the last updates, which the frame limit may have held back.
  Draw();

  {
    std::lock_guard lock(mu);
    // Must come before the joins: a sender blocked on a full queue would otherwise never wake, as
    // nobody empties it any more.
    ended = true;
    changed.notify_all();
  }
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
  input.join();
  {
    std::lock_guard lock(workers_mu);
    // All workers are asked to stop before the first join, so they wind down side by side. A
    // command that ignores its stop token delays the end until it returns.
    for (auto& w : workers) w.thread.request_stop();
    workers.clear();  // joins
  }
  ::sigaction(SIGWINCH, &old_winch, nullptr);
  ::sigaction(SIGTSTP, &old_tstp, nullptr);
  ::sigaction(SIGCONT, &old_cont, nullptr);
  // Restored explicitly rather than left to the destructor, so that a failure can be reported.
  if (auto restored = raw->Restore(); !restored) {
    return std::unexpected(errdefs::FromErrno("terminal", restored.error().errnum));
  }
  return {};
}

Program::Program(Model& model, ProgramOptions options) : impl_(std::make_unique<Impl>(model, std::move(options))) {}

Program::~Program() = default;

Result<void> Program::Run() { return impl_->Loop(); }

bool Program::Send(Msg msg) { return impl_->Send(std::move(msg)); }

void Program::Quit() { impl_->RequestQuit(); }

// Sends only the rows that differ from the last frame. After "a", "b", "c", the frame "a", "x"
// rewrites row 2 and blanks row 3. Rows past `height` are cut, but width is not checked, so a line
// has to fit the terminal or it would run into the next row.
std::string Renderer::Render(const std::string& frame, int height) {
  std::vector<std::string> lines = ui::SplitLines(frame);
  if (height > 0 && lines.size() > static_cast<std::size_t>(height)) lines.resize(static_cast<std::size_t>(height));
  std::string out;
  auto move = [&](std::size_t row) { out += "\x1b[" + std::to_string(row + 1) + ";1H"; };
  if (clear_) out += "\x1b[H\x1b[2J";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!clear_ && i < last_.size() && last_[i] == lines[i]) continue;
    move(i);
    // Styles are reset before and after the text, so none leaks in from another row and the rest
    // of the row is erased in the default colours.
    out += "\x1b[0m";
    out += lines[i];
    out += "\x1b[0m\x1b[K";
  }
  for (std::size_t i = lines.size(); !clear_ && i < last_.size(); ++i) {
    move(i);
    out += "\x1b[0m\x1b[K";
  }
  clear_ = false;
  last_ = std::move(lines);
  // Nothing changed, so Draw writes nothing, not even the sync markers.
  if (out.empty()) return out;
  return std::string(kSyncStart) + out + std::string(kSyncEnd);
}

// Needed whenever the screen may no longer hold the last frame, as after a resize or a suspend:
// the next Render clears it and draws each row.
void Renderer::Invalidate() {
  last_.clear();
  clear_ = true;
}

}  // namespace pelk::ui::term
