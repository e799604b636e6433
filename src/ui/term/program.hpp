#pragma once
// A model–update–view terminal program: one loop thread owns the model and
// calls Init, Update and View; commands run on worker threads and hand their
// result back as a message; input, window sizes and other threads' messages
// arrive as messages too. The frame is drawn on the alternate screen, and
// only the lines that changed are written.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "ui/term/keys.hpp"

namespace pelk::ui::term {

/// Anything the loop delivers to Update: the messages below, or a model's own.
using Msg = std::any;
/// Work for a worker thread; its returned message (when it has a value) goes
/// to Update. The token is requested when the program ends: a long command
/// must then return soon, since the program waits for every command.
using Cmd = std::function<Msg(std::stop_token stop)>;

/// A key press. `name` spells it the way key bindings are written: "a",
/// "enter", "shift+enter", "alt+enter", "ctrl+c", "up", "pgup", "pgdown",
/// "home", "end", "backspace", "delete", "esc", "tab"; modifiers come in the
/// order ctrl, alt, shift. `text` is what the key types (empty for keys that
/// type nothing).
struct KeyMsg {
  std::string name;
  std::string text;
  std::uint8_t mods = 0;  ///< Mod bits
  Key key = Key::kRune;
};
/// A bracketed paste, with CR and CR LF already turned into LF.
struct PasteMsg {
  std::string text;
};
/// The terminal's size.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
/// The terminal's answer to a background-colour query.
struct BackgroundColorMsg {
  std::uint8_t r = 0, g = 0, b = 0;
  /// Dark by perceived lightness (below half).
  [[nodiscard]] bool Dark() const;
};
/// Ends the program when a command returns it (see Quit()).
struct QuitMsg {};

/// Builds the message for a key event; nullopt for events that are not keys.
[[nodiscard]] std::optional<KeyMsg> KeyMessage(const KeyEvent& ev);
/// Reads an OSC 11 reply ("11;rgb:RRRR/GGGG/BBBB"); nullopt for anything else.
[[nodiscard]] std::optional<BackgroundColorMsg> ParseBackgroundReply(std::string_view reply);

/// A command that delivers `make()` after `delay`, unless the program ends first.
[[nodiscard]] Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> make);
/// A command that ends the program.
[[nodiscard]] Cmd Quit();
/// A command that asks the terminal for its background colour; the answer, if
/// the terminal gives one, arrives as BackgroundColorMsg. A background the
/// program set is first given back to the terminal, so that the answer is the
/// terminal's own colour rather than the program's.
[[nodiscard]] Cmd RequestBackgroundColor();
/// A command that sets the terminal's default foreground and background
/// (OSC 10/11, "rgb:RR/GG/BB"; an empty one gives that colour back to the
/// terminal). Requests are applied in the order the loop receives them; see
/// ProgramOptions::default_colors.
[[nodiscard]] Cmd SetDefaultColors(std::string foreground, std::string background);

/// What a program runs. Init, Update and View are called on the loop thread only.
class Model {
 public:
  virtual ~Model() = default;
  virtual std::vector<Cmd> Init() = 0;
  virtual std::vector<Cmd> Update(const Msg& msg) = 0;
  /// The frame, lines separated by "\n"; each line at most the width wide.
  virtual std::string View() = 0;
};

/// Terminal settings while the program runs.
struct ProgramOptions {
  int input = 0;   ///< a terminal, read in raw mode
  int output = 1;  ///< where frames are written
  bool alt_screen = true;
  std::string title;
  /// OSC 10/11 default foreground and background ("rgb:RR/GG/BB") set on
  /// entry; empty: unchanged.
  std::string foreground, background;
  /// The program may set the default colours later (SetDefaultColors): they
  /// are given back to the terminal on the way out even when none was set on
  /// entry.
  bool default_colors = false;
  /// Ask the kitty keyboard protocol to disambiguate keys (Shift+Enter, Ctrl+I
  /// and Tab…).
  bool kitty_keyboard = true;
  /// The protocol's progressive enhancement flags: 1 disambiguates escape
  /// codes, 4 reports alternate keys, 8 reports every key as an escape code,
  /// 16 adds the text a key types.
  int kitty_flags = 1;
  std::chrono::milliseconds min_frame_interval{16};
  /// A lone ESC becomes the Escape key after this much quiet.
  std::chrono::milliseconds escape_timeout{50};
};

/// One running program. Made, run once, then destroyed; Send and Quit may be
/// called from any thread at any time.
class Program {
 public:
  Program(Model& model, ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Enters the terminal modes, runs the loop until a quit, and restores the
  /// terminal on every way out (signals included). Errors: the terminal could
  /// not be set up or read.
  [[nodiscard]] Result<void> Run();
  /// Hands `msg` to the loop; blocks until the loop took it or the program
  /// has ended. False when it ended first.
  bool Send(Msg msg);
  /// Ends the program soon; does not wait.
  void Quit();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The frame differ: keeps the last frame and returns the bytes that turn it
/// into the next one, only for lines that changed, wrapped in synchronized
/// output. Cursor positions are 1-based screen rows.
class Renderer {
 public:
  /// The bytes for `frame` on a screen `height` rows high; empty when
  /// nothing changed. Lines beyond the height are not drawn.
  [[nodiscard]] std::string Render(const std::string& frame, int height);
  /// Forgets the last frame, so the next Render draws everything after
  /// clearing the screen (a resize, a resume).
  void Invalidate();

 private:
  std::vector<std::string> last_;
  bool clear_ = true;
};

}  // namespace pelk::ui::term
