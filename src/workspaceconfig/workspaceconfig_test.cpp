/*
 * Tests the settings loader against real files in a temporary workspace. Most tests write or
 * replace files under .pelk, call Load, then compare the report as text: States for the three path
 * states and Describe for the merged values with their layers. Table-driven tests rebuild or
 * overwrite the same paths for each case, so a case must not depend on what the one before it left
 * behind. Tests that need a failure or a race in mid-load go through LoadWithHook, which lets them
 * act between two steps of reading one file.
 */
#include "workspaceconfig/workspaceconfig.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/process.hpp"

namespace pelk::workspaceconfig {
namespace {

namespace fs = std::filesystem;

// Whole-value views that print readably when a comparison fails.
std::string States(const Report& r) {
  // The order is directory, shared file, local file, which is also the order of loading. A refused
  // shared file therefore reads "loaded/invalid/unchecked": the local one was not reached.
  return std::string(Name(r.directory.state)) + "/" + std::string(Name(r.shared.state)) + "/" +
         std::string(Name(r.local.state));
}

// Renders the options that are set as "key=value@layer", separated by spaces, in a fixed order
// that does not follow the order of keys in the JSON. Comparing the whole string also catches an
// option that is set when it should not be.
std::string Describe(const Settings& s) {
  std::string out;
  // The option is a generic parameter because its value type differs from field to field; the
  // caller passes the value already turned into text.
  auto add = [&](const char* key, const auto& opt, const std::string& value) {
    // An unset option leaves no trace, so empty settings give an empty string, as the "{}" case
    // expects.
    if (!opt.set) return;
    if (!out.empty()) out += " ";
    out += std::string(key) + "=" + value + "@" + std::string(Name(opt.source));
  };
  add("theme", s.theme, s.theme.value);
  add("model", s.model, s.model.value);
  add("reasoning_effort", s.reasoning_effort, s.reasoning_effort.value);
  add("plan", s.plan, s.plan.value ? "true" : "false");
  add("max_turns", s.max_turns, std::to_string(s.max_turns.value));
  add("sandbox", s.sandbox, s.sandbox.value);
  std::string roots;
  // The comma goes in front of an entry once something has been collected, so "/srv/cache" and
  // "/opt/x" become "/srv/cache,/opt/x" with none at the end.
  for (const std::string& r : s.sandbox_writable_roots.value) roots += (roots.empty() ? "" : ",") + r;
  // The brackets make a list that is set but empty visible as "[]"; a key that is absent prints
  // nothing at all.
  add("sandbox_writable_roots", s.sandbox_writable_roots, "[" + roots + "]");
  add("sandbox_network", s.sandbox_network, s.sandbox_network.value ? "true" : "false");
  add("checkpoints", s.checkpoints, s.checkpoints.value ? "true" : "false");
  return out;
}

// Gives each test its own workspace with an empty .pelk directory, plus helpers that name the two
// settings files by the absolute paths the loader is expected to report.
class WorkspaceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Load reports paths built on the resolved root. Resolving the temporary directory here keeps
    // the path comparisons exact even when that directory is itself reached through a link.
    root_ = fs::canonical(tmp_.Path()).string() + "/ws";
    fs::create_directories(root_ + "/.pelk");
  }

  // Replaces the whole content of a file given relative to the workspace root; its directory must
  // already exist. Binary mode keeps bytes such as "\r\n" as written, and the stream closes on
  // return, so a following Load sees the complete text.
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream out(root_ + "/" + rel, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Shared() const { return root_ + "/.pelk/settings.json"; }
  std::string Local() const { return root_ + "/.pelk/settings.local.json"; }

  testing::TempDir tmp_;
  // Resolved absolute path of the workspace, without a trailing slash; empty until SetUp has run.
  std::string root_;
};

TEST_F(WorkspaceSettings, AMissingDirectoryOrFilesGiveEmptySettings) {
  // This removes a directory only while it is empty, which holds here because SetUp puts nothing
  // in it.
  fs::remove(root_ + "/.pelk");
  Loaded none = Load(root_);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(States(none.result), "missing/missing/missing");
  EXPECT_TRUE(none.result.settings.Empty());
  // The paths are filled in even though nothing exists at them.
  EXPECT_EQ(none.result.directory.path, root_ + "/.pelk");
  EXPECT_EQ(none.result.shared.path, Shared());
  EXPECT_EQ(none.result.local.path, Local());

  fs::create_directory(root_ + "/.pelk");
  Loaded empty = Load(root_);
  EXPECT_FALSE(empty.error);
  // With the directory present its state turns to loaded, while the absent files still count as
  // missing and not as errors.
  EXPECT_EQ(States(empty.result), "loaded/missing/missing");
  EXPECT_TRUE(empty.result.settings.Empty());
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
      {R"({"sandbox":"read-only","sandbox_network":false})", "sandbox=read-only@shared sandbox_network=false@shared"},
      {R"({"sandbox_writable_roots":["/srv/cache","/opt/x"]})", "sandbox_writable_roots=[/srv/cache,/opt/x]@shared"},
      {R"({"sandbox_writable_roots":[]})", "sandbox_writable_roots=[]@shared"},
      {R"({"checkpoints":false})", "checkpoints=false@shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Write(".pelk/settings.json", c.json);
    Loaded got = Load(root_);
    // The message is evaluated only when the assertion fails, that is when an error exists, so the
    // dereference is valid there.
    ASSERT_FALSE(got.error) << got.error->cause.message;
    EXPECT_EQ(States(got.result), "loaded/loaded/missing");
    EXPECT_EQ(Describe(got.result.settings), c.settings);
  }
}

TEST_F(WorkspaceSettings, MalformedContentIsInvalidWithItsReason) {
  struct Case {
    std::string json;
    std::string cause;
  };
  // Messages are compared in full, so rewording one in the loader means changing it here. The
  // nested "[" case is 9 + 60000 = 60009 bytes, below the 65536 limit, so the depth check refuses
  // it and not the size check. The number 1e1 equals 10 but is refused for its notation, whereas
  // the 24-digit integer counts as out of range. The escaped second "plan" shows that duplicates
  // are found after decoding.
  const std::vector<Case> cases = {
      // Structure.
      {R"({"model":"a","model":"b"})", "duplicate settings key"},
      // The sandbox.
      {R"({"sandbox":"Read-Only"})", "sandbox is invalid"},
      {R"({"sandbox":false})", "sandbox must be a string"},
      {R"({"sandbox_writable_roots":"/srv"})", "sandbox_writable_roots must be a list of strings"},
      {R"({"sandbox_writable_roots":["/srv",1]})", "sandbox_writable_roots must be a list of strings"},
      {R"({"sandbox_writable_roots":[["/srv"]]})", "sandbox_writable_roots must be a list of strings"},
      {R"({"sandbox_writable_roots":["srv"]})", "sandbox_writable_roots must hold absolute paths"},
      {R"({"sandbox_network":"no"})", "sandbox_network must be a boolean"},
      {R"({"checkpoints":0})", "checkpoints must be a boolean"},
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
      {R"({"model":"a)"
       "\n"
       R"("})",
       "invalid character U+000A in string literal"},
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
    Write(".pelk/settings.json", c.json);
    Loaded got = Load(root_);
    // Stops the test here on an unexpected success, since the lines below dereference the error.
    ASSERT_TRUE(got.error);
    EXPECT_EQ(Name(got.error->kind), "invalid");
    EXPECT_EQ(got.error->cause.message, c.cause);
    EXPECT_EQ(got.error->path, Shared());
    EXPECT_EQ(got.error->text(), "workspace settings invalid: " + Shared());
    // Loading ends at the shared file, so the local one stays unchecked.
    EXPECT_EQ(States(got.result), "loaded/invalid/unchecked");
    EXPECT_TRUE(got.result.settings.Empty());
  }
}

TEST_F(WorkspaceSettings, OnlyBoundedRegularFilesAreRead) {
  // These 13 bytes are padded with spaces, which are allowed after the object: 65523 spaces reach
  // exactly 65536 bytes and are accepted, one more is refused. The content is valid both times, so
  // size alone decides.
  const std::string valid = R"({"model":"m"})";
  fs::create_directories(tmp_.Path() + "/elsewhere");
  // The link case points at a file that would load if it were a regular file in place, so the
  // refusal can come only from its being a link.
  std::ofstream(tmp_.Path() + "/elsewhere/settings.json") << valid;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // "kind: cause", empty for success
  };
  const Case cases[] = {
      {"65536 bytes", [&] { Write(".pelk/settings.json", valid + std::string(65536 - valid.size(), ' ')); }, ""},
      {"65537 bytes", [&] { Write(".pelk/settings.json", valid + std::string(65537 - valid.size(), ' ')); },
       "unsafe: settings path is not a bounded regular file"},
      {"a link", [&] { fs::create_symlink(tmp_.Path() + "/elsewhere/settings.json", Shared()); },
       "unsafe: settings path is not a bounded regular file"},
      {"a directory", [&] { fs::create_directory(Shared()); }, "unsafe: settings path is not a bounded regular file"},
      // Refused from its metadata; opening it would block a reader that
      // forgot O_NONBLOCK until a writer appeared.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(Shared().c_str(), 0600), 0); },
       "unsafe: settings path is not a bounded regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link, directory and FIFO cases cannot be created over an existing entry. Removing a link
    // this way deletes the link and leaves its target alone, and a path that does not exist is no
    // error.
    fs::remove_all(Shared());
    c.make();
    Loaded got = Load(root_);
    if (c.error.empty()) {
      ASSERT_FALSE(got.error) << got.error->cause.message;
      EXPECT_EQ(got.result.settings.model.value, "m");
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(std::string(Name(got.error->kind)) + ": " + got.error->cause.message, c.error);
    EXPECT_EQ(got.error->path, Shared());
    EXPECT_EQ(States(got.result), "loaded/invalid/unchecked");
  }
}

TEST_F(WorkspaceSettings, TheDirectoryMustBeARealDirectory) {
  fs::create_directories(tmp_.Path() + "/other");
  std::ofstream(tmp_.Path() + "/other/settings.json") << R"({"model":"m"})";
  // The linked directory holds acceptable settings, so a loader that followed the link would
  // succeed and the case would fail.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a link to a directory", [&] { fs::create_directory_symlink(tmp_.Path() + "/other", root_ + "/.pelk"); }},
      {"a file", [&] { std::ofstream(root_ + "/.pelk") << "{}"; }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // The first round removes the directory made by SetUp, the second the link left by the first
    // case.
    fs::remove_all(root_ + "/.pelk");
    make();
    Loaded got = Load(root_);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(Name(got.error->kind), "unsafe");
    EXPECT_EQ(got.error->cause.message, ".pelk is not a regular directory");
    EXPECT_EQ(got.error->path, root_ + "/.pelk");
    EXPECT_EQ(States(got.result), "invalid/unchecked/unchecked");
    EXPECT_TRUE(got.result.settings.Empty());
  }
}

// Lowers this process's descriptor limit to the descriptors open now, so the
// next open fails with EMFILE, and puts it back on going away.
class NoMoreDescriptors {
 public:
  // Finds the limit by taking a descriptor: dup returns the lowest free number, and the limit is
  // one above the highest number that may be handed out. With 0 to 5 open, dup gives 6, and a
  // limit of 6 leaves no number for a new descriptor, while those already open keep working.
  // Descriptor 0 must be open for this.
  NoMoreDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest_free = ::dup(0);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    // Starting from the saved values leaves the hard limit as it was. Only the soft limit drops,
    // so the destructor can raise it again without privileges.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~NoMoreDescriptors() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  // A copy would restore the limit when it went away, while the original was still meant to hold
  // it down.
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// The file is there and safe, and opening it fails: permissions do not bind
// root, which is how CI runs, but the descriptor limit binds everyone.
TEST_F(WorkspaceSettings, AnUnreadableFileIsAReadError) {
  Write(".pelk/settings.json", "{}");
  // Starts empty so that the limit drops inside the hook, in the middle of the load, and not
  // before it.
  std::optional<NoMoreDescriptors> exhausted;
  Loaded got = detail::LoadWithHook(root_, [&](detail::Step step, std::string_view rel) {
    // At this step the file has been looked up but not opened, so its open is the next thing to
    // run out of descriptors. Lowering the limit sooner could make an earlier open fail and test
    // something else.
    if (step == detail::Step::kExamined && rel == ".pelk/settings.json") exhausted.emplace();
  });
  ASSERT_TRUE(exhausted) << "the file was never examined";
  // Puts the limit back before the remaining checks, so nothing after this point runs short of
  // descriptors.
  exhausted.reset();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(Name(got.error->kind), "read");
  EXPECT_EQ(got.error->cause.errnum, EMFILE);
  EXPECT_EQ(States(got.result), "loaded/invalid/unchecked");
}

TEST_F(WorkspaceSettings, AFileItsReaderMayNotOpenIsAReadError) {
  // Root may open the file whatever its mode, so the load would succeed and the expectations below
  // would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Write(".pelk/settings.json", "{}");
  // Looking the file up needs search permission on .pelk, not permission on the file itself, so
  // examination still passes and the failure comes from opening it.
  fs::permissions(Shared(), fs::perms::none);
  Loaded got = Load(root_);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(Name(got.error->kind), "read");
  EXPECT_EQ(got.error->cause.errnum, EACCES);
  EXPECT_EQ(States(got.result), "loaded/invalid/unchecked");
}

TEST_F(WorkspaceSettings, TheWorkspaceItselfMustResolveToADirectory) {
  std::ofstream(tmp_.Path() + "/file") << "x";
  fs::create_directory_symlink(root_, tmp_.Path() + "/alias");
  Write(".pelk/settings.json", R"({"plan":true})");

  // A path made only of whitespace counts as empty.
  Loaded blank = Load(" \t");
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->path, "<workspace>");
  EXPECT_EQ(Name(blank.error->kind), "workspace");
  EXPECT_EQ(blank.error->cause.message, "workspace path is empty");
  EXPECT_EQ(Name(blank.result.directory.state), "invalid");

  // The ".." and the trailing slash are removed from the text of the path, as a path that does not
  // exist cannot be resolved. The expected value therefore starts from the temporary path as
  // given.
  Loaded missing = Load(tmp_.Path() + "/ws/../nowhere/");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(Name(missing.error->kind), "workspace");
  EXPECT_EQ(missing.error->cause.errnum, ENOENT);
  EXPECT_EQ(missing.error->path, tmp_.Path() + "/nowhere") << "cleaned, not resolved";

  Loaded file = Load(tmp_.Path() + "/file");
  ASSERT_TRUE(file.error);
  EXPECT_EQ(Name(file.error->kind), "workspace");
  EXPECT_EQ(file.error->cause.message, "workspace is not a directory");

  // A link to the workspace itself is followed, unlike a link at .pelk or at a settings file.
  Loaded alias = Load(tmp_.Path() + "/alias/");
  ASSERT_FALSE(alias.error);
  EXPECT_EQ(alias.result.shared.path, Shared()) << "paths are built on the resolved root";
  EXPECT_TRUE(alias.result.settings.plan.value);
}

// Covers three cases of the merge: keys in both files (model, max_turns) take the local value,
// keys in one file keep theirs, and each result names the layer it came from. A local file also
// loads when there is no shared one.
TEST_F(WorkspaceSettings, TheLocalFileOverridesTheSharedOneKeyByKey) {
  Write(".pelk/settings.json", R"({"model":"shared-m","theme":"estuary","plan":true,"max_turns":3})");
  Write(".pelk/settings.local.json", R"({"model":"local-m","max_turns":7,"reasoning_effort":"low"})");
  Loaded both = Load(root_);
  ASSERT_FALSE(both.error);
  EXPECT_EQ(States(both.result), "loaded/loaded/loaded");
  EXPECT_EQ(Describe(both.result.settings),
            "theme=estuary@shared model=local-m@local reasoning_effort=low@local plan=true@shared max_turns=7@local");

  fs::remove(Shared());
  Loaded only_local = Load(root_);
  ASSERT_FALSE(only_local.error);
  EXPECT_EQ(States(only_local.result), "loaded/missing/loaded");
  EXPECT_EQ(Describe(only_local.result.settings), "model=local-m@local reasoning_effort=low@local max_turns=7@local");
}

TEST_F(WorkspaceSettings, AnInvalidLocalFileDiscardsTheSharedOneToo) {
  Write(".pelk/settings.json", R"({"model":"shared-m"})");
  // The local layer cannot switch plan mode off: false is an error and not an override, and it
  // takes the valid shared model down with it.
  Write(".pelk/settings.local.json", R"({"plan":false})");
  Loaded got = Load(root_);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->path, Local());
  EXPECT_EQ(got.error->cause.message, "project settings can only enable plan mode");
  EXPECT_EQ(States(got.result), "loaded/loaded/invalid");
  EXPECT_TRUE(got.result.settings.Empty());
}

// Each case acts on the files at one step of reading one of them, as another
// process racing with us could; the loader must notice every time.
TEST_F(WorkspaceSettings, AFileChangedBetweenExaminationAndReadingIsRefused) {
  const std::string valid = R"({"model":"m"})";
  // Builds the new entry beside .pelk and renames it over the target. The old file still exists
  // while the new one is made, so the two cannot share an inode number; deleting first could let
  // the number be reused and hide the change. Both paths lie in the workspace, as rename needs a
  // single filesystem.
  auto replace_with = [&](const std::string& path, std::function<void(const std::string&)> make) {
    const std::string tmp = root_ + "/replacement";
    make(tmp);
    fs::rename(tmp, path);
  };
  // The text is captured by value because the returned function runs after this call has ended.
  // The temporary stream closes at the end of its statement, so the content is complete before the
  // rename.
  auto regular = [&](const std::string& text) { return [text](const std::string& p) { std::ofstream(p) << text; }; };
  struct Case {
    const char* name;
    detail::Step step;
    bool local;  // act on the local file (the shared one then loads fine)
    std::function<void(const std::string& path)> act;
    std::string error;  // "kind: cause"
  };
  // Replacements carry the same valid JSON, so they have to be noticed by identity and not by
  // content. The step decides the message: changes before the identities are compared give
  // "changed while opening", later ones "changed while reading". The appended space leaves the
  // JSON valid and alters the size.
  const Case cases[] = {
      {"replaced before opening", detail::Step::kExamined, false,
       [&](const std::string& p) { replace_with(p, regular(valid)); }, "unsafe: settings path changed while opening"},
      {"a FIFO put in before opening", detail::Step::kExamined, false,
       [&](const std::string& p) {
         // Opening a FIFO for reading without O_NONBLOCK waits for a writer, so a loader that did
         // so would hang here instead of failing.
         replace_with(p, [](const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); });
       },
       "unsafe: settings path changed while opening"},
      {"a link put in before opening", detail::Step::kExamined, true,
       [&](const std::string& p) {
         // The link's target is the shared file in the same directory, so even a link that stays
         // inside the workspace is refused. The open itself fails, which makes this a read error
         // and not an unsafe one.
         replace_with(p, [&](const std::string& t) { fs::create_symlink(root_ + "/.pelk/settings.json", t); });
       },
       "read: Too many levels of symbolic links"},
      {"replaced after opening", detail::Step::kOpened, true,
       [&](const std::string& p) { replace_with(p, regular(valid)); }, "unsafe: settings path changed while opening"},
      {"removed after opening", detail::Step::kOpened, false, [&](const std::string& p) { fs::remove(p); },
       "unsafe: settings path changed while opening"},
      // The file keeps its identity (a hard link) but .pelk is another directory.
      {".pelk swapped after opening", detail::Step::kOpened, false,
       [&](const std::string& p) {
         // The order matters: the opened file moves away with its directory, a new .pelk takes the
         // name, and the hard link then brings the same file back under the old path. Comparing
         // the file alone would find no difference.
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
         // Sets access and modification time to one second after the epoch. Size and content stay
         // the same, so the timestamps are what gives the change away.
         const struct timespec when[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, 0), 0);
       },
       "unsafe: settings file changed while reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/.pelk");
    // Left over from the swapped directory case; renaming .pelk onto a directory that still holds
    // files would fail.
    fs::remove_all(root_ + "/old");
    fs::create_directory(root_ + "/.pelk");
    Write(".pelk/settings.json", valid);
    Write(".pelk/settings.local.json", valid);
    // The hook is given paths relative to the root while the error carries an absolute one, so
    // both forms are needed.
    const std::string target = c.local ? Local() : Shared();
    const std::string_view target_rel = c.local ? ".pelk/settings.local.json" : ".pelk/settings.json";
    int calls = 0;
    Loaded got = detail::LoadWithHook(root_, [&](detail::Step step, std::string_view rel) {
      // The counter goes up only when step and file both match, and the action runs on the first
      // match alone, as repeating a removal or a swap would act on files already changed.
      if (step == c.step && rel == target_rel && calls++ == 0) c.act(target);
    });
    // Zero would mean the step was never reached and the case tested nothing; more than one, that
    // the loader went through it again.
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(std::string(Name(got.error->kind)) + ": " + got.error->cause.message, c.error);
    EXPECT_EQ(got.error->path, target);
    // When the local file is the target, the shared one has already loaded, yet its settings are
    // discarded as well.
    EXPECT_EQ(States(got.result), c.local ? "loaded/loaded/invalid" : "loaded/invalid/unchecked");
    EXPECT_TRUE(got.result.settings.Empty());
  }
}

}  // namespace
}  // namespace pelk::workspaceconfig
