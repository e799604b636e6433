// Saves survive SIGKILL at any moment: every file left behind holds either the
// old or the new content, never a mix.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "permissions/permissions.hpp"
#include "session/session.hpp"
#include "support/process.hpp"

namespace pelk::testing {
namespace {

namespace fs = std::filesystem;

TEST(CrashSafety, KilledSavesLeaveWholeFiles) {
  TempDir dir;
  const std::string state = dir.Path() + "/state", ws = "/crash/workspace", policy = dir.Path() + "/policy.json";
  fs::create_directories(state);
  std::mt19937 rng(7);
  int sessions_seen = 0;
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(ready[1], STDOUT_FILENO);
      execl(PELK_SESSION_SAVER, PELK_SESSION_SAVER, state.c_str(), ws.c_str(), policy.c_str(), nullptr);
      _exit(127);
    }
    close(ready[1]);
    // The saver announces each save as it starts it; the kill goes during
    // the one picked here, a session or a policy save of any round. (The
    // picked save has started when its byte arrives: the kill can fall
    // anywhere in it or in the next, which is what is wanted.)
    const int saves = 2 + static_cast<int>(rng() % 12);
    int seen = 0;
    for (char byte; seen < saves && read(ready[0], &byte, 1) == 1;) ++seen;
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(seen, saves) << "the saver stopped before save " << saves;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with " << status;

    const std::string sessions = state + "/sessions/" + session::WorkspaceKey(ws);
    if (!fs::exists(sessions)) continue;  // killed before its first save
    for (const auto& e : fs::directory_iterator(sessions)) {
      std::string name = e.path().filename();
      if (!name.ends_with(".json")) {
        EXPECT_TRUE(name.starts_with(".session-") && name.ends_with(".tmp")) << name;
        continue;
      }
      auto r = session::LoadFile(state, ws, name);
      ASSERT_TRUE(r) << name << ": " << r.error().text();
      for (std::size_t k = 1; k < r->messages.size(); ++k) {
        ASSERT_TRUE(r->messages[k].ContentText().starts_with("message " + std::to_string(k) + " ")) << name;
      }
      ++sessions_seen;
    }
    if (fs::exists(policy)) {
      auto loaded = permissions::Load(policy);
      ASSERT_TRUE(loaded) << loaded.error().text();
      // Rules tool_1 … tool_n were added one per save: a whole file holds a
      // gap-free run of them.
      const auto& allow = loaded->Allow();
      for (std::size_t k = 1; k <= allow.size(); ++k) {
        EXPECT_TRUE(std::any_of(allow.begin(), allow.end(),
                                [&](const auto& r) { return r.tool == "tool_" + std::to_string(k); }))
            << "tool_" << k;
      }
    }
    auto listed = session::List(state, ws);
    ASSERT_TRUE(listed);
    for (const auto& s : *listed) EXPECT_TRUE(s.file.ends_with(".json")) << "temporary files are never listed";
  }
  EXPECT_GT(sessions_seen, 0);
}

}  // namespace
}  // namespace pelk::testing
