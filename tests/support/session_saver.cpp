// Saves an ever-growing conversation and a growing permission policy, over
// and over, until killed. Before each save it writes one byte to standard
// output ("s" before the session, "p" before the policy), so the crash-safety
// test can kill it during a save it chose, then check what it left behind.

#include <unistd.h>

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
  auto announce = [](char what) { return ::write(STDOUT_FILENO, &what, 1) == 1; };
  for (int i = 1;; ++i) {
    messages.push_back({.role = i % 2 ? "user" : "tool", .content = "message " + std::to_string(i) + " " + output});
    if (!announce('s') || !store.Save(workspace, messages)) return 1;
    auto grown = policy_rules.With(pelk::permissions::Decision::kAllow, "tool_" + std::to_string(i), "");
    if (!grown) return 1;
    policy_rules = std::move(*grown);
    if (!announce('p') || !pelk::permissions::Save(policy, policy_rules)) return 1;
  }
}
