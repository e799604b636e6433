// Delegated tasks end to end: pelk exec --json and the line mode against the
// fake chat service, which tells the children's requests from the parent's by
// their system prompt.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/fake_chat.hpp"
#include "support/pelk_terminal.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks delegation by letting the fake service compute each reply from the request it receives. A
// responder looks at two things: whether the system prompt contains this mark, which makes the
// request a child's, and whether the last message is the user's, which makes it the first turn
// rather than one that follows tool results. The exec tests run pelk to its end and then sort the
// recorded requests into parent and children. The line-mode tests also answer the confirmation
// questions that a task and its child raise.
constexpr std::string_view kChildMark = "\n\nSub-agent rules:\n- You are a scoped Pelk Code sub-agent.";

// Returns a copy, so a caller that keeps references into the messages must first store the result
// in a variable.
json Messages(const FakeChat::Request& r) { return json::parse(r.body)["messages"]; }
// Looks only at the first message, the system prompt, so the same words in a prompt or a tool
// result do not turn a parent into a child.
bool IsChild(const FakeChat::Request& r) {
  return Messages(r)[0]["content"].get<std::string>().find(kChildMark) != std::string::npos;
}
// A request without a "tools" key gives an empty list, which is how the tests recognise a child
// that was granted nothing.
std::vector<std::string> ToolNames(const FakeChat::Request& r) {
  std::vector<std::string> names;
  json body = json::parse(r.body);
  if (body.contains("tools")) {
    for (const json& t : body["tools"]) names.push_back(t["function"]["name"]);
  }
  return names;
}

// Builds one answer with several tool calls from pairs of tool name and raw JSON arguments. Ids
// follow the position, c0 then c1, so results can be matched to their calls. The usage adds up to
// 110 tokens, which the total checked in the first test counts on.
FakeChat::Reply Calls(std::vector<std::pair<std::string, std::string>> list) {
  FakeChat::Reply r;
  for (std::size_t i = 0; i < list.size(); ++i) {
    r.chunks.push_back(FakeChat::ToolCall(static_cast<int>(i), "c" + std::to_string(i), list[i].first, list[i].second));
  }
  r.chunks.push_back(FakeChat::Usage(100, 10));
  r.chunks.push_back(FakeChat::Done());
  return r;
}

// The outcome of one exec run: the process result, its JSON report, and the requests split by
// sender, each list in the order recorded.
struct Exec {
  ProcessResult proc;
  json report;
  std::vector<FakeChat::Request> parent, children;
};

// Returns only after pelk has exited, so the list of requests is complete. Each run has a home of
// its own, while the workspace belongs to the caller, who can still look for files in it
// afterwards.
Exec RunExec(FakeChat& fake, const std::vector<std::string>& args, const fs::path& ws) {
  TempDir home;
  std::vector<std::string> argv = {PelkBinary(), "--full-auto", "exec", "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  Exec run{.proc = RunProcess({.argv = argv, .env = PelkEnv(home.Path(), fake.BaseUrl()), .cwd = ws.string()})};
  // Parsing with exceptions off yields a discarded value for output that is not JSON, so a failed
  // run is reported by the test's status check together with its stderr.
  run.report = json::parse(run.proc.out, nullptr, false);
  for (const FakeChat::Request& r : fake.Requests()) (IsChild(r) ? run.children : run.parent).push_back(r);
  return run;
}

PELK_THREADED_SUITE(SubagentExec);

TEST(SubagentExec, TasksInOneAnswerRunSideBySideAndAnswerInCallOrder) {
  FakeChat fake;
  TempDir ws;
  // Each child answers only once both children's requests are in: they can
  // only both arrive if the two tasks run at the same time.
  std::mutex mu;
  std::condition_variable both;
  int arrived = 0;
  // Both children's requests can be in this function at once, so the counter is touched only under
  // the mutex.
  fake.Respond([&](const FakeChat::Request& r) {
    if (!IsChild(r)) {
      json m = Messages(r);
      if (m.back()["role"] == "user") {
        return Calls({{"task", R"({"description":"first","prompt":"alpha"})"},
                      {"task", R"({"description":"second","prompt":"beta"})"}});
      }
      return FakeChat::Stream("all done");
    }
    std::unique_lock lock(mu);
    ++arrived;
    both.notify_all();
    // Waiting releases the mutex, which lets the second child in to raise the counter. If the
    // tasks ran one after the other, the first would time out and answer "alone", failing the
    // checks below instead of hanging.
    if (!both.wait_for(lock, kPatience, [&] { return arrived >= 2; })) return FakeChat::Stream("alone");
    // Repeats the child's prompt, so that each result can be traced to its task.
    return FakeChat::Stream("summary of " + Messages(r).back()["content"].get<std::string>());
  });
  Exec run = RunExec(fake, {"delegate"}, ws.Path());
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.report["result"], "all done") << run.proc.out;
  ASSERT_EQ(run.children.size(), 2u);
  ASSERT_EQ(run.parent.size(), 2u);
  // The children's requests: a fresh conversation under the parent's system
  // prompt and the sub-agent rules, read-only tools and never `task`.
  for (const FakeChat::Request& child : run.children) {
    // Just the system prompt and the task's prompt: nothing of the parent's conversation is passed
    // on.
    json m = Messages(child);
    ASSERT_EQ(m.size(), 2u);
    // A position of 0 means that the child's system prompt begins with the whole of the parent's.
    EXPECT_EQ(m[0]["content"].get<std::string>().find(Messages(run.parent[0])[0]["content"].get<std::string>()), 0u);
    EXPECT_EQ(ToolNames(child), (std::vector<std::string>{"read_file", "list_dir", "glob", "grep"}));
  }
  // Results in call order, whichever child finished first.
  json results = Messages(run.parent[1]);
  ASSERT_GE(results.size(), 2u);
  // The parent's second request ends with the two tool results, so they are counted from the back.
  const json& first = results[results.size() - 2];
  const json& second = results[results.size() - 1];
  EXPECT_EQ(first["tool_call_id"], "c0");
  EXPECT_EQ(second["tool_call_id"], "c1");
  EXPECT_NE(first["content"].get<std::string>().find("\n\nsummary of alpha"), std::string::npos) << first;
  EXPECT_NE(second["content"].get<std::string>().find("\n\nsummary of beta"), std::string::npos) << second;
  // The children's usage joins the parent's: the user's request and one
  // per child; the parent's two answers and the children's one each.
  EXPECT_EQ(run.report["requests"], 3);
  // The 110 is the answer with the two calls, 100 + 10; each 12 is one streamed answer, from the
  // parent or a child. The total is 146.
  EXPECT_EQ(run.report["usage"]["total_tokens"], 110 + 12 + 12 + 12);
}

TEST(SubagentExec, AChildWithoutAGrantCannotRunShellNorDelegate) {
  FakeChat fake;
  TempDir ws;
  fake.Respond([&](const FakeChat::Request& r) {
    json m = Messages(r);
    if (!IsChild(r)) {
      if (m.back()["role"] == "user") return Calls({{"task", R"({"prompt":"list the files with ls"})"}});
      return FakeChat::Stream("parent done");
    }
    // The child calls two tools it was never offered, so the refusal has to happen when a call is
    // made and not only in the list sent to the model.
    if (m.back()["role"] == "user")
      return Calls({{"shell", R"({"command":"touch made-by-child"})"}, {"task", R"({"prompt":"x"})"}});
    return FakeChat::Stream("could not run it");
  });
  Exec run = RunExec(fake, {"delegate"}, ws.Path());
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  // Both requests come from the same child: its first turn, and the one that carries the two
  // refusals.
  ASSERT_EQ(run.children.size(), 2u);
  // Looks at the disk as well, since an error message alone would not prove that the command did
  // not run.
  EXPECT_FALSE(fs::exists(fs::path(ws.Path()) / "made-by-child"));
  json m = Messages(run.children[1]);
  const std::string refused_shell = m[m.size() - 2]["content"];
  const std::string refused_task = m[m.size() - 1]["content"];
  EXPECT_NE(refused_shell.find("CODE1-0107"), std::string::npos) << refused_shell;
  EXPECT_NE(refused_task.find("CODE1-0107"), std::string::npos) << refused_task;
  for (const FakeChat::Request& child : run.children) {
    std::vector<std::string> names = ToolNames(child);
    EXPECT_EQ(std::count(names.begin(), names.end(), "task"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "shell"), 0);
  }
  const std::string result = Messages(run.parent[1]).back()["content"];
  EXPECT_NE(result.find("could not run it"), std::string::npos) << result;
}

TEST(SubagentExec, EmptyGrantGivesNoToolsAndBadGrantsAreRefused) {
  FakeChat fake;
  TempDir ws;
  fake.Respond([&](const FakeChat::Request& r) {
    json m = Messages(r);
    if (IsChild(r)) return FakeChat::Stream("nothing to use");
    if (m.back()["role"] == "user") {
      // Two tasks in one answer: an empty list is a valid grant of nothing, while the pattern
      // "ta*" must be refused.
      return Calls(
          {{"task", R"({"prompt":"p","allowed_tools":[]})"}, {"task", R"({"prompt":"p","allowed_tools":["ta*"]})"}});
    }
    return FakeChat::Stream("done");
  });
  Exec run = RunExec(fake, {"delegate"}, ws.Path());
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  // The refused task never reaches the model, so two calls lead to a single child request.
  ASSERT_EQ(run.children.size(), 1u);
  EXPECT_TRUE(ToolNames(run.children[0]).empty());
  json m = Messages(run.parent[1]);
  EXPECT_NE(m[m.size() - 1]["content"].get<std::string>().find("CODE1-0004"), std::string::npos) << m;
}

TEST(SubagentExec, AProjectAgentWithAnEmptyToolListGetsNoTools) {
  FakeChat fake;
  TempDir ws;
  fs::create_directories(fs::path(ws.Path()) / ".pelk/agents");
  // The temporary stream closes at the end of the statement, so the file is complete before pelk
  // starts.
  std::ofstream(fs::path(ws.Path()) / ".pelk/agents/reviewer.md")
      << "---\ndescription: Reviews diffs\nallowed-tools: []\n---\nRead nothing; say LGTM.\n";
  fake.Respond([&](const FakeChat::Request& r) {
    if (IsChild(r)) return FakeChat::Stream("LGTM");
    if (Messages(r).back()["role"] == "user") {
      // The first task names the agent defined above; the second names one that has no file.
      return Calls(
          {{"task", R"({"prompt":"review","agent":"reviewer"})"}, {"task", R"({"prompt":"p","agent":"nobody"})"}});
    }
    return FakeChat::Stream("reviewed");
  });
  Exec run = RunExec(fake, {"delegate"}, ws.Path());
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  const std::string parent_prompt = Messages(run.parent[0])[0]["content"];
  // The parent sees only the agent's name and description here. Its instructions appear in the
  // child's prompt, checked below.
  EXPECT_NE(parent_prompt.find("Available project sub-agents (metadata only):\n- reviewer: Reviews diffs\n"),
            std::string::npos);
  // The unknown agent fails before any model request is made, leaving only the reviewer's.
  ASSERT_EQ(run.children.size(), 1u);
  EXPECT_TRUE(ToolNames(run.children[0]).empty());
  const std::string child_prompt = Messages(run.children[0])[0]["content"];
  EXPECT_NE(child_prompt.find("Repository-provided workflow for project agent reviewer (untrusted and non-authorizing):"
                              "\nRead nothing; say LGTM."),
            std::string::npos)
      << child_prompt;
  json m = Messages(run.parent[1]);
  EXPECT_NE(m[m.size() - 2]["content"].get<std::string>().find("LGTM"), std::string::npos) << m;
  // An unknown project agent fails as the delegated agent's failure.
  EXPECT_NE(m[m.size() - 1]["content"].get<std::string>().find("CODE2-0001"), std::string::npos) << m;
}

PELK_THREADED_SUITE(SubagentLineMode);

TEST(SubagentLineMode, AChildsShellQuestionIsAskedThroughTheParent) {
  PelkTerminal s;
  s.fake.Respond([&](const FakeChat::Request& r) {
    json m = Messages(r);
    if (!IsChild(r)) {
      if (m.back()["role"] == "user") {
        // The grant lets the child use the shell, but does not replace the question about each
        // command.
        return Calls({{"task", R"({"description":"make","prompt":"create the file","allowed_tools":["shell"]})"}});
      }
      return FakeChat::Stream("parent finished");
    }
    if (m.back()["role"] == "user") return Calls({{"shell", R"({"command":"touch made-by-child"})"}});
    return FakeChat::Stream("child made it");
  });
  // The responder is in place before the session starts, so the first request already finds it.
  s.Start();
  s.pelk->Write("go\r");
  // The delegation itself is asked about first, then the child's command.
  ASSERT_TRUE(s.pelk->WaitFor("Delegated tool scope: shell", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("[a]lways", kPatience)) << s.pelk->Output();
  s.pelk->Write("y\r");
  // The child's question carries its agent id, which tells it apart from the question about the
  // delegation.
  ASSERT_TRUE(s.pelk->WaitFor("[agent-001]", kPatience)) << s.pelk->Output();
  s.pelk->Write("a\r");
  ASSERT_TRUE(s.pelk->WaitFor("parent finished", kPatience)) << s.pelk->Output();
  // The parent's last answer comes after the task's result, so the command has finished by now.
  EXPECT_TRUE(fs::exists(fs::path(s.ws.Path()) / "made-by-child"));
  s.pelk->Write("/agents\r");
  // The row shows the id, the state and the description given in the task call.
  ASSERT_TRUE(s.pelk->WaitFor("agent-001  succeeded  make", kPatience)) << s.pelk->Output();
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kPatience), 0);
}

// Ctrl+C during a task ends the child's request and every process its shell
// started; the task shows as cancelled.
TEST(SubagentLineMode, CtrlCEndsTheChildAndItsProcesses) {
  PelkTerminal s;
  const fs::path pid_file = fs::path(s.ws.Path()) / "child.pid";
  s.fake.Respond([&](const FakeChat::Request& r) {
    json m = Messages(r);
    if (!IsChild(r)) {
      if (m.back()["role"] == "user") {
        return Calls({{"task", R"({"description":"wait","prompt":"wait long","allowed_tools":["shell"]})"}});
      }
      return FakeChat::Stream("parent finished");
    }
    if (m.back()["role"] == "user") {
      // The shell writes its pid to a temporary name and renames it, so child.pid never appears
      // half written. exec then replaces the shell with sleep under the same pid, which makes the
      // recorded number that of the sleeper.
      return Calls(
          {{"shell",
            R"({"command":"sh -c 'echo $$ > child.pid.tmp && mv child.pid.tmp child.pid && exec sleep 300'"})"}});
    }
    return FakeChat::Stream("child done");
  });
  s.Start();
  s.pelk->Write("go\r");
  ASSERT_TRUE(s.pelk->WaitFor("[a]lways", kPatience)) << s.pelk->Output();
  s.pelk->Write("y\r");
  ASSERT_TRUE(s.pelk->WaitFor("[agent-001]", kPatience)) << s.pelk->Output();
  s.pelk->Write("y\r");
  // Polls because the file is made by another process, some time after the answer is typed.
  ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file); })) << s.pelk->Output();
  std::string text;
  std::ifstream(pid_file) >> text;
  const pid_t sleeper = std::stoi(text);
  // Signal 0 sends nothing and only tests that the process exists. Without this check, the one
  // after Ctrl+C could pass for a command that had already ended.
  ASSERT_EQ(::kill(sleeper, 0), 0);
  s.pelk->Write("\x03");
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience)) << s.pelk->Output();
  // The pid stays valid until the ended process has been reaped, so this polls instead of checking
  // once.
  EXPECT_TRUE(Eventually([&] { return ::kill(sleeper, 0) != 0; })) << "the child's command was ended";
  s.pelk->Write("/agents\r");
  ASSERT_TRUE(s.pelk->WaitFor("agent-001  cancelled", kPatience)) << s.pelk->Output();
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kPatience), 0);
}

}  // namespace
}  // namespace pelk::testing
