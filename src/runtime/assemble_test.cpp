// Assembly of the run's permission store: the workspace file and --allowed-tools.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/recording_backend.hpp"

namespace pelk::runtime {
namespace {

using permissions::Policy;
using permissions::Rule;

// A temporary configuration directory and workspace, entered for one test.
class Assembling : public ::testing::Test {
 protected:
  // Both the environment variable and the working directory belong to the whole process, so the
  // constructor saves each before changing it and the destructor puts them back. An absent
  // variable leaves savedConfigHome_ empty, which keeps "unset" distinct from "set to an empty
  // string".
  Assembling() {
    // Copied into a string before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) savedConfigHome_ = old;
    ::setenv("XDG_CONFIG_HOME", home_.Path().c_str(), 1);
    savedCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(ws_.Path());
    cfg_.token = "test-key";
    cfg_.base_url = "http://127.0.0.1:9/v1";
    cfg_.model = "m";
  }
  // This body runs before the members are destroyed, so the process has left the workspace
  // directory by the time the TempDir objects go.
  ~Assembling() override {
    std::filesystem::current_path(savedCwd_);
    if (savedConfigHome_)
      ::setenv("XDG_CONFIG_HOME", savedConfigHome_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  // Resolves symbolic links in the workspace path first, so a temporary directory reached through
  // a link is named by its real location. canonical throws when the directory does not exist.
  std::string file() const {
    return permissions::WorkspacePath(home_.Path() + "/pelk-code", std::filesystem::canonical(ws_.Path()).string());
  }
  void Write(const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a later Build or Read opens the file.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string Read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<std::unique_ptr<Runtime>> Build(const std::string& allowed_tools = {}) {
    return Runtime::New(cfg_, ui::UI::NewHeadless(backend_), Choices{.allowed_tools = allowed_tools});
  }

  std::shared_ptr<testing::RecordingBackend> backend_ = std::make_shared<testing::RecordingBackend>();

 private:
  pelk::testing::TempDir home_, ws_;
  std::optional<std::string> savedConfigHome_;
  std::filesystem::path savedCwd_;
  config::Config cfg_;
};

TEST_F(Assembling, TheWorkspaceFileBecomesThePolicyAndIsSavedBackToTheSamePlace) {
  Write(R"({"version":1,"deny":[{"tool":"shell","command":"rm *"}]})");
  auto built = Build();
  ASSERT_TRUE(built) << built.error().text();
  permissions::Store& a = *(*built)->permissions();
  EXPECT_TRUE(backend_->notices.empty());
  ASSERT_TRUE(a.Workspace());
  EXPECT_EQ(a.Workspace()->Deny(), (std::vector<Rule>{{"shell", "rm *"}}));
  EXPECT_FALSE(a.allowed()) << "no --allowed-tools";
  ASSERT_TRUE(a.saves());
  // The expected policy is derived from the loaded one before RememberAlways changes the store.
  // Comparing it with the reloaded file checks that the old deny rule survives next to the new
  // allow rule.
  auto more = a.Workspace()->With(permissions::Decision::kAllow, "write_file", "");
  ASSERT_TRUE(more);
  ASSERT_TRUE(a.RememberAlways("write_file"));
  auto reloaded = permissions::Load(file());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, *more);
}

TEST_F(Assembling, ABrokenFileIsReportedAndNeverOverwritten) {
  // The deny rule is well formed and only the key "extra" is unknown, yet the expectations below
  // want an empty policy: one bad key rejects the whole file, not just that key.
  const std::string broken = R"({"version":1,"deny":[{"tool":"shell","command":"rm *"}],"extra":1})";
  Write(broken);
  auto built = Build();
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(backend_->notices, std::vector<std::string>{"CODE1-0060 \u00b7 The permissions file is invalid."});
  EXPECT_EQ((*built)->permissions()->Workspace(), Policy::Empty());
  EXPECT_FALSE((*built)->permissions()->saves()) << "an \"always\" answer must not replace the user's deny rules";
  EXPECT_EQ(Read(), broken);
}

TEST_F(Assembling, AllowedToolsBecomeTheRunTimePolicyOrStopTheRun) {
  auto built = Build("read_file, write_file mcp__docs__*");
  ASSERT_TRUE(built) << built.error().text();
  const std::optional<Policy>& allowed = (*built)->permissions()->allowed();
  ASSERT_TRUE(allowed);
  // The input mixes a comma and a space as separators, and the rules are expected in sorted order,
  // not as typed: "mcp__docs__*" was given last and comes first.
  EXPECT_EQ(allowed->Allow(), (std::vector<Rule>{{"mcp__docs__*", ""}, {"read_file", ""}, {"write_file", ""}}));
  EXPECT_TRUE(allowed->Deny().empty());

  // One valid pattern beside an invalid one still fails the build; "read_file" is not kept on its
  // own.
  auto refused = Build("read_file docs/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "CODE1-0060 \u00b7 The permissions file is invalid.");
  ASSERT_TRUE(refused.error().cause);
  EXPECT_EQ(refused.error().cause->message, "invalid permissions: --allowed-tools: invalid tool pattern \"docs/x\"");
}

}  // namespace
}  // namespace pelk::runtime
