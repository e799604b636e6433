#include "mcp/stdio.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "proctree/proctree.hpp"

namespace pelk::mcp::detail {
namespace {

// Received answers (or read errors) wait here for the caller.
constexpr std::size_t kQueueCapacity = 8;

constexpr std::string_view kAllowed[] = {"PATH",   "HOME",    "USER",    "LOGNAME",     "SHELL",     "TMP",
                                         "TEMP",   "TMPDIR",  "LANG",    "LC_ALL",      "LC_CTYPE",  "SYSTEMROOT",
                                         "WINDIR", "COMSPEC", "PATHEXT", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"};

bool EqualFold(std::string_view a, std::string_view b) { return i18n::ToLowerASCII(a) == i18n::ToLowerASCII(b); }

Error EndOfStream() { return Tagged("end of stream", kind::kEndOfStream); }

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(std::string server) : server_(std::move(server)) {}
  ~StdioTransport() override { (void)Close(); }

  Result<void> Start(const ServerConfig& config, std::string_view workspace) {
    proctree::Command cmd;
    cmd.program = config.command;
    cmd.args = config.args;
    cmd.dir = std::string(workspace);
    cmd.env = MergedEnvironment(config.env);
    cmd.stdin_pipe = true;
    cmd.out = [this](std::string_view bytes) { OnOutput(bytes); };
    // Drained and dropped: a server that logs must never block on a full pipe.
    cmd.err = [](std::string_view) {};
    {
      // The output reader may answer a server request at once; it waits here
      // until the job is in place.
      std::lock_guard lock(write_mu_);
      auto job = proctree::Job::Start(std::move(cmd));
      if (!job) return std::unexpected(std::move(job).error());
      job_ = std::move(*job);
    }
    waiter_ = std::jthread([this](std::stop_token stop) { WaitForExit(stop); });
    return {};
  }

  Result<json> Call(std::stop_token stop, std::string_view method, const json& params) override {
    std::lock_guard call(call_mu_);
    const std::int64_t id = next_id_.fetch_add(1) + 1;
    PELK_TRY(Write(EncodeRequest(id, method, params)));
    for (;;) {
      auto item = Next(stop);
      if (!item) return std::unexpected(std::move(item).error());
      const json& got = item->id;
      // A late answer to a call that gave up earlier: not ours, and no fault
      // of the connection. Only an id we never sent is.
      bool abandoned = (got.is_number_integer() || got.is_number_unsigned()) && got.get<std::int64_t>() >= 1 &&
                       got.get<std::int64_t>() < id;
      if (abandoned) continue;
      return ResponseResult(*item, id);
    }
  }

  Result<void> Notify(std::stop_token stop, std::string_view method, const json& params) override {
    if (stop.stop_requested()) return std::unexpected(Tagged("request cancelled", errdefs::kind::kCancelled));
    return Write(EncodeRequest(0, method, params));
  }

  Result<void> Close() override {
    Finish();
    job_.CloseStdin();
    job_.Terminate();
    if (waiter_.joinable()) {
      waiter_.request_stop();
      waiter_.join();
    }
    return {};
  }

 private:
  // --- the reading side (the job's thread) --------------------------------------

  void OnOutput(std::string_view bytes) {
    if (broken_) return;  // the output is no longer readable as messages
    line_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = line_.find('\n', start);
      if (lf == std::string::npos) break;
      std::string_view line(line_.data() + start, lf - start);
      start = lf + 1;
      if (!HandleLine(line)) return;
    }
    line_.erase(0, start);
    if (line_.size() > kMaxMessageBytes) Break("a server output line is longer than 4 MiB");
  }

  // False once the output has to be given up.
  bool HandleLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxMessageBytes) {
      Break("a server output line is longer than 4 MiB");
      return false;
    }
    // Blank lines carry no message; some servers print them between messages.
    if (i18n::TrimSpace(line).empty()) return true;
    auto msg = ParseMessage(line);
    if (!msg) {
      Deliver(std::unexpected(std::move(msg).error()));
      return true;
    }
    if (msg->IsServerRequest()) {
      if (auto sent = Write(AnswerServerRequest(*msg)); !sent) Deliver(std::unexpected(std::move(sent).error()));
      return true;
    }
    if (!msg->method.empty()) return true;  // a notification
    if (msg->id.is_null() || (!msg->result && !msg->error)) return true;
    Deliver(std::move(*msg));
    return true;
  }

  void Break(std::string why) {
    broken_ = true;
    line_.clear();
    line_.shrink_to_fit();
    Deliver(std::unexpected(errdefs::Plain(std::move(why))));
  }

  // Waits while the queue is full, unless the transport has ended.
  void Deliver(Result<Message> item) {
    std::unique_lock lock(q_mu_);
    q_cv_.wait(lock, [&] { return items_.size() < kQueueCapacity || done_; });
    if (done_) return;
    items_.push_back(std::move(item));
    q_cv_.notify_all();
  }

  void WaitForExit(std::stop_token stop) {
    // Returns once the process has ended and its output was read to the end.
    if (!job_.Wait(stop)) return;
    if (!broken_ && !line_.empty()) {
      std::string last = std::move(line_);
      line_.clear();
      (void)HandleLine(last);
    }
    if (!broken_) Deliver(std::unexpected(EndOfStream()));
    (void)job_.Close();
    Finish();
  }

  void Finish() {
    std::lock_guard lock(q_mu_);
    done_ = true;
    q_cv_.notify_all();
  }

  // --- the calling side ------------------------------------------------------------

  Result<Message> Next(const std::stop_token& stop) {
    std::unique_lock lock(q_mu_);
    if (!q_cv_.wait(lock, stop, [&] { return !items_.empty() || done_; })) {
      return std::unexpected(Tagged("request cancelled", errdefs::kind::kCancelled));
    }
    if (items_.empty()) return std::unexpected(EndOfStream());
    Result<Message> item = std::move(items_.front());
    items_.pop_front();
    q_cv_.notify_all();
    return item;
  }

  Result<void> Write(const std::string& message) {
    {
      std::lock_guard lock(q_mu_);
      if (done_) return std::unexpected(EndOfStream());
    }
    std::lock_guard lock(write_mu_);
    // The job blocks SIGPIPE around its writes: a server that has exited makes
    // the write fail, never the process.
    auto written = job_.WriteStdin(message + "\n");
    if (!written)
      return std::unexpected(Tagged("write to the MCP server: " + written.error().message, kind::kEndOfStream));
    return {};
  }

  const std::string server_;
  std::atomic<std::int64_t> next_id_{0};
  std::mutex call_mu_;   // one call at a time
  std::mutex write_mu_;  // serialises whole messages; guards job_ while Start sets it

  // Owned by the job's thread while it reads; by the waiter after the job ended.
  std::string line_;
  bool broken_ = false;

  std::mutex q_mu_;  // guards items_ and done_
  std::condition_variable_any q_cv_;
  std::deque<Result<Message>> items_;
  bool done_ = false;

  // Declared after everything the output reader touches, so that it is
  // destroyed (its thread joined) first; the waiter, which uses the job, last.
  proctree::Job job_;
  std::jthread waiter_;
};

}  // namespace

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (std::find(std::begin(kAllowed), std::end(kAllowed), upper) == std::end(kAllowed)) continue;
    bool overridden = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
    if (!overridden) out.emplace_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Result<std::unique_ptr<Transport>> OpenStdio(std::string_view server, const ServerConfig& config,
                                             std::string_view workspace) {
  auto t = std::make_unique<StdioTransport>(std::string(server));
  if (auto started = t->Start(config, workspace); !started) {
    return std::unexpected(errdefs::Wrap(errdefs::codes::kMcpUnreachable, T("mcp.start_failed", std::string(server)),
                                         std::move(started).error()));
  }
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace pelk::mcp::detail
