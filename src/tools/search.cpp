#include "tools/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/fd.hpp"

namespace pelk::tools {
namespace {

constexpr std::size_t kGlobCap = 1000;
constexpr std::size_t kGrepCap = 200;
constexpr off_t kGrepMaxFile = 2097152;
constexpr std::size_t kBinaryWindow = 8192;
constexpr std::size_t kLineShown = 400;

// Dependency and tool directories a walk does not enter (by their own name,
// exact; never the directory a walk starts at). .vscode is listed as searched.
bool Skipped(std::string_view name) {
  struct Entry {
    std::string_view name;
    bool skip;
  };
  static constexpr Entry kTable[] = {
      {".git", true},        {"node_modules", true}, {".venv", true},    {"venv", true},
      {"__pycache__", true}, {".nuxt", true},        {".output", true},  {"dist", true},
      {"vendor", true},      {".idea", true},        {".vscode", false},
  };
  for (const Entry& e : kTable) {
    if (e.name == name) return e.skip;
  }
  return false;
}

pelk::Error Interrupted() {
  return errdefs::Wrap(errdefs::codes::kInterrupted, T("api.interrupted"),
                       errdefs::Plain("search cancelled", errdefs::kind::kCancelled));
}

// --- patterns -------------------------------------------------------------

std::size_t CharLen(std::string_view s, std::size_t i) { return i18n::DecodeOne(s.substr(i)).len; }

// One bracket expression starting at pattern[open] == '['.
struct Class {
  std::size_t end = 0;  // index just past the closing ']'
  bool negated = false;
};

std::optional<Class> ParseClass(std::string_view p, std::size_t open) {
  Class c;
  std::size_t j = open + 1;
  if (j < p.size() && p[j] == '^') {
    c.negated = true;
    ++j;
  }
  for (bool first = true;; first = false) {
    if (j >= p.size()) return std::nullopt;
    if (p[j] == ']' && !first) {
      c.end = j + 1;
      return c;
    }
    j += CharLen(p, j);
  }
}

bool InClass(std::string_view p, std::size_t open, const Class& c, char32_t ch, bool valid) {
  std::size_t j = open + 1 + (c.negated ? 1 : 0);
  bool hit = false;
  for (bool first = true; !(p[j] == ']' && !first); first = false) {
    i18n::Decoded lo = i18n::DecodeOne(p.substr(j));
    j += lo.len;
    i18n::Decoded hi = lo;
    if (p[j] == '-' && j + 1 < c.end - 1) {
      hi = i18n::DecodeOne(p.substr(j + 1));
      j += 1 + hi.len;
    }
    if (valid && lo.valid && hi.valid && lo.cp <= ch && ch <= hi.cp) hit = true;
  }
  return hit != c.negated;
}

bool WellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] != '[') {
      ++i;
      continue;
    }
    auto c = ParseClass(p, i);
    if (!c) return false;
    i = c->end;
  }
  return true;
}

// Star matching with backtracking to the last star only: a later star can
// always absorb what an earlier one would, so one resume point suffices.
bool MatchWellFormed(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_p = pi;
        star_s = si;
        continue;
      }
      if (c == '?') {
        si += CharLen(s, si);
        ++pi;
        continue;
      }
      if (c == '[') {
        Class cls = *ParseClass(p, pi);
        i18n::Decoded ch = i18n::DecodeOne(s.substr(si));
        if (InClass(p, pi, cls, ch.cp, ch.valid)) {
          pi = cls.end;
          si += ch.len;
          continue;
        }
      } else if (c == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_s += CharLen(s, star_s);
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

using Segments = std::vector<std::string_view>;

void SplitInto(std::string_view path, Segments& out) {
  out.clear();
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

Segments Split(std::string_view path) {
  Segments out;
  SplitInto(path, out);
  return out;
}

bool MatchSegments(std::span<const std::string_view> pat, std::span<const std::string_view> path) {
  if (pat.empty()) return path.empty();
  if (pat.front() == "**") {
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      if (MatchSegments(pat.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  if (path.empty() || !MatchSegment(pat.front(), path.front())) return false;
  return MatchSegments(pat.subspan(1), path.subspan(1));
}

// Whether some path below the directory `dir` (one or more segments more)
// could match: lets glob leave out directories that cannot hold a match.
bool MayMatchBelow(std::span<const std::string_view> pat, std::span<const std::string_view> dir) {
  if (dir.empty()) return !pat.empty();
  if (pat.empty()) return false;
  if (pat.front() == "**") return true;
  return MatchSegment(pat.front(), dir.front()) && MayMatchBelow(pat.subspan(1), dir.subspan(1));
}

// --- the walk ---------------------------------------------------------------

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Flow { kGo, kStop, kCancelled };

// A depth-first walk of the directory open as `fd` (taken over) in byte order
// of the names, an entry before its contents; `rel` is the directory's path
// for results ("" for the root). Directories are opened relative to their
// parent without following links, so a link never leads the walk anywhere;
// only regular files reach on_file(dirfd, name, rel) -> Flow, and enter(rel)
// -> bool may leave a directory out. An entry that cannot be read is passed
// over. The token is checked before every entry.
template <typename OnFile, typename Enter>
Flow Walk(platform::Fd fd, std::string& rel, const std::stop_token& stop, OnFile& on_file, Enter& enter) {
  DirHandle dir(::fdopendir(fd.get()));
  if (!dir) return Flow::kGo;
  (void)fd.release();  // the stream owns it now
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    items.push_back(Item{std::string(name), e->d_type});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  int dfd = ::dirfd(dir.get());
  for (Item& item : items) {
    if (stop.stop_requested()) return Flow::kCancelled;
    unsigned char type = item.type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    std::size_t mark = rel.size();
    if (!rel.empty()) rel += '/';
    rel += item.name;
    Flow flow = Flow::kGo;
    if (type == DT_REG) {
      flow = on_file(dfd, item.name.c_str(), std::string_view(rel));
    } else if (type == DT_DIR && !Skipped(item.name) && enter(std::string_view(rel))) {
      platform::Fd child(::openat(dfd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) flow = Walk(std::move(child), rel, stop, on_file, enter);
    }
    rel.resize(mark);
    if (flow != Flow::kGo) return flow;
  }
  return Flow::kGo;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// --- grep -------------------------------------------------------------------

class Searcher {
 public:
  Searcher(const RE2& re, const RE2* prefilter) : re_(re), prefilter_(prefilter) {}

  // Searches the regular file `name` in `dirfd`, listing matches under `rel`.
  Flow File(int dirfd, const char* name, std::string_view rel) {
    // O_NONBLOCK: had the entry become a FIFO since the directory was read,
    // opening it must not wait for a writer.
    platform::Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Flow::kGo;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepMaxFile) return Flow::kGo;
    // The buffer is reused between files and sized to this one, so it is
    // read in one call; one byte past the limit tells a file that grew.
    buffer_.clear();
    buffer_.reserve(static_cast<std::size_t>(st.st_size) + 1);
    constexpr auto kMax = static_cast<std::size_t>(kGrepMaxFile);
    if (!platform::ReadBoundedInto(fd.get(), kMax + 1, buffer_) || buffer_.size() > kMax) return Flow::kGo;
    std::string_view text(buffer_);
    if (std::memchr(text.data(), '\0', std::min(text.size(), kBinaryWindow)) != nullptr) return Flow::kGo;
    return Scan(text, rel);
  }

  [[nodiscard]] std::vector<std::string>& Matches() { return matches_; }

 private:
  // Lines are the pieces between LF characters; a final LF ends the last line.
  Flow Scan(std::string_view text, std::string_view rel) {
    std::size_t line_no = 1;  // the number of the line that starts at `counted`
    std::size_t counted = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t start = pos;
      if (prefilter_ != nullptr) {
        // One pass over the whole file finds the next line that may match;
        // the lines before it cannot. That line is then checked alone.
        re2::StringPiece hit;
        if (!prefilter_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &hit,
                               1)) {
          break;
        }
        std::size_t at = static_cast<std::size_t>(hit.data() - text.data());
        std::size_t lf = at > pos ? text.rfind('\n', at - 1) : std::string_view::npos;
        start = lf == std::string_view::npos || lf < pos ? pos : lf + 1;
        if (start >= text.size()) break;  // an empty match after the final LF
      }
      std::size_t end = std::min(text.find('\n', start), text.size());
      std::string_view line = text.substr(start, end - start);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re_)) {
        line_no += CountLf(text.substr(counted, start - counted));
        counted = start;
        Add(rel, line_no, line);
        if (matches_.size() >= kGrepCap) return Flow::kStop;
      }
      pos = end + 1;
    }
    return Flow::kGo;
  }

  static std::size_t CountLf(std::string_view text) {
    std::size_t n = 0;
    for (const char* p = text.data();
         (p = static_cast<const char*>(
              std::memchr(p, '\n', text.size() - static_cast<std::size_t>(p - text.data())))) != nullptr;
         ++p) {
      ++n;
    }
    return n;
  }

  void Add(std::string_view rel, std::size_t line_no, std::string_view line) {
    std::string out;
    out.reserve(rel.size() + 16 + std::min(line.size(), kLineShown) + 3);
    out.append(rel).append(":").append(std::to_string(line_no)).append(": ");
    if (line.size() > kLineShown) {
      out.append(line.substr(0, kLineShown)).append("\u2026");
    } else {
      out.append(line);
    }
    matches_.push_back(std::move(out));
  }

  const RE2& re_;
  const RE2* prefilter_;
  std::string buffer_;
  std::vector<std::string> matches_;
};

// The multi-line form of the expression finds candidate lines in one pass;
// it may not miss a line the expression matches alone. That holds unless the
// pattern speaks of the text's own ends (\A, \z) or turns multi-line mode off
// again, where the lines are searched one by one instead.
bool PrefilterSafe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (std::size_t i = pattern.find("(?"); i != std::string_view::npos; i = pattern.find("(?", i + 2)) {
    for (std::size_t j = i + 2; j < pattern.size(); ++j) {
      char c = pattern[j];
      if (c == 'm') return false;
      if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    }
  }
  return true;
}

}  // namespace

bool MatchSegment(std::string_view pattern, std::string_view name) {
  return WellFormed(pattern) && MatchWellFormed(pattern, name);
}

bool MatchGlob(std::string_view pattern, std::string_view path) {
  Segments pat = Split(pattern);
  Segments segs = Split(path);
  return MatchSegments(pat, segs);
}

pelk::Result<ToolOutput> Glob(const Workspace& workspace, std::stop_token stop, const Args& args) {
  auto given = StringArg(args, "pattern");
  if (!given) return std::unexpected(std::move(given).error());
  std::string pattern = std::move(*given);
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  if (pattern.starts_with("./")) pattern.erase(0, 2);
  const Segments pat = Split(pattern);

  if (stop.stop_requested()) return std::unexpected(Interrupted());
  std::vector<std::string> found;
  Flow flow = Flow::kGo;
  auto root = workspace.Open(workspace.root, O_RDONLY | O_DIRECTORY);
  if (root) {
    Segments segs;
    auto on_file = [&](int, const char*, std::string_view rel) {
      SplitInto(rel, segs);
      if (!MatchSegments(pat, segs)) return Flow::kGo;
      found.emplace_back(rel);
      return found.size() >= kGlobCap ? Flow::kStop : Flow::kGo;
    };
    auto enter = [&](std::string_view rel) {
      SplitInto(rel, segs);
      return MayMatchBelow(pat, segs);
    };
    std::string rel;
    flow = Walk(std::move(*root), rel, stop, on_file, enter);
  }
  if (flow == Flow::kCancelled) return std::unexpected(Interrupted());

  std::string content = found.empty() ? "No files matched." : Joined(found);
  if (found.size() >= kGlobCap) content += "\n\u2026 result list capped at " + std::to_string(kGlobCap);
  return ToolOutput{std::move(content), T("tools.glob_matches", found.size())};
}

pelk::Result<ToolOutput> Grep(const Workspace& workspace, std::stop_token stop, const Args& args) {
  auto pattern = StringArg(args, "pattern");
  if (!pattern) return std::unexpected(std::move(pattern).error());
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(*pattern, options);
  if (!re.ok()) {
    return std::unexpected(errdefs::Wrap(errdefs::codes::kBadArgs, T("tools.bad_regexp"), errdefs::Plain(re.error())));
  }
  std::optional<RE2> prefilter;
  if (PrefilterSafe(*pattern)) {
    RE2::Options lines = options;
    lines.set_never_nl(true);
    prefilter.emplace("(?m)" + *pattern, lines);
    if (!prefilter->ok()) prefilter.reset();
  }

  std::string start = workspace.root;
  if (auto path = args.String("path"); path && !path->empty()) {
    auto resolved = workspace.Resolve(*path);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    start = std::move(*resolved);
  }
  std::string include(args.String("include").value_or(std::string_view{}));
  auto included = [&](std::string_view name) { return include.empty() || MatchSegment(include, name); };

  if (stop.stop_requested()) return std::unexpected(Interrupted());
  Searcher searcher(re, prefilter ? &*prefilter : nullptr);
  std::string rel = workspace.Rel(start);
  if (rel == ".") rel.clear();
  Flow flow = Flow::kGo;
  // The start itself is not followed when it is a link, like every entry.
  auto fd = workspace.Open(start, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd) {
    auto on_file = [&](int dirfd, const char* name, std::string_view file_rel) {
      if (!included(name)) return Flow::kGo;
      return searcher.File(dirfd, name, file_rel);
    };
    auto enter = [](std::string_view) { return true; };
    flow = Walk(std::move(*fd), rel, stop, on_file, enter);
  } else if (fd.error().errnum == ENOTDIR) {
    // A path naming a file searches that file alone.
    if (auto place = workspace.Locate(start, /*follow_last=*/false); place) {
      struct stat st{};
      if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          included(place->name)) {
        (void)searcher.File(place->dir.get(), place->name.c_str(), rel);
      }
    }
  }
  if (flow == Flow::kCancelled) return std::unexpected(Interrupted());

  auto& matches = searcher.Matches();
  std::string content = matches.empty() ? "No matches." : Joined(matches);
  if (matches.size() >= kGrepCap) content += "\n\u2026 matches capped at " + std::to_string(kGrepCap);
  return ToolOutput{std::move(content), T("tools.grep_matches", matches.size())};
}

}  // namespace pelk::tools
