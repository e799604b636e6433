#include "support/fake_chat.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace pelk::testing {

using nlohmann::json;

struct FakeChat::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards replies, routes and requests
  std::deque<Reply> replies;
  std::map<std::string, std::deque<Reply>> routes;
  std::vector<Request> requests;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu);
      Request r{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      requests.push_back(std::move(r));
      if (auto route = routes.find(req.path); route != routes.end() && !route->second.empty()) {
        reply = std::move(route->second.front());
        route->second.pop_front();
      } else if (!req.path.ends_with("/chat/completions")) {
        // The general queue is the chat's: another endpoint never takes its replies.
        reply = Json(404, "{}");
      } else if (replies.empty()) {
        reply = Stream("ok");
      } else {
        reply = std::move(replies.front());
        replies.pop_front();
      }
    }
    for (auto waited = std::chrono::milliseconds(0); waited < reply.header_delay && !stopping;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.status = reply.status;
    if (reply.chunks.empty() && !reply.stall) {
      res.set_content(reply.body, "application/json");
      return;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider("text/event-stream", [this, shared](size_t, httplib::DataSink& sink) {
      for (const std::string& piece : shared->chunks) {
        if (stopping) return false;
        if (!sink.write(piece.data(), piece.size())) return false;
        if (shared->gap.count() > 0) std::this_thread::sleep_for(shared->gap);
      }
      if (shared->stall) {
        while (!stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      sink.done();
      return true;
    });
  }
};

std::string FakeChat::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

FakeChat::FakeChat() : impl_(std::make_unique<Impl>()) {
  impl_->server.Post(".*", [this](const httplib::Request& q, httplib::Response& s) { impl_->Handle(q, s); });
  impl_->server.Get(".*", [this](const httplib::Request& q, httplib::Response& s) { impl_->Handle(q, s); });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChat::~FakeChat() {
  impl_->stopping = true;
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

std::vector<FakeChat::Request> FakeChat::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string FakeChat::Event(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

std::string FakeChat::text(std::string_view content) {
  return Event(json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump());
}

std::string FakeChat::Reasoning(std::string_view content) {
  return Event(json{{"choices", {{{"delta", {{"reasoning_content", content}}}}}}}.dump());
}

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
  return Reply{.chunks = {text(content), Finish("stop"), Usage(10, 2), Done()}};
}

FakeChat::Reply FakeChat::Json(int status, std::string_view body) {
  return Reply{.status = status, .body = std::string(body)};
}

FakeChat::Reply FakeChat::Failure(int status, std::string_view message, std::string_view code, std::string_view type,
                                  std::string_view param) {
  json err = {{"message", message}};
  if (!code.empty()) err["code"] = code;
  if (!type.empty()) err["type"] = type;
  if (!param.empty()) err["param"] = param;
  return Reply{.status = status, .body = json{{"error", err}}.dump()};
}

}  // namespace pelk::testing
