#pragma once
// The file tools: read_file, write_file, edit_file and list_dir. Files are raw
// bytes: lines are the pieces between LF characters, a CR before an LF stays
// part of its line, and nothing is converted or refused for being binary.
// Every open, creation and rename goes through the workspace's held directory
// (Workspace::Open and Locate), so a path that Resolve accepted and that leads
// out of the workspace by the time it is used fails with CODE1-0104
// (tools.outside_workspace) like a path Resolve refused.

#include <stop_token>

#include "errdefs/errdefs.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {

/// read_file. Arguments: `path` (required), `offset` and `limit` (JSON numbers,
/// 1-based lines; anything else counts as absent). Without both, the whole file
/// comes back after the header "<path> (<n> lines)\n", and a file of more than
/// 393216 bytes fails with CODE1-0105 (tools.too_large). With either, the file
/// is streamed, never held whole: the header is "<path> (lines <a>-<b> of
/// <n>)\n" and the selected lines follow, cut to 393216 bytes. Only regular
/// files are read; opening never blocks. Errors: StringArg and Resolve errors;
/// CODE1-0101 (tools.not_found) for anything that cannot be read as a regular
/// file; CODE9-0003 when `stop` fires during the read.
[[nodiscard]] pelk::Result<ToolOutput> ReadFile(const Workspace& workspace, std::stop_token stop, const Args& args);

/// write_file. Arguments: `path` (required) and `content` (a JSON string, may
/// be empty). Creates missing parent directories (0755), then replaces the file
/// through a temporary file in its directory, so a failure leaves the old
/// content whole. An existing file keeps its permission bits; a new one gets
/// 0644. A symbolic link is written through: its final target is replaced and
/// the link kept. Errors: CODE1-0004 (tools.missing_arg); Resolve errors;
/// CODE1-0104 (tools.outside_workspace) when the link's final target lies
/// outside the workspace; CODE2-0002 (tools.write_failed) with the cause, also
/// when the target is a directory or another non-regular file.
[[nodiscard]] pelk::Result<ToolOutput> WriteFile(const Workspace& workspace, std::stop_token stop, const Args& args);

/// WriteFile for a write nobody is asked about (a note the user typed, not a
/// call of the model's): refused before anything is written, with CODE3-0060
/// (tools.metadata_unasked) naming the path, when WritesMetadata
/// (git_metadata.hpp) says it lands in metadata.
[[nodiscard]] pelk::Result<ToolOutput> WriteFileUnasked(const Workspace& workspace, const Args& args);

/// edit_file. Arguments: `path` and `old_string` (required, non-empty),
/// `new_string` (a JSON string, may be empty), `replace_all` (only the JSON
/// boolean true counts). Counts non-overlapping byte-exact occurrences and
/// replaces one (when it is the only one) or all; the file is replaced as
/// write_file does, keeping its permission bits, and is left unchanged on every
/// error. Errors: CODE1-0004; Resolve errors; CODE1-0104 for a link whose final
/// target lies outside; CODE1-0101 (tools.not_found) when the file cannot be
/// read as a regular file; CODE1-0102 (tools.edit_no_match); CODE1-0103
/// (tools.edit_ambiguous); CODE2-0002 (tools.write_failed); CODE9-0003 when
/// `stop` fires during the read.
[[nodiscard]] pelk::Result<ToolOutput> EditFile(const Workspace& workspace, std::stop_token stop, const Args& args);

/// list_dir. Argument: `path` (optional; absent, not a string or empty means
/// the workspace root). One line per entry, directories first ("name/"), then
/// everything else ("name  <size>", a link's own size), each group in byte
/// order of the names; at most 500 lines, then "… <k> more entries". The
/// summary counts every entry. Errors: Resolve errors; CODE1-0101
/// (tools.not_found) when the path is not a readable directory.
[[nodiscard]] pelk::Result<ToolOutput> ListDir(const Workspace& workspace, std::stop_token stop, const Args& args);

}  // namespace pelk::tools
