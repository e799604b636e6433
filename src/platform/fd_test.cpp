/*
 * Exercises descriptors, bounded reads, file helpers, Cleanup and CurrentDirectory against the
 * real system, with pipes and temporary directories. Failures are checked by the errno or kind
 * they carry, not just by their presence. The last test changes the working directory, which the
 * whole process shares, so a guard puts it back.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/cleanup.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/process.hpp"

namespace pelk::platform {
namespace {

// Both ends stay empty if pipe2 fails. The member `write` hides the function of that name, hence
// `::write` in Put.
struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  void Put(std::string_view text) const {
    ASSERT_EQ(::write(write.get(), text.data(), text.size()), ssize_t(text.size()));
  }
};

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOverOnRelease) {
  Pipe p;
  ASSERT_TRUE(p.read && p.write);
  const int raw = p.write.get();
  {
    Fd moved(std::move(p.write));
    EXPECT_FALSE(p.write);
    EXPECT_EQ(moved.get(), raw);
  }
  // Nothing may be opened between the close and this probe: a new descriptor could take the same
  // number and look like the old one.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed with its last owner";
  EXPECT_EQ(errno, EBADF);

  Fd other(::dup(p.read.get()));
  const int kept = other.release();
  EXPECT_FALSE(other);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "release gives it up unclosed";
  ::close(kept);
}

TEST(ReadBounded, StopsAtTheLimitOrTheEndAndKeepsWhatWasRead) {
  Pipe p;
  p.Put("abcdef");
  // The write end is still open, so only the limit can end this read; waiting for end of file
  // would hang.
  auto first = ReadBounded(p.read.get(), 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "abcd");
  // Closing the only write end produces the end of file that the next read needs after "ef".
  p.write.reset();
  auto rest = ReadBounded(p.read.get(), 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "ef") << "end of file ends the read";

  // A non-blocking descriptor with nothing left says EAGAIN; what came before stays.
  Pipe q;
  ASSERT_EQ(::fcntl(q.read.get(), F_SETFL, O_NONBLOCK), 0);
  q.Put("xy");
  // Text already in the string shows that the read appends and that the limit counts new bytes
  // only.
  std::string out = "head:";
  auto would_block = ReadBoundedInto(q.read.get(), 100, out);
  ASSERT_FALSE(would_block);
  EXPECT_EQ(would_block.error().errnum, EAGAIN);
  EXPECT_EQ(out, "head:xy");

  auto bad = ReadBounded(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errnum, EBADF);

  std::stop_source stop;
  stop.request_stop();
  // This pipe is empty and would give EAGAIN, so kCancelled shows that the stop is checked before
  // the read.
  auto cancelled = ReadBounded(q.read.get(), 10, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errdefs::HasKind(cancelled.error(), errdefs::kind::kCancelled));
}

TEST(ReadBounded, ReadsLargeFilesWhole) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/big";
  // Larger than the 65536-byte chunk, so the read loop must go round again; the 'y' at 123456
  // falls in the second chunk and would expose a misplaced one.
  std::string data(300'000, 'x');
  data[123'456] = 'y';
  ASSERT_TRUE(WriteFileAtomic(path, data, ".t-"));
  auto whole = ReadFile(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, data);
  auto head = ReadRegularFile(path, 200'000);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, data.substr(0, 200'000));
  auto missing = ReadFile(path + ".none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  // A directory can be opened for reading, so it is the file type check that gives EINVAL here.
  auto directory = ReadRegularFile(dir.Path(), 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().errnum, EINVAL) << "only regular files";
}

TEST(Cleanup, RunsOnEveryWayOutUnlessCancelled) {
  int runs = 0;
  {
    Cleanup count([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup count([&] { ++runs; });
    count.Cancel();
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup outer([&] { ++runs; });
    // Destroyed in reverse order: `moved` runs the action, then `outer` must do nothing.
    Cleanup moved(std::move(outer));
  }
  EXPECT_EQ(runs, 2) << "a moved guard runs once";
}

// getcwd has no fixed limit: the buffer grows until the path fits.
TEST(CurrentDirectory, HasNoLengthLimitAndKeepsErrno) {
  testing::TempDir dir;
  const auto saved = std::filesystem::current_path();
  // Declared after `dir`, so it runs first and the process has left the temporary directory before
  // that is cleaned up.
  Cleanup back([&] { std::filesystem::current_path(saved); });
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  {
    const std::string name(200, 'd');
    // Asked of the system rather than taken from dir.Path(), which may lead through a link.
    std::string expected = std::filesystem::current_path().string();
    // Past PATH_MAX, so it is taken down one level at a time, relatively.
    int depth = 0;
    // Climbs out one level at a time, removing the directory just left; `depth` counts only levels
    // entered, so a failed assertion midway unwinds correctly.
    Cleanup unwind([&] {
      for (; depth > 0 && ::chdir("..") == 0; --depth) ::rmdir(name.c_str());
    });
    // 30 levels of 201 bytes each add 6030 bytes, beyond Linux's PATH_MAX of 4096.
    for (; depth < 30; ++depth) {
      ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
      ASSERT_EQ(::chdir(name.c_str()), 0);
      expected += "/" + name;
    }
    auto deep = CurrentDirectory();
    ASSERT_TRUE(deep) << deep.error().message;
    EXPECT_EQ(*deep, expected);
  }

  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  ASSERT_EQ(::mkdir("gone", 0700), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  // Linux lets a process's current directory be removed; asking for its path then fails with
  // ENOENT.
  ASSERT_EQ(::rmdir((dir.Path() + "/gone").c_str()), 0);
  auto removed = CurrentDirectory();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().errnum, ENOENT);
}

}  // namespace
}  // namespace pelk::platform
