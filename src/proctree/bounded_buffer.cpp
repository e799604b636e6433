/*
 * Keeps long output bounded by saving its beginning and end around a marker, for a growing stream
 * and for finished text. BoundedBuffer holds the stream in data_ until a write would pass the
 * limit; that write splits it into head_ and tail_, and later writes can change the tail alone.
 * Characters split by a cut are dropped only when Text() joins the parts.
 */
#include "proctree/bounded_buffer.hpp"

#include <algorithm>

#include "i18n/utf8.hpp"

namespace pelk::proctree {
namespace {

// Head and tail together use up the whole limit, so the marker comes on top: capped text can reach
// 102428 bytes.
constexpr std::size_t kCapLimit = 102400;
constexpr std::size_t kCapHead = 81920;
constexpr std::size_t kCapTail = 20480;
constexpr std::string_view kCapMarker = "\n\u2026 (output truncated) \u2026\n";

// The length of `text` without a last character that the end cuts short.
std::size_t WholePrefix(std::string_view text) { return i18n::Utf8CutBefore(text, text.size()); }

// Where `text` starts once the continuation bytes of a character that began
// before it are skipped.
std::size_t WholeStart(std::string_view text) { return i18n::Utf8CutAfter(text, 0); }

std::string_view TrimTrailingLf(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::size_t Avail(std::int64_t limit) {
  // Compared as signed numbers, so a negative limit gives 0 instead of wrapping.
  auto marker = static_cast<std::int64_t>(BoundedBuffer::kMarker.size());
  return limit > marker ? static_cast<std::size_t>(limit - marker) : 0;
}

}  // namespace

// A limit of 102400 leaves 102372 bytes: 81897 for the head and 20475 for the tail, which takes
// the rounding remainder.
BoundedBuffer::BoundedBuffer(std::int64_t limit)
    : limit_(limit), head_cap_(Avail(limit) * 4 / 5), tail_cap_(Avail(limit) - Avail(limit) * 4 / 5) {}

void BoundedBuffer::Write(std::string_view piece) {
  std::lock_guard lock(mu_);
  if (limit_ <= 0) {
    if (!piece.empty()) truncated_ = true;
    return;
  }
  if (!truncated_ && data_.size() + piece.size() <= static_cast<std::size_t>(limit_)) {
    data_.append(piece);
    return;
  }
  if (!truncated_) {
    head_.append(data_, 0, std::min(data_.size(), head_cap_));
    if (head_.size() < head_cap_) head_.append(piece.substr(0, head_cap_ - head_.size()));
    if (tail_cap_ > 0) {
      // The tail may span the join: with a cap of 10 and a 4-byte piece, up to 6 bytes come from
      // the end of data_.
      if (piece.size() < tail_cap_) {
        std::size_t from_data = std::min(data_.size(), tail_cap_ - piece.size());
        tail_.assign(data_, data_.size() - from_data, from_data);
        tail_.append(piece);
      } else {
        tail_.assign(piece.substr(piece.size() - tail_cap_));
      }
    }
    data_.clear();
    data_.shrink_to_fit();
    truncated_ = true;
    return;
  }
  if (tail_cap_ == 0) return;
  if (piece.size() < tail_cap_) {
    tail_.append(piece);
    if (tail_.size() > tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
  } else {
    tail_.assign(piece.substr(piece.size() - tail_cap_));
  }
}

std::string BoundedBuffer::Text() const {
  std::lock_guard lock(mu_);
  if (!truncated_) return data_;
  if (limit_ < static_cast<std::int64_t>(kMarker.size())) {
    return std::string(kMarker.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(limit_, 0))));
  }
  std::string_view head = head_;
  std::string_view tail = tail_;
  head = head.substr(0, WholePrefix(head));
  tail.remove_prefix(WholeStart(tail));
  std::string text;
  text.reserve(head.size() + kMarker.size() + tail.size());
  text.append(head).append(kMarker).append(tail);
  return text;
}

bool BoundedBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

std::string CapOutput(std::string_view text) {
  if (text.size() <= kCapLimit) return std::string(TrimTrailingLf(text));
  std::string_view head = text.substr(0, kCapHead);
  // The partial character goes first, since it would hide the LFs before it from the trim.
  head = TrimTrailingLf(head.substr(0, WholePrefix(head)));
  std::string_view tail = text.substr(text.size() - kCapTail);
  tail = TrimTrailingLf(tail.substr(WholeStart(tail)));
  std::string out;
  out.reserve(head.size() + kCapMarker.size() + tail.size());
  out.append(head).append(kCapMarker).append(tail);
  return out;
}

}  // namespace pelk::proctree
