#include "ui/line_renderer.hpp"

#include "ui/ansi.hpp"

namespace pelk::ui {
namespace {

// Long enough for any ordinary line, short enough that a model emitting one
// endless line (minified code, a table without breaks) still shows progress.
constexpr std::size_t kWriteThrough = 512;

std::size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string_view TrimLeadingSpaces(std::string_view s) {
  std::size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

bool IsHeading(std::string_view trimmed) {
  std::size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && trimmed[hashes] == ' ';
}

// Every marker is ASCII and every test looks at ASCII neighbours, so a byte
// scan over valid UTF-8 decides exactly as a scan over characters would.
std::string StyleInline(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = line[i];
    if (c == '`') {
      std::size_t close = line.find('`', i + 1);
      if (close != std::string_view::npos) {
        out += Dim(line.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < n && line[i + 1] == '*') {
      std::size_t close = line.find("**", i + 2);
      if (close != std::string_view::npos) {
        out += Bold(line.substr(i + 2, close - i - 2));
        i = close + 2;
        continue;
      }
    } else if (c == '*' && i + 1 < n && line[i + 1] != ' ') {
      // A star followed by a space opens nothing, so "2 * 3 * 4" stays as typed.
      std::size_t close = line.find('*', i + 1);
      if (close != std::string_view::npos && line[close - 1] != ' ') {
        out += Italic(line.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string LineRenderer::Feed(std::string_view chunk) {
  const std::string safe = StripUnsafeTerminalRunes(chunk);
  std::string out;
  for (std::size_t i = 0; i < safe.size();) {
    if (safe[i] == '\n') {
      if (flushed_)
        flushed_ = false;
      else
        out += StyleLine(buffer_);
      out += '\n';
      buffer_.clear();
      ++i;
      continue;
    }
    const std::size_t len = std::min(CharLength(static_cast<unsigned char>(safe[i])), safe.size() - i);
    const std::string_view ch(safe.data() + i, len);
    i += len;
    buffer_.append(ch);
    if (flushed_) {
      out.append(ch);
      buffer_.clear();
    } else if (buffer_.size() >= kWriteThrough) {
      out += buffer_;
      buffer_.clear();
      flushed_ = true;
    }
  }
  return out;
}

std::string LineRenderer::Flush() {
  std::string line = std::move(buffer_);
  buffer_.clear();
  if (line.empty()) return line;
  if (!flushed_) return StyleLine(line);
  flushed_ = false;
  return line;
}

std::string LineRenderer::StyleLine(std::string_view line) {
  const std::string_view trimmed = TrimLeadingSpaces(line);
  if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
    // Any marker closes, whatever opened the block: a model that mixes them
    // still gets its code back out of the fence.
    in_fence_ = !in_fence_;
    return Dim(line);
  }
  if (in_fence_) return Dim(line);
  if (IsHeading(trimmed)) return Bold(line);
  return StyleInline(line);
}

}  // namespace pelk::ui
