/*
 * Covers the hook module from pattern matching and validation through decoding to execution. Most
 * tests are pure or use a fake Runner that records commands; the time-limit test starts a real
 * shell and needs a few seconds. The output test builds text around the exact byte limits, so its
 * numbers have to move together with the constants behind CapOutput.
 */
#include "hooks/hooks.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/threaded.hpp"

#include <signal.h>

#include <fstream>

namespace pelk::hooks {
namespace {

using namespace std::chrono_literals;

// Enabled by default here, unlike in Definition, so that a test must ask for a disabled hook.
Definition Hook(std::string name, std::string tool, std::string command = "true", bool enabled = true) {
  return Definition{
      .name = std::move(name), .tool = std::move(tool), .command = std::move(command), .enabled = enabled};
}

std::vector<std::string> Names(const std::vector<Definition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

PELK_THREADED_SUITE(Hooks);
TEST(Hooks, SelectMatchesWholeToolNames) {
  Config config;
  // "off" would match nearly every tool below but is disabled, so it appears in no expected list.
  // In the C++ literal "a\\*b" the pattern itself has one backslash, which makes the star literal.
  config.pre_tool_use = {Hook("files", "*_file"), Hook("all", ""),        Hook("off", "*", "true", false),
                         Hook("shell", "shell"),  Hook("class", "[gr]*"), Hook("escaped", "a\\*b"),
                         Hook("one", "gre?"),     Hook("slash", "mcp*")};
  struct Case {
    std::string tool;
    std::vector<std::string> want;
  };
  // Expected names stand in configuration order, which Select keeps. "read_file" and "grep" also
  // hit "[gr]*", while "  shell " shows that the tool name is trimmed before matching.
  const Case cases[] = {
      {"read_file", {"files", "all", "class"}},
      {"write_file", {"files", "all"}},
      {"edit_file", {"files", "all"}},
      {"grep", {"all", "class", "one"}},
      {"  shell ", {"all", "shell"}},
      {"a*b", {"all", "escaped"}},
      {"axb", {"all"}},
      {"mcp__x__y", {"all", "slash"}},
      {"mcp/x", {}},  // "*" stops at "/"
  };
  for (const Case& c : cases) {
    auto selected = config.Select(Phase::kPreToolUse, c.tool);
    ASSERT_TRUE(selected) << selected.error().text();
    EXPECT_EQ(Names(*selected), c.want) << c.tool;
  }
  // The other phase has its own list, so a tool that matches pre-use hooks selects nothing here,
  // and that is a success.
  auto post = config.Select(Phase::kPostToolUse, "grep");
  ASSERT_TRUE(post);
  EXPECT_TRUE(post->empty());
}

TEST(Hooks, ValidationNamesThePhaseThePositionAndTheReason) {
  struct Case {
    Definition bad;
    std::string message;
  };
  // The NUL case gives the length explicitly, since a string built from the bare literal would
  // stop at "a". In the two pattern cases the message holds the quoted form, so the single
  // backslash of the second comes out doubled.
  const Case cases[] = {
      {Hook(" ", "*"), "name is required"},
      {Hook("n", "*", "  "), "command is required"},
      {Hook("n", "*", std::string("a\0b", 3)), "command contains a NUL byte"},
      {Hook("n", "[ab"), "invalid tool pattern \"[ab\": syntax error in pattern"},
      {Hook("n", "x\\"), "invalid tool pattern \"x\\\\\": syntax error in pattern"},
      {Definition{.name = "n", .command = "c", .timeout_seconds = 601}, "timeout_seconds must be between 0 and 600"},
      {Definition{.name = "n", .command = "c", .timeout_seconds = -1}, "timeout_seconds must be between 0 and 600"},
  };
  for (const Case& c : cases) {
    Config config;
    // A good definition goes first so that the bad one is at index 1 and must be reported as hook
    // 2.
    config.post_tool_use = {Hook("fine", "*"), c.bad};
    config.post_tool_use[1].enabled = false;  // disabled hooks are checked too
    auto valid = config.Validate();
    ASSERT_FALSE(valid) << c.message;
    EXPECT_EQ(valid.error().message, "invalid hook configuration: post_tool_use hook 2: " + c.message);
    EXPECT_EQ(valid.error().kind, kInvalid);
  }
  Config fine;
  // The upper bound is inclusive: 600 passes here and 601 fails above.
  fine.pre_tool_use = {Definition{.name = "n", .command = "c", .timeout_seconds = 600}};
  EXPECT_TRUE(fine.Validate());
}

TEST(Hooks, DecodesTheSection) {
  auto config = Decode(R"({"pre_tool_use":[{"name":"a","command":"x","enabled":true,"block_on_failure":true,
                          "timeout_seconds":5,"extra":1}],"post_tool_use":null})");
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_EQ(config->pre_tool_use.size(), 1u);
  EXPECT_TRUE(config->pre_tool_use[0].block_on_failure);
  EXPECT_EQ(config->pre_tool_use[0].timeout_seconds, 5);
  // Empty text decodes to an empty section.
  EXPECT_TRUE(Decode("")->pre_tool_use.empty());
  // A string is not accepted as a boolean, a fraction is not rounded to whole seconds, and the top
  // level has to be an object.
  EXPECT_FALSE(Decode(R"({"pre_tool_use":[{"name":"a","enabled":"yes"}]})"));
  EXPECT_FALSE(Decode(R"({"pre_tool_use":[{"name":"a","timeout_seconds":1.5}]})"));
  EXPECT_FALSE(Decode(R"([])"));
}

TEST(Hooks, ABlockingFailureStopsTheLaterHooks) {
  Config config;
  config.pre_tool_use = {Hook("first", "*", "exit 2"), Hook("second", "*", "echo ran")};
  config.pre_tool_use[0].block_on_failure = true;
  std::vector<std::string> ran;
  // No process is started: the fake notes which commands it was given and fails only "exit 2", so
  // `ran` shows how far Execute got.
  Runner runner = [&](std::stop_token, const std::string&, const std::string& command) {
    ran.push_back(command);
    return RunOutput{.output = "out\n", .exit_code = command == "exit 2" ? 2 : 0};
  };
  // The empty braces make a stop token without a source, so no cancellation can interfere.
  auto done = Execute(config, Phase::kPreToolUse, "shell", {}, "/", runner);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->blocked);
  EXPECT_EQ(ran, std::vector<std::string>{"exit 2"});
  ASSERT_EQ(done->results.size(), 1u);
  EXPECT_TRUE(done->results[0].blocking);
  // CapOutput has removed the newline that the fake put at the end.
  EXPECT_EQ(done->results[0].output, "out");

  // The same failing command without the flag: its result is still recorded, but the second hook
  // now runs.
  config.pre_tool_use[0].block_on_failure = false;
  ran.clear();
  done = Execute(config, Phase::kPreToolUse, "shell", {}, "/", runner);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->blocked) << "a non-blocking failure only notes itself";
  EXPECT_EQ(ran.size(), 2u);
  // Hooks are selected for this call, so the null runner gets as far as the check and is refused.
  EXPECT_FALSE(Execute(config, Phase::kPreToolUse, "shell", {}, "/", nullptr)) << "a runner is required";
}

TEST(Hooks, AHookPastItsTimeLimitIsEndedWithItsChildren) {
  testing::TempDir dir;
  Config config;
  // The shell writes the pid of its background child to a file and then stays in the foreground,
  // so both processes are alive when the limit strikes.
  config.post_tool_use = {Hook("slow", "*", "sleep 300 & echo $! > child.pid; sleep 300")};
  // Long enough for the hook to start its child and write the pid on a slow machine.
  config.post_tool_use[0].timeout_seconds = 3;
  auto done = Execute(config, Phase::kPostToolUse, "grep", {}, dir.Path(), ShellRunner());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->results.size(), 1u);
  const HookResult& r = done->results[0];
  ASSERT_TRUE(r.error);
  // A search rather than a comparison, because an error from the runner would stand in front of
  // this text.
  EXPECT_NE(r.error->message.find("timed out after 3s"), std::string::npos) << r.error->message;
  EXPECT_FALSE(r.ok());
  std::ifstream pid_file(dir.Path() + "/child.pid");
  int pid = 0;
  pid_file >> pid;
  // Guards the kill below: a pid of 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process can be signalled; failure here
  // shows that it no longer exists.
  EXPECT_NE(::kill(pid, 0), 0) << "the hook's background child is gone";
}

TEST(Hooks, OutputIsCappedOnCharacterBoundaries) {
  auto [short_text, cut] = CapOutput("ok\r\n\n");
  EXPECT_EQ(short_text, "ok");
  EXPECT_FALSE(cut);
  EXPECT_EQ(CapOutput("bad \xff byte").first, "bad \xef\xbf\xbd byte");
  // The two-byte é occupies bytes 81,919 and 81,920, so a cut at 81,920 would split it. The head
  // therefore ends one byte earlier and the é is dropped whole.
  std::string big = std::string(81'919, 'h') + "\u00e9" + std::string(150'000, 'm');
  auto [capped, truncated] = CapOutput(big);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(capped, std::string(81'919, 'h') + "\n\u2026\n" + std::string(20'480, 'm'));
  // Text of exactly the limit is returned uncut.
  EXPECT_EQ(CapOutput(std::string(102'400, 'x')).second, false);
}

}  // namespace
}  // namespace pelk::hooks
