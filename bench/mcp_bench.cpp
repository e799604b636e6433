// Sequential echo calls to server-everything over standard I/O and over HTTP:
// calls per second and median latency of our client, beside the SDK's own
// TypeScript client making the same calls in the same run (its figures are
// the anchor of the ratios).
//
//   pelk_mcp_bench [CALLS]   (default 1000)

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mcp/rpc.hpp"
#include "support/mcp_servers.hpp"
#include "support/process.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace t = pelk::testing;

// A non-empty error marks a failed run. The two numbers then stay at zero and must not be used in
// a ratio.
struct Figures {
  double calls_per_s = 0;
  double median_ms = 0;
  std::string error;
};

// Makes the calls one after another on a single client, so each latency is one full round trip.
// The first failed call, warm-up or timed, ends the run with its error text and no figures.
Figures Ours(pelk::mcp::ServerConfig config, int calls) {
  Figures f;
  pelk::mcp::Client client("everything", std::move(config), t::McpTestDir());
  auto echo = [&](const std::string& message) { return client.CallTool({}, "echo", json{{"message", message}}); };
  // These calls go untimed, so that costs borne only by the first calls stay out of both figures.
  for (int i = 0; i < 20; ++i) {
    if (auto r = echo("warm-up"); !r) {
      f.error = r.error().text();
      return f;
    }
  }
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(calls));
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    if (auto r = echo("call " + std::to_string(i)); !r) {
      f.error = r.error().text();
      return f;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  f.calls_per_s = calls / seconds;
  // For an even count this takes the upper of the two middle values: 1000 calls give index 500,
  // the 501st smallest. It needs at least one latency, which main ensures by raising the count to
  // 1.
  f.median_ms = latencies[latencies.size() / 2];
  return f;
}

// Runs the benchmark script under node in a child process and reads its figures from the JSON on
// its standard output. The target is the server's script path for stdio and its URL for http.
Figures Sdk(const std::string& transport, const std::string& target, int calls) {
  Figures f;
  auto r = t::RunProcess(
      {.argv = {*t::NodeProgram(), PELK_SDK_BENCH_SCRIPT, t::McpTestDir(), transport, std::to_string(calls), target},
       .env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/tmp"}},
       .cwd = t::McpTestDir(),
       .timeout = std::chrono::minutes(5)});
  try {
    // The exit status is not tested by itself: output that is not JSON, or that lacks either key,
    // throws, and the handler then reports the status and standard error.
    json j = json::parse(r.out);
    f.calls_per_s = j.at("calls_per_s");
    f.median_ms = j.at("median_ms");
  } catch (const std::exception&) {
    f.error = "the SDK client failed (status " + std::to_string(r.status) + "): " + r.err;
  }
  return f;
}

void Print(const char* transport, const Figures& ours, const Figures& sdk) {
  auto row = [&](const char* who, const Figures& f) {
    if (!f.error.empty()) {
      std::printf("%-6s %-18s failed: %s\n", transport, who, f.error.c_str());
    } else {
      std::printf("%-6s %-18s %9.0f calls/s   median %7.3f ms\n", transport, who, f.calls_per_s, f.median_ms);
    }
  };
  row("pelk", ours);
  row("SDK client (node)", sdk);
  // A failed side holds zeros, so ratios are printed only when both succeeded. With 2000 against
  // 1000 calls/s and 0.5 against 1.0 ms the line shows 2.00x and 0.50x: above 1 is better for the
  // first, below 1 for the second.
  if (ours.error.empty() && sdk.error.empty()) {
    std::printf("%-6s ratio pelk/SDK     %9.2fx calls/s   %6.2fx median latency\n", transport,
                ours.calls_per_s / sdk.calls_per_s, ours.median_ms / sdk.median_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which becomes one call.
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  if (auto missing = t::McpServersMissing()) {
    std::printf("skipped: %s\n", missing->c_str());
    return 0;
  }
  const std::string everything = t::McpPackageFile("server-everything/dist/index.js");
  std::printf("%d sequential echo calls each, after 20 warm-up calls\n", calls);

  Figures stdio_ours = Ours({.command = *t::NodeProgram(), .args = {everything, "stdio"}}, calls);
  Figures stdio_sdk = Sdk("stdio", everything, calls);
  Print("stdio", stdio_ours, stdio_sdk);

  std::string error;
  // Both HTTP clients talk to this one server, which has to outlive the two runs below.
  auto server = t::NodeHttpServer::Start(everything, {"streamableHttp"}, &error);
  if (!server) {
    std::printf("http   the server did not start: %s\n", error.c_str());
    return 1;
  }
  Figures http_ours = Ours({.url = server->Url("/mcp")}, calls);
  Figures http_sdk = Sdk("http", server->Url("/mcp"), calls);
  Print("http", http_ours, http_sdk);
  return 0;
}
