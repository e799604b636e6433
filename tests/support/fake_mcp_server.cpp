// A scripted MCP server on standard I/O for the client's tests. The first
// argument picks how it misbehaves:
//
//   ok                 a well-behaved server (tools: echo, env, hang, ping,
//                      sample, bad-version-request, exit, big-line, noschema)
//   version            answers initialize with another protocol version
//   no-tools           offers no tools capability
//   repeat-cursor      lists pages whose cursor comes back
//   paged              lists three good pages
//   many               lists 97 tools over two pages
//   no-tools-member    a tools/list page without "tools"
//   blank-name         a tool whose name is blanks
//   duplicate          two tools of the same name
//   array-schema       a tool whose schema type is "array"
//   clash              tools "a b", "a/b" and "c" (the first two look alike once sanitised)
//   count-N            N tools t0 … tN-1 on one page
//
// Tools of "ok": echo returns its arguments as text; env returns the
// environment, one entry a line; hang never answers, and its answer comes
// late, just before the answer to the next request; ping and sample send a
// request to the client first and return the client's answer as text;
// bad-version-request sends a request with version "1.0" and returns the
// answer; close-stdin closes standard input, answers and waits; bogus-id answers with an id never sent; exit ends the
// server without an answer; big-line writes a 5 MiB line instead of an answer. With FAKE_MCP_PID_FILE set, the server
// writes its process id there first; with FAKE_MCP_HANG_FILE set, hang creates that file once its call arrived.

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

extern char** environ;

namespace {

using nlohmann::json;

void Send(const json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Answer(const json& id, json result) { Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

json Text(const std::string& text) { return {{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }

json ToolsPage(const json& tools, const std::string& cursor = "") {
  json page = {{"tools", tools}};
  if (!cursor.empty()) page["nextCursor"] = cursor;
  return page;
}

json Named(const std::string& name) {
  return {{"name", name}, {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
}

// Sends a request to the client and returns the client's answer to it.
std::optional<json> AskClient(json request) {
  Send(request);
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_object() && !msg.contains("method") && msg.value("id", json()) == request["id"]) return msg;
  }
  return std::nullopt;
}

json List(const std::string& mode, const json& params) {
  std::string cursor = params.is_object() ? params.value("cursor", "") : "";
  if (mode == "repeat-cursor") return ToolsPage(json::array({Named(cursor.empty() ? "a" : "b")}), "again");
  if (mode == "paged") {
    if (cursor.empty()) return ToolsPage(json::array({Named("one")}), "p2");
    if (cursor == "p2") return ToolsPage(json::array({Named("two")}), "p3");
    return ToolsPage(json::array({Named("three")}));
  }
  if (mode == "many") {
    json tools = json::array();
    int from = cursor.empty() ? 0 : 50;
    int to = cursor.empty() ? 50 : 97;
    for (int i = from; i < to; ++i) tools.push_back(Named("t" + std::to_string(i)));
    return ToolsPage(tools, cursor.empty() ? "second" : "");
  }
  if (mode == "no-tools-member") return json::object();
  if (mode == "blank-name") return ToolsPage(json::array({Named("  ")}));
  if (mode == "duplicate") return ToolsPage(json::array({Named("x"), Named("x")}));
  if (mode == "clash") return ToolsPage(json::array({Named("a b"), Named("a/b"), Named("c")}));
  if (mode.starts_with("count-")) {
    json tools = json::array();
    for (int i = 0, n = std::stoi(mode.substr(6)); i < n; ++i) tools.push_back(Named("t" + std::to_string(i)));
    return ToolsPage(tools);
  }
  if (mode == "array-schema") return ToolsPage(json::array({{{"name", "x"}, {"inputSchema", {{"type", "array"}}}}}));
  return ToolsPage(json::array({Named("echo"), Named("env"), Named("hang"), {{"name", "noschema"}}}));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "ok";
  std::optional<json> late;  // the id of a call answered only with the next request
  std::string line;
  // Lots of standard error before anything else: the client must drain it.
  std::string noise(256 * 1024, 'e');
  if (const char* pid_file = std::getenv("FAKE_MCP_PID_FILE")) {
    if (FILE* f = std::fopen(pid_file, "w")) {
      std::fprintf(f, "%d", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  std::fwrite(noise.data(), 1, noise.size(), stderr);
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method")) continue;
    const std::string method = msg["method"];
    if (!msg.contains("id")) continue;
    const json id = msg["id"];
    if (late) {
      Answer(*late, Text("late"));
      late.reset();
    }
    if (method == "initialize") {
      json caps = mode == "no-tools" ? json{{"prompts", json::object()}} : json{{"tools", json::object()}};
      Answer(id, {{"protocolVersion", mode == "version" ? "2024-11-05" : "2025-06-18"},
                  {"capabilities", caps},
                  {"serverInfo", {{"name", "fake"}, {"version", "0.1"}}}});
    } else if (method == "tools/list") {
      Answer(id, List(mode, msg.value("params", json::object())));
    } else if (method == "tools/call") {
      const std::string tool = msg["params"]["name"];
      const json args = msg["params"].value("arguments", json::object());
      if (tool == "echo") {
        Answer(id, Text(args.dump()));
      } else if (tool == "env") {
        std::string all;
        for (char** e = environ; *e != nullptr; ++e) all += std::string(*e) + "\n";
        Answer(id, Text(all));
      } else if (tool == "hang") {
        late = id;
        if (const char* mark = std::getenv("FAKE_MCP_HANG_FILE")) std::fclose(std::fopen(mark, "w"));
      } else if (tool == "ping" || tool == "sample" || tool == "bad-version-request") {
        json request = {{"jsonrpc", tool == "bad-version-request" ? "1.0" : "2.0"}, {"id", "srv-" + tool}};
        request["method"] = tool == "ping" ? "ping" : tool == "sample" ? "sampling/createMessage" : "ping";
        // A notification first: the client must ignore it.
        Send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
        auto answer = AskClient(request);
        if (!answer) return 1;
        Answer(id, Text(answer->dump()));
      } else if (tool == "close-stdin") {
        // Closed before the answer, so the client's next write meets a pipe
        // without a reader.
        ::close(0);
        Answer(id, Text("closed"));
        for (;;) ::pause();
      } else if (tool == "bogus-id") {
        Answer(9999, Text("not yours"));
      } else if (tool == "exit") {
        return 0;
      } else if (tool == "big-line") {
        std::string big =
            "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}\n";
        std::fwrite(big.data(), 1, big.size(), stdout);
        std::fflush(stdout);
      } else {
        Answer(id,
               {{"content", json::array({{{"type", "text"}, {"text", "unknown tool " + tool}}})}, {"isError", true}});
      }
    } else {
      Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
