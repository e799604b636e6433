// Saves an ever-growing conversation and a small policy-like file, over and
// over, until killed. The crash-safety test kills it at random moments and
// checks what it left behind.

#include <cstdio>
#include <string>

#include "platform/files.hpp"
#include "session/session.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: session_saver STATE_DIR WORKSPACE POLICY_FILE\n");
    return 2;
  }
  const std::string state = argv[1], workspace = argv[2], policy = argv[3];
  pelk::session::Store store(state, workspace);
  std::vector<pelk::api::Message> messages = {{.role = "system", .content = "sys"}};
  // Tool output of realistic size makes each save take long enough to be hit.
  const std::string output(4096, 'o');
  for (int i = 1;; ++i) {
    messages.push_back({.role = i % 2 ? "user" : "tool", .content = "message " + std::to_string(i) + " " + output});
    if (!store.Save(workspace, messages)) return 1;
    std::string body = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i) * 64, 'p') + "\"}";
    if (!pelk::platform::WriteFileAtomic(policy, body, ".permissions-", 0600)) return 1;
  }
}
