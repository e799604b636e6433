/*
 * Builds skill directories on disk, runs the skills functions over them and compares the results
 * and the English error texts. Most tests follow one path: a SKILL.md is written, discovery puts
 * its frontmatter in a catalogue, and Invoke reads the file again before content, prompt or tool
 * scope is derived from it. Tests rewrite files between those steps to show which step reads what.
 * Later tests go through installation, the wrapped read tool and an agent that hands marked
 * requests to a delegate. Temporary directories belong to a test or a table row, so no files carry
 * over.
 */
#include "skills/skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/agent.hpp"
#include "errdefs/errdefs.hpp"
#include "plan/plan.hpp"
#include "skills/tool.hpp"
#include "support/agent_harness.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"
#include "tools/workspace.hpp"

namespace pelk::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates missing parent directories first, because opening an output stream does not. Binary mode
// keeps byte order marks and CRLF as given. An existing file is truncated, which lets tests alter
// a skill after it was discovered.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A skill directory `name` under `root` whose SKILL.md has `frontmatter`
// between the markers and `body` after them.
fs::path MakeSkill(const fs::path& root, const std::string& name, const std::string& frontmatter,
                   const std::string& body = "Do the thing.\n") {
  const fs::path file = root / name / "SKILL.md";
  // `frontmatter` must end in its own line feed: without one, "name: x" would run into the marker
  // as "name: x---" and the block would never close.
  Write(file, "---\n" + frontmatter + "---\n" + body);
  return file;
}

// The smallest valid frontmatter for a directory of the same name. `extra` goes after the two
// required keys, so it holds further top-level keys and ends in a line feed.
std::string Basic(const std::string& name, const std::string& extra = "") {
  return "name: " + name + "\ndescription: Does " + name + " things.\n" + extra;
}

// The directory name is kept apart from the text so that a row can make it disagree with the
// declared name, as "name mismatch" does with pdf_tools and pdf-tools.
struct FrontmatterCase {
  std::string what;
  std::string dir;   // the skill directory's name
  std::string text;  // the whole SKILL.md
  std::string key;   // the expected error's catalogue text in English, a fragment; empty: valid
};

TEST(SkillFrontmatter, TableOfRules) {
  // The two sides of the description limit: 1024 characters must pass and 1025 must fail.
  const std::string desc1024(1024, 'd'), desc1025(1025, 'd');
  const FrontmatterCase cases[] = {
      {"minimal", "pdf", "---\nname: pdf\ndescription: Reads PDFs.\n---\nBody\n", ""},
      {"bom and crlf", "pdf", "\xEF\xBB\xBF---\r\nname: pdf\r\ndescription: Reads PDFs.\r\n---\r\nBody\r\n", ""},
      {"no frontmatter", "pdf", "# Title\n", "must begin with YAML frontmatter"},
      {"empty file", "pdf", "", "must begin with YAML frontmatter"},
      {"unclosed", "pdf", "---\nname: pdf\n", "has no closing --- marker"},
      {"empty frontmatter", "pdf", "---\n---\nBody\n", "has invalid YAML frontmatter"},
      {"unknown key", "pdf", "---\nname: pdf\ndescription: x\ntools: Read\n---\n", "has invalid YAML frontmatter"},
      {"repeated key", "pdf", "---\nname: pdf\nname: pdf\ndescription: x\n---\n", "has invalid YAML frontmatter"},
      {"repeated metadata key", "pdf", "---\nname: pdf\ndescription: x\nmetadata:\n  a: 1\n  a: 2\n---\n",
       "has invalid YAML frontmatter"},
      {"number as name", "123", "---\nname: 123\ndescription: x\n---\n", "has invalid YAML frontmatter"},
      {"quoted number as name", "123", "---\nname: '123'\ndescription: x\n---\n", ""},
      {"missing name", "pdf", "---\ndescription: x\n---\n", "must declare a skill name"},
      {"upper-case name", "PDF-Tools", "---\nname: PDF-Tools\ndescription: x\n---\n", "invalid skill name PDF-Tools"},
      {"double hyphen", "a--b", "---\nname: a--b\ndescription: x\n---\n", "invalid skill name"},
      {"name mismatch", "pdf_tools", "---\nname: pdf-tools\ndescription: x\n---\n",
       "declares name pdf-tools but its directory is pdf_tools"},
      {"missing description", "pdf", "---\nname: pdf\n---\n", "must declare a one-line description"},
      {"tab in description", "pdf", "---\nname: pdf\ndescription: \"a\\tb\"\n---\n", "must be one line"},
      {"1024 characters", "pdf", "---\nname: pdf\ndescription: " + desc1024 + "\n---\n", ""},
      {"1025 characters", "pdf", "---\nname: pdf\ndescription: " + desc1025 + "\n---\n", "must be one line"},
      {"long compatibility", "pdf",
       "---\nname: pdf\ndescription: x\ncompatibility: " + std::string(501, 'c') + "\n---\n", "compatibility field"},
      {"context inline", "pdf", "---\nname: pdf\ndescription: x\ncontext: inline\n---\n", "must be fork or subagent"},
      {"allowed-tools null", "pdf", "---\nname: pdf\ndescription: x\nallowed-tools:\n---\n",
       "has invalid YAML frontmatter"},
      {"allowed-tools unsafe", "pdf", "---\nname: pdf\ndescription: x\nallowed-tools: shell(ls | wc)\n---\n",
       "has invalid YAML frontmatter"},
      {"allowed-tools mapping", "pdf", "---\nname: pdf\ndescription: x\nallowed-tools: {a: 1}\n---\n",
       "has invalid YAML frontmatter"},
      {"subagent not bool", "pdf", "---\nname: pdf\ndescription: x\nsubagent: yes\n---\n",
       "has invalid YAML frontmatter"},
  };
  for (const FrontmatterCase& c : cases) {
    // A new root for each row, since many rows share the directory name "pdf".
    TempDir root;
    const fs::path file = fs::path(root.Path()) / c.dir / "SKILL.md";
    Write(file, c.text);
    auto skill = Parse(file.string(), Source::kGlobal);
    if (c.key.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // touched on a skill that parsed.
      EXPECT_TRUE(skill) << c.what << ": " << skill.error().text();
      continue;
    }
    ASSERT_FALSE(skill) << c.what;
    EXPECT_NE(skill.error().message.find(c.key), std::string::npos) << c.what << ": " << skill.error().text();
    // The message has to name the offending file as well as the rule, because discovery reports
    // problems of many skills in one list.
    EXPECT_NE(skill.error().message.find(file.string()), std::string::npos) << c.what;
    EXPECT_EQ(skill.error().code, errdefs::codes::kSkillInvalid) << c.what;
  }
}

TEST(SkillFrontmatter, FieldsAreDecoded) {
  TempDir root;
  // The values are awkward on purpose: blanks inside the quotes, a capital in "Fork", commas and
  // spaces mixed as separators, a space within the parentheses of one entry, and "Read" given
  // twice.
  const fs::path file = MakeSkill(root.Path(), "pdf",
                                  "name: pdf\ndescription: '  Reads PDFs.  '\nlicense: MIT\ncontext: Fork\n"
                                  "allowed-tools: Read, Grep Bash(git log:*) Read\n"
                                  "metadata:\n  owners: [ann]\n  nested: {a: 1}\n");
  auto skill = Parse(file.string(), Source::kProject);
  ASSERT_TRUE(skill) << skill.error().text();
  EXPECT_EQ(skill->description, "Reads PDFs.");
  EXPECT_TRUE(skill->subagent);
  EXPECT_TRUE(skill->has_allowed_tools);
  // Splitting leaves "Bash(git log:*)" in one piece although it contains a space, and the second
  // "Read" is dropped, so four written entries become three.
  EXPECT_EQ(skill->allowed_tools, (std::vector<std::string>{"Read", "Grep", "Bash(git log:*)"}));
  // Aliases are replaced in the result of NormalizedTools, while allowed_tools keeps the user's
  // spelling for display: "Bash(git log:*)" there, "shell(git log:*)" here.
  EXPECT_EQ(NormalizedTools(*skill), (std::vector<std::string>{"read_file", "grep", "shell(git log:*)"}));
  ASSERT_EQ(skill->metadata.size(), 2u);
  // Index 1 is "nested" because metadata keeps the order of the file; the inner mapping survives
  // as a value that can be searched.
  EXPECT_EQ(skill->metadata[1].second.Find("a")->integer, 1);
  EXPECT_EQ(skill->path, file.string());
  EXPECT_EQ(skill->dir, file.parent_path().string());

  // The sub-agent flag is also honoured inside `metadata`, not just as a top-level key.
  auto meta = Parse(MakeSkill(root.Path(), "m", Basic("m", "metadata:\n  subagent: true\n")).string(), Source::kGlobal);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->subagent);
  // An empty string is a valid list without entries, whereas the table above has a null value
  // refused. The flag must stay true, since an empty list restricts the skill and an absent key
  // does not.
  auto empty = Parse(MakeSkill(root.Path(), "e", Basic("e", "allowed-tools: \"\"\n")).string(), Source::kGlobal);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_allowed_tools);
  EXPECT_TRUE(empty->allowed_tools.empty());
}

TEST(SkillDiscovery, RootsPrecedenceAndProblems) {
  TempDir config, ws;
  const fs::path global = fs::path(config.Path()) / "skills";
  const fs::path project = fs::path(ws.Path()) / ".pelk/skills";
  // "shared" exists in both roots with different descriptions, so the surviving text shows which
  // root won.
  MakeSkill(global, "shared", "name: shared\ndescription: global one\n");
  MakeSkill(global, "only-global", Basic("only-global"));
  MakeSkill(project, "shared", "name: shared\ndescription: project one\n");
  // Neither a sub-directory without SKILL.md nor a SKILL.md lying directly in the root counts as a
  // skill or as a problem; the count of two below depends on that.
  fs::create_directories(project / "no-skill-file");
  Write(project / "SKILL.md", "loose file, ignored");
  MakeSkill(project, "broken", "name: other\ndescription: x\n");
  fs::create_directories(project / "linked");
  // The link points at a skill that is valid where it lies, so being a link is the sole reason to
  // reject it.
  fs::create_symlink(global / "only-global/SKILL.md", project / "linked/SKILL.md");

  Discovery found = DiscoverLenient(Roots(config.Path(), ws.Path()));
  std::vector<std::string> names;
  for (const Skill& s : found.catalog.List()) names.push_back(s.name + "/" + std::string(SourceName(s.source)));
  // List sorts by name, and the project's "shared" has replaced the global one because Roots puts
  // the project root last.
  EXPECT_EQ(names, (std::vector<std::string>{"only-global/global", "shared/project"}));
  ASSERT_EQ(found.problems.size(), 2u);
  // The problems are expected in directory name order, "broken" before "linked".
  EXPECT_NE(found.problems[0].message.find("declares name other"), std::string::npos) << found.problems[0].text();
  EXPECT_NE(found.problems[1].message.find("is a symbolic link"), std::string::npos) << found.problems[1].text();

  auto got = found.catalog.Get("  SHARED ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->description, "project one");
  auto missing = found.catalog.Get("PDF-Tools");
  ASSERT_FALSE(missing);
  // The error quotes the name in lower case, as it was looked up, not as it was typed.
  EXPECT_EQ(missing.error().text(), "CODE1-0031 \u00b7 Skill pdf-tools was not found.");
}

TEST(SkillDiscovery, ProjectRootThatIsALinkOrMissing) {
  TempDir ws, elsewhere;
  // A root that does not exist is normal for a workspace without skills and must not be reported,
  // whether .pelk itself or the directory below it is absent.
  EXPECT_TRUE(DiscoverLenient(Roots("", ws.Path())).problems.empty()) << "no .pelk";
  fs::create_directories(fs::path(ws.Path()) / ".pelk");
  EXPECT_TRUE(DiscoverLenient(Roots("", ws.Path())).problems.empty()) << "no .pelk/skills";
  MakeSkill(elsewhere.Path(), "x", Basic("x"));
  // The target holds a valid skill, so an empty catalogue proves that the link was not followed.
  // The whole root then yields one problem, not one per skill behind it.
  fs::create_directory_symlink(elsewhere.Path(), fs::path(ws.Path()) / ".pelk/skills");
  Discovery found = DiscoverLenient(Roots("", ws.Path()));
  EXPECT_TRUE(found.catalog.empty());
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_EQ(found.problems[0].code, errdefs::codes::kSkillInvalid);
  EXPECT_NE(found.problems[0].message.find(".pelk/skills is a symbolic link"), std::string::npos);
}

TEST(SkillInvocation, ContentPromptScopeAndLimits) {
  TempDir root;
  MakeSkill(root.Path(), "pdf",
            "name: pdf\ndescription: Reads PDFs.\ncompatibility: poppler\nallowed-tools: [Read, Bash(git log:*)]\n",
            "\n  Read @notes.md and mail a@b.c\n\n");
  MakeSkill(root.Path(), "agentic", Basic("agentic", "subagent: true\n"));
  MakeSkill(root.Path(), "empty-body", Basic("empty-body"), "  \n");
  // The body alone is 2,097,152 bytes, exactly the file limit, so the markers and the frontmatter
  // push the whole file over it.
  Write(fs::path(root.Path()) / "huge/SKILL.md", "---\n" + Basic("huge") + "---\n" + std::string(2'097'152, 'x'));
  Discovery found = DiscoverLenient({{root.Path(), Source::kBundled}});
  ASSERT_TRUE(found.problems.empty()) << found.problems[0].text();
  // All four are listed, "empty-body" and "huge" included: their faults lie past the frontmatter
  // and come to light when Invoke reads the whole file.
  ASSERT_EQ(found.catalog.size(), 4u) << "a huge file is listed: only its frontmatter is read";

  auto pdf = Invoke(found.catalog, "pdf");
  ASSERT_TRUE(pdf) << pdf.error().text();
  const std::string dir = (fs::path(root.Path()) / "pdf").string();
  // Content shows the tools as written and the body trimmed but otherwise unchanged; the "@" is
  // not escaped until Prompt.
  EXPECT_EQ(Content(*pdf), "Agent Skill: pdf\nSkill directory: \"" + dir +
                               "\"\nCompatibility requirements: poppler\nExecution mode: current agent.\n"
                               "Allowed tools: Read, Bash(git log:*).\n"
                               "Resolve bundled files and scripts relative to the skill directory. Run scripts only "
                               "through the confirmation-gated shell tool.\n\nSkill instructions:\n"
                               "Read @notes.md and mail a@b.c");
  const std::string prompt = Prompt(*pdf, "  summarise @report.pdf  ");
  EXPECT_TRUE(
      prompt.ends_with("Read \\@notes.md and mail a@b.c\n\nUser request for this skill:\nsummarise @report.pdf"))
      << prompt;
  const toolscope::ToolScope scope = Scope(*pdf);
  EXPECT_TRUE(scope.restricted());
  EXPECT_EQ(scope.patterns(), (std::vector<std::string>{"read_file", "shell(git log:*)"}));
  EXPECT_EQ(scope.resource_root(), dir);

  auto agentic = Invoke(found.catalog, "agentic");
  ASSERT_TRUE(agentic);
  const std::string marked = Prompt(*agentic, "go");
  // Prompt and ParseSubagentPrompt have to agree on the marker line, so one's output is fed to the
  // other.
  auto parsed = agent::ParseSubagentPrompt(marked);
  ASSERT_TRUE(parsed) << marked;
  EXPECT_EQ(parsed->skill, "agentic");
  EXPECT_TRUE(parsed->request.ends_with("User request for this skill:\ngo"));
  // Without allowed-tools the scope is unrestricted, yet the user is told which default the
  // sub-agent gets.
  EXPECT_EQ(DelegationPreview(*agentic), "agentic\nDelegated tool scope: default read-only tools");
  EXPECT_FALSE(Scope(*agentic).restricted());

  auto empty = Invoke(found.catalog, "empty-body");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("has no instruction body"), std::string::npos);
  auto huge = Invoke(found.catalog, "huge");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("is too large to load as a skill"), std::string::npos);

  // A renamed skill needs a new session; an edited body takes effect at once.
  MakeSkill(root.Path(), "pdf", "name: pdf\ndescription: Reads PDFs.\n", "New body\n");
  // The catalogue is the one from before the edit, so the new body can come only from reading the
  // file again.
  EXPECT_EQ(Invoke(found.catalog, "pdf")->body, "New body");
  // The catalogue still maps "agentic" to this file, which now declares another name. Invoke must
  // refuse it rather than run a skill under a name the user did not ask for.
  Write(fs::path(root.Path()) / "agentic/SKILL.md", "---\nname: renamed\ndescription: x\n---\nb\n");
  auto renamed = Invoke(found.catalog, "agentic");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().message.find("declares name renamed but its directory is agentic"), std::string::npos)
      << renamed.error().text();
}

TEST(SkillInvocation, MarkerAndMentionProtection) {
  const std::string marker(agent::kSubagentMarker);
  struct Case {
    std::string text;
    bool ok;
  };
  // The marker has to come first, followed by a name that is not blank and a line feed. Blanks
  // around the name are allowed and the request may be empty, as in " pdf \n".
  const Case cases[] = {{marker + "pdf\nrequest", true},
                        {marker + " pdf \n", true},
                        {marker + "pdf", false},
                        {marker + "  \nrequest", false},
                        {"x" + marker + "pdf\nrequest", false},
                        {marker, false}};
  for (const Case& c : cases) EXPECT_EQ(agent::ParseSubagentPrompt(c.text).has_value(), c.ok) << c.text;
  // Covers the start of the text and an "@" after a space, a tab and a line feed; the one inside
  // "d@e" follows a letter and stays as it is.
  EXPECT_EQ(ProtectGeneratedText("@a b @c d@e\t@f\n@g"), "\\@a b \\@c d@e\t\\@f\n\\@g");
}

TEST(SkillDescribe, InfoBlockAndListing) {
  TempDir root;
  // Created in reverse order, so the listing shows sorting and not order of creation. The present
  // but empty tool list is what makes Describe print "none".
  MakeSkill(root.Path(), "b-skill", Basic("b-skill", "allowed-tools: []\n"));
  MakeSkill(root.Path(), "a-skill", Basic("a-skill"));
  Discovery found = DiscoverLenient({{root.Path(), Source::kGlobal}});
  EXPECT_EQ(PromptListing(found.catalog), "- a-skill: Does a-skill things.\n- b-skill: Does b-skill things.");
  auto b = found.catalog.Get("b-skill");
  ASSERT_TRUE(b);
  EXPECT_EQ(Describe(*b), "b-skill\nDescription: Does b-skill things.\nSource: global\nPath: " + b->path +
                              "\nAllowed tools: none\nExecution: current agent");
  EXPECT_TRUE(PromptListing(Catalog()).empty());
}

TEST(SkillDescribe, ListingStaysWithinItsBudget) {
  Catalog many;
  // The names alone come to about 41,900 bytes against a budget of 16,384, so dropping
  // descriptions is not enough and the tail must be replaced by a count.
  for (int i = 0; i < 1000; ++i) {
    Skill s;
    s.name = "a-skill-with-a-rather-long-name-number-" + std::to_string(i);
    s.description = std::string(200, 'd');
    many.Put(s);
  }
  BoundedListing names = BoundedPromptListing(many);
  // The budget also covers the heading and hint around the listing, so the listing itself must
  // stay at least 160 bytes below it.
  EXPECT_LE(names.text.size() + 160, kListingBudget);
  EXPECT_EQ(names.shortened, 1000u);
  EXPECT_TRUE(names.text.ends_with(" more")) << names.text.substr(names.text.size() - 40);

  Catalog some;
  for (int i = 0; i < 60; ++i) {
    Skill s;
    s.name = "s" + std::to_string(i);
    // Thirty descriptions of 600 bytes and thirty of 20 make 18,600 bytes, over the budget. The
    // common length found is still above 20, so only the long ones are cut and `shortened` is 30.
    s.description = std::string(i < 30 ? 600 : 20, 'x');
    some.Put(s);
  }
  BoundedListing cut = BoundedPromptListing(some);
  EXPECT_LE(cut.text.size() + 160, kListingBudget);
  EXPECT_EQ(cut.shortened, 30u);
  EXPECT_NE(cut.text.find("\u2026"), std::string::npos);
  // With one mebibyte nothing needs shortening, and the bounded listing must equal the plain one
  // byte for byte.
  BoundedListing whole = BoundedPromptListing(some, 1 << 20);
  EXPECT_EQ(whole.shortened, 0u);
  EXPECT_EQ(whole.text, PromptListing(some));
}

bool HasInstallLeftovers(const fs::path& dest) {
  // A destination that was never created has no leftovers; without this check directory_iterator
  // would throw.
  if (!fs::exists(dest)) return false;
  for (const auto& e : fs::directory_iterator(dest)) {
    if (e.path().filename().string().starts_with(".skill-install-")) return true;
  }
  return false;
}

TEST(SkillInstall, AddRemoveAndFailuresLeaveNothing) {
  TempDir src, config;
  const fs::path dest = fs::path(config.Path()) / "skills";
  MakeSkill(src.Path(), "pdf", Basic("pdf"), "Body\n");
  Write(fs::path(src.Path()) / "pdf/references/guide.md", "guide\n");
  Write(fs::path(src.Path()) / "pdf/scripts/run.sh", "#!/bin/sh\n");
  // Gives the script the execute bit, which the installed copy must keep.
  fs::permissions(fs::path(src.Path()) / "pdf/scripts/run.sh", fs::perms::owner_all);

  auto added = Add((fs::path(src.Path()) / "pdf").string(), dest.string());
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->name, "pdf");
  EXPECT_EQ(added->source, Source::kGlobal);
  EXPECT_TRUE(fs::exists(dest / "pdf/references/guide.md"));
  struct stat st{};
  ASSERT_EQ(::stat((dest / "pdf/scripts/run.sh").c_str(), &st), 0);
  // The mask leaves the permission bits without the file type. The script arrives as 0700 and the
  // guide as exactly 0600, whatever mode the umask gave its source.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dest / "pdf/references/guide.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The path of SKILL.md itself is accepted in place of its directory. The name is already taken,
  // and the installed copy is not overwritten.
  auto again = Add((fs::path(src.Path()) / "pdf/SKILL.md").string(), dest.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "CODE1-0032 \u00b7 Skill pdf is already installed.");

  MakeSkill(src.Path(), "linky", Basic("linky"));
  fs::create_directories(fs::path(src.Path()) / "linky/deep");
  // The link sits one level down and the SKILL.md is valid, so the failure has to come from
  // examining the whole tree, not the skill file alone.
  fs::create_symlink("/etc/passwd", fs::path(src.Path()) / "linky/deep/passwd");
  auto linked = Add((fs::path(src.Path()) / "linky").string(), dest.string());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("is a symbolic link"), std::string::npos) << linked.error().text();
  EXPECT_FALSE(fs::exists(dest / "linky"));
  EXPECT_FALSE(HasInstallLeftovers(dest));

  // This frontmatter is valid; the install fails because the body is checked too.
  MakeSkill(src.Path(), "nobody", Basic("nobody"), "\n");
  auto nobody = Add((fs::path(src.Path()) / "nobody").string(), dest.string());
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().message.find("has no instruction body"), std::string::npos);

  auto missing = Add((fs::path(src.Path()) / "absent").string(), dest.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, errdefs::codes::kSkillNotFound);
  auto blank = Add("  ", dest.string());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "CODE1-0030 \u00b7 A skill directory or SKILL.md path is required.");

  // The name is validated before it becomes part of a path; "../x" would otherwise lead out of the
  // destination.
  EXPECT_EQ(Remove("../x", dest.string()).error().text(), "CODE1-0030 \u00b7 ../x is not a valid skill name.");
  EXPECT_EQ(Remove("other", dest.string()).error().code, errdefs::codes::kSkillNotFound);
  ASSERT_TRUE(Remove(" pdf ", dest.string()));
  EXPECT_FALSE(fs::exists(dest / "pdf"));
  EXPECT_FALSE(HasInstallLeftovers(dest));
}

TEST(SkillResourceRead, RelativePathsReadTheSkillFirst) {
  TempDir skill_root, ws_dir;
  MakeSkill(skill_root.Path(), "guide", Basic("guide", "allowed-tools: Read\n"));
  // The same relative path exists in the skill and in the workspace with different text, while
  // app.py exists only in the workspace. The content returned therefore tells which place was
  // read.
  Write(fs::path(skill_root.Path()) / "guide/references/guide.md", "from the skill\n");
  Write(fs::path(ws_dir.Path()) / "app.py", "from the workspace\n");
  Write(fs::path(ws_dir.Path()) / "references/guide.md", "workspace copy\n");
  auto ws = tools::NewWorkspace(ws_dir.Path(), false);
  ASSERT_TRUE(ws);
  std::vector<tools::Tool> list = tools::Registry(std::make_shared<const tools::Workspace>(std::move(*ws)));
  // Wrapping comes before the lookup, so that the tool called below is the one that knows about
  // skill directories.
  WrapResourceReadTool(list);
  const tools::Tool& read = **tools::Find(list, "read_file");
  Discovery found = DiscoverLenient({{skill_root.Path(), Source::kGlobal}});
  auto invocation = Invoke(found.catalog, "guide");
  ASSERT_TRUE(invocation) << invocation.error().text();
  const toolscope::ToolScope scope = Scope(*invocation);
  auto run = [&](const std::string& path, const toolscope::ToolScope* active) {
    // The path is pasted into the JSON without escaping, so it must hold no quote or backslash.
    auto args = tools::ParseArgs(R"({"path":")" + path + R"("})");
    return read.run(tools::ToolContext{.scope = active}, *args);
  };
  auto own = run("references/guide.md", &scope);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_NE(own->content.find("from the skill"), std::string::npos) << own->content;
  auto fallback = run("app.py", &scope);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_NE(fallback->content.find("from the workspace"), std::string::npos);
  auto absolute = run(invocation->skill.dir + "/references/guide.md", &scope);
  ASSERT_TRUE(absolute) << absolute.error().text();
  EXPECT_NE(absolute->content.find("from the skill"), std::string::npos);
  // A null scope stands for no active skill, and the same path now reads the workspace copy.
  auto without = run("references/guide.md", nullptr);
  ASSERT_TRUE(without);
  EXPECT_NE(without->content.find("workspace copy"), std::string::npos);
  // app.py was readable a moment ago, so the refusal comes from the scope's tool list and not from
  // the path.
  const toolscope::ToolScope grep_only = toolscope::ToolScope::Restricted({"grep"}, invocation->skill.dir);
  auto refused = run("app.py", &grep_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "CODE1-0107 \u00b7 Tool read_file is not allowed by the active skill.");
}

PELK_THREADED_SUITE(SkillDelegation);
TEST(SkillDelegation, MarkerRequestsAreCheckedConfirmedThenDelegated) {
  TempDir root;
  MakeSkill(root.Path(), "agentic", Basic("agentic", "subagent: true\nallowed-tools: [Read]\n"));
  MakeSkill(root.Path(), "inline", Basic("inline"));
  auto catalog = std::make_shared<const Catalog>(DiscoverLenient({{root.Path(), Source::kGlobal}}).catalog);
  const std::string marked = Prompt(*Invoke(*catalog, "agentic"), "go");
  // The slot starts empty and is shared with the request handler, so a delegate set later reaches
  // an agent that already exists.
  auto slot = std::make_shared<DelegateSlot>();
  testing::AgentHarness h(agent::Mode::kAutoAll, false, ui::Answer::kYes, {});
  h.deps.skill_requests = SkillRequests(catalog, slot);
  agent::Agent& a = h.agent();

  auto unavailable = a.Run({}, marked);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), "CODE2-0001 \u00b7 Skill subagent execution is unavailable in this session.");
  // The marker is written by hand because Prompt adds it only for sub-agent skills. The skill's
  // own setting decides, not the marker in the text.
  auto not_marked = a.Run({}, std::string(agent::kSubagentMarker) + "inline\nrequest");
  ASSERT_FALSE(not_marked);
  EXPECT_EQ(not_marked.error().text(), "CODE1-0030 \u00b7 Skill inline is not configured for subagent execution.");

  std::string seen;
  std::optional<toolscope::ToolScope> during;
  slot->Set([&](std::stop_token, const Invocation& invocation, const std::string& request) -> Result<std::string> {
    seen = invocation.skill.name + ": " + request;
    // Taken while the delegate runs, since the scope is gone again once Run returns.
    during = a.ActiveToolScope();
    return std::string("the summary");
  });
  ASSERT_TRUE(a.Run({}, marked));
  // The request handed over begins with the skill's content, so the marker line has been removed;
  // "agentic: " is the prefix added in the lambda above.
  EXPECT_TRUE(seen.starts_with("agentic: Agent Skill: agentic\n")) << seen;
  ASSERT_TRUE(during);
  EXPECT_EQ(during->patterns(), std::vector<std::string>{"read_file"});
  EXPECT_FALSE(a.ActiveToolScope()) << "the scope ends with the request";
  EXPECT_EQ(a.Messages().back().ContentText(), "the summary");
  EXPECT_TRUE(h.fake.Requests().empty()) << "nothing reached the model";

  testing::AgentHarness planning(agent::Mode::kAutoAll, false, ui::Answer::kYes, {});
  // The slot still holds a working delegate, so plan mode is what stops this request.
  planning.deps.skill_requests = SkillRequests(catalog, slot);
  planning.deps.plan = std::make_shared<plan::Controller>();
  planning.deps.plan->Enable();
  auto blocked = planning.agent().Run({}, marked);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, errdefs::codes::kPlanBlocked);
  EXPECT_NE(blocked.error().message.find("task"), std::string::npos) << blocked.error().text();
}

}  // namespace
}  // namespace pelk::skills
