/*
 * Runs the four file tools on real files in temporary directories and compares returned text,
 * error text and the state left on disk. The FileTools fixture lays files out directly, then calls
 * a tool with JSON arguments through short wrappers. PathRace instead runs the tools while a
 * second thread swaps a directory with a link, and checks afterwards that nothing outside changed.
 * Messages are compared in full, so rewording one in the tools means changing the cases here.
 */
#include "tools/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/threaded.hpp"
#include "tools/search.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

// Repeats kReadLimit, which is private to fs.cpp; the two have to change together.
constexpr std::size_t kLimit = 393216;

// A parse failure is recorded without ending the test, since a function that returns a value
// cannot use ASSERT. The caller then goes on with empty arguments.
Args Parse(std::string_view text) {
  auto args = ParseArgs(text);
  EXPECT_TRUE(args) << text;
  return args ? *args : Args();
}

// A fresh workspace in a temporary directory, with helpers to lay out files.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = NewWorkspace(dir_.Path(), false);
    ASSERT_TRUE(ws);
    ws_ = *ws;
  }

  // Joins without normalising, so "." gives "<root>/.", which still names the root directory.
  [[nodiscard]] std::string At(std::string_view rel) const { return ws_.root + "/" + std::string(rel); }

  // Writes with the standard library instead of WriteFile, so the setup does not depend on the
  // code under test. The explicit chmod makes the mode exact whatever the umask is. A failed
  // ASSERT leaves only this helper, not the calling test.
  void Put(std::string_view rel, std::string_view data, mode_t mode = 0644) const {
    fs::create_directories(fs::path(At(rel)).parent_path());
    std::ofstream(At(rel), std::ios::binary | std::ios::trunc).write(data.data(), std::streamsize(data.size()));
    ASSERT_EQ(::chmod(At(rel).c_str(), mode), 0);
  }

  // A file that cannot be opened reads as an empty string, so comparing with "" does not prove
  // that the file exists.
  [[nodiscard]] std::string Get(std::string_view rel) const {
    std::ifstream in(At(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // stat follows links, so asking for a link's mode gives that of its target. The mask drops the
  // file type and keeps the permission, setuid, setgid and sticky bits.
  [[nodiscard]] mode_t Mode(std::string_view rel) const {
    struct stat st{};
    EXPECT_EQ(::stat(At(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  // The names in a directory, to see that no temporary file was left behind.
  [[nodiscard]] std::set<std::string> Names(std::string_view rel = ".") const {
    // Directory iteration has no defined order; a set makes the comparison independent of it.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(At(rel))) out.insert(e.path().filename().string());
    return out;
  }

  // The default-constructed stop token can never be stopped, so these wrappers run without
  // cancellation; the cancellation test calls ReadFile directly.
  pelk::Result<ToolOutput> Read(std::string_view json) const { return ReadFile(ws_, {}, Parse(json)); }
  pelk::Result<ToolOutput> Write(std::string_view json) const { return WriteFile(ws_, {}, Parse(json)); }
  pelk::Result<ToolOutput> Edit(std::string_view json) const { return EditFile(ws_, {}, Parse(json)); }
  pelk::Result<ToolOutput> List(std::string_view json) const { return ListDir(ws_, {}, Parse(json)); }

  pelk::testing::TempDir dir_;
  Workspace ws_;
};

// An unexpected success becomes a readable mismatch instead of a call to error() on a result that
// holds a value.
std::string ErrorText(const pelk::Result<ToolOutput>& r) { return r ? "(success)" : r.error().text(); }

// Lowers the largest file this process may write, so that a write fails half
// way for any user, root included. SIGXFSZ is ignored so the write reports EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process, so the signal has to be ignored before the
    // limit is lowered.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit goes down. The hard limit stays where it was, which lets an unprivileged
    // process raise the soft one again in the destructor.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, and only
  // then does the old handler return.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  // The limit belongs to the whole process; a copy going out of scope would lift it while the
  // original still relied on it.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

TEST_F(FileTools, ReadFileSelectsLinesAtTheEdgesOfTheRange) {
  struct Case {
    std::string file;
    std::string args;  // besides the path
    std::string content;
    std::string summary;
  };
  const std::string five = "one\ntwo\nthree\nfour\nfive";
  const Case cases[] = {
      {five, "", "f.txt (5 lines)\n" + five, "5 lines"},
      {five, R"("offset": 0)", "f.txt (lines 1-5 of 5)\n" + five, "5 lines"},
      {five, R"("offset": 1)", "f.txt (lines 1-5 of 5)\n" + five, "5 lines"},
      {five, R"("offset": -3)", "f.txt (lines 1-5 of 5)\n" + five, "5 lines"},
      {five, R"("offset": 2, "limit": 2)", "f.txt (lines 2-3 of 5)\ntwo\nthree", "2 lines"},
      {five, R"("offset": 2.9, "limit": 1.9)", "f.txt (lines 2-2 of 5)\ntwo", "1 lines"},
      {five, R"("offset": 5)", "f.txt (lines 5-5 of 5)\nfive", "1 lines"},
      {five, R"("offset": 6)", "f.txt (lines 6-5 of 5)\n", "0 lines"},
      {five, R"("offset": 1e300, "limit": 3)", "f.txt (lines 6-5 of 5)\n", "0 lines"},
      {five, R"("limit": 0)", "f.txt (lines 1-5 of 5)\n" + five, "5 lines"},
      {five, R"("limit": -2)", "f.txt (lines 1-5 of 5)\n" + five, "5 lines"},
      {five, R"("limit": 1)", "f.txt (lines 1-1 of 5)\none", "1 lines"},
      {five, R"("offset": 4, "limit": 1e300)", "f.txt (lines 4-5 of 5)\nfour\nfive", "2 lines"},
      // Digits in a string are no number: both absent means the whole file.
      {five, R"("offset": "2", "limit": "1")", "f.txt (5 lines)\n" + five, "5 lines"},
      // A final LF ends one more, empty, line; the LF ending the last selected line is dropped.
      {"a\nb\n", "", "f.txt (3 lines)\na\nb\n", "3 lines"},
      {"a\nb\n", R"("offset": 1, "limit": 2)", "f.txt (lines 1-2 of 3)\na\nb", "2 lines"},
      {"a\nb\n", R"("offset": 3)", "f.txt (lines 3-3 of 3)\n", "1 lines"},
      {"", "", "f.txt (1 lines)\n", "1 lines"},
      {"", R"("offset": 1)", "f.txt (lines 1-1 of 1)\n", "1 lines"},
      // CR stays with its line; bytes are never converted or refused.
      {"a\r\nb\r\n", "", "f.txt (3 lines)\na\r\nb\r\n", "3 lines"},
      {"a\r\nb\r\n", R"("offset": 1, "limit": 1)", "f.txt (lines 1-1 of 3)\na\r", "1 lines"},
      {std::string("\xff\xfe\0bin\n\x80\x00", 9), "", "f.txt (2 lines)\n" + std::string("\xff\xfe\0bin\n\x80\x00", 9),
       "2 lines"},
      {std::string("\xff\xfe\0bin\n\x80\x00", 9), R"("offset": 2)",
       "f.txt (lines 2-2 of 2)\n" + std::string("\x80\x00", 2), "1 lines"},
  };
  for (const Case& c : cases) {
    Put("f.txt", c.file);
    // The separating comma is added only when there are more arguments, since JSON does not allow
    // one before the closing brace.
    std::string args = R"({"path": "f.txt")" + (c.args.empty() ? "" : ", " + c.args) + "}";
    auto got = Read(args);
    ASSERT_TRUE(got) << args << ": " << got.error().text();
    EXPECT_EQ(got->content, c.content) << args;
    EXPECT_EQ(got->summary, c.summary) << args;
  }
}

TEST_F(FileTools, ReadFileWholeLimitAndRangedCap) {
  // Exactly the limit is still accepted, because the size check refuses only what is greater.
  Put("fits.txt", std::string(kLimit, 'x'));
  auto fits = Read(R"({"path": "fits.txt"})");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->content, "fits.txt (1 lines)\n" + std::string(kLimit, 'x'));

  // One byte more is refused. The message still says 384.0 kB, because 393217 / 1024 rounds to
  // that.
  Put("big.txt", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(ErrorText(Read(R"({"path": "big.txt"})")),
            "CODE1-0105 \u00b7 big.txt is 384.0 kB; read it with offset/limit.");
  // Any usable offset or limit switches to the streamed read, which shortens the text instead of
  // refusing the file. The one line here is 393217 bytes long and loses its last byte. A limit of
  // 5 does not widen the header, as the end is clamped to the single line present.
  for (std::string args : {R"({"path": "big.txt", "offset": 1})", R"({"path": "big.txt", "limit": 5})"}) {
    auto ranged = Read(args);
    ASSERT_TRUE(ranged) << args;
    EXPECT_EQ(ranged->content, "big.txt (lines 1-1 of 1)\n" + std::string(kLimit, 'x')) << args;
  }

  // A selection of exactly the cap, followed by the LF that ends it: the LF
  // goes, not the last byte of the line.
  Put("edge.txt", std::string(kLimit, 'x') + "\ny");
  // The selected line counts 393217 bytes with its LF. LineRange keeps one byte more than the cap,
  // so dropping the LF leaves exactly 393216; a buffer limited to the cap itself would hide
  // whether an LF still had to go.
  auto edge = Read(R"({"path": "edge.txt", "limit": 1})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->content, "edge.txt (lines 1-1 of 2)\n" + std::string(kLimit, 'x'));
  // The cap applies to the selected bytes, not to their position in the file: this "y" lies beyond
  // the first 393216 bytes and is still returned.
  auto rest = Read(R"({"path": "edge.txt", "offset": 2})");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->content, "edge.txt (lines 2-2 of 2)\ny");
}

// The ranged read streams the file in chunks; lines that straddle a chunk
// boundary must come out whole, and the count must cover the whole file.
TEST_F(FileTools, RangedReadOfAFileLargerThanItsChunksMatchesASplit) {
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 9000; ++i) {
    // The filler length runs through 0 to 210 in an irregular order, so the line ends fall at
    // shifting distances from the chunk boundaries. The leading index makes a line that is missing
    // or out of place visible.
    lines.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 211), 'a' + i % 26));
    text += lines.back();
    // No LF follows the last line; one there would make the tool count 9001 lines.
    if (i + 1 < 9000) text += '\n';
  }
  // ReadChunks asks for at most 65536 bytes at a time, so a text above six times that needs at
  // least seven chunks. The same product equals the whole-file limit, which means this file can
  // only be read by range.
  ASSERT_GT(text.size(), 6 * 65536u);
  Put("long.txt", text);
  const std::pair<int, int> ranges[] = {{1, 1}, {500, 3}, {1200, 800}, {4000, 2500}, {8990, 20}};
  for (auto [offset, limit] : ranges) {
    std::string want;
    // The range {8990, 20} asks for lines up to 9009, which do not exist; the expected end is
    // clamped to 9000 as ReadFile does it.
    const int last = std::min(offset + limit - 1, 9000);
    // The loop counts lines from 1 and the vector from 0. An LF goes between two lines but not
    // after the last one, which matches what LineRange returns.
    for (int i = offset; i <= last; ++i) want += (i > offset ? "\n" : "") + lines[static_cast<std::size_t>(i - 1)];
    auto got = Read(R"({"path": "long.txt", "offset": )" + std::to_string(offset) + R"(, "limit": )" +
                    std::to_string(limit) + "}");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content,
              "long.txt (lines " + std::to_string(offset) + "-" + std::to_string(last) + " of 9000)\n" + want)
        << offset;
  }
}

TEST_F(FileTools, ReadsAndEditsRefuseWhatIsNotARegularFileWithoutBlocking) {
  Put("sub/inner.txt", "x");
  // Nobody ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0644), 0);
  // A missing file, a directory and a FIFO give the same message, because NotFound wraps whatever
  // the cause was. The offset variant is tried too, since ReadFile takes another branch for it.
  for (std::string name : {"missing.txt", "sub", "pipe"}) {
    const std::string want = "CODE1-0101 \u00b7 " + name + " does not exist.";
    EXPECT_EQ(ErrorText(Read(R"({"path": ")" + name + R"("})")), want);
    EXPECT_EQ(ErrorText(Read(R"({"path": ")" + name + R"(", "offset": 1})")), want);
    EXPECT_EQ(ErrorText(Edit(R"({"path": ")" + name + R"(", "old_string": "x", "new_string": "y"})")), want);
  }
  for (std::string name : {"missing", "sub/inner.txt", "pipe"}) {
    // ListDir is the reverse case: a regular file and a FIFO are refused here because the path is
    // opened with O_DIRECTORY.
    EXPECT_EQ(ErrorText(List(R"({"path": ")" + name + R"("})")), "CODE1-0101 \u00b7 " + name + " does not exist.");
  }
  EXPECT_EQ(ErrorText(Write(R"({"path": "pipe", "content": "x"})")), "CODE2-0002 \u00b7 Could not write pipe.");
  // An atomic write ends in a rename, which would have put a plain file in the FIFO's place; the
  // type check has to come before it.
  EXPECT_TRUE(fs::is_fifo(At("pipe")));

  // A device that never ends would hold a whole-file read forever.
  Workspace anywhere{ws_.root, true};
  // The boundary is switched off here, so only the file type check can refuse the device. It runs
  // before either reading branch starts.
  for (std::string args : {R"({"path": "/dev/zero"})", R"({"path": "/dev/zero", "offset": 1})"}) {
    auto got = ReadFile(anywhere, {}, Parse(args));
    EXPECT_EQ(ErrorText(got), "CODE1-0101 \u00b7 /dev/zero does not exist.") << args;
  }
}

TEST_F(FileTools, ReadStopsWhenCancelled) {
  Put("f.txt", "a\nb");
  std::stop_source source;
  // Stopping before the call keeps the result independent of timing: the token is already set when
  // the first chunk is asked for.
  source.request_stop();
  auto got = ReadFile(ws_, source.get_token(), Parse(R"({"path": "f.txt", "offset": 1})"));
  ASSERT_FALSE(got);
  // ReadFile hands a cancelled error on as it is and does not wrap it in NotFound, so the caller
  // can tell an interruption from an unreadable file.
  EXPECT_TRUE(errdefs::HasKind(got.error(), errdefs::kind::kCancelled));
}

// Covers both values of `existed` in WriteFile, which picks the word "created" or "rewrote" and
// decides whether the mode is the default or the old one.
TEST_F(FileTools, WriteFileCreatesParentsThenRewrites) {
  auto created = Write(R"({"path": "a/b/c.txt", "content": "x\ny\n"})");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->content, "Wrote a/b/c.txt (4 bytes).");
  // Two LF characters make three lines, because the empty piece after the last LF counts as well.
  EXPECT_EQ(created->summary, "created a/b/c.txt (3 lines)");
  EXPECT_EQ(Get("a/b/c.txt"), "x\ny\n");
  EXPECT_EQ(Mode("a/b/c.txt"), 0644u);
  EXPECT_TRUE(fs::is_directory(At("a/b")));

  // Empty content is valid and is not taken for a missing argument. It counts as one line, since
  // the count is the number of LF characters plus one.
  auto rewritten = Write(R"({"path": "a/b/c.txt", "content": ""})");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->content, "Wrote a/b/c.txt (0 bytes).");
  EXPECT_EQ(rewritten->summary, "rewrote a/b/c.txt (1 lines)");
  EXPECT_EQ(Get("a/b/c.txt"), "");
  EXPECT_EQ(Names("a/b"), std::set<std::string>{"c.txt"});

  for (std::string args : {R"({"path": "f.txt"})", R"({"path": "f.txt", "content": 5})"}) {
    EXPECT_EQ(ErrorText(Write(args)), "CODE1-0004 \u00b7 Missing or invalid argument: content") << args;
  }
  // An empty path is refused as missing, unlike empty content.
  EXPECT_EQ(ErrorText(Write(R"({"path": "", "content": "x"})")), "CODE1-0004 \u00b7 Missing or invalid argument: path");
  // The arguments are checked before anything is located on disk, so the refused calls above left
  // no file.
  EXPECT_FALSE(fs::exists(At("f.txt")));
}

TEST_F(FileTools, FailedWritesLeaveTheOriginalWhole) {
  const std::string original = "original content\n";
  Put("f.txt", original);
  {
    // The limit lies between the size of the original and the 8192 bytes to be written, so the
    // write starts and then fails part of the way through.
    FileSizeLimit limit(4096);
    auto write = Write(R"({"path": "f.txt", "content": ")" + std::string(8192, 'n') + R"("})");
    auto edit =
        Edit(R"({"path": "f.txt", "old_string": "original", "new_string": ")" + std::string(8192, 'n') + R"("})");
    EXPECT_EQ(ErrorText(write), "CODE2-0002 \u00b7 Could not write f.txt.");
    EXPECT_EQ(ErrorText(edit), "CODE2-0002 \u00b7 Could not write f.txt.");
  }
  EXPECT_EQ(Get("f.txt"), original);
  // Besides the old content staying whole, the temporary file of each failed attempt has to be
  // gone.
  EXPECT_EQ(Names(), std::set<std::string>{"f.txt"});

  // A directory in the file's place cannot be replaced and is left as it was.
  Put("d/keep.txt", "k");
  // WriteFile refuses any target that is not a regular file before it starts a temporary one, so
  // the directory is never touched.
  EXPECT_EQ(ErrorText(Write(R"({"path": "d", "content": "x"})")), "CODE2-0002 \u00b7 Could not write d.");
  EXPECT_EQ(Get("d/keep.txt"), "k");
}

// Neither 0600 nor 0755 equals the 0644 of new files, so falling back to the default would show.
// Edit and write are both tried, because each takes the old mode from its own lookup.
TEST_F(FileTools, ReplacedFilesKeepTheirPermissionBits) {
  Put("secret.txt", "key=1\n", 0600);
  Put("run.sh", "echo a\n", 0755);
  ASSERT_TRUE(Edit(R"({"path": "secret.txt", "old_string": "1", "new_string": "2"})"));
  ASSERT_TRUE(Write(R"({"path": "run.sh", "content": "echo b\n"})"));
  EXPECT_EQ(Get("secret.txt"), "key=2\n");
  EXPECT_EQ(Mode("secret.txt"), 0600u);
  EXPECT_EQ(Get("run.sh"), "echo b\n");
  EXPECT_EQ(Mode("run.sh"), 0755u);
}

TEST_F(FileTools, WritesThroughALinkReplaceItsTargetAndKeepTheLink) {
  Put("real.txt", "old\n", 0640);
  fs::create_symlink("real.txt", At("link.txt"));
  fs::create_directories(At("sub"));
  fs::create_symlink("../link.txt", At("sub/chain"));  // relative to the link's own directory
  // The target does not exist yet, though its directory does by the time of the write; this covers
  // creating a file through a link.
  fs::create_symlink("made/new.txt", At("dangling"));
  fs::create_directories(At("made"));

  auto wrote = Write(R"({"path": "link.txt", "content": "new\n"})");
  ASSERT_TRUE(wrote) << wrote.error().text();
  // The summary names the path the caller gave, not the target that was really replaced.
  EXPECT_EQ(wrote->summary, "rewrote link.txt (2 lines)");
  EXPECT_EQ(Get("real.txt"), "new\n");
  EXPECT_EQ(Mode("real.txt"), 0640u);

  // This goes through two links, sub/chain to link.txt to real.txt, and the first has to be
  // resolved from within sub.
  auto edited = Edit(R"({"path": "sub/chain", "old_string": "new", "new_string": "edited"})");
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(Get("real.txt"), "edited\n");

  auto created = Write(R"({"path": "dangling", "content": "c"})");
  ASSERT_TRUE(created) << created.error().text();
  // The word is "created" although the link was already there: the existence check looks at the
  // final target, made/new.txt.
  EXPECT_EQ(created->summary, "created dangling (1 lines)");
  EXPECT_EQ(Get("made/new.txt"), "c");

  EXPECT_TRUE(fs::is_symlink(At("link.txt")));
  EXPECT_EQ(fs::read_symlink(At("link.txt")), "real.txt");
  EXPECT_TRUE(fs::is_symlink(At("sub/chain")));
  EXPECT_TRUE(fs::is_symlink(At("dangling")));
  // The links have to be the same entries as before, with no temporary file and no extra copy
  // beside them.
  EXPECT_EQ(Names(), (std::set<std::string>{"real.txt", "link.txt", "sub", "dangling", "made"}));
}

TEST_F(FileTools, LinksToFilesOutsideAreRefusedUnlessAllowed) {
  pelk::testing::TempDir other;
  // The canonical form removes links from the temporary directory's own path, so the link made
  // below points straight at the real location.
  const std::string outside = fs::canonical(other.Path()).string() + "/target.txt";
  std::ofstream(outside) << "outside\n";
  fs::create_symlink(outside, At("out"));

  const std::string refused = "CODE1-0104 \u00b7 out is outside the workspace. Start pelk with --anywhere to allow it.";
  // All three tools have to give the same refusal, and the check after them shows that neither
  // write changed the file.
  EXPECT_EQ(ErrorText(Write(R"({"path": "out", "content": "x"})")), refused);
  EXPECT_EQ(ErrorText(Edit(R"({"path": "out", "old_string": "outside", "new_string": "x"})")), refused);
  EXPECT_EQ(ErrorText(Read(R"({"path": "out"})")), refused);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside\n");

  Workspace anywhere{ws_.root, true};
  ASSERT_TRUE(WriteFile(anywhere, {}, Parse(R"({"path": "out", "content": "x"})")));
  // A new stream is needed: the write replaced the file by renaming, so the earlier stream still
  // refers to the old one.
  std::ifstream again(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "x");
  EXPECT_TRUE(fs::is_symlink(At("out")));
}

// Matches are found by searching on from the end of the previous one. In "aaa" the text "aa" is
// found at 0 and the search resumes at 2, where nothing fits, so there is a single match and the
// result is "ba". In "aaaa" the matches are at 0 and 2. A replace_all given as the string "true"
// or the number 1 counts as absent, which leaves two matches ambiguous.
TEST_F(FileTools, EditFileCountsWholeMatchesAndLeavesTheFileAloneOnRefusal) {
  struct Case {
    std::string file;
    std::string args;  // besides the path
    std::string after;
    std::string outcome;  // the content, or the error text
  };
  const std::string ambiguous =
      "CODE1-0103 \u00b7 old_string appears 2 times in f.txt. Add context or set replace_all.";
  const std::string no_match =
      "CODE1-0102 \u00b7 old_string was not found in f.txt. Re-read the file: it may have changed.";
  const Case cases[] = {
      {"a b a", R"("old_string": "a", "new_string": "c")", "a b a", ambiguous},
      {"a b a", R"("old_string": "a", "new_string": "c", "replace_all": "true")", "a b a", ambiguous},
      {"a b a", R"("old_string": "a", "new_string": "c", "replace_all": 1)", "a b a", ambiguous},
      {"a b a", R"("old_string": "a", "new_string": "c", "replace_all": true)", "c b c",
       "Edited f.txt (2 replacement(s))."},
      {"a b a", R"("old_string": "b", "new_string": "c", "replace_all": false)", "a c a",
       "Edited f.txt (1 replacement(s))."},
      {"a b a", R"("old_string": "z", "new_string": "c")", "a b a", no_match},
      {"one\r\ntwo\r\n", R"("old_string": "one\ntwo", "new_string": "x")", "one\r\ntwo\r\n", no_match},
      {"one\r\ntwo\r\n", R"("old_string": "one\r\ntwo", "new_string": "x")", "x\r\n",
       "Edited f.txt (1 replacement(s))."},
      // Occurrences do not overlap: "aaa" holds "aa" once.
      {"aaa", R"("old_string": "aa", "new_string": "b")", "ba", "Edited f.txt (1 replacement(s))."},
      {"aaaa", R"("old_string": "aa", "new_string": "b", "replace_all": true)", "bb",
       "Edited f.txt (2 replacement(s))."},
      {"keep drop keep", R"("old_string": " drop", "new_string": "")", "keep keep", "Edited f.txt (1 replacement(s))."},
      {std::string("\xff\0x\xfe", 4), R"("old_string": "x", "new_string": "y")", std::string("\xff\0y\xfe", 4),
       "Edited f.txt (1 replacement(s))."},
      {"a", R"("old_string": "", "new_string": "c")", "a", "CODE1-0004 \u00b7 Missing or invalid argument: old_string"},
      {"a", R"("old_string": "a")", "a", "CODE1-0004 \u00b7 Missing or invalid argument: new_string"},
      {"a", R"("old_string": "a", "new_string": null)", "a",
       "CODE1-0004 \u00b7 Missing or invalid argument: new_string"},
  };
  for (const Case& c : cases) {
    Put("f.txt", c.file);
    std::string args = R"({"path": "f.txt", )" + c.args + "}";
    auto got = Edit(args);
    EXPECT_EQ(got ? got->content : got.error().text(), c.outcome) << args;
    // The file is compared after refusals too, where `after` repeats the original content.
    EXPECT_EQ(Get("f.txt"), c.after) << args;
  }
  Put("f.txt", "a b a");
  auto got = Edit(R"({"path": "f.txt", "old_string": "a", "new_string": "c", "replace_all": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->summary, "edited f.txt (2 replacement(s))");
  EXPECT_EQ(Names(), std::set<std::string>{"f.txt"});
}

TEST_F(FileTools, ListDirPutsDirectoriesFirstThenSortsByBytes) {
  Put("a.txt", std::string(1024, 'a'));
  Put("Z.txt", "");
  Put(".hidden", "abc");
  // The name starts with byte 0xC3, which sorts after the ASCII letters only when bytes compare as
  // unsigned; as signed values it would come first.
  Put("\xc3\xa9.txt", "");
  fs::create_directories(At("b"));
  fs::create_directories(At("A"));
  fs::create_symlink("a.txt", At("link"));  // a link is listed by its own size,
  fs::create_symlink("b", At("dlink"));     // and is no directory even when its target is
  // Directories come first, then the rest by byte value: "." before "Z" before "a". A link's size
  // is the length of its target text, so dlink, pointing to "b", has 1 byte and link, pointing to
  // "a.txt", has 5.
  const std::string want = "A/\nb/\n.hidden  3 B\nZ.txt  0 B\na.txt  1.0 kB\ndlink  1 B\nlink  5 B\n\xc3\xa9.txt  0 B";
  // No path, an empty one and one that is not a string all mean the root, so these calls have to
  // agree with ".".
  for (std::string args : {"{}", R"({"path": ""})", R"({"path": 7})", R"({"path": "."})"}) {
    auto got = List(args);
    ASSERT_TRUE(got) << args;
    EXPECT_EQ(got->content, want) << args;
    EXPECT_EQ(got->summary, "8 entries") << args;
  }
  auto empty = List(R"({"path": "A"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->summary, "0 entries");
}

TEST_F(FileTools, ListDirShowsFiveHundredEntriesAndCountsTheRest) {
  // The bound is inclusive and makes 501 files, one more than the listing shows. Padding the
  // number to three digits makes byte order equal numeric order, so the entry left out is e500.
  for (int i = 0; i <= 500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "many/e%03d", i);
    Put(name, "");
  }
  auto got = List(R"({"path": "many"})");
  ASSERT_TRUE(got);
  std::vector<std::string> lines;
  std::istringstream in(got->content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 500 entries plus the line that says how many were left out.
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines.front(), "e000  0 B");
  EXPECT_EQ(lines[499], "e499  0 B");
  EXPECT_EQ(lines[500], "\u2026 1 more entries");
  EXPECT_EQ(got->summary, "501 entries");
}

// Reaches the tools by name through Registry instead of calling the functions, which checks that
// each name is bound to the right one. The steps build on each other: the edit needs the file
// written first, and the read and listing show the edited result.
TEST(FileToolsRegistry, TheFourFileToolsDoTheirWork) {
  pelk::testing::TempDir dir;
  auto ws = NewWorkspace(dir.Path(), false);
  ASSERT_TRUE(ws);
  auto tools = Registry(std::make_shared<const Workspace>(*ws));
  auto run = [&](std::string_view name, std::string_view json) {
    auto tool = Find(tools, name);
    EXPECT_TRUE(tool) << name;
    auto got = (*tool)->run({}, Parse(json));
    EXPECT_TRUE(got) << name << ": " << got.error().text();
    return got ? got->content : std::string();
  };
  EXPECT_EQ(run("write_file", R"({"path": "n.txt", "content": "1\n2"})"), "Wrote n.txt (3 bytes).");
  EXPECT_EQ(run("edit_file", R"({"path": "n.txt", "old_string": "2", "new_string": "3"})"),
            "Edited n.txt (1 replacement(s)).");
  EXPECT_EQ(run("read_file", R"({"path": "n.txt"})"), "n.txt (2 lines)\n1\n3");
  EXPECT_EQ(run("list_dir", "{}"), "n.txt  3 B");
}

// A workspace with a directory "d" that another thread keeps exchanging with
// "l", a link to a directory outside, as an attacker racing the boundary
// check would. Both sides hold "f.txt"; only the outside holds "marker".
class PathRace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = NewWorkspace(dir_.Path(), false);
    ASSERT_TRUE(ws);
    ws_ = *ws;
    outside_ = fs::canonical(other_.Path()).string();
    std::ofstream(outside_ + "/f.txt") << "outside\n";
    std::ofstream(outside_ + "/marker") << "";
    fs::create_directory(ws_.root + "/d");
    std::ofstream(ws_.root + "/d/f.txt") << "inside\n";
    // Relative, so the kernel's own beneath check is what refuses it.
    fs::create_directory_symlink(fs::relative(outside_, ws_.root), ws_.root + "/l");
    // Remembers the identity of the outside file, so that ExpectOutsideUntouched can tell whether
    // it was replaced.
    ASSERT_EQ(::stat((outside_ + "/f.txt").c_str(), &outside_file_), 0);
  }

  // The swapping thread; joined (after being told to stop) when it goes out of scope.
  [[nodiscard]] std::jthread Swapper() {
    std::jthread swapper([this](std::stop_token stop) {
      const std::string d = ws_.root + "/d", l = ws_.root + "/l";
      while (!stop.stop_requested()) {
        // RENAME_EXCHANGE swaps the two names in one atomic step, so "d" is always present, either
        // as the real directory or as the link, and never missing in between.
        if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
      }
    });
    while (swaps_.load() < 2) std::this_thread::yield();
    // At least two swaps have succeeded by now, so the caller starts while the exchange is really
    // running and not before the thread got going.
    return swapper;
  }

  // Whatever the race did, the outside directory is exactly as it was made:
  // no file written there, no temporary file left, the file not replaced.
  void ExpectOutsideUntouched() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"f.txt", "marker"}));
    struct stat now{};
    ASSERT_EQ(::stat((outside_ + "/f.txt").c_str(), &now), 0);
    // Content alone would not show a replacement: the edit in the race puts "side" in place of
    // "side" and yields identical text. A file replaced by rename would have another inode.
    EXPECT_EQ(now.st_ino, outside_file_.st_ino);
    std::ifstream in(outside_ + "/f.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside\n");
  }

  pelk::testing::TempDir dir_, other_;
  Workspace ws_;
  std::string outside_;
  struct stat outside_file_{};
  // Atomic because the swapping thread increments it while the test thread reads it.
  std::atomic<int> swaps_{0};
};

PELK_THREADED_SUITE(PathRace);
// A call may fail in any round, since it can meet the link instead of the directory, so failures
// are not counted as errors. What must never happen is a success that shows or changes something
// outside.
TEST_F(PathRace, ASwapAfterTheCheckNeverReachesOutside) {
  constexpr int kRounds = 300;
  int outside_reads = 0, inside_reads = 0, writes = 0;
  {
    // The inner scope ends the swapping before the results are examined; the directory checks
    // below need names that no longer move.
    std::jthread swapper = Swapper();
    for (int i = 0; i < kRounds; ++i) {
      if (auto r = ReadFile(ws_, {}, Parse(R"({"path": "d/f.txt"})")); r) {
        (r->content.find("outside") != std::string::npos ? outside_reads : inside_reads)++;
      }
      // A listing of the real directory cannot contain "marker", so seeing it proves that the link
      // was followed.
      if (auto r = ListDir(ws_, {}, Parse(R"({"path": "d"})")); r && r->content.find("marker") != std::string::npos) {
        ++outside_reads;
      }
      // "side" occurs in both files, so a search that works finds a line on either side, and the
      // text of that line tells which one it read.
      if (auto r = Grep(ws_, {}, Parse(R"({"pattern": "side", "path": "d"})"));
          r && r->content.find("outside") != std::string::npos) {
        ++outside_reads;
      }
      // A new name in each round lets the successful writes be compared with the files found at
      // the end.
      const std::string name = "d/w" + std::to_string(i) + ".txt";
      if (WriteFile(ws_, {}, Parse(R"({"path": ")" + name + R"(", "content": "w"})"))) ++writes;
      (void)EditFile(ws_, {}, Parse(R"({"path": "d/f.txt", "old_string": "side", "new_string": "side"})"));
    }
  }
  EXPECT_EQ(outside_reads, 0) << inside_reads << " reads inside, " << swaps_.load() << " swaps";
  ExpectOutsideUntouched();
  // Every write that succeeded landed in the workspace, in whichever name the
  // directory had at the time.
  int landed = 0;
  // After an odd number of swaps the real directory is called "l", so both names are looked at.
  for (const char* side : {"/d", "/l"}) {
    // symlink_status does not follow the link, so whichever name is the link is skipped and the
    // outside directory is not counted.
    if (!fs::is_directory(fs::symlink_status(ws_.root + side))) continue;
    for (const auto& e : fs::directory_iterator(ws_.root + side)) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".pelk-write-")) << name;
      if (name.starts_with("w")) ++landed;
    }
  }
  // Equality works in both directions: no write reported success without leaving its file, and no
  // file was left by a write that reported failure.
  EXPECT_EQ(landed, writes);
}

TEST_F(PathRace, AProcLinkIsRefusedEvenWhenItsTextLeadsInside) {
  // /proc/<pid>/root names a process's root directory, whatever its text
  // says; followed by name it passes the boundary check.
  const std::string via_proc = "/proc/" + std::to_string(::getpid()) + "/root" + ws_.root + "/d/f.txt";
  fs::create_symlink(via_proc, ws_.root + "/magic");
  // Resolve accepts the path, so the refusals below have to come from the later step that opens or
  // locates the file. There OpenFailed turns EXDEV into the same message a refused Resolve gives.
  ASSERT_TRUE(ws_.Resolve("magic"));
  const std::string refused =
      "CODE1-0104 \u00b7 magic is outside the workspace. Start pelk with --anywhere to allow it.";
  EXPECT_EQ(ErrorText(ReadFile(ws_, {}, Parse(R"({"path": "magic"})"))), refused);
  EXPECT_EQ(ErrorText(WriteFile(ws_, {}, Parse(R"({"path": "magic", "content": "x"})"))), refused);
  // The link text leads to this very file, so its old content shows that the refused write did not
  // get through.
  std::ifstream in(ws_.root + "/d/f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inside\n");
}

}  // namespace
}  // namespace pelk::tools
