// The run's shared store of rules, written from several threads at once.

#include "permissions/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::permissions {
namespace {

PELK_THREADED_SUITE(PermissionStore);
// Answers given at the same moment by several agents all reach the file, and
// a repeated answer is written once: no save overwrites another's rule.
TEST(PermissionStore, ConcurrentAnswersAllReachTheFileOnce) {
  pelk::testing::TempDir dir;
  const std::string file = dir.Path() + "/rules.json";
  std::atomic<int> saves = 0;
  Store store(Store::Parts{.workspace = Policy::Empty(), .save = [&](const Policy& p) {
                             ++saves;
                             return Save(file, p);
                           }});
  const std::vector<std::string> tools = {"write_file", "edit_file", "mcp__a__b", "mcp__c__d"};
  {
    std::vector<std::jthread> agents;
    for (int copy = 0; copy < 2; ++copy) {
      for (const std::string& tool : tools) {
        agents.emplace_back([&store, tool] { EXPECT_TRUE(store.RememberAlways(tool)); });
      }
    }
  }
  EXPECT_EQ(saves, static_cast<int>(tools.size()));
  auto saved = Load(file);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->Allow(),
            (std::vector<Rule>{{"edit_file", ""}, {"mcp__a__b", ""}, {"mcp__c__d", ""}, {"write_file", ""}}));
  EXPECT_EQ(store.Workspace(), *saved);
  for (const std::string& tool : tools) EXPECT_TRUE(store.RememberedAlways(tool)) << tool;
  EXPECT_FALSE(store.RememberedAlways("shell"));
}

}  // namespace
}  // namespace pelk::permissions
