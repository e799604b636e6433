// A small MCP client for the conformance suite's client scenarios: connects
// to the HTTP server named by the last argument, lists its tools and calls
// each one with arguments made from its input schema. Exits 0 when every
// step succeeded.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mcp/rpc.hpp"
#include "proctree/deadline.hpp"

namespace {

using nlohmann::json;

// A value of the schema's type, for every property the schema names.
json ArgumentsFor(const json& schema) {
  json args = json::object();
  if (!schema.contains("properties") || !schema["properties"].is_object()) return args;
  for (const auto& [name, prop] : schema["properties"].items()) {
    std::string type = prop.is_object() ? prop.value("type", "string") : "string";
    if (type == "number" || type == "integer") {
      args[name] = static_cast<int>(args.size()) + 2;
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "object") {
      args[name] = json::object();
    } else if (type == "array") {
      args[name] = json::array();
    } else {
      args[name] = "probe";
    }
  }
  return args;
}

int Fail(const pelk::Error& e) {
  std::string text = e.text();
  for (const pelk::Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) text += " / " + c->message;
  std::fprintf(stderr, "probe: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pelk_mcp_probe URL\n");
    return 2;
  }
  pelk::proctree::Deadline deadline({}, std::chrono::seconds(30));
  pelk::mcp::Client client("conformance", {.url = argv[argc - 1]}, std::filesystem::current_path().string());
  auto tools = client.ListTools(deadline.token());
  if (!tools) return Fail(tools.error());
  std::printf("server %s: %zu tools\n", client.ServerInfo().c_str(), tools->size());
  for (const auto& tool : *tools) {
    json args = ArgumentsFor(json::parse(tool.input_schema));
    auto result = client.CallTool(deadline.token(), tool.name, args);
    if (!result) return Fail(result.error());
    std::printf("%s(%s):", tool.name.c_str(), args.dump().c_str());
    for (const auto& block : result->content) std::printf(" %s", block.text.c_str());
    std::printf("%s\n", result->is_error ? " [error]" : "");
    if (result->is_error) return 1;
  }
  return client.Close() ? 0 : 1;
}
