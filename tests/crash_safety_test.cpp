// Saves survive SIGKILL at any moment: every file left behind holds either the
// old or the new content, never a mix.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "config/config.hpp"
#include "permissions/permissions.hpp"
#include "protocol/protocol.hpp"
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

// What killed saves leave behind goes when its store next opens the
// directory, once it is a minute old: a younger one may be another process's
// save under way. Links and names of other shapes are never touched.
TEST(CrashSafety, StoresSweepTheLeftoversOfKilledSaves) {
  TempDir home;
  const std::string config_dir = home.Path() + "/pelk-code";
  const std::string policy = config_dir + "/permissions/rules.json";
  const std::string ws = "/sweep/workspace";
  const std::string sessions = config_dir + "/state/sessions/" + session::WorkspaceKey(ws);
  struct Store {
    const char* what;
    std::string dir, prefix;
    std::function<void()> open;
  };
  const Store stores[] = {
      {"configuration", config_dir, ".config-",
       [&] {
         ::setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
         ASSERT_TRUE(config::Load());
       }},
      {"permissions", config_dir + "/permissions", ".permissions-", [&] { ASSERT_TRUE(permissions::Load(policy)); }},
      {"sessions", sessions, ".session-",
       [&] {
         session::Store store(config_dir + "/state", ws);
         ASSERT_TRUE(store.Save(ws, {protocol::Message{.role = "user", .content = "hello"}}));
       }},
  };
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const Store& s : stores) {
    SCOPED_TRACE(s.what);
    fs::create_directories(s.dir);
    auto plant = [&](const std::string& name, bool is_old) {
      std::ofstream(s.dir + "/" + name) << "partial";
      if (is_old) fs::last_write_time(s.dir + "/" + name, old);
    };
    plant(s.prefix + "a1B2c3.tmp", true);   // a killed save's leftover
    plant(s.prefix + "d4E5f6.tmp", false);  // a save that may be under way
    plant(s.prefix + "x.tmp", true);        // not a name we make
    plant("notes-a1B2c3.tmp", true);        // another prefix
    fs::create_directory_symlink(home.Path(), s.dir + "/" + s.prefix + "l1N2k3.tmp");
    s.open();
    EXPECT_FALSE(fs::exists(s.dir + "/" + s.prefix + "a1B2c3.tmp"));
    for (const std::string& kept : {s.prefix + "d4E5f6.tmp", s.prefix + "x.tmp", std::string("notes-a1B2c3.tmp")}) {
      EXPECT_TRUE(fs::exists(s.dir + "/" + kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(s.dir + "/" + s.prefix + "l1N2k3.tmp"));
  }
}

}  // namespace
}  // namespace pelk::testing
