#pragma once
// Self-update: the release manifest, the once-a-day notice that a newer
// version exists, and `pelk upgrade`, which downloads the build for this
// platform, verifies its digest and swaps it for the running executable.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "platform/executable.hpp"

namespace pelk::update {

/// One published build: where its archive is and the archive's SHA-256.
struct Artifact {
  std::string url;
  std::string sha256;  ///< 64 hexadecimal digits, either case
};

/// The release manifest. An empty version means nothing is published.
struct Manifest {
  std::string product;
  std::string channel;
  std::string version;
  std::string released;
  std::map<std::string, Artifact> artifacts;  ///< by platform key ("linux/amd64")
};

/// Where releases come from and what they replace. Defaults() gives the
/// build's own values; tests point them at a local server.
struct Settings {
  std::string manifest_url;  ///< an HTTPS address
  std::string release_host;  ///< archives must come from https://<this>/, compared as written
  std::string ca_file;       ///< a PEM file of authorities to trust; empty: the system's
  std::string platform;      ///< the manifest's key for this build
  std::string executable;    ///< what is replaced; empty: the running program

  [[nodiscard]] static Settings Defaults();
};

/// The name of the once-a-day marker file in the data directory.
inline constexpr std::string_view kMarkerName = "last-update-check";

/// −1, 0 or 1 as version `a` is lower than, equal to or higher than `b`. The
/// part before the first "-" is compared numerically part by part ("1.10" is
/// higher than "1.9"; a missing or non-numeric part counts as 0); with equal
/// cores, a version with a suffix is a pre-release of the one without, and
/// two suffixes compare as bytes.
[[nodiscard]] int CompareVersions(std::string_view a, std::string_view b);

/// GETs the manifest with a 10-second limit on top of `stop`. Fails with
/// update.check_failed: CODE2-0001 when the request cannot be built,
/// CODE9-0001 when it cannot be sent or the body read, CODE7-0003 for a
/// status other than 200 or a body that is not a manifest.
[[nodiscard]] Result<Manifest> FetchManifest(std::stop_token stop, const Settings& settings);

/// The notice that a newer version is published, or empty. Asks at most once
/// a day: a marker in `data_dir` modified less than 24 hours ago means no
/// request; otherwise the marker is rewritten first, so even a failed check
/// is not repeated within the day. Every failure gives the empty text.
[[nodiscard]] std::string NotifyIfNewer(std::stop_token stop, const std::string& data_dir,
                                        const Settings& settings = Settings::Defaults());

/// Receives each progress text of an upgrade, already in the user's language.
using Progress = std::function<void(const std::string&)>;

/// Fetches the manifest and, when it names a newer version, downloads this
/// platform's archive from the release host (at most 200 MiB, `stop` the only
/// limit), checks its digest, extracts the executable and installs it.
/// Nothing is written next to the executable before the digest matched.
/// `rename` is the renaming step of the swap (a test seam).
[[nodiscard]] Result<void> Upgrade(std::stop_token stop, const Progress& progress,
                                   const Settings& settings = Settings::Defaults(),
                                   const platform::Renamer& rename = {});

/// The executable inside a release archive: a URL ending in ".zip" names a zip
/// archive whose first regular entry with base name "pelk.exe" or "pelk" is
/// taken; any other URL a gzip-compressed tar whose first regular file named
/// "pelk" is taken. A member over 200 MiB is refused rather than shortened.
/// Failures are CODE7-0002 update.bad_archive.
[[nodiscard]] Result<std::string> ExtractBinary(std::string_view bytes, std::string_view url);

/// Swaps `bytes` in for the executable of `settings` (links followed), keeping
/// the previous one as ".old" (platform::StagedExecutable: the path names a
/// complete program at every moment). The new build must be an ELF executable
/// for this machine (CODE7-0002 update.not_executable, nothing written) and,
/// written beside the old one, run `--version` to status 0 within 20 seconds
/// (CODE7-0002 update.does_not_run, the new file removed). Other failures are
/// CODE7-0002 update.swap_failed.
[[nodiscard]] Result<void> ReplaceExecutable(std::string_view bytes, const Settings& settings,
                                             const platform::Renamer& rename = {});

/// `pelk upgrade`: Upgrade with a 10-minute limit and Ctrl+C, each progress
/// text dimmed on its own line of standard output, an error through Errorf.
/// The exit status: 0 or 1.
[[nodiscard]] int CommandUpgrade(const Settings& settings = Settings::Defaults());

/// The line mode's update check: NotifyIfNewer on a thread of its own with a
/// time limit, handing its one answer over through a one-slot queue that the
/// prompt loop drains without waiting. Destroying it cancels the check and
/// joins the thread, so the check never outlives its owner.
class BackgroundNotice {
 public:
  BackgroundNotice(std::string data_dir, std::chrono::nanoseconds limit, Settings settings = Settings::Defaults());
  ~BackgroundNotice();
  BackgroundNotice(const BackgroundNotice&) = delete;
  BackgroundNotice& operator=(const BackgroundNotice&) = delete;

  /// The notice once it has arrived, and only once; empty otherwise. Never blocks.
  [[nodiscard]] std::string Take();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pelk::update
