/*
 * Checks the option parser, the early language scan and the usage screen. The parser cases run
 * through one table that pairs arguments with the expected status, the positional rest and a check
 * on the options; the other tests compare exact text. The literal expectations are English, so
 * those tests depend on English being the current language, and the test that switches languages
 * puts the earlier one back.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "support/golden.hpp"

namespace pelk::cli {
namespace {

using Status = ParseResult::Status;

// The cases cover both dash spellings, joined and separate values, where options stop, and each
// way to fail. "fix it --auto" keeps "--auto" as a positional argument because parsing stops at
// "fix".
TEST(ParseOptions, SyntaxTable) {
  struct Case {
    std::vector<std::string> args;
    Status status;
    std::vector<std::string> positional;
    // Null in the help and error cases, which have no option values to look at; the loop tests it
    // before calling.
    std::function<void(const Options&)> check;
  };
  const Case cases[] = {
      {{"-p", "explain", "main.go"}, Status::kOk, {"main.go"}, [](auto& o) { EXPECT_EQ(o.print_prompt, "explain"); }},
      {{"--print=x", "--auto"}, Status::kOk, {}, [](auto& o) { EXPECT_TRUE(o.auto_edits); }},
      {{"-print", "a", "--p", "b"}, Status::kOk, {}, [](auto& o) { EXPECT_EQ(o.print_prompt, "b"); }},
      {{"fix", "it", "--auto"}, Status::kOk, {"fix", "it", "--auto"}, [](auto& o) { EXPECT_FALSE(o.auto_edits); }},
      {{"--", "--auto"}, Status::kOk, {"--auto"}, [](auto& o) { EXPECT_FALSE(o.auto_edits); }},
      {{"--auto=false", "--plan=true"},
       Status::kOk,
       {},
       [](auto& o) {
         EXPECT_FALSE(o.auto_edits);
         EXPECT_TRUE(o.plan);
       }},
      {{"--reasoning=false"},
       Status::kOk,
       {},
       [](auto& o) {
         EXPECT_FALSE(o.reasoning);
         EXPECT_TRUE(o.reasoning_set);
       }},
      {{"--effort", ""},
       Status::kOk,
       {},
       [](auto& o) {
         EXPECT_TRUE(o.effort_set);
         EXPECT_EQ(o.effort, "");
       }},
      {{"--web=on"},
       Status::kOk,
       {},
       [](auto& o) {
         EXPECT_TRUE(o.web_set);
         EXPECT_FALSE(o.effort_set);
       }},
      {{"--max-turns", "-3"}, Status::kOk, {}, [](auto& o) { EXPECT_EQ(o.max_turns, -3); }},
      {{"--max-turns=0x10"}, Status::kOk, {}, [](auto& o) { EXPECT_EQ(o.max_turns, 16); }},
      {{"--model", "--auto"}, Status::kOk, {}, [](auto& o) { EXPECT_EQ(o.model, "--auto"); }},
      {{"-c", "-", "x"}, Status::kOk, {"-", "x"}, [](auto& o) { EXPECT_TRUE(o.continue_last); }},
      {{"-h"}, Status::kHelp, {}, nullptr},
      {{"--help"}, Status::kHelp, {}, nullptr},
      {{"--bogus"}, Status::kError, {}, nullptr},
      {{"--model"}, Status::kError, {}, nullptr},
      {{"--max-turns", "many"}, Status::kError, {}, nullptr},
      {{"--auto=maybe"}, Status::kError, {}, nullptr},
      {{"---x"}, Status::kError, {}, nullptr},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseOptions(c.args);
    std::string where = ::testing::PrintToString(c.args);
    // ASSERT ends the whole test on a wrong status, since the checks below make sense only for the
    // expected one; `where` prints the arguments to identify the case.
    ASSERT_EQ(r.status, c.status) << where;
    if (c.status == Status::kError) {
      EXPECT_FALSE(r.diagnostic.empty()) << where;
      // For an error only the presence of a diagnostic matters here; its wording is tested
      // separately.
      continue;
    }
    EXPECT_EQ(r.positional, c.positional) << where;
    if (c.check) c.check(r.options);
  }
}

// Names appear with one dash however they were typed, and without the "=x" part, because the
// parser strips both before it reports.
TEST(ParseOptions, DiagnosticsNameTheOption) {
  EXPECT_EQ(ParseOptions({"--bogus"}).diagnostic, "flag provided but not defined: -bogus");
  EXPECT_EQ(ParseOptions({"--model"}).diagnostic, "flag needs an argument: -model");
  EXPECT_EQ(ParseOptions({"--max-turns=x"}).diagnostic, "invalid value \"x\" for flag -max-turns");
}

TEST(PrescanLang, OnlyTheTwoDashSpellingCounts) {
  EXPECT_EQ(PrescanLang({"hello", "--lang", "fr"}), "fr");
  // The first of two values wins in the scan, unlike in the full parser.
  EXPECT_EQ(PrescanLang({"--lang=fr", "--lang", "en"}), "fr");
  EXPECT_EQ(PrescanLang({"-lang", "fr"}), "");
  // A missing value and an empty one give the same result, so a caller cannot tell them apart.
  EXPECT_EQ(PrescanLang({"--lang"}), "");
  EXPECT_EQ(PrescanLang({"--lang="}), "");
}

TEST(Usage, HasThirtySevenLinesWithAlignedLabels) {
  std::string text = UsageText();
  std::vector<std::string> lines;
  // Collects only text ended by a line break, so an unfinished last line would not be counted; the
  // final check on back() covers that ending.
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[0], "Pelk Code 1.4.0 \u2014 the Tessoly agentic developer CLI");
  EXPECT_EQ(lines[5], "  login      sign in with your myTessoly account in the browser");
  EXPECT_EQ(lines[6], "             pelk login --with-token pastes an API key instead");
  EXPECT_EQ(lines[12], "  sessions   list saved sessions for this workspace");
  EXPECT_EQ(lines[19], "  -p, --print TEXT   one-shot: run the prompt, print, exit");
  // This label is wider than the 21-column field, so its text starts further right than on the
  // other flag lines.
  EXPECT_EQ(lines[23],
            "  --dangerously-bypass-asking  skip every tool approval prompt (dangerous; shell is not sandboxed)");
  EXPECT_EQ(lines[24], "  --lang en|fr       interface language");
  EXPECT_EQ(lines[36], "  --version          print the version");
  EXPECT_EQ(text.back(), '\n');
}

TEST(Usage, WholeTextInBothLanguagesMatchesTheGoldenFiles) {
  // Held in a string of its own so that it stays valid across the SetLang calls. The loop uses
  // EXPECT, not ASSERT, so a mismatch still reaches the line that restores the language.
  const std::string before(i18n::Lang());
  for (const char* lang : {"en", "fr"}) {
    i18n::SetLang(lang);
    EXPECT_TRUE(testing::MatchesGolden(std::string("usage_") + lang + ".txt", UsageText()));
  }
  i18n::SetLang(before);
}

}  // namespace
}  // namespace pelk::cli
