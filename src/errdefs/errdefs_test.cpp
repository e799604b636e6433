#include "errdefs/errdefs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

namespace pelk::errdefs {
namespace {

TEST(Errdefs, TextFormJoinsCodeAndMessageWithAMiddleDot) {
  Error e = New(codes::kRateLimited, "Rate limited. Wait a moment and try again.");
  EXPECT_EQ(e.text(), "CODE4-0001 \u00b7 Rate limited. Wait a moment and try again.");
  Error wrapped = Wrap(codes::kUnreachable, "down", FromErrno("connect", ECONNREFUSED));
  EXPECT_EQ(wrapped.text(), "CODE9-0001 \u00b7 down") << "the cause is never shown";
  EXPECT_EQ(Plain("plain").text(), "plain");
}

TEST(Errdefs, CodeOfWalksTheCauseChain) {
  EXPECT_EQ(CodeOf(FromErrno("open", ENOENT)), "CODE2-0001");
  Error inner = New(codes::kNotFound, "missing");
  Error outer = Plain("context");
  outer.cause = std::make_shared<const Error>(inner);
  EXPECT_EQ(CodeOf(outer), "CODE1-0101");
  EXPECT_EQ(CodeOf(Wrap(codes::kBadArgs, "x", inner)), "CODE1-0004") << "the outer code wins";
}

TEST(Errdefs, KindAndErrnoAreFoundAnywhereInTheChain) {
  Error e = Wrap(codes::kInterrupted, "Interrupted.", Plain("stop", kind::kCancelled));
  EXPECT_TRUE(HasKind(e, kind::kCancelled));
  EXPECT_FALSE(HasKind(e, kind::kTimeout));
  EXPECT_EQ(ErrnoOf(Wrap(codes::kWriteFailed, "w", FromErrno("write", ENOSPC))), ENOSPC);
}

TEST(Errdefs, EveryCodeInTheTableHasTheCodeFormAndIsUnique) {
  const std::regex form("CODE[1-9]-[0-9]{4}");
  std::set<Code> seen;
  for (Code c : codes::kAll) {
    EXPECT_TRUE(std::regex_match(std::string(c), form)) << c;
    EXPECT_TRUE(seen.insert(c).second) << "duplicate " << c;
    EXPECT_EQ(ClassOf(c), c[4] - '0');
  }
  EXPECT_EQ(ClassOf("CODE0-0001"), 0);
  EXPECT_EQ(ClassOf("CODE1-001"), 0);
  EXPECT_EQ(ClassOf("code1-0001"), 0);
}

}  // namespace
}  // namespace pelk::errdefs
