/*
 * Runs an HTTP server inside the test process and answers GET and POST requests from scripted
 * replies. Handle records a request and picks its reply under one lock, then sends it with the
 * lock released, counting streamed pieces as they go out. The index a request gets on arrival
 * links its record, its progress and the numbers that the waiting calls take. Those calls sleep on
 * the same condition variable that handlers notify, and the destructor uses it to wake handlers
 * before stopping the server.
 */
#include "support/fake_chat.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/http_server.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bytes that the client at 127.0.0.1:`client_port`, connected to
// `server_port`, has not yet read from its socket; 0 once the connection is
// gone (a client that left has nothing more to read). The kernel shows every
// socket's receive queue in /proc/net/tcp.
long UnreadBytes(int client_port, int server_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned long local_addr = 0, remote_addr = 0, tx = 0, rx = 0;
    unsigned local_port = 0, remote_port = 0, state = 0;
    // The slot number is skipped and the rest is hexadecimal. "0: 0100007F:C350 0100007F:1F90 01
    // 00000000:00000010" gives local port 50000, remote port 8080 and 16 unread bytes.
    if (std::sscanf(line.c_str(), " %*u: %lx:%x %lx:%x %x %lx:%lx", &local_addr, &local_port, &remote_addr,
                    &remote_port, &state, &tx, &rx) != 7) {
      continue;
    }
    // Both ends of a loopback connection are listed, with their ports swapped; the client's own
    // port as the local one selects the client's receive queue.
    if (static_cast<int>(local_port) == client_port && static_cast<int>(remote_port) == server_port) {
      return static_cast<long>(rx);
    }
  }
  return 0;
}

}  // namespace

struct FakeChat::Impl {
  // What happened to one request so far.
  struct Served {
    int client_port = -1;
    std::size_t written = 0;  // pieces of the answer written to the connection
  };

  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Atomic because the streaming loop reads it without the mutex.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;                // guards replies, routes, responder, requests and served
  // The _any variant is needed for waits that take a stop token.
  std::condition_variable_any changed;  // a request arrived, a piece was written, or the fake is ending
  std::deque<Reply> replies;
  std::map<std::string, std::deque<Reply>> routes;
  std::function<Reply(const Request&)> responder;
  std::vector<Request> requests;
  std::vector<Served> served;

  // Sleeps for `d`, or less when the fake is ending.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // Only `stopping` ends the sleep early; a notification about a request or a piece wakes the
    // thread, which then sleeps out the remaining time.
    changed.wait_for(lock, d, [this] { return stopping.load(); });
  }

  void Written(std::size_t index) {
    std::lock_guard lock(mu);
    ++served[index].written;
    changed.notify_all();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::size_t index = 0;
    std::optional<Reply> queued;
    std::function<Reply(const Request&)> respond;
    {
      // Recording and choosing share one lock, so concurrent requests take queued replies in the
      // order of their indexes.
      std::lock_guard lock(mu);
      // `requests` and `served` grow together under the lock, so this index is valid in both.
      index = requests.size();
      requests.push_back(r);
      served.push_back({.client_port = req.remote_port});
      // A reply queued for the exact path wins, even on the chat endpoint. With one queued for
      // "/v1/models", the first request there gets it and the second gets 404.
      if (auto route = routes.find(req.path); route != routes.end() && !route->second.empty()) {
        queued = std::move(route->second.front());
        route->second.pop_front();
      } else if (!req.path.ends_with("/chat/completions")) {
        // The general queue is the chat's: another endpoint never takes its replies.
        queued = Json(404, "{}");
      } else if (!replies.empty()) {
        queued = std::move(replies.front());
        replies.pop_front();
      } else {
        // Copied here and called after the lock is released, so a responder may block or call back
        // into the fake without deadlock.
        respond = responder;
      }
      changed.notify_all();
    }
    Reply reply = queued ? std::move(*queued) : respond ? respond(r) : Stream("ok");
    if (reply.header_delay.count() > 0) Pause(reply.header_delay);
    res.status = reply.status;
    // A stalling reply without pieces still takes the streaming path: there the connection can be
    // held open, while a fixed body would complete at once.
    if (reply.chunks.empty() && !reply.stall) {
      res.set_content(reply.body, "application/json");
      return;
    }
    // The provider runs after Handle has returned, so it shares ownership of the reply instead of
    // referring to a local.
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider("text/event-stream", [this, shared, index](size_t, httplib::DataSink& sink) {
      for (const std::string& piece : shared->chunks) {
        if (stopping) return false;
        // Returning false makes httplib drop the connection without the normal end of the stream.
        if (!sink.write(piece.data(), piece.size())) return false;
        // Counted only after a successful write, and before the gap, so a waiting test can act
        // during the pause.
        Written(index);
        // The gap follows the last piece too: three pieces with a 100 ms gap end the stream about
        // 300 ms after the first.
        if (shared->gap.count() > 0) Pause(shared->gap);
      }
      if (shared->stall) {
        // Silent until the client leaves or the fake ends; the client
        // leaving shows only on the socket, so it is looked at now and then.
        while (!stopping && sink.is_writable()) Pause(10ms);
        return false;
      }
      sink.done();
      return true;
    });
  }
};

// Names match without regard to case. The first match is returned; an absent header and an empty
// one both give an empty string.
std::string FakeChat::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

FakeChat::FakeChat() : impl_(std::make_unique<Impl>()) {
  // The patterns match every path, which leaves the choice of a 404 to Handle. Handlers are
  // registered before serving starts.
  impl_->server.Post(".*", [this](const httplib::Request& q, httplib::Response& s) { impl_->Handle(q, s); });
  impl_->server.Get(".*", [this](const httplib::Request& q, httplib::Response& s) { impl_->Handle(q, s); });
  impl_->port = ServeInBackground(impl_->server, impl_->thread);
}

FakeChat::~FakeChat() {
  {
    // The flag changes under the mutex so that a handler about to sleep in Pause can't miss the
    // wake-up. Waking comes before the stop and join, or a long delay would hold up the shutdown.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeChat::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }
int FakeChat::Port() const { return impl_->port; }

void FakeChat::Enqueue(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void FakeChat::EnqueueFor(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)].push_back(std::move(reply));
}

void FakeChat::Respond(std::function<Reply(const Request&)> responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

std::vector<FakeChat::Request> FakeChat::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeChat::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Counts from the start of the fake, not from this call, so requests already received satisfy it
  // at once.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeChat::WaitForChunk(std::size_t reply, std::size_t chunk, std::chrono::milliseconds timeout,
                            std::stop_token stop) {
  std::unique_lock lock(impl_->mu);
  // Pieces are numbered from 0, so piece 2 needs a count of 3. The size check covers a request
  // that has not arrived yet.
  return impl_->changed.wait_for(lock, stop, timeout,
                                 [&] { return reply < impl_->served.size() && impl_->served[reply].written > chunk; });
}

bool FakeChat::WaitForDelivery(std::size_t reply, std::size_t chunk, std::chrono::milliseconds timeout,
                               std::stop_token stop) {
  // One deadline covers both phases: of 5000 ms, 1200 spent waiting for the write leave about 3800
  // for the read.
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!WaitForChunk(reply, chunk, timeout, stop)) return false;
  int client_port = 0;
  {
    std::lock_guard lock(impl_->mu);
    // The entry exists because WaitForChunk succeeded and `served` never shrinks.
    client_port = impl_->served[reply].client_port;
  }
  // Nothing tells when another process reads its socket: look until it has.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Polled without the lock, so handlers can go on. The queue covers the whole connection, so
  // later pieces must be read too.
  return Eventually([&] { return UnreadBytes(client_port, impl_->port) <= 0; }, left, stop);
}

std::string FakeChat::Event(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

std::string FakeChat::text(std::string_view content) {
  // The extra braces make "choices" an array: "hi" gives {"choices":[{"delta":{"content":"hi"}}]}.
  return Event(json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump());
}

std::string FakeChat::Reasoning(std::string_view content) {
  return Event(json{{"choices", {{{"delta", {{"reasoning_content", content}}}}}}}.dump());
}

// An empty id or name is left out, which lets a test split a call over events: a first one with id
// and name, then others with the same index and more argument text. "arguments" is present even
// when empty.
std::string FakeChat::ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  json fn = json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = arguments;
  json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) call["id"] = id;
  return Event(json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump());
}

std::string FakeChat::Finish(std::string_view reason) {
  return Event(json{{"choices", {{{"delta", json::object()}, {"finish_reason", reason}}}}}.dump());
}

std::string FakeChat::Usage(int prompt, int completion) {
  return Event(json{
      {"choices", json::array()},
      {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}}
                   .dump());
}

std::string FakeChat::Citations(const std::vector<std::string>& urls) {
  return Event(json{{"choices", json::array()}, {"citations", urls}}.dump());
}

std::string FakeChat::Done() { return "data: [DONE]\n\n"; }

FakeChat::Reply FakeChat::Stream(std::string_view content) {
  // Four pieces, numbered 0 to 3: waiting for chunk 3 waits for "[DONE]".
  return Reply{.chunks = {text(content), Finish("stop"), Usage(10, 2), Done()}};
}

FakeChat::Reply FakeChat::Json(int status, std::string_view body) {
  // With `chunks` left empty, Handle sends the body whole.
  return Reply{.status = status, .body = std::string(body)};
}

FakeChat::Reply FakeChat::Failure(int status, std::string_view message, std::string_view code, std::string_view type,
                                  std::string_view param) {
  // Empty optional fields are omitted rather than sent as empty strings.
  json err = {{"message", message}};
  if (!code.empty()) err["code"] = code;
  if (!type.empty()) err["type"] = type;
  if (!param.empty()) err["param"] = param;
  return Reply{.status = status, .body = json{{"error", err}}.dump()};
}

}  // namespace pelk::testing
