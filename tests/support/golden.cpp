/*
 * Compares a test's output with a stored file and explains a mismatch as a line diff.
 * MatchesGolden either rewrites the file, when the environment asks for it, or reads it and passes
 * both texts to LineDiff if they differ. LineDiff splits them into lines, has Edit work out the
 * removals and additions, and prints those with a little context, made readable by Visible. Lines
 * are views into the compared texts, which must outlive them.
 */
#include "support/golden.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace pelk::testing {
namespace {

constexpr std::size_t kContext = 2;  // unchanged lines shown around a change

struct Line {
  std::string_view text;
  // Part of the comparison, so "a" and "a\n" count as different lines.
  bool ends_with_newline = true;
  bool operator==(const Line&) const = default;
};

// "a\nb" gives "a" with a line feed and "b" without; a final line feed adds no empty line, and an
// empty text has no lines.
std::vector<Line> Lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, nl), true});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A line as a reader can check it: control bytes escaped, trailing blanks
// marked, a missing final line feed said.
std::string Visible(const Line& line) {
  std::string out;
  for (char c : line.text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't pass for control bytes where
    // char is signed.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  // "ab" and two blanks become "ab<2 trailing blanks>". A line of blanks alone finds no other
  // character and keeps nothing; tabs were already escaped above.
  std::size_t kept = out.find_last_not_of(' ');
  kept = kept == std::string::npos ? 0 : kept + 1;
  if (kept < out.size()) out = out.substr(0, kept) + "<" + std::to_string(out.size() - kept) + " trailing blanks>";
  if (!line.ends_with_newline) out += "  <no line feed at the end>";
  return out;
}

enum class Op { kSame, kRemoved, kAdded };

// The shortest edit from `a` to `b`, by longest common subsequence; the texts
// compared here are small.
std::vector<std::pair<Op, std::size_t>> Edit(const std::vector<Line>& a, const std::vector<Line>& b) {
  // common[i][j] is the length of the longest common subsequence of a from i and b from j. The
  // extra row and column stay 0 for the ends of the texts, and filling runs backwards because each
  // cell needs its later neighbours.
  std::vector<std::vector<std::size_t>> common(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::pair<Op, std::size_t>> ops;  // the index is into a for kSame/kRemoved, into b for kAdded
  std::size_t i = 0, j = 0;
  // Walks forward along the table. Ties favour removal, so replacing "x" by "y" gives the removal
  // of "x", then the addition of "y".
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ops.emplace_back(Op::kSame, i++);
      ++j;
    } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
      ops.emplace_back(Op::kRemoved, i++);  // what went before what came instead
    } else {
      ops.emplace_back(Op::kAdded, j++);
    }
  }
  return ops;
}

}  // namespace

std::string LineDiff(std::string_view want, std::string_view got) {
  if (want == got) return "";
  const std::vector<Line> a = Lines(want), b = Lines(got);
  const auto ops = Edit(a, b);
  // Which operations to show: the changes and their context.
  std::vector<bool> shown(ops.size(), false);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].first == Op::kSame) continue;
    // The range is half open and clamped: a change at 5 shows 3 to 7, one at 1 starts at 0.
    // Overlapping ranges merge into one block.
    const std::size_t from = k >= kContext ? k - kContext : 0, to = std::min(ops.size(), k + kContext + 1);
    for (std::size_t m = from; m < to; ++m) shown[m] = true;
  }
  auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); };
  std::string out = "--- golden (" + count(a.size()) + ")\n+++ actual (" + count(b.size()) + ")\n";
  std::size_t next_a = 1, next_b = 1;  // the numbers of the next line of each text
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const auto [op, index] = ops[k];
    if (shown[k] && (k == 0 || !shown[k - 1])) {
      out += "@@ golden line " + std::to_string(next_a) + ", actual line " + std::to_string(next_b) + " @@\n";
    }
    // Both counters advance for hidden lines too, which keeps the next block's heading right.
    if (op != Op::kAdded) ++next_a;
    if (op != Op::kRemoved) ++next_b;
    if (!shown[k]) continue;
    switch (op) {
      case Op::kSame:
        out += "  " + Visible(a[index]) + "\n";
        break;
      case Op::kRemoved:
        out += "- " + Visible(a[index]) + "\n";
        break;
      case Op::kAdded:
        out += "+ " + Visible(b[index]) + "\n";
        break;
    }
  }
  // A long line (a JSON report) changed in place: say where.
  if (a.size() == 1 && b.size() == 1) {
    // Stops at the end of the shorter text: "abc" against "abcd" reports byte 3, counted from 0.
    const auto at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
    out += "first difference at byte " + std::to_string(at) + "\n";
  }
  return out;
}

::testing::AssertionResult MatchesGolden(const std::string& name, std::string_view actual) {
  const std::filesystem::path path = std::filesystem::path(PELK_GOLDEN_DIR) / name;
  const char* update = std::getenv("PELK_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites; an unset or different value compares.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    // Flushing first brings out buffered write errors, and a failed open shows here too.
    if (!out.flush()) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure() << "no golden file " << path
                                         << "; run with PELK_UPDATE_GOLDEN=1 to write it from this output:\n"
                                         << actual;
  }
  // Read in binary, so line endings are compared as stored. The extra parentheses keep this from
  // being parsed as a function declaration.
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (want == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differs from " << path << " (PELK_UPDATE_GOLDEN=1 rewrites it):\n"
                                       << LineDiff(want, actual);
}

}  // namespace pelk::testing
