/*
 * Loads a workspace's shared and local settings files and merges them into one set of options,
 * each carrying its source. LoadWithHook resolves the workspace, opens a handle on it and runs
 * LoadLayer once per file, shared before local. LoadLayer checks that the file stays the same
 * while it is opened and read, then gives the bytes to Decoder, which follows JSON events and
 * passes each finished top-level value to Apply. The first failure ends the load and clears the
 * settings, so callers never get a partial merge.
 */
#include "workspaceconfig/workspaceconfig.hpp"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>

#include "i18n/utf8.hpp"
#include "jsonx/jsonx.hpp"
#include "platform/dirhandle.hpp"

namespace pelk::workspaceconfig {
namespace {

// Relative to the workspace root, so the same text serves for lookups through the directory handle
// and, joined to the root, for the paths in reports.
constexpr std::string_view kDirRel = ".pelk";
constexpr std::string_view kSharedRel = ".pelk/settings.json";
constexpr std::string_view kLocalRel = ".pelk/settings.local.json";

// ---------------------------------------------------------------------------
// Text rules.

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// Plain ASCII ranges instead of std::isalnum: the result does not depend on the locale, and bytes
// of multi-byte characters fail.
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// One alphanumeric at each end, at most `max_len` characters, and `inner`
// characters between: ^[e](?:[i]{0,max-2}[e])?$ written out.
template <typename End, typename Inner>
bool MatchesName(std::string_view s, std::size_t max_len, End end, Inner inner) {
  // The emptiness test must come first, as front() and back() need a character. A single character
  // is both ends at once and passes. `inner` is run over the ends too, so it has to accept
  // whatever `end` accepts.
  if (s.empty() || s.size() > max_len || !end(s.front()) || !end(s.back())) return false;
  return std::all_of(s.begin(), s.end(), inner);
}

// Upper case fails here, so the caller lowers the text first. "solar-2" passes, while "-solar" and
// "solar-" do not.
bool ValidTheme(std::string_view s) {
  return MatchesName(s, 64, IsLowerAlnum, [](char c) { return IsLowerAlnum(c) || c == '-'; }) &&
         s.find("..") == std::string_view::npos;
}

// Separators may appear inside but not at the ends, and two dots in a row are refused: "a/b:1.0"
// passes, "a..b" and "/a" fail.
bool ValidModel(std::string_view s) {
  bool control = std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  return !control && s.find("..") == std::string_view::npos && MatchesName(s, 128, IsAlnum, [](char c) {
    return IsAlnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
  });
}

// ---------------------------------------------------------------------------
// The decoder: the strict reader does the grammar; the settings' own rules
// are applied to each top-level key as soon as its value is complete, so the
// first offending key is the one reported.

// A top-level value as far as the rules need it: containers are only named.
struct Value {
  // The kind decides which of the fields below has meaning. An empty array carries an empty list,
  // which differs from having no list.
  enum Kind { kString, kNumber, kTrue, kFalse, kArray, kObject } kind = kString;
  std::string text;      // kString: the decoded string
  jsonx::Number number;  // kNumber
  // kArray: its elements when every one was a string (only the sandbox's
  // list of directories is an array setting).
  std::optional<std::vector<std::string>> strings;
};

// Holds the reason alone; LoadLayer adds the path of the file.
Result<void> Refused(std::string message) { return std::unexpected(errdefs::Plain(std::move(message))); }

// Checks one top-level key and stores it as value, set flag and source. The type is checked before
// the content, and a refusal leaves the setting as it was. A new setting needs a branch here as
// well as entries in Merge and Settings::Empty.
Result<void> Apply(Settings& s, std::string_view key, const Value& v, Source source) {
  if (key == "plan") {
    // A false gets its own message, because the type is right but a project may not switch plan
    // mode off.
    if (v.kind == Value::kFalse) return Refused("project settings can only enable plan mode");
    if (v.kind != Value::kTrue) return Refused("plan must be true");
    s.plan = {true, true, source};
  } else if (key == "model") {
    if (v.kind != Value::kString) return Refused("model must be a string");
    // Validation runs on the trimmed text, and that text is what gets stored: " a-1 " becomes
    // "a-1".
    std::string model(i18n::TrimUnicodeSpace(v.text));
    if (!ValidModel(model)) return Refused("model is invalid");
    s.model = {std::move(model), true, source};
  } else if (key == "theme") {
    if (v.kind != Value::kString) return Refused("theme must be a string");
    std::string theme = i18n::ToLowerASCII(i18n::TrimUnicodeSpace(v.text));
    if (!ValidTheme(theme)) return Refused("theme is invalid");
    s.theme = {std::move(theme), true, source};
  } else if (key == "max_turns") {
    // Only integers as written: 5.0 and 1e1 are numbers but not integers.
    const jsonx::Number& n = v.number;
    // The kind is tested first, since `number` means nothing for other values.
    if (v.kind != Value::kNumber || n.kind == jsonx::NumberKind::kFloat) {
      return Refused("max_turns must be an integer");
    }
    // The range is checked on the unsigned value before the cast, so the conversion to int cannot
    // overflow: at most 100 gets through. Zero is refused here as well.
    if (n.kind != jsonx::NumberKind::kUnsigned || n.unsigned_integer < 1 || n.unsigned_integer > 100) {
      return Refused("max_turns is outside the allowed range");
    }
    s.max_turns = {static_cast<int>(n.unsigned_integer), true, source};
  } else if (key == "reasoning_effort") {
    if (v.kind != Value::kString) return Refused("reasoning_effort must be a string");
    std::string effort = i18n::ToLowerASCII(i18n::TrimUnicodeSpace(v.text));
    if (effort != "low" && effort != "medium" && effort != "high" && effort != "max") {
      return Refused("reasoning_effort is invalid");
    }
    s.reasoning_effort = {std::move(effort), true, source};
  } else if (key == "sandbox") {
    if (v.kind != Value::kString) return Refused("sandbox must be a string");
    // Compared exactly, with no trimming or lowering as for reasoning_effort: "Off" and " off" are
    // both refused.
    if (v.text != "workspace-write" && v.text != "read-only" && v.text != "off") return Refused("sandbox is invalid");
    s.sandbox = {v.text, true, source};
  } else if (key == "sandbox_writable_roots") {
    if (v.kind != Value::kArray || !v.strings) return Refused("sandbox_writable_roots must be a list of strings");
    for (const std::string& root : *v.strings) {
      // One relative or empty entry refuses the whole list. An empty list passes and counts as
      // set, so a local [] replaces the shared directories.
      if (!root.starts_with('/')) return Refused("sandbox_writable_roots must hold absolute paths");
    }
    s.sandbox_writable_roots = {*v.strings, true, source};
  } else if (key == "sandbox_network") {
    if (v.kind != Value::kTrue && v.kind != Value::kFalse) return Refused("sandbox_network must be a boolean");
    // A false is stored as set too, which lets a local false override a shared true.
    s.sandbox_network = {v.kind == Value::kTrue, true, source};
  } else if (key == "checkpoints") {
    if (v.kind != Value::kTrue && v.kind != Value::kFalse) return Refused("checkpoints must be a boolean");
    s.checkpoints = {v.kind == Value::kTrue, true, source};
  } else {
    // Unknown keys are errors, so a misspelt setting is reported instead of silently having no
    // effect.
    return Refused("unknown project setting");
  }
  return {};
}

// The characters that start a JSON value other than a string. The quote is left out because a
// string is what a key should be.
bool BeginsValue(char c) {
  return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// Nesting beyond this inside a value is refused (the settings object itself
// is one level more).
constexpr std::size_t kMaxDepth = 512;

// Reads one settings object: `depth_` counts the open arrays and objects, the
// settings object being 1.
class Decoder final : public jsonx::Handler {
 public:
  explicit Decoder(Source source) : source_(source) {}

  // Callable only on an rvalue, because it moves the settings out and leaves the decoder used up.
  // The encoding is checked over the whole text before the reader sees any of it.
  Result<Settings> Run(std::string_view text) && {
    if (!i18n::ValidUtf8(text)) return std::unexpected(errdefs::Plain("settings are not valid UTF-8"));
    // The extra level is the settings object itself: 512 levels inside a value plus 1 gives a
    // limit of 513.
    const jsonx::Options options{
        .max_depth = kMaxDepth + 1, .replace_lone_surrogates = true, .keep_huge_numbers = true};
    PELK_TRY(jsonx::Read(text, *this, options));
    return std::move(settings_);
  }

  Result<void> OnNull() override {
    if (depth_ == 0) return NotAnObject();
    if (depth_ == 1) return Refused("settings values cannot be null");
    return {};
  }
  Result<void> OnBool(bool value) override { return Scalar(Value{.kind = value ? Value::kTrue : Value::kFalse}); }
  Result<void> OnNumber(const jsonx::Number& n) override { return Scalar(Value{.kind = Value::kNumber, .number = n}); }
  Result<void> OnString(std::string& s) override { return Scalar(Value{.kind = Value::kString, .text = std::move(s)}); }
  Result<void> OnKey(std::string& key) override {
    // Keys of nested objects are ignored. Storing them would replace the name of the top-level
    // key, which is still needed when its container closes.
    if (depth_ == 1) key_ = std::move(key);
    return {};
  }
  // Needs no check at depth 0: an object is the one accepted start. As a setting's value it is
  // read through and judged when it closes.
  Result<void> OnStartObject() override {
    ++depth_;
    return {};
  }
  Result<void> OnEndObject() override { return EndContainer(Value::kObject); }
  // Only the first token counts: an array is refused before its content is
  // looked at, any other value once it is read.
  Result<void> OnStartArray() override {
    if (depth_ == 0) return NotAnObject();
    // Collecting starts only for an array that is itself a setting's value; arrays further in
    // leave the list alone here.
    if (depth_ == 1) strings_.emplace();
    ++depth_;
    return {};
  }
  Result<void> OnEndArray() override { return EndContainer(Value::kArray); }

  // Turns the reader's failures into the settings' own wording. The special cases come first and
  // the rest falls through to the reader's description. Text cut off after {"plan": true is
  // reported as an object that is not closed, and {5: true} as a key that is not a string.
  Error Refuse(const jsonx::Failure& f, std::string_view text) override {
    using Kind = jsonx::Failure::Kind;
    if (f.after_value) return errdefs::Plain("trailing content after settings object");
    if (f.kind == Kind::kDuplicateKey) return errdefs::Plain("duplicate settings key");
    if (f.kind == Kind::kTooDeep) return errdefs::Plain("exceeded max depth");
    const bool at_end = f.offset >= text.size();
    const bool key_or_pair = f.context == jsonx::Context::kKey || f.context == jsonx::Context::kObjectNext;
    if (f.kind == Kind::kSyntax && f.depth == 1) {
      if (at_end && key_or_pair) return errdefs::Plain("settings object is not closed");
      // `at_end` has to be ruled out first, since the offset may equal the text's size and
      // indexing there would be out of range.
      if (!at_end && f.context == jsonx::Context::kKey && BeginsValue(text[f.offset])) {
        return errdefs::Plain("settings key is not a string");
      }
    }
    return errdefs::Plain(jsonx::Describe(f, text));
  }

 private:
  static Result<void> NotAnObject() { return Refused("settings must be a JSON object"); }

  // Routes a value by depth: 0 means the document is not an object, 1 is a setting to apply now,
  // and deeper values matter only to an open list.
  Result<void> Scalar(const Value& v) {
    if (depth_ == 0) return NotAnObject();
    if (depth_ == 1) return Apply(settings_, key_, v, source_);
    if (strings_) {
      if (depth_ == 2 && v.kind == Value::kString) {
        strings_->push_back(v.text);
      } else {
        // A number or boolean gives up the list for good: later strings find nothing to join.
        // ["/a", 5, "/b"] therefore reaches Apply without a list and is refused.
        strings_.reset();
      }
    }
    return {};
  }
  Result<void> EndContainer(Value::Kind kind) {
    // A container inside the array makes it no list of strings.
    if (depth_ > 2 || kind == Value::kObject) strings_.reset();
    // Back at depth 1 the setting's value is complete and can be applied. Closing the settings
    // object itself goes to 0 and applies nothing.
    if (--depth_ == 1) {
      Value v{.kind = kind};
      // The exchange empties the member, so nothing is carried over to the next key.
      if (kind == Value::kArray) v.strings = std::exchange(strings_, std::nullopt);
      return Apply(settings_, key_, v, source_);
    }
    return {};
  }

  Source source_;
  Settings settings_;
  // 0 before and after the settings object, 1 between its keys, 2 directly inside a container that
  // is a setting's value.
  std::size_t depth_ = 0;
  std::string key_;                                  // the top-level key whose value is being read
  std::optional<std::vector<std::string>> strings_;  // the top-level array being read, while all strings
};

// ---------------------------------------------------------------------------
// The loader.

std::string JoinPath(const std::string& root, std::string_view rel) {
  // Avoids a doubled slash when the workspace is the file system root: "/" gives "/.pelk".
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The operating system's reason alone: the path is the LoadError's.
pelk::Error OsCause(int errnum) { return errdefs::FromErrno({}, errnum); }

LoadError MakeLoadError(std::string path, ErrorKind kind, pelk::Error cause) {
  return LoadError{.path = std::move(path), .kind = kind, .cause = std::move(cause)};
}

// Copies value, flag and source together, so the source always names the layer the value came
// from. An unset option leaves the earlier layer in place.
void MergeOption(auto& into, const auto& layer) {
  if (layer.set) into = layer;
}

// Options are replaced whole, lists included: shared roots ["/a"] with local ["/b"] give ["/b"],
// not both.
void Merge(Settings& into, const Settings& layer) {
  MergeOption(into.theme, layer.theme);
  MergeOption(into.model, layer.model);
  MergeOption(into.reasoning_effort, layer.reasoning_effort);
  MergeOption(into.plan, layer.plan);
  MergeOption(into.max_turns, layer.max_turns);
  MergeOption(into.sandbox, layer.sandbox);
  MergeOption(into.sandbox_writable_roots, layer.sandbox_writable_roots);
  MergeOption(into.sandbox_network, layer.sandbox_network);
  MergeOption(into.checkpoints, layer.checkpoints);
}

// One settings file: none when it does not exist. Between each step the file
// could be replaced by someone else, so every observation is compared with
// the ones before it and the content is trusted only if all agree.
std::expected<std::optional<Settings>, LoadError> LoadLayer(const platform::DirHandle& root,
                                                            const platform::FileInfo& dir_info, std::string_view rel,
                                                            const std::string& path, Source source,
                                                            const detail::StepHook& hook) {
  using platform::FileType;
  auto unsafe = [&](const char* cause) {
    return std::unexpected(MakeLoadError(path, ErrorKind::kUnsafe, errdefs::Plain(cause)));
  };
  // Only the error number is taken over, so the reason does not mention a path of its own.
  auto read_failure = [&](const pelk::Error& e) {
    return std::unexpected(MakeLoadError(path, ErrorKind::kRead, OsCause(e.errnum)));
  };
  // The hook runs between the steps with the name of the step just finished, giving its owner a
  // chance to change the files there. An empty hook is skipped.
  auto step = [&](detail::Step s) {
    if (hook) hook(s, rel);
  };

  auto first = root.Lookup(rel);
  if (!first) {
    // Only ENOENT means the file is absent. Other failures, such as denied permission, are errors,
    // so settings that exist but cannot be looked up do not go unnoticed.
    if (first.error().errnum == ENOENT) return std::optional<Settings>{};
    return read_failure(first.error());
  }
  const auto bounded = [](const platform::FileInfo& i) {
    return i.type == FileType::kRegular && i.size >= 0 && static_cast<std::uint64_t>(i.size) <= kMaxFileSize;
  };
  // Tested on the name before opening; the same test is repeated on the open file below, because
  // the name may point elsewhere by then.
  if (!bounded(*first)) return unsafe("settings path is not a bounded regular file");
  step(detail::Step::kExamined);

  auto file = root.OpenFile(rel);
  if (!file) return read_failure(file.error());
  step(detail::Step::kOpened);

  auto opened = file->Info();
  auto again = root.Lookup(rel);
  auto dir_again = root.Lookup(kDirRel);
  // Three views of the file must agree: the first lookup, the open handle and a second lookup. If
  // the file is swapped between the first lookup and the open, the later two match each other but
  // not the first. The directory is compared as well, since replacing it would change what the
  // name leads to. Each result is tested before it is dereferenced.
  bool consistent = opened && bounded(*opened) && again && again->type == FileType::kRegular &&
                    again->SameFile(*first) && again->SameFile(*opened) && dir_again &&
                    dir_again->type == FileType::kDirectory && dir_again->SameFile(dir_info);
  if (!consistent) return unsafe("settings path changed while opening");
  step(detail::Step::kChecked);

  // One byte more than allowed is requested, so a file that grew past the limit shows up as too
  // long instead of being cut to a valid size.
  auto bytes = file->ReadUpTo(kMaxFileSize + 1);
  if (!bytes) return read_failure(bytes.error());
  auto after = file->Info();
  // Compared with the state taken right after opening, which also catches a rewrite that kept the
  // size within bounds.
  if (bytes->size() > kMaxFileSize || !after || !after->Unchanged(*opened)) {
    return unsafe("settings file changed while reading");
  }

  // Decoding starts only once the checks have passed, so a file caught changing is reported as
  // unsafe and not as bad JSON.
  auto settings = Decoder(source).Run(*bytes);
  if (!settings) return std::unexpected(MakeLoadError(path, ErrorKind::kInvalid, std::move(settings).error()));
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace

// There is no default case, so compilers that warn about unhandled enumerators can point here when
// one is added. kNone gives an empty name.
std::string_view Name(Source source) {
  switch (source) {
    case Source::kShared:
      return "shared";
    case Source::kLocal:
      return "local";
    case Source::kNone:
      break;
  }
  return "";
}

std::string_view Name(FileState state) {
  switch (state) {
    case FileState::kUnchecked:
      return "unchecked";
    case FileState::kMissing:
      return "missing";
    case FileState::kLoaded:
      return "loaded";
    case FileState::kInvalid:
      return "invalid";
  }
  return "";
}

std::string_view Name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kWorkspace:
      return "workspace";
    case ErrorKind::kRead:
      return "read";
    case ErrorKind::kUnsafe:
      return "unsafe";
    case ErrorKind::kInvalid:
      return "invalid";
  }
  return "";
}

// Looks at the flags, not the values: a lone "checkpoints": false makes the settings not empty.
bool Settings::Empty() const {
  return !theme.set && !model.set && !reasoning_effort.set && !plan.set && !max_turns.set && !sandbox.set &&
         !sandbox_writable_roots.set && !sandbox_network.set && !checkpoints.set;
}

// Leaves the cause out; whoever needs the reason reads `cause`.
std::string LoadError::text() const { return "workspace settings " + std::string(Name(kind)) + ": " + path; }

Loaded Load(std::string_view workspace) { return detail::LoadWithHook(workspace, nullptr); }

namespace detail {

// Problems are reported inside the returned value: `error` holds the first failure, and the path
// statuses show how far the load got.
Loaded LoadWithHook(std::string_view workspace, const StepHook& hook) {
  namespace fs = std::filesystem;
  Loaded out;
  Report& r = out.result;
  // Marks the failing path and drops the settings. States recorded earlier stay, so a broken local
  // file still shows the shared one as loaded while its values are withheld.
  auto fail = [&](PathStatus& status, LoadError error) {
    status.state = FileState::kInvalid;
    r.settings = {};
    out.error = std::move(error);
    return out;
  };

  // Only the check for emptiness trims: a directory may well be named with a
  // leading blank.
  if (i18n::TrimUnicodeSpace(workspace).empty()) {
    return fail(r.directory,
                MakeLoadError("<workspace>", ErrorKind::kWorkspace, errdefs::Plain("workspace path is empty")));
  }
  std::error_code ec;
  fs::path cleaned = fs::absolute(fs::path(std::string(workspace)), ec);
  if (ec) return fail(r.directory, MakeLoadError(std::string(workspace), ErrorKind::kWorkspace, OsCause(ec.value())));
  // Dots are resolved as text before links are followed, so "/a/link/.." means "/a" wherever the
  // link points.
  cleaned = cleaned.lexically_normal();
  // Removes a trailing slash, turning "/a/b/" into "/a/b". The root "/" has no relative part and
  // is left as it is.
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  fs::path canonical = fs::canonical(cleaned, ec);
  if (ec) return fail(r.directory, MakeLoadError(cleaned.string(), ErrorKind::kWorkspace, OsCause(ec.value())));
  // The path is canonical, so no link is left to follow. A failing status call also ends up here,
  // because its result is not a directory.
  if (!fs::is_directory(fs::symlink_status(canonical, ec))) {
    return fail(r.directory, MakeLoadError(canonical.string(), ErrorKind::kWorkspace,
                                           errdefs::Plain("workspace is not a directory")));
  }
  const std::string root = canonical.string();

  // Filled in before the directory is opened, so later failures still report where the files were
  // expected.
  r.directory.path = JoinPath(root, kDirRel);
  r.shared.path = JoinPath(root, kSharedRel);
  r.local.path = JoinPath(root, kLocalRel);

  // Every later lookup goes through this handle, never through a path.
  auto handle = platform::DirHandle::Open(root);
  if (!handle) return fail(r.directory, MakeLoadError(root, ErrorKind::kWorkspace, OsCause(handle.error().errnum)));

  auto dir = handle->Lookup(kDirRel);
  if (!dir) {
    // A workspace without the directory is the normal unconfigured case: the three paths are
    // marked missing and no error is set.
    if (dir.error().errnum == ENOENT) {
      r.directory.state = r.shared.state = r.local.state = FileState::kMissing;
      return out;
    }
    return fail(r.directory, MakeLoadError(r.directory.path, ErrorKind::kRead, OsCause(dir.error().errnum)));
  }
  if (dir->type != platform::FileType::kDirectory) {
    return fail(r.directory, MakeLoadError(r.directory.path, ErrorKind::kUnsafe,
                                           errdefs::Plain(".pelk is not a regular directory")));
  }
  r.directory.state = FileState::kLoaded;

  // Shared first, so that local keys win.
  struct Layer {
    std::string_view rel;
    Source source;
    PathStatus* status;
  };
  // Kept apart from the report until both files have loaded.
  Settings merged;
  for (const Layer& layer :
       {Layer{kSharedRel, Source::kShared, &r.shared}, Layer{kLocalRel, Source::kLocal, &r.local}}) {
    // The directory's first observation goes along, so that LoadLayer can tell whether it was
    // replaced since.
    auto loaded = LoadLayer(*handle, *dir, layer.rel, layer.status->path, layer.source, hook);
    if (!loaded) return fail(*layer.status, std::move(loaded).error());
    // The outer result succeeded and the inner optional is empty: the file does not exist, and the
    // other layer still counts.
    if (!*loaded) {
      layer.status->state = FileState::kMissing;
      continue;
    }
    layer.status->state = FileState::kLoaded;
    Merge(merged, **loaded);
  }
  r.settings = std::move(merged);
  return out;
}

}  // namespace detail

}  // namespace pelk::workspaceconfig
