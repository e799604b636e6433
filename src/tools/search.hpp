#pragma once
// The search tools: glob finds files by a path pattern, grep finds lines by a
// regular expression. Both walk the tree below a directory in byte order of
// the names, visit only regular files (never through a symbolic link, never a
// FIFO or device), skip dependency and tool directories, stop at a fixed
// number of results and stop early when cancelled.

#include <stop_token>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {

/// glob. Argument: `pattern` (required); a leading "./" is dropped and
/// backslashes become '/'. Lists the workspace's regular files whose path
/// relative to the root matches (MatchGlob), one per line in walk order, or
/// "No files matched."; after 1000 paths the walk stops and "\n… result list
/// capped at 1000" follows. Summary: tools.glob_matches. Errors: CODE1-0004
/// (tools.missing_arg); CODE9-0003 (api.interrupted) when `stop` fires before
/// the cap is reached. Unreadable directories are passed over silently.
[[nodiscard]] pelk::Result<ToolOutput> Glob(const Workspace& workspace, std::stop_token stop, const Args& args);

/// grep. Arguments: `pattern` (required, RE2 syntax), `path` (a directory to
/// search, or a single file; default the root), `include` (a single-segment
/// pattern for file names). Each regular file of at most 2 MiB without a zero
/// byte in its first 8192 bytes is split into lines at LF (a CR stays in its
/// line; a final LF ends the last line rather than starting an empty one) and
/// every line where the expression matches is listed as "path:line: text",
/// paths relative to the root, text cut to 400 bytes plus "…"; or "No
/// matches.". After 200 lines the walk stops and "\n… matches capped at 200"
/// follows. Summary: tools.grep_matches. Errors: CODE1-0004 (tools.missing_arg,
/// tools.bad_regexp with the compile error as cause); Resolve errors for
/// `path`; CODE9-0003 (api.interrupted) when `stop` fires before the cap is
/// reached. A `path` that does not exist gives "No matches.".
[[nodiscard]] pelk::Result<ToolOutput> Grep(const Workspace& workspace, std::stop_token stop, const Args& args);

/// True when the '/'-separated `path` matches `pattern` segment by segment: a
/// segment "**" stands for zero or more whole segments, any other pattern
/// segment must match one path segment by MatchSegment. A pattern without '/'
/// therefore matches only paths of one segment.
[[nodiscard]] bool MatchGlob(std::string_view pattern, std::string_view path);

/// True when `name` matches the single-segment `pattern`: '*' any run of
/// characters, '?' one character (UTF-8), "[...]" one character of a class
/// with ranges ("a-z"), negated by a leading '^'; a ']' first in the class and
/// a '-' first or last are literal. Everything else, backslash included,
/// matches itself, case-sensitively. A pattern with an unclosed class matches
/// nothing.
[[nodiscard]] bool MatchSegment(std::string_view pattern, std::string_view name);

}  // namespace pelk::tools
