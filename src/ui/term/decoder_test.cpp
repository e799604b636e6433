#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ui/term/keys.hpp"

namespace pelk::ui::term {

static void PrintTo(const KeyEvent& ev, std::ostream* os) {
  *os << "{key " << static_cast<int>(ev.key) << " rune U+" << std::hex << static_cast<std::uint32_t>(ev.rune)
      << std::dec << " mods " << static_cast<int>(ev.mods);
  if (!ev.text.empty()) ::testing::internal::UniversalPrint(ev.text, os);
  *os << "}";
}

namespace {

KeyEvent R(char32_t cp, std::uint8_t mods = 0) { return {.key = Key::kRune, .rune = cp, .mods = mods, .text = {}}; }
KeyEvent K(Key key, std::uint8_t mods = 0) { return {.key = key, .rune = 0, .mods = mods, .text = {}}; }
KeyEvent P(std::string text) { return {.key = Key::kPaste, .rune = 0, .mods = 0, .text = std::move(text)}; }
KeyEvent T(char32_t cp, std::uint8_t mods, std::string text) {
  return {.key = Key::kRune, .rune = cp, .mods = mods, .text = std::move(text)};
}
KeyEvent O(std::string text) { return {.key = Key::kOsc, .rune = 0, .mods = 0, .text = std::move(text)}; }

std::vector<KeyEvent> DecodeWhole(std::string_view bytes) {
  Decoder d;
  std::vector<KeyEvent> out;
  d.Feed(bytes, out);
  d.Flush(out);
  return out;
}

std::vector<KeyEvent> DecodeByteByByte(std::string_view bytes) {
  Decoder d;
  std::vector<KeyEvent> out;
  for (char c : bytes) d.Feed(std::string_view(&c, 1), out);
  d.Flush(out);
  return out;
}

struct Case {
  std::string bytes;
  std::vector<KeyEvent> want;
};

TEST(Decoder, SequencesBecomeKeysHoweverTheInputIsSplit) {
  const Case cases[] = {
      // Characters; invalid bytes are dropped without losing what follows.
      {"a", {R('a')}},
      {"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80", {R(U'\u00e9'), R(U'\u6f22'), R(U'\U0001F600')}},
      {"a\x80\xff"
       "b",
       {R('a'), R('b')}},
      {"\xe6\xbc"
       "x",
       {R('x')}},
      {"\xed\xa0\x80"
       "z",
       {R('z')}},  // an encoded surrogate
      // Control bytes.
      {"\r\n\t\x7f\x08", {K(Key::kEnter), K(Key::kEnter), K(Key::kTab), K(Key::kBackspace), K(Key::kBackspace, kCtrl)}},
      {std::string("\x01\x03\x1a\x1f\0", 5),
       {R('a', kCtrl), R('c', kCtrl), R('z', kCtrl), R('_', kCtrl), R(' ', kCtrl)}},
      // CSI and SS3 keys, with and without modifiers.
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {K(Key::kUp), K(Key::kDown), K(Key::kRight), K(Key::kLeft)}},
      {"\x1bOA\x1bOD\x1bOH\x1bOF", {K(Key::kUp), K(Key::kLeft), K(Key::kHome), K(Key::kEnd)}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {K(Key::kHome), K(Key::kEnd), K(Key::kHome), K(Key::kEnd), K(Key::kHome), K(Key::kEnd)}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {K(Key::kInsert), K(Key::kDelete), K(Key::kPageUp), K(Key::kPageDown)}},
      {"\x1b[1;5C\x1b[1;3D\x1b[1;2A\x1b[1;6D\x1b[3;5~\x1b[1;9C",
       {K(Key::kRight, kCtrl), K(Key::kLeft, kAlt), K(Key::kUp, kShift), K(Key::kLeft, kCtrl | kShift),
        K(Key::kDelete, kCtrl), K(Key::kRight, kAlt)}},
      {"\x1bOP\x1b[15~\x1b[24~\x1b[1;2P\x1b[[A\x1bO5S",
       {K(Key::kF1), K(Key::kF5), K(Key::kF12), K(Key::kF1, kShift), K(Key::kF1), K(Key::kF4, kCtrl)}},
      {"\x1b[Z", {K(Key::kTab, kShift)}},
      {"\x1b[97;5u\x1b[13;2u\x1b[127u", {R('a', kCtrl), K(Key::kEnter, kShift), K(Key::kBackspace)}},
      // The kitty protocol's associated text, and a key code with alternates.
      {"\x1b[97;2;65u\x1b[99:67;5u", {T('a', kShift, "A"), R('c', kCtrl)}},
      {"\x1b[233;1;233:10u", {T(U'\u00e9', 0, "\u00e9")}},  // a control code point in the text is dropped
      // Keys that type nothing by themselves: Shift and Ctrl alone vanish, the
      // keypad types its text, and its Enter is Enter.
      {"\x1b[57441;2u\x1b[57442;5u\x1b[57400;;49u\x1b[57414u", {T('1', 0, "1"), K(Key::kEnter)}},
      // Replies to operating-system commands, ended by BEL or by ESC \.
      {"\x1b]11;rgb:1818/1616/1212\x07x", {O("11;rgb:1818/1616/1212"), R('x')}},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", {O("11;rgb:ffff/ffff/ffff")}},
      // ESC before a key is Alt; two ESCs are an Escape and a fresh start.
      {"\x1b"
       "b\x1b\x7f\x1b\r\x1b\xc3\xa9",
       {R('b', kAlt), K(Key::kBackspace, kAlt), K(Key::kEnter, kAlt), R(U'\u00e9', kAlt)}},
      {"\x1b\x1b[A", {K(Key::kEscape), K(Key::kUp)}},
      // Sequences we do not know vanish whole; a broken one gives way to the
      // byte that broke it.
      {"\x1b[<0;10;5Mx\x1b[99Xy\x1b[1 qz", {R('x'), R('y'), R('z')}},
      // Over-long ones too, final byte and all (found by fuzzing: split inside
      // such a sequence, its tail was typed as text).
      {"\x1b[97;;:66;::6;6:;2597;;:66;::6;6:;25u!", {R('!')}},
      {"\x1bO" + std::string(40, '5') + "Pq", {R('q')}},
      // Past 256 bytes the noise is cut: what follows is read afresh.
      {"\x1b[" + std::string(300, '1') + "~",
       [] {
         std::vector<KeyEvent> typed(46, R('1'));
         typed.push_back(R('~'));
         return typed;
       }()},
      {"\x1b[1\x01", {R('a', kCtrl)}},
      // Bracketed paste: one event, line ends normalised, anything inside taken
      // as text, even what looks like a key or a stray end marker's prefix.
      {"\x1b[200~hello\r\nworld\rend\x1b[201~", {P("hello\nworld\nend")}},
      {"\x1b[200~a\x1b[31mb\x03\x1b[20\x1b[201~\x01", {P("a\x1b[31mb\x03\x1b[20"), R('a', kCtrl)}},
      {"\x1b[200~\x1b[201~", {P("")}},
      {"\x1b[201~q", {R('q')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeWhole(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(DecodeByteByByte(c.bytes), c.want) << "byte by byte: " << ::testing::PrintToString(c.bytes);
  }
}

TEST(Decoder, HeldInputWaitsForATimeoutExceptInAPaste) {
  struct FlushCase {
    std::string bytes;
    bool pending;
    std::vector<KeyEvent> on_flush;
  };
  const FlushCase cases[] = {
      {"\x1b", true, {K(Key::kEscape)}},
      {"\x1b[", true, {R('[', kAlt)}},
      {"\x1bO", true, {R('O', kAlt)}},
      {"\x1b[1;5", true, {}},
      {"\xe6\xbc", true, {}},
      {"a", false, {}},
      {"\x1b[200~abc", false, {P("abc")}},
      {"\x1b[200~abc\x1b[20", false, {P("abc\x1b[20")}},
  };
  for (const FlushCase& c : cases) {
    Decoder d;
    std::vector<KeyEvent> out;
    d.Feed(c.bytes, out);
    out.clear();
    EXPECT_EQ(d.Pending(), c.pending) << ::testing::PrintToString(c.bytes);
    d.Flush(out);
    EXPECT_EQ(out, c.on_flush) << ::testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.Pending());
    // Nothing held survives the flush to change what comes next.
    out.clear();
    d.Feed("[A", out);
    EXPECT_EQ(out, (std::vector<KeyEvent>{R('['), R('A')})) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace pelk::ui::term
