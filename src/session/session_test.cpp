/*
 * Runs the session store against real files in a temporary state directory, then checks the
 * preview text and the picker in memory. Most store tests save a small conversation and load it
 * back through LoadLatest or List. Others damage or plant files by hand and check which error
 * message comes back, since the code is the same for all load failures.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.hpp"

namespace pelk::session {
namespace {

namespace fs = std::filesystem;

// One message of each role, with a tool call and its matching result. The user's prompt sits at
// index 1, and the count of 4 is what the checkpoint and listing tests reckon with.
std::vector<protocol::Message> Conversation(const std::string& prompt) {
  return {{.role = "system", .content = "sys"},
          {.role = "user", .content = prompt},
          {.role = "assistant", .tool_calls = {{"c1", "function", {"read_file", R"({"path":"a"})"}}}},
          {.role = "tool", .content = "data", .tool_call_id = "c1"}};
}

struct Dirs {
  testing::TempDir state;
  // Needs no directory behind it: the workspace serves only as text to be hashed and recorded.
  std::string ws = "/work/project";
  // Spells the path out instead of asking a Store, so files can be planted there and a change of
  // layout shows up.
  std::string dir() const { return state.Path() + "/sessions/" + WorkspaceKey(ws); }
};

TEST(SessionStore, SavesTheWholeConversationAndLoadsItBack) {
  Dirs d;
  Store store(d.state.Path(), d.ws);
  ASSERT_TRUE(store.Save(d.ws, {}));
  EXPECT_FALSE(fs::exists(store.file())) << "an empty conversation leaves no file";
  auto msgs = Conversation("hello");
  ASSERT_TRUE(store.Save(d.ws, msgs));
  struct stat st{};
  ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(store.file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Save assembles the record by hand, so this pins the order of its first members.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"workspace":"/work/project","started":")")) << text;
  EXPECT_NE(text.back(), '\n');
  auto loaded = LoadLatest(d.state.Path(), d.ws);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->messages, msgs);
  EXPECT_EQ(WorkspaceKey(d.ws).size(), 16u);
  auto name = fs::path(store.file()).filename().string();
  // 15 for date and time, 9 for nanoseconds, 1 dash, 16 random digits and 5 for ".json", 46 in
  // all.
  EXPECT_EQ(name.size(), 15 + 9 + 1 + 16 + 5) << name;
}

TEST(SessionStore, CheckpointMarksRoundTripAndNonsenseIsLeftOut) {
  Dirs d;
  Store store(d.state.Path(), d.ws);
  // The second mark falls after all 4 messages, the highest position still accepted.
  ASSERT_TRUE(store.Save(d.ws, Conversation("x"), {{.checkpoint = 1, .after = 2}, {.checkpoint = 4, .after = 4}}));
  auto loaded = LoadLatest(d.state.Path(), d.ws);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->checkpoints, (std::vector<checkpoint::Mark>{{1, 2}, {4, 4}}));

  // Written by hand (or by a later version): the conversation still loads.
  std::ifstream in(store.file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string good = R"("checkpoints":[{"id":1,"after":2},{"id":4,"after":4}])";
  ASSERT_NE(text.find(good), std::string::npos) << text;
  // The first four entries fail in turn on a position past the 4 messages, a negative id, not
  // being an object, and a missing "after". The last one is valid and must survive its neighbours.
  text.replace(text.find(good), good.size(),
               R"("checkpoints":[{"id":1,"after":9},{"id":-2,"after":1},"x",{"id":3},{"id":5,"after":0}])");
  std::ofstream(store.file(), std::ios::trunc) << text;
  loaded = LoadLatest(d.state.Path(), d.ws);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->messages.size(), 4u);
  EXPECT_EQ(loaded->checkpoints, (std::vector<checkpoint::Mark>{{5, 0}}));
}

TEST(SessionStore, EachSaveHoldsExactlyTheCurrentConversation) {
  // Saves reuse earlier encodings; trimming from the front, appending and
  // repeated identical messages must still give exactly the list saved.
  Dirs d;
  Store store(d.state.Path(), d.ws);
  auto msgs = Conversation("one");
  std::vector<std::vector<protocol::Message>> steps;
  steps.push_back(msgs);
  msgs.push_back({.role = "user", .content = "same"});
  msgs.push_back({.role = "user", .content = "same"});
  steps.push_back(msgs);
  // Drops the prompt and the tool call, leaving system, tool result, "same", "same". The saved
  // encodings at 0, 3, 4 and 5 are used again and just "new" is encoded.
  msgs.erase(msgs.begin() + 1, msgs.begin() + 3);  // trimmed after the system message
  msgs.push_back({.role = "assistant", .content = "new"});
  steps.push_back(msgs);
  // Shares no message with the step before and is shorter, so anything carried over by mistake
  // would show.
  steps.push_back({{.role = "system", .content = "other"}});
  for (const auto& step : steps) {
    ASSERT_TRUE(store.Save(d.ws, step));
    auto loaded = LoadLatest(d.state.Path(), d.ws);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, step);
  }
}

TEST(SessionStore, LoadFileRefusesForeignNamesLinksAndOtherWorkspaces) {
  Dirs d;
  Store store(d.state.Path(), d.ws);
  ASSERT_TRUE(store.Save(d.ws, Conversation("x")));
  const std::string good = fs::path(store.file()).filename();
  // The target is a valid session, so it is being a link that gets this one refused.
  fs::create_symlink(store.file(), d.dir() + "/link.json");
  Store other(d.state.Path(), "/elsewhere");
  ASSERT_TRUE(other.Save("/elsewhere", Conversation("y")));
  // A complete, readable session as well. What gives it away is the workspace recorded inside.
  fs::copy_file(other.file(), d.dir() + "/foreign.json");
  std::ofstream(d.dir() + "/empty.json");
  struct Case {
    std::string name, key;
  };
  // "none" stands for names refused outright or not found, "corrupt" for files that exist but are
  // unfit to load.
  const Case cases[] = {{"", "none"},
                        {"a/b.json", "none"},
                        {"..\\x.json", "none"},
                        {"x.JSON", "none"},
                        {"x.json.bak", "none"},
                        {"missing.json", "none"},
                        {"link.json", "corrupt"},
                        {"foreign.json", "corrupt"},
                        {"empty.json", "corrupt"}};
  for (const Case& c : cases) {
    auto r = LoadFile(d.state.Path(), d.ws, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "CODE1-0006");
    EXPECT_EQ(r.error().message,
              c.key == "none" ? "No previous session in this directory." : "The saved session is unreadable.")
        << c.name;
  }
  EXPECT_TRUE(LoadFile(d.state.Path(), d.ws, good));
}

TEST(SessionStore, LatestSkipsUnreadableFilesAndListIsNewestFirst) {
  Dirs d;
  // Nothing has been saved, so the directory does not exist: loading reports an error while
  // listing gives an empty list.
  EXPECT_EQ(LoadLatest(d.state.Path(), d.ws).error().message, "No previous session in this directory.");
  auto listed = List(d.state.Path(), d.ws);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Each reading of the clock is a second later than the one before.
  Time now = std::chrono::system_clock::now();
  // The stores start at 1 and 2 seconds past now and save at 3 and 4, so the order of names and
  // start times is certain.
  auto ticking = [&now] { return now += std::chrono::seconds(1); };
  Store older(d.state.Path(), d.ws, ticking);
  Store newer(d.state.Path(), d.ws, ticking);
  ASSERT_TRUE(older.Save(d.ws, Conversation("first   task\nline two")));
  ASSERT_TRUE(newer.Save(d.ws, Conversation(std::string(100, 'z'))));
  listed = List(d.state.Path(), d.ws);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].preview, std::string(71, 'z') + "\u2026");
  EXPECT_EQ((*listed)[1].preview, "first task line two");
  EXPECT_EQ((*listed)[1].messages, 4u);

  // Its name still sorts first, so LoadLatest tries it, refuses it for its size and goes on to the
  // older one.
  std::ofstream(newer.file(), std::ios::trunc);  // the newest file is now empty
  auto latest = LoadLatest(d.state.Path(), d.ws);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->messages[1].ContentText(), "first   task\nline two");
  // Now neither file loads, and the message changes from nothing found to unreadable.
  std::ofstream(older.file(), std::ios::trunc) << "{broken";
  EXPECT_EQ(LoadLatest(d.state.Path(), d.ws).error().message, "The saved session is unreadable.");
}

TEST(SessionStore, FirstPromptPreview) {
  auto preview = [](std::string text) { return FirstPrompt({{.role = "user", .content = std::move(text)}}); };
  EXPECT_EQ(preview(std::string(72, 'a')), std::string(72, 'a'));
  // 73 characters in 76 bytes: the cut counts characters, keeps 71 and does not split a two-byte
  // letter.
  EXPECT_EQ(preview(std::string(70, 'a') + "\u00e9\u00e9\u00e9"), std::string(70, 'a') + "\u00e9\u2026");
  // A prompt of white space alone is passed over for the next user message.
  EXPECT_EQ(FirstPrompt({{.role = "user", .content = "  "}, {.role = "user", .content = " b "}}), "b");
  EXPECT_EQ(FirstPrompt({{.role = "assistant", .content = "a"}}), "");
}

TEST(SessionPicker, MovesWithinBoundsAndKeepsTheCursorVisible) {
  Picker p(std::vector<Summary>(10), 3);
  p.Move(2);
  p.Move(-5);
  EXPECT_EQ(p.Cursor(), 0);
  p.Move(100);
  EXPECT_EQ(p.Cursor(), 9);
  // With the cursor on 9 and 3 rows shown, the view starts at 9 - 3 + 1 = 7.
  EXPECT_EQ(p.Top(), 7);
  p.SetPageSize(2);
  EXPECT_EQ(p.Top(), 7) << "page sizes below 4 become 3";
  // A page moves by the size in force, 3 and not the 2 asked for, so the cursor goes from 9 to 6.
  p.Page(-1);
  EXPECT_EQ(p.Cursor(), 6);
  Picker empty({}, 5);
  empty.Move(1);
  // With no items there is no valid index, and moving leaves it that way.
  EXPECT_EQ(empty.Cursor(), -1);
}

}  // namespace
}  // namespace pelk::session
