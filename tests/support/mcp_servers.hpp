#pragma once
// The MCP servers from the npm registry that tests and benchmarks run
// against, installed by ./scripts/setup into tests/mcp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelk::testing {

/// tests/mcp, where the servers are installed.
[[nodiscard]] std::string McpTestDir();
/// The node program, or nullopt when node is not installed.
[[nodiscard]] std::optional<std::string> NodeProgram();
/// Why the real servers cannot run here (node or the packages missing);
/// nullopt when they can.
[[nodiscard]] std::optional<std::string> McpServersMissing();

/// In a test body: skips the test, saying why, when the real servers cannot run.
#define PELK_NEED_MCP_SERVERS()                                                        \
  do {                                                                                 \
    if (auto missing = ::pelk::testing::McpServersMissing()) GTEST_SKIP() << *missing; \
  } while (0)

/// The entry script of an installed package, e.g. "server-everything/dist/index.js".
[[nodiscard]] std::string McpPackageFile(const std::string& relative);

/// A node HTTP server started with tests/mcp/loopback.cjs preloaded, so that
/// it listens on 127.0.0.1 on a port the kernel picks. Ended (with its whole
/// process tree) on destruction.
class NodeHttpServer {
 public:
  /// Starts `node --require loopback.cjs script args…` and waits until it
  /// listens. Null with `error` set when it ended or did not listen in time.
  [[nodiscard]] static std::unique_ptr<NodeHttpServer> Start(const std::string& script,
                                                             const std::vector<std::string>& args, std::string* error);
  ~NodeHttpServer();
  NodeHttpServer(const NodeHttpServer&) = delete;
  NodeHttpServer& operator=(const NodeHttpServer&) = delete;

  /// The address and port it reported.
  [[nodiscard]] const std::string& address() const;
  [[nodiscard]] int port() const;
  /// "http://127.0.0.1:PORT" followed by `path`.
  [[nodiscard]] std::string Url(const std::string& path) const;

  struct State;

 private:
  NodeHttpServer();
  std::unique_ptr<State> state_;
};

}  // namespace pelk::testing
