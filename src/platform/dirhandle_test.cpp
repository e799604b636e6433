#include "platform/dirhandle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/process.hpp"

namespace pelk::platform {
namespace {

namespace fs = std::filesystem;

// A directory "root" beside a file "outside.txt", with links and a FIFO in it.
class DirTree : public ::testing::Test {
 protected:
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
  std::optional<DirHandle> dir_;
};

using Opener = std::function<Result<ReadOnlyFile>(const DirHandle&, std::string_view)>;

// The kernel's openat2 and the component-wise fallback must agree on every path.
const std::pair<const char*, Opener> kOpeners[] = {
    {"openat2", [](const DirHandle& d, std::string_view rel) { return d.OpenFile(rel); }},
    {"components", [](const DirHandle& d, std::string_view rel) { return detail::OpenBeneathByComponents(d, rel); }},
};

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
  auto self = dir_->Lookup(".");
  auto info = dir_->Info();
  ASSERT_TRUE(self && info);
  EXPECT_TRUE(self->SameFile(*info));
  EXPECT_EQ(info->type, FileType::kDirectory);
}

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

}  // namespace
}  // namespace pelk::platform
