/*
 * Runs typed slash lines through RunCommand against a harness agent and compares three results:
 * the UI calls the backend recorded, the agent's settings, and the JSON saved under a temporary
 * configuration directory. The Slash fixture ties these together and collects the requests that
 * commands send instead of running them. Language, theme, colour and time zone are process-wide
 * state, so tests or their helpers put them back before the next test. The usage and resume
 * formatters are tested as plain functions, with the zone pinned wherever a date is printed.
 */
#include "input/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "i18n/i18n.hpp"
#include "input/resume.hpp"
#include "input/usage_view.hpp"
#include "support/agent_harness.hpp"
#include "support/process.hpp"
#include "theme/theme.hpp"
#include "ui/ansi.hpp"

namespace pelk::input {
namespace {

using testing::AgentHarness;

// An agent, its configuration in a temporary directory, and the context the
// commands work on.
class Slash : public ::testing::Test {
 protected:
  // The body runs after all members are built, so home_ already has its directory when the
  // variable is pointed at it.
  Slash() : harness_(agent::Mode::kAsk, true, ui::Answer::kNo, {"read_file", "shell"}) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, since the pointer getenv returned may not survive a change to that
    // variable.
    if (old != nullptr) saved_home_ = old;
    ::setenv("XDG_CONFIG_HOME", home_.Path().c_str(), 1);
    // A known model name, so that "/model other" is a visible change.
    cfg_.model = "m";
  }
  ~Slash() override {
    // An unset variable is removed again rather than set to empty, which a program could tell
    // apart.
    if (saved_home_) {
      ::setenv("XDG_CONFIG_HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // Commands change language and theme for the whole process, so both return to the values the
    // other tests' expected texts rely on.
    i18n::SetLang("en");
    theme::SetCurrent(theme::Must("limestone"));
  }

  // Runs one line; returns the quit answer.
  bool Run(const std::string& line) {
    // The context is built on the first line and kept for the test, so later commands work on
    // whatever earlier ones left in it. The callback stores the text of a request and drops its
    // options; no model turn starts.
    if (!ctx_) {
      ctx_.emplace(AgentContext(harness_.agent(), runtime_, *harness_.agent().ui(), cfg_, workspace_,
                                [this](const std::string& text, const agent::RunOptions&) { turns_.push_back(text); }));
    }
    // Cleared before each line, so Shown() holds the output of the latest one alone.
    harness_.backend->calls.clear();
    return RunCommand(*ctx_, {}, line) == Outcome::kQuit;
  }
  // Each entry is the kind of UI call, a space and the text, as in "notice Mode: auto-approve
  // edits".
  const std::vector<std::string>& Shown() const { return harness_.backend->calls; }
  // A missing file gives a null JSON value; a file that is not valid JSON makes parse throw and
  // fails the test.
  nlohmann::json Saved() const {
    std::ifstream in(home_.Path() + "/pelk-code/config.json");
    return in ? nlohmann::json::parse(in) : nlohmann::json();
  }

  // Declaration order matters: runtime_ is initialised from harness_ and workspace_, so both must
  // stand above it.
  AgentHarness harness_;
  config::Config cfg_;
  tools::Workspace workspace_{.root = "/"};
  // The run the commands read shared state from (theme, MCP status).
  runtime::Runtime runtime_{runtime::Parts{.client = harness_.deps.client,
                                           .ui = harness_.deps.ui,
                                           .workspace = std::make_shared<const tools::Workspace>(workspace_)}};
  std::vector<std::string> turns_;

 private:
  testing::TempDir home_;
  std::optional<std::string> saved_home_;
  // Declared last, so it is destroyed before the agent, configuration and runtime it was built
  // from.
  std::optional<Context> ctx_;
};

// The cases share one fixture and run in order, so each starts from the state the previous ones
// left: "/plan on" enables plan mode and the bare "/plan" after it switches it off.
TEST_F(Slash, CommandsAndTheirOutput) {
  struct Case {
    std::string line;
    std::vector<std::string> shown;
  };
  // Case matters for some arguments and not for others: "/auto Edits" falls back to asking, while
  // "/effort HIGH" and "/reasoning OFF" are accepted. A rejected effort or web search value shows
  // an error and then the value still in force.
  const Case cases[] = {
      {"/auto Edits", {"notice Mode: ask before changes"}},
      {"/auto edits", {"notice Mode: auto-approve edits"}},
      {"/auto full", {"notice Mode: auto-approve routine tools"}},
      {"/auto off", {"notice Mode: ask before changes"}},
      {"/plan maybe", {"error CODE1-0001 \u00b7 Unknown command /plan maybe. Try /help."}},
      {"/plan on", {"notice Plan mode enabled. Changes and commands stay blocked until you approve a plan."}},
      {"/plan", {"notice Plan mode disabled."}},
      {"/mcp", {"notice No MCP servers configured."}},
      {"/tools", {"notice read_file, shell"}},
      {"/version", {"info Pelk Code 1.4.0 (Tessoly)"}},
      {"/effort bogus",
       {"error CODE1-0040 \u00b7 Invalid effort \"bogus\". Choose low, medium, high, max, or plan.",
        "notice Effort: plan default"}},
      {"/effort HIGH", {"notice Effort: high"}},
      {"/effort plan", {"notice Effort: plan default"}},
      {"/web maybe",
       {"error CODE1-0041 \u00b7 Invalid web search \"maybe\". Choose off, auto, or on.", "notice Web search: off"}},
      {"/web auto", {"notice Web search: auto"}},
      {"/reasoning maybe", {"error CODE1-0001 \u00b7 usage: /reasoning [on|off]"}},
      {"/reasoning", {"notice Reasoning display: on"}},
      {"/reasoning OFF", {"notice Reasoning display: off"}},
      {"/model other", {"notice Model: other"}},
      {"/theme a b", {"error CODE1-0001 \u00b7 Usage: /theme [NAME]"}},
      {"/theme Tangerine",
       {"error CODE1-0001 \u00b7 Unknown theme \"Tangerine\". Choose one of: estuary, galvanised, limestone, "
        "night-works, auto."}},
      {"/agents", {"notice No delegated agents yet."}},
      {"/frobnicate now", {"notice Unknown command /frobnicate. Try /help."}},
      {"/lang de", {"notice Language: en"}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Run(c.line)) << c.line;
    // Comparing the whole vector also catches an extra or missing UI call, not just a wrong text.
    EXPECT_EQ(Shown(), c.shown) << c.line;
  }
  // The last accepted value of each setting must stand: "/effort plan" undid "HIGH" and left an
  // empty string, and the rejected "bogus" and "maybe" left no trace.
  const auto settings = harness_.agent().Settings();
  EXPECT_EQ(settings.model, "other");
  EXPECT_EQ(settings.reasoning_effort, "");
  EXPECT_EQ(settings.web_search, "auto");
  EXPECT_FALSE(settings.show_reasoning);
  const nlohmann::json saved = Saved();
  EXPECT_EQ(saved["model"], "other");
  EXPECT_EQ(saved["web_search"], "auto");
  EXPECT_EQ(saved["language"], "en") << "/lang with any argument saves the current language";
  EXPECT_FALSE(saved.contains("reasoning_effort")) << "the plan default is stored empty";
}

// The mode is set on the agent directly, so the conflict has to be found when the command runs.
// Both halves matter: the error is shown and plan mode stays off.
TEST_F(Slash, PlanCannotBeEnabledWhileBypassing) {
  harness_.agent().SetMode(agent::Mode::kBypassAsking);
  EXPECT_FALSE(Run("/plan"));
  EXPECT_EQ(Shown(), std::vector<std::string>{
                         "error CODE1-0001 \u00b7 --plan and --dangerously-bypass-asking cannot be used together"});
  EXPECT_FALSE(harness_.agent().plan()->Enabled());
}

TEST_F(Slash, NewKeepsTheSystemPromptAndExitQuits) {
  harness_.agent().Resume({{.role = "user", .content = "a"}, {.role = "assistant", .content = "b"}});
  EXPECT_FALSE(Run("/new"));
  EXPECT_EQ(Shown(), std::vector<std::string>{"notice Conversation cleared."});
  // An assertion rather than an expectation, because the next line indexes message 0.
  ASSERT_EQ(harness_.agent().MessageCount(), 1u);
  EXPECT_EQ(harness_.agent().Messages()[0].ContentText(), "sys");
  EXPECT_TRUE(Run("/exit"));
  EXPECT_EQ(Shown(), std::vector<std::string>{"notice Happy building."});
  // Words after the command do not keep it from quitting.
  EXPECT_TRUE(Run("/quit now"));
}

TEST_F(Slash, LangSwitchesAndCostCounts) {
  EXPECT_FALSE(Run("/lang fr"));
  // The confirmation is already in French, so the switch takes effect before the notice is built.
  EXPECT_EQ(Shown(), std::vector<std::string>{"notice Langue : fr"});
  EXPECT_EQ(i18n::Lang(), "fr");
  EXPECT_EQ(Saved()["language"], "fr");
  // Back to English first, because the /cost line below is compared in English.
  i18n::SetLang("en");
  // The second argument is the number of requests, so the line reads 3 requests and 10 + 2 = 12
  // tokens.
  harness_.agent().MergeUsage({.prompt_tokens = 10, .completion_tokens = 2, .total_tokens = 12}, 3);
  EXPECT_FALSE(Run("/cost"));
  EXPECT_EQ(Shown(),
            std::vector<std::string>{"info 3 requests \u00b7 10 prompt + 2 completion = 12 tokens this session"});
}

// The double space and the capital in "/theme  Estuary" show that the argument is trimmed and
// matched without regard to case.
TEST_F(Slash, ThemeSwitchesListsAndSaves) {
  // Starts from another theme, so the runtime state checked at the end must have been changed by
  // the command.
  runtime_.SetThemeState("limestone", "limestone");
  EXPECT_FALSE(Run("/theme  Estuary"));
  EXPECT_EQ(Shown(), std::vector<std::string>{"info Theme: estuary (rendering estuary)\n"
                                              "\u203a estuary \u2014 Estuary\n"
                                              "  galvanised \u2014 Galvanised\n"
                                              "  limestone \u2014 Limestone\n"
                                              "  night-works \u2014 Night Works\n"
                                              "  auto \u2014 follow terminal light/dark background"});
  // A switch has to reach three places: the theme in use, the saved configuration and the state
  // shared through the runtime.
  EXPECT_EQ(theme::Current().name, "estuary");
  EXPECT_EQ(Saved()["theme"], "estuary");
  EXPECT_EQ(runtime_.ThemeState(), (std::pair<std::string, std::string>{"estuary", "estuary"}));
}

// Reads the help text back into command names and compares them with the command table, so adding
// a command without a help line, or a line without a command, fails here.
TEST_F(Slash, HelpListsEveryCommandWithAHandlerAndNothingElse) {
  EXPECT_FALSE(Run("/help"));
  ASSERT_EQ(Shown().size(), 1u);
  // Drops the five characters of the recorded "info " prefix.
  const std::string help = Shown()[0].substr(5);
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Guards the fixed indexes below, the highest of which is 24.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "/init        write a PELK.md project guide");
  EXPECT_EQ(lines[3], "\t/model       show or switch the model: /model NAME");
  EXPECT_EQ(lines[16], "/undo        put back what the last change did: /undo [N]");
  EXPECT_EQ(lines[24], "\t#note        save a note to PELK.md");
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The zero-based rows that begin with a tab: 3 to 13, 22 and 24. Inserting a help line shifts
    // them, so this condition and the fixed indexes above change together.
    const bool tabbed = (i >= 3 && i <= 13) || i == 22 || i == 24;
    EXPECT_EQ(lines[i].starts_with('\t'), tabbed) << i + 1;
    // The tab is not part of the 13 columns, so it is cut off before the padding is checked.
    const std::string_view line = std::string_view(lines[i]).substr(tabbed ? 1 : 0);
    // Keeps line[12] in range and proves some text follows the padding: "/init" is 5 characters
    // plus 8 blanks, so its description starts at index 13.
    ASSERT_GT(line.size(), 13u) << i + 1;
    EXPECT_EQ(line[12], ' ') << "padded to 13 columns: " << line;
    const std::string form(line.substr(0, line.find(' ')));
    // Shortcut rows such as "#note" have no entry in the command table.
    if (!form.starts_with('/')) continue;
    listed.push_back(form);
    const Command* command = FindCommand(form);
    ASSERT_NE(command, nullptr) << form << " is listed without a handler";
    // A quitting command is recognised by its presentation and may have no run function.
    EXPECT_TRUE(command->run != nullptr || command->presentation == Presentation::kQuit) << form;
  }
  // Every command of the table is listed but the alias and /help itself.
  std::vector<std::string> table;
  for (const Command& command : Commands()) {
    if (command.name != "/quit" && command.name != "/help") table.emplace_back(command.name);
  }
  // Comparing the vectors also fixes the order: help lists commands in table order.
  EXPECT_EQ(listed, table);
  // The text is looked up at each call, so the same function answers in French at once; the
  // fixture restores English.
  i18n::SetLang("fr");
  EXPECT_EQ(HelpText().substr(0, HelpText().find('\n')), "/init        \u00e9crire un guide de projet PELK.md");
}

// The request arrives through the context's callback, so the recorded turn shows exactly what
// would be sent. Its start and end are pinned, leaving the middle free to change.
TEST_F(Slash, InitSendsTheGuidePrompt) {
  EXPECT_FALSE(Run("/init"));
  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_TRUE(turns_[0].starts_with("Analyze this project and create a concise PELK.md file")) << turns_[0];
  EXPECT_TRUE(turns_[0].ends_with("read it first and improve it rather than duplicating.")) << turns_[0];
}

// Leading blanks are skipped, but the first word must match whole and in lower case: "/helpme"
// begins with a built-in name and still is not one.
TEST(BuiltInSlash, RecognisesExactFirstWords) {
  EXPECT_TRUE(IsBuiltInSlash("  /help"));
  EXPECT_TRUE(IsBuiltInSlash("/resume 3"));
  EXPECT_FALSE(IsBuiltInSlash("/Help"));
  EXPECT_FALSE(IsBuiltInSlash("/helpme"));
  EXPECT_FALSE(IsBuiltInSlash("/deploy"));
}

// Sets TZ for one test so local times are predictable.
class FixedZone {
 public:
  // Keeps a copy of the old value before overwriting it. tzset is needed after each change to make
  // the C library take up the new TZ.
  explicit FixedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes it again.
  std::optional<std::string> saved_;
};

// Digits are grouped in threes from the right, so 999 has no separator and 1234567 has two.
// English uses a comma and French the narrow no-break space U+202F.
TEST(UsageView, CreditsAreGroupedPerLanguage) {
  struct Case {
    std::int64_t n;
    std::string en, fr;
  };
  const Case cases[] = {
      {0, "0", "0"}, {999, "999", "999"}, {1000, "1,000", "1\u202f000"}, {1234567, "1,234,567", "1\u202f234\u202f567"}};
  for (const Case& c : cases) {
    i18n::SetLang("en");
    EXPECT_EQ(FormatCredits(c.n), c.en);
    i18n::SetLang("fr");
    EXPECT_EQ(FormatCredits(c.n), c.fr);
  }
  // There is no fixture here to restore the language for the tests that follow.
  i18n::SetLang("en");
}

TEST(UsageView, WindowsWithTheirResetsAndTheAmberWarning) {
  // With the zone at UTC, the local reset time equals the "Z" time in the report, 17:30.
  FixedZone zone("UTC0");
  // Amber text can be told from plain text only while colour is on.
  ui::SetColor(true);
  api::UsageReport report{
      .plan = "pro",
      .windows = {
          {"5h",
           {.used = 95, .limit = 100, .remaining = 5, .resets_at = "2026-12-15T17:30:00Z", .window_seconds = 18000}},
          {"week", {.used = 1234567, .window_seconds = 604800}}}};
  // With 95 of 100 credits used and 5 remaining, the whole window line turns amber. The week has
  // no limit, so it shows credits used without a percentage. The names come out as 18000 seconds =
  // 5 hours and 604800 seconds = one week.
  EXPECT_EQ(FormatCreditUsage(report),
            "Plan: pro\n" +
                ui::Amber("5 hours \u00b7 95% used \u00b7 95 / 100 credits \u00b7 5 remaining \u00b7 "
                          "resets 2026-12-15 17:30 UTC") +
                "\none week \u00b7 unlimited \u00b7 1,234,567 credits used");
  // With 89 credits remaining the line is plain although colour is still on.
  report.windows["5h"].remaining = 89;
  report.windows["5h"].used = 11;
  // A reset value that is not a timestamp is shown as it stands.
  report.windows["5h"].resets_at = "soon";
  EXPECT_EQ(FormatCreditUsage(report).substr(0, 200),
            "Plan: pro\n5 hours \u00b7 11% used \u00b7 11 / 100 credits \u00b7 89 remaining \u00b7 resets soon\n"
            "one week \u00b7 unlimited \u00b7 1,234,567 credits used");
  // Without a reset time the line says when one will be known instead of leaving the part out.
  report.windows["5h"].resets_at.reset();
  EXPECT_NE(FormatCreditUsage(report).find("resets after the next charge"), std::string::npos);
  i18n::SetLang("fr");
  EXPECT_NE(FormatCreditUsage(report).find("une semaine \u00b7 illimité \u00b7 1\u202f234\u202f567 crédits utilisés"),
            std::string::npos)
      << FormatCreditUsage(report);
  i18n::SetLang("en");
  ui::SetColor(false);
}

TEST(ResumeRows, NumberDateCountAndPreview) {
  FixedZone zone("UTC0");
  // Midnight UTC of the day plus 9 hours and 5 minutes, so the row must read 09:05.
  session::Summary summary{.file = "x.json",
                           .updated = std::chrono::sys_days(std::chrono::year{2026} / 12 / 15) + std::chrono::hours(9) +
                                      std::chrono::minutes(5),
                           .messages = 7,
                           .preview = "fix the \x1b[31mbuild"};
  EXPECT_EQ(FormatResumeRow(3, summary), " 3  2026-12-15 09:05  7 messages  fix the [31mbuild");
  summary.preview.clear();
  EXPECT_EQ(FormatResumeRow(12, summary), "12  2026-12-15 09:05  7 messages  (no prompt)");
}

}  // namespace
}  // namespace pelk::input
