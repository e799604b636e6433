/*
 * Finds the project's slash commands, Markdown files with a frontmatter head, and turns them into
 * prompts. Discover walks from the workspace root to the commands directory without following
 * symlinks, lists it, and passes each file through ReadCommandFile and ParseCommand. A fault in
 * one file goes to the catalog's problems and the rest still load, while a fault in the directory
 * fails the whole call. Request and Scope then work on a parsed Command alone, giving the text to
 * send and the tools it may use.
 */
#include "customcmd/customcmd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"
#include "platform/cleanup.hpp"
#include "platform/dirhandle.hpp"
#include "platform/paths.hpp"
#include "skills/skills.hpp"

namespace pelk::customcmd {
namespace {

using platform::FileInfo;
using platform::FileType;

// The kind goes into the message as a prefix and is also passed on its own, so it is there both
// for people and for code.
Error Kinded(std::string_view kind, std::string message) {
  return errdefs::Plain(std::string(kind) + ": " + std::move(message), kind);
}
Error InvalidAt(const std::string& path, std::string_view detail) {
  return Kinded(kInvalid, path + ": " + std::string(detail));
}
// Keeps the original error as the cause, so the reason the system gave can still be found through
// the chain.
Error ReadFailedAt(const std::string& path, const Error& cause) {
  Error e = Kinded(kReadFailed, path + ": " + cause.message);
  e.cause = std::make_shared<const Error>(cause);
  return e;
}

std::string Trim(std::string_view s) { return std::string(i18n::TrimUnicodeSpace(s)); }

// Lower-case letters and digits in groups joined by single hyphens.
bool KebabCase(std::string_view name) {
  // Rules out hyphens at either end, which the loop does not look at. It also makes sure that the
  // name is not empty.
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  char previous = 0;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // "fix-bug2" passes; "fix--bug" fails on the second hyphen and "Fix" on the capital.
    if (!ok || (c == '-' && previous == '-')) return false;
    previous = c;
  }
  return true;
}

// Go's double-quoted string syntax.
Result<std::string> Unquote(std::string_view s) {
  auto bad = [] { return std::unexpected(errdefs::Plain("invalid syntax")); };
  // The length test comes first because a single quote character is both the front and the back of
  // the text.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return bad();
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both must be written as escapes inside the quotes. This also catches text after an early
    // closing quote, as in "a" b".
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text has none and is
    // an error.
    if (++i >= s.size()) return bad();
    // Reads exactly `digits` hex digits after position `i` and leaves `i` on the last of them, so
    // the loop's own increment moves past the escape. The digits are checked first because stoul
    // would accept signs and blanks.
    auto hex = [&](std::size_t digits) -> std::optional<unsigned long> {
      if (s.size() - i - 1 < digits) return std::nullopt;
      const std::string h(s.substr(i + 1, digits));
      if (h.size() != digits || h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
      i += digits;
      return std::stoul(h, nullptr, 16);
    };
    switch (s[i]) {
      case 'a':
        out += '\a';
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
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return bad();
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(s[i] == 'u' ? 4 : 8);
        // Surrogates and numbers above the last Unicode code point have no UTF-8 form, so they are
        // syntax errors.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return bad();
        i18n::AppendUtf8(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        if (s[i] >= '0' && s[i] <= '7') {
          // Octal escapes have exactly three digits, and the first is already at `i`, hence the
          // step of 2 below and not 3.
          if (s.size() - i < 3) return bad();
          const std::string o(s.substr(i, 3));
          if (o.size() != 3 || o.find_first_not_of("01234567") != std::string::npos) return bad();
          const unsigned long v = std::stoul(o, nullptr, 8);
          // Three octal digits reach 511 but a byte ends at 255: \377 is accepted, \400 is 256 and
          // is not.
          if (v > 255) return bad();
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return bad();
    }
  }
  return out;
}

// Decodes one value by its quoting: single quotes, double quotes with escapes, or plain text taken
// as it stands after trimming.
Result<std::string> Scalar(std::string_view raw) {
  const std::string v = Trim(raw);
  // Block markers would need the following lines, which the line-by-line parser does not join, so
  // they are refused instead of being kept as a one-character value.
  if (v == "|" || v == ">" || v.starts_with("|-") || v.starts_with(">-")) {
    return std::unexpected(errdefs::Plain("multiline frontmatter values are not supported"));
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string out;
    const std::string_view inside = std::string_view(v).substr(1, v.size() - 2);
    for (std::size_t i = 0; i < inside.size(); ++i) {
      out += inside[i];
      // Inside single quotes a doubled quote stands for one, so 'it''s' gives it's. Backslashes
      // have no meaning here.
      if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
    }
    return out;
  }
  // Tests the opening quote only, so a missing closing one is reported by Unquote rather than kept
  // as plain text.
  if (v.starts_with('"')) {
    auto decoded = Unquote(v);
    if (!decoded) return std::unexpected(errdefs::Plain("invalid quoted value: " + decoded.error().message));
    return decoded;
  }
  return v;
}

// An inline allowed-tools value: bracketed or not, items split at blanks
// and commas outside quotes and parentheses.
Result<std::vector<std::string>> SplitList(std::string_view raw) {
  std::string v = Trim(raw);
  const bool open = v.starts_with('['), close = v.ends_with(']');
  // Both brackets or neither: "[Read" is an error, not an item with a bracket in its name.
  if (open != close) return std::unexpected(errdefs::Plain("unbalanced list brackets"));
  if (open) v = Trim(std::string_view(v).substr(1, v.size() - 2));
  std::vector<std::string> items;
  std::string current;
  int depth = 0;
  char quote = 0;
  auto flush = [&] {
    // Empty pieces are dropped, so "a, b" gives two items although both the comma and the blank
    // split.
    std::string item = Trim(current);
    if (!item.empty()) items.push_back(std::move(item));
    current.clear();
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote != 0) {
      current += c;
      // An escaped character is copied along with its backslash, so that \" does not end the
      // quote. Quotes and escapes stay in the item and are decoded by Scalar at the end.
      if (quote == '"' && c == '\\' && i + 1 < v.size()) {
        current += v[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      current += c;
    } else if (c == '(') {
      ++depth;
      current += c;
    } else if (c == ')') {
      // Held at 0 so that a stray closing parenthesis cannot make the depth negative, where blanks
      // and commas would no longer split.
      depth = std::max(0, depth - 1);
      // For "Shell(git diff, git log), Read" the blanks and the comma within the parentheses are
      // kept, and the result is two items.
      current += c;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',')) {
      flush();
    } else {
      current += c;
    }
  }
  // Both checks come before the last flush, so an item that was never finished is not taken as a
  // whole one.
  if (quote != 0) return std::unexpected(errdefs::Plain("unclosed quote"));
  if (depth != 0) return std::unexpected(errdefs::Plain("unbalanced tool constraint"));
  flush();
  std::vector<std::string> out;
  for (const std::string& item : items) {
    // Decoded only after splitting; a quoted item may hold commas that would otherwise have been
    // taken for separators.
    PELK_ASSIGN_OR_RETURN(std::string value, Scalar(item));
    out.push_back(std::move(value));
  }
  return out;
}

// The parsed head: values decoded under their lower-case keys, and list items apart. That a key is
// present matters even when its value is empty, as for allowed-tools.
struct Frontmatter {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> items;  // allowed-tools given as "-" lines
};

// The closed set of accepted keys. A key added here must also be read in ParseCommand, otherwise
// it is accepted and has no effect.
constexpr std::string_view kKeys[] = {"name", "description", "argument-hint", "model", "allowed-tools"};

Result<Frontmatter> ParseFrontmatter(const std::vector<std::string>& lines, const std::string& path) {
  Frontmatter f;
  bool list_open = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    auto fail = [&](std::string_view detail) {
      return std::unexpected(Kinded(kInvalid, path + ":" + std::to_string(n + 1) + ": " + std::string(detail)));
    };
    const std::string line = Trim(lines[n]);
    // Skipped without closing the list, so blank lines and comments may stand between the "-"
    // lines.
    if (line.empty() || line.starts_with('#')) continue;
    // A dash line is an item only while the list is open; elsewhere it has to parse as "key:
    // value" like any other line.
    if (line.starts_with('-') && list_open) {
      auto item = Scalar(std::string_view(line).substr(1));
      if (!item || item->empty()) return fail("invalid allowed-tools entry");
      f.items.push_back(std::move(*item));
      continue;
    }
    // Splits at the first colon, so later ones belong to the value: "description: a: b" gives "a:
    // b".
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return fail("expected key: value");
    const std::string key = i18n::ToLowerASCII(Trim(std::string_view(line).substr(0, colon)));
    if (key.empty()) return fail("empty key");
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return fail("unknown key " + i18n::Quote(key));
    }
    // The key is already lower-cased, so "Model" after "model" is a duplicate as well.
    if (f.values.contains(key)) return fail("duplicate key " + i18n::Quote(key));
    auto value = Scalar(std::string_view(line).substr(colon + 1));
    if (!value) return fail(value.error().message);
    // A list follows only when nothing stands after the colon. Every other key sets this back to
    // false and so closes the list.
    list_open = key == "allowed-tools" && Trim(std::string_view(line).substr(colon + 1)).empty();
    f.values.emplace(key, std::move(*value));
  }
  return f;
}

// Reads one listed file through the handle, refusing anything that is not
// the same bounded regular file from the first look to the last.
Result<std::string> ReadCommandFile(const platform::DirHandle& dir, const std::string& relative,
                                    const std::string& path) {
  // The checks before the open refuse symlinks, pipes and devices, so that they are not opened in
  // the first place.
  auto before = dir.Lookup(relative);
  if (!before) return std::unexpected(ReadFailedAt(path, before.error()));
  if (before->type != FileType::kRegular || before->size > static_cast<std::int64_t>(kMaxFileBytes)) {
    return std::unexpected(InvalidAt(path, "expected a bounded regular file"));
  }
  auto file = dir.OpenFile(relative);
  if (!file) return std::unexpected(ReadFailedAt(path, file.error()));
  auto opened = file->Info();
  // The file is looked at by name, then through the open handle, then by name again. If the name
  // was pointed at another file in between, one of the comparisons with `before` fails.
  auto again = dir.Lookup(relative);
  if (!opened || !again || opened->type != FileType::kRegular ||
      opened->size > static_cast<std::int64_t>(kMaxFileBytes) || again->type == FileType::kSymlink ||
      !opened->SameFile(*before) || !again->SameFile(*before)) {
    return std::unexpected(InvalidAt(path, "file changed while opening"));
  }
  // One byte more than allowed is asked for, so a file that grew past the limit shows up as a
  // longer text instead of being cut without notice.
  auto text = file->ReadUpTo(kMaxFileBytes + 1);
  if (!text) return std::unexpected(ReadFailedAt(path, text.error()));
  auto after = file->Info();
  // Compares with the state at opening, so text mixed from before and after an edit is not used.
  if (text->size() > kMaxFileBytes || !after || !after->Unchanged(*opened)) {
    return std::unexpected(InvalidAt(path, "file changed while reading"));
  }
  if (!i18n::ValidUtf8(*text)) return std::unexpected(InvalidAt(path, "file is not valid UTF-8"));
  return std::move(*text);
}

bool IsMarkdown(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Compares from the last dot in lower case, so "a.MD" counts and "a.md.bak" does not.
  return dot != std::string_view::npos && i18n::ToLowerASCII(name.substr(dot)) == ".md";
}

}  // namespace

Result<Command> Catalog::Get(std::string_view name) const {
  std::string key = Trim(name);
  // Takes off one slash, so "/fix" and "fix" find the same command, while "//fix" looks for
  // "/fix".
  if (key.starts_with('/')) key.erase(0, 1);
  auto found = by_name_.find(key);
  if (found == by_name_.end()) return std::unexpected(Kinded(kNotFound, key));
  return found->second;
}

std::vector<Command> Catalog::List() const {
  std::vector<Command> out;
  for (const auto& [name, command] : by_name_) out.push_back(command);
  return out;
}

Result<Command> ParseCommand(std::string_view text, const std::string& path) {
  // Some editors put a byte order mark first, which would keep the first line from being equal to
  // "---".
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines = i18n::SplitLines(text);
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  for (std::string& line : lines) {
    // Files with CRLF line ends are read as if they had LF, so the prompt body carries no trailing
    // carriage returns.
    if (line.ends_with('\r')) line.pop_back();
  }
  if (lines.empty() || Trim(lines[0]) != "---")
    return std::unexpected(InvalidAt(path, "frontmatter must start with ---"));
  std::size_t close = 0, size = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (Trim(lines[i]) == "---") {
      close = i;
      break;
    }
    // The 1 is for the newline. The limit is checked per line, so a file without a closing marker
    // is given up early rather than scanned to its end.
    size += lines[i].size() + 1;
    if (size > kMaxFrontmatterBytes) {
      return std::unexpected(InvalidAt(path, i18n::Format("frontmatter exceeds %d bytes", kMaxFrontmatterBytes)));
    }
  }
  if (close == 0) return std::unexpected(InvalidAt(path, "frontmatter is not closed"));
  const std::vector<std::string> head(lines.begin() + 1, lines.begin() + static_cast<std::ptrdiff_t>(close));
  PELK_ASSIGN_OR_RETURN(Frontmatter f, ParseFrontmatter(head, path));
  std::string body;
  // Starts after the first closing marker, so further "---" lines are part of the prompt.
  for (std::size_t i = close + 1; i < lines.size(); ++i) body += lines[i] + "\n";
  Command c;
  std::string base = path.substr(path.rfind('/') + 1);
  // The name comes from the file: ".pelk/commands/fix-bug.md" gives "fix-bug". A path without a
  // slash works too, because npos + 1 is 0.
  c.name = base.substr(0, base.rfind('.'));
  if (auto given = f.values.find("name");
      given != f.values.end() && !given->second.empty() && given->second != c.name) {
    return std::unexpected(
        InvalidAt(path, i18n::Format("frontmatter name %q must match filename %q", given->second, c.name)));
  }
  // Checked on the file name, so "a.b.md" is refused: its name is "a.b", and the dot is not
  // allowed.
  if (!KebabCase(c.name)) return std::unexpected(InvalidAt(path, i18n::Format("name %q must be kebab-case", c.name)));
  c.body = Trim(body);
  // Tested after trimming, so a body of blank lines counts as missing.
  if (c.body.empty()) return std::unexpected(InvalidAt(path, "prompt body is required"));
  if (c.body.find('\0') != std::string::npos)
    return std::unexpected(InvalidAt(path, "prompt body contains a NUL byte"));
  c.path = path;
  auto value = [&f](std::string_view key) {
    auto it = f.values.find(key);
    return it == f.values.end() ? std::string() : Trim(it->second);
  };
  c.description = value("description");
  c.argument_hint = value("argument-hint");
  c.model = value("model");
  // Recorded apart from the list, because a present but empty key and an absent key mean different
  // things to Scope.
  c.has_allowed_tools = f.values.contains("allowed-tools");
  std::vector<std::string> entries = f.items;
  // Items from "-" lines win; the inline value is split only when there are none. An empty inline
  // value gives an empty list and no error.
  if (entries.empty() && c.has_allowed_tools) {
    auto split = SplitList(f.values.at("allowed-tools"));
    if (!split) return std::unexpected(InvalidAt(path, "invalid allowed-tools: " + split.error().message));
    entries = std::move(*split);
  }
  for (const std::string& entry : toolscope::UniqueStrings(entries)) {
    // Refused so that a null is not taken for a tool name, nor for having no restriction. The
    // author must leave the key out or give a list.
    if (i18n::ToLowerASCII(entry) == "null" || entry == "~") {
      return std::unexpected(InvalidAt(path, "allowed-tools cannot be null"));
    }
    // One bad pattern rejects the whole command; dropping just the entry would run it with other
    // tools than the file asks for.
    if (auto problem = toolscope::ValidateToolPattern(entry)) {
      return std::unexpected(InvalidAt(path, i18n::Format("invalid allowed-tools entry %q: %s", entry, *problem)));
    }
    c.allowed_tools.push_back(entry);
  }
  return c;
}

Result<Catalog> Discover(const std::string& workspace_root) {
  std::string abs = workspace_root;
  if (!abs.starts_with('/')) {
    auto cwd = platform::CurrentDirectory();
    if (!cwd) return std::unexpected(ReadFailedAt(workspace_root, cwd.error()));
    abs = *cwd + "/" + abs;
  }
  char resolved[PATH_MAX];
  // Resolves symlinks in the root itself, so a workspace reached through a link works. From here
  // on links are refused.
  if (::realpath(abs.c_str(), resolved) == nullptr) {
    return std::unexpected(ReadFailedAt(abs, errdefs::FromErrno(abs, errno)));
  }
  const std::string root = resolved;
  auto handle = platform::DirHandle::Open(root, platform::Links::kRefused);
  if (!handle) return std::unexpected(ReadFailedAt(root, handle.error()));
  const platform::DirHandle& dir = *handle;
  Catalog catalog;
  // The parent is checked before the child, so a `.pelk` that is a symlink is refused before
  // anything below it is looked at.
  for (std::string_view rel : {".pelk", ".pelk/commands"}) {
    const std::string shown = root + "/" + std::string(rel);
    auto info = dir.Lookup(rel);
    if (!info) {
      // A project without commands is the normal case and gives an empty catalog, not an error.
      if (errdefs::ErrnoOf(info.error()) == ENOENT) return catalog;
      return std::unexpected(ReadFailedAt(shown, info.error()));
    }
    if (info->type != FileType::kDirectory)
      return std::unexpected(InvalidAt(shown, "expected a non-symlink directory"));
  }
  const std::string commands_dir = root + "/.pelk/commands";
  auto opened = dir.OpenAt(".pelk/commands", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return std::unexpected(InvalidAt(commands_dir, "directory changed while opening"));
  struct stat st{};
  auto again = dir.Lookup(".pelk/commands");
  // The check above and the open are separate steps. Equal device and inode numbers show that the
  // name still leads to the directory that was opened.
  if (::fstat(opened->get(), &st) != 0 || !S_ISDIR(st.st_mode) || !again || again->type != FileType::kDirectory ||
      again->device != st.st_dev || again->inode != st.st_ino) {
    return std::unexpected(InvalidAt(commands_dir, "directory changed while opening"));
  }
  // The stream takes over the descriptor, hence the release; closedir in the cleanup then closes
  // both.
  DIR* listing = ::fdopendir(opened->release());
  if (listing == nullptr) return std::unexpected(ReadFailedAt(commands_dir, errdefs::FromErrno(commands_dir, errno)));
  platform::Cleanup close([listing] { ::closedir(listing); });
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure, so errno has to be 0 before each call to
  // tell them apart. It is set again at the end of the loop because fstatat may have changed it.
  errno = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counts every entry, not only Markdown files. Exactly kMaxEntries are accepted; one more
    // fails the whole discovery.
    if (entries.size() == kMaxEntries) {
      return std::unexpected(InvalidAt(commands_dir, i18n::Format("directory exceeds %d entries", kMaxEntries)));
    }
    unsigned char type = e->d_type;
    // Some file systems do not report a type, so it is asked for here. DT_REG then only means
    // "neither directory nor link", and a failed call leaves DT_UNKNOWN; ReadCommandFile makes the
    // real check on both.
    if (type == DT_UNKNOWN) {
      struct stat est{};
      type = ::fstatat(::dirfd(listing), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
             : S_ISDIR(est.st_mode)                                                 ? DT_DIR
             : S_ISLNK(est.st_mode)                                                 ? DT_LNK
                                                                                    : DT_REG;
    }
    entries.push_back({name, type});
    errno = 0;
  }
  if (errno != 0) return std::unexpected(ReadFailedAt(commands_dir, errdefs::FromErrno(commands_dir, errno)));
  // readdir gives no fixed order. Sorting makes the order of the problems, and which of two
  // duplicates is kept, the same on each run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    // Other files are passed over without a problem entry, so a README.txt or a subdirectory may
    // sit beside the commands.
    if (e.type == DT_DIR || e.type == DT_LNK || !IsMarkdown(e.name)) continue;
    const std::string path = commands_dir + "/" + e.name;
    auto text = ReadCommandFile(dir, ".pelk/commands/" + e.name, path);
    if (!text) {
      catalog.problems_.push_back(std::move(text).error());
      continue;
    }
    auto command = ParseCommand(*text, path);
    if (!command) {
      catalog.problems_.push_back(std::move(command).error());
      continue;
    }
    // Possible because the ending is compared without case: "fix.MD" and "fix.md" are both "fix".
    // The first in byte order, "fix.MD", is kept.
    if (catalog.by_name_.contains(command->name)) {
      catalog.problems_.push_back(Kinded(kInvalid, "duplicate name " + i18n::Quote(command->name)));
      continue;
    }
    // Copied out first, since moving the command in the same call could empty its name before the
    // key is built from it.
    std::string name = command->name;
    catalog.by_name_.emplace(std::move(name), std::move(*command));
  }
  return catalog;
}

std::string Request(const Command& command, std::string_view arguments) {
  const std::string args = Trim(arguments);
  std::string body = skills::ProtectGeneratedText(command.body);
  std::string out;
  constexpr std::string_view kPlaceholder = "$ARGUMENTS";
  std::size_t from = 0;
  // Searches the body and never the text already built, so a "$ARGUMENTS" typed by the user as an
  // argument is inserted as it is and not expanded again.
  for (std::size_t at; (at = body.find(kPlaceholder, from)) != std::string::npos; from = at + kPlaceholder.size()) {
    out.append(body, from, at - from);
    out += args;
  }
  // Adds what follows the last placeholder, or the whole body when there was none.
  out.append(body, from);
  return "Project slash command /" + command.name + ":\n\n" + out;
}

std::optional<toolscope::ToolScope> Scope(const Command& command) {
  // No key gives no scope at all. A key with an empty list gives a restricted scope with no
  // entries, so the two cases must not be merged.
  if (!command.has_allowed_tools) return std::nullopt;
  return toolscope::ToolScope::Restricted(command.allowed_tools);
}

}  // namespace pelk::customcmd
