// Saves an ever-growing conversation and a growing permission policy, over
// and over, until killed. The crash-safety test kills it at random moments and
// checks what it left behind.

#include <cstdio>
#include <string>

#include "permissions/permissions.hpp"
#include "session/session.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: session_saver STATE_DIR WORKSPACE POLICY_FILE\n");
    return 2;
  }
  const std::string state = argv[1], workspace = argv[2], policy = argv[3];
  pelk::session::Store store(state, workspace);
  std::vector<pelk::protocol::Message> messages = {{.role = "system", .content = "sys"}};
  // Tool output of realistic size makes each save take long enough to be hit.
  const std::string output(4096, 'o');
  pelk::permissions::Policy policy_rules = pelk::permissions::Policy::Empty();
  for (int i = 1;; ++i) {
    messages.push_back({.role = i % 2 ? "user" : "tool", .content = "message " + std::to_string(i) + " " + output});
    if (!store.Save(workspace, messages)) return 1;
    auto grown = policy_rules.With(pelk::permissions::Decision::kAllow, "tool_" + std::to_string(i), "");
    if (!grown) return 1;
    policy_rules = std::move(*grown);
    if (!pelk::permissions::Save(policy, policy_rules)) return 1;
    if (i == 1) {
      // Tells the test that both files exist, so its kills land mid-run.
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
