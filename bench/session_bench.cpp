// The cost of one session save as the conversation grows: time per save and
// bytes written per save, for conversations with realistic tool output.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "session/session.hpp"

namespace {

// Builds n messages, the system prompt included, then repeats user, assistant, tool. The fixed
// seed gives the same text in each run, so timings stay comparable. For n = 10 there are three of
// each after the system prompt.
std::vector<pelk::protocol::Message> Conversation(int n) {
  std::mt19937 rng(1);
  std::vector<pelk::protocol::Message> m = {{.role = "system", .content = std::string(6000, 's')}};
  for (int i = 1; i < n; ++i) {
    switch (i % 3) {
      case 1:
        m.push_back({.role = "user", .content = "please look at src/file" + std::to_string(i) + ".cpp"});
        break;
      case 2:
        m.push_back(
            {.role = "assistant",
             .tool_calls = {{"call" + std::to_string(i), "function", {"read_file", R"({"path":"src/x.cpp"})"}}}});
        break;
      default: {
        // Tool output: source-like lines, 200 B to 8 KiB.
        std::string out;
        std::size_t size = 200 + rng() % 8000;
        while (out.size() < size) out += "  int value = compute(\"text\", " + std::to_string(rng() % 1000) + ");\n";
        // A tool result carries the id of the assistant call just before it: message 3 answers
        // "call2".
        m.push_back({.role = "tool", .content = out, .tool_call_id = "call" + std::to_string(i - 1)});
      }
    }
  }
  return m;
}

// The conversation is built before the loop, so only Save is timed. Each iteration saves the same
// messages to the same store.
void BM_SessionSave(benchmark::State& state) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/pelk-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  pelk::session::Store store(dir, "/bench/workspace");
  auto messages = Conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!store.Save("/bench/workspace", messages)) state.SkipWithError("save failed");
  }
  // The file's size after the last save stands for the bytes of each save, and the throughput is
  // worked out from it.
  auto bytes = std::filesystem::file_size(store.file());
  state.counters["bytes/save"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionSave)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
