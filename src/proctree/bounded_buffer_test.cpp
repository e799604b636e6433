#include "proctree/bounded_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace pelk::proctree {
namespace {

using pelk::testing::Difference;
using pelk::testing::Pattern;

TEST(BoundedBuffer, KeepsHeadAndTailAtTheExactBoundaries) {
  constexpr std::int64_t kLimit = 102400;
  constexpr std::size_t kHead = 81897, kTail = 20475;
  struct Case {
    std::size_t total;
    std::size_t chunk;  // the stream arrives in pieces of this size
  };
  const Case cases[] = {
      {102400, 102400}, {102400, 1000},  {102401, 102401}, {102401, 4096}, {102401, 102400},
      {300000, 7},      {300000, 30000}, {300000, 300000}, {90000, 90000}, {81000, 50},
  };
  for (const Case& c : cases) {
    std::string stream = Pattern(c.total);
    BoundedBuffer buffer(kLimit);
    for (std::size_t at = 0; at < stream.size(); at += c.chunk)
      buffer.Write(std::string_view(stream).substr(at, c.chunk));
    std::string want = c.total <= kLimit ? stream
                                         : stream.substr(0, kHead) + std::string(BoundedBuffer::kMarker) +
                                               stream.substr(c.total - kTail);
    EXPECT_EQ(buffer.Truncated(), c.total > kLimit) << c.total << "/" << c.chunk;
    EXPECT_EQ(Difference(buffer.Text(), want), "") << c.total << "/" << c.chunk;
    EXPECT_LE(buffer.Text().size(), static_cast<std::size_t>(kLimit));
  }
  // A small piece after a small start, then one that overflows: the head takes
  // the start of that piece, the tail what precedes the piece's end.
  BoundedBuffer buffer(kLimit);
  std::string stream = Pattern(200000);
  buffer.Write(std::string_view(stream).substr(0, 10));
  buffer.Write(std::string_view(stream).substr(10, 150000));
  buffer.Write(std::string_view(stream).substr(150010, 5));
  EXPECT_EQ(Difference(buffer.Text(), stream.substr(0, kHead) + std::string(BoundedBuffer::kMarker) +
                                          stream.substr(150015 - kTail, kTail)),
            "");
}

TEST(BoundedBuffer, SmallLimits) {
  struct Case {
    std::int64_t limit;
    std::string want;  // after writing "0123456789abcdefghij0123456789abcdefghij"
  };
  const Case cases[] = {
      {0, ""},
      {-5, ""},
      {10, "\n... (outp"},                          // the marker cut to the limit
      {28, "\n... (output truncated) ...\n"},       // no room for head or tail
      {33, "0123\n... (output truncated) ...\nj"},  // avail 5: head 4, tail 1
  };
  for (const Case& c : cases) {
    BoundedBuffer buffer(c.limit);
    buffer.Write("0123456789abcdefghij");
    buffer.Write("0123456789abcdefghij");
    EXPECT_TRUE(buffer.Truncated()) << c.limit;
    EXPECT_EQ(buffer.Text(), c.want) << c.limit;
  }
  BoundedBuffer empty(0);
  empty.Write("");
  EXPECT_FALSE(empty.Truncated());
}

TEST(BoundedBuffer, DoesNotSplitCharactersAtItsCuts) {
  // limit 38: avail 10, head 8, tail 2. "é" is two bytes, "€" three.
  BoundedBuffer buffer(38);
  buffer.Write("abcdefg\u00e9" + std::string(30, 'x'));  // the head cut falls inside é
  buffer.Write("\u20ac");                                // the tail is the last two bytes of €
  EXPECT_EQ(buffer.Text(), "abcdefg" + std::string(BoundedBuffer::kMarker));
}

TEST(CapOutput, KeepsHeadAndTailWithoutTrailingLinesOrSplitCharacters) {
  const std::string marker = "\n\u2026 (output truncated) \u2026\n";
  std::string exact = Pattern(102400);
  EXPECT_EQ(Difference(CapOutput(exact), exact), "");
  EXPECT_EQ(Difference(CapOutput(exact.substr(0, 102398) + "\n\n"), exact.substr(0, 102398)), "");
  EXPECT_EQ(CapOutput("\n\n"), "");

  std::string over = Pattern(102401);
  EXPECT_EQ(Difference(CapOutput(over), over.substr(0, 81920) + marker + over.substr(102401 - 20480)), "");
  EXPECT_EQ(marker.size(), 28u);

  // LF before the head cut and at the end are removed.
  std::string lines = std::string(81918, 'h') + "\n\n" + std::string(30000, 't') + "\n";
  EXPECT_EQ(Difference(CapOutput(lines), std::string(81918, 'h') + marker + std::string(20479, 't')), "");

  // A two-byte character across the head cut, a three-byte one across the tail's start.
  std::string split = std::string(81919, 'h') + "\u00e9" + std::string(200000, 'm');
  split.replace(split.size() - 20481, 3, "\u20ac");
  EXPECT_EQ(Difference(CapOutput(split), std::string(81919, 'h') + marker + std::string(20478, 'm')), "");
}

}  // namespace
}  // namespace pelk::proctree
