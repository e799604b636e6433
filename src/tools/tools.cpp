/*
 * Defines the tools offered to the model and the typed access to their arguments. ParseArgs turns
 * the JSON text of a call into Args, whose getters treat an absent key and a value of the wrong
 * type alike. Registry builds the list: Make fills in the definition and a placeholder run
 * function, then Registry adds the previews, summaries and flags and binds the real operation to
 * the shared workspace. Find picks a tool from such a list by name, and its run function takes the
 * call's context and the parsed Args.
 */
#include "tools/tools.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/command_shell.hpp"
#include "tools/fs.hpp"
#include "tools/git_metadata.hpp"
#include "tools/search.hpp"
#include "tools/shell.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {
namespace {

using nlohmann::json;

// Stands in for the object of an Args that has none. It is static so that the reference stays
// valid after the call.
const json& EmptyObject() {
  static const json kEmpty = json::object();
  return kEmpty;
}

// The value under `key`, or null when the key is absent.
const json* Lookup(const json& object, std::string_view key) {
  // The pointer leads into `object` itself and is good only while that object lives.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Counted per block: an edit preview can show 12 lines of the old text and 12 of the new, each
// with its own note about the rest.
constexpr std::size_t kPreviewLines = 12;
constexpr std::size_t kSummaryBytes = 80;

// Used for summaries, which must yield something even for a call whose argument is missing or not
// a string.
std::string StringOrEmpty(const Args& args, std::string_view key) {
  return std::string(args.String(key).value_or(std::string_view{}));
}

std::string ContentPreview(const Args& args) {
  auto lines = i18n::SplitLines(args.String("content").value_or(std::string_view{}));
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kPreviewLines; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // Says how many lines are left out: 15 lines show the first 12 and then a note for 3.
  if (lines.size() > kPreviewLines) {
    out += '\n';
    out += T("tools.preview_more", lines.size() - kPreviewLines);
  }
  return out;
}

// Adds `text` to `out` with `mark` before each line. Trailing LFs are dropped first, so a text
// that ends its last line with LF does not gain empty marked lines. `text` is a view passed by
// value, so the caller's text is untouched.
void AppendEditBlock(std::string& out, std::string_view mark, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = i18n::SplitLines(text);
  // The separator depends on `out` and not on the line index, so a second block joins the first
  // without a special case.
  auto add = [&](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += mark;
    out += ' ';
    out += line;
  };
  for (std::size_t i = 0; i < lines.size() && i < kPreviewLines; ++i) add(lines[i]);
  // Goes through `add` as well, so the note carries the same mark as the block it belongs to.
  if (lines.size() > kPreviewLines) add(T("tools.preview_more", lines.size() - kPreviewLines));
}

std::string EditPreview(const Args& args) {
  std::string out;
  AppendEditBlock(out, "-", args.String("old_string").value_or(std::string_view{}));
  // The "-" block always yields at least one line, so the "+" block is joined by an LF.
  AppendEditBlock(out, "+", args.String("new_string").value_or(std::string_view{}));
  return out;
}

// At most `limit` bytes of `text`, followed by "…" when anything was cut,
// without splitting a character.
std::string Shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The limit counts bytes before the ellipsis, which adds 3 more in UTF-8: a limit of 80 gives at
  // most 83 bytes.
  std::string out(text.substr(0, i18n::Utf8CutBefore(text, limit)));
  out += "\u2026";
  return out;
}

// One parameter of a tool's schema. It holds only views, so the texts must live until Schema has
// copied them into JSON.
struct Param {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required = false;
};

// A JSON Schema object; `required` is left out when no parameter is required.
// Names the shell that runs the command, so that the model writes its language.
std::string ShellDescription() {
  // The 120 and 600 in this text repeat kDefaultTimeoutSeconds and kMaxTimeoutSeconds of
  // shell.cpp; nothing ties them together, so a change there has to be made here too.
  return "Run a command with " + platform::CommandShellInUse().path +
         " -c in the workspace root and return its combined output and exit status. Non-interactive: nothing can "
         "answer a prompt. Default timeout 120s (timeout_seconds, max 600).";
}

// Builds the parameter schema as text. For grep it lists three properties and a `required` array
// holding just "pattern"; for list_dir there is no `required` key.
std::string Schema(std::initializer_list<Param> params) {
  json properties = json::object();
  json required = json::array();
  for (const Param& p : params) {
    // The braces become a JSON object, not an array, because each inner pair starts with a string.
    properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema.dump();
}

// The run function a tool has until Registry binds a real one. Calling an empty std::function
// would throw; this returns an ordinary error that names the tool.
std::function<pelk::Result<ToolOutput>(const ToolContext&, const Args&)> NotAvailable(std::string name) {
  return [name = std::move(name)](const ToolContext&, const Args&) -> pelk::Result<ToolOutput> {
    return std::unexpected(errdefs::New(errdefs::codes::kInternal, T("tools.not_available", name)));
  };
}

// Sets only what each tool must have. The other fields keep their defaults until Registry changes
// them.
Tool Make(std::string_view name, std::string_view description, std::string parameters, bool mutating) {
  Tool tool;
  tool.def = protocol::ToolDef{std::string(name), std::string(description), std::move(parameters)};
  tool.mutating = mutating;
  tool.run = NotAvailable(std::string(name));
  return tool;
}

constexpr std::string_view kPathParam = "File path, relative to the workspace root.";

}  // namespace

Args::Args() = default;

// The parsed object is shared and const, so copies of an Args refer to the same data and none can
// alter it for the others.
Args::Args(std::shared_ptr<const nlohmann::json> object) : object_(std::move(object)) {}

// Lets the getters work without a null check: an Args without an object reads as one with no keys.
const nlohmann::json& Args::Json() const { return object_ ? *object_ : EmptyObject(); }

std::size_t Args::Size() const { return Json().size(); }

bool Args::Has(std::string_view key) const { return Lookup(Json(), key) != nullptr; }

// The view points into the parsed object, so it must not outlive the last Args that shares it.
// Take a std::string to keep the text longer.
std::optional<std::string_view> Args::String(std::string_view key) const {
  const json* v = Lookup(Json(), key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<double> Args::Number(std::string_view key) const {
  const json* v = Lookup(Json(), key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers are converted too, so those beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  return v->get<double>();
}

std::optional<std::int64_t> Args::Integer(std::string_view key) const {
  auto n = Number(key);
  if (!n) return std::nullopt;
  double t = std::trunc(*n);
  // A cast of a double outside int64's range is undefined; 2^63 is exact as a double.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Here >= because 2^63 is one more than the largest int64; below, < because -2^63 is itself the
  // smallest and can be cast.
  if (t >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (t < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// No conversion: the string "true" and the number 1 count as absent.
std::optional<bool> Args::Bool(std::string_view key) const {
  const json* v = Lookup(Json(), key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Empty text and a JSON null both mean a call without arguments. Text of spaces alone is not
// empty; it goes to the parser and fails there.
pelk::Result<Args> ParseArgs(std::string_view text) {
  if (text.empty()) return Args();
  json value;
  try {
    // The parser reports errors by throwing. The base class is caught, so a number too large for a
    // double, such as 1e999, becomes the same kBadArgs error as a syntax error.
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(errdefs::Wrap(errdefs::codes::kBadArgs, T("tools.bad_args"), errdefs::Plain(e.what())));
  }
  if (value.is_null()) return Args();
  if (!value.is_object()) {
    return std::unexpected(
        errdefs::Wrap(errdefs::codes::kBadArgs, T("tools.bad_args"),
                      errdefs::Plain(std::string("expected a JSON object, got ") + value.type_name())));
  }
  return Args(std::make_shared<const json>(std::move(value)));
}

// For required arguments that may not be empty. An argument for which "" is a proper value, such
// as the replacement text of an edit, cannot be read through it. The result is a copy and does not
// depend on `args`.
pelk::Result<std::string> StringArg(const Args& args, std::string_view key) {
  auto value = args.String(key);
  if (!value || value->empty()) {
    return std::unexpected(errdefs::New(errdefs::codes::kBadArgs, T("tools.missing_arg", key)));
  }
  return std::string(*value);
}

// The pointer leads into the caller's list and is invalid once that list is destroyed or
// reallocated.
pelk::Result<const Tool*> Find(std::span<const Tool> tools, std::string_view name) {
  for (const Tool& tool : tools) {
    if (tool.def.name == name) return &tool;
  }
  return std::unexpected(errdefs::New(errdefs::codes::kUnknownTool, T("tools.unknown", name)));
}

// Units are steps of 1024: 1023 gives "1023 B", 1536 gives "1.5 kB" and 1048576 gives "1.0 MB".
std::string HumanSize(std::int64_t bytes) {
  if (bytes > 1048575) return i18n::Format("%.1f MB", static_cast<double>(bytes) / 1048576);
  if (bytes < 1024) return i18n::Format("%d B", bytes);
  return i18n::Format("%.1f kB", static_cast<double>(bytes) / 1024);
}

std::vector<Tool> Registry(std::shared_ptr<const Workspace> workspace, ShellSandbox shell_sandbox) {
  // Each run holds the workspace, so a tool outlives the list it came in.
  using Operation = pelk::Result<ToolOutput> (*)(const Workspace&, std::stop_token, const Args&);
  // Wraps an operation of the common signature as a run function. `bind` refers to the parameter,
  // but the closure it returns holds its own shared_ptr. Shell needs a sandbox as well and is
  // bound by hand further down.
  auto bind = [&workspace](Operation op) {
    return [workspace, op](const ToolContext& call, const Args& args) { return op(*workspace, call.stop, args); };
  };
  auto path_summary = [](const Args& args) { return StringOrEmpty(args, "path"); };
  auto pattern_summary = [](const Args& args) { return StringOrEmpty(args, "pattern"); };
  // A write into a repository's metadata or pelk's own files is a command in
  // disguise: asked every time, never remembered.
  auto metadata_write = [workspace](const Args& args) {
    // A missing path is checked as an empty one, so the question can be answered before the
    // arguments are validated.
    return WritesMetadata(*workspace, args.String("path").value_or(std::string_view{}));
  };

  std::vector<Tool> tools;
  tools.reserve(7);

  Tool read = Make("read_file",
                   "Read a text file from the workspace. Returns the raw content. Use offset/limit "
                   "(1-based line numbers) to read a slice of a large file.",
                   Schema({{"path", "string", kPathParam, true},
                           {"offset", "integer", "First line to read (1-based)."},
                           {"limit", "integer", "Maximum number of lines to read."}}),
                   false);
  // Names the argument that holds a path. glob leaves this unset, as its argument is a pattern.
  read.path_argument = "path";
  read.summary = path_summary;
  read.run = bind(ReadFile);
  tools.push_back(std::move(read));

  Tool write =
      Make("write_file",
           "Create or overwrite a file with the given content. Parent directories are "
           "created. Prefer edit_file for small changes to existing files.",
           Schema({{"path", "string", kPathParam, true}, {"content", "string", "Full new file content.", true}}), true);
  write.edits_files = true;
  write.path_argument = "path";
  write.preview = ContentPreview;
  write.summary = path_summary;
  write.always_ask = metadata_write;
  write.run = bind(WriteFile);
  tools.push_back(std::move(write));

  Tool edit = Make("edit_file",
                   "Replace an exact string in a file. old_string must appear exactly once (or set "
                   "replace_all). Include enough surrounding context to make the match unique.",
                   Schema({{"path", "string", kPathParam, true},
                           {"old_string", "string", "Exact text to replace.", true},
                           {"new_string", "string", "Replacement text.", true},
                           {"replace_all", "boolean", "Replace every occurrence."}}),
                   true);
  edit.edits_files = true;
  edit.path_argument = "path";
  edit.preview = EditPreview;
  edit.summary = path_summary;
  edit.always_ask = metadata_write;
  edit.run = bind(EditFile);
  tools.push_back(std::move(edit));

  Tool list = Make("list_dir", "List the entries of a directory: directories end with /, files carry their size.",
                   Schema({{"path", "string", "Directory path; defaults to the workspace root."}}), false);
  list.path_argument = "path";
  // Shows "." for the default directory, so the summary is not blank.
  list.summary = [](const Args& args) {
    std::string path = StringOrEmpty(args, "path");
    return path.empty() ? std::string(".") : path;
  };
  list.run = bind(ListDir);
  tools.push_back(std::move(list));

  Tool glob = Make("glob",
                   "Find files by name pattern, relative to the workspace root. Supports *, ? and ** "
                   "(any depth), e.g. \"internal/**/*.go\".",
                   Schema({{"pattern", "string", "Glob pattern.", true}}), false);
  glob.summary = pattern_summary;
  glob.run = bind(Glob);
  tools.push_back(std::move(glob));

  Tool grep = Make("grep",
                   "Search file contents with a regular expression (RE2). Returns path:line: text "
                   "matches. Binary files, VCS internals and dependency trees are skipped.",
                   Schema({{"pattern", "string", "Regular expression.", true},
                           {"path", "string", "Directory to search; defaults to the workspace root."},
                           {"include", "string", "Only files whose name matches this glob, e.g. \"*.go\"."}}),
                   false);
  grep.path_argument = "path";
  grep.summary = pattern_summary;
  grep.run = bind(Grep);
  tools.push_back(std::move(grep));

  Tool shell = Make("shell", ShellDescription(),
                    Schema({{"command", "string", "The command line to run.", true},
                            {"timeout_seconds", "integer", "Kill the command after this many seconds."}}),
                    true);
  shell.executes = true;
  shell.command_argument = "command";
  // The preview gives the whole command; only the summary is shortened, to 80 bytes.
  shell.preview = [](const Args& args) { return StringOrEmpty(args, "command"); };
  shell.summary = [](const Args& args) {
    return Shorten(args.String("command").value_or(std::string_view{}), kSummaryBytes);
  };
  // Same order as in Shell, where a refusal is looked at before the sandbox. Both notes must be
  // made before the closure below moves `shell_sandbox` away.
  if (shell_sandbox.refusal) {
    shell.note = T("sandbox.note_refusing");
  } else if (shell_sandbox.sandbox.Enabled()) {
    shell.note = T("sandbox.note", proctree::Name(shell_sandbox.sandbox.mode));
  }
  // The sandbox settings are fixed here for the life of the tool; a different mode needs a new
  // Registry call.
  shell.run = [workspace, sandbox = std::move(shell_sandbox)](const ToolContext& call, const Args& args) {
    return Shell(*workspace, sandbox, call.stop, args);
  };
  tools.push_back(std::move(shell));

  return tools;
}

}  // namespace pelk::tools
