// Installing and removing the user's global skills. An install copies into a
// temporary directory beside the target and renames it into place, so a
// failure at any step leaves nothing behind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/cleanup.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "skills/read.hpp"
#include "skills/skills.hpp"

namespace pelk::skills {
namespace {

namespace codes = errdefs::codes;

Error Coded(Code code, std::string_view key, const std::string& arg) { return errdefs::New(code, T(key, arg)); }
Error CodedWith(Code code, std::string_view key, const std::string& arg, Error cause) {
  return errdefs::Wrap(code, T(key, arg), std::move(cause));
}

// Errors are dropped because this cleans up after a failure that is already being returned.
// remove_all deletes links themselves and does not follow them.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<std::vector<std::string>> SortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errdefs::ErrnoFailure(dir);
  platform::Cleanup close([d] { ::closedir(d); });
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; with errno cleared beforehand, its value
  // after the loop tells the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return errdefs::ErrnoFailure(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// `walked` is what CopyTree saw at this path. Comparing device and inode with the opened file
// refuses one that was exchanged between the look and the open.
Result<void> CopyFile(const std::string& from, const std::string& to, const struct stat& walked) {
  const std::string base = from.substr(from.rfind('/') + 1);
  platform::FileInfo seen;
  PELK_ASSIGN_OR_RETURN(platform::ReadOnlyFile in, detail::OpenRegular(from, &seen));
  if (seen.device != walked.st_dev || seen.inode != walked.st_ino) {
    return std::unexpected(Coded(codes::kSkillInvalid, "skills.source_invalid", from));
  }
  // Keeps whether the file is executable and nothing else of the mode: 0755 becomes 0700 and 0644
  // becomes 0600, so the copy is for the owner alone.
  const mode_t mode = (walked.st_mode & 0111) != 0 ? 0700 : 0600;
  platform::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  auto failed = [&base](Error cause) {
    return std::unexpected(CodedWith(codes::kWriteFailed, "skills.install_file_failed", base, std::move(cause)));
  };
  if (!out) return failed(errdefs::FromErrno(to, errno));
  for (;;) {
    auto piece = in.ReadUpTo(std::size_t{64} * 1024);
    if (!piece) return std::unexpected(CodedWith(codes::kSkillRead, "skills.read_failed", from, piece.error()));
    if (piece->empty()) break;
    std::string_view rest = *piece;
    // write may take fewer bytes than offered, so the loop goes on with the remainder; an
    // interrupted call is repeated with the same bytes.
    while (!rest.empty()) {
      const ssize_t n = ::write(out.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errdefs::FromErrno(to, errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Closed by hand because some filesystems report a failed write no earlier than at close.
  // release() gives up the descriptor first, so the destructor does not close it a second time.
  if (::close(out.release()) != 0) return failed(errdefs::FromErrno(to, errno));
  return {};
}

// Copies the tree below `dir` (its path `rel` below the skill directory)
// into the same place below `copy`.
Result<void> CopyTree(const std::string& skill_dir, const std::string& rel, const std::string& copy) {
  // `rel` is empty for the top call and grows by one component with each level; the copy uses the
  // same relative path. A failure leaves a partial copy for Add to remove.
  const std::string dir = rel.empty() ? skill_dir : skill_dir + "/" + rel;
  auto names = SortedEntries(dir);
  if (!names) return std::unexpected(CodedWith(codes::kSkillRead, "skills.read_failed", dir, names.error()));
  for (const std::string& name : *names) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    const std::string path = skill_dir + "/" + sub;
    // SortedEntries already drops ".." and a directory entry holds no slash; this repeats the rule
    // that `sub` stays below the skill directory.
    if (name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(CodedWith(codes::kSkillInvalid, "skills.source_invalid", path,
                                       errdefs::Plain("path escaped skill directory")));
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(CodedWith(codes::kSkillRead, "skills.read_failed", path, errdefs::FromErrno(path, errno)));
    }
    // One link anywhere in the tree fails the whole install; it is neither followed nor skipped.
    if (S_ISLNK(st.st_mode)) return std::unexpected(Coded(codes::kSkillInvalid, "skills.symlink_rejected", path));
    if (S_ISDIR(st.st_mode)) {
      // The directory must exist before its contents are copied. Mode 0700 keeps it writable for
      // that, whatever mode the source has.
      if (::mkdir((copy + "/" + sub).c_str(), 0700) != 0) {
        return std::unexpected(
            CodedWith(codes::kWriteFailed, "skills.install_file_failed", sub, errdefs::FromErrno(sub, errno)));
      }
      PELK_TRY(CopyTree(skill_dir, sub, copy));
    } else if (S_ISREG(st.st_mode)) {
      PELK_TRY(CopyFile(path, copy + "/" + sub, st));
    } else {
      return std::unexpected(Coded(codes::kSkillInvalid, "skills.special_file_rejected", path));
    }
  }
  return {};
}

}  // namespace

// The source is checked before the destination is touched, and the installed copy is checked again
// at the end. The skill returned describes the copy, so its path lies in the destination.
Result<Skill> Add(std::string_view source, const std::string& destination) {
  const std::string given(i18n::TrimUnicodeSpace(source));
  if (given.empty()) return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.add_source_required")));
  const std::optional<std::string> abs = detail::Absolute(given);
  if (!abs) return std::unexpected(Coded(codes::kSkillRead, "skills.read_failed", given));
  struct stat st{};
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(Coded(codes::kSkillNotFound, "skills.source_not_found", given));
    return std::unexpected(CodedWith(codes::kSkillRead, "skills.read_failed", *abs, errdefs::FromErrno(*abs, errno)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(Coded(codes::kSkillInvalid, "skills.symlink_rejected", *abs));
  // Either the skill directory or its SKILL.md may be given. For "/a/foo/SKILL.md" the directory
  // becomes "/a/foo", and everything in it is installed, not just the one file.
  std::string skill_dir = *abs, skill_file = *abs + "/SKILL.md";
  if (!S_ISDIR(st.st_mode)) {
    if (abs->substr(abs->rfind('/') + 1) != "SKILL.md") {
      return std::unexpected(Coded(codes::kSkillInvalid, "skills.source_invalid", *abs));
    }
    skill_dir = platform::DirName(*abs);
    skill_file = *abs;
  }
  PELK_ASSIGN_OR_RETURN(Invocation checked, Validate(skill_file, Source::kGlobal));
  const std::string name = checked.skill.name;
  if (i18n::TrimSpace(destination).empty()) {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.destination_required")));
  }
  if (auto made = platform::MakeDirs(destination, 0700); !made) {
    return std::unexpected(CodedWith(codes::kWriteFailed, "skills.install_failed", name, made.error()));
  }
  // `name` has passed ValidName, so the target is a direct child of the destination.
  const std::string target = destination + "/" + name;
  if (::lstat(target.c_str(), &st) == 0)
    return std::unexpected(Coded(codes::kSkillExists, "skills.already_exists", name));
  if (errno != ENOENT) {
    return std::unexpected(
        CodedWith(codes::kWriteFailed, "skills.install_failed", name, errdefs::FromErrno(target, errno)));
  }
  // Made inside the destination because rename cannot cross filesystems. mkdtemp writes the final
  // name into `temp` itself. The leading dot is no valid skill name, so a half-made copy cannot be
  // listed as a skill.
  std::string temp = destination + "/.skill-install-XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) {
    return std::unexpected(
        CodedWith(codes::kWriteFailed, "skills.install_failed", name, errdefs::FromErrno(destination, errno)));
  }
  bool renamed = false;
  // Runs on every return from here on and removes the temporary directory until `renamed` is set.
  platform::Cleanup drop([&] {
    if (!renamed) RemoveTree(temp);
  });
  PELK_TRY(CopyTree(skill_dir, "", temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The lstat below would overwrite errno, so it is saved first. If the target exists now,
    // another install may have put it there meanwhile, and the error says so.
    const int e = errno;
    if (::lstat(target.c_str(), &st) == 0)
      return std::unexpected(Coded(codes::kSkillExists, "skills.already_exists", name));
    return std::unexpected(
        CodedWith(codes::kWriteFailed, "skills.install_failed", name, errdefs::FromErrno(target, e)));
  }
  renamed = true;
  // The source can change between the first check and the copy, so the result is validated in its
  // new place. By now the cleanup above no longer applies, hence the removal by hand.
  auto installed = Validate(target + "/SKILL.md", Source::kGlobal);
  if (!installed) {
    RemoveTree(target);
    return std::unexpected(std::move(installed).error());
  }
  return std::move(installed->skill);
}

Result<void> Remove(std::string_view name, const std::string& destination) {
  const std::string trimmed(i18n::TrimUnicodeSpace(name));
  // Refuses "", ".." and "a/b" before the name is joined to a path that will be deleted. Unlike
  // Catalog::Get it does not fold case, so "Foo" is an error.
  if (!ValidName(trimmed)) return std::unexpected(Coded(codes::kSkillInvalid, "skills.remove_name_invalid", trimmed));
  if (i18n::TrimSpace(destination).empty()) {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.destination_required")));
  }
  const std::string target = destination + "/" + trimmed;
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(Coded(codes::kSkillNotFound, "skills.not_found", trimmed));
    return std::unexpected(
        CodedWith(codes::kWriteFailed, "skills.remove_failed", trimmed, errdefs::FromErrno(target, errno)));
  }
  std::error_code ec;
  // Entries are deleted one at a time, so an error can leave part of the skill behind. If the
  // target is a link, the link goes and what it points to stays.
  std::filesystem::remove_all(target, ec);
  if (ec) {
    return std::unexpected(
        CodedWith(codes::kWriteFailed, "skills.remove_failed", trimmed, errdefs::FromErrno(target, ec.value())));
  }
  return {};
}

}  // namespace pelk::skills
