/*
 * Builds small trees of files, links and a FIFO in a temporary directory and checks which paths a
 * directory handle opens, looks up or places, and with which errno it refuses the rest. The path
 * tables run through two openers, the public method and the component walk called directly, so
 * that a difference between kernel lookup and fallback shows as a failure. DirTree makes the tree
 * and a handle that refuses links; BeneathTree adds more links and a second handle that follows
 * them inside the root. Descriptors are compared by device and inode, since one directory can be
 * reached under several names.
 */
#include "platform/dirhandle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/process.hpp"

namespace pelk::platform {
namespace {

namespace fs = std::filesystem;

// A directory "root" beside a file "outside.txt", with links and a FIFO in it.
class DirTree : public ::testing::Test {
 protected:
  // The handle is opened last, on a finished tree. An ASSERT that fails here keeps the test body
  // from running, so tests may dereference dir_ without checking it.
  void SetUp() override {
    root_ = tmp_.Path() + "/root";
    fs::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/a.txt") << "alpha";
    std::ofstream(root_ + "/sub/b.txt") << "beta";
    std::ofstream(tmp_.Path() + "/outside.txt") << "outside";
    fs::create_symlink("a.txt", root_ + "/link.txt");
    fs::create_directory_symlink("sub", root_ + "/linkdir");
    fs::create_symlink("../outside.txt", root_ + "/escape.txt");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    auto dir = DirHandle::Open(root_);
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
  }

  testing::TempDir tmp_;
  std::string root_;
  // Optional because a handle comes only out of Open's result, during SetUp. Members are destroyed
  // in reverse order, so the descriptor is closed before tmp_ is destroyed.
  std::optional<DirHandle> dir_;
};

using Opener = std::function<Result<ReadOnlyFile>(const DirHandle&, std::string_view)>;

// The kernel's openat2 and the component-wise fallback must agree on every path.
const std::pair<const char*, Opener> kOpeners[] = {
    {"openat2", [](const DirHandle& d, std::string_view rel) { return d.OpenFile(rel); }},
    {"components", [](const DirHandle& d, std::string_view rel) { return detail::OpenBeneathByComponents(d, rel); }},
};

// "sub/../a.txt" would end inside the root, yet EXDEV is expected: ComponentsOf refuses any ".."
// without working out where it leads. "." leaves no components, which gives EISDIR before anything
// is opened.
TEST_F(DirTree, OpensOnlyWhatLiesBeneathWithoutLinks) {
  struct Case {
    const char* rel;
    int err;  // 0: opens, and the content is `content`
    const char* content;
  };
  const Case cases[] = {
      {"a.txt", 0, "alpha"},       {"./sub//b.txt", 0, "beta"},
      {"link.txt", ELOOP, ""},     {"linkdir/b.txt", ELOOP, ""},
      {"escape.txt", ELOOP, ""},   {"../outside.txt", EXDEV, ""},
      {"sub/../a.txt", EXDEV, ""}, {"/etc/hostname", EXDEV, ""},
      {"missing.txt", ENOENT, ""}, {"a.txt/x", ENOTDIR, ""},
      {".", EISDIR, ""},
  };
  for (const auto& [name, open] : kOpeners) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.rel);
      auto file = open(*dir_, c.rel);
      // The exact errno is compared, not just failure, because callers tell a link (ELOOP) from an
      // escape (EXDEV) by it.
      if (c.err != 0) {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().errnum, c.err) << file.error().message;
        continue;
      }
      ASSERT_TRUE(file) << file.error().message;
      auto text = file->ReadUpTo(1000);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.content);
    }
  }
}

// O_NONBLOCK in kReadFlags makes this work: without it, opening a FIFO for reading would wait for
// a writer and the test would hang.
TEST_F(DirTree, AFifoOpensAndReadsWithoutBlocking) {
  for (const auto& [name, open] : kOpeners) {
    SCOPED_TRACE(name);
    auto file = open(*dir_, "fifo");
    ASSERT_TRUE(file) << file.error().message;
    auto info = file->Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, FileType::kFifo);
    auto text = file->ReadUpTo(10);
    ASSERT_TRUE(text) << "no writer: end of file at once";
    EXPECT_EQ(*text, "");
  }
}

// Lookup uses fstatat with AT_SYMLINK_NOFOLLOW on the last name, so "linkdir" is reported as a
// link, while in "linkdir/b.txt" the same link is a parent and OpenParent answers ELOOP. The type
// in rows with an error is not compared.
TEST_F(DirTree, LookupReportsTheLastComponentItselfAndRefusesLinksBeforeIt) {
  struct Case {
    const char* rel;
    int err;
    FileType type;
  };
  const Case cases[] = {
      {"a.txt", 0, FileType::kRegular},
      {"link.txt", 0, FileType::kSymlink},
      {"linkdir", 0, FileType::kSymlink},
      {"fifo", 0, FileType::kFifo},
      {"sub", 0, FileType::kDirectory},
      {"linkdir/b.txt", ELOOP, {}},
      {"../outside.txt", EXDEV, {}},
      {"missing", ENOENT, {}},
      {"", ENOENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto info = dir_->Lookup(c.rel);
    if (c.err != 0) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().errnum, c.err);
      continue;
    }
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->type, c.type);
  }
  // A path of "." has no components, so Lookup falls through to Info; an empty path is an error
  // instead, as the table shows.
  auto self = dir_->Lookup(".");
  auto info = dir_->Info();
  ASSERT_TRUE(self && info);
  EXPECT_TRUE(self->SameFile(*info));
  EXPECT_EQ(info->type, FileType::kDirectory);
}

// The open itself fails with ENOTDIR in both cases; Open's lstat afterwards turns the link's
// answer into ELOOP.
TEST_F(DirTree, OpenRefusesALinkOrAFileAsTheDirectory) {
  auto via_link = DirHandle::Open(root_ + "/linkdir");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().errnum, ELOOP);
  auto file = DirHandle::Open(root_ + "/a.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().errnum, ENOTDIR);
}

TEST_F(DirTree, IdentityTellsAReplacementFromAnInPlaceChange) {
  auto file = dir_->OpenFile("a.txt");
  ASSERT_TRUE(file);
  auto opened = file->Info();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 5);

  // Renamed over: the name now leads to another file; the open one is intact.
  std::ofstream(root_ + "/new.txt") << "alpha";
  // The new file has the same five bytes, so size and content cannot tell the two apart. The
  // descriptor still open on the old file keeps its inode in use, so the number cannot be given to
  // the new one.
  fs::rename(root_ + "/new.txt", root_ + "/a.txt");
  auto renamed = dir_->Lookup("a.txt");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(renamed->SameFile(*opened));
  auto still = file->Info();
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->Unchanged(*opened));

  // Rewritten in place: the same file, but not unchanged.
  auto current = dir_->OpenFile("a.txt");
  ASSERT_TRUE(current);
  auto before = current->Info();
  ASSERT_TRUE(before);
  // Access time comes first, modification time second. Moving ten seconds ahead gives a different
  // mtime even on a filesystem with coarse timestamps, while inode and size stay as they were.
  const struct timespec later[2] = {{before->mtime_sec + 10, 0}, {before->mtime_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), later, 0), 0);
  auto touched = current->Info();
  ASSERT_TRUE(touched);
  EXPECT_TRUE(touched->SameFile(*before));
  EXPECT_FALSE(touched->Unchanged(*before));
  auto part = current->ReadUpTo(3);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "alp") << "reading stops at the limit";
}

// The same tree opened with links followed beneath, and links of its own:
// some leading back inside by a relative or an absolute path, some out.
class BeneathTree : public DirTree {
 protected:
  void SetUp() override {
    DirTree::SetUp();
    // Below compares an absolute link's text with the handle's path as strings. If the temporary
    // directory were itself reached through a link, an uncanonical root would not match and
    // abs.txt would look like an escape.
    real_ = fs::canonical(root_).string();
    fs::create_symlink("../a.txt", real_ + "/sub/up.txt");
    fs::create_symlink("../link.txt", real_ + "/sub/chain");
    fs::create_symlink(real_ + "/a.txt", real_ + "/abs.txt");
    fs::create_symlink(fs::canonical(tmp_.Path()).string() + "/outside.txt", real_ + "/absout.txt");
    fs::create_symlink("loop2", real_ + "/loop1");
    fs::create_symlink("loop1", real_ + "/loop2");
    // The directory "made" does not exist yet: lookups through this link give ENOENT until Locate
    // is told to create directories.
    fs::create_symlink("made/new.txt", real_ + "/dangling");
    auto dir = DirHandle::Open(real_, Links::kBeneath);
    ASSERT_TRUE(dir) << dir.error().message;
    beneath_.emplace(std::move(*dir));
  }

  // The identity of `rel` as the strict handle sees it, to compare placements with.
  [[nodiscard]] std::pair<dev_t, ino_t> Identity(const char* rel) const {
    // Goes by path rather than through a handle, which makes it an independent answer. EXPECT is
    // used because ASSERT needs a function returning void.
    struct stat st{};
    EXPECT_EQ(::stat((real_ + "/" + rel).c_str(), &st), 0) << rel;
    return {st.st_dev, st.st_ino};
  }

  std::string real_;
  std::optional<DirHandle> beneath_;
};

using FdOpener = std::function<Result<Fd>(const DirHandle&, std::string_view, int)>;

// The kernel's openat2 and the user-space walk must agree on every path.
const std::pair<const char*, FdOpener> kBeneathOpeners[] = {
    {"openat2", [](const DirHandle& d, std::string_view rel, int flags) { return d.OpenAt(rel, flags); }},
    {"walk", [](const DirHandle& d, std::string_view rel, int flags) { return detail::WalkBeneath(d, rel, flags); }},
};

// In the walk, "linkdir/../a.txt" enters "sub", steps back out and opens "a.txt";
// "sub/../../outside.txt" fails at the second "..", when no entered directory is left to leave.
// For abs.txt the kernel answers EXDEV to any absolute link, so OpenAt retries with the walk,
// which reduces the target to "a.txt". The loop ends with ELOOP once more than 40 links have been
// followed.
TEST_F(BeneathTree, LinksAreFollowedWhileTheyStayInside) {
  struct Case {
    const char* rel;
    int flags;
    int err;  // 0: opens, and the content is `content`
    const char* content;
  };
  const Case cases[] = {
      {"a.txt", 0, 0, "alpha"},         {"link.txt", 0, 0, "alpha"},
      {"linkdir/b.txt", 0, 0, "beta"},  {"linkdir/../a.txt", 0, 0, "alpha"},  // ".." from where the link leads
      {"sub/up.txt", 0, 0, "alpha"},    {"sub/chain", 0, 0, "alpha"},
      {"abs.txt", 0, 0, "alpha"},       {"link.txt", O_NOFOLLOW, ELOOP, ""},
      {"escape.txt", 0, EXDEV, ""},     {"absout.txt", 0, EXDEV, ""},
      {"../outside.txt", 0, EXDEV, ""}, {"sub/../../outside.txt", 0, EXDEV, ""},
      {"/etc/hostname", 0, EXDEV, ""},  {"loop1", 0, ELOOP, ""},
      {"dangling", 0, ENOENT, ""},      {"a.txt/x", 0, ENOTDIR, ""},
  };
  for (const auto& [name, open] : kBeneathOpeners) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.rel);
      auto fd = open(*beneath_, c.rel, O_RDONLY | O_NONBLOCK | c.flags);
      if (c.err != 0) {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().errnum, c.err) << fd.error().message;
        continue;
      }
      ASSERT_TRUE(fd) << fd.error().message;
      auto text = ReadBounded(fd->get(), 1000);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.content);
    }
    // Here the walk runs out of components with nothing held, and reopens the handle's own
    // directory as ".".
    auto self = open(*beneath_, "sub/..", O_PATH | O_DIRECTORY);
    ASSERT_TRUE(self) << name;
    struct stat st{};
    ASSERT_EQ(::fstat(self->get(), &st), 0);
    EXPECT_EQ(std::pair(st.st_dev, st.st_ino), Identity("."));
  }
}

// The pid is spelled out because /proc/self is a link, which Open would refuse. The three paths
// put the link in the middle, before a trailing "." and at the end.
TEST(DirHandleProc, LinksNamingKernelObjectsAreRefused) {
  // In /proc/<pid>, "root", "cwd" and "exe" are links whose text is a path
  // but which lead to the object itself, wherever it is.
  auto proc = DirHandle::Open("/proc/" + std::to_string(::getpid()), Links::kBeneath);
  ASSERT_TRUE(proc) << proc.error().message;
  for (const auto& [name, open] : kBeneathOpeners) {
    for (const char* rel : {"root/etc/hostname", "cwd/.", "exe"}) {
      auto fd = open(*proc, rel, O_RDONLY | O_NONBLOCK);
      ASSERT_FALSE(fd) << name << " " << rel;
      EXPECT_EQ(fd.error().errnum, ELOOP) << name << " " << rel;
    }
    // An ordinary entry still opens, so the refusal concerns links on /proc and not the filesystem
    // as a whole.
    EXPECT_TRUE(open(*proc, "status", O_RDONLY)) << name;
  }
}

// Followed, "sub/chain" becomes "sub/../link.txt" and then "sub/../a.txt", so the placement is the
// root and "a.txt". "linkdir/new.txt" succeeds although no such file exists: a missing last name
// is a valid place for a new entry.
TEST_F(BeneathTree, LocatePlacesWhatAWriteThroughALinkChanges) {
  struct Case {
    const char* rel;
    bool follow_last;
    int err;
    const char* dir;  // the directory placed, relative to the root
    const char* name;
  };
  const Case cases[] = {
      {"a.txt", true, 0, ".", "a.txt"},
      {"sub/chain", true, 0, ".", "a.txt"},
      {"sub/chain", false, 0, "sub", "chain"},
      {"linkdir/b.txt", true, 0, "sub", "b.txt"},
      {"linkdir/new.txt", true, 0, "sub", "new.txt"},
      {"escape.txt", false, 0, ".", "escape.txt"},
      {"escape.txt", true, EXDEV, "", ""},
      {"absout.txt", true, EXDEV, "", ""},
      {"loop1", true, ELOOP, "", ""},
      {"dangling", true, ENOENT, "", ""},  // its directory is missing
      {"no/such.txt", false, ENOENT, "", ""},
      {".", true, EISDIR, "", ""},
      {"sub/..", false, EISDIR, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + (c.follow_last ? " followed" : ""));
    // No mode for new directories is given, so nothing is created. This table must run before the
    // calls below, which make the directory whose absence "dangling" relies on here.
    auto place = beneath_->Locate(c.rel, c.follow_last);
    if (c.err != 0) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().errnum, c.err) << place.error().message;
      continue;
    }
    ASSERT_TRUE(place) << place.error().message;
    struct stat st{};
    ASSERT_EQ(::fstat(place->dir.get(), &st), 0);
    EXPECT_EQ(std::pair(st.st_dev, st.st_ino), Identity(c.dir));
    EXPECT_EQ(place->name, c.name);
  }

  // With directories made on the way: a dangling link's target directory,
  // and a chain of new ones.
  auto made = beneath_->Locate("dangling", true, 0755);
  // Only the directory is made; Locate returns the name "new.txt" without creating the file.
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->name, "new.txt");
  EXPECT_TRUE(fs::is_directory(real_ + "/made"));
  auto chain = beneath_->Locate("n1/n2/f.txt", false, 0700);
  ASSERT_TRUE(chain) << chain.error().message;
  // OpenDirectory recurses to make n1 before n2. Mode 0700 has no group or other bits for a usual
  // umask to clear, and the mask drops a set-group-ID bit that may be inherited from the parent.
  EXPECT_EQ(fs::status(real_ + "/n1/n2").permissions() & fs::perms::all, fs::perms::owner_all);
  struct stat st{};
  ASSERT_EQ(::fstat(chain->dir.get(), &st), 0);
  EXPECT_EQ(std::pair(st.st_dev, st.st_ino), Identity("n1/n2"));
}

}  // namespace
}  // namespace pelk::platform
