// Stream ingest: a recorded stream of realistic chunks (text deltas and tool-call
// argument deltas) through the reader and turn assembly.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

#include "api/sse.hpp"

namespace {

using nlohmann::json;

// One recorded stream. The count covers the data events only; the closing [DONE] line is in the
// bytes but not in the count.
struct Recording {
  std::string bytes;
  std::size_t chunks = 0;
};

// About `target` bytes of events: mostly short text deltas, with runs of
// tool-call argument deltas, in pieces of network-like sizes. Fixed seed.
const Recording& RecordedStream(std::size_t target) {
  // The library may enter the benchmark function several times while it settles the iteration
  // count, so the stream is built once per target. Map nodes do not move, so the returned
  // reference stays valid.
  static std::map<std::size_t, Recording> cache;
  auto [it, fresh] = cache.try_emplace(target);
  if (!fresh) return it->second;
  Recording& rec = it->second;
  std::mt19937 rng(42);
  const char* words[] = {"the ",      "function ", "returns ",          "a ", "value ",        "when ",
                         "called ",   "with ",     "std::string_view ", "é ", "\u4e2d\u6587 ", "`code` ",
                         "**bold** ", "\n"};
  int call = 0;
  while (rec.bytes.size() < target) {
    // On average ten draws give nine single text events and one run of twenty argument events.
    if (rng() % 10 == 0) {
      for (int i = 0; i < 20; ++i) {
        json delta = {{"index", call}, {"function", {{"arguments", "{\\\"path\\\": \\\"src/x.cpp\\\", "}}}};
        // Only the first delta of a run carries the id and the name; the other nineteen are tied
        // to it by index alone.
        if (i == 0) delta["id"] = "call_" + std::to_string(call), delta["function"]["name"] = "read_file";
        rec.bytes += "data: " + json{{"choices", {{{"delta", {{"tool_calls", {delta}}}}}}}}.dump() + "\n\n";
        ++rec.chunks;
      }
      ++call;
    } else {
      std::string text;
      for (int i = 0; i < 4; ++i) text += words[rng() % std::size(words)];
      rec.bytes += "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
      ++rec.chunks;
    }
  }
  rec.bytes += "data: [DONE]\n\n";
  return rec;
}

void BM_StreamIngest(benchmark::State& state) {
  const Recording& rec = RecordedStream(50u << 20);
  const std::size_t piece = 1400;  // about one TCP segment
  for (auto _ : state) {
    std::size_t streamed = 0;
    pelk::api::StreamReader reader({.text = [&](std::string_view t) { streamed += t.size(); }});
    std::string_view all = rec.bytes;
    // Pieces ignore event boundaries, so the reader has to join split lines. At 52,428,800 bytes
    // that is 37,450 calls, the last one short. A false from Feed ends the loop early, and the
    // error check below reports a failure.
    for (std::size_t off = 0; off < all.size() && reader.Feed(all.substr(off, piece)); off += piece) {
    }
    reader.Finish();
    auto turn = reader.TakeTurn();
    benchmark::DoNotOptimize(turn);
    if (reader.error()) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.bytes.size()));
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rec.chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamIngest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
