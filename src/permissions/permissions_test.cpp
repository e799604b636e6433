/*
 * Exercises the policy module through its public functions: building policies, evaluating calls,
 * recognising destructive command lines, parsing option values and storing the permissions file.
 * Most tests loop over a local table of cases and attach the failing input to the expectation, so
 * one bad row does not hide the rest. Policies come from MakePolicy, which goes through the same
 * Policy::New that With and the JSON decoder rely on. File tests share a fixture that writes raw
 * text for Load to judge, or lets Save write and then inspects the bytes, modes and directory
 * entries left behind. Expected error messages are mostly compared in full, so rewording one in
 * the module breaks tests here.
 */
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace pelk::permissions {
namespace {

using namespace std::string_literals;

}  // namespace

// Lets GoogleTest print a rule as {shell | git push*} in a failed comparison. It is found by
// argument-dependent lookup, which searches the namespace of Rule but not an unnamed namespace
// nested in it; that is why the unnamed namespace is closed before this function and reopened
// after it.
static void PrintTo(const Rule& r, std::ostream* os) { *os << '{' << r.tool << " | " << r.command << '}'; }

namespace {

// Builds a policy whose rules are expected to be good. A refused rule is recorded as a failure
// with its error text, and the empty policy is returned so that the calling test can carry on with
// its other rows.
Policy MakePolicy(std::vector<Rule> allow, std::vector<Rule> deny = {}) {
  auto p = Policy::New(std::move(allow), std::move(deny));
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : Policy();
}

TEST(Rule, GlobsMatchTheWholeNameAndNormalisedCommand) {
  struct Case {
    Rule rule;
    std::string tool, command;
    bool matches;
  };
  const Case cases[] = {
      {{"shell", "git push*"}, "shell", "git push origin main", true},
      {{"shell", "git push*"}, "shell", "git   push\t  origin", true},
      // A line break ends a command: "origin" runs on its own and no rule admits it.
      {{"shell", "git push*"}, "shell", "git   push\t\n origin", false},
      {{"shell", "git   push *"}, "shell", "git push origin", true},
      {{"shell", "git push*"}, "shell", "git\u00a0push\u3000origin", true},
      {{"shell", "git push*"}, "shell", "Git push", false},
      {{"shell", "git push*"}, "shell", "echo; git push", false},
      {{"shell", "git push*"}, "Shell", "git push", false},
      {{"shell", "echo ?"}, "shell", "echo \u00e9", true},
      {{"shell", "echo ??"}, "shell", "echo \u00e9", false},
      {{"shell", "echo a.b (x)+ [y] $z"}, "shell", "echo 'a.b (x)+ [y] $z'", true},
      {{"shell", "echo a.b"}, "shell", "echo axb", false},
      {{"shell", "*"}, "shell", "ls \xff\xfe", true},
      {{"shell", "ls ?"}, "shell", "ls \xff", true},
      {{"mcp__docs__*", ""}, "mcp__docs__search", "", true},
      {{"mcp__docs__*", ""}, "mcp__other__search", "", false},
      {{"read_?ile", ""}, "read_file", "", true},
      {{"read_?ile", ""}, "read_fiile", "", false},
      {{"  read_file\t", ""}, " read_file ", "", true},
      {{"read_file", ""}, "read_file_extra", "", false},
      // A command pattern never matches a call that has no command.
      {{"write_file", "*"}, "write_file", "", false},
      {{"*", ""}, "", "", false},
  };
  for (const Case& c : cases) {
    // The call is passed as mutating because a read-only one is allowed before allow rules are
    // consulted, which would make the non-matching rows come out as kAllow too.
    const Evaluation e = MakePolicy({c.rule}).Evaluate(c.tool, c.command, true);
    std::string where = c.rule.tool + " / " + c.rule.command + " vs " + c.tool + " / " + c.command;
    EXPECT_EQ(e.decision, c.matches ? Decision::kAllow : Decision::kUndecided) << where;
    EXPECT_EQ(e.rule.has_value(), c.matches) << where;
  }
}

TEST(Evaluate, DenyThenDestructiveThenReadOnlyThenAllow) {
  struct Case {
    std::string what;
    std::vector<Rule> allow, deny;
    std::string tool, command;
    bool mutating;
    // A row that gives {} here expects the default evaluation: undecided, no rule reported and not
    // destructive.
    Evaluation want;
  };
  const Rule shell{"shell", ""}, push{"shell", "git push*"}, rm{"shell", "rm *"};
  // The rows pin the order of the steps by making two of them apply at once. In the read-only grep
  // row the allow rule would match, yet no rule is reported, which shows that the decision fell
  // earlier. In the sorted-order row "*" (0x2A) comes before "git *" ('g' is 0x67), so "*" is
  // reported although it was passed second. The tool name of two blanks is trimmed to nothing, so
  // neither shell rule applies.
  const Case cases[] = {
      {"a deny rule without command refuses every command",
       {},
       {shell},
       "shell",
       "ls",
       true,
       {Decision::kDeny, shell, false}},
      {"deny beats allow", {shell}, {push}, "shell", "git push origin", true, {Decision::kDeny, push, false}},
      {"deny beats the destructive test", {}, {rm}, "shell", "rm -rf build", true, {Decision::kDeny, rm, false}},
      {"a deny rule with a command never refuses a call without one",
       {},
       {push},
       "read_file",
       "",
       false,
       {Decision::kAllow, std::nullopt, false}},
      {"a deny rule refuses a read-only tool",
       {},
       {{"grep", ""}},
       "grep",
       "",
       false,
       {Decision::kDeny, Rule{"grep", ""}, false}},
      {"destructive beats allow",
       {rm, shell},
       {},
       "shell",
       "rm -rf build",
       true,
       {Decision::kUndecided, std::nullopt, true}},
      {"destructive even for a read-only tool",
       {},
       {},
       "grep",
       "rm -rf /",
       false,
       {Decision::kUndecided, std::nullopt, true}},
      {"read-only tools need no rule", {}, {}, "grep", "", false, {Decision::kAllow, std::nullopt, false}},
      {"read-only calls are allowed before allow rules are consulted",
       {{"grep", ""}},
       {},
       "grep",
       "",
       false,
       {Decision::kAllow, std::nullopt, false}},
      {"mutating without a rule", {}, {}, "write_file", "", true, {}},
      {"the first allow rule in sorted order decides",
       {{"shell", "git *"}, {"shell", "*"}},
       {},
       "shell",
       "git status",
       true,
       {Decision::kAllow, Rule{"shell", "*"}, false}},
      {"an empty tool name decides nothing", {shell}, {shell}, "  ", "ls", true, {}},
  };
  for (const Case& c : cases) {
    const Evaluation got = MakePolicy(c.allow, c.deny).Evaluate(c.tool, c.command, c.mutating);
    // The fields are compared one by one since Evaluation declares no equality operator; this also
    // shows which of them differs.
    EXPECT_EQ(got.decision, c.want.decision) << c.what;
    EXPECT_EQ(got.rule, c.want.rule) << c.what;
    EXPECT_EQ(got.destructive, c.want.destructive) << c.what;
  }
}

TEST(Evaluate, RulesHoldAgainstChainsSubstitutionsAndWrappers) {
  // kAsk stands for Decision::kUndecided, whatever the cause.
  enum Want { kAsk, kAllow, kDeny };
  struct Case {
    std::vector<Rule> allow, deny;
    std::string command;
    Want want;
  };
  const std::vector<Rule> status = {{"shell", "git status*"}};
  const std::vector<Rule> status_diff = {{"shell", "git status*"}, {"shell", "git diff*"}};
  const std::vector<Rule> push = {{"shell", "git push*"}};
  // Admits every shell line that is neither denied nor destructive, so in the rows that pair it
  // with a deny rule a command the deny rule overlooked shows up as kAllow instead of kDeny.
  const std::vector<Rule> any_shell = {{"shell", ""}};
  // Allow and deny rules read the same line differently. Under the status rule "env git status"
  // and "/usr/bin/git status" are asked, because an allow rule compares the command as written;
  // under the push rule "env git push" and "/usr/bin/git push" are refused, because a deny rule
  // also sees the normalised form. With several commands, "git status; touch X" leaves "touch X"
  // unmatched and is asked, while "git status && git diff --stat" passes when each half has its
  // own rule. "echo git push" stays allowed since the words are only arguments there.
  const Case cases[] = {
      // An allow rule admits only what it matches, command by command.
      {status, {}, "git status", kAllow},
      {status, {}, "git   status -s", kAllow},
      {status, {}, "\"git\" status", kAllow},
      {status, {}, "git status; touch X", kAsk},
      {status, {}, "git status && touch X", kAsk},
      {status, {}, "git status `touch X`", kAsk},
      {status, {}, "git status $(touch X)", kAsk},
      {status, {}, "git status <(touch X)", kAsk},
      {status, {}, "git status | sh -c 'touch X'", kAsk},
      {status, {}, "git status\ntouch X", kAsk},
      {status, {}, "env git status", kAsk},
      {status, {}, "/usr/bin/git status", kAsk},
      {status, {}, "git -c core.fsmonitor='touch X' status", kAsk},
      {status, {}, "GIT_PAGER='touch X' git status", kAsk},
      {status, {}, "x=git; $x status", kAsk},
      {status_diff, {}, "git status && git diff --stat", kAllow},
      {status_diff, {}, "git status | git diff", kAllow},
      {status_diff, {}, "(git status) || { git diff; }", kAllow},
      // A rule without a command admits every harmless line of its tool.
      {any_shell, {}, "git status; touch X", kAllow},
      {any_shell, {}, "git status $(touch X)", kAllow},
      {any_shell, {}, "eval \"$cmd\"", kAsk},
      {any_shell, {}, "git reset --hard", kAsk},
      // A deny rule refuses a line when any command in it matches.
      {any_shell, push, "git push origin main", kDeny},
      {any_shell, push, "cd . && git push", kDeny},
      {any_shell, push, "env git push", kDeny},
      {any_shell, push, "command git push", kDeny},
      {any_shell, push, "/usr/bin/git push", kDeny},
      {any_shell, push, "\"git\" push", kDeny},
      {any_shell, push, "GIT_TRACE=0 git push", kDeny},
      {any_shell, push, "git -C . --no-pager push", kDeny},
      {any_shell, push, "sudo -u me nice git push", kDeny},
      {any_shell, push, "echo $(git push)", kDeny},
      {any_shell, push, "bash -c 'git push'", kDeny},
      {any_shell, push, "find . -maxdepth 0 -exec git push \\;", kDeny},
      {any_shell, push, "git -c alias.p=push p", kDeny},
      {any_shell, push, "echo git push", kAllow},
      {any_shell, push, "git status", kAllow},
      {any_shell, {{"shell", "*rm -rf*"}}, "cd x && rm -rf y", kDeny},
      // A command that cannot be read may be the one refused: under a deny
      // rule it is refused; without one it is asked.
      {any_shell, push, "x=git; $x push", kDeny},
      {any_shell, {}, "x=git; $x push", kAsk},
  };
  for (const Case& c : cases) {
    const Evaluation e = MakePolicy(c.allow, c.deny).Evaluate("shell", c.command, true);
    // Both an unmatched command and a destructive one end up as kAsk, so this table does not tell
    // them apart; the destructive flag is checked in other tests.
    const Want got = e.decision == Decision::kDeny ? kDeny : e.decision == Decision::kAllow ? kAllow : kAsk;
    EXPECT_EQ(got, c.want) << c.command;
  }
}

// Deny rules reach every command the line may run: through wrappers, xargs,
// find -exec, an interpreter's system(), a program that runs its operands.
TEST(Evaluate, DenyRulesReachWhatWrappersAndInterpretersRun) {
  const std::vector<Rule> any_shell = {{"shell", ""}};
  const Policy policy = MakePolicy(any_shell, {{"shell", "git push*"}});
  // The push is spelled differently from row to row: as plain operands, inside a quoted script, or
  // as the list ['git', 'push'], which has to be joined to "git push" before the pattern can
  // match. The ssh row counts because ProxyCommand is run by a local shell.
  const std::string refused[] = {
      "taskset 1 git push",
      "setpriv --reuid=1000 git push",
      "ls | xargs -n1 git push origin",
      "find . -maxdepth 0 -execdir git push \\;",
      "python3 -c \"import os; os.system('git push')\"",
      "python3 -c \"import subprocess; subprocess.run(['git', 'push'])\"",
      "node -e \"require('child_process').execSync('git push origin main')\"",
      "perl -e 'system(\"git push\")'",
      "awk 'BEGIN { system(\"git push\") }'",
      "docker run --rm img git push",
      "su -c 'git push' me",
      "ssh -o ProxyCommand='git push' host",
      // Not readable: refused rather than asked.
      "python3 -c \"import os; os.system(cmd)\"",
      "node -e \"require('child_process').execSync(process.argv[1])\"",
      "sh -c \"$CMD\"",
  };
  for (const std::string& c : refused) {
    EXPECT_EQ(policy.Evaluate("shell", c, true).decision, Decision::kDeny) << c;
  }
  // Counterpart to the refused python3 rows: the same interpreter with a script that only prints
  // is admitted, so the refusals come from what a script runs and not from the use of python3 -c.
  EXPECT_EQ(policy.Evaluate("shell", "python3 -c \"print(6*7)\"", true).decision, Decision::kAllow);
  EXPECT_EQ(policy.Evaluate("shell", "echo git push", true).decision, Decision::kAllow);
  // Without a deny rule the unreadable line is asked.
  const Evaluation asked = MakePolicy(any_shell).Evaluate("shell", "python3 -c \"import os; os.system(cmd)\"", true);
  EXPECT_EQ(asked.decision, Decision::kUndecided);
  // The flag is what makes the caller ask here, since the rule without a command would otherwise
  // have admitted the line.
  EXPECT_TRUE(asked.destructive);
}

// A pattern's closing "*" stands for arguments, not for writes the rule does
// not spell; and a rule read off the text never admits a bash-only construct
// that makes the text say something else to a person or to sh.
TEST(Evaluate, StarRulesAdmitNoWritesTheyDoNotSpell) {
  const pelk::testing::TempDir dir;
  const std::string empty = dir.Path() + "/empty", notes = dir.Path() + "/notes";
  // Creates a file of zero bytes. The flush() call is needed to make this an expression:
  // std::ofstream(empty); on its own would be parsed as the declaration of a variable named empty.
  // The temporary closes at the end of the statement, so the file is on disk before the
  // evaluations look for it.
  std::ofstream(empty).flush();
  std::ofstream(notes) << "kept\n";
  const Policy log = MakePolicy({{"shell", "git log*"}, {"shell", "sort -o out.txt*"}});
  struct Case {
    std::string command;
    Decision want;
  };
  // Whether a redirection is admitted depends on its target: a path that does not exist yet and
  // /dev/null pass, while an existing file is asked about, even an empty one, and even when the
  // text is appended or the redirection stands on a surrounding group. The --output option is
  // asked about since "git log*" does not spell it, whereas "-o out.txt" is part of the sort rule
  // itself.
  const Case cases[] = {
      {"git log -p", Decision::kAllow},
      {"git log --oneline > /dev/null", Decision::kAllow},
      {"git log > " + dir.Path() + "/new", Decision::kAllow},
      {"git log --output=src/a.c", Decision::kUndecided},
      {"git log --output src/a.c", Decision::kUndecided},
      {"git log > " + empty, Decision::kUndecided},
      {"git log >> " + notes, Decision::kUndecided},
      {"{ git log; } >> " + notes, Decision::kUndecided},
      {"sort -o out.txt in.txt", Decision::kAllow},
  };
  for (const Case& c : cases) EXPECT_EQ(log.Evaluate("shell", c.command, true).decision, c.want) << c.command;

  const Policy status = MakePolicy({{"shell", "git status*"}});
  // Bash sees a single git command in each of these, but sh does not agree. In the first, sh ends
  // the quoted text at the second quote and then runs touch. In the second, sh takes "&" as the
  // end of a background command and runs touch with its output redirected. In the third, bash
  // expands the braces to two options and sh passes them on literally.
  for (const std::string c :
       {"git status $'X\\' ; touch PWNED #'", "git status &>/dev/null touch PWNED", "git status {--short,--branch}"}) {
    EXPECT_EQ(status.Evaluate("shell", c, true).decision, Decision::kUndecided) << c;
  }
  EXPECT_EQ(status.Evaluate("shell", "git status --short", true).decision, Decision::kAllow);
}

TEST(IsDestructive, RecognisesDamageThroughQuotingChainingAndSpacing) {
  // Letter case, tabs, a line continuation and invalid bytes must not hide a command. The row with
  // the zero byte needs its s suffix: as a plain literal it would be converted up to the first
  // zero byte and test only "echo a".
  const std::string destructive[] = {
      "rm -rf /",
      "RM -RF build",
      "ls && rm -f a.txt",
      "echo x;rm y",
      "sudo  rm -r /var/tmp/x",
      "echo $(rm -rf ~)",
      "bash -c 'rm -rf /'",
      "rmdir old",
      "unlink f",
      "shred -u secrets",
      "truncate -s 0 log",
      "mkfs.ext4 /dev/sdb1",
      "del /q *.tmp",
      "Remove-Item -Recurse x",
      "git reset --hard HEAD~1",
      "git\treset \\\n  --hard",
      "git clean -fdx",
      "git clean --force",
      "git checkout -- .",
      "git restore src/main.cpp",
      "git branch -D topic",
      "find . -name '*.o' -delete",
      "dd if=/dev/zero of=/dev/sda",
      "diskutil eraseDisk JHFS+ x disk2",
      "psql -c 'DROP TABLE users'",
      "terraform destroy -auto-approve",
      "kubectl delete pod web",
      "helm uninstall app",
      "docker system prune -a",
      "docker volume rm data",
      "sudo shutdown -h now",
      ":(){ :|:& };:",
      "git push --force",
      "git push -f origin main",
      "git push --force-with-lease origin topic",
      "cd repo && git push origin +main",
      "echo a\0b"s,
      "\xff rm x",
      "find . \xff -delete",
  };
  for (const std::string& c : destructive) EXPECT_TRUE(IsDestructive(c)) << c;

  // Near misses for a search by substring: "firmware" and "rmfile" contain "rm", "make format"
  // names a format target, and "--follow-tags" and "feature-fix" both contain "-f" without being a
  // forced push.
  const std::string harmless[] = {
      "",
      "ls -la",
      "git status",
      "git push origin main",
      "git push --follow-tags origin feature-fix",
      "git checkout main",
      "git branch -a",
      "find . -name '*.o'",
      "echo firmware programmer",
      "cat rmfile",
      "git add .",
      "docker ps",
      "make format",
  };
  for (const std::string& c : harmless) EXPECT_FALSE(IsDestructive(c)) << c;
}

TEST(Policy, NewNormalisesDropsDuplicatesAndSorts) {
  Policy p = MakePolicy(
      {{" shell ", "  git   push  *\t"}, {"read_file", ""}, {"shell", "git push *"}, {"edit_file", ""}, {"Shell", ""}},
      {{"shell", "b"}, {"shell", "a"}, {"shell", "b"}});
  // Five allow rules become four: " shell " with "  git   push  *\t" normalises to the same rule
  // as the third entry, which is dropped as the later duplicate. "Shell" leads because 'S' (0x53)
  // sorts before the lower-case letters in byte order.
  EXPECT_EQ(p.Allow(),
            (std::vector<Rule>{{"Shell", ""}, {"edit_file", ""}, {"read_file", ""}, {"shell", "git push *"}}));
  EXPECT_EQ(p.Deny(), (std::vector<Rule>{{"shell", "a"}, {"shell", "b"}}));
  EXPECT_EQ(Policy::Empty(), MakePolicy({}));
}

TEST(Policy, NewRefusesTheFirstBadRuleWithItsListAndPosition) {
  struct Case {
    std::vector<Rule> allow, deny;
    std::string message;
  };
  // Positions count from one within each list as it was passed in, before sorting. The last row
  // has a bad rule in both lists and expects the allow list to be reported. The byte \xff appears
  // in the message as the four characters \xff, not as the raw byte.
  const Case cases[] = {
      {{{"ok", ""}, {" \t", ""}}, {}, "invalid permissions: allow rule 2: tool pattern is required"},
      {{}, {{"a b", ""}}, "invalid permissions: deny rule 1: invalid tool pattern \"a b\""},
      {{}, {{"ok", ""}, {"mcp/x", ""}}, "invalid permissions: deny rule 2: invalid tool pattern \"mcp/x\""},
      {{{"shell", "a\0b"s}}, {}, "invalid permissions: allow rule 1: command pattern contains a NUL byte"},
      {{{"shell", "ls \xff"}},
       {},
       "invalid permissions: allow rule 1: invalid command pattern \"ls \\xff\": invalid UTF-8"},
      {{{"x y", ""}}, {{"", ""}}, "invalid permissions: allow rule 1: invalid tool pattern \"x y\""},
  };
  for (const Case& c : cases) {
    auto p = Policy::New(c.allow, c.deny);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message, c.message);
    EXPECT_EQ(p.error().kind, kind::kInvalid);
  }
}

TEST(Policy, WithAddsOneRuleThroughNew) {
  const Policy base = MakePolicy({{"read_file", ""}}, {{"shell", "rm *"}});
  auto more = base.With(Decision::kAllow, " write_file ", "");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Allow(), (std::vector<Rule>{{"read_file", ""}, {"write_file", ""}}));
  EXPECT_EQ(more->Deny(), base.Deny());
  EXPECT_EQ(more->Evaluate("write_file", "", true).decision, Decision::kAllow);
  EXPECT_EQ(base.Evaluate("write_file", "", true).decision, Decision::kUndecided) << "the old policy is unchanged";

  auto denied = base.With(Decision::kDeny, "shell", "git  push*");
  ASSERT_TRUE(denied);
  // The double blank was normalised on the way through New, and the new rule sorts ahead of the
  // old one ('g' before 'r') instead of being appended.
  EXPECT_EQ(denied->Deny(), (std::vector<Rule>{{"shell", "git push*"}, {"shell", "rm *"}}));

  auto same = base.With(Decision::kAllow, "read_file", "");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, base);

  auto undecided = base.With(Decision::kUndecided, "x", "");
  ASSERT_FALSE(undecided);
  EXPECT_EQ(undecided.error().message, "invalid permissions: only allow or deny rules can be stored");
  auto bad = base.With(Decision::kAllow, "mcp__a b", "");
  ASSERT_FALSE(bad);
  // The base policy holds one allow rule, so the added one is reported as rule 2.
  EXPECT_EQ(bad.error().message, "invalid permissions: allow rule 2: invalid tool pattern \"mcp__a b\"");
}

TEST(ParseAllowedTools, SplitsAtCommasAndWhiteSpace) {
  // The empty fields between and after the commas and the empty third value yield no rule and no
  // error. The repeated read_file is kept once, leaving four rules.
  const std::vector<std::string> values = {"read_file, grep mcp__docs__*", "\tread_file\r\nedit_file,,", ""};
  auto rules = ParseAllowedTools(values);
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ(*rules, (std::vector<Rule>{{"edit_file", ""}, {"grep", ""}, {"mcp__docs__*", ""}, {"read_file", ""}}));

  const std::vector<std::string> bad = {"read_file docs/x"};
  auto refused = ParseAllowedTools(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid permissions: --allowed-tools: invalid tool pattern \"docs/x\"");
  EXPECT_EQ(refused.error().kind, kind::kInvalid);
}

// A configuration directory in a temporary directory.
class PermissionsFile : public ::testing::Test {
 protected:
  // The workspace root only feeds the hash in the file name, so /work/project does not have to
  // exist.
  std::string Path() const { return WorkspacePath(tmp_.Path(), "/work/project"); }
  // Puts arbitrary text in place without going through Save, so that malformed files can be
  // tested. Each call replaces the whole earlier content, and the stream is closed before the
  // function returns.
  void Write(const std::string& text) const {
    std::filesystem::create_directories(tmp_.Path() + "/permissions");
    std::ofstream(Path(), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as the empty string here, so a missing file shows up as a
  // failed comparison.
  std::string Read() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The iteration order of a directory is unspecified, so a test expecting more than one name has
  // to sort the result first. A missing permissions directory throws.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Path() + "/permissions")) {
      out.push_back(e.path().filename());
    }
    return out;
  }
  // GoogleTest builds a new fixture object for every TEST_F, so each test works with a TempDir of
  // its own.
  pelk::testing::TempDir tmp_;
};

TEST_F(PermissionsFile, WorkspacePathHashesTheCleanedRoot) {
  EXPECT_EQ(WorkspacePath("/cfg", "/home/u/proj"), "/cfg/permissions/9c09f8055a26c277.json");
  // Cleaning collapses the double slash, drops ".", cancels "x" against ".." and removes the
  // trailing slash, which leaves /home/u/proj. The digits are written out so that a change to the
  // cleaning or hashing, which would separate workspaces from their saved rules, is noticed.
  EXPECT_EQ(WorkspacePath("/cfg", "/home//u/./x/../proj/"), "/cfg/permissions/9c09f8055a26c277.json");
  EXPECT_NE(WorkspacePath("/cfg", "/home/u/proj2"), WorkspacePath("/cfg", "/home/u/proj"));
}

TEST_F(PermissionsFile, SaveWritesAPrivateIndentedFileThatLoadsBack) {
  auto missing = Load(Path());
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, Policy::Empty()) << "a missing file is an empty policy";

  const Policy p = MakePolicy({{"write_file", ""}, {"shell", "git push *"}}, {{"shell", "rm *"}});
  ASSERT_TRUE(Save(Path(), p));
  // The rules were passed with write_file first but are written in sorted order, and a rule
  // without a command has no "command" key at all.
  EXPECT_EQ(Read(), R"({
  "version": 1,
  "allow": [
    {
      "tool": "shell",
      "command": "git push *"
    },
    {
      "tool": "write_file"
    }
  ],
  "deny": [
    {
      "tool": "shell",
      "command": "rm *"
    }
  ]
}
)");
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_.Path() + "/permissions").c_str(), &st), 0);
  // Nothing in this test made the directory before Save ran, so this mode is the one Save gave it.
  // The mask 0777 removes the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Names(), std::vector<std::string>{"65d80d2c48b3d23b.json"}) << "no temporary file is left";

  auto loaded = Load(Path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(loaded->Evaluate("shell", "git push origin", true).decision, Decision::kAllow);

  ASSERT_TRUE(Save(Path(), Policy::Empty()));
  // An empty list is left out of the document instead of being written as []. This save also goes
  // over an existing file, so it shows that the old content is replaced completely.
  EXPECT_EQ(Read(), "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(p.MarshalJSON(), R"({"version":1,"allow":[{"tool":"shell","command":"git push *"},{"tool":"write_file"}],)"
                             R"("deny":[{"tool":"shell","command":"rm *"}]})");
  auto decoded = Policy::UnmarshalJSON(p.MarshalJSON());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, p);
}

TEST_F(PermissionsFile, AcceptsVersionZeroNullListsAndTrailingWhiteSpace) {
  // A null command means the same as no command, and a null list the same as an absent one. The
  // first text also has no "deny" key.
  for (const std::string text : {R"({"version":0,"allow":[{"tool":"grep","command":null}]})",
                                 "{\"version\":1,\"allow\":[{\"tool\":\"grep\"}],\"deny\":null}\n \t\r\n"}) {
    Write(text);
    auto p = Load(Path());
    ASSERT_TRUE(p) << text << ": " << p.error().text();
    EXPECT_EQ(*p, MakePolicy({{"grep", ""}})) << text;
  }
}

TEST_F(PermissionsFile, StrictDecodingRefusesTheWholeFile) {
  struct Case {
    std::string text;
    std::string reason;  // after "invalid permissions: <path>: "; a prefix when `prefix`
    // Set for syntax errors, where the rest of the message is the JSON library's own wording and
    // only its exception id is compared.
    bool prefix = false;
  };
  // What follows the first document decides the message: a second well-formed value gives
  // "multiple JSON values", a stray x a parse error. The hundred nested arrays are not an object
  // either, yet the depth is what gets reported, so that check comes before the one for the
  // document's type.
  const Case cases[] = {
      {R"({"version":2})", "unsupported version 2"},
      {R"({"version":-1})", "unsupported version -1"},
      {R"({"version":"1"})", "version is not an integer"},
      {R"({"version":1.0})", "version is not an integer"},
      {R"({"version":1,"extra":true})", R"(unknown field "extra")"},
      {R"({"allow":[{"tool":"x","cmd":"y"}]})", R"(unknown field "cmd")"},
      {R"({"version":1,"version":1})", R"(duplicate key "version")"},
      {R"({"allow":[{"tool":"a","tool":"b"}]})", R"(duplicate key "tool")"},
      {R"({"version":1}{"version":1})", "multiple JSON values"},
      {R"({"version":1} [])", "multiple JSON values"},
      {R"({"version":1} x)", "[json.exception.parse_error.101]", true},
      {R"({"version":1,})", "[json.exception.parse_error.101]", true},
      {"", "[json.exception.parse_error.101]", true},
      {"[]", "the document is not a JSON object"},
      {std::string(100, '[') + std::string(100, ']'), "JSON nested too deeply"},
      {R"({"allow":{"tool":"x"}})", "allow is not a list"},
      {R"({"deny":["shell"]})", "deny holds a value that is not a rule object"},
      {R"({"deny":[{"tool":5}]})", "deny rule tool is not a string"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    auto p = Load(Path());
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().kind, kind::kInvalid) << c.text;
    // Load puts the path between the base text and the reason; UnmarshalJSON, called directly at
    // the end of this test, has no path to name.
    const std::string head = "invalid permissions: " + Path() + ": ";
    if (c.prefix) {
      EXPECT_TRUE(p.error().message.starts_with(head + c.reason)) << c.text << " gave " << p.error().message;
    } else {
      EXPECT_EQ(p.error().message, head + c.reason) << c.text;
    }
  }

  Write(R"({"allow":[{"tool":"ok"},{"tool":"a b"}]})");
  auto bad_rule = Load(Path());
  ASSERT_FALSE(bad_rule);
  // An error about a rule comes from Policy::New and carries its list and position, but not the
  // path.
  EXPECT_EQ(bad_rule.error().message, "invalid permissions: allow rule 2: invalid tool pattern \"a b\"");

  // The two braces plus 1048575 blanks make 1048577 bytes, one more than 1 << 20. Trailing blanks
  // are otherwise accepted, so the size is the sole ground for refusal.
  Write("{}" + std::string(kMaxFileSize - 1, ' '));
  EXPECT_FALSE(Load(Path())) << "one byte over the limit";
  Write("{}" + std::string(kMaxFileSize - 2, ' '));
  EXPECT_TRUE(Load(Path())) << "exactly at the limit";
  Write("{}" + std::string(kMaxFileSize - 1, ' '));
  EXPECT_EQ(Load(Path()).error().message, "invalid permissions: " + Path() + " exceeds 1048576 bytes");

  auto version = Policy::UnmarshalJSON(R"({"version":3})");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "invalid permissions: unsupported version 3");
  auto trailing = Policy::UnmarshalJSON("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "invalid permissions: multiple JSON values");
}

TEST_F(PermissionsFile, ReadAndWriteFailuresNameThePath) {
  Write("{}");
  // The parent of this path is a regular file, so opening it fails with "Not a directory". That
  // must stay distinct from a file that does not exist, which Load turns into the empty policy.
  const std::string under_file = Path() + "/nested.json";
  auto loaded = Load(under_file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, kind::kReadFailed);
  EXPECT_EQ(loaded.error().message, "permissions read failed: " + under_file + ": Not a directory");

  auto saved = Save(under_file, Policy::Empty());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, kind::kWriteFailed);
  EXPECT_TRUE(saved.error().message.starts_with("permissions write failed: " + under_file + ": "))
      << saved.error().message;

  // A directory in the file's place: the rename fails and the temporary file goes.
  const std::string blocked = tmp_.Path() + "/permissions/blocked.json";
  std::filesystem::create_directories(blocked + "/inside");
  auto over_dir = Save(blocked, Policy::Empty());
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind, kind::kWriteFailed);
  std::vector<std::string> left = Names();
  std::sort(left.begin(), left.end());
  // Comparing the full listing shows that the failed rename left no third entry, whatever name the
  // temporary file had.
  EXPECT_EQ(left, (std::vector<std::string>{"65d80d2c48b3d23b.json", "blocked.json"}));
  EXPECT_EQ(Read(), "{}") << "the other file is untouched";
}

}  // namespace
}  // namespace pelk::permissions
