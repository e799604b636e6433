#pragma once
// Workspace settings: defaults that a checkout carries in its .pelk directory.
// settings.json is shared with the project, settings.local.json belongs to one
// checkout and overrides it key by key. The files come from whoever wrote the
// repository, so they are read defensively and validated strictly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::workspaceconfig {

/// The largest settings file that is read, in bytes.
inline constexpr std::size_t kMaxFileSize = 65536;

/// The layer a setting came from.
enum class Source { kNone, kShared, kLocal };
/// "shared", "local", or "" for kNone.
[[nodiscard]] std::string_view Name(Source source);

/// One optional setting.
template <typename T>
struct Option {
  T value{};
  bool set = false;  ///< present in some layer
  workspaceconfig::Source source = workspaceconfig::Source::kNone;
};

/// The merged settings, each validated and normalised.
struct Settings {
  Option<std::string> theme;                                ///< trimmed, lower-cased; not checked against the palettes
  Option<std::string> model;                                ///< trimmed
  Option<std::string> reasoning_effort;                     ///< "low", "medium", "high" or "max"
  Option<bool> plan;                                        ///< only ever true
  Option<int> max_turns;                                    ///< 1 to 100
  Option<std::string> sandbox;                              ///< "workspace-write", "read-only" or "off"
  Option<std::vector<std::string>> sandbox_writable_roots;  ///< absolute paths
  Option<bool> sandbox_network;
  Option<bool> checkpoints;

  /// True when no option is set.
  [[nodiscard]] bool Empty() const;
};

/// What Load found for one path.
enum class FileState { kUnchecked, kMissing, kLoaded, kInvalid };
/// "unchecked", "missing", "loaded" or "invalid".
[[nodiscard]] std::string_view Name(FileState state);

struct PathStatus {
  std::string path;  ///< absolute
  FileState state = FileState::kUnchecked;
};

/// The report of one Load: the three paths and the merged settings.
struct Report {
  PathStatus directory;  ///< <root>/.pelk
  PathStatus shared;     ///< <root>/.pelk/settings.json
  PathStatus local;      ///< <root>/.pelk/settings.local.json
  workspaceconfig::Settings settings;
};

/// Why loading failed. Every kind means "run without workspace settings".
enum class ErrorKind {
  kWorkspace,  ///< the workspace root could not be resolved or opened
  kRead,       ///< an examination, open or read failed for a reason other than absence
  kUnsafe,     ///< a link, special file, oversized file, or a file that changed under us
  kInvalid,    ///< the content is not acceptable settings JSON
};
/// "workspace", "read", "unsafe" or "invalid".
[[nodiscard]] std::string_view Name(ErrorKind kind);

struct LoadError {
  std::string path;  ///< the path the failure concerns; "<workspace>" for an empty workspace path
  ErrorKind kind = ErrorKind::kRead;
  pelk::Error cause;  ///< the underlying failure; for kInvalid, the decoding message

  /// "workspace settings <kind>: <path>" (not translated; the caller shows a
  /// catalogue notice instead).
  [[nodiscard]] std::string text() const;
};

/// What Load returns: the report is filled in every case, also on failure, so
/// its states tell which path failed.
struct Loaded {
  Report result;
  std::optional<LoadError> error;  ///< set when loading failed; the report's settings are then empty
};

/// Loads and merges the settings of the workspace at `workspace` (relative
/// paths are taken from the current directory; links are resolved). A missing
/// .pelk directory or settings file is not an error. Every lookup goes through
/// a handle on the workspace root that neither ".." nor a link can leave; the
/// files must be regular files of at most kMaxFileSize bytes that do not change
/// between examination, opening and reading. Any failure discards every
/// layer. Thread-compatible: touches only the files named.
[[nodiscard]] Loaded Load(std::string_view workspace);

namespace detail {
/// Points in the reading of one settings file, in order.
enum class Step {
  kExamined,  ///< looked up and accepted, not yet opened
  kOpened,    ///< opened, identities not yet compared
  kChecked,   ///< identities compared, not yet read
};
/// Called with the step and the file's path relative to the workspace root.
using StepHook = std::function<void(Step, std::string_view relative)>;
/// Load with a hook called at each step of each file, so tests can replace a
/// file at an exact point. Load is this with no hook.
[[nodiscard]] Loaded LoadWithHook(std::string_view workspace, const StepHook& hook);
}  // namespace detail

}  // namespace pelk::workspaceconfig
