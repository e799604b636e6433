/*
 * Turns the text of an ignore file into rules, then tells whether a path is ignored, kept or not
 * mentioned by them. Parse reduces each line to flags and pattern segments, and Match strips the
 * base directory from a path before trying those rules from last to first. A pattern with a slash
 * is compared with the whole remaining path, any other with the last segment alone. Both routes
 * end in MatchSegment, which handles wildcards within one segment.
 */
#include "checkpoint/ignore.hpp"

#include <cstddef>

#include "platform/paths.hpp"

namespace pelk::checkpoint {
namespace {

// One bracket expression at pattern[i] == '['. Returns the index after it, or
// npos when it is not closed (then '[' is an ordinary character).
std::size_t MatchBracket(std::string_view p, std::size_t i, char c, bool& matched) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool hit = false;
  bool first = true;
  // A ']' in first place is a member, not the end, so "[]a]" matches ']' or 'a'.
  while (j < p.size() && (first || p[j] != ']')) {
    first = false;
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    // A '-' just before the closing ']' forms no range and is taken as itself on the next pass.
    // For "[a-c]", lo is 'a', hi is 'c', and j lands on the ']'.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      if (hi == '\\' && j + 3 < p.size()) hi = p[++j + 2];
      j += 2;
    }
    if (lo <= c && c <= hi) hit = true;
    ++j;
  }
  if (j >= p.size()) return std::string_view::npos;
  matched = hit != negate;
  return j + 1;
}

}  // namespace

// The usual greedy matcher: on a mismatch only the last '*' backtracks, which
// keeps it linear in pattern times name at worst.
bool MatchSegment(std::string_view p, std::string_view s) {
  std::size_t pi = 0;
  std::size_t si = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      char pc = p[pi];
      std::size_t next = pi + 1;
      bool ok = false;
      if (pc == '?') {
        ok = true;
      } else if (pc == '[') {
        bool matched = false;
        std::size_t after = MatchBracket(p, pi, s[si], matched);
        if (after == std::string_view::npos) {
          ok = s[si] == '[';
        } else {
          ok = matched;
          next = after;
        }
      } else {
        if (pc == '\\' && pi + 1 < p.size()) {
          pc = p[pi + 1];
          next = pi + 2;
        }
        ok = pc == s[si];
      }
      if (ok) {
        pi = next;
        ++si;
        continue;
      }
    }
    // The last '*' takes one more character and matching resumes right after it. With "*ab"
    // against "aab", 'b' fails on the second 'a', so the star absorbs the first 'a' and "ab" then
    // fits.
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

IgnoreRules IgnoreRules::Parse(std::string_view base, std::string_view text) {
  IgnoreRules out;
  out.base_ = std::string(base);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing blanks go unless the last one is escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.front() == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Tested after the trailing slash is gone, so "build/" still matches at any depth, while
    // "/build" and "a/b" are tied to the base.
    rule.anchored = line.find('/') != std::string_view::npos;
    for (std::string_view seg : platform::PathComponents(line)) rule.segments.emplace_back(seg);
    if (rule.segments.empty()) continue;
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

namespace {

// Pattern segments against path segments, "**" standing for any number of
// path segments: a table of reachable positions, so the cost is the product
// of the two lengths whatever the pattern.
bool MatchSegments(const std::vector<std::string>& pat, const std::vector<std::string_view>& path) {
  const std::size_t n = path.size();
  std::vector<char> reach(n + 1, 0);
  reach[0] = 1;
  for (const std::string& seg : pat) {
    std::vector<char> next(n + 1, 0);
    if (seg == "**") {
      bool any = false;
      for (std::size_t i = 0; i <= n; ++i) {
        any = any || reach[i];
        next[i] = any ? 1 : 0;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (reach[i] && MatchSegment(seg, path[i])) next[i + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace

Verdict IgnoreRules::Match(std::string_view path, bool is_dir) const {
  if (!base_.empty()) {
    // The slash check keeps base "sub" from claiming "subway/x"; the length check before it keeps
    // that index in range.
    if (path.size() <= base_.size() || !path.starts_with(base_) || path[base_.size()] != '/') return Verdict::kNone;
    path.remove_prefix(base_.size() + 1);
  }
  const std::vector<std::string_view> segments = platform::PathComponents(path);
  if (segments.empty()) return Verdict::kNone;
  // The last matching rule decides, so "!keep.log" after "*.log" keeps that one file. A rule
  // "build/" yields nothing for "build/x.o", so a caller has to apply a directory's verdict to
  // what lies beneath it.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = *it;
    if (rule.dir_only && !is_dir) continue;
    bool hit =
        rule.anchored ? MatchSegments(rule.segments, segments) : MatchSegment(rule.segments.front(), segments.back());
    if (hit) return rule.negated ? Verdict::kKept : Verdict::kIgnored;
  }
  return Verdict::kNone;
}

}  // namespace pelk::checkpoint
