/*
 * Locates node and the installed npm packages, and runs a script under node as a child process
 * whose port is learned from its standard error. The error callback, the waiter thread and the
 * thread in Start share one State under its mutex: the callback fills in the address and port, the
 * waiter records that the child ended, and either one wakes Start. State lives behind a pointer,
 * so the address both of them captured stays valid until the destructor has joined the waiter.
 */
#include "support/mcp_servers.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "proctree/proctree.hpp"

namespace pelk::testing {

namespace fs = std::filesystem;

std::string McpTestDir() { return PELK_MCP_TEST_DIR; }

std::optional<std::string> NodeProgram() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory, so "/usr/bin::/bin" also tries "./node".
    std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string McpPackageFile(const std::string& relative) {
  return McpTestDir() + "/node_modules/@modelcontextprotocol/" + relative;
}

std::optional<std::string> McpServersMissing() {
  if (!NodeProgram()) return "node is not installed; the tests against real MCP servers are skipped";
  for (const char* package : {"server-everything", "server-filesystem", "sdk", "conformance"}) {
    if (!fs::exists(McpPackageFile(std::string(package) + "/package.json"))) {
      return "the MCP test servers are not installed in " + McpTestDir() +
             " (./scripts/setup runs npm ci there); the tests against real MCP servers are skipped";
    }
  }
  return std::nullopt;
}

struct NodeHttpServer::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string err;
  bool ended = false;
  std::string address;
  int port = 0;
  proctree::Job job;
  std::jthread waiter;
};

NodeHttpServer::NodeHttpServer() : state_(std::make_unique<State>()) {}

// The job is terminated before the join so that the waiter's Wait has an end to see. The join must
// come before State is freed, because the waiter still uses it.
NodeHttpServer::~NodeHttpServer() {
  state_->job.Terminate();
  if (state_->waiter.joinable()) {
    state_->waiter.request_stop();
    state_->waiter.join();
  }
}

std::unique_ptr<NodeHttpServer> NodeHttpServer::Start(const std::string& script, const std::vector<std::string>& args,
                                                      std::string* error) {
  auto node = NodeProgram();
  if (!node) {
    *error = "node is not installed";
    return nullptr;
  }
  std::unique_ptr<NodeHttpServer> server(new NodeHttpServer());
  State* s = server->state_.get();
  proctree::Command cmd;
  cmd.program = *node;
  cmd.args = {"--require", McpTestDir() + "/loopback.cjs", script};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = McpTestDir();
  cmd.env = proctree::ChildEnvironment();
  cmd.env->push_back("PORT=0");
  cmd.out = [](std::string_view) {};
  cmd.err = [s](std::string_view bytes) {
    std::lock_guard lock(s->mu);
    s->err.append(bytes);
    if (s->port != 0) return;
    std::size_t at = s->err.find("PELK_LISTENING ");
    std::size_t eol = at == std::string::npos ? at : s->err.find('\n', at);
    if (eol == std::string::npos) return;
    std::istringstream line(s->err.substr(at + 15, eol - at - 15));
    line >> s->address >> s->port;
    s->cv.notify_all();
  };
  auto job = proctree::Job::Start(std::move(cmd));
  if (!job) {
    *error = job.error().message;
    return nullptr;
  }
  s->job = std::move(*job);
  s->waiter = std::jthread([s](std::stop_token stop) {
    if (!s->job.Wait(stop)) return;
    std::lock_guard lock(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  // Bounded only so that a broken install fails the test instead of hanging it.
  bool ready = s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s->port != 0 || s->ended; });
  // On this return the lock is released before the server is destroyed, as it was declared later.
  // The waiter may need the mutex to finish, and the destructor joins it.
  if (!ready || s->port == 0) {
    *error = "the server did not listen; its standard error:\n" + s->err;
    return nullptr;
  }
  return server;
}

const std::string& NodeHttpServer::address() const { return state_->address; }
int NodeHttpServer::port() const { return state_->port; }
std::string NodeHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

}  // namespace pelk::testing
