/*
 * Checks the value normalisers on their own and then whole load and save rounds against a real
 * file. Each file test builds a ConfigEnv first, which redirects the configuration directory and
 * clears the variables, then writes JSON, calls Load and compares either the fields, the error
 * code or the exact bytes Save produces. The environment is shared by the whole process, so the
 * ConfigEnv must exist before a test sets any PELK_* variable.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace pelk::config {
namespace {

TEST(Normalize, EffortValuesAndAliases) {
  struct Case {
    std::string in;
    std::string want;  // "!" marks an error
  };
  // Mixed case and blanks cover the trimming and lower-casing, the three aliases and "" must all
  // give empty, and the last two are unknown words.
  const Case cases[] = {{"Auto", ""}, {"  HIGH ", "high"}, {"plan", ""},     {"default", ""},
                        {"", ""},     {"max", "max"},      {"extreme", "!"}, {"turbo", "!"}};
  for (const Case& c : cases) {
    auto got = NormalizeEffort(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(errdefs::CodeOf(got.error()), "CODE1-0040");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The message quotes the value after normalising, so HUGE appears in lower case.
  auto huge = NormalizeEffort("HUGE");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Invalid effort \"huge\". Choose low, medium, high, max, or plan.");
  // With `empty_allowed` false, the empty value that passed in the table above is an error.
  EXPECT_FALSE(NormalizeEffort("", false));
}

TEST(Normalize, WebSearchValues) {
  EXPECT_EQ(NormalizeWebSearch(" On "), "on");
  EXPECT_EQ(NormalizeWebSearch(""), "");
  auto bad = NormalizeWebSearch("always");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "CODE1-0041 \u00b7 Invalid web search \"always\". Choose off, auto, or on.");
}

}  // namespace
}  // namespace pelk::config

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "support/process.hpp"

namespace pelk::config {
namespace {

// Points the configuration directory at a temporary one and clears the
// PELK_* variables for one test.
class ConfigEnv {
 public:
  // Variables set in the developer's shell would change the results, so each is remembered and
  // removed. XDG_CONFIG_HOME is in the list so that it is restored too.
  ConfigEnv() {
    for (const char* v :
         {"XDG_CONFIG_HOME", "PELK_API_KEY", "PELK_BASE_URL", "PELK_LANG", "PELK_MODEL", "PELK_EFFORT", "PELK_THEME"}) {
      const char* old = std::getenv(v);
      // An empty optional records "was not set", which the destructor must tell apart from "was
      // set to nothing".
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
    ::setenv("XDG_CONFIG_HOME", tmp_.Path().c_str(), 1);
  }
  // Also undoes variables a test set itself, such as PELK_MODEL, since all of them are in
  // `saved_`.
  ~ConfigEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  std::string file() const { return tmp_.Path() + "/pelk-code/config.json"; }
  // Makes the directory itself, because it runs before Load has had a chance to.
  void Write(const std::string& text) const {
    std::filesystem::create_directories(tmp_.Path() + "/pelk-code");
    std::ofstream(file()) << text;
  }
  std::string Read() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testing::TempDir tmp_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Config, MissingFileGivesDefaultsAndCreatesThePrivateDirectory) {
  ConfigEnv env;
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->base_url, DefaultBaseURL());
  EXPECT_EQ(c->model, "pelk");
  struct stat st{};
  // The directory is the file's path cut at its last slash; Load must have created it although
  // there was no file.
  ASSERT_EQ(::stat((env.file().substr(0, env.file().rfind('/'))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Config, EnvironmentOverridesAreNeverWrittenBack) {
  ConfigEnv env;
  // The base URL equals the default and `future_key` is unknown, so neither may appear in the
  // saved text. The servers are given as b, a to show that they come out sorted.
  env.Write(R"({"token":"file-token","model":"file-model","base_url":")" + std::string(DefaultBaseURL()) +
            R"(","reasoning_effort":" HIGH ","mcpServers":{"b":{"command":"x"},"a":{"url":"u"}},"future_key":1})");
  ::setenv("PELK_MODEL", "env-model", 1);
  ::setenv("PELK_API_KEY", "env-token", 1);
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->model, "env-model");
  EXPECT_EQ(c->token, "env-token");
  EXPECT_EQ(c->reasoning_effort, "high");
  // An overridden setting changed during the run: the file must still get "file-model".
  // `web_search` has no override, so its change is saved.
  c->model = "changed-in-session";
  c->web_search = "on";
  ASSERT_TRUE(Save(*c));
  EXPECT_EQ(env.Read(), R"({
  "token": "file-token",
  "model": "file-model",
  "reasoning_effort": "high",
  "web_search": "on",
  "mcpServers": {
    "a": {
      "url": "u"
    },
    "b": {
      "command": "x"
    }
  },
  "hooks": {}
}
)");
  EXPECT_EQ(c->model, "changed-in-session") << "the running process keeps its value";
  struct stat st{};
  ASSERT_EQ(::stat(env.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file of the atomic write must have been renamed or removed by now.
  for (const auto& e : std::filesystem::directory_iterator(env.file().substr(0, env.file().rfind('/')))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << "no temporary file is left";
  }
}

TEST(Config, BrokenFilesAndValuesAreCodedErrors) {
  struct Case {
    std::string file;
    std::optional<std::string> effort_env;
    std::string code;
  };
  // The rows cover a root that is not an object, text after the JSON, wrong types at each depth,
  // and values of the right type that are not allowed. The code tells which check refused them.
  const Case cases[] = {
      {"[1,2]", {}, "CODE1-0002"},
      {"{\"token\": 5}", {}, "CODE1-0002"},
      {"{\"token\": \"a\"} trailing", {}, "CODE1-0002"},
      {"{\"reasoning_effort\": \"extreme\"}", {}, "CODE1-0040"},
      {"{}", "nonsense", "CODE1-0040"},
      {"{\"web_search\": \"always\"}", {}, "CODE1-0041"},
      {"{\"mcpServers\": {\"a\": {\"args\": \"x\"}}}", {}, "CODE1-0002"},
      {"{\"mcpServers\": {\"a\": {\"env\": {\"K\": 1}}}}", {}, "CODE1-0002"},
      {"{\"sandbox\": \"strict\"}", {}, "CODE1-0002"},
      {"{\"sandbox_writable_roots\": [\"relative/dir\"]}", {}, "CODE1-0002"},
      {"{\"sandbox_writable_roots\": \"/srv\"}", {}, "CODE1-0002"},
      {"{\"sandbox_network\": \"off\"}", {}, "CODE1-0002"},
      {"{\"checkpoints\": \"no\"}", {}, "CODE1-0002"},
      {"{\"hooks\": 5}", {}, "CODE1-0002"},
      {"{\"hooks\": {\"pre_tool_use\": \"x\"}}", {}, "CODE1-0002"},
      {"{\"hooks\": {\"post_tool_use\": [5]}}", {}, "CODE1-0002"},
      {"{\"hooks\": {\"pre_tool_use\": [{\"name\": \"a\", \"enabled\": \"yes\"}]}}", {}, "CODE1-0002"},
      {"{\"hooks\": {\"pre_tool_use\": [{\"name\": \"a\", \"timeout_seconds\": 1.5}]}}", {}, "CODE1-0002"},
      {"{\"hooks\": {\"pre_tool_use\": [{\"name\": 7}]}}", {}, "CODE1-0002"},
      {"{\"hooks\": {\"pre_tool_use\": [{\"block_on_failure\": 1}]}}", {}, "CODE1-0002"},
  };
  for (const Case& tc : cases) {
    // Built anew for each row, so that a PELK_EFFORT set by one row is gone before the next.
    ConfigEnv env;
    env.Write(tc.file);
    if (tc.effort_env) ::setenv("PELK_EFFORT", tc.effort_env->c_str(), 1);
    auto c = Load();
    ASSERT_FALSE(c) << tc.file;
    EXPECT_EQ(errdefs::CodeOf(c.error()), tc.code) << tc.file;
  }
}

TEST(Config, TheSandboxAndCheckpointSettingsSurviveASave) {
  ConfigEnv env;
  env.Write(
      R"({"sandbox":"read-only","sandbox_writable_roots":["/srv/cache"],"sandbox_network":false,"checkpoints":false})");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->sandbox, "read-only");
  // An explicit false must survive as false; if it were treated as unset, the saved file below
  // would lack the key.
  EXPECT_EQ(c->sandbox_writable_roots, std::vector<std::string>{"/srv/cache"});
  EXPECT_EQ(c->sandbox_network, false);
  EXPECT_EQ(c->checkpoints, false);
  ASSERT_TRUE(Save(*c));
  EXPECT_EQ(env.Read(), R"({
  "sandbox": "read-only",
  "sandbox_writable_roots": [
    "/srv/cache"
  ],
  "sandbox_network": false,
  "checkpoints": false,
  "hooks": {}
}
)");
}

TEST(Config, TheHooksSectionIsSavedInItsOwnEncoding) {
  ConfigEnv env;
  // The first hook has every optional key at its zero value plus an unknown one, the second has
  // them all set in another order, and the third has a null `enabled`. The empty phase list and
  // the unknown phase must both vanish.
  env.Write(R"({"hooks":{"post_tool_use":[],"future":1,"pre_tool_use":[
    {"enabled":true,"command":"make lint","name":"lint","tool":"","timeout_seconds":0,"block_on_failure":false,"x":2},
    {"name":"guard","tool":"shell","command":"check","block_on_failure":true,"timeout_seconds":30},
    {"name":"off","command":"c","enabled":null}]}})");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(Save(*c));
  EXPECT_EQ(env.Read(), R"({
  "hooks": {
    "pre_tool_use": [
      {
        "name": "lint",
        "command": "make lint",
        "enabled": true
      },
      {
        "name": "guard",
        "tool": "shell",
        "command": "check",
        "enabled": false,
        "timeout_seconds": 30,
        "block_on_failure": true
      },
      {
        "name": "off",
        "command": "c",
        "enabled": false
      }
    ]
  }
}
)");
}

TEST(Config, ASyntaxErrorNeverQuotesTheToken) {
  ConfigEnv env;
  // The raw newline is illegal inside a JSON string, so the parser stops in the middle of the
  // token, where its own message would quote it.
  env.Write("{\"token\": \"sk-very-secret\n\"}");
  auto c = Load();
  ASSERT_FALSE(c);
  // Walks the whole chain of causes, since the parser's text would sit below the outer message.
  for (const Error* e = &c.error(); e != nullptr; e = e->cause.get()) {
    EXPECT_EQ(e->message.find("very-secret"), std::string::npos) << e->message;
  }
}

TEST(Config, LogoutKeepsTheEnvironmentToken) {
  ConfigEnv env;
  env.Write(R"({"token":"stored"})");
  ::setenv("PELK_API_KEY", "env", 1);
  auto c = Load();
  ASSERT_TRUE(c);
  c->ClearPersistedToken();
  EXPECT_EQ(c->token, "env");
  ASSERT_TRUE(Save(*c));
  // The stored token is gone and "env" was not written in its place: Save took the cleared `disk`
  // value.
  EXPECT_EQ(env.Read(), "{\n  \"hooks\": {}\n}\n");
}

}  // namespace
}  // namespace pelk::config
