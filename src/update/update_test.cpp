/*
 * Tests the updater against an HTTPS server on localhost and executables in temporary directories.
 * A Release serves a manifest that points at an archive on the same server; Upgrade fetches both,
 * and the tests then compare the error, the progress lines, the requests the server saw and the
 * files left on disk. Archive reading and the swap of the executable are also driven directly, so
 * that odd bytes and a failing rename can be fed in. The notice tests add a marker file whose
 * modification time decides whether the manifest is asked for. What the server answers must be set
 * up before the call under test.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/client.hpp"
#include "i18n/gofmt.hpp"
#include "support/archives.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"
#include "support/tls.hpp"

namespace pelk::update {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ArchiveMember;
using testing::HttpsServer;
using testing::TempDir;
using testing::TestAuthority;
namespace fs = std::filesystem;

// Longer than the 15 s limit that the background check gets below, so a slow check ends by itself
// before the test stops waiting for it.
constexpr auto kWait = 30s;
constexpr std::string_view kManifestPath = "/pelkcode/stable/latest.json";
// Plain text, not a program. The tests tell it from kNew by content, so the two must differ.
constexpr std::string_view kOld = "old build\n";

// A file that cannot be opened reads as an empty string. A missing file therefore shows up as a
// content mismatch, not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new build must be a program this machine runs that prints its version:
// the system's `true` is one. Bytes after the end of an ELF file change
// nothing when it runs, and tell the new file from any other.
const std::string kNew = ReadFile("/bin/true") + "\nnew build\n";

// The temporary stream is closed at the end of the statement, so the content is in the file when
// this returns. An existing file is truncated, and failures are not reported.
void WriteFile(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// Sorted because directory_iterator gives entries in no particular order. Directories and links
// count too, so a comparison with the full list catches any leftover.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since find would match it at each position.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A local release server and an executable to replace.
struct Release {
  // Members are built in the order they are declared: the server needs the authority, and exe
  // needs the install directory. Moving one above what it uses would read an object not yet built.
  TestAuthority authority;
  HttpsServer server{authority};
  TempDir install;
  std::string exe = install.Path() + "/pelk";
  Settings settings;

  Release() {
    // A newly created file has no execute bits, so the mode is set separately to make it look like
    // an installed program.
    WriteFile(exe, kOld);
    ::chmod(exe.c_str(), 0755);
    // The CA file is what makes the client accept the server's certificate. The release host
    // carries the port, because the port is part of what a download URL is matched against. The
    // platform is the key looked up under the manifest's artifacts.
    settings = Settings{.manifest_url = server.Origin() + std::string(kManifestPath),
                        .release_host = "localhost:" + std::to_string(server.Port()),
                        .ca_file = authority.ca_file(),
                        .platform = "linux/amd64",
                        .executable = exe};
  }

  void Publish(std::string_view version, const std::string& url, const std::string& sha256,
               std::string_view platform = "linux/amd64") {
    // The JSON library reads a brace list as an object when each element is a pair that starts
    // with a string. The extra braces around the platform entry thus make artifacts an object
    // keyed by platform, not an array.
    json manifest = {{"product", "pelk-code"},
                     {"channel", "stable"},
                     {"version", version},
                     {"released", "2026-01-02T03:04:05Z"},
                     {"artifacts", {{platform, {{"url", url}, {"sha256", sha256}}}}}};
    server.Serve(std::string(kManifestPath), {.body = manifest.dump()});
  }

  // Looks at the requests received, not at the answers, so a download that ended in 404 or 302
  // still counts.
  bool Downloaded(std::string_view path) const {
    for (const auto& r : server.Requests()) {
      if (r.path == path) return true;
    }
    return false;
  }
};

TEST(CompareVersions, OrdersCoresNumericallyAndPreReleasesFirst) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Some rows pin rules that are easy to break. A missing part counts as 0 (1.4 equals 1.4.0), and
  // so does a part that is not a number or does not fit in 64 bits, such as the twenty nines.
  // Pre-release tags compare as text: rc-2 comes after rc-10 because '2' sorts after '1'.
  const Case cases[] = {
      {"1.4.0", "1.4.1", -1},
      {"1.4.1", "1.4.0", 1},
      {"1.10.0", "1.9.9", 1},
      {"1.4", "1.4.0", 0},
      {"1.4.0-rc1", "1.4.0", -1},
      {"1.4.0", "1.4.0-rc1", 1},
      {"1.4.0-rc1", "1.4.0-rc2", -1},
      {"1.4.0-rc2", "1.4.0-rc2", 0},
      {"1.4.x", "1.4.0", 0},
      {"2", "1.99.99", 1},
      {"", "0.0.0", 0},
      {"1.4.0-rc-2", "1.4.0-rc-10", 1},
      {"99999999999999999999", "0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

PELK_THREADED_SUITE(Upgrade);
// Each row runs a whole upgrade. Fields left out describe a well-formed newer release, so a row
// names just what sets it apart.
TEST(Upgrade, AgainstALocalReleaseServer) {
  // The README comes first and both members sit in a folder, so the program has to be found by the
  // last part of its name and not by its position.
  const std::string tar = testing::TarGz({{.name = "pelk-9.9.9/README", .content = "read me\n"},
                                          {.name = "pelk-9.9.9/pelk", .content = std::string(kNew)}});
  struct Case {
    std::string what;
    std::string version = "9.9.9";
    std::string archive;
    std::string url = "{origin}/pelk.tar.gz";  // {origin} and {port} are filled in
    std::string digest;                        // empty: the archive's own
    std::string release_host;                  // empty: the server's
    int download_status = 200;
    std::string code;  // empty: success
    std::string message;
    // The complete list in order. A failure after the download has begun leaves the "Downloading"
    // line alone, and a refused manifest leaves nothing.
    std::vector<std::string> progress;
    // Whether the archive's path was requested at all. False shows that the decision was taken
    // from the manifest alone.
    bool downloaded = true;
  };
  // The rows with a changed scheme, host or user still lead to the same running server, so nothing
  // but the check of the URL can stop them. The oversized member has 200 << 20 = 209,715,200 zeros
  // and one byte of content, one byte above 200 MiB. The first row publishes api::kVersion but
  // expects the literal 1.4.0, so that text has to follow when the version changes.
  const std::vector<Case> cases = {
      {.what = "already current",
       .version = std::string(api::kVersion),
       .archive = tar,
       .progress = {"Already on the latest version (1.4.0)."},
       .downloaded = false},
      {.what = "newer, tar.gz, digest in upper case",
       .archive = tar,
       .digest = "UPPER",
       .progress = {"Downloading Pelk Code 9.9.9\u2026", "Updated to 9.9.9."}},
      {.what = "newer, zip holding folder/pelk",
       .archive = testing::Zip({{.name = "folder/", .type = ArchiveMember::Type::kDirectory},
                                {.name = "folder/pelk", .content = std::string(kNew)}}),
       .url = "{origin}/pelk.zip",
       .progress = {"Downloading Pelk Code 9.9.9\u2026", "Updated to 9.9.9."}},
      {.what = "newer, zip holding folder/pelk.exe",
       .archive = testing::Zip({{.name = "folder/pelk.exe", .content = std::string(kNew)}}),
       .url = "{origin}/pelk.zip",
       .progress = {"Downloading Pelk Code 9.9.9\u2026", "Updated to 9.9.9."}},
      {.what = "scheme in capitals",
       .archive = tar,
       .url = "HTTPS://localhost:{port}/pelk.tar.gz",
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "explicit port",
       .archive = tar,
       .release_host = "localhost",
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "another host",
       .archive = tar,
       .url = "https://127.0.0.1:{port}/pelk.tar.gz",
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "host in capitals",
       .archive = tar,
       .url = "https://LOCALHOST:{port}/pelk.tar.gz",
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "host named with a user",
       .archive = tar,
       .url = "https://me@localhost:{port}/pelk.tar.gz",
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "63-digit digest",
       .archive = tar,
       .digest = std::string(63, 'a'),
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "65-digit digest",
       .archive = tar,
       .digest = std::string(65, 'a'),
       .code = "CODE7-0002",
       .message = "The release manifest is invalid; refusing to download.",
       .downloaded = false},
      {.what = "digest mismatch",
       .archive = tar,
       .digest = testing::Sha256("something else"),
       .code = "CODE7-0002",
       .message = "The downloaded file failed its integrity check; nothing was installed.",
       .progress = {"Downloading Pelk Code 9.9.9\u2026"}},
      {.what = "tar.gz with only pelk.exe",
       .archive = testing::TarGz({{.name = "pelk.exe", .content = std::string(kNew)}}),
       .code = "CODE7-0002",
       .message = "The release archive is unreadable.",
       .progress = {"Downloading Pelk Code 9.9.9\u2026"}},
      {.what = "member over 200 MiB",
       .archive = testing::TarGz({{.name = "pelk", .content = "x", .zeros = 200u << 20}}),
       .code = "CODE7-0002",
       .message = "The release archive is unreadable.",
       .progress = {"Downloading Pelk Code 9.9.9\u2026"}},
      {.what = "download not found",
       .archive = tar,
       .download_status = 404,
       .code = "CODE7-0002",
       .message = "The download failed.",
       .progress = {"Downloading Pelk Code 9.9.9\u2026"}},
      {.what = "download redirected",
       .archive = tar,
       .download_status = 302,
       .code = "CODE7-0002",
       .message = "The download failed.",
       .progress = {"Downloading Pelk Code 9.9.9\u2026"}},
      {.what = "nothing published",
       .version = "",
       .archive = tar,
       .code = "CODE7-0003",
       .message = "No release is published yet.",
       .downloaded = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and directory for each row keep requests and files of one row out of the next.
    Release r;
    const std::string port = std::to_string(r.server.Port());
    // The server's port is known only once it runs, so the table holds placeholders that are
    // filled in here.
    const std::string url = Replace(Replace(c.url, "{origin}", r.server.Origin()), "{port}", port);
    std::string digest = c.digest.empty() ? testing::Sha256(c.archive) : c.digest;
    // "UPPER" is a marker, not a digest: the archive's real digest is computed again and put in
    // capitals. That row succeeds, which shows that the case of the hex digits does not matter.
    if (c.digest == "UPPER") {
      digest = testing::Sha256(c.archive);
      // The cast to unsigned char is needed because toupper is undefined for negative values, and
      // char may be signed.
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    const std::string archive_path = url.substr(url.rfind('/'));
    r.server.Serve(archive_path, {.status = c.download_status,
                                  .body = c.download_status == 200 ? c.archive : std::string(),
                                  .location = c.download_status == 302 ? "/elsewhere.tar.gz" : ""});
    // The redirect's target holds the right archive with the matching digest. If the redirect were
    // followed the upgrade would succeed, so the expected failure proves that it is not.
    r.server.Serve("/elsewhere.tar.gz", {.body = c.archive});
    r.Publish(c.version, url, digest);
    if (!c.release_host.empty()) r.settings.release_host = c.release_host;

    std::vector<std::string> progress;
    auto result = Upgrade({}, [&](const std::string& text) { progress.push_back(text); }, r.settings);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(r.Downloaded(archive_path), c.downloaded);
    // Being current already is a success that changes nothing, so an empty code alone does not
    // mean that a file was replaced.
    const bool installed = c.code.empty() && c.downloaded;
    if (c.code.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      // ASSERT and not EXPECT, because error() on a result with a value is undefined. It ends the
      // whole test, so later rows do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(ReadFile(r.exe), installed ? kNew : kOld);
    if (installed) {
      EXPECT_EQ(ReadFile(r.exe + ".old"), kOld);
      // The exact listing shows that no temporary file stays behind after a successful swap.
      EXPECT_EQ(Listing(r.install.Path()), (std::vector<std::string>{"pelk", "pelk.old"}));
      struct stat st{};
      ASSERT_EQ(::stat(r.exe.c_str(), &st), 0);
      EXPECT_NE(st.st_mode & 0100, 0u) << "the new executable can be run";
    } else {
      EXPECT_EQ(Listing(r.install.Path()), std::vector<std::string>{"pelk"}) << "nothing written beside it";
    }
    // Covers the manifest request and the archive request alike.
    for (const auto& request : r.server.Requests()) EXPECT_EQ(request.user_agent, "pelk-code/1.4.0");
  }
}

TEST(Upgrade, ManifestFailuresAndMissingBuilds) {
  struct Case {
    std::string what;
    HttpsServer::Answer manifest;
    std::string code, message;
  };
  // The url and digest here are malformed but belong to another platform. The expected error is
  // the missing build, so entries for other platforms must not make the manifest invalid.
  const std::string no_build =
      json{{"version", "9.9.9"}, {"artifacts", {{"other/arch", {{"url", "x"}, {"sha256", "y"}}}}}}.dump();
  // An unreadable manifest and an unpublished release share the code CODE7-0003. The message is
  // what tells them apart, so both are compared.
  const Case cases[] = {
      {"manifest missing", {.status = 404}, "CODE7-0003", "Could not check for updates."},
      {"manifest not JSON", {.body = "{\"version\": "}, "CODE7-0003", "Could not check for updates."},
      {"manifest of the wrong shape", {.body = R"({"version": 9})"}, "CODE7-0003", "Could not check for updates."},
      {"manifest without a build here", {.body = no_build}, "CODE8-0001", "No build is published for linux/amd64."},
      {"manifest a JSON null", {.body = "null"}, "CODE7-0003", "No release is published yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release r;
    // Served directly and not through Publish, which can write only well-formed manifests.
    r.server.Serve(std::string(kManifestPath), c.manifest);
    auto result = Upgrade({}, [](const std::string&) {}, r.settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(ReadFile(r.exe), kOld);
  }

  Release unreachable;
  // Nothing is expected to listen on port 1, so the connection itself fails. That gives
  // CODE9-0001, unlike the 404 above, where the server did answer.
  unreachable.settings.manifest_url = "https://127.0.0.1:1/pelkcode/stable/latest.json";
  auto result = Upgrade({}, [](const std::string&) {}, unreachable.settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "CODE9-0001 \u00b7 Could not check for updates.");

  Release untrusted;
  // The url and digest are invalid on purpose. Were the manifest read in spite of the unknown
  // authority, the upgrade would fail with the code for an invalid manifest instead.
  untrusted.Publish("9.9.9", "x", "y");
  untrusted.settings.ca_file.clear();  // the system's authorities do not know the test's
  result = Upgrade({}, [](const std::string&) {}, untrusted.settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "CODE9-0001");
}

TEST(ExtractBinary, TakesTheFirstRegularFileOfTheRightName) {
  struct Case {
    std::string what;
    std::string bytes, url;
    std::optional<std::string> want;  // nothing: unreadable
  };
  // The URL's ending picks the format and the bytes do not: .zip means zip, and anything else
  // means tar.gz, even "download?id=3". Bytes of the other format are therefore unreadable. A zip
  // may hold pelk.exe, while the Upgrade table shows that a tar.gz with nothing but pelk.exe is
  // refused.
  const Case cases[] = {
      {"tar.gz: links and directories named pelk are passed over",
       testing::TarGz({{.name = "a/pelk", .type = ArchiveMember::Type::kSymlink, .link_target = "/bin/sh"},
                       {.name = "b/pelk/", .type = ArchiveMember::Type::kDirectory},
                       {.name = "c/pelk", .content = "first"},
                       {.name = "d/pelk", .content = "second"}}),
       "https://h/x.tar.gz", "first"},
      {"tar.gz: another URL ending still means tar.gz", testing::TarGz({{.name = "pelk", .content = "bin"}}),
       "https://h/download?id=3", "bin"},
      {"zip: pelk.exe before pelk",
       testing::Zip({{.name = "pelk.exe", .content = "exe"}, {.name = "pelk", .content = "elf"}}), "https://h/x.zip",
       "exe"},
      {"tar that is not compressed", testing::Tar({{.name = "pelk", .content = "elf"}}), "https://h/x.tar.gz",
       std::nullopt},
      {"zip bytes under a tar.gz URL", testing::Zip({{.name = "pelk", .content = "elf"}}), "https://h/x.tar.gz",
       std::nullopt},
      {"tar.gz bytes under a zip URL", testing::TarGz({{.name = "pelk", .content = "elf"}}), "https://h/x.zip",
       std::nullopt},
      {"garbage", "not an archive at all", "https://h/x.tar.gz", std::nullopt},
      {"nothing", "", "https://h/x.zip", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ExtractBinary(c.bytes, c.url);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      // Each failure has the same text whatever the reason, so one comparison serves all the rows
      // without a wanted value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "CODE7-0002 \u00b7 The release archive is unreadable.");
    }
  }
}

TEST(ReplaceExecutable, AFailedSwapLeavesTheOldExecutableInPlace) {
  struct Case {
    std::string what;
    bool rename_fails;    // the one rename fails with EROFS
    bool old_name_taken;  // a directory holds the ".old" name, so no link can be made there
    std::string cause;    // in the cause's message
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"final rename", true, false, "Read-only file system", {"pelk"}},
      {"no second name for the old build", false, true, "File exists", {"pelk", "pelk.old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string exe = dir.Path() + "/pelk";
    WriteFile(exe, kOld);
    // The entry inside keeps the directory from being empty, so neither unlink nor rmdir could
    // clear the name for a link.
    if (c.old_name_taken) fs::create_directories(exe + ".old/keep");
    // Stands where the system's rename would be called and keeps its contract of -1 with errno
    // set. This makes the failure repeatable without a read-only file system.
    auto renamer = [&](const std::string& from, const std::string& to) {
      if (c.rename_fails) {
        errno = EROFS;
        return -1;
      }
      return ::rename(from.c_str(), to.c_str());
    };
    auto result = ReplaceExecutable(kNew, Settings{.executable = exe}, renamer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "CODE7-0002 \u00b7 Could not replace the pelk binary.");
    // Checked with ASSERT because the next line reads through the pointer.
    ASSERT_NE(result.error().cause, nullptr);
    EXPECT_NE(result.error().cause->message.find(c.cause), std::string::npos) << result.error().cause->message;
    EXPECT_EQ(ReadFile(exe), kOld);
    // After a failed rename just "pelk" remains, so both the new file and the ".old" link have
    // been removed again. In the second row "pelk.old" is the directory made above.
    EXPECT_EQ(Listing(dir.Path()), c.left);
  }
}

TEST(ReplaceExecutable, ThePathNamesACompleteProgramAtEveryStep) {
  TempDir dir;
  const std::string exe = dir.Path() + "/pelk";
  WriteFile(exe, kOld);
  // What a kill at any point of the swap would leave at the path: looked at
  // around the renaming step, the one moment the path changes.
  std::vector<std::string> seen;
  // Reads the path just before and just after the real rename, and passes the result on unchanged
  // so that the swap goes ahead as usual.
  auto renamer = [&](const std::string& from, const std::string& to) {
    seen.push_back(ReadFile(exe));
    EXPECT_EQ(ReadFile(exe + ".old"), kOld) << "the old build already has its second name";
    int rc = ::rename(from.c_str(), to.c_str());
    seen.push_back(ReadFile(exe));
    return rc;
  };
  auto result = ReplaceExecutable(kNew, Settings{.executable = exe}, renamer);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Each call of the renamer adds two entries, so a second rename would make the list four long.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kOld), kNew})) << "one rename, from old to new";
  EXPECT_EQ(ReadFile(exe + ".old"), kOld);
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"pelk", "pelk.old"}));
}

TEST(ReplaceExecutable, RefusesWhatIsNotAProgramForThisMachine) {
  const std::string program = ReadFile("/bin/true");
  // A 64-bit ELF header is 64 bytes long. The patches at offsets 4, 16 and 18 and the cut at 40
  // bytes thus all fall inside the header.
  ASSERT_GT(program.size(), 64u);
  // Overwrites bytes without changing the length. Callers give a length of 2 where the text holds
  // a zero byte, as a C string would end there.
  auto patched = [&](std::size_t offset, std::string_view bytes) {
    std::string p = program;
    p.replace(offset, bytes.size(), bytes);
    return p;
  };
  // Two refusals for two stages: the first comes from the file's header, the second from running
  // the program.
  const std::string not_executable =
      "CODE7-0002 \u00b7 The downloaded program is not an executable for this machine; nothing was installed.";
  const std::string does_not_run = "CODE7-0002 \u00b7 The downloaded program does not run; nothing was installed.";
  struct Case {
    std::string what, bytes, want;
  };
  // /bin/false is a proper program for this machine that exits with a failure, so it passes the
  // header check and is refused only when run. The byte at offset 4 is the ELF class, where 1
  // means 32-bit.
  const Case cases[] = {
      {"empty", "", not_executable},
      {"a script", "#!/bin/sh\necho 1.4.0\n", not_executable},
      {"a header cut short", program.substr(0, 40), not_executable},
      // e_machine is the two bytes at offset 18 of the header.
      {"another machine", patched(18, std::string("\x28\x00", 2)), not_executable},
      // e_type is the two bytes at offset 16: 1 is a relocatable object.
      {"an object file", patched(16, std::string("\x01\x00", 2)), not_executable},
      {"another word size", patched(4, "\x01"), not_executable},
      {"a program whose --version fails", ReadFile("/bin/false"), does_not_run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string exe = dir.Path() + "/pelk";
    WriteFile(exe, kOld);
    auto result = ReplaceExecutable(c.bytes, Settings{.executable = exe});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_EQ(ReadFile(exe), kOld);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"pelk"}) << "nothing left beside it";
  }
}

TEST(ReplaceExecutable, NeverWritesThroughAPlantedLinkAndFollowsTheExecutablesOwnLink) {
  TempDir dir;
  fs::create_directories(dir.Path() + "/real");
  const std::string exe = dir.Path() + "/real/pelk";
  const std::string victim = dir.Path() + "/victim";
  WriteFile(exe, kOld);
  // A regular file left by an earlier upgrade must give way to the new backup, unlike the
  // directory in the failed-swap test.
  WriteFile(exe + ".old", "an earlier build");
  WriteFile(victim, "keep me");
  // Opening the ".new" name for writing would follow this link and overwrite the victim. The name
  // has to be cleared or avoided, not simply opened.
  fs::create_symlink(victim, exe + ".new");
  // The path handed over is itself a link, as when a program is linked into a directory on the
  // PATH.
  fs::create_symlink(exe, dir.Path() + "/pelk");

  auto result = ReplaceExecutable(kNew, Settings{.executable = dir.Path() + "/pelk"});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(ReadFile(victim), "keep me");
  // Renaming over the link would turn it into a regular file and leave real/pelk at the old build.
  EXPECT_TRUE(fs::is_symlink(dir.Path() + "/pelk"));
  EXPECT_EQ(ReadFile(exe), kNew);
  EXPECT_EQ(ReadFile(exe + ".old"), kOld);
  // symlink_status looks at the name itself, so a link left there would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe + ".new")));
}

// A data directory with the marker `age` old (none: no marker).
struct Notice {
  Release release;
  TempDir data;
  std::string marker = data.Path() + "/last-update-check";

  // The age lies in the modification time; the text inside always says 2000. A marker one hour old
  // suppresses the request in spite of that text, so the file's time is what counts.
  void Age(std::optional<std::chrono::hours> age) {
    if (!age) return;
    WriteFile(marker, "2000-01-01T00:00:00Z");
    // Has to follow the write, which would set the time back to now.
    fs::last_write_time(marker, fs::file_time_type::clock::now() - *age);
  }
};

TEST(NotifyIfNewer, AsksAtMostOnceADayAndMarksTheDayBeforeAsking) {
  struct Case {
    std::string what;
    std::optional<std::chrono::hours> marker_age;
    std::string version;
    int status;
    bool asked;
    std::string want;
  };
  const std::string available = "Pelk Code 9.9.9 is available \u2014 run `pelk upgrade`.";
  // A failing request gives an empty notice and not an error. The row of exactly 24h is slightly
  // older by the time it is checked, so it shows that a day is enough but does not test the exact
  // limit.
  const Case cases[] = {
      {"no marker, newer version", std::nullopt, "9.9.9", 200, true, available},
      {"marker an hour old", 1h, "9.9.9", 200, false, ""},
      {"marker a day old, failing request", 24h, "9.9.9", 500, true, ""},
      {"marker a day old, same version", 25h, std::string(api::kVersion), 200, true, ""},
      {"marker a day old, older version", 25h, "1.3.9", 200, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Notice n;
    n.Age(c.marker_age);
    const auto before = fs::file_time_type::clock::now();
    // The URL is not on the release host, yet the notice is still expected: the check compares
    // versions and downloads nothing.
    n.release.Publish(c.version, "https://x/y", std::string(64, 'a'));
    // Takes the place of the manifest published just above, so the request is answered with the
    // failure status.
    if (c.status != 200) n.release.server.Serve(std::string(kManifestPath), {.status = c.status});
    std::optional<fs::file_time_type> marked_when_asked;
    // Runs while the manifest is being asked for and notes the marker's time at that moment. The
    // error_code form leaves the value empty when there is no marker, instead of throwing inside
    // the server's callback.
    n.release.server.OnRequest(std::string(kManifestPath), [&] {
      std::error_code ec;
      auto t = fs::last_write_time(n.marker, ec);
      if (!ec) marked_when_asked = t;
    });

    EXPECT_EQ(NotifyIfNewer({}, n.data.Path(), n.release.settings), c.want);
    // Exactly one request even for the 500 row, so a failed check is not tried again within the
    // same call.
    EXPECT_EQ(n.release.server.Requests().size(), c.asked ? 1u : 0u);
    if (c.asked) {
      ASSERT_TRUE(marked_when_asked.has_value()) << "the marker is written before the request";
      // The 2 s allow for file times that are coarser than the clock. An untouched marker would be
      // at least 24 hours old and still fail.
      EXPECT_GE(*marked_when_asked, before - 2s);
      EXPECT_TRUE(i18n::ParseRFC3339(ReadFile(n.marker)).has_value()) << ReadFile(n.marker);
      struct stat st{};
      ASSERT_EQ(::stat(n.marker.c_str(), &st), 0);
      // The marker is private to its owner, also when it replaces one that WriteFile made with the
      // default mode.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(ReadFile(n.marker), "2000-01-01T00:00:00Z");
    }
  }
}

PELK_THREADED_SUITE(BackgroundNotice);
TEST(BackgroundNotice, HandsTheNoticeOverOnce) {
  Notice n;
  n.release.Publish("9.9.9", "https://x/y", std::string(64, 'a'));
  BackgroundNotice notice(n.data.Path(), 15s, n.release.settings);
  std::string got;
  // Take hands the text over and clears it, so the polling condition has to keep the value it saw.
  // Calling Take again after the loop would give an empty string.
  EXPECT_TRUE(pelk::testing::Eventually([&] { return !(got = notice.Take()).empty(); }, kWait));
  EXPECT_EQ(got, "Pelk Code 9.9.9 is available \u2014 run `pelk upgrade`.");
  EXPECT_EQ(notice.Take(), "");
}

TEST(BackgroundNotice, GoingAwayCancelsACheckInProgress) {
  Notice n;
  // The answer is held back, which keeps the check in progress for as long as the test needs.
  n.release.server.Serve(std::string(kManifestPath), {.body = R"({"version":"9.9.9"})", .hold = true});
  {
    // With an hour's limit, only cancellation can end the held request: if
    // going away waited for the check instead, this test would hang.
    BackgroundNotice notice(n.data.Path(), 1h, n.release.settings);
    // Waits until the request has arrived. Without this the object could go away before the check
    // had started, and no cancellation in mid-request would be tested.
    ASSERT_TRUE(n.release.server.WaitForRequest(std::string(kManifestPath), kWait));
    // Take does not wait for the check; it gives an empty string while there is no result.
    EXPECT_EQ(notice.Take(), "");
  }
  // The marker was written before the request, so a cancelled check still counts for the day.
  EXPECT_TRUE(fs::exists(n.marker));
}

}  // namespace
}  // namespace pelk::update
