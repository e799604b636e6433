// Checkpoints as users meet them: what the agent destroyed through `exec`
// comes back with `pelk undo`, and the line mode's /undo, /redo and
// /checkpoints work on the session's own changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/fake_chat.hpp"
#include "support/pelk_terminal.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the pelk binary against a scripted chat service and judges undo by what is on disk
// afterwards. The batch tests let one `exec` run carry out queued tool calls, then start a second
// pelk process for `undo`; the two share just the home and workspace directories, so a checkpoint
// has to outlive the process that recorded it. The terminal test keeps one session alive instead,
// and there each later input waits for the prompt or question before it, since typing ahead would
// race the turn.
void Put(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file and directory beneath `root` with its mode and content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    const std::string rel = fs::relative(e.path(), root).string();
    // The mode is printed in decimal: src/a.c with mode 0644 gives "420:int a;\n", while a
    // directory gives its mode and a slash. A lost execute bit therefore changes the map just as
    // lost content does.
    out[rel] = std::to_string(st.st_mode & 07777) + (e.is_regular_file() ? ":" + Slurp(e.path()) : "/");
  }
  return out;
}

// The one saved session under `home`.
json SavedSession(const TempDir& home) {
  for (const auto& e : fs::recursive_directory_iterator(fs::path(home.Path()) / ".config/pelk-code/state/sessions")) {
    if (e.path().extension() == ".json") return json::parse(Slurp(e.path()));
  }
  return {};
}

// Each reply holds a single tool call, its arguments serialised to text, so several calls run in
// separate rounds and in the order queued.
FakeChat::Reply Call(const std::string& id, const std::string& tool, const json& args) {
  return {.chunks = {FakeChat::ToolCall(0, id, tool, args.dump()), FakeChat::Done()}};
}

// `undo` talks to no chat service, so its callers leave base_url out.
ProcessResult Pelk(const std::vector<std::string>& args, const TempDir& home, const fs::path& ws,
                   const std::string& base_url = {}) {
  std::vector<std::string> argv = {PelkBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess({.argv = argv, .env = PelkEnv(home.Path(), base_url), .cwd = ws.string()});
}

class Undo : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(ws_ / "src/a.c", "int a;\n");
    Put(ws_ / "src/b.sh", "#!/bin/sh\necho b\n", fs::perms(0755));
    Put(ws_ / "lib/x.py", "x = 1\n");
    Put(ws_ / "README", "read me\n");
    Put(ws_ / "keep.txt", "the user's, never touched\n");
  }

  // One exec run in which the model makes each call in turn.
  ProcessResult Exec(const std::vector<FakeChat::Reply>& calls) {
    for (const FakeChat::Reply& r : calls) fake_.Enqueue(r);
    // The closing text ends the tool loop, so n calls take n + 1 replies.
    fake_.Enqueue(FakeChat::Stream("done"));
    // No one can answer a permission question in this run; the flag lets the calls go ahead.
    return Pelk({"--dangerously-bypass-asking", "exec", "--json", "go"}, home_, ws_, fake_.BaseUrl());
  }

  FakeChat fake_;
  TempDir home_, ws_dir_;
  // Must stay below ws_dir_: members initialise in declaration order, and canonical needs the
  // directory to exist.
  fs::path ws_ = fs::canonical(ws_dir_.Path());
};

TEST_F(Undo, EveryDestructiveCallOfAnExecRunComesBackByteForByte) {
  const auto before = Tree(ws_);
  // The calls overlap: c1 empties src/a.c and c5 then removes src as a whole, so undoing c5 alone
  // would bring back an empty a.c. Only going back through c1 reaches the starting content.
  ProcessResult run = Exec({
      Call("c1", "shell", {{"command", "cp /dev/null src/a.c"}}),
      Call("c2", "shell", {{"command", "sed -i d src/b.sh"}}),
      Call("c3", "shell", {{"command", "python3 -c 'import shutil; shutil.rmtree(\"lib\")'"}}),
      Call("c4", "write_file", {{"path", "README"}, {"content", "overwritten\n"}}),
      Call("c5", "shell", {{"command", "rm -rf src"}}),
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Proves the damage was done; otherwise the final comparison would also pass if no call had run.
  ASSERT_FALSE(fs::exists(ws_ / "src"));
  ASSERT_FALSE(fs::exists(ws_ / "lib"));
  Put(ws_ / "later.txt", "made by the user after the run\n");

  ProcessResult undone = Pelk({"undo", "5"}, home_, ws_);
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_NE(undone.out.find("src/a.c"), std::string::npos) << undone.out;
  auto after = Tree(ws_);
  // erase returns 1 only if the file is there, and taking it out leaves the map comparable with
  // the earlier snapshot.
  EXPECT_EQ(after.erase("later.txt"), 1u) << "a file the agent never touched survives";
  EXPECT_EQ(after, before);

  // Nothing is left to undo; a bad count is a usage error.
  ProcessResult again = Pelk({"undo", "1"}, home_, ws_);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("CODE1-0095"), std::string::npos) << again.err;
  // A refused count exits with 2, which keeps it apart from the 1 for having nothing to undo.
  for (const char* bad : {"0", "x", "1001"}) {
    ProcessResult usage = Pelk({"undo", bad}, home_, ws_);
    EXPECT_EQ(usage.status, 2) << bad;
    EXPECT_NE(usage.err.find("CODE1-0001"), std::string::npos) << usage.err;
  }
}

TEST_F(Undo, AFileTheUserChangedSinceIsListedNotOverwritten) {
  ProcessResult run = Exec({Call("c1", "write_file", {{"path", "README"}, {"content", "by the agent\n"}}),
                            Call("c2", "write_file", {{"path", "src/a.c"}, {"content", "int b;\n"}})});
  ASSERT_EQ(run.status, 0) << run.err;
  // README now differs from what the agent left, while src/a.c does not, so one undo meets both
  // cases.
  Put(ws_ / "README", "edited by the user afterwards\n");
  ProcessResult undone = Pelk({"undo", "2"}, home_, ws_);
  // Holding a file back does not make the undo fail: the other path is still restored.
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_NE(undone.out.find("Changed since by someone else, so not overwritten:\n  README"), std::string::npos)
      << undone.out;
  EXPECT_EQ(Slurp(ws_ / "README"), "edited by the user afterwards\n");
  EXPECT_EQ(Slurp(ws_ / "src/a.c"), "int a;\n");
}

TEST_F(Undo, TheSettingSwitchesThemOffAndAnUnknownSessionIsNamed) {
  Put(fs::path(home_.Path()) / ".config/pelk-code/config.json", R"({"checkpoints": false})");
  ASSERT_EQ(Exec({Call("c1", "write_file", {{"path", "README"}, {"content", "x\n"}})}).status, 0);
  ProcessResult none = Pelk({"undo"}, home_, ws_);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("No checkpoints were recorded in this workspace."), std::string::npos) << none.err;

  // With the setting gone this run does record a checkpoint, so the failure below comes from the
  // session name.
  Put(fs::path(home_.Path()) / ".config/pelk-code/config.json", "{}");
  ASSERT_EQ(Exec({Call("c1", "write_file", {{"path", "README"}, {"content", "y\n"}})}).status, 0);
  ProcessResult unknown = Pelk({"undo", "--session", "nope"}, home_, ws_);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("CODE1-0096"), std::string::npos) << unknown.err;
  // The agent's text is still there: an unknown session must not fall back to another one.
  EXPECT_EQ(Slurp(ws_ / "README"), "y\n");
}

PELK_THREADED_SUITE(UndoLineMode);
TEST(UndoLineMode, UndoOffersToDropTheConversationAndRedoPutsTheChangeBack) {
  PelkTerminal s;
  const fs::path ws = s.ws.Path();
  Put(ws / "a.txt", "before\n");
  // The first two replies serve "change it", the tool call and then the text after its result; the
  // third waits for "what now".
  s.fake.Enqueue(Call("c1", "write_file", {{"path", "a.txt"}, {"content", "after\n"}}));
  s.fake.Enqueue(FakeChat::Stream("written"));
  s.fake.Enqueue(FakeChat::Stream("second answer"));
  s.Start();
  s.pelk->Write("change it\r");
  ASSERT_TRUE(s.pelk->WaitFor("Run write_file?", kPatience)) << s.pelk->Output();
  s.pelk->Write("y\r");
  ASSERT_TRUE(s.pelk->WaitFor("written", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  ASSERT_EQ(Slurp(ws / "a.txt"), "after\n");

  // The saved session says where the checkpoint falls: after the request.
  const json saved = SavedSession(s.home);
  // The count includes the system prompt: that and "change it" make 2, so the checkpoint sits just
  // before the tool call.
  EXPECT_EQ(saved["checkpoints"], json::parse(R"([{"id":1,"after":2}])")) << saved.dump();

  s.pelk->Write("/checkpoints\r");
  ASSERT_TRUE(s.pelk->WaitFor("write_file  a.txt", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));

  s.pelk->Write("/undo\r");
  ASSERT_TRUE(s.pelk->WaitFor("Put back 1 path(s)", kPatience)) << s.pelk->Output();
  // The files are put back before this question is asked; the answer decides only about the
  // messages.
  ASSERT_TRUE(s.pelk->WaitFor("Also drop the conversation from that point", kPatience)) << s.pelk->Output();
  s.pelk->Write("y\r");
  ASSERT_TRUE(s.pelk->WaitFor("The conversation from that point on was dropped.", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  EXPECT_EQ(Slurp(ws / "a.txt"), "before\n");
  // The five messages (system prompt, request, tool call, tool result, "written") are cut to the
  // checkpoint's 2.
  EXPECT_EQ(SavedSession(s.home)["messages"].size(), 2u);
  EXPECT_FALSE(SavedSession(s.home).contains("checkpoints"));

  s.pelk->Write("what now\r");
  ASSERT_TRUE(s.pelk->WaitFor("second answer", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  json sent = json::parse(s.fake.Requests().back().body)["messages"];
  ASSERT_EQ(sent.size(), 3u) << sent.dump(1) << ": the system prompt, the first request and this one";
  EXPECT_EQ(sent[1]["content"], "change it");
  EXPECT_EQ(sent[2]["content"], "what now");

  s.pelk->Write("/redo\r");
  ASSERT_TRUE(s.pelk->WaitFor("Put back 1 path(s)", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  // Redo prints the same "Put back" line as undo, so the file's content is what shows the
  // direction. It works even though the conversation was dropped and another turn has run.
  EXPECT_EQ(Slurp(ws / "a.txt"), "after\n");
  s.pelk->Write("/undo 2 3\r");
  ASSERT_TRUE(s.pelk->WaitFor("CODE1-0001", kPatience)) << s.pelk->Output();
}

}  // namespace
}  // namespace pelk::testing
