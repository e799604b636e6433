#include "workspaceconfig/workspaceconfig.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/process.hpp"

namespace pelk::workspaceconfig {
namespace {

namespace fs = std::filesystem;

// Whole-value views that print readably when a comparison fails.
std::string states(const Result& r) {
  return std::string(Name(r.Directory.State)) + "/" + std::string(Name(r.Shared.State)) + "/" +
         std::string(Name(r.Local.State));
}

std::string describe(const Settings& s) {
  std::string out;
  auto add = [&](const char* key, const auto& opt, const std::string& value) {
    if (!opt.Set) return;
    if (!out.empty()) out += " ";
    out += std::string(key) + "=" + value + "@" + std::string(Name(opt.Source));
  };
  add("theme", s.Theme, s.Theme.Value);
  add("model", s.Model, s.Model.Value);
  add("reasoning_effort", s.ReasoningEffort, s.ReasoningEffort.Value);
  add("plan", s.Plan, s.Plan.Value ? "true" : "false");
  add("max_turns", s.MaxTurns, std::to_string(s.MaxTurns.Value));
  return out;
}

class WorkspaceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string() + "/ws";
    fs::create_directories(root_ + "/.pelk");
  }

  void write(const std::string& rel, const std::string& text) {
    std::ofstream out(root_ + "/" + rel, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string shared() const { return root_ + "/.pelk/settings.json"; }
  std::string local() const { return root_ + "/.pelk/settings.local.json"; }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(WorkspaceSettings, AMissingDirectoryOrFilesGiveEmptySettings) {
  fs::remove(root_ + "/.pelk");
  Loaded none = Load(root_);
  EXPECT_FALSE(none.Error);
  EXPECT_EQ(states(none.Result), "missing/missing/missing");
  EXPECT_TRUE(none.Result.Settings.Empty());
  EXPECT_EQ(none.Result.Directory.Path, root_ + "/.pelk");
  EXPECT_EQ(none.Result.Shared.Path, shared());
  EXPECT_EQ(none.Result.Local.Path, local());

  fs::create_directory(root_ + "/.pelk");
  Loaded empty = Load(root_);
  EXPECT_FALSE(empty.Error);
  EXPECT_EQ(states(empty.Result), "loaded/missing/missing");
  EXPECT_TRUE(empty.Result.Settings.Empty());
}

TEST_F(WorkspaceSettings, ValuesAreNormalisedAndBoundariesAccepted) {
  struct Case {
    std::string json;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {R"({"theme":"  Night-Owl\t"})", "theme=night-owl@shared"},
      {R"({"theme":")" + std::string(64, 'a') + R"("})", "theme=" + std::string(64, 'a') + "@shared"},
      {R"({"model":"vendor/model-1.5"})", "model=vendor/model-1.5@shared"},
      {"{\"model\":\"\u00a0m:1_x\u3000\"}", "model=m:1_x@shared"},
      {R"({"model":")" + std::string(128, 'm') + R"("})", "model=" + std::string(128, 'm') + "@shared"},
      {R"({"reasoning_effort":" HIGH "})", "reasoning_effort=high@shared"},
      {R"({"reasoning_effort":"max"})", "reasoning_effort=max@shared"},
      {R"({"plan":true})", "plan=true@shared"},
      {R"({"max_turns":1})", "max_turns=1@shared"},
      {R"({"max_turns":100})", "max_turns=100@shared"},
      {R"({"pl\u0061n":true})", "plan=true@shared"},
      {" \n{ \"model\" : \"m\" , \"max_turns\" : 7 }\r\n\t", "model=m@shared max_turns=7@shared"},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    write(".pelk/settings.json", c.json);
    Loaded got = Load(root_);
    ASSERT_FALSE(got.Error) << got.Error->Cause.message;
    EXPECT_EQ(states(got.Result), "loaded/loaded/missing");
    EXPECT_EQ(describe(got.Result.Settings), c.settings);
  }
}

TEST_F(WorkspaceSettings, MalformedContentIsInvalidWithItsReason) {
  struct Case {
    std::string json;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // Structure.
      {R"({"model":"a","model":"b"})", "duplicate settings key"},
      {R"({"plan":true,"pl\u0061n":true})", "duplicate settings key"},
      {R"({"plan":true} x)", "trailing content after settings object"},
      {"{\"plan\":true}\n{\"model\":\"m\"}", "trailing content after settings object"},
      {"{}{}", "trailing content after settings object"},
      {R"({"plan":true)", "settings object is not closed"},
      {"{", "settings object is not closed"},
      {"[]", "settings must be a JSON object"},
      {R"("settings")", "settings must be a JSON object"},
      {"42", "settings must be a JSON object"},
      {"", "unexpected end of JSON input"},
      {"{1:2}", "settings key is not a string"},
      {R"({"plan" true})", "invalid character 't' after object key"},
      {R"({"plan":true,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"plan":true "model":"m"})", "invalid character '\"' after object key:value pair"},
      {R"({"model":"a)" "\n" R"("})", "invalid character U+000A in string literal"},
      {R"({"model":[1,]})", "invalid character ']' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character U+FEFF looking for beginning of value"},
      {R"({"model":)" + std::string(60000, '['), "exceeded max depth"},
      {"{\"model\":\"\xff\"}", "settings are not valid UTF-8"},
      {"{\"model\":\"\xc0\xaf\"}", "settings are not valid UTF-8"},
      // Null, whatever the key.
      {R"({"model":null})", "settings values cannot be null"},
      {R"({"other": null })", "settings values cannot be null"},
      // Keys.
      {R"({"Model":"m"})", "unknown project setting"},
      {R"({"web_search":"on"})", "unknown project setting"},
      // Types and rules.
      {R"({"plan":false})", "project settings can only enable plan mode"},
      {R"({"plan":"true"})", "plan must be true"},
      {R"({"plan":1})", "plan must be true"},
      {R"({"model":5})", "model must be a string"},
      {R"({"model":"vendor/"})", "model is invalid"},
      {R"({"model":"a..b"})", "model is invalid"},
      {R"({"model":"-m"})", "model is invalid"},
      {R"({"model":"a b"})", "model is invalid"},
      {R"({"model":"a\u0007b"})", "model is invalid"},
      {R"({"model":")" + std::string(129, 'm') + R"("})", "model is invalid"},
      {R"({"model":"   "})", "model is invalid"},
      {R"({"theme":["x"]})", "theme must be a string"},
      {R"({"theme":")" + std::string(65, 'a') + R"("})", "theme is invalid"},
      {R"({"theme":"-night"})", "theme is invalid"},
      {R"({"theme":"night..owl"})", "theme is invalid"},
      {R"({"theme":"night_owl"})", "theme is invalid"},
      {R"({"max_turns":5.5})", "max_turns must be an integer"},
      {R"({"max_turns":"5"})", "max_turns must be an integer"},
      {R"({"max_turns":1e1})", "max_turns must be an integer"},
      {R"({"max_turns":0})", "max_turns is outside the allowed range"},
      {R"({"max_turns":101})", "max_turns is outside the allowed range"},
      {R"({"max_turns":-5})", "max_turns is outside the allowed range"},
      {R"({"max_turns":100000000000000000000000})", "max_turns is outside the allowed range"},
      {R"({"reasoning_effort":1})", "reasoning_effort must be a string"},
      {R"({"reasoning_effort":"auto"})", "reasoning_effort is invalid"},
      {R"({"reasoning_effort":"plan"})", "reasoning_effort is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    write(".pelk/settings.json", c.json);
    Loaded got = Load(root_);
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(Name(got.Error->Kind), "invalid");
    EXPECT_EQ(got.Error->Cause.message, c.cause);
    EXPECT_EQ(got.Error->Path, shared());
    EXPECT_EQ(got.Error->text(), "workspace settings invalid: " + shared());
    EXPECT_EQ(states(got.Result), "loaded/invalid/unchecked");
    EXPECT_TRUE(got.Result.Settings.Empty());
  }
}

TEST_F(WorkspaceSettings, OnlyBoundedRegularFilesAreRead) {
  const std::string valid = R"({"model":"m"})";
  fs::create_directories(tmp_.path() + "/elsewhere");
  std::ofstream(tmp_.path() + "/elsewhere/settings.json") << valid;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // "kind: cause", empty for success
  };
  const Case cases[] = {
      {"65536 bytes", [&] { write(".pelk/settings.json", valid + std::string(65536 - valid.size(), ' ')); }, ""},
      {"65537 bytes",
       [&] { write(".pelk/settings.json", valid + std::string(65537 - valid.size(), ' ')); },
       "unsafe: settings path is not a bounded regular file"},
      {"a link",
       [&] { fs::create_symlink(tmp_.path() + "/elsewhere/settings.json", shared()); },
       "unsafe: settings path is not a bounded regular file"},
      {"a directory", [&] { fs::create_directory(shared()); }, "unsafe: settings path is not a bounded regular file"},
      // Refused from its metadata; opening it would block a reader that
      // forgot O_NONBLOCK until a writer appeared.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(shared().c_str(), 0600), 0); },
       "unsafe: settings path is not a bounded regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared());
    c.make();
    Loaded got = Load(root_);
    if (c.error.empty()) {
      ASSERT_FALSE(got.Error) << got.Error->Cause.message;
      EXPECT_EQ(got.Result.Settings.Model.Value, "m");
      continue;
    }
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(std::string(Name(got.Error->Kind)) + ": " + got.Error->Cause.message, c.error);
    EXPECT_EQ(got.Error->Path, shared());
    EXPECT_EQ(states(got.Result), "loaded/invalid/unchecked");
  }
}

TEST_F(WorkspaceSettings, TheDirectoryMustBeARealDirectory) {
  fs::create_directories(tmp_.path() + "/other");
  std::ofstream(tmp_.path() + "/other/settings.json") << R"({"model":"m"})";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a link to a directory", [&] { fs::create_directory_symlink(tmp_.path() + "/other", root_ + "/.pelk"); }},
      {"a file", [&] { std::ofstream(root_ + "/.pelk") << "{}"; }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ + "/.pelk");
    make();
    Loaded got = Load(root_);
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(Name(got.Error->Kind), "unsafe");
    EXPECT_EQ(got.Error->Cause.message, ".pelk is not a regular directory");
    EXPECT_EQ(got.Error->Path, root_ + "/.pelk");
    EXPECT_EQ(states(got.Result), "invalid/unchecked/unchecked");
    EXPECT_TRUE(got.Result.Settings.Empty());
  }
}

TEST_F(WorkspaceSettings, AnUnreadableFileIsAReadError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write(".pelk/settings.json", "{}");
  fs::permissions(shared(), fs::perms::none);
  Loaded got = Load(root_);
  ASSERT_TRUE(got.Error);
  EXPECT_EQ(Name(got.Error->Kind), "read");
  EXPECT_EQ(got.Error->Cause.errnum, EACCES);
  EXPECT_EQ(states(got.Result), "loaded/invalid/unchecked");
}

TEST_F(WorkspaceSettings, TheWorkspaceItselfMustResolveToADirectory) {
  std::ofstream(tmp_.path() + "/file") << "x";
  fs::create_directory_symlink(root_, tmp_.path() + "/alias");
  write(".pelk/settings.json", R"({"plan":true})");

  Loaded blank = Load(" \t");
  ASSERT_TRUE(blank.Error);
  EXPECT_EQ(blank.Error->Path, "<workspace>");
  EXPECT_EQ(Name(blank.Error->Kind), "workspace");
  EXPECT_EQ(blank.Error->Cause.message, "workspace path is empty");
  EXPECT_EQ(Name(blank.Result.Directory.State), "invalid");

  Loaded missing = Load(tmp_.path() + "/ws/../nowhere/");
  ASSERT_TRUE(missing.Error);
  EXPECT_EQ(Name(missing.Error->Kind), "workspace");
  EXPECT_EQ(missing.Error->Cause.errnum, ENOENT);
  EXPECT_EQ(missing.Error->Path, tmp_.path() + "/nowhere") << "cleaned, not resolved";

  Loaded file = Load(tmp_.path() + "/file");
  ASSERT_TRUE(file.Error);
  EXPECT_EQ(Name(file.Error->Kind), "workspace");
  EXPECT_EQ(file.Error->Cause.message, "workspace is not a directory");

  Loaded alias = Load(tmp_.path() + "/alias/");
  ASSERT_FALSE(alias.Error);
  EXPECT_EQ(alias.Result.Shared.Path, shared()) << "paths are built on the resolved root";
  EXPECT_TRUE(alias.Result.Settings.Plan.Value);
}

TEST_F(WorkspaceSettings, TheLocalFileOverridesTheSharedOneKeyByKey) {
  write(".pelk/settings.json", R"({"model":"shared-m","theme":"estuary","plan":true,"max_turns":3})");
  write(".pelk/settings.local.json", R"({"model":"local-m","max_turns":7,"reasoning_effort":"low"})");
  Loaded both = Load(root_);
  ASSERT_FALSE(both.Error);
  EXPECT_EQ(states(both.Result), "loaded/loaded/loaded");
  EXPECT_EQ(describe(both.Result.Settings),
            "theme=estuary@shared model=local-m@local reasoning_effort=low@local plan=true@shared max_turns=7@local");

  fs::remove(shared());
  Loaded only_local = Load(root_);
  ASSERT_FALSE(only_local.Error);
  EXPECT_EQ(states(only_local.Result), "loaded/missing/loaded");
  EXPECT_EQ(describe(only_local.Result.Settings), "model=local-m@local reasoning_effort=low@local max_turns=7@local");
}

TEST_F(WorkspaceSettings, AnInvalidLocalFileDiscardsTheSharedOneToo) {
  write(".pelk/settings.json", R"({"model":"shared-m"})");
  write(".pelk/settings.local.json", R"({"plan":false})");
  Loaded got = Load(root_);
  ASSERT_TRUE(got.Error);
  EXPECT_EQ(got.Error->Path, local());
  EXPECT_EQ(got.Error->Cause.message, "project settings can only enable plan mode");
  EXPECT_EQ(states(got.Result), "loaded/loaded/invalid");
  EXPECT_TRUE(got.Result.Settings.Empty());
}

// Each case acts on the files at one step of reading one of them, as another
// process racing with us could; the loader must notice every time.
TEST_F(WorkspaceSettings, AFileChangedBetweenExaminationAndReadingIsRefused) {
  const std::string valid = R"({"model":"m"})";
  auto replaceWith = [&](const std::string& path, std::function<void(const std::string&)> make) {
    const std::string tmp = root_ + "/replacement";
    make(tmp);
    fs::rename(tmp, path);
  };
  auto regular = [&](const std::string& text) {
    return [text](const std::string& p) { std::ofstream(p) << text; };
  };
  struct Case {
    const char* name;
    detail::Step step;
    bool local;  // act on the local file (the shared one then loads fine)
    std::function<void(const std::string& path)> act;
    std::string error;  // "kind: cause"
  };
  const Case cases[] = {
      {"replaced before opening", detail::Step::kExamined, false,
       [&](const std::string& p) { replaceWith(p, regular(valid)); }, "unsafe: settings path changed while opening"},
      {"a FIFO put in before opening", detail::Step::kExamined, false,
       [&](const std::string& p) {
         replaceWith(p, [](const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); });
       },
       "unsafe: settings path changed while opening"},
      {"a link put in before opening", detail::Step::kExamined, true,
       [&](const std::string& p) {
         replaceWith(p, [&](const std::string& t) { fs::create_symlink(root_ + "/.pelk/settings.json", t); });
       },
       "read: Too many levels of symbolic links"},
      {"replaced after opening", detail::Step::kOpened, true,
       [&](const std::string& p) { replaceWith(p, regular(valid)); }, "unsafe: settings path changed while opening"},
      {"removed after opening", detail::Step::kOpened, false, [&](const std::string& p) { fs::remove(p); },
       "unsafe: settings path changed while opening"},
      // The file keeps its identity (a hard link) but .pelk is another directory.
      {".pelk swapped after opening", detail::Step::kOpened, false,
       [&](const std::string& p) {
         fs::rename(root_ + "/.pelk", root_ + "/old");
         fs::create_directory(root_ + "/.pelk");
         fs::create_hard_link(root_ + "/old/settings.json", p);
       },
       "unsafe: settings path changed while opening"},
      {"appended to before reading", detail::Step::kChecked, false,
       [&](const std::string& p) { std::ofstream(p, std::ios::app) << " "; },
       "unsafe: settings file changed while reading"},
      {"touched before reading", detail::Step::kChecked, true,
       [&](const std::string& p) {
         const struct timespec when[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, 0), 0);
       },
       "unsafe: settings file changed while reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/.pelk");
    fs::remove_all(root_ + "/old");
    fs::create_directory(root_ + "/.pelk");
    write(".pelk/settings.json", valid);
    write(".pelk/settings.local.json", valid);
    const std::string target = c.local ? local() : shared();
    const std::string_view target_rel = c.local ? ".pelk/settings.local.json" : ".pelk/settings.json";
    int calls = 0;
    Loaded got = detail::LoadWithHook(root_, [&](detail::Step step, std::string_view rel) {
      if (step == c.step && rel == target_rel && calls++ == 0) c.act(target);
    });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(std::string(Name(got.Error->Kind)) + ": " + got.Error->Cause.message, c.error);
    EXPECT_EQ(got.Error->Path, target);
    EXPECT_EQ(states(got.Result), c.local ? "loaded/loaded/invalid" : "loaded/invalid/unchecked");
    EXPECT_TRUE(got.Result.Settings.Empty());
  }
}

}  // namespace
}  // namespace pelk::workspaceconfig
