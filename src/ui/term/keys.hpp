#pragma once
// Key events and the decoder that turns the bytes a terminal sends into them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::ui::term {

enum class Key : std::uint8_t {
  kRune,  ///< a character; see KeyEvent::rune
  kEnter,
  kTab,
  kBackspace,
  kEscape,
  kUp,
  kDown,
  kRight,
  kLeft,
  kHome,
  kEnd,
  kInsert,
  kDelete,
  kPageUp,
  kPageDown,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
  kPaste,  ///< bracketed paste; see KeyEvent::text
  kOsc,    ///< an operating-system command reply (a background colour); see KeyEvent::text
};

/// Modifier bits of KeyEvent::mods.
enum Mod : std::uint8_t {
  kShift = 1,
  kAlt = 2,  ///< also Meta, and an ESC typed just before the key
  kCtrl = 4,
};

/// One key press, or one whole paste.
struct KeyEvent {
  Key key = Key::kRune;
  /// For kRune: the character. Control bytes come as Ctrl and the lower-case
  /// letter ("\x01" is Ctrl+'a'), or Ctrl and ' ', '\\', ']', '^', '_'.
  char32_t rune = 0;
  std::uint8_t mods = 0;
  /// For kPaste: the pasted bytes as sent (not checked for UTF-8 or control
  /// characters), with "\r\n" and "\r" turned into "\n". For kOsc: the
  /// reply between "ESC ]" and its terminator ("11;rgb:…"). For a key of the
  /// kitty keyboard protocol that reports it: the text the key types.
  std::string text;

  bool operator==(const KeyEvent&) const = default;
};

/// Turns terminal input into key events: UTF-8 characters (invalid bytes are
/// dropped), control bytes, CSI and SS3 sequences with xterm modifiers, the
/// kitty keyboard protocol's CSI u keys with their associated text,
/// ESC-prefixed keys as Alt, bracketed paste as one event and OSC replies.
/// Input may be split anywhere between calls. Not thread-safe.
class Decoder {
 public:
  /// Decodes `bytes` after whatever earlier calls left incomplete, appending
  /// the finished events to `out`.
  void Feed(std::string_view bytes, std::vector<KeyEvent>& out);
  /// True when held bytes wait for a timeout to be read as they stand: a lone
  /// ESC (Escape, or Alt for what follows quickly), a partial sequence or a
  /// partial character. Never during a paste, which waits for its end marker.
  [[nodiscard]] bool Pending() const;
  /// Ends what is held, when no more bytes are coming soon or at all: a lone
  /// ESC becomes Escape, "ESC [" and "ESC O" become Alt+'[' and Alt+'O', other
  /// partial sequences and characters are dropped, an unfinished paste is
  /// delivered as it stands.
  void Flush(std::vector<KeyEvent>& out);

 private:
  void Decode(bool final, std::vector<KeyEvent>& out);

  std::string held_;  // undecoded input
  bool in_paste_ = false;
  std::string paste_;  // paste text gathered so far
};

}  // namespace pelk::ui::term
