// Skills and project slash commands as a user and a model meet them: the
// real pelk against the fake chat service, in fresh homes and workspaces.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/fake_chat.hpp"
#include "support/pelk_terminal.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the pelk binary as a child process over skill and command files written into temporary
// directories, then checks what it prints and what it sends to the fake chat service. A test
// writes its files and queues the model's replies first, because pelk may ask for a reply as soon
// as it runs. The recorded requests are read after pelk has exited, and their index tells which
// turn they belong to. The first suite starts one process per command, and state carries over
// between processes through the shared home directory. The second suite types lines into one
// running session and waits for the prompt between them.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds an answer holding a single tool call with id c0. The arguments are passed on as raw JSON
// text, so the caller must supply a well-formed object.
FakeChat::Reply Call(std::string_view name, std::string_view arguments) {
  FakeChat::Reply r;
  r.chunks = {FakeChat::ToolCall(0, "c0", name, arguments), FakeChat::Usage(10, 1), FakeChat::Done()};
  return r;
}

// Takes the arguments by value so the binary's path can be put in front as argv[0]. The home is
// the caller's, so successive calls with the same home see each other's installs. Commands that
// need no model leave base_url empty.
ProcessResult Pelk(const TempDir& home, const fs::path& cwd, std::vector<std::string> args,
                   const std::string& base_url = {}) {
  args.insert(args.begin(), PelkBinary());
  return RunProcess({.argv = args, .env = PelkEnv(home.Path(), base_url), .cwd = cwd.string()});
}

// Reads the name from a nested "function" object or, failing that, from the entry itself; an entry
// without a name yields an empty string. The body must have a "tools" key, since a const json
// cannot be indexed by an absent one.
std::vector<std::string> ToolNamesOf(const FakeChat::Request& request) {
  const json body = json::parse(request.body);
  std::vector<std::string> names;
  for (const json& t : body["tools"]) names.push_back((t.contains("function") ? t["function"] : t).value("name", ""));
  return names;
}

// Looks only at direct children of dest. The existence check comes first because
// directory_iterator throws on a missing directory, and a refused first install may never have
// created it.
bool HasInstallLeftovers(const fs::path& dest) {
  if (!fs::exists(dest)) return false;
  for (const auto& e : fs::directory_iterator(dest)) {
    if (e.path().filename().string().starts_with(".skill-install-")) return true;
  }
  return false;
}

PELK_THREADED_SUITE(SkillsEndToEnd);
TEST(SkillsEndToEnd, TheModelLoadsASkillThroughTheSkillTool) {
  FakeChat fake;
  TempDir home, ws;
  // The body holds an @ reference to a file that does not exist in the workspace; the result
  // checked below must carry it unchanged.
  Write(fs::path(ws.Path()) / ".pelk/skills/pdf/SKILL.md",
        "---\nname: pdf\ndescription: Extract text from PDF files.\n---\n\nUse pdftotext on @input.pdf.\n");
  // The first reply makes pelk run the skill tool, the second ends the turn, which gives the two
  // requests asserted below.
  fake.Enqueue(Call("skill", R"({"name":"pdf"})"));
  fake.Enqueue(FakeChat::Stream("done"));
  ProcessResult r = Pelk(home, ws.Path(), {"exec", "--json", "extract it"}, fake.BaseUrl());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<FakeChat::Request> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const json first = json::parse(requests[0].body)["messages"];
  const std::string system = first[0]["content"];
  // The search text runs from the heading to the closing sentence, so it matches only if pdf is
  // the sole skill listed between them.
  EXPECT_NE(system.find("\nAvailable Agent Skills (metadata only):\n- pdf: Extract text from PDF files.\nUse the skill "
                        "tool to load a skill's instructions only when its specialized workflow applies.\n"),
            std::string::npos)
      << system;
  const std::vector<std::string> tools = ToolNamesOf(requests[0]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "skill"), tools.end());
  // Resolved with canonical because the temporary directory may itself be reached through a
  // symbolic link, and the path is compared character for character.
  const std::string dir = (fs::canonical(ws.Path()) / ".pelk/skills/pdf").string();
  const json result = json::parse(requests[1].body)["messages"].back();
  EXPECT_EQ(result["role"], "tool");
  // Compared as a whole, so any change of wording shows up here. The blank line before the body
  // and the newline after it are gone, and the tools line says "no skill-specific restriction"
  // because the front matter has no allowed-tools.
  EXPECT_EQ(result["content"], "Agent Skill: pdf\nSkill directory: \"" + dir +
                                   "\"\nExecution mode: current agent.\nAllowed tools: no skill-specific "
                                   "restriction.\nResolve bundled files and scripts relative to the skill directory. "
                                   "Run scripts only through the confirmation-gated shell tool.\n\nSkill "
                                   "instructions:\nUse pdftotext on @input.pdf.");
}

TEST(SkillsEndToEnd, AnActiveReadOnlySkillReadsItsOwnFilesAndRefusesTheShell) {
  FakeChat fake;
  TempDir home, ws;
  Write(fs::path(ws.Path()) / ".pelk/skills/guide/SKILL.md",
        "---\nname: guide\ndescription: Follow the guide.\nallowed-tools: Read\n---\nRead references/guide.md.\n");
  Write(fs::path(ws.Path()) / ".pelk/skills/guide/references/guide.md", "Step one: breathe.\n");
  fake.Enqueue(Call("skill", R"({"name":"guide"})"));
  // The path is relative to the skill's directory. The workspace root has no references folder, so
  // the read succeeds only if the active skill's directory is used to resolve it.
  fake.Enqueue(Call("read_file", R"({"path":"references/guide.md"})"));
  fake.Enqueue(Call("shell", R"({"command":"echo escaped"})"));
  fake.Enqueue(FakeChat::Stream("done"));
  fake.Enqueue(FakeChat::Stream("next"));
  // With --full-auto the shell call is not left waiting for a confirmation, so the refusal has to
  // come from the skill's own tool list.
  ProcessResult r = Pelk(home, ws.Path(), {"--full-auto", "exec", "--json", "follow the guide"}, fake.BaseUrl());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<FakeChat::Request> requests = fake.Requests();
  // Request 0 is answered with the skill call, 1 with read_file, 2 with shell and 3 with "done".
  // Each request therefore ends with the result of the call before it: the file's text in 2, the
  // refusal in 3.
  ASSERT_EQ(requests.size(), 4u);
  const std::string read = json::parse(requests[2].body)["messages"].back()["content"];
  EXPECT_NE(read.find("Step one: breathe."), std::string::npos) << read;
  // While the skill is active the model is offered only what it admits.
  EXPECT_EQ(ToolNamesOf(requests[2]), (std::vector<std::string>{"read_file"}));
  EXPECT_EQ(json::parse(requests[3].body)["messages"].back()["content"],
            "Error: CODE1-0107 \u00b7 Tool shell is not allowed by the active skill.");
  EXPECT_EQ(r.out.find("escaped"), std::string::npos);
}

TEST(SkillsEndToEnd, InstallingRefusesLinksAndLeavesNothingBehind) {
  TempDir home, src;
  const fs::path dest = fs::path(home.Path()) / ".config/pelk-code/skills";
  Write(fs::path(src.Path()) / "linky/SKILL.md", "---\nname: linky\ndescription: Has a link.\n---\nBody\n");
  // create_symlink does not make parent directories, so assets must exist first.
  fs::create_directories(fs::path(src.Path()) / "linky/assets");
  fs::create_symlink("/etc/hostname", fs::path(src.Path()) / "linky/assets/host");
  ProcessResult linked = Pelk(home, src.Path(), {"skill", "add", "linky"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("is a symbolic link; skills must be self-contained."), std::string::npos) << linked.err;
  // A refusal must leave neither the finished skill directory nor a temporary one beside it.
  EXPECT_FALSE(fs::exists(dest / "linky"));
  EXPECT_FALSE(HasInstallLeftovers(dest));

  Write(fs::path(src.Path()) / "pdf/SKILL.md", "---\nname: pdf\ndescription: Reads PDFs.\n---\nBody\n");
  ProcessResult added = Pelk(home, src.Path(), {"skill", "add", "pdf"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Installed skill pdf.\n");
  // Names the SKILL.md file instead of its directory. It must lead to the same skill, so the
  // second install is refused as a duplicate.
  ProcessResult again = Pelk(home, src.Path(), {"skill", "add", "pdf/SKILL.md"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("CODE1-0032 \u00b7 Skill pdf is already installed."), std::string::npos) << again.err;
  EXPECT_FALSE(HasInstallLeftovers(dest));

  ProcessResult listed = Pelk(home, src.Path(), {"skill", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "pdf \u00b7 global\n  Reads PDFs.\n");
  // The upper-case name must find the skill installed as pdf. Only the start of the output is
  // compared, since the path after it depends on the temporary home.
  ProcessResult info = Pelk(home, src.Path(), {"skill", "info", "PDF"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.out.starts_with("pdf\nDescription: Reads PDFs.\nSource: global\nPath: ")) << info.out;
  // A missing argument exits with 2, while a well-formed command that fails exits with 1.
  ProcessResult usage = Pelk(home, src.Path(), {"skill", "add"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("CODE1-0001 \u00b7 usage: pelk skill add PATH"), std::string::npos) << usage.err;
  // A name that would climb out of the skills directory is refused. The installed pdf skill must
  // survive this, as the next command removes it.
  ProcessResult bad_name = Pelk(home, src.Path(), {"skill", "remove", "../x"});
  EXPECT_EQ(bad_name.status, 1);
  ProcessResult removed = Pelk(home, src.Path(), {"skill", "remove", "pdf"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed skill pdf.\n");
  // A new process reads the directory afresh, so this shows that the removal reached the disk.
  EXPECT_EQ(Pelk(home, src.Path(), {"skill", "list"}).out, "No Agent Skills found.\n");
}

PELK_THREADED_SUITE(ProjectCommandsLineMode);
TEST(ProjectCommandsLineMode, ACommandRunsItsBodyWithItsModelForOneTurn) {
  PelkTerminal s;
  Write(
      fs::path(s.ws.Path()) / ".pelk/commands/review.md",
      "---\ndescription: Review a file\nargument-hint: FILE\nmodel: review-model\n---\nReview $ARGUMENTS carefully.\n");
  Write(fs::path(s.ws.Path()) / ".pelk/skills/pdf/SKILL.md",
        "---\nname: pdf\ndescription: Reads PDFs.\n---\nUse the PDF tools.\n");
  // Three replies for three model turns. /help and the unknown command are answered by pelk itself
  // and must use none of them.
  s.fake.Enqueue(FakeChat::Stream("reviewed it"));
  s.fake.Enqueue(FakeChat::Stream("plain answer"));
  s.fake.Enqueue(FakeChat::Stream("skill answer"));
  s.Start();

  s.pelk->Write("/help\r");
  // The skill's description is the text waited for, so the next check relies on the command's line
  // having been printed by then.
  ASSERT_TRUE(s.pelk->WaitFor("Reads PDFs.", kPatience)) << s.pelk->Output();
  EXPECT_NE(s.pelk->Output().find("/review FILE Review a file"), std::string::npos) << s.pelk->Output();
  // The prompt's return shows that pelk is ready for the next line.
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));

  s.pelk->Write("/review src/app.c\r");
  ASSERT_TRUE(s.pelk->WaitFor("reviewed it", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  // The next plain turn has the session's model again: the command asked
  // for its model for one turn only.
  s.pelk->Write("hello\r");
  ASSERT_TRUE(s.pelk->WaitFor("plain answer", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  s.pelk->Write("/pdf page 2\r");
  ASSERT_TRUE(s.pelk->WaitFor("skill answer", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  s.pelk->Write("/nothing-here\r");
  ASSERT_TRUE(s.pelk->WaitFor("Unknown command /nothing-here", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  // Ctrl+D on an empty line ends the session, which must exit with 0.
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kPatience), 0);

  const std::vector<FakeChat::Request> requests = s.fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const json review = json::parse(requests[0].body);
  EXPECT_EQ(review["model"], "review-model");
  // The text after the command name replaces $ARGUMENTS, so "/review src/app.c" becomes "Review
  // src/app.c carefully." under a heading that names the command.
  EXPECT_EQ(review["messages"].back()["content"], "Project slash command /review:\n\nReview src/app.c carefully.");
  const json plain = json::parse(requests[1].body);
  EXPECT_NE(plain["model"], "review-model");
  EXPECT_EQ(plain["messages"].back()["content"], "hello");
  const std::string skill = json::parse(requests[2].body)["messages"].back()["content"];
  EXPECT_TRUE(skill.starts_with("Agent Skill: pdf\n")) << skill;
  // This skill's body has no placeholder, so the words typed after /pdf are appended as the user's
  // request. The middle of the text, with its temporary path, is not compared.
  EXPECT_TRUE(skill.ends_with("Use the PDF tools.\n\nUser request for this skill:\npage 2")) << skill;
}

// A skill marked for a sub-agent: its slash invocation is confirmed as a
// task, runs as a child agent of the manager, and the child's summary is the
// answer.
TEST(ProjectCommandsLineMode, ASubagentSkillRunsAsADelegatedTask) {
  PelkTerminal s;
  Write(fs::path(s.ws.Path()) / ".pelk/skills/audit/SKILL.md",
        "---\nname: audit\ndescription: Audits a directory.\ncontext: fork\n---\nList what looks wrong.\n");
  // One reply is enough, because the parent makes no request of its own.
  s.fake.Enqueue(FakeChat::Stream("the child's summary"));
  s.Start();
  s.pelk->Write("/audit src\r");
  // The question must be answered before the child starts, so no request is expected until "y" is
  // typed.
  ASSERT_TRUE(s.pelk->WaitFor("task?", kPatience)) << s.pelk->Output();
  s.pelk->Write("y\r");
  ASSERT_TRUE(s.pelk->WaitFor("the child's summary", kPatience)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kPatience));
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kPatience), 0);

  const std::vector<FakeChat::Request> requests = s.fake.Requests();
  ASSERT_EQ(requests.size(), 1u) << "only the child asks the model";
  const json messages = json::parse(requests[0].body)["messages"];
  const std::string system = messages[0]["content"];
  EXPECT_NE(system.find("You are a scoped Pelk Code sub-agent."), std::string::npos) << system;
  const std::string request = messages.back()["content"];
  EXPECT_TRUE(request.starts_with("Agent Skill: audit\n")) << request;
  EXPECT_TRUE(request.ends_with("List what looks wrong.\n\nUser request for this skill:\nsrc")) << request;
  const std::vector<std::string> tools = ToolNamesOf(requests[0]);
  // Without the task tool the child is not offered a way to delegate further.
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "task"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "shell"), tools.end()) << "the default tools only read";
}

}  // namespace
}  // namespace pelk::testing
