#pragma once
// Golden files: outputs checked in under tests/golden/ and compared byte for
// byte, where a picture of the whole output is the clearest assertion.
//
// To change one on purpose, run the tests with PELK_UPDATE_GOLDEN=1 in the
// environment: each comparison then writes what it got into its file (and
// passes), and `git diff tests/golden` shows what changed for review.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelk::testing {

/// Success when `actual` equals the file tests/golden/`name` byte for byte;
/// otherwise a line diff of the file ("-") against `actual` ("+"), with
/// invisible characters shown. Rewrites the file under PELK_UPDATE_GOLDEN=1.
[[nodiscard]] ::testing::AssertionResult MatchesGolden(const std::string& name, std::string_view actual);

/// The line diff MatchesGolden prints, from `want` to `got`; empty when equal.
[[nodiscard]] std::string LineDiff(std::string_view want, std::string_view got);

}  // namespace pelk::testing
