#pragma once
// An in-process fake of the chat-completions service on 127.0.0.1: replays
// scripted replies (streams, statuses, stalls), records every request, and
// tells a test when a piece of an answer has been written or taken in by the
// client, so the test can act at that exact point.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.hpp"

namespace pelk::testing {

class FakeChat {
 public:
  /// One scripted answer, served to requests in order.
  struct Reply {
    int status = 200;
    std::string body;                           ///< raw body, used when `chunks` is empty
    std::vector<std::string> chunks;            ///< raw stream pieces, written in order
    std::chrono::milliseconds gap{0};           ///< pause between pieces
    bool stall = false;                         ///< after the pieces, keep the connection open and silent
    std::chrono::milliseconds header_delay{0};  ///< wait before answering at all (cut short when the fake ends)
  };

  struct Request {
    std::string method, path, body;
    std::multimap<std::string, std::string> headers;
    [[nodiscard]] std::string Header(const std::string& name) const;
  };

  FakeChat();
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  /// "http://127.0.0.1:PORT/v1".
  [[nodiscard]] std::string BaseUrl() const;
  [[nodiscard]] int Port() const;

  /// Queues a reply for the chat endpoint. With nothing queued, the
  /// responder answers it (by default a stream saying "ok").
  void Enqueue(Reply reply);
  /// Queues a reply for requests to `path` only (the full path, "/v1/models").
  /// Other endpoints with nothing queued answer 404.
  void EnqueueFor(std::string path, Reply reply);
  /// Answers the chat endpoint while nothing is queued for it. Called on the
  /// server's threads, possibly several at once; it may block (up to
  /// kPatience) to line requests up.
  void Respond(std::function<Reply(const Request&)> responder);
  /// Every request received so far.
  [[nodiscard]] std::vector<Request> Requests() const;

  // Events. Requests are numbered from 0 in the order they arrived, and the
  // pieces of each streamed answer from 0. Each call waits at most `timeout`
  // and gives up early when `stop` fires; false when it gave up.

  /// Until `count` requests have arrived.
  [[nodiscard]] bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = kPatience);
  /// Until piece `chunk` of the answer to request `reply` has been written to
  /// the connection.
  [[nodiscard]] bool WaitForChunk(std::size_t reply, std::size_t chunk, std::chrono::milliseconds timeout = kPatience,
                                  std::stop_token stop = {});
  /// Until that piece has been written and the client has also taken every
  /// byte of it out of its socket: a client that reads and hands on data in one
  /// step (as libcurl does with its write callback) has then seen the piece.
  /// For a client in another process, where nothing else shows it.
  [[nodiscard]] bool WaitForDelivery(std::size_t reply, std::size_t chunk,
                                     std::chrono::milliseconds timeout = kPatience, std::stop_token stop = {});

  // Stream-building helpers: each returns one "data: …\n\n" event.
  [[nodiscard]] static std::string Event(std::string_view json_payload);
  [[nodiscard]] static std::string text(std::string_view content);
  [[nodiscard]] static std::string Reasoning(std::string_view content);
  [[nodiscard]] static std::string ToolCall(int index, std::string_view id, std::string_view name,
                                            std::string_view arguments);
  [[nodiscard]] static std::string Finish(std::string_view reason);
  [[nodiscard]] static std::string Usage(int prompt, int completion);
  [[nodiscard]] static std::string Citations(const std::vector<std::string>& urls);
  [[nodiscard]] static std::string Done();
  /// A whole reply streaming `content` in one piece and "[DONE]".
  [[nodiscard]] static Reply Stream(std::string_view content);
  /// A plain JSON reply.
  [[nodiscard]] static Reply Json(int status, std::string_view body);
  /// A non-200 reply with an error object.
  [[nodiscard]] static Reply Failure(int status, std::string_view message, std::string_view code = {},
                                     std::string_view type = {}, std::string_view param = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelk::testing
