#include "workspaceconfig/workspaceconfig.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <set>

#include "i18n/utf8.hpp"
#include "platform/dirhandle.hpp"

namespace pelk::workspaceconfig {
namespace {

constexpr std::string_view kDirRel = ".pelk";
constexpr std::string_view kSharedRel = ".pelk/settings.json";
constexpr std::string_view kLocalRel = ".pelk/settings.local.json";

// ---------------------------------------------------------------------------
// Text rules.

// The Unicode white-space set, so that a value pasted with a no-break space
// around it is still taken.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = i18n::DecodeOne(s);
    if (!d.valid || !IsSpace(d.cp)) break;
    s.remove_prefix(d.len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = i18n::DecodeOne(s.substr(start));
    if (!d.valid || d.len != s.size() - start || !IsSpace(d.cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// One alphanumeric at each end, at most `max_len` characters, and `inner`
// characters between: ^[e](?:[i]{0,max-2}[e])?$ written out.
template <typename End, typename Inner>
bool MatchesName(std::string_view s, std::size_t max_len, End end, Inner inner) {
  if (s.empty() || s.size() > max_len || !end(s.front()) || !end(s.back())) return false;
  return std::all_of(s.begin(), s.end(), inner);
}

bool ValidTheme(std::string_view s) {
  return MatchesName(s, 64, IsLowerAlnum, [](char c) { return IsLowerAlnum(c) || c == '-'; }) &&
         s.find("..") == std::string_view::npos;
}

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
// The strict decoder. The files are small, so a hand-written scanner gives us
// what a general parser hides: duplicate keys, the raw literal null, and the
// exact point where the object ends.

struct Value {
  enum Kind { kString, kNumber, kTrue, kFalse, kNull, kArray, kObject } kind = kNull;
  std::string text;  // the decoded string, or the number as written
};

using Failure = std::unexpected<std::string>;

// Nesting beyond this inside a value is refused instead of recursing further.
constexpr int kMaxDepth = 512;

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  std::expected<Settings, std::string> Run(Source source) {
    if (!i18n::ValidUtf8(in_)) return Failure("settings are not valid UTF-8");
    SkipSpace();
    if (AtEnd()) return Failure(EndOfInput());
    if (Peek() != '{') {
      // Only the first token counts: an array is refused before its content
      // is looked at, any other complete value once it is read.
      if (Peek() == '[') return Failure("settings must be a JSON object");
      if (auto v = ParseValue(0); !v) return Failure(v.error());
      return Failure("settings must be a JSON object");
    }
    ++pos_;
    Settings out;
    std::set<std::string, std::less<>> seen;
    SkipSpace();
    bool closed = false;
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      closed = true;
    }
    while (!closed) {
      SkipSpace();
      if (AtEnd()) return Failure("settings object is not closed");
      if (Peek() != '"') {
        if (BeginsValue(Peek())) return Failure("settings key is not a string");
        return Failure(InvalidChar("looking for beginning of object key string"));
      }
      auto key = ParseString();
      if (!key) return Failure(key.error());
      if (!seen.insert(*key).second) return Failure("duplicate settings key");
      SkipSpace();
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() != ':') return Failure(InvalidChar("after object key"));
      ++pos_;
      auto value = ParseValue(0);
      if (!value) return Failure(value.error());
      if (value->kind == Value::kNull) return Failure("settings values cannot be null");
      if (auto applied = Apply(out, *key, *value, source); !applied) return Failure(applied.error());
      SkipSpace();
      if (AtEnd()) return Failure("settings object is not closed");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != '}') return Failure(InvalidChar("after object key:value pair"));
      ++pos_;
      closed = true;
    }
    SkipSpace();
    if (!AtEnd()) return Failure("trailing content after settings object");
    return out;
  }

 private:
  static std::expected<void, std::string> Apply(Settings& s, std::string_view key, const Value& v, Source source) {
    if (key == "plan") {
      if (v.kind == Value::kFalse) return Failure("project settings can only enable plan mode");
      if (v.kind != Value::kTrue) return Failure("plan must be true");
      s.plan = {true, true, source};
    } else if (key == "model") {
      if (v.kind != Value::kString) return Failure("model must be a string");
      std::string model(TrimSpace(v.text));
      if (!ValidModel(model)) return Failure("model is invalid");
      s.model = {std::move(model), true, source};
    } else if (key == "theme") {
      if (v.kind != Value::kString) return Failure("theme must be a string");
      std::string theme = LowerAscii(TrimSpace(v.text));
      if (!ValidTheme(theme)) return Failure("theme is invalid");
      s.theme = {std::move(theme), true, source};
    } else if (key == "max_turns") {
      // Only integers as written: 5.0 and 1e1 are numbers but not integers.
      bool integer = v.kind == Value::kNumber && v.text.find_first_of(".eE") == std::string::npos;
      if (!integer) return Failure("max_turns must be an integer");
      std::string_view digits = v.text;
      bool negative = digits.starts_with('-');
      if (negative) digits.remove_prefix(1);
      // No more than three digits can lie in range; longer ones need not be
      // converted at all, whatever their size.
      int n = 0;
      if (digits.size() <= 3) {
        for (char c : digits) n = n * 10 + (c - '0');
      }
      if (negative || digits.size() > 3 || n < 1 || n > 100) return Failure("max_turns is outside the allowed range");
      s.max_turns = {n, true, source};
    } else if (key == "reasoning_effort") {
      if (v.kind != Value::kString) return Failure("reasoning_effort must be a string");
      std::string effort = LowerAscii(TrimSpace(v.text));
      if (effort != "low" && effort != "medium" && effort != "high" && effort != "max") {
        return Failure("reasoning_effort is invalid");
      }
      s.reasoning_effort = {std::move(effort), true, source};
    } else {
      return Failure("unknown project setting");
    }
    return {};
  }

  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }
  static bool BeginsValue(char c) {
    return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  }

  static std::string EndOfInput() { return "unexpected end of JSON input"; }

  // "invalid character 'x' <context>", naming non-printable and non-ASCII
  // characters by code point so the message stays readable.
  std::string InvalidChar(std::string_view context) const {
    auto d = i18n::DecodeOne(in_.substr(pos_));
    std::string shown;
    if (d.cp >= 0x20 && d.cp < 0x7F) {
      shown = d.cp == U'\'' ? "'\\''" : std::string("'") + static_cast<char>(d.cp) + "'";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(d.cp));
      shown = buf;
    }
    return "invalid character " + shown + " " + std::string(context);
  }

  std::expected<Value, std::string> ParseValue(int depth) {
    SkipSpace();
    if (AtEnd()) return Failure(EndOfInput());
    char c = Peek();
    if (c == '"') {
      auto s = ParseString();
      if (!s) return Failure(s.error());
      return Value{Value::kString, std::move(*s)};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
    if (c == 't') return ParseLiteral("true", Value::kTrue);
    if (c == 'f') return ParseLiteral("false", Value::kFalse);
    if (c == 'n') return ParseLiteral("null", Value::kNull);
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return Failure("exceeded max depth");
      auto ok = c == '{' ? SkipObject(depth + 1) : SkipArray(depth + 1);
      if (!ok) return Failure(ok.error());
      return Value{c == '{' ? Value::kObject : Value::kArray, {}};
    }
    return Failure(InvalidChar("looking for beginning of value"));
  }

  std::expected<Value, std::string> ParseLiteral(std::string_view word, Value::Kind kind) {
    for (char expected : word) {
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() != expected) return Failure(InvalidChar("in literal " + std::string(word)));
      ++pos_;
    }
    return Value{kind, {}};
  }

  std::expected<Value, std::string> ParseNumber() {
    std::size_t start = pos_;
    auto digits = [&]() -> std::expected<void, std::string> {
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() < '0' || Peek() > '9') return Failure(InvalidChar("in numeric literal"));
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
      return {};
    };
    if (Peek() == '-') ++pos_;
    if (!AtEnd() && Peek() == '0') {
      ++pos_;
    } else if (auto d = digits(); !d) {
      return Failure(d.error());
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (auto d = digits(); !d) return Failure(d.error());
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (auto d = digits(); !d) return Failure(d.error());
    }
    return Value{Value::kNumber, std::string(in_.substr(start, pos_ - start))};
  }

  static void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The four hex digits of a \u escape.
  std::expected<char32_t, std::string> Hex4() {
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Failure(EndOfInput());
      char c = Peek();
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return Failure(InvalidChar("in \\u hexadecimal character escape"));
      cp = cp * 16 + static_cast<char32_t>(v);
      ++pos_;
    }
    return cp;
  }

  std::expected<std::string, std::string> ParseString() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (AtEnd()) return Failure(EndOfInput());
      char c = Peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Failure(InvalidChar("in string literal"));
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Failure(EndOfInput());
      char e = Peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return Failure(cp.error());
          char32_t value = *cp;
          if (value >= 0xD800 && value <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
            std::size_t back = pos_;
            pos_ += 2;
            auto low = Hex4();
            if (!low) return Failure(low.error());
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = back;  // the second escape stands on its own
            }
          }
          // A surrogate left unpaired cannot be written as UTF-8.
          if (value >= 0xD800 && value <= 0xDFFF) value = 0xFFFD;
          AppendUtf8(out, value);
          break;
        }
        default:
          --pos_;
          return Failure(InvalidChar("in string escape code"));
      }
    }
  }

  std::expected<void, std::string> SkipObject(int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() != '"') return Failure(InvalidChar("looking for beginning of object key string"));
      if (auto k = ParseString(); !k) return Failure(k.error());
      SkipSpace();
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() != ':') return Failure(InvalidChar("after object key"));
      ++pos_;
      if (auto v = ParseValue(depth); !v) return Failure(v.error());
      SkipSpace();
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Failure(InvalidChar("after object key:value pair"));
      ++pos_;
    }
  }

  std::expected<void, std::string> SkipArray(int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (auto v = ParseValue(depth); !v) return Failure(v.error());
      SkipSpace();
      if (AtEnd()) return Failure(EndOfInput());
      if (Peek() == ']') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Failure(InvalidChar("after array element"));
      ++pos_;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The loader.

std::string JoinPath(const std::string& root, std::string_view rel) {
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

pelk::Error OsCause(std::error_code ec) { return pelk::Error{.message = ec.message(), .errnum = ec.value()}; }

LoadError MakeLoadError(std::string path, ErrorKind kind, pelk::Error cause) {
  return LoadError{.path = std::move(path), .kind = kind, .cause = std::move(cause)};
}

void MergeOption(auto& into, const auto& layer) {
  if (layer.set) into = layer;
}

void Merge(Settings& into, const Settings& layer) {
  MergeOption(into.theme, layer.theme);
  MergeOption(into.model, layer.model);
  MergeOption(into.reasoning_effort, layer.reasoning_effort);
  MergeOption(into.plan, layer.plan);
  MergeOption(into.max_turns, layer.max_turns);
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
  auto read_failure = [&](std::error_code ec) {
    return std::unexpected(MakeLoadError(path, ErrorKind::kRead, OsCause(ec)));
  };
  auto step = [&](detail::Step s) {
    if (hook) hook(s, rel);
  };

  auto first = root.Lookup(rel);
  if (!first) {
    if (first.error() == std::errc::no_such_file_or_directory) return std::optional<Settings>{};
    return read_failure(first.error());
  }
  const auto bounded = [](const platform::FileInfo& i) {
    return i.type == FileType::kRegular && i.size >= 0 && static_cast<std::uint64_t>(i.size) <= kMaxFileSize;
  };
  if (!bounded(*first)) return unsafe("settings path is not a bounded regular file");
  step(detail::Step::kExamined);

  auto file = root.OpenFile(rel);
  if (!file) return read_failure(file.error());
  step(detail::Step::kOpened);

  auto opened = file->Info();
  auto again = root.Lookup(rel);
  auto dir_again = root.Lookup(kDirRel);
  bool consistent = opened && bounded(*opened) && again && again->type == FileType::kRegular &&
                    again->SameFile(*first) && again->SameFile(*opened) && dir_again &&
                    dir_again->type == FileType::kDirectory && dir_again->SameFile(dir_info);
  if (!consistent) return unsafe("settings path changed while opening");
  step(detail::Step::kChecked);

  auto bytes = file->ReadUpTo(kMaxFileSize + 1);
  if (!bytes) return read_failure(bytes.error());
  auto after = file->Info();
  if (bytes->size() > kMaxFileSize || !after || !after->Unchanged(*opened)) {
    return unsafe("settings file changed while reading");
  }

  auto settings = Decoder(*bytes).Run(source);
  if (!settings) {
    return std::unexpected(MakeLoadError(path, ErrorKind::kInvalid, errdefs::Plain(std::move(settings).error())));
  }
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace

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

bool Settings::Empty() const {
  return !theme.set && !model.set && !reasoning_effort.set && !plan.set && !max_turns.set;
}

std::string LoadError::text() const { return "workspace settings " + std::string(Name(kind)) + ": " + path; }

Loaded Load(std::string_view workspace) { return detail::LoadWithHook(workspace, nullptr); }

namespace detail {

Loaded LoadWithHook(std::string_view workspace, const StepHook& hook) {
  namespace fs = std::filesystem;
  Loaded out;
  Result& r = out.result;
  auto fail = [&](PathStatus& status, LoadError error) {
    status.state = FileState::kInvalid;
    r.settings = {};
    out.error = std::move(error);
    return out;
  };

  // Only the check for emptiness trims: a directory may well be named with a
  // leading blank.
  if (TrimSpace(workspace).empty()) {
    return fail(r.directory,
                MakeLoadError("<workspace>", ErrorKind::kWorkspace, errdefs::Plain("workspace path is empty")));
  }
  std::error_code ec;
  fs::path cleaned = fs::absolute(fs::path(std::string(workspace)), ec);
  if (ec) return fail(r.directory, MakeLoadError(std::string(workspace), ErrorKind::kWorkspace, OsCause(ec)));
  cleaned = cleaned.lexically_normal();
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  fs::path canonical = fs::canonical(cleaned, ec);
  if (ec) return fail(r.directory, MakeLoadError(cleaned.string(), ErrorKind::kWorkspace, OsCause(ec)));
  if (!fs::is_directory(fs::symlink_status(canonical, ec))) {
    return fail(r.directory, MakeLoadError(canonical.string(), ErrorKind::kWorkspace,
                                           errdefs::Plain("workspace is not a directory")));
  }
  const std::string root = canonical.string();

  r.directory.path = JoinPath(root, kDirRel);
  r.shared.path = JoinPath(root, kSharedRel);
  r.local.path = JoinPath(root, kLocalRel);

  // Every later lookup goes through this handle, never through a path.
  auto handle = platform::DirHandle::Open(root);
  if (!handle) return fail(r.directory, MakeLoadError(root, ErrorKind::kWorkspace, OsCause(handle.error())));

  auto dir = handle->Lookup(kDirRel);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) {
      r.directory.state = r.shared.state = r.local.state = FileState::kMissing;
      return out;
    }
    return fail(r.directory, MakeLoadError(r.directory.path, ErrorKind::kRead, OsCause(dir.error())));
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
  Settings merged;
  for (const Layer& layer :
       {Layer{kSharedRel, Source::kShared, &r.shared}, Layer{kLocalRel, Source::kLocal, &r.local}}) {
    auto loaded = LoadLayer(*handle, *dir, layer.rel, layer.status->path, layer.source, hook);
    if (!loaded) return fail(*layer.status, std::move(loaded).error());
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
