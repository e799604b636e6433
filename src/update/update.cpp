/*
 * Looks up the published version in a release manifest and, on request, installs it. FetchManifest
 * is the first step of both paths: NotifyIfNewer reduces its result to one line of text or
 * nothing, while Upgrade continues through Download, ExtractBinary and ReplaceExecutable. The
 * order there matters: origin before download, digest before unpacking, trial run before
 * installation. Failures travel as Result values, and exceptions from JSON decoding are converted
 * inside FetchManifest. CommandUpgrade runs the upgrade in the foreground, whereas
 * BackgroundNotice runs the check on a worker thread that hands its text over through a slot
 * guarded by a mutex.
 */
#include "update/update.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "api/client.hpp"
#include "api/http.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "pelk/version.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "platform/terminal.hpp"
#include "proctree/deadline.hpp"
#include "proctree/proctree.hpp"
#include "ui/ansi.hpp"

#ifndef PELK_UPDATE_MANIFEST_URL
#error "PELK_UPDATE_MANIFEST_URL must be defined by the build"
#endif
#ifndef PELK_RELEASE_HOST
#error "PELK_RELEASE_HOST must be defined by the build"
#endif

namespace pelk::update {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace codes = errdefs::codes;
namespace fs = std::filesystem;

// One budget for the whole exchange: sending the request and reading the body draw on the same 10
// seconds.
constexpr auto kManifestTimeout = 10s;
constexpr auto kUpgradeTimeout = 10min;
constexpr auto kCheckInterval = std::chrono::hours(24);
// 1 MiB, or 1,048,576 bytes, passed to ReadAll as the bound on the manifest body.
constexpr std::size_t kManifestLimit = 1u << 20;
constexpr std::size_t kDownloadLimit = 200u << 20;
// SHA-256 yields 32 bytes, each written as two hexadecimal digits.
constexpr std::size_t kDigestLength = 64;
// How long the new build may take to print its version before it is refused.
constexpr auto kTrialTimeout = 20s;

std::string UserAgent() { return std::string(kUserAgent); }

// Versions and texts from the manifest reach the terminal in messages.
std::string Safe(std::string_view text) { return ui::StripUnsafeTerminalRunes(text); }

// The staged build starts, prints its version and ends with status 0 in time.
bool RunsVersion(const std::string& staged) {
  // A build that cannot even be started counts as one that does not run.
  auto job = proctree::Job::Start({.program = staged, .args = {"--version"}});
  if (!job) return false;
  // The empty stop token means that only the 20 seconds can end the wait early.
  proctree::Deadline deadline({}, kTrialTimeout);
  std::optional<proctree::Exit> ended = job->Wait(deadline.token());
  if (!ended) {
    // No exit status arrived before the deadline, so the process may still be running and is ended
    // before the build is refused.
    job->Terminate();
    return false;
  }
  return ended->code == 0 && !ended->error;
}

// Both views point into the string given to SplitUrl, which must outlive them.
struct UrlParts {
  std::string_view scheme, authority;
};

// The scheme and authority exactly as written. nullopt for text that is not
// an absolute URL: no scheme, no "//", or white space and control characters.
std::optional<UrlParts> SplitUrl(std::string_view url) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  return UrlParts{url.substr(0, colon), rest.substr(0, rest.find_first_of("/?#"))};
}

api::HttpTransport Transport(const Settings& settings) {
  api::HttpSettings http;
  http.ca_file = settings.ca_file;
  return api::HttpTransport(http);
}

api::HttpRequest Get(std::string url) {
  return api::HttpRequest{.url = std::move(url), .headers = {{"User-Agent", UserAgent()}}};
}

// A text field of the manifest: absent or null is empty, another type an error.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // Throws for a number, list or other non-string value; FetchManifest catches it and reports that
  // the body is not a manifest.
  return it->get<std::string>();
}

// Unknown keys are ignored and absent ones leave empty fields. Wrong types throw, so this must be
// called where exceptions are caught, as FetchManifest does.
Manifest DecodeManifest(const json& j) {
  Manifest m;
  // A body of plain null decodes to an empty manifest, which callers treat as nothing published.
  if (j.is_null()) return m;
  if (!j.is_object()) throw std::invalid_argument("the manifest is not a JSON object");
  m.product = Text(j, "product");
  m.channel = Text(j, "channel");
  m.version = Text(j, "version");
  m.released = Text(j, "released");
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("artifacts is not a JSON object");
    for (const auto& [key, value] : it->items()) {
      Artifact a;
      // A null artifact is still entered under its key, with an empty URL; Upgrade answers that
      // the same way as a missing key.
      if (!value.is_null()) {
        if (!value.is_object()) throw std::invalid_argument("an artifact is not a JSON object");
        a.url = Text(value, "url");
        a.sha256 = Text(value, "sha256");
      }
      m.artifacts[key] = std::move(a);
    }
  }
  return m;
}

// A version part as a decimal integer; anything else counts as 0.
std::int64_t Part(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12a" counts as 0, not 12. A value too large for 64 bits
  // sets ec and counts as 0 as well.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '-') return 0;
  return value;
}

// Returns at least one part: "1.10.2" gives "1", "10" and "2", and an empty text gives one empty
// part. The parts are views into the caller's text.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    // When no separator is left, at is npos and substr takes all that remains as the last part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Error DownloadFailed(Code code) { return errdefs::New(code, T("update.download_failed")); }
Error DownloadFailed(Code code, Error cause) {
  return errdefs::Wrap(code, T("update.download_failed"), std::move(cause));
}

// The code tells the failures apart: kUnreachable when sending or reading fails, kUpdateFailed for
// a malformed URL or a status other than 200. The bytes are not verified here; Upgrade compares
// their digest.
Result<std::string> Download(std::stop_token stop, const Settings& settings, const std::string& url) {
  if (!SplitUrl(url)) return std::unexpected(DownloadFailed(codes::kUpdateFailed, errdefs::Plain("invalid URL")));
  api::HttpTransport http = Transport(settings);
  auto response = http.Send(Get(url), stop);
  if (!response) return std::unexpected(DownloadFailed(codes::kUnreachable, std::move(response).error()));
  if (response->status() != 200) return std::unexpected(DownloadFailed(codes::kUpdateFailed));
  auto bytes = response->ReadAll(kDownloadLimit, stop);
  if (!bytes) return std::unexpected(DownloadFailed(codes::kUnreachable, std::move(bytes).error()));
  return std::move(*bytes);
}

}  // namespace

Settings Settings::Defaults() {
  // The fields left out, ca_file and executable, stay empty, which selects the system's
  // authorities and the running program.
  return Settings{.manifest_url = PELK_UPDATE_MANIFEST_URL,
                  .release_host = PELK_RELEASE_HOST,
                  .platform = std::string(platform::BuildPlatform())};
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    // Only the first dash separates, so "1.2.0-rc-1" has the core "1.2.0" and the suffix "rc-1".
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair(v, std::string_view());
    return std::pair(v.substr(0, dash), v.substr(dash + 1));
  };
  auto [core_a, suffix_a] = split(a);
  auto [core_b, suffix_b] = split(b);
  const auto parts_a = Split(core_a, '.');
  const auto parts_b = Split(core_b, '.');
  // Runs to the longer list and fills the shorter one with zeros: "2.0" equals "2.0.0" but is
  // lower than "2.0.1", where the third parts are 0 and 1.
  for (std::size_t i = 0; i < std::max(parts_a.size(), parts_b.size()); ++i) {
    std::int64_t x = i < parts_a.size() ? Part(parts_a[i]) : 0;
    std::int64_t y = i < parts_b.size() ? Part(parts_b[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (suffix_a == suffix_b) return 0;
  // The cores are equal and the suffixes differ here, so at most one is empty, and the version
  // without a suffix is the higher: "1.2.0" against "1.2.0-rc1" gives 1.
  if (suffix_a.empty()) return 1;
  if (suffix_b.empty()) return -1;
  // Byte order, not numeric order: "rc10" is lower than "rc9" because '1' sorts before '9'.
  return suffix_a < suffix_b ? -1 : 1;
}

Result<Manifest> FetchManifest(std::stop_token stop, const Settings& settings) {
  auto failed = [](Code code) { return std::unexpected(errdefs::New(code, T("update.check_failed"))); };
  auto failed_by = [](Code code, Error cause) {
    return std::unexpected(errdefs::Wrap(code, T("update.check_failed"), std::move(cause)));
  };
  if (!SplitUrl(settings.manifest_url)) return failed_by(codes::kInternal, errdefs::Plain("invalid manifest URL"));
  // Linked to the caller's stop, so a cancelled caller or the elapsed time ends the request,
  // whichever comes first.
  proctree::Deadline deadline(stop, kManifestTimeout);
  api::HttpTransport http = Transport(settings);
  auto response = http.Send(Get(settings.manifest_url), deadline.token());
  if (!response) return failed_by(codes::kUnreachable, std::move(response).error());
  if (response->status() != 200) return failed(codes::kUpdateNone);
  auto body = response->ReadAll(kManifestLimit, deadline.token());
  if (!body) return failed_by(codes::kUnreachable, std::move(body).error());
  try {
    // Parsing and decoding both report bad input by throwing, so they share one try block and no
    // exception of theirs reaches the caller.
    return DecodeManifest(json::parse(*body));
  } catch (const std::exception& e) {
    return failed_by(codes::kUpdateNone, errdefs::Plain(e.what()));
  }
}

std::string NotifyIfNewer(std::stop_token stop, const std::string& data_dir, const Settings& settings) {
  const std::string marker = data_dir + "/" + std::string(kMarkerName);
  std::error_code ec;
  const auto modified = fs::last_write_time(marker, ec);
  // A marker that is missing or cannot be read sets ec, and the check then goes ahead as if none
  // had been made.
  if (!ec && fs::file_time_type::clock::now() - modified < kCheckInterval) return {};
  // Written before asking, so that a check that fails is not repeated today.
  (void)platform::WriteFileAtomic(marker, i18n::RFC3339Nano(std::chrono::system_clock::now()),
                                  "." + std::string(kMarkerName) + "-", 0600);
  auto manifest = FetchManifest(stop, settings);
  if (!manifest || manifest->version.empty()) return {};
  // The running version is on the left, so 0 or 1 means that the published one is equal or older
  // and there is nothing to announce.
  if (CompareVersions(api::kVersion, manifest->version) >= 0) return {};
  return T("update.available", Safe(manifest->version));
}

Result<void> Upgrade(std::stop_token stop, const Progress& progress, const Settings& settings,
                     const platform::Renamer& rename) {
  auto manifest = FetchManifest(stop, settings);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (manifest->version.empty()) {
    return std::unexpected(errdefs::New(codes::kUpdateNone, T("update.none_published")));
  }
  // The cleaned text is for display only; the comparison below uses the version as published.
  const std::string version = Safe(manifest->version);
  if (CompareVersions(api::kVersion, manifest->version) >= 0) {
    progress(T("update.already_current", std::string(api::kVersion)));
    return {};
  }
  auto artifact = manifest->artifacts.find(settings.platform);
  // An entry without a URL is as useless as no entry, so both report that there is no build for
  // this platform.
  if (artifact == manifest->artifacts.end() || artifact->second.url.empty()) {
    return std::unexpected(errdefs::New(codes::kNoArtifact, T("update.no_artifact", settings.platform)));
  }
  const Artifact& build = artifact->second;
  // Checked before anything is downloaded. The authority is compared as
  // written: a port or a change of letter case is another origin.
  auto parts = SplitUrl(build.url);
  // Only the digest's length is tested here. Sixty-four characters that are not hexadecimal pass
  // this test but can never equal a computed digest.
  if (!parts || parts->scheme != "https" || parts->authority != settings.release_host ||
      build.sha256.size() != kDigestLength) {
    return std::unexpected(errdefs::New(codes::kUpdateFailed, T("update.bad_artifact_url")));
  }
  progress(T("update.downloading", version));
  auto bytes = Download(stop, settings, build.url);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The manifest may write its digest in either case, so it is lowered before the exact
  // comparison. This stands before ExtractBinary so that bytes which do not match are never
  // unpacked.
  if (platform::Sha256Hex(*bytes) != i18n::ToLowerASCII(build.sha256)) {
    return std::unexpected(errdefs::New(codes::kUpdateFailed, T("update.checksum_mismatch")));
  }
  auto executable = ExtractBinary(*bytes, build.url);
  if (!executable) return std::unexpected(std::move(executable).error());
  // The executable is now a string of its own, so the archive, up to 200 MiB, can go before the
  // swap. Clearing alone would keep the capacity, hence the request to shrink.
  bytes->clear();
  bytes->shrink_to_fit();
  PELK_TRY(ReplaceExecutable(*executable, settings, rename));
  progress(T("update.done", version));
  return {};
}

Result<void> ReplaceExecutable(std::string_view bytes, const Settings& settings, const platform::Renamer& rename) {
  auto failed = [](Error cause) {
    return std::unexpected(errdefs::Wrap(codes::kUpdateFailed, T("update.swap_failed"), std::move(cause)));
  };
  // A digest only says the file is the one published: an empty or broken
  // build published by mistake would otherwise leave the user without pelk.
  if (!platform::IsNativeExecutable(bytes)) {
    return std::unexpected(errdefs::New(codes::kUpdateFailed, T("update.not_executable")));
  }
  std::string path = settings.executable;
  if (path.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return failed(std::move(running).error());
    path = std::move(*running);
  }
  std::error_code ec;
  // Resolving links makes the swap act on the real file, not on a link that points to it. If
  // resolution fails, the path is used as it was.
  if (fs::path resolved = fs::canonical(path, ec); !ec) path = resolved.string();
  auto staged = platform::StagedExecutable::Write(path, bytes);
  if (!staged) return failed(std::move(staged).error());
  // Runs the staged file before Install, while the old executable is still in place, so a build
  // that fails the trial leaves the installation untouched.
  if (!RunsVersion(staged->staged())) {
    return std::unexpected(errdefs::New(codes::kUpdateFailed, T("update.does_not_run")));
  }
  auto installed = staged->Install(rename);
  if (!installed) return failed(std::move(installed).error());
  return {};
}

int CommandUpgrade(const Settings& settings) {
  // The 10 minutes cover the manifest and the download through this token; the later steps do not
  // take it.
  proctree::Deadline deadline({}, kUpgradeTimeout);
  auto upgraded = Upgrade(
      deadline.token(), [](const std::string& text) { platform::WriteAll(STDOUT_FILENO, ui::Dim(text) + "\n"); },
      settings);
  if (!upgraded) {
    ui::Errorf(upgraded.error().text());
    return 1;
  }
  return 0;
}

struct BackgroundNotice::State {
  std::mutex mu;
  std::optional<std::string> slot;  // guarded by mu: the answer until taken
  std::jthread worker;              // last: joined before the slot goes
};

BackgroundNotice::BackgroundNotice(std::string data_dir, std::chrono::nanoseconds limit, Settings settings)
    : state_(std::make_unique<State>()) {
  // The worker captures this raw pointer. It stays valid because State is on the heap and its
  // worker member is joined before the other members are destroyed.
  State* state = state_.get();
  try {
    state->worker =
        std::jthread([state, dir = std::move(data_dir), limit, settings = std::move(settings)](std::stop_token stop) {
          proctree::Deadline deadline(stop, limit);
          std::string notice = NotifyIfNewer(deadline.token(), dir, settings);
          if (notice.empty()) return;
          // Locked only after the network work is done, so Take contends for no more than the
          // moment of storing the text.
          std::lock_guard lock(state->mu);
          state->slot = std::move(notice);
        });
  } catch (const std::system_error&) {
    // No thread to spare: the session goes on without the notice.
  }
}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
BackgroundNotice::~BackgroundNotice() = default;

std::string BackgroundNotice::Take() {
  std::lock_guard lock(state_->mu);
  std::string notice = std::move(state_->slot).value_or(std::string());
  // Moving the text out leaves the optional engaged, so it is reset to make later calls return an
  // empty string.
  state_->slot.reset();
  return notice;
}

}  // namespace pelk::update
