/*
 * Creates the .pelk directory tree with its starter files under a directory and reports what was
 * new. CommandInit takes the current directory and prints the outcome, while InitPelkDirectory
 * does the work through one directory handle opened on the resolved root. Both helpers look a path
 * up first and create it only when it is missing, so a repeated run leaves existing directories
 * and files as they are. The first failure stops the sequence, and entries made before it remain.
 */
#include "cli/init.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "i18n/i18n.hpp"
#include "platform/dirhandle.hpp"
#include "platform/files.hpp"
#include "platform/terminal.hpp"
#include "session/session.hpp"
#include "tools/workspace.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;

Error Unsafe(const std::string& root, std::string_view relative) {
  return errdefs::New(codes::kConfig, T("init.unsafe", (std::filesystem::path(root) / relative).string()));
}

// Rebuilds the error from the cause's errno with the full path, because the handle's calls are
// given only the relative one.
Error OsFailure(const std::string& root, std::string_view relative, const Error& cause) {
  return errdefs::FromErrno((std::filesystem::path(root) / relative).string(), cause.errnum);
}

// True when the directory was made; an existing real directory is kept.
Result<bool> EnsureSafeDirectory(const platform::DirHandle& dir, const std::string& root, std::string_view relative) {
  auto info = dir.Lookup(relative);
  if (!info) {
    // Only ENOENT means "missing". Another lookup failure, such as a denied permission, is
    // reported and does not lead to an attempt to create.
    if (info.error().errnum != ENOENT) return std::unexpected(OsFailure(root, relative, info.error()));
    if (auto made = dir.MakeDirectory(relative, 0755); !made) {
      return std::unexpected(OsFailure(root, relative, made.error()));
    }
    return true;
  }
  if (info->type != platform::FileType::kDirectory) return std::unexpected(Unsafe(root, relative));
  return false;
}

// True when the file was made; an existing regular file is left untouched.
Result<bool> WriteSafeFileIfMissing(const platform::DirHandle& dir, const std::string& root, std::string_view relative,
                                    std::string_view bytes) {
  auto info = dir.Lookup(relative);
  if (info) {
    if (info->type != platform::FileType::kRegular) return std::unexpected(Unsafe(root, relative));
    return false;
  }
  if (info.error().errnum != ENOENT) return std::unexpected(OsFailure(root, relative, info.error()));
  auto file = dir.CreateFile(relative, 0644);
  if (!file) return std::unexpected(OsFailure(root, relative, file.error()));
  bool written = true;
  // write may take only part of the bytes, so the loop goes on from done. An interrupted call is
  // repeated; a result of zero or another error ends the loop as a failure.
  for (std::size_t done = 0; written && done < bytes.size();) {
    ssize_t n = ::write(file->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // close stands first in the condition so that it runs even after a failed write, and its own
  // failure counts because some file systems report write errors only then. release gives up
  // ownership, which prevents a second close.
  written = ::close(file->release()) == 0 && written;
  if (!written) {
    // errno is saved before the removal can overwrite it. The partial file has to go, since a
    // later run would find a regular file there and keep it.
    int err = errno;
    (void)dir.RemoveFile(relative);
    return std::unexpected(errdefs::FromErrno((std::filesystem::path(root) / relative).string(), err));
  }
  return true;
}

void Out(std::string_view text) { platform::WriteAll(STDOUT_FILENO, text); }

}  // namespace

Result<std::vector<std::string>> InitPelkDirectory(const std::string& dir) {
  std::error_code ec;
  // Resolves symbolic links and requires the directory to exist; the result is used both to open
  // the handle and to name paths in errors.
  const std::string root = std::filesystem::canonical(std::filesystem::absolute(dir), ec).string();
  if (ec) return std::unexpected(errdefs::FromErrno(dir, ec.value()));
  auto handle = platform::DirHandle::Open(root);
  if (!handle) return std::unexpected(errdefs::FromErrno(root, handle.error().errnum));
  std::vector<std::string> created;
  // The parent comes first because the other three are made inside it.
  for (std::string_view d : {".pelk", ".pelk/agents", ".pelk/commands", ".pelk/skills"}) {
    auto made = EnsureSafeDirectory(*handle, root, d);
    if (!made) return std::unexpected(std::move(made).error());
    if (*made) created.push_back(std::string(d) + "/");
  }
  // An empty JSON object is a valid settings file to start from. The ignore pattern applies to the
  // directory it lies in, so Git leaves .pelk/settings.local.json out.
  const std::pair<std::string_view, std::string_view> files[] = {{".pelk/settings.json", "{}\n"},
                                                                 {".pelk/.gitignore", "settings.local.json\n"}};
  for (auto [path, bytes] : files) {
    auto made = WriteSafeFileIfMissing(*handle, root, path, bytes);
    if (!made) return std::unexpected(std::move(made).error());
    if (*made) created.emplace_back(path);
  }
  return created;
}

int CommandInit(const std::vector<std::string>& args) {
  if (!args.empty()) {
    platform::WriteAll(STDERR_FILENO, T("init.usage") + "\n");
    return 2;
  }
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec || cwd.empty()) {
    platform::WriteAll(
        STDERR_FILENO,
        ui::StripUnsafeTerminalRunes(errdefs::New(codes::kUsage, T("tools.workspace_failed")).text()) + "\n");
    return 1;
  }
  auto created = InitPelkDirectory(cwd);
  if (!created) {
    platform::WriteAll(STDERR_FILENO, ui::StripUnsafeTerminalRunes(created.error().text()) + "\n");
    return 1;
  }
  // An empty list means that everything was already there, which counts as success. The path shown
  // contains the user's directory name, hence the stripping; the names printed below come from the
  // literals in InitPelkDirectory.
  if (created->empty()) {
    Out(ui::StripUnsafeTerminalRunes(T("init.exists", (std::filesystem::path(cwd) / ".pelk").string())) + "\n");
    return 0;
  }
  for (const std::string& path : *created) Out(T("init.created", path) + "\n");
  Out(T("init.next") + "\n");
  return 0;
}

}  // namespace pelk::cli
