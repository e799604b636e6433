#include <algorithm>

#include "i18n/utf8.hpp"
#include "ui/term/keys.hpp"

namespace pelk::ui::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Real key sequences are short; anything longer is noise to skip past.
constexpr std::size_t kMaxSequence = 32;
// Noise that goes on this long is cut here, so that nothing holds it all.
constexpr std::size_t kMaxNoise = 256;

KeyEvent RuneEvent(char32_t cp, std::uint8_t mods = 0) { return {.key = Key::kRune, .rune = cp, .mods = mods}; }
KeyEvent SpecialKey(Key key, std::uint8_t mods = 0) { return {.key = key, .mods = mods}; }

// xterm encodes modifiers as 1 + a bit set: 1 Shift, 2 Alt, 4 Ctrl, 8 Meta.
// The kitty keyboard protocol numbers keys that type nothing in this range of
// the private use area.
constexpr int kKittyPrivateFirst = 57344, kKittyPrivateLast = 63743, kKittyKeypadEnter = 57414;

std::uint8_t ModsFromParam(int param) {
  if (param < 2) return 0;
  int bits = param - 1;
  std::uint8_t mods = 0;
  if (bits & 1) mods |= kShift;
  if (bits & (2 | 8)) mods |= kAlt;
  if (bits & 4) mods |= kCtrl;
  return mods;
}

KeyEvent ControlEvent(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return SpecialKey(Key::kEnter);
    case '\t':
      return SpecialKey(Key::kTab);
    case 0x7f:
      return SpecialKey(Key::kBackspace);
    case 0x08:  // Ctrl+H, which some terminals send for Backspace
      return SpecialKey(Key::kBackspace, kCtrl);
    case 0x1b:
      return SpecialKey(Key::kEscape);
    case 0x00:
      return RuneEvent(' ', kCtrl);
    default:
      break;
  }
  if (c <= 26) return RuneEvent(U'a' + (c - 1), kCtrl);
  return RuneEvent(U"\\]^_"[c - 0x1c], kCtrl);
}

// Numeric parameters "1;5" → {1, 5}; a missing one is 0. Kitty's ":"
// sub-parameters are ignored.
std::vector<int> ParseParams(std::string_view params) {
  std::vector<int> out(1, 0);
  bool sub = false;
  for (char c : params) {
    if (c == ';') {
      out.push_back(0);
      sub = false;
    } else if (c == ':') {
      sub = true;
    } else if (c >= '0' && c <= '9' && !sub) {
      out.back() = std::min(out.back() * 10 + (c - '0'), 1 << 20);
    }
  }
  return out;
}

Key FKey(int n) { return static_cast<Key>(static_cast<int>(Key::kF1) + n - 1); }

// "65:66" → "AB"; code points that are not characters are dropped.
std::string KittyText(std::string_view field) {
  std::string out;
  while (!field.empty()) {
    std::size_t colon = field.find(':');
    std::string_view number = field.substr(0, colon);
    field = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
    unsigned long cp = 0;
    bool digits = !number.empty() && number.size() <= 7;
    for (char c : number) {
      if (c < '0' || c > '9') digits = false;
      if (digits) cp = cp * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || cp < 0x20 || cp == 0x7f || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) continue;
    i18n::AppendUtf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

struct Step {
  std::size_t used = 0;  // 0: incomplete, more bytes needed
  bool paste_start = false;
};

// One CSI sequence, already split into its parts.
void InterpretCsi(std::string_view params, char final_byte, std::vector<KeyEvent>& out, bool& paste_start) {
  // Private markers introduce reports we never ask for (mouse, modes).
  if (!params.empty() && params[0] >= '<' && params[0] <= '?') return;
  const std::vector<int> p = ParseParams(params);
  const std::uint8_t mods = p.size() > 1 ? ModsFromParam(p[1]) : 0;
  switch (final_byte) {
    case 'A':
      out.push_back(SpecialKey(Key::kUp, mods));
      return;
    case 'B':
      out.push_back(SpecialKey(Key::kDown, mods));
      return;
    case 'C':
      out.push_back(SpecialKey(Key::kRight, mods));
      return;
    case 'D':
      out.push_back(SpecialKey(Key::kLeft, mods));
      return;
    case 'H':
      out.push_back(SpecialKey(Key::kHome, mods));
      return;
    case 'F':
      out.push_back(SpecialKey(Key::kEnd, mods));
      return;
    case 'Z':
      out.push_back(SpecialKey(Key::kTab, mods | kShift));
      return;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      out.push_back(SpecialKey(FKey(final_byte - 'P' + 1), mods));
      return;
    case 'u': {
      // CSI code ; modifiers ; text u — the kitty keyboard protocol. The
      // text field holds the code points the key types, ':'-separated.
      const int code = p[0];
      std::string text;
      if (std::size_t second = params.find(';'); second != std::string_view::npos) {
        if (std::size_t third = params.find(';', second + 1); third != std::string_view::npos) {
          text = KittyText(params.substr(third + 1));
        }
      }
      const std::size_t before = out.size();
      if (code >= kKittyPrivateFirst && code <= kKittyPrivateLast) {
        // Keys without a character of their own: modifier keys pressed alone
        // (reported once every key is an escape code), media keys, and the
        // keypad, whose keys type what their associated text says.
        if (code == kKittyKeypadEnter) {
          out.push_back(SpecialKey(Key::kEnter, mods));
        } else if (!text.empty()) {
          const i18n::Decoded first = i18n::DecodeOne(text);
          if (first.valid) out.push_back(RuneEvent(first.cp, mods));
        }
      } else if (code == 13)
        out.push_back(SpecialKey(Key::kEnter, mods));
      else if (code == 9)
        out.push_back(SpecialKey(Key::kTab, mods));
      else if (code == 27)
        out.push_back(SpecialKey(Key::kEscape, mods));
      else if (code == 127)
        out.push_back(SpecialKey(Key::kBackspace, mods));
      else if (code >= 0x20 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff))
        out.push_back(RuneEvent(static_cast<char32_t>(code), mods));
      if (out.size() > before) out.back().text = std::move(text);
      return;
    }
    case '~':
      break;
    default:
      return;
  }
  switch (p[0]) {
    case 1:
    case 7:
      out.push_back(SpecialKey(Key::kHome, mods));
      return;
    case 2:
      out.push_back(SpecialKey(Key::kInsert, mods));
      return;
    case 3:
      out.push_back(SpecialKey(Key::kDelete, mods));
      return;
    case 4:
    case 8:
      out.push_back(SpecialKey(Key::kEnd, mods));
      return;
    case 5:
      out.push_back(SpecialKey(Key::kPageUp, mods));
      return;
    case 6:
      out.push_back(SpecialKey(Key::kPageDown, mods));
      return;
    case 200:
      paste_start = true;
      return;
    default:
      break;
  }
  // F1–F12 as 11–15, 17–21, 23–24: the gaps are historical.
  static constexpr int kFunction[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (int i = 0; i < 12; ++i) {
    if (p[0] == kFunction[i]) out.push_back(SpecialKey(FKey(i + 1), mods));
  }
}

// A sequence whose parameters run past kMaxSequence bytes (up to `run_end`)
// is noise. It is skipped whole, its final byte included, however the input
// was split: skipping only what had arrived would let the rest be typed as
// text whenever a read happened to end inside it.
Step SkipNoise(std::string_view s, std::size_t run_end, bool final) {
  if (run_end >= kMaxNoise) return {kMaxNoise};
  if (run_end == s.size()) return final ? Step{s.size()} : Step{};
  const auto b = static_cast<unsigned char>(s[run_end]);
  return {b >= 0x40 && b <= 0x7e ? run_end + 1 : run_end};
}

// `s` starts with ESC and '['.
Step DecodeCsi(std::string_view s, bool final, std::vector<KeyEvent>& out) {
  std::size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 && static_cast<unsigned char>(s[i]) <= 0x3f) ++i;
  const std::size_t params_end = i;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2f) ++i;
  if (i > kMaxSequence) return SkipNoise(s, i, final);
  if (i == s.size()) {
    if (!final) return {};
    if (s.size() == 2) out.push_back(RuneEvent('[', kAlt));
    return {s.size()};
  }
  const auto b = static_cast<unsigned char>(s[i]);
  // A byte that cannot continue the sequence: drop what came before it and
  // read it afresh.
  if (b < 0x40 || b > 0x7e) return {i};
  if (params_end != i) return {i + 1};  // intermediate bytes: nothing we know
  // The Linux console sends F1–F5 as ESC [ [ A … E.
  if (b == '[' && params_end == 2) {
    if (s.size() < 4) return final ? Step{s.size()} : Step{};
    if (s[3] >= 'A' && s[3] <= 'E') out.push_back(SpecialKey(FKey(s[3] - 'A' + 1)));
    return {4};
  }
  Step step{i + 1};
  InterpretCsi(s.substr(2, params_end - 2), static_cast<char>(b), out, step.paste_start);
  return step;
}

// `s` starts with ESC and 'O'. Some terminals put a modifier parameter first.
Step DecodeSs3(std::string_view s, bool final, std::vector<KeyEvent>& out) {
  std::size_t i = 2;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
  if (i > kMaxSequence) return SkipNoise(s, i, final);
  if (i == s.size()) {
    if (!final) return {};
    if (s.size() == 2) out.push_back(RuneEvent('O', kAlt));
    return {s.size()};
  }
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x40 || b > 0x7e) return {i};
  const std::vector<int> p = ParseParams(s.substr(2, i - 2));
  const std::uint8_t mods = ModsFromParam(p.back());
  switch (b) {
    case 'A':
      out.push_back(SpecialKey(Key::kUp, mods));
      break;
    case 'B':
      out.push_back(SpecialKey(Key::kDown, mods));
      break;
    case 'C':
      out.push_back(SpecialKey(Key::kRight, mods));
      break;
    case 'D':
      out.push_back(SpecialKey(Key::kLeft, mods));
      break;
    case 'H':
      out.push_back(SpecialKey(Key::kHome, mods));
      break;
    case 'F':
      out.push_back(SpecialKey(Key::kEnd, mods));
      break;
    case 'M':
      out.push_back(SpecialKey(Key::kEnter, mods));
      break;  // keypad Enter
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      out.push_back(SpecialKey(FKey(b - 'P' + 1), mods));
      break;
    default:
      break;
  }
  return {i + 1};
}

// A UTF-8 character at the start of `s`, whose first byte is not ASCII.
Step DecodeUtf8(std::string_view s, bool final, std::vector<KeyEvent>& out) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  if (lead >= 0xc2 && lead <= 0xdf)
    need = 2;
  else if (lead >= 0xe0 && lead <= 0xef)
    need = 3;
  else if (lead >= 0xf0 && lead <= 0xf4)
    need = 4;
  if (need == 0) return {1};
  if (s.size() < need) {
    for (std::size_t k = 1; k < s.size(); ++k) {
      if ((static_cast<unsigned char>(s[k]) & 0xc0) != 0x80) return {1};
    }
    return final ? Step{1} : Step{};
  }
  i18n::Decoded d = i18n::DecodeOne(s.substr(0, need));
  if (!d.valid || d.len != need) return {1};
  out.push_back(RuneEvent(d.cp));
  return {need};
}

// `s` starts with ESC and ']': an operating-system command, ended by BEL or
// ESC '\'. Replies are short; anything longer is noise.
Step DecodeOsc(std::string_view s, bool final, std::vector<KeyEvent>& out) {
  constexpr std::size_t kMaxOsc = 256;
  for (std::size_t i = 2; i < s.size() && i < kMaxOsc; ++i) {
    if (s[i] == '\a' || (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\')) {
      out.push_back(KeyEvent{.key = Key::kOsc, .text = std::string(s.substr(2, i - 2))});
      return {s[i] == '\a' ? i + 1 : i + 2};
    }
    if (s[i] == kEsc && i + 1 == s.size() && !final) return {};
  }
  if (s.size() >= kMaxOsc) return {kMaxOsc};
  return final ? Step{s.size()} : Step{};
}

Step DecodeOne(std::string_view s, bool final, std::vector<KeyEvent>& out) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == kEsc) {
    if (s.size() == 1) {
      if (!final) return {};
      out.push_back(SpecialKey(Key::kEscape));
      return {1};
    }
    if (s[1] == '[') return DecodeCsi(s, final, out);
    if (s[1] == ']') return DecodeOsc(s, final, out);
    if (s[1] == 'O') return DecodeSs3(s, final, out);
    if (s[1] == kEsc) {
      out.push_back(SpecialKey(Key::kEscape));
      return {1};
    }
    std::vector<KeyEvent> inner;
    Step step = DecodeOne(s.substr(1), final, inner);
    if (step.used == 0) return {};
    if (inner.empty()) inner.push_back(SpecialKey(Key::kEscape));
    for (KeyEvent& ev : inner) {
      ev.mods |= kAlt;
      out.push_back(std::move(ev));
    }
    return {1 + step.used, step.paste_start};
  }
  if (c < 0x20 || c == 0x7f) {
    out.push_back(ControlEvent(c));
    return {1};
  }
  if (c < 0x80) {
    out.push_back(RuneEvent(c));
    return {1};
  }
  return DecodeUtf8(s, final, out);
}

KeyEvent PasteEvent(std::string_view raw) {
  KeyEvent ev{.key = Key::kPaste};
  ev.text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      ev.text += raw[i];
      continue;
    }
    ev.text += '\n';
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return ev;
}

}  // namespace

void Decoder::Feed(std::string_view bytes, std::vector<KeyEvent>& out) {
  held_.append(bytes);
  Decode(false, out);
}

bool Decoder::Pending() const { return !held_.empty() && !in_paste_; }

void Decoder::Flush(std::vector<KeyEvent>& out) { Decode(true, out); }

void Decoder::Decode(bool final, std::vector<KeyEvent>& out) {
  const std::string_view all = held_;
  std::size_t i = 0;
  while (i < all.size()) {
    if (in_paste_) {
      const std::string_view rest = all.substr(i);
      const std::size_t end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = 0;
        if (!final) {
          for (std::size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k) {
            if (kPasteEnd.starts_with(rest.substr(rest.size() - k))) {
              keep = k;
              break;
            }
          }
        }
        paste_.append(rest.substr(0, rest.size() - keep));
        i = all.size() - keep;
        break;
      }
      paste_.append(rest.substr(0, end));
      i += end + kPasteEnd.size();
      out.push_back(PasteEvent(paste_));
      paste_.clear();
      in_paste_ = false;
      continue;
    }
    const Step step = DecodeOne(all.substr(i), final, out);
    if (step.used == 0) break;
    i += step.used;
    if (step.paste_start) in_paste_ = true;
  }
  held_.erase(0, i);
  if (final && in_paste_) {
    paste_ += held_;
    held_.clear();
    out.push_back(PasteEvent(paste_));
    paste_.clear();
    in_paste_ = false;
  }
}

}  // namespace pelk::ui::term
