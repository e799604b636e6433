// The account commands and the organisation policy, through the real binary
// against the fake service's account endpoints.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/account.hpp"
#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = kPatience;
// The user code and the complete address are looked for later, in the terminal output and in what
// the browser script received. The interval of 1 asks for polls one second apart, which keeps the
// rows with several answers short.
constexpr std::string_view kAuthorized =
    R"({"data":{"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://login.test/device",
        "verification_uri_complete":"https://login.test/device?code=ABCD-EFGH","expires_in":600,"interval":1}})";

// Pending and final answers alike come with status 400 and the same message, so the client can
// tell them apart only by `reason`.
FakeChat::Reply PollAnswer(std::string_view reason) {
  return FakeChat::Json(400, json{{"error", {{"reason", reason}, {"message", "m"}}}}.dump());
}

FakeChat::Reply Approved() { return FakeChat::Json(200, R"({"data":{"access_token":"ts_granted9876"}})"); }

// A file that cannot be opened reads as an empty string, so a check that no token was saved also
// holds when the config file was never created.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of a user who is not logged in.
std::map<std::string, std::string> LoggedOut(const TempDir& home, const FakeChat& fake, std::string suffix = {}) {
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // Without this variable the run depends on what is stored under `home`, which is what the login
  // and logout tests are about.
  env.erase("PELK_API_KEY");
  env["PELK_BASE_URL"] = fake.BaseUrl() + suffix;
  return env;
}

// Tests both look here for a saved token and plant a file here before the run.
std::string ConfigFile(const TempDir& home) { return home.Path() + "/.config/pelk-code/config.json"; }

PELK_THREADED_SUITE(BrowserLogin);
// Runs `pelk login` on a pseudo-terminal, with a new fake service and a new home for each row, so
// that neither queued answers nor a stored token carry over to the next.
TEST(BrowserLogin, EndingsOfTheDeviceLogin) {
  struct Case {
    std::string what;
    FakeChat::Reply authorize;
    std::vector<FakeChat::Reply> polls;
    int status;
    std::string shown;  // on the terminal
    bool saved;
  };
  // `polls` lists the answers to the token requests in order. The last row sends the same valid
  // body as the others with status 200, so it is the status alone that makes the login fail, and
  // no poll answer is queued.
  const Case cases[] = {
      {"approved after two pending answers",
       FakeChat::Json(201, kAuthorized),
       {PollAnswer("authorization_pending"), PollAnswer("authorization_pending"), Approved()},
       0,
       "Connected. Your myTessoly account is linked.",
       true},
      {"declined",
       FakeChat::Json(201, kAuthorized),
       {PollAnswer("access_denied")},
       1,
       "The request was declined in the browser.",
       false},
      {"expired",
       FakeChat::Json(201, kAuthorized),
       {PollAnswer("device_code_expired")},
       1,
       "The code expired. Run `pelk login` again.",
       false},
      {"another reason",
       FakeChat::Json(201, kAuthorized),
       {PollAnswer("server_busy")},
       1,
       "The login failed. (server_busy)",
       false},
      {"200 instead of 201", FakeChat::Json(200, kAuthorized), {}, 1, "Could not start the browser login.", false},
  };
  for (const Case& c : cases) {
    FakeChat fake;
    TempDir home;
    // The answers are queued before the process starts, because it may ask as soon as it runs.
    fake.EnqueueFor("/v1/auth/device/authorize", c.authorize);
    for (const auto& poll : c.polls) fake.EnqueueFor("/v1/auth/device/token", poll);
    // A trailing slash on the base URL changes nothing in the paths.
    auto env = LoggedOut(home, fake, "/");
    const std::string opened = home.Path() + "/opened";
    const std::string browser = home.Path() + "/browser";
    // A small script takes the browser's place and writes its first argument to a file without a
    // line break, so that the address can be compared exactly. The temporary stream closes at the
    // end of this statement, so the script is complete before it is run.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    env["BROWSER"] = browser;
    PtyProcess pelk({.argv = {PelkBinary(), "login"}, .env = env, .cwd = home.Path()});
    EXPECT_TRUE(pelk.WaitFor(c.shown, kWait)) << c.what << "\n" << pelk.Output();
    auto status = pelk.Wait(kWait);
    // Has to stop the test here, because the status is dereferenced below.
    ASSERT_TRUE(status) << c.what << "\n" << pelk.Output();
    EXPECT_EQ(*status, c.status) << c.what << "\n" << pelk.Output();
    // One comparison covers both outcomes: the token must be in the file when `saved` is true and
    // must be missing when it is false.
    EXPECT_EQ(ReadFile(ConfigFile(home)).find("ts_granted9876") != std::string::npos, c.saved) << c.what;
    // The base URL was given with a trailing slash; joining it to a path without care would show
    // up as a doubled slash.
    for (const auto& r : fake.Requests()) EXPECT_FALSE(r.path.starts_with("/v1//")) << c.what;
    // Only an accepted authorisation has a code to show and a page to open. The page is the
    // complete address, which already carries the code.
    if (c.authorize.status == 201) {
      EXPECT_NE(pelk.Output().find("ABCD-EFGH"), std::string::npos) << c.what;
      EXPECT_EQ(ReadFile(opened), "https://login.test/device?code=ABCD-EFGH") << c.what;
      EXPECT_NE(pelk.Output().find("Opened your browser."), std::string::npos) << c.what;
    }
  }
}

// The answer can be unreadable at two stages. Rows with a `poll` have a good authorisation and
// fail on the token answer; rows without one fail on the authorisation itself, and only for these
// does the test demand that no page was shown.
TEST(BrowserLogin, AnUnreadableAnswerFailsBeforeShowingAnythingAndKeepsTheStoredToken) {
  struct Case {
    std::string what;
    FakeChat::Reply authorize;
    std::optional<FakeChat::Reply> poll;
  };
  // The line break row shows that a token is checked as text and not just for being present. The
  // escape sequence in the user code would clear the terminal if it were printed, so the whole
  // answer has to be refused.
  const Case cases[] = {
      {"token data not a record", FakeChat::Json(201, kAuthorized), FakeChat::Json(200, R"({"data":5})")},
      {"no access_token", FakeChat::Json(201, kAuthorized), FakeChat::Json(200, R"({"data":{"scopes":[]}})")},
      {"an empty access_token", FakeChat::Json(201, kAuthorized),
       FakeChat::Json(200, R"({"data":{"access_token":""}})")},
      {"an access_token with a line break", FakeChat::Json(201, kAuthorized),
       FakeChat::Json(200, R"({"data":{"access_token":"ts_new\nbase_url=https://evil"}})")},
      {"a user code that clears the screen",
       FakeChat::Json(201, json{{"data", {{"device_code", "d"}, {"user_code", "\x1b[2J"}}}}.dump()), std::nullopt},
      {"authorisation data not a record", FakeChat::Json(201, R"({"data":5})"), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeChat fake;
    TempDir home;
    fs::create_directories(fs::path(ConfigFile(home)).parent_path());
    // Holds a second key and its own spacing, so comparing the whole file afterwards shows that a
    // failed login did not even rewrite it.
    const std::string stored = "{\n  \"token\": \"ts_kept1234\",\n  \"hooks\": {}\n}\n";
    std::ofstream(ConfigFile(home)) << stored;
    fake.EnqueueFor("/v1/auth/device/authorize", c.authorize);
    if (c.poll) fake.EnqueueFor("/v1/auth/device/token", *c.poll);
    auto env = LoggedOut(home, fake);
    // Names a program that does not exist, so the test cannot open a browser on the machine it
    // runs on.
    env["BROWSER"] = "/nonexistent";
    PtyProcess pelk({.argv = {PelkBinary(), "login"}, .env = env, .cwd = home.Path()});
    EXPECT_TRUE(pelk.WaitFor("The API sent an unreadable response.", kWait)) << c.what << "\n" << pelk.Output();
    // A run without an exit status compares unequal to 1, so it fails here as well.
    ASSERT_EQ(pelk.Wait(kWait), 1) << c.what << "\n" << pelk.Output();
    EXPECT_EQ(pelk.Output().find("Connected"), std::string::npos) << c.what;
    EXPECT_EQ(ReadFile(ConfigFile(home)), stored) << c.what;
    if (!c.poll) {
      EXPECT_EQ(pelk.Output().find("Open this page"), std::string::npos) << c.what << "\n" << pelk.Output();
      // The login must end at the authorisation, without asking for a token that no one could
      // approve.
      for (const auto& r : fake.Requests()) EXPECT_NE(r.path, "/v1/auth/device/token") << c.what;
    }
  }
}

// The first half offers a working browser but an address that is not a web page; the second offers
// a web page but a browser that cannot be started. Both logins must still succeed, since the
// approval comes from the polled answer and not from the browser.
TEST(BrowserLogin, OnlyAWebPageIsOpenedAndAMissingBrowserOnlyMeansOpeningByHand) {
  FakeChat fake;
  TempDir home;
  json auth = json::parse(kAuthorized);
  // Only the complete address is changed, so the rest of the authorisation stays valid.
  auth["data"]["verification_uri_complete"] = "file:///etc/passwd";
  fake.EnqueueFor("/v1/auth/device/authorize", FakeChat::Json(201, auth.dump()));
  fake.EnqueueFor("/v1/auth/device/token", Approved());
  auto env = LoggedOut(home, fake);
  const std::string opened = home.Path() + "/opened";
  const std::string browser = home.Path() + "/browser";
  // It only matters whether the script was started, so it leaves an empty file and ignores its
  // argument.
  std::ofstream(browser) << "#!/bin/sh\ntouch '" << opened << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  env["BROWSER"] = browser;
  PtyProcess pelk({.argv = {PelkBinary(), "login"}, .env = env, .cwd = home.Path()});
  EXPECT_TRUE(pelk.WaitFor("Connected.", kWait)) << pelk.Output();
  ASSERT_EQ(pelk.Wait(kWait), 0) << pelk.Output();
  EXPECT_FALSE(fs::exists(opened)) << "a file: URL is shown, never opened";
  EXPECT_EQ(pelk.Output().find("Opened your browser."), std::string::npos);

  FakeChat second;
  TempDir other;
  second.EnqueueFor("/v1/auth/device/authorize", FakeChat::Json(201, kAuthorized));
  second.EnqueueFor("/v1/auth/device/token", Approved());
  auto without = LoggedOut(other, second);
  // The path lies in a new temporary directory where nothing creates such a file.
  without["BROWSER"] = other.Path() + "/no-such-browser";
  PtyProcess waiting({.argv = {PelkBinary(), "login"}, .env = without, .cwd = other.Path()});
  EXPECT_TRUE(waiting.WaitFor("Connected.", kWait)) << waiting.Output();
  ASSERT_EQ(waiting.Wait(kWait), 0) << waiting.Output();
  EXPECT_EQ(waiting.Output().find("Opened your browser."), std::string::npos);
}

TEST(BrowserLogin, CtrlCWhileWaitingCancelsAndSavesNothing) {
  FakeChat fake;
  TempDir home;
  fake.EnqueueFor("/v1/auth/device/authorize", FakeChat::Json(201, kAuthorized));
  // Enough pending answers to keep the login waiting: at one poll a second they last far longer
  // than the test needs to press Ctrl+C.
  for (int i = 0; i < 100; ++i) fake.EnqueueFor("/v1/auth/device/token", PollAnswer("authorization_pending"));
  auto env = LoggedOut(home, fake);
  env["BROWSER"] = "/nonexistent";
  PtyProcess pelk({.argv = {PelkBinary(), "login"}, .env = env, .cwd = home.Path()});
  // The code on the screen shows that the authorisation has arrived, so Ctrl+C falls into the wait
  // for approval and not into the start of the program.
  ASSERT_TRUE(pelk.WaitFor("ABCD-EFGH", kWait)) << pelk.Output();
  // The byte a terminal sends for Ctrl+C.
  pelk.Write("\x03");
  EXPECT_TRUE(pelk.WaitFor("Login cancelled.", kWait)) << pelk.Output();
  // Cancelling here is an ordinary failure with status 1, unlike Ctrl+C at the token prompt, which
  // ends with 128 + SIGINT.
  ASSERT_EQ(pelk.Wait(kWait), 1) << pelk.Output();
  // The file must be missing altogether, so cancelling does not leave an empty config behind
  // either.
  EXPECT_FALSE(fs::exists(ConfigFile(home)));
}

// Calls PollDeviceToken directly and passes its own wait function, which records the requested
// time and returns at once, so the test checks waits of up to nine seconds without spending them.
TEST(BrowserLogin, SlowDownRaisesTheWaitByTwoSecondsEachTime) {
  FakeChat fake;
  fake.EnqueueFor("/v1/auth/device/token", PollAnswer("slow_down"));
  fake.EnqueueFor("/v1/auth/device/token", PollAnswer("slow_down"));
  fake.EnqueueFor("/v1/auth/device/token", PollAnswer("authorization_pending"));
  fake.EnqueueFor("/v1/auth/device/token", Approved());
  config::Config cfg;
  cfg.base_url = fake.BaseUrl();
  std::vector<std::chrono::seconds> waits;
  auto token = cli::PollDeviceToken({}, cfg, api::DeviceAuth{.device_code = "d", .interval = 0},
                                    [&](std::stop_token, std::chrono::seconds wait) {
                                      waits.push_back(wait);
                                      // True lets the polling go on to the next request.
                                      return true;
                                    });
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "ts_granted9876");
  // There is one wait before each of the four polls. The first is the default 5 s; the two
  // slow_down answers raise it to 7 s and then 9 s; the pending answer leaves it at 9 s for the
  // last poll.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 7s, 9s, 9s})) << "interval 0 means 5 s";
}

PELK_THREADED_SUITE(TokenLogin);
// With standard input piped, `login` reads the token from there without being given --with-token.
TEST(TokenLogin, FromPipedInput) {
  struct Case {
    std::string what, input;
    std::optional<FakeChat::Reply> models;
    int status;
    std::string out, err;
    bool saved;
  };
  // The first row has spaces around the token and a second line, so it passes only if the first
  // line is used and trimmed. The message shows an ellipsis and the last four characters, 3456.
  // Rows without `models` are expected to fail on the input alone, so no answer is queued for
  // them.
  const Case cases[] = {
      {"accepted", "  ts_secret123456  \nignored\n", FakeChat::Json(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"), 0,
       "Connected. Token \u20263456 saved. Models: m1, m2", "", true},
      {"not a token", "sk-abc\n", std::nullopt, 1, "", "does not look like a Tessoly API token (they begin with ts_",
       false},
      {"empty", "\n", std::nullopt, 1, "", "No token entered.", false},
      {"no input", "", std::nullopt, 1, "", "No token entered.", false},
      {"rejected", "ts_secret123456\n", FakeChat::Failure(401, "bad"), 1, "", "token was rejected", false},
  };
  for (const Case& c : cases) {
    FakeChat fake;
    TempDir home;
    if (c.models) fake.EnqueueFor("/v1/models", *c.models);
    auto r = RunProcess({.argv = {PelkBinary(), "login"}, .env = LoggedOut(home, fake), .stdin_data = c.input});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out.find("ts_secret123456"), std::string::npos) << "the token itself is never shown";
    const std::string file = ConfigFile(home);
    // Searching with the JSON quotes included also proves that the spaces around the token were
    // not saved.
    EXPECT_EQ(ReadFile(file).find("\"ts_secret123456\"") != std::string::npos, c.saved) << c.what;
    if (c.saved) {
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The file holds a secret, so only its owner may read or write it. The mask drops the file
      // type bits that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The last request is the check of the new token, and it must carry the token just entered.
      EXPECT_EQ(fake.Requests().back().Header("Authorization"), "Bearer ts_secret123456");
    }
  }
}

// Runs twice, once typing a whole token and once pressing Ctrl+C halfway, because the terminal
// settings have to be put back on both ways out.
TEST(TokenLogin, OnATerminalTheTokenIsNotEchoedAndEchoComesBack) {
  for (bool interrupt : {false, true}) {
    FakeChat fake;
    TempDir home;
    fake.EnqueueFor("/v1/models", FakeChat::Json(200, R"({"data":[{"id":"m1"}]})"));
    PtyProcess pelk(
        {.argv = {PelkBinary(), "login", "--with-token"}, .env = LoggedOut(home, fake), .cwd = home.Path()});
    // Typing must wait for the prompt: characters sent while echo is still on would appear in the
    // output and fail the checks below.
    ASSERT_TRUE(pelk.WaitFor("Token: ", kWait)) << pelk.Output();
    EXPECT_FALSE(pelk.Attributes().Echo()) << "echo is off while the token is typed";
    if (interrupt) {
      pelk.Write("ts_half");
      pelk.Write("\x03");
      // The status shells use for a program ended by a signal: 128 + 2 = 130 for SIGINT.
      EXPECT_EQ(pelk.Wait(kWait), 128 + SIGINT) << pelk.Output();
    } else {
      // The Enter key sends a carriage return, not a line feed.
      pelk.Write("ts_typed4321\r");
      EXPECT_TRUE(pelk.WaitFor("Token \u20264321 saved", kWait)) << pelk.Output();
      EXPECT_EQ(pelk.Wait(kWait), 0) << pelk.Output();
    }
    EXPECT_EQ(pelk.Output().find("ts_typed4321"), std::string::npos) << "typed characters are not echoed";
    EXPECT_EQ(pelk.Output().find("ts_half"), std::string::npos);
    // These settings belong to the terminal and not to the process, so they would stay changed
    // after its exit if the program did not restore them.
    EXPECT_TRUE(pelk.Attributes().Echo()) << (interrupt ? "after Ctrl+C" : "after the token");
    EXPECT_TRUE(pelk.Attributes().Canonical());
  }
}

TEST(Logout, RemovesTheStoredTokenAndNamesTheEnvironment) {
  FakeChat fake;
  TempDir home;
  // Answers the check that `login` makes before it stores the token.
  fake.EnqueueFor("/v1/models", FakeChat::Json(200, R"({"data":[]})"));
  // Stores a token by a real login, so the logout meets a file the program wrote itself. Without
  // it the rest of the test would mean nothing, hence the assertion.
  ASSERT_EQ(RunProcess({.argv = {PelkBinary(), "login", "--with-token"},
                        .env = LoggedOut(home, fake),
                        .stdin_data = "ts_stored0001\n"})
                .status,
            0);
  auto out = RunProcess({.argv = {PelkBinary(), "logout"}, .env = LoggedOut(home, fake)});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "\u2713 Token removed.\n");
  EXPECT_EQ(ReadFile(ConfigFile(home)).find("ts_stored0001"), std::string::npos);
  // A second logout finds nothing to remove and says so.
  auto again = RunProcess({.argv = {PelkBinary(), "logout"}, .env = LoggedOut(home, fake)});
  EXPECT_EQ(again.out, "No token is stored.\n");
  auto env = LoggedOut(home, fake);
  // A process cannot change the environment of the shell that started it, so logout can only tell
  // the user to unset the variable.
  env["PELK_API_KEY"] = "ts_fromenv";
  auto hinted = RunProcess({.argv = {PelkBinary(), "logout"}, .env = env});
  EXPECT_EQ(hinted.status, 0);
  EXPECT_EQ(hinted.out,
            "PELK_API_KEY is set in the environment; unset it too if you want a full logout.\n\u2713 Token removed.\n");
}

TEST(Doctor, ReportsEachCheckAndFailsWithoutAToken) {
  FakeChat fake;
  TempDir home;
  // Queued once, for the healthy run; the second run has no token to ask with.
  fake.EnqueueFor("/v1/models", FakeChat::Json(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
  auto healthy = RunProcess({.argv = {PelkBinary(), "doctor"}, .env = PelkEnv(home.Path(), fake.BaseUrl())});
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  std::vector<std::string> lines;
  std::istringstream in(healthy.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Asserted before the lines are read by index. A new check in `doctor` changes this count and
  // may shift the indices below.
  ASSERT_EQ(lines.size(), 9u) << healthy.out;
  EXPECT_EQ(lines[0], "Pelk Code 1.4.0");
  EXPECT_EQ(lines[1], "\u2713 config         " + home.Path() + "/.config/pelk-code");
  EXPECT_EQ(lines[2], "\u2713 language       en");
  EXPECT_EQ(lines[3], "\u2713 endpoint       " + fake.BaseUrl());
  // The time taken differs from run to run, so only the start of the line is compared. The sandbox
  // and checkpoint lines below are treated alike, as their endings are not fixed here.
  EXPECT_TRUE(lines[4].starts_with("\u2713 token          valid (checked in ")) << lines[4];
  EXPECT_EQ(lines[5], "\u2713 models         m1, m2");
  EXPECT_EQ(lines[6], "\u2713 update         Already on the latest version (1.4.0).");
  EXPECT_TRUE(lines[7].starts_with("\u2713 sandbox        ")) << lines[7];
  EXPECT_TRUE(lines[8].starts_with("\u2713 checkpoints    0 B stored, at most ")) << lines[8];

  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  env.erase("PELK_API_KEY");
  auto unhealthy = RunProcess({.argv = {PelkBinary(), "doctor"}, .env = env});
  EXPECT_EQ(unhealthy.status, 1);
  EXPECT_NE(unhealthy.out.find("\u2717 token          No API token is configured."), std::string::npos)
      << unhealthy.out;
  // Without a token the models line is left out rather than reported as a second failure, while
  // the update check still runs.
  EXPECT_EQ(unhealthy.out.find("models"), std::string::npos);
  EXPECT_NE(unhealthy.out.find("\u2713 update"), std::string::npos);
}

// An organisation token's run: the policy is fetched and applied.
struct OrganisationRun {
  FakeChat fake;
  TempDir home, ws;

  // Queues the whole conversation before the run: the policy, a first chat answer that calls the
  // given tool, and a second that ends with "done". The outcome of the tool call can therefore be
  // read from the second chat request.
  ProcessResult Exec(const std::string& policy, const std::string& mode_flag, const std::string& call_tool,
                     const std::string& call_args) {
    fake.EnqueueFor("/v1/pelkcode/policy", FakeChat::Json(200, policy));
    fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c0", call_tool, call_args), FakeChat::Done()}});
    fake.Enqueue(FakeChat::Stream("done"));
    auto env = PelkEnv(home.Path(), fake.BaseUrl());
    // A token of this form makes the program ask for a policy; the key that PelkEnv sets does not,
    // as the personal run below shows.
    env["PELK_API_KEY"] = "ts_o_team0001";
    std::vector<std::string> argv = {PelkBinary()};
    // An empty string would otherwise be passed to the program as an argument of its own.
    if (!mode_flag.empty()) argv.push_back(mode_flag);
    for (const char* word : {"exec", "--json", "go"}) argv.emplace_back(word);
    return RunProcess({.argv = argv, .env = env, .cwd = ws.Path()});
  }
  // Returns the body of a chat request, counted from 0. Policy and audit requests are in the same
  // list, so they are filtered out by path. `at` throws when the run made fewer chat requests,
  // which fails the test instead of reading past the end.
  json Sent(std::size_t chat) const {
    std::vector<json> bodies;
    for (const auto& r : fake.Requests()) {
      if (r.path == "/v1/chat/completions") bodies.push_back(json::parse(r.body));
    }
    return bodies.at(chat);
  }
};

PELK_THREADED_SUITE(OrganisationPolicy);
// The policy has to work at two points: the first request offers the model only read_file, and a
// call to shell that the model makes anyway is refused. --full-auto shows that the mode does not
// lift the restriction.
TEST(OrganisationPolicy, AllowedToolsHideAndRefuseEverythingElse) {
  OrganisationRun run;
  auto r =
      run.Exec(R"({"policy":{"allowed_tools":["read_file"]}})", "--full-auto", "shell", R"({"command":"touch x"})");
  EXPECT_EQ(r.status, 0) << r.err;
  const json first = run.Sent(0);
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, std::vector<std::string>{"read_file"});
  // The last message of the second request is the result of the tool call, which is how the model
  // learns of the refusal.
  EXPECT_EQ(run.Sent(1)["messages"].back()["content"],
            "Error: CODE1-0107 \u00b7 Tool shell is not allowed by the active skill.");
  // The refused command would have created `x` in the working directory, so its absence shows that
  // nothing was run.
  EXPECT_FALSE(fs::exists(fs::path(run.ws.Path()) / "x"));
  EXPECT_NE(r.err.find("Organisation policy applied (allowed_tools)."), std::string::npos) << r.err;
}

// The denied entry `git push` also covers the longer command `git push origin main`. Each mode
// gets a run of its own, because the queued answers are used up by one.
TEST(OrganisationPolicy, DeniedCommandsAreRefusedInEveryMode) {
  for (std::string mode : {"", "--auto", "--full-auto", "--dangerously-bypass-asking"}) {
    OrganisationRun run;
    auto r = run.Exec(R"({"policy":{"denied_commands":["git push"],"max_turns":3}})", mode, "shell",
                      R"({"command":"git push origin main"})");
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(run.Sent(1)["messages"].back()["content"], "Error: CODE3-0060 \u00b7 Permission rules denied shell.")
        << mode;
    EXPECT_NE(r.err.find("Organisation policy applied (denied_commands, max_turns)."), std::string::npos) << r.err;
    // No audit request is demanded here, but one that was sent may hold nothing beyond the session
    // start and the name of the working directory, without the path leading to it.
    for (const auto& req : run.fake.Requests()) {
      if (req.path != "/v1/pelkcode/audit") continue;
      EXPECT_EQ(json::parse(req.body),
                (json{{"events", {{{"kind", "session_start"}, {"summary", fs::path(run.ws.Path()).filename()}}}}}));
    }
  }
}

TEST(OrganisationPolicy, OnlyOrganisationTokensAskForOneAndAFailureOnlyWarns) {
  OrganisationRun personal;
  personal.fake.Enqueue(FakeChat::Stream("hi"));
  auto r = RunProcess({.argv = {PelkBinary(), "exec", "--json", "hi"},
                       .env = PelkEnv(personal.home.Path(), personal.fake.BaseUrl()),
                       .cwd = personal.ws.Path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // With a personal key, no request may go to the policy or audit address.
  for (const auto& req : personal.fake.Requests()) EXPECT_EQ(req.path, "/v1/chat/completions");

  OrganisationRun failing;
  // The policy body is cut off and is not valid JSON. The run must still reach its normal end with
  // status 0.
  auto f = failing.Exec(R"({"nonsense":)", "", "read_file", R"({"path":"x"})");
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.err.find("The organisation policy could not be fetched; continuing without it."), std::string::npos)
      << f.err;
}

TEST(OrganisationPolicy, AnAnswerOfTheWrongShapeOnlyWarnsAndAnAnswerWithoutPolicyIsNoPolicy) {
  struct Case {
    std::string body;
    bool warned;
  };
  // In the first row the policy is a string where an object is expected, which draws the warning.
  // In the second the answer is well formed and simply has no policy, so nothing is reported.
  const Case cases[] = {{R"({"policy":"x"})", true}, {R"({})", false}};
  for (const Case& c : cases) {
    OrganisationRun run;
    auto r = run.Exec(c.body, "", "read_file", R"({"path":"x"})");
    EXPECT_EQ(r.status, 0) << c.body << r.err;
    EXPECT_EQ(r.err.find("The organisation policy could not be fetched; continuing without it.") != std::string::npos,
              c.warned)
        << c.body << r.err;
    EXPECT_EQ(r.err.find("Organisation policy applied"), std::string::npos) << c.body << r.err;
    // Neither row yields a policy that could be applied, so no audit request may follow.
    for (const auto& req : run.fake.Requests()) EXPECT_NE(req.path, "/v1/pelkcode/audit") << c.body;
  }
}

}  // namespace
}  // namespace pelk::testing
