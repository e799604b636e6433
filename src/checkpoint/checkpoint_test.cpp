#include "checkpoint/checkpoint.hpp"
#include "checkpoint/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/wait.hpp"

namespace pelk::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;

void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void Sh(const std::string& dir, const std::string& command) {
  testing::ProcessSpec launch;
  launch.argv = {"/bin/sh", "-c", command};
  launch.cwd = dir;
  launch.env = {{"PATH", "/usr/bin:/bin"}};
  testing::ProcessResult r = testing::RunProcess(launch);
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

// Every regular file and link beneath `root` (not .git) with its content and mode.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = std::to_string(ModeOf(it->path())) + ":" + ReadText(it->path());
    } else if (it->is_directory()) {
      out[rel + "/"] = std::to_string(ModeOf(it->path()));
    }
  }
  return out;
}

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(Ws("src/a.c"), "int main() { return 0; }\n");
    Write(Ws("src/b.h"), "#pragma once\n", 0600);
    Write(Ws("run.sh"), "#!/bin/sh\necho hi\n", 0755);
    Write(Ws("notes/untracked.txt"), "mine\n");
    ::symlink("src/a.c", Ws("link").c_str());
  }

  std::string Ws(const std::string& rel = "") const { return rel.empty() ? ws_.Path() : ws_.Path() + "/" + rel; }

  std::unique_ptr<Recorder> Open(const std::string& session = "s1", Limits limits = {}) {
    auto r = Recorder::Open(store_.Path(), ws_.Path(), session, limits);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // One call: the recorder looks before and after `command` runs.
  std::optional<Checkpoint> Call(Recorder& r, const std::string& command) {
    EXPECT_TRUE(r.Before().has_value());
    Sh(Ws(), command);
    auto c = r.After("shell", command);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? *c : std::nullopt;
  }

  TempDir ws_, store_;
};

// The destructive commands no list of patterns catches all of: each is undone
// byte for byte, modes included, and what the agent never touched stays.
TEST_F(Checkpoints, UndoPutsBackWhatEachCommandDestroyed) {
  const char* commands[] = {
      "cp /dev/null src/a.c",
      "sed -i d src/a.c run.sh",
      "rm -rf src",
      "python3 -c 'import shutil; shutil.rmtree(\"src\")'",
      "chmod 600 run.sh && echo extra >> run.sh",
      "rm link && mkdir link && echo x > link/f",
      "mv src/a.c src/moved.c && echo new > src/new.c",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto before = Snapshot(Ws());
    auto r = Open(command);  // a session of its own each time
    auto c = Call(*r, command);
    ASSERT_TRUE(c.has_value());
    Write(Ws("notes/later.txt"), "written by the user after the call\n");
    auto plan = r->PlanUndo(1);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_TRUE(plan->conflicts.empty());
    auto report = r->Apply(*plan, false);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_TRUE(report->failed.empty()) << report->failed.front().first << ": " << report->failed.front().second;
    auto after = Snapshot(Ws());
    EXPECT_EQ(after.erase("notes/later.txt"), 1u);  // never the agent's, never touched
    EXPECT_EQ(after, before);
    fs::remove(Ws("notes/later.txt"));
  }
}

TEST_F(Checkpoints, AWriteOverAnExistingFileAndAFileCreatedAreUndone) {
  auto r = Open();
  ASSERT_TRUE(r->Before().has_value());
  auto before = Snapshot(Ws());
  Write(Ws("src/a.c"), "overwritten\n");
  Write(Ws("src/c/d/new.c"), "created\n");
  auto c = r->After("write_file", "src/a.c");
  ASSERT_TRUE(c.has_value() && c->has_value());
  std::vector<std::string> paths;
  for (const PathChange& p : (*c)->paths) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.c", "src/c", "src/c/d", "src/c/d/new.c"}));
  auto plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_EQ(Snapshot(Ws()), before);
}

TEST_F(Checkpoints, NothingChangedRecordsNothing) {
  auto r = Open();
  auto c = Call(*r, "cat src/a.c > /dev/null");
  EXPECT_FALSE(c.has_value());
  auto list = r->List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto plan = r->PlanUndo(1);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code, "CODE1-0095");
}

// A path the user changed after the call is neither what was there nor what
// the call left: it is listed and kept unless the user says otherwise.
TEST_F(Checkpoints, AFileTheUserChangedAfterTheCallIsNotOverwritten) {
  auto r = Open();
  ASSERT_TRUE(Call(*r, "echo agent > src/a.c && echo agent > src/b.h").has_value());
  Write(Ws("src/a.c"), "the user's own edit\n");
  auto plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->conflicts.size(), 1u);
  EXPECT_EQ(plan->conflicts[0].path, "src/a.c");
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_EQ(ReadText(Ws("src/a.c")), "the user's own edit\n");
  EXPECT_EQ(ReadText(Ws("src/b.h")), "#pragma once\n");

  // Asked and told to, the restore takes it back too.
  ASSERT_TRUE(Call(*r, "echo again > src/a.c").has_value());
  Write(Ws("src/a.c"), "edited again\n");
  plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(r->Apply(*plan, true).has_value());
  EXPECT_EQ(ReadText(Ws("src/a.c")), "the user's own edit\n");
}

TEST_F(Checkpoints, UndoManyThenRedoThenUndoAgain) {
  auto r = Open();
  const auto original = Snapshot(Ws());
  ASSERT_TRUE(Call(*r, "echo one > src/a.c").has_value());
  const auto after_one = Snapshot(Ws());
  ASSERT_TRUE(Call(*r, "echo two > src/a.c && rm run.sh").has_value());
  const auto after_two = Snapshot(Ws());

  auto plan = r->PlanUndo(2);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->reverts, (std::vector<std::uint64_t>{2, 1}));
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_EQ(Snapshot(Ws()), original);
  EXPECT_EQ(r->PlanUndo(1).error().code, "CODE1-0095");  // nothing left to undo

  plan = r->PlanRedo();
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_EQ(Snapshot(Ws()), after_two);
  EXPECT_EQ(r->PlanRedo().error().code, "CODE1-0095");

  // The redone calls can be undone again, one at a time.
  plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->reverts, (std::vector<std::uint64_t>{2}));
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_EQ(Snapshot(Ws()), after_one);
}

TEST_F(Checkpoints, BackToAChosenCheckpointFromAnotherProcess) {
  const auto original = Snapshot(Ws());
  {
    auto r = Open("sess");
    ASSERT_TRUE(Call(*r, "echo one > src/a.c").has_value());
    ASSERT_TRUE(Call(*r, "rm -r notes").has_value());
    ASSERT_TRUE(Call(*r, "echo three > run.sh").has_value());
  }
  // A later process (`pelk undo --session`) knows nothing but the store.
  auto later = Open("sess");
  auto list = later->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].summary, "rm -r notes");
  auto plan = later->PlanBackTo(1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(later->Apply(*plan, false).has_value());
  EXPECT_EQ(Snapshot(Ws()), original);
  EXPECT_EQ(later->PlanBackTo(42).error().code, "CODE1-0096");
}

TEST_F(Checkpoints, IgnoredAndMetadataPathsAreNotRecorded) {
  Write(Ws(".gitignore"), "build/\n*.tmp\n");
  Write(Ws("sub/.gitignore"), "local.txt\n");
  Write(Ws(".git/HEAD"), "ref: refs/heads/main\n");
  auto r = Open();
  auto c = Call(*r,
                "mkdir -p build && echo o > build/x.o && echo t > a.tmp && echo l > sub/local.txt && "
                "echo h > .git/HEAD && echo kept > sub/kept.txt");
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> paths;
  for (const PathChange& p : c->paths) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"sub/kept.txt"}));
}

TEST_F(Checkpoints, ATooLargeFileIsNotedAndItsRestoreRefused) {
  Write(Ws("big.bin"), std::string(3000, 'x'));
  auto r = Open("s1", Limits{.max_file_bytes = 1024, .cap_bytes = kDefaultCapBytes});
  ASSERT_TRUE(Call(*r, "echo small > big.bin && echo b > src/b.h").has_value());
  auto plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->too_large, (std::vector<std::string>{"big.bin"}));
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_EQ(ReadText(Ws("big.bin")), "small\n");  // left as the call made it
  EXPECT_EQ(ReadText(Ws("src/b.h")), "#pragma once\n");
}

// The agent replaced a directory with a link leading out of the workspace:
// putting the directory back never writes through the link.
TEST_F(Checkpoints, ARestoreNeverWritesThroughALinkPlantedInTheWorkspace) {
  TempDir outside;
  auto r = Open();
  ASSERT_TRUE(Call(*r, "rm -rf src && ln -s " + outside.Path() + " src").has_value());
  auto plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(r->Apply(*plan, false).has_value());
  EXPECT_TRUE(fs::is_empty(outside.Path()));
  EXPECT_FALSE(fs::is_symlink(Ws("src")));
  EXPECT_EQ(ReadText(Ws("src/a.c")), "int main() { return 0; }\n");
}

TEST_F(Checkpoints, TheStoreStaysUnderItsCapWhenASessionWritesMore) {
  const Limits limits{.max_file_bytes = 1 << 20, .cap_bytes = 300 << 10};
  auto r = Open("s1", limits);
  // Each call writes 100 KiB that do not compress: ten calls need a megabyte.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Call(*r, "head -c 102400 /dev/urandom > blob").has_value());
    auto bytes = r->StoreBytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_LE(*bytes, limits.cap_bytes) << "after call " << i;
  }
  EXPECT_LE(checkpoint::TotalBytes(store_.Path()), limits.cap_bytes);
  // The newest checkpoint survived and still restores.
  auto plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  auto report = r->Apply(*plan, false);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->failed.empty());
}

// kill -9 in the middle of a restore: every file is whole, either as the call
// left it or as restored, never cut.
TEST_F(Checkpoints, AKilledRestoreLeavesNoFileHalfWritten) {
  const std::string old_text(64 << 10, 'o');
  for (int i = 0; i < 200; ++i) Write(Ws("many/f" + std::to_string(i)), old_text);
  auto r = Open();
  ASSERT_TRUE(Call(*r, "for f in many/*; do printf new > $f; done").has_value());
  auto plan = r->PlanUndo(1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->ready.size(), 200u);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto report = r->Apply(*plan, false);
    ::_exit(report ? 0 : 1);
  }
  // Killed as soon as the first file is back.
  bool started = testing::Eventually([&] {
    for (int i = 0; i < 200; ++i) {
      if (fs::file_size(Ws("many/f" + std::to_string(i))) != 3) return true;
    }
    return false;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started);
  int restored = 0;
  for (int i = 0; i < 200; ++i) {
    std::string text = ReadText(Ws("many/f" + std::to_string(i)));
    ASSERT_TRUE(text == "new" || text == old_text) << "f" << i << " has " << text.size() << " bytes";
    restored += text == old_text ? 1 : 0;
  }
  EXPECT_GT(restored, 0);
  // A later undo finishes the job; what the killed one left is not a conflict.
  auto again = r->PlanUndo(1);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->conflicts.empty());
  ASSERT_TRUE(r->Apply(*again, false).has_value());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ReadText(Ws("many/f" + std::to_string(i))), old_text);
}

// Two agents' calls that overlap share one checkpoint, named after both; a
// restore waits for no call and is refused while one is under way.
TEST_F(Checkpoints, OverlappingCallsShareOneCheckpointAndRestoresWaitForThem) {
  Journal journal(Open());
  ASSERT_TRUE(journal.Begin().has_value());
  ASSERT_TRUE(journal.Begin().has_value());
  Sh(Ws(), "echo one > src/a.c");
  auto first = journal.End("shell", "echo one");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value()) << "the other call is still under way";
  auto busy = journal.PlanUndo(1);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "CODE2-0095");
  Sh(Ws(), "echo two > src/b.h");
  auto last = journal.End("write_file", "src/b.h");
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->tool, "shell, write_file");
  EXPECT_EQ((*last)->summary, "echo one; src/b.h");
  EXPECT_EQ((*last)->paths.size(), 2u);
  auto plan = journal.PlanUndo(1);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  ASSERT_TRUE(journal.Apply(*plan, false).has_value());
  EXPECT_EQ(ReadText(Ws("src/a.c")), "int main() { return 0; }\n");
  EXPECT_EQ(ReadText(Ws("src/b.h")), "#pragma once\n");
  // An End without a Begin (a journal made mid-call) records nothing.
  auto stray = journal.End("shell", "x");
  ASSERT_TRUE(stray.has_value());
  EXPECT_FALSE(stray->has_value());
}

}  // namespace
}  // namespace pelk::checkpoint
