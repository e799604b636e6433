#pragma once
// The mark of a test suite that starts threads, in the test binary or in a
// pelk it launches. tests/CMakeLists.txt reads the mark from the source:
// every marked suite carries the ctest label "threaded", which
// ./scripts/test --tsan runs under ThreadSanitizer. The mark sits in the file
// that defines the suite, and configuring fails when that file no longer
// defines it, so a renamed or moved suite cannot silently leave the run.

/// Put `PELK_THREADED_SUITE(Suite);` at namespace scope in each file that
/// defines tests of `Suite`, once per suite and file.
#define PELK_THREADED_SUITE(suite) static_assert(sizeof(#suite) > 1, "a threaded suite needs a name")
