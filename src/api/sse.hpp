#pragma once
// The server-sent-event reader of the chat stream: splits bytes into lines,
// decodes "data:" payloads as stream chunks and assembles the turn.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/chat.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::api {

/// The longest line accepted; a longer one fails with CODE9-0002, so that a
/// broken or hostile service cannot exhaust memory.
inline constexpr std::size_t kMaxStreamLine = 32u << 20;
/// What one answer may hold; a service that sends more is refused with
/// CODE9-0002, keeping what came before the limit.
inline constexpr std::size_t kMaxAnswerText = 8u << 20;
inline constexpr std::size_t kMaxCallArguments = 8u << 20;
inline constexpr std::size_t kMaxAnswerArguments = 16u << 20;
inline constexpr std::size_t kMaxToolCalls = 256;
/// Every byte of one answer's stream together, comment and keep-alive lines
/// included: a service that sends forever, even nothing but comments, is
/// refused with CODE9-0002 once past it. Far above what the limits above
/// allow a real answer to cost with its framing (a chunk of a few bytes of
/// text travels in about 200 bytes of JSON).
inline constexpr std::size_t kMaxAnswerBytes = 128u << 20;

/// The limits one reader applies; the defaults above unless a test wants its
/// hostile streams small.
struct StreamLimits {
  std::size_t line = kMaxStreamLine;
  std::size_t answer_text = kMaxAnswerText;
  std::size_t call_arguments = kMaxCallArguments;
  std::size_t answer_arguments = kMaxAnswerArguments;
  std::size_t tool_calls = kMaxToolCalls;
  std::size_t answer_bytes = kMaxAnswerBytes;
};

/// Push-based: feed bytes as they arrive, then call Finish (end of data) or
/// Fail (read error). Callbacks run on the feeding thread, in stream order.
class StreamReader {
 public:
  struct Callbacks {
    std::function<void(std::string_view)> text;       ///< content fragments
    std::function<void(std::string_view)> reasoning;  ///< reasoning fragments
    std::function<void()> activity;                   ///< every line read
  };

  explicit StreamReader(Callbacks callbacks = {}, StreamLimits limits = {});

  /// Consumes bytes. Returns false once the stream has ended ("[DONE]" or an
  /// error); later bytes are ignored.
  bool Feed(std::string_view bytes);
  /// End of data: a last unterminated line is processed; without "[DONE]" the
  /// stream was cut short.
  void Finish();
  /// The body could not be read further.
  void Fail(Error read_error);

  [[nodiscard]] bool Ended() const { return ended_; }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }
  /// The turn read so far: text and tool calls assembled in index order.
  [[nodiscard]] Turn TakeTurn();

 private:
  struct Accumulator {
    std::string id, name, arguments;
  };
  void Line(std::string_view raw);
  void Payload(std::string_view data);
  void EndWith(Error e);

  Callbacks cb_;
  StreamLimits limits_;
  std::string partial_;  // an unfinished line
  bool ended_ = false;
  std::optional<Error> error_;
  Turn turn_;
  std::map<std::int64_t, Accumulator> calls_;
  std::size_t arguments_ = 0;  // bytes of every call's arguments together
  std::size_t received_ = 0;   // bytes of every line read so far
};

}  // namespace pelk::api
