/*
 * Reads MCP server definitions from JSON, merges a global table with the workspace's
 * .pelk/mcp.json, and checks, expands and describes the result. Loading decodes types only:
 * LoadConfigured returns entries with their ${NAME} references still in place, and ResolveConfig
 * later expands one server and applies the rules on names, transport, URL and headers.
 * Command-line additions take the same route, with placeholders standing in for references. The
 * display functions work on the unexpanded form, so they show names, counts and origins rather
 * than the values of variables. Decoding helpers throw, and the two public loaders turn those
 * exceptions into error results.
 */
#include "mcp/config.hpp"

#include <arpa/inet.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "api/http.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/dirhandle.hpp"

namespace pelk::mcp {
namespace {

namespace codes = errdefs::codes;
using nlohmann::json;

// Both paths are relative to the workspace and are looked up through a handle on it; kFileRel also
// completes the path shown in messages.
constexpr std::string_view kDirRel = ".pelk";
constexpr std::string_view kFileRel = ".pelk/mcp.json";
// Counted in decoded characters, not bytes; the ellipsis that marks a cut comes on top.
constexpr std::size_t kMaxLabelChars = 120;

// --- character rules ----------------------------------------------------------

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameStart(char c) { return IsAsciiLetter(c) || IsDigit(c); }
bool IsNameChar(char c) { return IsNameStart(c) || c == '.' || c == '_' || c == '-'; }

bool IsVariableStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsVariableChar(char c) { return IsVariableStart(c) || IsDigit(c); }

// The first character has the stricter rule, so "_1" passes and "1A" fails. The empty test must
// come first because front() on an empty view is undefined.
bool IsVariableName(std::string_view s) {
  return !s.empty() && IsVariableStart(s.front()) && std::all_of(s.begin(), s.end(), IsVariableChar);
}

bool IsHeaderChar(char c) {
  return IsAsciiLetter(c) || IsDigit(c) || std::string_view("!#$%&'*+.^_`|~-").find(c) != std::string_view::npos;
}

bool IsHeaderName(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsHeaderChar); }

// A header name as HTTP libraries write it ("content-type" → "Content-Type");
// a name with characters outside the token set stays as it is.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  if (!IsHeaderName(name)) return out;
  // Starts true so that the first letter is raised; each "-" then sets it again, which turns
  // "x-API-key" into "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// --- variable references --------------------------------------------------------

// One ${NAME} reference: where it starts, its length and the name.
struct Reference {
  // The length covers "${", the name and "}", so pos + len is the first byte after the reference.
  std::size_t pos, len;
  // A view into the scanned text, which must therefore outlive the Reference.
  std::string_view name;
};

// The reference that starts at `pos`, if one does.
std::optional<Reference> ReferenceAt(std::string_view text, std::size_t pos) {
  // compare() clamps at the end of the text, so a lone "$" as the last byte simply differs. It
  // throws if pos is beyond the end, so callers keep pos within the text.
  if (text.compare(pos, 2, "${") != 0) return std::nullopt;
  std::size_t end = pos + 2;
  if (end >= text.size() || !IsVariableStart(text[end])) return std::nullopt;
  while (end < text.size() && IsVariableChar(text[end])) ++end;
  // The name has to run straight up to the brace: "${A:-x}" is no reference and stays literal
  // text.
  if (end >= text.size() || text[end] != '}') return std::nullopt;
  // In "a${HOME}b" pos is 1 and end stops at 7, on the brace, giving a length of 7 and a name of 4
  // bytes from offset 3.
  return Reference{pos, end + 1 - pos, text.substr(pos + 2, end - pos - 2)};
}

// Every reference in `text`, leftmost first, never overlapping.
std::vector<Reference> References(std::string_view text) {
  std::vector<Reference> out;
  for (std::size_t i = 0; i < text.size();) {
    if (auto r = ReferenceAt(text, i)) {
      out.push_back(*r);
      i += r->len;
    } else {
      // Moves by one byte only, so in "$${A}" the reference at offset 1 is still found.
      ++i;
    }
  }
  return out;
}

bool HasReference(std::string_view text) { return !References(text).empty(); }

// --- text helpers ----------------------------------------------------------------

// --- URLs --------------------------------------------------------------------------

// The scheme and host as written, found without a parser so that a reference
// the URL parser would refuse is still seen: "scheme://user@host:port/…".
struct UrlText {
  // Views into the URL given to SplitUrlText. The host keeps the brackets of an IPv6 literal;
  // Hostname removes them.
  std::string_view scheme, host;
  std::size_t after_authority = 0;  // where the path, query or fragment begins
};

std::optional<UrlText> SplitUrlText(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlText out;
  out.scheme = url.substr(0, sep);
  std::size_t start = sep + 3;
  // The authority is cut off first, so an "@" or ":" in the path or query is not taken for user
  // information or a port.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port follows the last colon outside an IPv6 literal's brackets.
  std::size_t bracket = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  // In "[::1]:8080" the last colon is at 5, after the bracket at 4, so the port is cut. In "[::1]"
  // the last colon is at 2, inside the brackets, and nothing is cut.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    authority = authority.substr(0, colon);
  }
  out.host = authority;
  out.after_authority = end;
  return out;
}

// inet_pton, which IsLoopbackHost relies on, does not accept the brackets a URL puts around an
// IPv6 address.
std::string Hostname(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// "scheme://host:port" of a parsed URL.
std::string Origin(const api::UrlParts& u) {
  std::string out = u.scheme + "://" + u.host;
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

// --- JSON decoding -------------------------------------------------------------------

std::string StringField(const json& j, const char* key) {
  // A missing key and a null both give an empty string, so later checks cannot tell "absent" from
  // "empty". Any other type throws, and the loaders catch it.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " is not a string");
  return it->get<std::string>();
}

// Follows StringField for missing and null tables. A null value keeps its key: {"A": null} yields
// A with an empty string.
std::map<std::string, std::string> TableField(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_null() && !v.is_string()) throw std::runtime_error(std::string(key) + " values must be strings");
    out[k] = v.is_null() ? std::string() : v.get<std::string>();
  }
  return out;
}

// Checks types only; unknown keys are ignored. A null server decodes to an empty config, which
// ResolveConfig later refuses because it has neither command nor url.
ServerConfig DecodeServer(const json& j) {
  ServerConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) throw std::runtime_error("a server is not an object");
  c.command = StringField(j, "command");
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("args is not a list");
    for (const auto& a : *it) {
      if (!a.is_null() && !a.is_string()) throw std::runtime_error("args must be strings");
      // A null argument becomes an empty string instead of being dropped, so the arguments after
      // it keep their positions.
      c.args.push_back(a.is_null() ? std::string() : a.get<std::string>());
    }
  }
  c.env = TableField(j, "env");
  c.url = StringField(j, "url");
  c.headers = TableField(j, "headers");
  return c;
}

// One malformed server throws and so discards the whole table, not just that entry.
ServerTable DecodeTable(const json& j) {
  ServerTable out;
  if (j.is_null()) return out;
  if (!j.is_object()) throw std::runtime_error("mcpServers is not an object");
  for (const auto& [name, server] : j.items()) out[name] = DecodeServer(server);
  return out;
}

// --- the project file -----------------------------------------------------------------

Error ProjectCorrupt(const std::string& path, std::string cause) {
  return errdefs::Wrap(codes::kMcpConfig, T("mcp.project_corrupt", path), errdefs::Plain(std::move(cause)));
}

// Only the errno of the cause is kept; the error is rebuilt from it with the full path.
Error ReadFailed(const std::string& path, const Error& cause) {
  return errdefs::Wrap(codes::kMcpConfig, T("config.read_failed", path), errdefs::FromErrno(path, cause.errnum));
}

// The file's bytes, or none when .pelk or the file does not exist. Between
// each step the file could be replaced by someone else, so every observation
// is compared with the ones before it and the content is trusted only if all
// agree.
Result<std::optional<std::string>> ReadProjectFile(std::string_view workspace, const std::string& path) {
  using platform::FileType;
  auto root = platform::DirHandle::Open(std::string(workspace));
  if (!root) return std::unexpected(ReadFailed(path, root.error()));
  // Kept until the end of the checks, where the directory is looked up again and must still be the
  // same one.
  auto dir = root->Lookup(kDirRel);
  if (!dir) {
    // No project directory is a normal state: the result is a success that holds an empty
    // optional, not an error.
    if (dir.error().errnum == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ReadFailed(path, dir.error()));
  }
  if (dir->type != FileType::kDirectory) return std::unexpected(ProjectCorrupt(path, ".pelk is not a directory"));
  auto bounded = [](const platform::FileInfo& i) {
    // The sign is tested before the cast to unsigned. A file of exactly kMaxProjectFileBytes is
    // still accepted.
    return i.type == FileType::kRegular && i.size >= 0 && static_cast<std::uint64_t>(i.size) <= kMaxProjectFileBytes;
  };
  auto first = root->Lookup(kFileRel);
  if (!first) {
    if (first.error().errnum == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ReadFailed(path, first.error()));
  }
  if (!bounded(*first)) return std::unexpected(ProjectCorrupt(path, "not a bounded regular file"));
  auto file = root->OpenFile(kFileRel);
  if (!file) {
    const Error& cause = file.error();
    if (cause.errnum == ENOENT) return std::optional<std::string>{};
    // The lookup just before found a regular file, so these two errors are reported as a path that
    // changed, not as a read failure.
    if (cause.errnum == ELOOP || cause.errnum == EXDEV) {
      return std::unexpected(ProjectCorrupt(path, "the path changed while opening"));
    }
    return std::unexpected(ReadFailed(path, cause));
  }
  // Describes the file that was actually opened, while the two lookups after it describe what the
  // path leads to now.
  auto opened = file->Info();
  auto again = root->Lookup(kFileRel);
  auto dir_again = root->Lookup(kDirRel);
  // The first lookup, the open file and the second lookup must all be one file. If it is replaced
  // between the first lookup and the open, `again` no longer matches `first`. Each result is
  // tested before it is dereferenced, so the order of the terms matters.
  bool consistent = opened && bounded(*opened) && again && again->type == FileType::kRegular &&
                    again->SameFile(*first) && again->SameFile(*opened) && dir_again &&
                    dir_again->type == FileType::kDirectory && dir_again->SameFile(*dir);
  if (!consistent) return std::unexpected(ProjectCorrupt(path, "the path changed while opening"));
  // Asks for one byte more than allowed, so a file that grew after the size check shows up as too
  // large instead of being cut off unnoticed.
  auto bytes = file->ReadUpTo(kMaxProjectFileBytes + 1);
  if (!bytes) return std::unexpected(ReadFailed(path, bytes.error()));
  if (bytes->size() > kMaxProjectFileBytes) return std::unexpected(ProjectCorrupt(path, "the file is too large"));
  // Compares the same open file before and after the read: a file rewritten in place keeps its
  // identity, so the SameFile checks cannot notice it.
  auto after = file->Info();
  if (!after || !after->Unchanged(*opened))
    return std::unexpected(ProjectCorrupt(path, "the file changed while reading"));
  return std::optional<std::string>(std::move(*bytes));
}

Error InvalidConfig(std::string_view name, std::string cause) {
  return errdefs::Wrap(codes::kMcpConfig, T("mcp.invalid_config", std::string(name)), errdefs::Plain(std::move(cause)));
}

Error AddUsage() { return errdefs::New(codes::kUsage, T("mcp.add_usage")); }

}  // namespace

std::string_view SourceName(Source source) { return source == Source::kProject ? "project" : "global"; }

Result<ServerTable> ParseServerTable(std::string_view json_text) {
  // Blank text counts as an empty table here. LoadConfigured hands the project file straight to
  // the parser, where blank text is a syntax error.
  if (i18n::TrimSpace(json_text).empty()) return ServerTable{};
  try {
    return DecodeTable(json::parse(json_text));
  } catch (const json::parse_error& e) {
    // Gives only the position, because the parser's own message can quote the text it last read.
    // This handler must precede the general one, since parse_error derives from std::exception.
    return std::unexpected(errdefs::Plain("syntax error at byte " + std::to_string(e.byte)));
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Plain(e.what()));
  }
}

std::string EncodeServer(const ServerConfig& c) {
  // The ordered type keeps the keys in the order they are set below. Empty fields are left out,
  // which DecodeServer reads back as empty.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.command.empty()) j["command"] = c.command;
  if (!c.args.empty()) j["args"] = c.args;
  if (!c.env.empty()) j["env"] = c.env;
  if (!c.url.empty()) j["url"] = c.url;
  if (!c.headers.empty()) j["headers"] = c.headers;
  // Writes a single line. With the replace handler invalid UTF-8 becomes U+FFFD; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> ValidateName(std::string_view name) {
  // The first character must be a letter or digit, so "-x" and ".." are refused although "-" and
  // "." may appear later in a name.
  if (name.empty() || !IsNameStart(name.front()) || !std::all_of(name.begin(), name.end(), IsNameChar)) {
    return std::unexpected(errdefs::New(codes::kMcpConfig, T("mcp.invalid_name")));
  }
  return {};
}

Result<std::vector<ConfiguredServer>> LoadConfigured(const ServerTable& global, std::string_view workspace) {
  std::map<std::string, ConfiguredServer> merged;
  for (const auto& [name, config] : global) merged[name] = {name, config, Source::kGlobal, false};

  std::string path = std::string(workspace);
  if (!path.ends_with('/')) path += '/';
  path += kFileRel;
  // The file is found through the workspace; the joined path serves only for messages.
  auto bytes = ReadProjectFile(workspace, path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (*bytes) {
    ServerTable project;
    try {
      json file = json::parse(**bytes);  // strict: one value, white space after it at most
      // A file holding just null, or an object without "mcpServers", defines no project servers
      // and is no error. Other top-level keys are ignored.
      if (!file.is_null()) {
        if (!file.is_object()) throw std::runtime_error("the file is not a JSON object");
        if (auto it = file.find("mcpServers"); it != file.end()) project = DecodeTable(*it);
      }
    } catch (const json::parse_error& e) {
      return std::unexpected(ProjectCorrupt(path, "syntax error at byte " + std::to_string(e.byte)));
    } catch (const std::exception& e) {
      return std::unexpected(ProjectCorrupt(path, e.what()));
    }
    for (auto& [name, config] : project) {
      // Has to be worked out before the assignment below replaces the entry and its source. The
      // project's entry replaces the global one whole: a url or env set only globally is not
      // carried over.
      bool overrides = merged.contains(name) && merged[name].source == Source::kGlobal;
      merged[name] = {name, std::move(config), Source::kProject, overrides};
    }
  }
  // The map yields the servers sorted by name. Names, URLs and headers are still unchecked at this
  // point.
  std::vector<ConfiguredServer> out;
  out.reserve(merged.size());
  for (auto& [name, server] : merged) out.push_back(std::move(server));
  return out;
}

Result<std::string> Expand(std::string_view server, std::string_view text) {
  std::string out;
  std::optional<std::string> missing;
  std::size_t copied = 0;
  // Only the original text is scanned, so a "${B}" inside the value of a variable is inserted
  // literally and not expanded again.
  for (const Reference& r : References(text)) {
    std::string name(r.name);
    const char* value = std::getenv(name.c_str());
    // A variable that is set but empty counts as present and expands to nothing.
    if (value == nullptr) {
      // The first missing name is the one reported; one missing variable fails the whole text.
      if (!missing) missing = name;
      continue;  // left as it is
    }
    out.append(text.substr(copied, r.pos - copied));
    out += value;
    // Marks how much of the input is used up. For "a${X}b" with X set to 1, "a" and "1" are
    // appended, copied becomes 5, and the tail "b" is added after the loop.
    copied = r.pos + r.len;
  }
  if (missing) {
    return std::unexpected(errdefs::New(codes::kMcpConfig, T("mcp.env_missing", std::string(server), *missing)));
  }
  out.append(text.substr(copied));
  return out;
}

Result<ServerConfig> ResolveConfig(std::string_view name, const ServerConfig& config) {
  PELK_TRY(ValidateName(name));
  ServerConfig c = config;
  if (auto text = SplitUrlText(c.url); text && (HasReference(text->scheme) || HasReference(text->host))) {
    return std::unexpected(InvalidConfig(name, "the URL's scheme or host comes from a variable"));
  }
  // Works on the copy `c` and changes a field only on success, so the caller's config keeps its
  // references.
  auto expand = [&](std::string& field) -> Result<void> {
    auto v = Expand(name, field);
    if (!v) return std::unexpected(std::move(v).error());
    field = std::move(*v);
    return {};
  };
  PELK_TRY(expand(c.command));
  for (auto& a : c.args) PELK_TRY(expand(a));
  // Only values are expanded; a reference in a key stays literal, and the name checks below then
  // refuse it.
  for (auto& [k, v] : c.env) PELK_TRY(expand(v));
  PELK_TRY(expand(c.url));
  for (auto& [k, v] : c.headers) PELK_TRY(expand(v));

  // Measured after expansion, so a command or url whose variables give only white space counts as
  // absent.
  bool has_command = !i18n::TrimSpace(c.command).empty();
  bool has_url = !i18n::TrimSpace(c.url).empty();
  // Equal flags mean both were given or neither was.
  if (has_command == has_url) return std::unexpected(InvalidConfig(name, "exactly one of command and url is needed"));
  if (has_command) {
    if (!c.headers.empty()) return std::unexpected(InvalidConfig(name, "headers need a url"));
    for (const auto& [k, v] : c.env) {
      if (!IsVariableName(k)) return std::unexpected(InvalidConfig(name, "invalid environment variable name"));
    }
    return c;
  }
  if (!c.args.empty() || !c.env.empty()) return std::unexpected(InvalidConfig(name, "args and env need a command"));
  auto url = api::ParseUrl(c.url);
  if (!url) return std::unexpected(InvalidConfig(name, "the URL does not parse"));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(InvalidConfig(name, "the URL's scheme is not http or https"));
  }
  if (url->host.empty()) return std::unexpected(InvalidConfig(name, "the URL has no host"));
  if (url->user_info) return std::unexpected(InvalidConfig(name, "the URL holds user information"));
  if (url->scheme == "http" && !IsLoopbackHost(Hostname(url->host))) {
    return std::unexpected(InvalidConfig(name, "plain HTTP is allowed only to a loopback host"));
  }
  // Names are stored in canonical form and compared after CanonicalHeader, so "content-TYPE" is
  // caught as well.
  static const std::set<std::string, std::less<>> kReserved = {
      "Host", "Accept", "Content-Type", "Content-Length", "Mcp-Session-Id", "Mcp-Protocol-Version"};
  for (const auto& [k, v] : c.headers) {
    std::string canonical = CanonicalHeader(k);
    // CanonicalHeader returns an invalid name unchanged, so the test still sees the offending
    // characters.
    if (!IsHeaderName(canonical)) return std::unexpected(InvalidConfig(name, "invalid header name"));
    if (kReserved.contains(canonical)) return std::unexpected(InvalidConfig(name, "reserved header name"));
    // A line break would end the header and let the rest of the value be read as another one.
    // Testing the expanded value covers breaks that come from a variable.
    if (v.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(InvalidConfig(name, "header value with a line break"));
    }
  }
  return c;
}

// Must see the config before expansion. ResolveConfig does not know where a server came from and
// expands command, args and url alike, so callers have to apply this check to project servers
// themselves.
Result<void> ValidateProjectInterpolation(std::string_view name, const ServerConfig& config) {
  bool referenced = HasReference(config.command) || HasReference(config.url) ||
                    std::any_of(config.args.begin(), config.args.end(), [](const auto& a) { return HasReference(a); });
  if (referenced)
    return std::unexpected(InvalidConfig(name, "project servers may reference variables only in env and headers"));
  return {};
}

bool IsLoopbackHost(std::string_view host) {
  // Decides from the text alone, without resolving names, and expects an IPv6 address without
  // brackets.
  std::string h = i18n::ToLowerASCII(i18n::TrimSpace(host));
  // Drops the dot of a fully qualified name, so "localhost." equals "localhost".
  if (h.ends_with('.')) h.pop_back();
  // The leading dot in the suffix matters: "app.localhost" matches, "notlocalhost" does not.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(addr, addr + 16, kLoopback6)) return true;
    return std::equal(addr, addr + 12, kMappedPrefix) && addr[12] == 127;
  }
  return false;
}

std::string SafeDescription(const ServerConfig& config, bool whole) {
  // Arguments and environment entries appear only as counts, since their values may be secret.
  if (!config.command.empty()) {
    return T("mcp.executable", whole ? WholeLabel(config.command) : SafeLabel(config.command)) + " \u00b7 " +
           T("mcp.stdio_summary", config.args.size(), config.env.size());
  }
  auto url = api::ParseUrl(config.url);
  // Shows the origin without path or query, which can carry tokens. A URL that does not parse, for
  // instance because of an unexpanded reference, is shown as "?".
  std::string origin = url && !url->host.empty() ? SafeLabel(Origin(*url)) : "?";
  return T("mcp.http_summary", origin, config.headers.size());
}

std::string SafeLabel(std::string_view text) {
  text = i18n::TrimUnicodeSpace(text);
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    // Tested before the next character is decoded, so a text of exactly 120 characters gets no
    // ellipsis and one of 121 does.
    if (chars == kMaxLabelChars) {
      out += "\u2026";
      break;
    }
    auto d = i18n::DecodeOne(text);
    char32_t cp = d.valid ? d.cp : 0xFFFD;
    // Control characters, among them the escape that starts terminal sequences, are replaced and
    // not dropped, so their presence stays visible.
    if (cp < 32 || (cp >= 127 && cp < 160)) cp = 0xFFFD;
    i18n::AppendUtf8(out, cp);
    text.remove_prefix(d.len);
    ++chars;
  }
  return out.empty() ? "?" : out;
}

namespace {

// Characters a terminal shows as nothing, or acts on: controls, white space
// other than the plain space, and the invisible format characters
// (bidirectional controls, zero-width characters, fillers, tags).
bool Invisible(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // The plain space is left out here because WholeLabel treats runs of spaces itself.
  if (cp != ' ' && i18n::IsSpace(cp)) return true;
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5}, {0x180B, 0x180F},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (auto [low, high] : kRanges) {
    if (cp >= low && cp <= high) return true;
  }
  return false;
}

// Short runs are spelled out and longer ones counted: three tabs give three marks, four give one
// mark followed by "×4".
void AppendRun(std::string& out, std::string_view mark, std::size_t n) {
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) out += mark;
    return;
  }
  out += mark;
  out += "\u00d7" + std::to_string(n);
}

}  // namespace

// Unlike SafeLabel, it neither trims nor shortens, so nothing in a command goes unseen.
std::string WholeLabel(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const i18n::Decoded d = i18n::DecodeOne(text);
    if (!d.valid) {
      char mark[16];
      // The mark takes 11 bytes at most: 3 for each bracket, 4 for the hex byte and the final
      // zero.
      std::snprintf(mark, sizeof mark, "\u27e80x%02X\u27e9", static_cast<unsigned char>(text.front()));
      out += mark;
      text.remove_prefix(d.len);
      continue;
    }
    const char32_t cp = d.cp;
    if (cp != ' ' && !Invisible(cp)) {
      out.append(text.substr(0, d.len));
      text.remove_prefix(d.len);
      continue;
    }
    // Counts how often `cp` repeats from here. The first pass sees the character just decoded, so
    // n is at least 1 and the outer loop moves on.
    std::size_t n = 0;
    while (!text.empty()) {
      const i18n::Decoded same = i18n::DecodeOne(text);
      if (!same.valid || same.cp != cp) break;
      ++n;
      text.remove_prefix(same.len);
    }
    // A single space is ordinary text; two or more are marked, because their number is hard to
    // see.
    if (cp == ' ' && n == 1) {
      out += ' ';
    } else if (cp == ' ') {
      AppendRun(out, "\u2423", n);
    } else if (cp == '\t') {
      AppendRun(out, "\u21e5", n);
    } else if (cp == '\n') {
      AppendRun(out, "\u21b5", n);
    } else {
      char mark[24];
      std::snprintf(mark, sizeof mark, "\u27e8U+%04X\u27e9", static_cast<unsigned>(cp));
      AppendRun(out, mark, n);
    }
  }
  return out;
}

// Returns the keys without their values, which may be secret.
SecretKeyLists SecretKeys(const ServerConfig& config) {
  SecretKeyLists out;
  for (const auto& [k, v] : config.env) out.environment.push_back(k);
  for (const auto& [k, v] : config.headers) out.headers.push_back(k);
  return out;
}

std::vector<std::string> InterpolationKeys(const ServerConfig& config) {
  // The set drops repeats and sorts the names; each is copied out of the scanned text.
  std::set<std::string> names;
  auto collect = [&](std::string_view text) {
    for (const Reference& r : References(text)) names.emplace(r.name);
  };
  collect(config.command);
  collect(config.url);
  for (const auto& a : config.args) collect(a);
  for (const auto& [k, v] : config.env) collect(v);
  for (const auto& [k, v] : config.headers) collect(v);
  return {names.begin(), names.end()};
}

std::vector<std::string> ProjectDestinations(const ServerConfig& config) {
  auto url_char = [](char c) { return std::string_view(" \t\n\f\r\"'<>").find(c) == std::string_view::npos; };
  std::set<std::string> found;
  for (std::string_view arg : config.args) {
    for (std::size_t i = 0; i < arg.size();) {
      std::size_t start = arg.find("http", i);
      if (start == std::string_view::npos) break;
      std::size_t p = start + 4;
      if (p < arg.size() && arg[p] == 's') ++p;
      if (arg.compare(p, 3, "://") != 0) {
        i = start + 1;
        continue;
      }
      std::size_t end = p + 3;
      while (end < arg.size() && url_char(arg[end])) ++end;
      if (end == p + 3) {
        i = start + 1;
        continue;
      }
      std::string_view match = arg.substr(start, end - start);
      i = end;
      while (!match.empty() && std::string_view(",;)]}").find(match.back()) != std::string_view::npos) {
        match.remove_suffix(1);
      }
      auto url = api::ParseUrl(match);
      if (!url || url->host.empty()) continue;
      // Built from scheme, host and port, so user information in the URL does not reach the label.
      std::string label = Origin(*url);
      // The parser gives "/" for a URL without a path: keep what was written.
      auto text = SplitUrlText(match);
      if (text && text->after_authority < match.size() && match[text->after_authority] == '/') label += url->path;
      found.insert(SafeLabel(label));
    }
  }
  return {found.begin(), found.end()};
}

Result<std::pair<std::string, ServerConfig>> ParseAddArgs(const std::vector<std::string>& args) {
  // The first argument is the name, and at least one more must say how to reach the server.
  if (args.size() < 2) return std::unexpected(AddUsage());
  std::string name = args[0];
  ServerConfig c;
  bool has_url = false;
  bool has_command = false;
  // KEY=VALUE split at the first "="; false when there is none or the key breaks `rule`.
  auto entry = [](std::string_view text, bool (*rule)(std::string_view), std::map<std::string, std::string>& into) {
    // Later "=" signs belong to the value: "A=b=c" stores "b=c" under A.
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !rule(text.substr(0, eq))) return false;
    // A repeated key keeps its last value, whereas a second --url is a usage error.
    into[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    return true;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Everything after "--" belongs to the command as written, so an "--env" there is not read as
    // an option of this one. A "--" at the very end leaves the command unset.
    if (a == "--") {
      if (i + 1 < args.size()) {
        has_command = true;
        c.command = args[i + 1];
        // The command sits at i + 1 and its arguments start at i + 2, which is at most the end of
        // the list, so a bare command gets none.
        c.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
      }
      break;
    }
    // The option's value: joined after "=", or the next argument.
    auto value = [&](std::string_view option) -> std::optional<std::string_view> {
      if (a == option) {
        if (i + 1 >= args.size()) return std::nullopt;
        // Advances the outer loop's index, so the value is not read again as an option. `a` was
        // taken earlier and still names the option.
        return std::string_view(args[++i]);
      }
      // Relies on is() having matched: the byte after the option name is then the "=" being
      // skipped.
      return a.substr(option.size() + 1);
    };
    auto is = [&](std::string_view option) {
      // The "=" test keeps a longer option such as "--environment" from matching "--env".
      return a == option || (a.size() > option.size() && a.starts_with(option) && a[option.size()] == '=');
    };
    if (is("--env")) {
      auto v = value("--env");
      if (!v || !entry(*v, IsVariableName, c.env)) return std::unexpected(AddUsage());
    } else if (is("--header")) {
      auto v = value("--header");
      if (!v || !entry(*v, IsHeaderName, c.headers)) return std::unexpected(AddUsage());
    } else if (is("--url")) {
      auto v = value("--url");
      if (!v || has_url) return std::unexpected(AddUsage());
      has_url = true;
      c.url = std::string(*v);
    } else {
      return std::unexpected(AddUsage());
    }
  }
  PELK_TRY(ValidateName(name));
  // A blank command or URL counts as not given, so the next check refuses it like a missing one.
  has_command = has_command && !i18n::TrimSpace(c.command).empty();
  has_url = has_url && !i18n::TrimSpace(c.url).empty();
  if (has_command == has_url || (!c.headers.empty() && !has_url) || (!c.env.empty() && !has_command)) {
    return std::unexpected(AddUsage());
  }
  if (has_url) {
    // ResolveConfig makes the same check, but by then the placeholders would have hidden the
    // reference.
    if (auto text = SplitUrlText(c.url); text && (HasReference(text->scheme) || HasReference(text->host))) {
      return std::unexpected(InvalidConfig(name, "the URL's scheme or host comes from a variable"));
    }
    // References are allowed here but are expanded only when the server is
    // used: check the shape with a stand-in for each.
    auto placeholder = [](std::string_view text) {
      std::string out;
      std::size_t copied = 0;
      for (const Reference& r : References(text)) {
        out.append(text.substr(copied, r.pos - copied));
        out += "placeholder";
        copied = r.pos + r.len;
      }
      out.append(text.substr(copied));
      return out;
    };
    ServerConfig check = c;
    check.url = placeholder(check.url);
    for (auto& [k, v] : check.headers) v = placeholder(v);
    auto resolved = ResolveConfig(name, check);
    if (!resolved) return std::unexpected(std::move(resolved).error());
  }
  return std::pair{std::move(name), std::move(c)};
}

Status ConfiguredStatus(const ConfiguredServer& server) {
  Status s;
  // Loading does not check names, so one from a file may hold any characters; a fixed text then
  // takes its place.
  s.name = ValidateName(server.name) ? server.name : T("mcp.invalid_server_name");
  s.source = server.source;
  s.description = SafeDescription(server.config);
  auto keys = SecretKeys(server.config);
  s.environment_keys = std::move(keys.environment);
  s.header_keys = std::move(keys.headers);
  return s;
}

// Inserts name and description as they stand, relying on ConfiguredStatus to have replaced an
// invalid name and built the description from labels.
std::string FormatConfigured(const Status& status) {
  std::string source = T(status.source == Source::kProject ? "mcp.project_source" : "mcp.global_source");
  return T("mcp.configured_summary", status.name, source, status.description);
}

}  // namespace pelk::mcp
