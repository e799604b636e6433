// Saves survive SIGKILL at any moment: every file left behind holds either the
// old or the new content, never a mix.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "session/session.hpp"
#include "support/process.hpp"

namespace pelk::testing {
namespace {

namespace fs = std::filesystem;

TEST(CrashSafety, KilledSavesLeaveWholeFiles) {
  TempDir dir;
  const std::string state = dir.path() + "/state", ws = "/crash/workspace", policy = dir.path() + "/policy.json";
  fs::create_directories(state);
  std::mt19937 rng(7);
  int sessions_seen = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(PELK_SESSION_SAVER, PELK_SESSION_SAVER, state.c_str(), ws.c_str(), policy.c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with " << status;

    const std::string sessions = state + "/sessions/" + session::workspaceKey(ws);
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
      std::ifstream in(policy);
      auto j = nlohmann::json::parse(in);  // throws, failing the test, on a torn file
      EXPECT_EQ(j["pad"].get<std::string>().size(), j["n"].get<std::size_t>() * 64);
    }
    auto listed = session::List(state, ws);
    ASSERT_TRUE(listed);
    for (const auto& s : *listed) EXPECT_TRUE(s.File.ends_with(".json")) << "temporary files are never listed";
  }
  EXPECT_GT(sessions_seen, 0);
}

}  // namespace
}  // namespace pelk::testing
