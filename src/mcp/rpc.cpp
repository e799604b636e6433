/*
 * Turns JSON-RPC 2.0 messages into values and back, and builds on that a client that shakes hands
 * with an MCP server, lists its tools and calls them. Client operations take one mutex for their
 * whole exchange and start with InitializeLocked, which opens the transport and does the handshake
 * only when needed. A failure that leaves the connection in doubt drops the transport, so the next
 * operation starts afresh, while an error the server itself reported keeps it. Close first fires a
 * stop source that running operations listen to, then takes the mutex and refuses later work for
 * good. Incoming JSON is checked member by member, because the server decides its shape.
 */
#include "mcp/rpc.hpp"

#include <algorithm>
#include <set>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "mcp/http.hpp"
#include "mcp/stdio.hpp"
#include "mcp/transport.hpp"

namespace pelk::mcp {
namespace detail {

namespace {

// Writes compact JSON. Bytes that are not valid UTF-8 become the replacement character; the
// library's default would throw instead.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The kind is what HasKind looks for later. It lets callers tell a server's own error answer from
// a broken connection without reading the message text.
Error Tagged(std::string message, std::string_view kind) { return errdefs::Plain(std::move(message), kind); }

// Checks types only; whether the id, version and result make sense is left to ResponseResult. A
// null value gives an empty message, not an error.
Result<Message> DecodeMessage(const json& value) {
  Message m;
  if (value.is_null()) return m;
  if (!value.is_object()) return std::unexpected(errdefs::Plain("a JSON-RPC message is not an object"));
  // Returns false only for a wrong type. A missing or null member counts as absent and leaves
  // `out` empty.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("jsonrpc", m.jsonrpc) || !text("method", m.method)) {
    return std::unexpected(errdefs::Plain("a JSON-RPC member has the wrong type"));
  }
  if (auto it = value.find("id"); it != value.end()) m.id = *it;
  if (auto it = value.find("result"); it != value.end()) m.result = *it;
  // A null error counts as absent, so a response with both "result" and "error": null is still a
  // success.
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    const json& e = *it;
    auto code = e.is_object() ? e.find("code") : e.end();
    auto message = e.is_object() ? e.find("message") : e.end();
    // A missing or null code or message is accepted and keeps its default, but a fraction such as
    // 1.5 or a string code rejects the whole message.
    bool code_ok = code == e.end() || code->is_null() || code->is_number_integer();
    bool message_ok = message == e.end() || message->is_null() || message->is_string();
    if (!e.is_object() || !code_ok || !message_ok) {
      return std::unexpected(errdefs::Plain("the JSON-RPC error object is malformed"));
    }
    Message::ErrorObject obj;
    if (code != e.end() && code->is_number_integer()) obj.code = code->get<std::int64_t>();
    if (message != e.end() && message->is_string()) obj.message = message->get<std::string>();
    m.error = std::move(obj);
  }
  return m;
}

// With `lenient`, `{"id":1} x` is accepted and the tail ignored; without it, the same text is an
// error. Empty text fails in both modes.
Result<Message> ParseMessage(std::string_view text, bool lenient) {
  json value;
  try {
    if (lenient) {
      // One value; what follows it is not looked at.
      nlohmann::detail::json_sax_dom_parser<json> sax(value, true);
      // The final `false` lets parsing stop after the first value. The handler above was built to
      // throw on errors, so both branches end in the same catch.
      json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, false);
    } else {
      value = json::parse(text);
    }
  } catch (const json::exception& e) {
    return std::unexpected(errdefs::Plain(std::string("invalid JSON-RPC message: ") + e.what()));
  }
  return DecodeMessage(value);
}

// An id of 0 means a notification, which carries no id and gets no answer, so real requests need a
// non-zero id. Null params are left out, while an empty object is still sent as {}.
std::string EncodeRequest(std::int64_t id, std::string_view method, const json& params) {
  json j = json::object();
  j["jsonrpc"] = "2.0";
  if (id != 0) j["id"] = id;
  j["method"] = method;
  if (!params.is_null()) j["params"] = params;
  return Dump(j);
}

// Answers requests that the server sends to us, repeating their id unchanged so the server can
// match them. The version is checked first, so a "ping" without "2.0" gets -32600 and not a
// result.
std::string AnswerServerRequest(const Message& request) {
  json j = json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = request.id;
  auto error = [&](int code, const char* message) { j["error"] = json{{"code", code}, {"message", message}}; };
  if (request.jsonrpc != "2.0") {
    error(-32600, "Invalid Request");
  } else if (request.method == "ping") {
    j["result"] = json::object();
  } else {
    error(-32601, "Method not found");
  }
  return Dump(j);
}

bool IdIs(const json& id, std::int64_t want) {
  // The library stores parsed non-negative integers as unsigned, so they are compared as such; the
  // line below handles signed values. `want` must not be negative, since the cast would turn -1
  // into a huge id. A string "7" does not match 7.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == static_cast<std::uint64_t>(want);
  return id.is_number_integer() && id.get<std::int64_t>() == want;
}

// The id is checked before anything else, so an answer to another request is not read as ours.
Result<json> ResponseResult(const Message& response, std::int64_t want) {
  if (!IdIs(response.id, want)) return std::unexpected(errdefs::Plain("unexpected JSON-RPC response id"));
  if (response.jsonrpc != "2.0") return std::unexpected(errdefs::Plain("invalid JSON-RPC version"));
  // The error is looked at before the result, so a response carrying both is a failure. Code
  // -32601 gives the text "JSON-RPC -32601: ..." with kind kRpc, which tells the client that the
  // connection still works.
  if (response.error) {
    return std::unexpected(
        Tagged("JSON-RPC " + std::to_string(response.error->code) + ": " + response.error->message, kind::kRpc));
  }
  if (!response.result) return std::unexpected(errdefs::Plain("missing JSON-RPC result"));
  return *response.result;
}

}  // namespace detail

namespace {

namespace codes = errdefs::codes;
using detail::json;

// The message shown names only the server; the technical reason travels as the cause.
Error ProtocolError(std::string_view server, Error cause) {
  return errdefs::Wrap(codes::kMcpProtocol, T("mcp.protocol_error", std::string(server)), std::move(cause));
}

Error ProtocolError(std::string_view server, std::string cause) {
  return ProtocolError(server, errdefs::Plain(std::move(cause)));
}

// The member `key` of an object as a string; false when present with another type.
bool OptionalString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Accepts block types it does not know. `raw` keeps the complete block, so a reader can still show
// one that has no text.
Result<ContentBlock> DecodeBlock(const json& j) {
  if (!j.is_object()) return std::unexpected(errdefs::Plain("a content block is not an object"));
  ContentBlock b;
  if (!OptionalString(j, "type", b.type) || !OptionalString(j, "text", b.text) ||
      !OptionalString(j, "mimeType", b.mime_type)) {
    return std::unexpected(errdefs::Plain("a content block member has the wrong type"));
  }
  if (auto it = j.find("resource"); it != j.end()) b.resource = Dump(*it);
  b.raw = Dump(j);
  return b;
}

// One malformed block rejects the whole result instead of being skipped. A null result is accepted
// as an empty one.
Result<CallResult> DecodeCallResult(const json& j) {
  CallResult r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::unexpected(errdefs::Plain("the tool result is not an object"));
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(errdefs::Plain("the tool result's content is not a list"));
    for (const json& block : *it) {
      auto b = DecodeBlock(block);
      if (!b) return std::unexpected(std::move(b).error());
      r.content.push_back(std::move(*b));
    }
  }
  // A null here is kept as the text "null", so whoever displays the result has to treat that value
  // as nothing.
  if (auto it = j.find("structuredContent"); it != j.end()) r.structured_content = Dump(*it);
  if (auto it = j.find("isError"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(errdefs::Plain("isError is not a boolean"));
    r.is_error = it->get<bool>();
  }
  return r;
}

}  // namespace

// Sorts failures for the caller. An error that already has a code passes unchanged; cancellation,
// timeout, end of stream and network trouble become "unreachable"; what remains, including an
// error answer from the server, becomes a protocol error.
Error WrapProtocol(std::string_view server, const Error& err) {
  if (!err.code.empty()) return err;
  namespace k = detail::kind;
  for (std::string_view kind : {errdefs::kind::kCancelled, errdefs::kind::kTimeout, k::kEndOfStream, k::kNetwork}) {
    if (errdefs::HasKind(err, kind)) {
      return errdefs::Wrap(codes::kMcpUnreachable, T("mcp.unreachable", std::string(server)), err);
    }
  }
  return ProtocolError(server, err);
}

Client::Client(std::string name, ServerConfig config, std::string workspace)
    : name_(std::move(name)), config_(std::move(config)), workspace_(std::move(workspace)) {}

Client::~Client() { (void)Close(); }

// The caller must hold mu_. Clearing both the transport and the flag is what makes the next
// InitializeLocked open a new connection and repeat the handshake.
void Client::DropTransport() {
  if (transport_) (void)transport_->Close();
  transport_.reset();
  initialized_ = false;
}

Result<void> Client::Close() {
  // This must come before the lock. An operation in progress holds mu_ until its exchange ends,
  // and the stop request is what makes it end early; in the other order Close would wait for the
  // server's answer.
  closing_.request_stop();
  std::lock_guard lock(mu_);
  // Never reset, so an operation that was waiting for the mutex finds the client closed and does
  // not open a new transport. Calling Close again does no harm.
  closed_ = true;
  DropTransport();
  return {};
}

// Reads the flag without the mutex, so it does not wait behind a call in progress.
bool Client::IsInitialized() const { return initialized_.load(); }

// Unlike IsInitialized, this waits for a running operation. The text is empty before the first
// handshake and is kept when the transport is dropped.
std::string Client::ServerInfo() const {
  std::lock_guard lock(mu_);
  return server_info_;
}

namespace {

// A token that fires when the caller's token or the client's closing fires.
class OpToken {
 public:
  // If either token has already fired, its callback runs right here during construction, so the
  // combined token starts out stopped.
  OpToken(const std::stop_token& caller, const std::stop_token& closing)
      : caller_cb_(caller, Fire{&source_}), closing_cb_(closing, Fire{&source_}) {}
  [[nodiscard]] std::stop_token get() const { return source_.get_token(); }

 private:
  // Holds a plain pointer to source_, so the object must stay where it was built; the stop
  // callbacks cannot be copied or moved, which enforces that.
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  // Must be declared before the callbacks: they may use it while being constructed, and they are
  // destroyed first, so none can fire into a dead source.
  std::stop_source source_;
  std::stop_callback<Fire> caller_cb_;
  std::stop_callback<Fire> closing_cb_;
};

}  // namespace

Result<void> Client::Initialize(std::stop_token stop) {
  OpToken op(stop, closing_.get_token());
  std::lock_guard lock(mu_);
  return InitializeLocked(op.get());
}

// The caller must hold mu_. Calling it again is cheap once the handshake is done, which is why
// ListTools and CallTool both start with it. The failure paths after a transport is open drop it,
// so a half-finished handshake is not reused.
Result<void> Client::InitializeLocked(std::stop_token stop) {
  if (closed_) return std::unexpected(errdefs::New(codes::kMcpUnreachable, T("mcp.unreachable", name_)));
  if (initialized_) return {};
  if (!transport_) {
    // A configured command selects the stdio transport, otherwise HTTP is used. If opening fails,
    // transport_ stays empty and a later operation may try again.
    auto opened =
        !config_.command.empty() ? detail::OpenStdio(name_, config_, workspace_) : detail::OpenHttp(name_, config_);
    if (!opened) return std::unexpected(std::move(opened).error());
    transport_ = std::move(*opened);
  }
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto result = transport_->Call(stop, "initialize", params);
  if (!result) {
    DropTransport();
    return std::unexpected(WrapProtocol(name_, result.error()));
  }
  // The answer must name our protocol version, offer tools and name the server.
  const json& r = *result;
  std::string version, server_name, server_version;
  // r.end() serves as "not there" throughout, so the checks below also work when the answer is not
  // an object. Wrong types are refused first, missing content after that.
  bool typed = r.is_object() && OptionalString(r, "protocolVersion", version);
  auto caps = typed ? r.find("capabilities") : r.end();
  bool caps_ok = typed && (caps == r.end() || caps->is_null() || caps->is_object());
  auto info = typed ? r.find("serverInfo") : r.end();
  bool info_ok = typed && (info == r.end() || info->is_null() ||
                           (info->is_object() && OptionalString(*info, "name", server_name) &&
                            OptionalString(*info, "version", server_version)));
  if (!typed || !caps_ok || !info_ok) {
    DropTransport();
    return std::unexpected(ProtocolError(name_, "the initialize result does not decode"));
  }
  // Only the presence of "tools" counts; its value is not looked at.
  bool has_tools = caps != r.end() && caps->is_object() && caps->contains("tools");
  if (version.empty() || !has_tools || server_name.empty()) {
    DropTransport();
    return std::unexpected(ProtocolError(name_, "missing initialize fields"));
  }
  // The version must match exactly; there is no fallback to another one.
  if (version != kProtocolVersion) {
    DropTransport();
    return std::unexpected(ProtocolError(name_, "unsupported protocol version " + version));
  }
  // Set before the notification, so that the transport knows the agreed version for everything
  // sent after the handshake answer.
  transport_->SetProtocolVersion(version);
  if (auto sent = transport_->Notify(stop, "notifications/initialized", json::object()); !sent) {
    DropTransport();
    return std::unexpected(WrapProtocol(name_, sent.error()));
  }
  server_info_ = server_version.empty() ? server_name : server_name + " " + server_version;
  // Set last, because IsInitialized reads it without the mutex and must not report true before the
  // notification has gone out.
  initialized_ = true;
  return {};
}

// Collects the pages into one list and returns either the whole list or an error, never a part.
// The limits on pages, tools and bytes apply to the sum over all pages, so a server cannot make
// the loop or the memory grow without end.
Result<std::vector<Tool>> Client::ListTools(std::stop_token stop) {
  OpToken op(stop, closing_.get_token());
  std::lock_guard lock(mu_);
  PELK_TRY(InitializeLocked(op.get()));
  std::vector<Tool> tools;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> cursors;
  std::size_t total_bytes = 0;
  std::string cursor;
  for (int page = 0;; ++page) {
    // Checked before the request, so at most kMaxToolPages requests are sent.
    if (page == kMaxToolPages) return std::unexpected(ProtocolError(name_, "too many tool list pages"));
    json params = cursor.empty() ? json::object() : json{{"cursor", cursor}};
    auto result = transport_->Call(op.get(), "tools/list", params);
    if (!result) {
      // An error answer proves that the connection still works, so it is kept. After other
      // failures, such as a timeout, a late answer could still arrive, so the transport is
      // dropped.
      if (!errdefs::HasKind(result.error(), detail::kind::kRpc)) DropTransport();
      return std::unexpected(WrapProtocol(name_, result.error()));
    }
    const json& r = *result;
    std::string next;
    bool decodes = r.is_null() || (r.is_object() && OptionalString(r, "nextCursor", next));
    auto list = decodes && r.is_object() ? r.find("tools") : r.end();
    if (decodes && list != r.end() && !list->is_null() && !list->is_array()) decodes = false;
    // A first pass checks only the types of the whole page. Failing here drops the transport,
    // while breaking a content rule further down returns an error but keeps the connection.
    if (decodes && list != r.end() && list->is_array()) {
      for (const json& t : *list) {
        std::string unused;
        if (!t.is_object() || !OptionalString(t, "name", unused) || !OptionalString(t, "description", unused)) {
          decodes = false;
          break;
        }
        auto ann = t.find("annotations");
        if (ann != t.end() && !ann->is_null()) {
          auto hint = ann->is_object() ? ann->find("readOnlyHint") : ann->end();
          if (!ann->is_object() || (hint != ann->end() && !hint->is_null() && !hint->is_boolean())) {
            decodes = false;
            break;
          }
        }
      }
    }
    if (!decodes) {
      DropTransport();
      return std::unexpected(ProtocolError(name_, "the tool list does not decode"));
    }
    // A null page passes the type check above but ends here. An empty list is allowed.
    if (list == r.end() || list->is_null()) return std::unexpected(ProtocolError(name_, "a page without tools"));
    if (tools.size() + list->size() > kMaxTools) return std::unexpected(ProtocolError(name_, "too many tools"));
    for (const json& t : *list) {
      Tool tool;
      OptionalString(t, "name", tool.name);
      OptionalString(t, "description", tool.description);
      // `names` spans the pages, so a name repeated on a later page is caught too. A missing name
      // was read as empty and fails here, as does one made of blanks.
      if (i18n::TrimSpace(tool.name).empty() || !names.insert(tool.name).second) {
        return std::unexpected(ProtocolError(name_, "a tool name is empty or repeated"));
      }
      // A missing or null schema becomes an object schema without properties. One that is given
      // must have the type "object" itself.
      json schema = json{{"type", "object"}, {"properties", json::object()}};
      if (auto s = t.find("inputSchema"); s != t.end() && !s->is_null()) schema = *s;
      auto type = schema.is_object() ? schema.find("type") : schema.end();
      if (type == schema.end() || !type->is_string() || *type != "object") {
        return std::unexpected(ProtocolError(name_, "a tool's input schema is not an object schema"));
      }
      // "properties" may be missing, but a null is refused.
      if (auto props = schema.find("properties"); props != schema.end() && !props->is_object()) {
        return std::unexpected(ProtocolError(name_, "a tool's schema properties are not an object"));
      }
      // Only the members kept here count towards the size limit; other members the server sends do
      // not add to it.
      json kept = {{"name", tool.name}, {"inputSchema", schema}};
      if (!tool.description.empty()) kept["description"] = tool.description;
      if (auto ann = t.find("annotations"); ann != t.end() && ann->is_object()) {
        if (auto hint = ann->find("readOnlyHint"); hint != ann->end() && hint->is_boolean()) {
          tool.read_only_hint = hint->get<bool>();
          kept["annotations"] = {{"readOnlyHint", *tool.read_only_hint}};
        }
      }
      total_bytes += Dump(kept).size();
      if (total_bytes > kMaxToolListBytes) return std::unexpected(ProtocolError(name_, "the tool list is too large"));
      tool.input_schema = Dump(schema);
      tools.push_back(std::move(tool));
    }
    if (next.empty()) break;
    // A cursor seen before would make the paging go round in circles: if the pages answer "A",
    // "B", "A", the third insert fails and the loop stops. An empty cursor ended the list just
    // above.
    if (!cursors.insert(next).second) return std::unexpected(ProtocolError(name_, "a tool list cursor repeated"));
    cursor = std::move(next);
  }
  return tools;
}

// A result with is_error set is still returned as a value, because the exchange itself worked.
// Only a failed exchange or an unreadable result gives an Error.
Result<CallResult> Client::CallTool(std::stop_token stop, std::string_view tool, const nlohmann::json& arguments) {
  OpToken op(stop, closing_.get_token());
  std::lock_guard lock(mu_);
  PELK_TRY(InitializeLocked(op.get()));
  // Null arguments are sent as an empty object.
  json params = {{"name", tool}, {"arguments", arguments.is_null() ? json::object() : arguments}};
  auto result = transport_->Call(op.get(), "tools/call", params);
  if (!result) {
    // The kind must be read before the error is moved into the wrapper below. As in ListTools,
    // only the server's own error answer leaves the connection open.
    if (!errdefs::HasKind(result.error(), detail::kind::kRpc)) DropTransport();
    return std::unexpected(
        errdefs::Wrap(codes::kMcpToolFailed, T("mcp.tool_failed", name_), std::move(result).error()));
  }
  auto decoded = DecodeCallResult(*result);
  if (!decoded) {
    DropTransport();
    return std::unexpected(ProtocolError(name_, std::move(decoded).error()));
  }
  return std::move(*decoded);
}

}  // namespace pelk::mcp
