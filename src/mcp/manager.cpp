/*
 * Turns configured servers into tools the model can call and keeps their credentials out of the
 * texts exchanged. Manager::New builds one ManagedServer per configured server, holding a
 * SecretProfile and either a client or the reason for refusal. Toolset lists the servers in
 * parallel, then merges the results on the calling thread, where MapTool wraps each accepted tool
 * in closures that share the ManagedServer. A later call runs through such a closure to the client
 * and records its outcome in err, which Statuses reads under the same mutex. Scrubbing rests on
 * RemoveSecrets, applied to plain text directly and to JSON through Scrub.
 */
#include "mcp/manager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "api/http.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/sha256.hpp"
#include "proctree/deadline.hpp"

namespace pelk::mcp {

/// One configured server and what the last listing and call left behind.
struct ManagedServer {
  std::string name;
  Source source = Source::kGlobal;
  ServerConfig config;    ///< as configured, references unexpanded
  ServerConfig resolved;  ///< after ResolveConfig; the configured one when refused
  bool overrides_global = false;
  SecretProfile profile;
  std::unique_ptr<Client> client;  ///< null when the configuration was refused
  std::optional<Error> refused;    ///< why, already made safe

  mutable std::shared_mutex mu;  // guards tools and err
  // The last successful listing. A later failure sets err but leaves these in place, so Statuses
  // can show tool names beside an error.
  std::vector<Tool> tools;
  std::optional<Error> err;
};

namespace {

namespace codes = errdefs::codes;
using nlohmann::json;

// Eight hexadecimal digits are 32 bits of the digest: the same text gives the same suffix in every
// run, but distinct texts are not guaranteed distinct ones.
std::string Hex8(std::string_view text) { return platform::Sha256Hex(text).substr(0, 8); }

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Counts characters rather than bytes, so "é" is 1 although it takes two bytes. Each step removes
// at least one byte, which makes the loop end even if the decoder reports a length of zero.
std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<std::size_t>(1, i18n::DecodeOne(text).len));
    ++n;
  }
  return n;
}

// Collects the values for a SecretProfile. The set drops repeats, which are common because one
// variable may feed several headers or environment entries.
class ProfileBuilder {
 public:
  void Add(std::string_view value, bool sensitive_name) {
    value = i18n::TrimSpace(value);
    if (value.empty()) return;
    // The limit applies after trimming: "abcd" is stored whatever its name, while "abc" is not
    // stored and marks the profile weak only under a sensitive name. Replacing such short values
    // would also hit ordinary text.
    if (CodePoints(value) > 3) {
      secrets_.emplace(value);
    } else if (sensitive_name) {
      weak_ = true;
    }
  }

  SecretProfile Done() && {
    SecretProfile out{{secrets_.begin(), secrets_.end()}, weak_};
    // Longer secrets come first so that one containing another is replaced whole. With "abcd"
    // ahead of "abcdef", the text "abcdef" would become the mark followed by a leftover "ef".
    // Equal lengths sort by content to keep the order fixed.
    std::sort(out.secrets.begin(), out.secrets.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return out;
  }

 private:
  std::set<std::string> secrets_;
  bool weak_ = false;
};

// The percent-decoded form of a query value, as the server receives it.
std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when two hexadecimal digits follow: "a%2Bb" gives "a+b", while
    // "50%" and "%zz" are copied as they stand.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query of a URL as written, without the fragment.
std::string_view QueryOf(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  // Cutting at '#' keeps a fragment from becoming part of the last parameter's value.
  if (std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return query;
}

// The letters and digits of a key, lower-cased: "X-Auth_Token" → "xauthtoken".
std::string Reduced(std::string_view key) {
  std::string out;
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- structured scrubbing ------------------------------------------------------

// Object keys come out in ascending order (the encoder sorts them); when two
// keys become equal once their secrets are gone, the later one wins.
json Scrub(const json& value, const SecretProfile& profile, bool hide_sensitive_arguments) {
  // The sensitivity test uses the original key, before its secrets are removed. A sensitive key
  // hides its whole value, nested objects and arrays included, instead of descending into it.
  // Strings are scrubbed at any depth; numbers, booleans and null pass through unchanged.
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) {
      out[RemoveSecrets(key, profile)] = hide_sensitive_arguments && SensitiveArgumentKey(key)
                                             ? json(std::string(kRedacted))
                                             : Scrub(item, profile, hide_sensitive_arguments);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(Scrub(item, profile, hide_sensitive_arguments));
    return out;
  }
  if (value.is_string()) return RemoveSecrets(value.get_ref<const std::string&>(), profile);
  return value;
}

// The replace handler matters because dump throws on invalid UTF-8 by default, and these strings
// can come from a server.
std::string Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// --- the trust prompt's view of the arguments ----------------------------------

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// `--token=…`, `api_key=…` inside an argument or a URL's query, and the
// password of a URL's user information, as kRedacted.
std::string RedactAssignments(std::string_view arg) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
    std::size_t start = eq;
    while (start > 0 && KeyChar(arg[start - 1])) --start;
    if (!SensitiveArgumentKey(arg.substr(start, eq - start))) continue;
    std::size_t end = arg.find_first_of("&# ", eq + 1);
    if (end == std::string_view::npos) end = arg.size();
    // An empty value has nothing to hide and is left as written.
    if (end == eq + 1) continue;
    out.append(arg.substr(copied, eq + 1 - copied));
    out += kRedacted;
    copied = end;
    // The loop resumes at eq + 1, which is the end of the value, so a '=' inside a hidden value
    // does not start another match.
    eq = end - 1;
  }
  out.append(arg.substr(copied));
  if (std::size_t scheme = out.find("://"); scheme != std::string::npos) {
    std::size_t authority_end = out.find_first_of("/?#", scheme + 3);
    if (authority_end == std::string::npos) authority_end = out.size();
    std::size_t at = out.rfind('@', authority_end);
    if (at != std::string::npos && at > scheme + 3) {
      out.replace(scheme + 3, at - scheme - 3, kRedacted);
    }
  }
  return out;
}

// The arguments as the user would type them, each made safe for the terminal,
// with credentials removed: values of sensitive options (`--api-key VALUE`,
// `--token=VALUE`), URL credentials and the server's secret values.
std::string ShownArguments(const std::vector<std::string>& args, const SecretProfile& profile) {
  std::string out;
  bool hide_next = false;
  for (const std::string& arg : args) {
    std::string shown;
    // The argument after a sensitive option is replaced whole, even if it looks like an option
    // itself.
    if (hide_next) {
      shown = kRedacted;
      hide_next = false;
    } else {
      shown = RemoveSecrets(RedactAssignments(arg), profile);
      // Only an option without '=' can have its value in the next argument; the form with '=' was
      // handled by RedactAssignments. An argument made of dashes alone gives an empty key, which
      // is not sensitive.
      if (arg.starts_with('-') && arg.find('=') == std::string::npos) {
        hide_next = SensitiveArgumentKey(std::string_view(arg).substr(
            arg.find_first_not_of('-') == std::string::npos ? arg.size() : arg.find_first_not_of('-')));
      }
    }
    // Whole, however long: a harmless head followed by a screenful of blanks
    // must not hide what comes after them.
    std::string label = WholeLabel(shown);
    // Quotes keep argument boundaries visible: an empty argument would otherwise vanish, and one
    // with a space would read as two.
    if (label.empty() || label.find(' ') != std::string::npos) label = "\"" + label + "\"";
    out += (out.empty() ? "" : " ") + label;
  }
  return out;
}

std::string SafeList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + SafeLabel(item);
  return out;
}

// --- discovery -------------------------------------------------------------------

struct Discovery {
  // What one discovery task hands to the merge: either a tool list, possibly empty, or the error
  // that took its place.
  std::shared_ptr<ManagedServer> server;
  std::vector<Tool> tools;
  std::optional<Error> error;
};

Error ProtocolError(std::string_view server) {
  return errdefs::New(codes::kMcpProtocol, T("mcp.protocol_error", std::string(server)));
}

std::chrono::milliseconds OrDefault(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
  return value.count() > 0 ? value : fallback;
}

// Builds the tool the model sees. The closures hold the server by shared_ptr, so its profile and
// client object stay valid for as long as the tool exists, even after the manager is gone; by then
// the manager's destructor has closed the client.
tools::Tool MapTool(const std::shared_ptr<ManagedServer>& server, const Tool& listed, std::string qualified,
                    std::string description, std::string schema, std::chrono::milliseconds call_timeout) {
  tools::Tool t;
  std::string trimmed(i18n::TrimSpace(description));
  t.def = {.name = std::move(qualified),
           .description = trimmed.empty() ? "Tool provided by the " + server->name + " MCP server."
                                          : "MCP server " + server->name + ": " + trimmed,
           .parameters = std::move(schema)};
  // What a server says about its own tool cannot be checked, so a read-only
  // hint does not spare the user the question.
  t.mutating = true;
  // Lists argument names without their values: {"path": "a", "mode": "r"} gives "mode, path",
  // since JSON objects here iterate in key order.
  t.summary = [](const tools::Args& args) {
    std::string out;
    const json& object = args.Json();
    if (!object.is_object()) return out;
    for (const auto& [key, value] : object.items()) out += (out.empty() ? "" : ", ") + key;
    return out;
  };
  t.preview = [server](const tools::Args& args) { return ToolArgsPreview(args.Json(), server->profile); };
  // Keeps the name as the server listed it, because the qualified and possibly redacted name means
  // nothing to the server.
  t.run = [server, tool = listed.name, call_timeout](const tools::ToolContext& call,
                                                     const tools::Args& args) -> Result<tools::ToolOutput> {
    proctree::Deadline deadline(call.stop, call_timeout);
    auto called = server->client->CallTool(deadline.token(), tool, args.Json());
    if (!called) {
      Error safe = SafeServerError(server->name, called.error(), server->profile);
      // The lock is taken after the call returns, so a slow server does not block Statuses for the
      // length of the call.
      std::unique_lock lock(server->mu);
      server->err = safe;
      return std::unexpected(std::move(safe));
    }
    {
      std::unique_lock lock(server->mu);
      // Any answered call clears the earlier error, including one whose result has is_error set:
      // the tool failed, but the server responded.
      server->err.reset();
    }
    // RenderToolResult leaves text blocks unscrubbed, so this pass is needed. It must run before
    // truncation: a secret cut at the size limit would no longer match and its first part would
    // remain.
    std::string text = RemoveSecrets(RenderToolResult(*called, server->profile), server->profile);
    return tools::ToolOutput{.content = TruncateUtf8(text, static_cast<long long>(kMaxResultBytes)),
                             .summary = T(called->is_error ? "mcp.result_error" : "mcp.result")};
  };
  return t;
}

}  // namespace

// --- names, secrets and texts ------------------------------------------------------

bool SensitiveEnvironmentKey(std::string_view key) {
  // Matches a word anywhere in the name, so DB_PASSWORD_FILE counts, and so does MONKEY.
  // BuildSecretProfile uses the answer only for values too short to store, as longer ones are
  // stored regardless.
  const std::string upper = ToUpperASCII(key);
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "PASS", "KEY", "AUTH", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// The short words must match the whole reduced name, the longer ones only its end. "access_token"
// and "X-Api-Key" are sensitive, while "keyboard" and "max_tokens" stay visible in previews.
bool SensitiveArgumentKey(std::string_view key) {
  const std::string reduced = Reduced(key);
  for (std::string_view exact : {"auth", "key", "bearer", "session"}) {
    if (reduced == exact) return true;
  }
  for (std::string_view suffix : {"token", "apikey", "secret", "password", "passwd", "authorization", "credential",
                                  "credentials", "privatekey", "signingkey", "cookie", "sessionid"}) {
    if (reduced.ends_with(suffix)) return true;
  }
  return false;
}

// Takes both forms because each shows something the other lacks: the resolved one has the values
// actually sent, and only the configured one still names the variables they came from.
SecretProfile BuildSecretProfile(const ServerConfig& configured, const ServerConfig& resolved) {
  ProfileBuilder b;
  for (const auto& [key, value] : resolved.env) b.Add(value, SensitiveEnvironmentKey(key));
  for (const auto& [key, value] : resolved.headers) {
    const bool sensitive = SensitiveEnvironmentKey(key);
    b.Add(value, sensitive);
    std::string_view v = i18n::TrimSpace(value);
    if (std::size_t blank = v.find_first_of(" \t"); blank != std::string_view::npos) {
      // The token is added apart from the full header value because a server may echo it without
      // the "Bearer" prefix. Add trims any further blanks between the two.
      if (i18n::ToLowerASCII(v.substr(0, blank)) == "bearer") b.Add(v.substr(blank + 1), sensitive);
    }
  }
  for (const std::string& name : InterpolationKeys(configured)) {
    // An unset variable gives a null pointer and contributes nothing.
    if (const char* value = std::getenv(name.c_str())) b.Add(value, SensitiveEnvironmentKey(name));
  }
  std::string_view query = QueryOf(resolved.url);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const bool sensitive = SensitiveEnvironmentKey(PercentDecoded(pair.substr(0, eq)));
    // Both spellings are stored, since an echoed URL carries "ab%2Bcd" while a server's message
    // may carry the decoded "ab+cd". When they are equal, the set keeps one.
    b.Add(pair.substr(eq + 1), sensitive);
    b.Add(PercentDecoded(pair.substr(eq + 1)), sensitive);
  }
  return std::move(b).Done();
}

std::string RemoveSecrets(std::string_view text, const SecretProfile& profile) {
  std::string out(text);
  for (const std::string& secret : profile.secrets) {
    // Searching for an empty string matches at every position, so a profile holding one would fill
    // the text with marks.
    if (secret.empty()) continue;
    // The search goes on behind the inserted mark. A secret such as "redacted" occurs in the mark
    // itself and would otherwise be found again without end.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

// The digest covers the whole original name, so two tools whose names differ only inside the
// secret part still get different names, which a plain mark would not give.
std::string SafeToolName(std::string_view name, const SecretProfile& profile) {
  if (RemoveSecrets(name, profile) == name) return std::string(name);
  return "redacted-" + Hex8(name);
}

std::string QualifiedToolName(std::string_view server, std::string_view safe_tool) {
  auto part = [](std::string_view text) {
    std::string out;
    while (!text.empty()) {
      i18n::Decoded d = i18n::DecodeOne(text);
      const std::size_t len = std::max<std::size_t>(1, d.len);
      // Each character outside the permitted set becomes one underscore however many bytes it has:
      // "café" gives "caf_". A part with no characters becomes "tool", so neither half of the name
      // is empty.
      out += len == 1 && KeyChar(text[0]) ? text[0] : '_';
      text.remove_prefix(len);
    }
    return out.empty() ? std::string("tool") : out;
  };
  std::string name = "mcp__" + part(server) + "__" + part(safe_tool);
  if (name.size() <= kMaxQualifiedNameBytes) return name;
  // 55 bytes of the name, an underscore and 8 digits make exactly 64. The cut cannot split a
  // character, as the name is pure ASCII by now, and the digest separates long names that share
  // their first 55 bytes.
  return name.substr(0, kMaxQualifiedNameBytes - 9) + "_" + Hex8(name);
}

std::string TruncateUtf8(std::string_view text, long long limit) {
  if (limit <= 0) return {};
  const auto n = static_cast<std::size_t>(limit);
  if (text.size() <= n) return std::string(text);
  if (n < kTruncationMark.size() + 1) return std::string(kTruncationMark.substr(0, n));
  // Room for the mark is reserved first: with a limit of 100, at most 81 bytes of text are kept
  // before the 19-byte mark, and fewer if byte 81 falls inside a character.
  const std::size_t keep = i18n::Utf8CutBefore(text, n - kTruncationMark.size());
  return std::string(text.substr(0, keep)) + std::string(kTruncationMark);
}

std::string ToolArgsPreview(const nlohmann::json& arguments, const SecretProfile& profile) {
  try {
    // Scrubbing comes before the cut, so a secret lying across the size limit is removed whole. If
    // anything here throws, the user gets "{}" instead of unscrubbed arguments.
    json shown = Scrub(arguments, profile, true);
    return TruncateUtf8(shown.dump(2, ' ', false, json::error_handler_t::replace),
                        static_cast<long long>(kMaxPreviewBytes));
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string RenderToolResult(const CallResult& result, const SecretProfile& profile) {
  std::vector<std::string> parts;
  for (const ContentBlock& block : result.content) {
    // An empty text block does not qualify and falls through to the JSON form below.
    if (block.type == "text" && !block.text.empty()) {
      parts.push_back(block.text);
      continue;
    }
    json object = json::parse(block.raw, nullptr, false);
    // A block whose raw text does not parse is reduced to its type, so the model still learns that
    // something was there.
    if (object.is_discarded()) object = json{{"type", block.type}};
    parts.push_back(Compact(Scrub(object, profile, false)));
  }
  if (!result.structured_content.empty()) {
    json structured = json::parse(result.structured_content, nullptr, false);
    // An explicit null counts as no structured content and adds no section.
    if (!structured.is_discarded() && !structured.is_null()) {
      parts.push_back("Structured content:\n" + Compact(Scrub(structured, profile, false)));
    }
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  if (out.empty()) out = "(no output)";
  // The heading is added after the placeholder, so a failed call without content reads "MCP tool
  // reported an error:" followed by "(no output)".
  if (result.is_error) out = "MCP tool reported an error:\n" + out;
  return out;
}

Error SafeServerError(std::string_view server, const Error& err, const SecretProfile& profile) {
  if (err.code.empty()) return ProtocolError(server);
  return errdefs::New(err.code, RemoveSecrets(err.message, profile));
}

// Description and error are appended as they stand, so a caller must pass texts that are already
// scrubbed, as Statuses does with err.
std::string FormatStatus(const Status& status) {
  std::string out =
      T("mcp.status_summary", status.name,
        T(status.source == Source::kProject ? "mcp.project_source" : "mcp.global_source"),
        T(status.connected ? "mcp.connected" : "mcp.unhealthy"), T("mcp.tools_count", status.tool_names.size()));
  if (!status.description.empty()) out += " \u00b7 " + status.description;
  if (!status.error.empty()) out += " \u00b7 " + status.error;
  return out;
}

// --- the manager --------------------------------------------------------------------

Manager::Manager(std::string workspace, ManagerLimits limits)
    : workspace_(std::move(workspace)),
      limits_{OrDefault(limits.connect, kConnectTimeout), OrDefault(limits.call, kCallTimeout)} {}

// A destructor has no way to report a failure, so call Close first when its error matters.
Manager::~Manager() { (void)Close(); }

Result<std::shared_ptr<Manager>> Manager::New(const ServerTable& global, std::string workspace, ManagerLimits limits) {
  auto configured = LoadConfigured(global, workspace);
  if (!configured) return std::unexpected(std::move(configured).error());
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Manager> m(new Manager(std::move(workspace), limits));
  for (ConfiguredServer& c : *configured) {
    auto s = std::make_shared<ManagedServer>();
    s->name = c.name;
    s->source = c.source;
    s->config = std::move(c.config);
    s->overrides_global = c.overrides_global;
    // Starts as a failure because Result needs some value; each branch below assigns the real
    // outcome.
    Result<ServerConfig> resolved = std::unexpected(Error{});
    if (s->source == Source::kProject) {
      // A project server's variable references are checked before anything is expanded, so a
      // rejected configuration does not reach ResolveConfig.
      if (auto valid = ValidateProjectInterpolation(s->name, s->config); !valid) {
        resolved = std::unexpected(std::move(valid).error());
      } else {
        resolved = ResolveConfig(s->name, s->config);
      }
    } else {
      resolved = ResolveConfig(s->name, s->config);
    }
    s->resolved = resolved ? *resolved : s->config;
    // The profile must exist before the refusal is recorded, since it scrubs that error's message.
    // After a failed resolution it is built from the unexpanded configuration, with referenced
    // variables still read from the environment.
    s->profile = BuildSecretProfile(s->config, s->resolved);
    if (!resolved) {
      s->refused = SafeServerError(s->name, resolved.error(), s->profile);
    } else {
      // Reads the workspace from the manager because the parameter was moved into it above.
      s->client = std::make_unique<Client>(s->name, s->resolved, m->workspace_);
    }
    m->servers_.push_back(std::move(s));
  }
  return m;
}

// Describes the configuration as written rather than as resolved, so variable references appear by
// name and not by value. Sections that would be empty are left out of the line.
std::vector<std::string> Manager::ProjectServers() const {
  std::vector<std::string> lines;
  for (const auto& s : servers_) {
    if (s->source != Source::kProject) continue;
    const Status configured = ConfiguredStatus({s->name, s->config, s->source, s->overrides_global});
    std::string line = configured.name + " \u00b7 " + SafeDescription(s->config, /*whole=*/true);
    auto add = [&line](std::string text) { line += " \u00b7 " + std::move(text); };
    if (!s->config.args.empty()) add(T("mcp.arguments", ShownArguments(s->config.args, s->profile)));
    if (!configured.environment_keys.empty()) add(T("mcp.environment_keys", SafeList(configured.environment_keys)));
    if (!configured.header_keys.empty()) add(T("mcp.header_keys", SafeList(configured.header_keys)));
    if (auto keys = InterpolationKeys(s->config); !keys.empty()) add(T("mcp.interpolation_keys", SafeList(keys)));
    if (auto destinations = ProjectDestinations(s->config); !destinations.empty()) {
      add(T("mcp.destinations", SafeList(destinations)));
    }
    if (s->overrides_global) add(T("mcp.overrides_global"));
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// No method sets the flag back. Toolset reads it for each server as discovery starts, so it has to
// be set before the call that should include project servers.
void Manager::TrustProject() { project_trusted_.store(true); }

bool Manager::ProjectTrusted() const { return project_trusted_.load(); }

// Works in two phases: servers are contacted in parallel, then the answers are merged on this
// thread. The tools' names, errors and limit are therefore settled without locking.
DiscoveredTools Manager::Toolset(std::stop_token stop) {
  if (servers_.empty()) return {};
  std::vector<Discovery> found(servers_.size());
  auto discover = [this, &stop](const std::shared_ptr<ManagedServer>& s) {
    Discovery d{.server = s};
    // Trust is checked first, so an untrusted project server reports that and not its refusal or
    // weak credential.
    if (s->source == Source::kProject && !project_trusted_.load()) {
      d.error = errdefs::New(codes::kMcpTrust, T("mcp.trust_required", s->name));
    } else if (!s->client) {
      d.error = s->refused;
    } else if (s->profile.weak) {
      // A credential too short to find again in what the server sends back
      // could leak through any of it: the server is not used at all.
      d.error = errdefs::New(codes::kMcpConfig, T("mcp.weak_secret", s->name));
    } else {
      // Every server gets its own time limit, so one slow server does not use up another's share.
      proctree::Deadline deadline(stop, limits_.connect);
      auto listed = s->client->ListTools(deadline.token());
      std::unique_lock lock(s->mu);
      if (listed) {
        s->tools = *listed;
        s->err.reset();
        d.tools = std::move(*listed);
      } else {
        s->err = SafeServerError(s->name, listed.error(), s->profile);
        d.error = s->err;
      }
    }
    return d;
  };
  {
    // Each task writes only its own slot; joining the threads hands the
    // slots over to this one.
    std::vector<std::jthread> tasks;
    tasks.reserve(servers_.size());
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      try {
        tasks.emplace_back([&found, &discover, this, i] { found[i] = discover(servers_[i]); });
      } catch (const std::system_error&) {
        // When no further thread can be started, the server is listed on this thread instead:
        // slower, but it is not dropped.
        found[i] = discover(servers_[i]);
      }
    }
  }
  // The merge goes by server name, which settles who wins when names clash or the limit is
  // reached: the server that sorts first.
  std::sort(found.begin(), found.end(),
            [](const Discovery& a, const Discovery& b) { return a.server->name < b.server->name; });

  DiscoveredTools out;
  std::set<std::string, std::less<>> taken;
  std::set<std::string> error_texts;
  auto report = [&](Error e) {
    if (error_texts.insert(e.text()).second) out.errors.push_back(std::move(e));
  };
  for (Discovery& d : found) {
    if (d.error) {
      report(std::move(*d.error));
      continue;
    }
    const ManagedServer& s = *d.server;
    for (const Tool& tool : d.tools) {
      // The limit counts tools over all servers. The first tool that does not fit ends this
      // server's turn with one error; later servers that list tools report the same way.
      if (taken.size() >= kMaxOfferedTools) {
        report(ProtocolError(s.name));
        break;
      }
      std::string description = RemoveSecrets(tool.description, s.profile);
      json schema = json::parse(tool.input_schema, nullptr, false);
      // A tool with an unusable schema is still offered, with a minimal schema that accepts any
      // object.
      if (schema.is_discarded() || !schema.is_object()) schema = json{{"type", "object"}};
      std::string qualified = QualifiedToolName(s.name, SafeToolName(tool.name, s.profile));
      // Different listed names can meet after qualification: "a.b" and "a_b" both end in "a_b".
      // The first is kept and the other reported, so a qualified name leads to one tool.
      if (taken.contains(qualified)) {
        report(ProtocolError(s.name));
        continue;
      }
      // The set takes its copy before the name is moved into the tool on the next line.
      taken.insert(qualified);
      out.tools.push_back(MapTool(d.server, tool, std::move(qualified), std::move(description),
                                  Compact(Scrub(schema, s.profile, false)), limits_.call));
    }
  }
  std::sort(out.tools.begin(), out.tools.end(),
            [](const tools::Tool& a, const tools::Tool& b) { return a.def.name < b.def.name; });
  std::sort(out.errors.begin(), out.errors.end(), [](const Error& a, const Error& b) { return a.text() < b.text(); });
  return out;
}

std::vector<Status> Manager::Statuses() const {
  std::vector<Status> out;
  out.reserve(servers_.size());
  for (const auto& s : servers_) {
    Status status = ConfiguredStatus({s->name, s->config, s->source, s->overrides_global});
    // A shared lock lets several status readers run together while still excluding the writers of
    // tools and err. The client and refusal need no lock, being fixed once New returns.
    std::shared_lock lock(s->mu);
    const std::optional<Error>& err = s->client ? s->err : s->refused;
    // An initialized client still counts as unavailable while its last listing or call error
    // stands; the next success clears it.
    status.connected = s->client && !err && s->client->IsInitialized();
    for (const Tool& t : s->tools)
      status.tool_names.push_back(QualifiedToolName(s->name, SafeToolName(t.name, s->profile)));
    std::sort(status.tool_names.begin(), status.tool_names.end());
    if (err) status.error = err->text();
    out.push_back(std::move(status));
  }
  return out;
}

Result<void> Manager::Close() {
  std::optional<Error> first;
  for (const auto& s : servers_) {
    if (!s->client) continue;
    // A failure does not stop the loop, so the remaining servers are closed as well; only the
    // first error is kept.
    if (auto closed = s->client->Close(); !closed && !first)
      first = SafeServerError(s->name, closed.error(), s->profile);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace pelk::mcp
