#include "config/config.hpp"

#include <gtest/gtest.h>

namespace pelk::config {
namespace {

TEST(Normalize, EffortValuesAndAliases) {
  struct Case {
    std::string in;
    std::string want;  // "!" marks an error
  };
  const Case cases[] = {{"Auto", ""}, {"  HIGH ", "high"}, {"plan", ""}, {"default", ""}, {"", ""},
                        {"max", "max"}, {"extreme", "!"}, {"turbo", "!"}};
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
  auto huge = NormalizeEffort("HUGE");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Invalid effort \"huge\". Choose low, medium, high, max, or plan.");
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
