#pragma once
// Bounds on command output: a buffer that keeps the beginning and the end of a
// stream that grows too long, and the final cap applied to the text a tool
// returns.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace pelk::proctree {

/// Collects a byte stream up to `limit` bytes. Past the limit it keeps only
/// the first headCap and the last tailCap bytes, where avail = limit − 28
/// (the marker's length, 0 when limit ≤ 28), headCap = avail × 4 / 5 and
/// tailCap = avail − headCap. Safe to write from several threads at once.
class BoundedBuffer {
 public:
  /// The marker between head and tail in Text(): 28 bytes.
  static constexpr std::string_view kMarker = "\n... (output truncated) ...\n";

  explicit BoundedBuffer(std::int64_t limit);

  /// Takes all of `piece`; what is kept follows the rules above.
  void Write(std::string_view piece);

  /// Everything written while within the limit; after an overflow the head,
  /// the marker and the tail, with a character split by either cut dropped
  /// (so at most 3 bytes fewer). With a limit below 28 the marker cut to the
  /// limit. Never longer than the limit.
  [[nodiscard]] std::string Text() const;

  /// True once more than `limit` bytes were written.
  [[nodiscard]] bool Truncated() const;

 private:
  const std::int64_t limit_;
  const std::size_t head_cap_;
  const std::size_t tail_cap_;
  mutable std::mutex mu_;  // guards data_, head_, tail_ and truncated_
  std::string data_;
  std::string head_;
  std::string tail_;
  bool truncated_ = false;
};

/// The final cap on a command's output. Text of at most 102400 bytes comes
/// back without its trailing LF characters. Longer text becomes its first
/// 81920 bytes and its last 20480 bytes, each without trailing LF characters,
/// around "\n… (output truncated) …\n"; a cut never splits a UTF-8 character
/// (the head ends before it, the tail starts after it).
[[nodiscard]] std::string CapOutput(std::string_view text);

}  // namespace pelk::proctree
