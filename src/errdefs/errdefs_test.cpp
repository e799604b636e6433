/*
 * These tests pin the behaviour of coded errors: how an error turns into display text, how its
 * code, kind and errno are looked up along the chain of causes, and how the propagation macros
 * leave a function early. They build errors with New, Wrap, Plain and FromErrno, and compare whole
 * strings, so a change of wording or separator shows up here. The last test checks the table of
 * codes itself.
 */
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

// Even input succeeds and odd input fails with the number in the message, so the text of an error
// tells which of Quarter's two halvings failed.
Result<int> Half(int n) {
  if (n % 2 != 0) return std::unexpected(FromErrno("odd " + std::to_string(n), EINVAL));
  return n / 2;
}

// Each helper returns the first failure, with or without a context in front.
Result<int> Quarter(int n, bool with_context) {
  if (with_context) {
    PELK_ASSIGN_OR_RETURN(int half, Half(n), "halving " + std::to_string(n));
    // PELK_TRY only checks for failure and drops the value. Its success proves half is even, so
    // the plain division below is exact.
    PELK_TRY(Half(half), "halving again");
    return half / 2;
  }
  PELK_ASSIGN_OR_RETURN(auto half, Half(n));
  // The first macro argument may declare a variable, as above, or name an existing one, as here.
  PELK_ASSIGN_OR_RETURN(half, Half(half));
  return half;
}

TEST(Errdefs, PropagationMacrosReturnTheFirstErrorWithItsContext) {
  EXPECT_EQ(Quarter(12, false), 3);
  EXPECT_EQ(Quarter(12, true), 3);
  struct Case {
    int n;
    bool with_context;
    std::string message;
  };
  // 5 fails in the first halving; 6 becomes 3 and fails in the second, so both exits are covered
  // with and without context.
  const Case cases[] = {
      {5, false, "odd 5: Invalid argument"},
      {6, false, "odd 3: Invalid argument"},
      {5, true, "halving 5: odd 5: Invalid argument"},
      {6, true, "halving again: odd 3: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto got = Quarter(c.n, c.with_context);
    ASSERT_FALSE(got) << c.n;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().errnum, EINVAL) << "the errno survives the context";
  }
  Error coded = WithContext("saving", New(codes::kWriteFailed, "disk full"));
  EXPECT_EQ(coded.text(), "saving: disk full");
  EXPECT_EQ(CodeOf(coded), codes::kWriteFailed);
}

TEST(Errdefs, EveryCodeInTheTableHasTheCodeFormAndIsUnique) {
  const std::regex form("CODE[1-9]-[0-9]{4}");
  std::set<Code> seen;
  for (Code c : codes::kAll) {
    EXPECT_TRUE(std::regex_match(std::string(c), form)) << c;
    EXPECT_TRUE(seen.insert(c).second) << "duplicate " << c;
    // Index 4 is the digit right after "CODE".
    EXPECT_EQ(ClassOf(c), c[4] - '0');
  }
  // Class 0 is the answer for text without the code form: a digit outside 1 to 9, three digits
  // instead of four, lower case.
  EXPECT_EQ(ClassOf("CODE0-0001"), 0);
  EXPECT_EQ(ClassOf("CODE1-001"), 0);
  EXPECT_EQ(ClassOf("code1-0001"), 0);
}

}  // namespace
}  // namespace pelk::errdefs
