// Self-update through the real binary: `pelk upgrade` on a copy of itself,
// the doctor's update line and the line mode's notice. The program's own
// update and release host names are reached through a local proxy that
// tunnels to a local HTTPS server, whose authority the environment names.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/executable.hpp"
#include "support/archives.hpp"
#include "support/fake_chat.hpp"
#include "support/pelk_terminal.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"
#include "support/tls.hpp"
#include "update/update.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;
const std::string kAvailable = "Pelk Code 9.9.9 is available \u2014 run `pelk upgrade`.";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host and the path of an https:// URL.
std::pair<std::string, std::string> HostAndPath(const std::string& url) {
  std::string rest = url.substr(std::string_view("https://").size());
  auto slash = rest.find('/');
  return {rest.substr(0, slash), rest.substr(slash)};
}

// The release servers of the build's own host names, on this machine.
struct Releases {
  const update::Settings defaults = update::Settings::Defaults();
  const std::string update_host = HostAndPath(defaults.manifest_url).first;
  const std::string manifest_path = HostAndPath(defaults.manifest_url).second;
  TestAuthority authority{{update_host, defaults.release_host}};
  HttpsServer server{authority};
  ConnectProxy proxy{server.Port()};

  void Publish(const std::string& version, const std::string& archive_name, const std::string& archive) {
    const std::string url = "https://" + defaults.release_host + "/" + archive_name;
    json manifest = {{"version", version},
                     {"artifacts", {{defaults.platform, {{"url", url}, {"sha256", Sha256(archive)}}}}}};
    server.Serve(manifest_path, {.body = manifest.dump()});
    server.Serve("/" + archive_name, {.body = archive});
  }

  // The environment of a user whose traffic to the build's hosts reaches
  // this machine, trusting the test authority through SSL_CERT_FILE.
  std::map<std::string, std::string> Env(const std::string& home, const std::string& base_url = {}) const {
    auto env = PelkEnv(home, base_url);
    env["HTTPS_PROXY"] = proxy.Url();
    env["SSL_CERT_FILE"] = authority.ca_file();
    return env;
  }
};

PELK_THREADED_SUITE(PelkUpgrade);
TEST(PelkUpgrade, ReplacesACopyOfItselfThatStillRuns) {
  Releases r;
  TempDir home, install;
  const std::string copy = install.Path() + "/pelk";
  // Without its debugging sections the program is a twentieth of its size,
  // and packing the release takes a second instead of more than a minute.
  const char* path = std::getenv("PATH");
  auto stripped =
      RunProcess({.argv = {"/bin/sh", "-c", "exec strip --strip-debug -o \"$0\" \"$1\"", copy, PelkBinary()},
                  .env = {{"PATH", path ? path : "/usr/bin:/bin"}}});
  ASSERT_EQ(stripped.status, 0) << stripped.err;
  const std::string original = ReadFile(copy);
  // Bytes after the end of an ELF file change nothing when it runs, and tell
  // the new file from the old.
  const std::string next = original + "\nnext build\n";
  r.Publish("9.9.9", "pelk-9.9.9.tar.gz", TarGz({{.name = "pelk-9.9.9/pelk", .content = next}}));

  auto upgraded = RunProcess({.argv = {copy, "upgrade"}, .env = r.Env(home.Path()), .timeout = 120s});
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(upgraded.out, "Downloading Pelk Code 9.9.9\u2026\nUpdated to 9.9.9.\n");
  EXPECT_TRUE(ReadFile(copy) == next) << "the copy was replaced";
  EXPECT_TRUE(ReadFile(copy + ".old") == original) << "the previous build is kept";
  EXPECT_EQ(r.proxy.Targets(), (std::vector<std::string>{r.update_host + ":443", r.defaults.release_host + ":443"}));

  auto runs = RunProcess({.argv = {copy, "--version"}, .env = PelkEnv(home.Path())});
  EXPECT_EQ(runs.status, 0);
  EXPECT_EQ(runs.out, "Pelk Code 1.4.0 (Tessoly)\n");

  // Published again: now current, nothing is downloaded.
  r.Publish("1.4.0", "pelk-9.9.9.tar.gz", "unused");
  auto again = RunProcess({.argv = {copy, "upgrade"}, .env = r.Env(home.Path())});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already on the latest version (1.4.0).\n");
}

TEST(PelkUpgrade, AFailureIsReportedAndChangesNothing) {
  Releases r;
  TempDir home, install;
  const std::string copy = install.Path() + "/pelk";
  fs::copy_file(PelkBinary(), copy);
  r.Publish("9.9.9", "pelk.tar.gz", TarGz({{.name = "pelk.exe", .content = "MZ"}}));
  auto failed = RunProcess({.argv = {copy, "upgrade"}, .env = r.Env(home.Path())});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "Downloading Pelk Code 9.9.9\u2026\n");
  EXPECT_EQ(failed.err, "\u2717 CODE7-0002 \u00b7 The release archive is unreadable.\n");
  EXPECT_EQ(fs::directory_iterator(install.Path())->path().filename(), "pelk");
  EXPECT_EQ(std::distance(fs::directory_iterator(install.Path()), fs::directory_iterator()), 1);
}

// Every HTTPS connection trusts what SSL_CERT_FILE or SSL_CERT_DIR names:
// the chat service's (the token check) and the update check's.
TEST(CertificateEnvironment, DoctorTrustsTheAuthorityTheEnvironmentNames) {
  struct Case {
    std::string what;
    bool file, dir;
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", true, false, true},
      {"SSL_CERT_DIR", false, true, true},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Releases r;
    TempDir home;
    r.Publish("9.9.9", "pelk.tar.gz", "unused");
    r.server.Serve("/v1/models", {.body = R"({"data":[{"id":"m1"}]})"});
    auto env = r.Env(home.Path(), r.server.Origin() + "/v1");
    env.erase("SSL_CERT_FILE");
    if (c.file) env["SSL_CERT_FILE"] = r.authority.ca_file();
    if (c.dir) env["SSL_CERT_DIR"] = r.authority.ca_dir();
    auto doctor = RunProcess({.argv = {PelkBinary(), "doctor"}, .env = env});
    EXPECT_EQ(doctor.out.find("\u2713 token          valid") != std::string::npos, c.trusted) << doctor.out;
    EXPECT_EQ(doctor.out.find("\u2713 models         m1") != std::string::npos, c.trusted) << doctor.out;
    EXPECT_EQ(doctor.out.find("\u25B8 " + kAvailable + "\n") != std::string::npos, c.trusted) << doctor.out;
    EXPECT_EQ(doctor.out.find("\u2713 update         Already on the latest version (1.4.0).") != std::string::npos,
              !c.trusted)
        << doctor.out;
  }
}

struct LineMode : PelkTerminal {
  Releases releases;

  LineMode() { env = releases.Env(home.Path(), fake.BaseUrl()); }
  // pelk ends before the release service it may still be talking to.
  ~LineMode() { pelk.reset(); }
  LineMode(const LineMode&) = delete;
  LineMode& operator=(const LineMode&) = delete;
};

PELK_THREADED_SUITE(LineModeUpdateNotice);
TEST(LineModeUpdateNotice, ShownBeforeAPromptOnceTheCheckAnswers) {
  LineMode s;
  s.releases.Publish("9.9.9", "pelk.tar.gz", "unused");
  s.Start();
  ASSERT_TRUE(s.releases.server.WaitForRequest(s.releases.manifest_path, kWait));
  // The answer reaches the prompt loop some time after the server sent it;
  // each empty line brings another prompt, and the notice comes before one.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (s.pelk->Output().find(kAvailable) == std::string::npos && std::chrono::steady_clock::now() < end) {
    s.pelk->Write("\r");
    ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait)) << s.pelk->Output();
  }
  // The notice may be on the terminal before the prompt that follows it.
  ASSERT_TRUE(s.pelk->WaitUntil(
      [](const std::string& out) {
        const std::size_t notice = out.find(kAvailable);
        return notice != std::string::npos && out.find("\u203a ", notice) != std::string::npos;
      },
      kWait))
      << "a prompt follows the notice: " << s.pelk->Output();
  const std::string out = s.pelk->Output();
  EXPECT_EQ(out.find(kAvailable, out.find(kAvailable) + 1), std::string::npos) << "shown once";
  // Typed text, unlike a Ctrl+D, survives reaching the terminal between two
  // prompts, where the empty lines above may still be handled.
  s.pelk->Write("/exit\r");
  EXPECT_EQ(s.pelk->Wait(kWait), 0) << s.pelk->Output();
}

TEST(LineModeUpdateNotice, ASilentServerDelaysNeitherThePromptNorTheEnd) {
  LineMode s;
  s.releases.server.Serve(s.releases.manifest_path, {.body = R"({"version":"9.9.9"})", .hold = true});
  s.Start();
  ASSERT_TRUE(s.releases.server.WaitForRequest(s.releases.manifest_path, kWait));
  s.pelk->Write("\x04");
  // The server still holds its answer: leaving cancels the check.
  EXPECT_EQ(s.pelk->Wait(kWait), 0) << s.pelk->Output();
  EXPECT_EQ(s.pelk->Output().find(kAvailable), std::string::npos);
}

}  // namespace
}  // namespace pelk::testing
