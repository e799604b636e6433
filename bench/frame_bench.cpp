// Times full-screen frames and prints the figures; nothing is asserted.
//
// A frame is the view of the model plus the line diff against the previous
// frame, as the interface loop does it, at 120x40. Transcripts of 10, 1,000
// and 5,000 blocks: user requests, answers with prose, code and tables, and
// tool blocks with 30-line diff previews. Measured while a new answer streams
// in 20-byte chunks, after resizes, and on ticks of a running tool; bytes
// written per frame beside the times. Anchor: the same frames rendered
// without the frame cache (every block drawn again for every frame).
//
//   pelk_frame_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/tui/view.hpp"
#include "ui/ansi.hpp"
#include "ui/term/program.hpp"

namespace {

using pelk::cli::tui::Block;
using pelk::cli::tui::BlockKind;
using pelk::cli::tui::Clock;
using pelk::cli::tui::FrameCache;
using pelk::cli::tui::State;

constexpr int kWidth = 120, kHeight = 40;
constexpr std::size_t kChunk = 20;

struct Stats {
  double median = 0, p99 = 0;
};

Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t p = std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1);
  return {v[v.size() / 2], v[p]};
}

class Writer {
 public:
  explicit Writer(unsigned seed) : rng_(seed) {}

  std::string Words(int n) {
    static const char* const kWords[] = {"the",          "function",    "returns", "a",       "value",
                                         "when",         "called",      "with",    "`span`",  "buffer",
                                         "**note**",     "*carefully*", "file",    "request", "é",
                                         "\u4e2d\u6587", "`--flag`",    "test",    "module",  "error"};
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? " " : "") + std::string(kWords[rng_() % std::size(kWords)]);
    return out;
  }

  std::string Answer(std::size_t target) {
    std::string out;
    while (out.size() < target) {
      switch (rng_() % 6) {
        case 0:
          out += "## " + Words(4) + "\n\n";
          break;
        case 1:
          out += "```cpp\n";
          for (int i = 0, n = 3 + static_cast<int>(rng_() % 8); i < n; ++i) {
            out += "  if (value_" + std::to_string(i) + " > limit) return Result(value);\n";
          }
          out += "```\n\n";
          break;
        case 2:
          out += "| Name | Kind | Default |\n|:--|:-:|--:|\n";
          for (int i = 0, n = 3 + static_cast<int>(rng_() % 4); i < n; ++i) {
            out += "| `opt" + std::to_string(i) + "` | string | " + Words(3) + " |\n";
          }
          out += "\n";
          break;
        default:
          out += Words(30 + static_cast<int>(rng_() % 40)) + "\n\n";
          break;
      }
    }
    return out;
  }

  std::string Diff() {
    std::string out = "--- a/src/file.cpp\n+++ b/src/file.cpp\n@@ -10,28 +10,28 @@\n";
    for (int i = 0; i < 27; ++i) out += (i % 3 == 0 ? "-" : i % 3 == 1 ? "+" : " ") + Words(8) + "\n";
    return out;
  }

  unsigned Next() { return rng_(); }

 private:
  std::mt19937 rng_;
};

State Transcript(std::size_t blocks, Writer& w, std::uint64_t& revision) {
  State s;
  s.width = kWidth;
  s.height = kHeight;
  s.workspace = "/src/project";
  s.branch = "main";
  s.status = {.model = "model-large", .effort = "medium", .mode = "ask", .total_tokens = 123456};
  s.styler = pelk::theme::Styler(pelk::theme::Must("limestone"), pelk::theme::Profile::kTrueColor, true);
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < blocks; ++i) {
    Block b;
    switch (i % 3) {
      case 0:
        b = Block{.kind = BlockKind::kUser, .text = w.Words(20)};
        break;
      case 1:
        b = Block{.kind = BlockKind::kAssistant, .text = w.Answer(1000 + w.Next() % 2000), .markdown = true};
        break;
      default:
        b = Block{.kind = BlockKind::kTool,
                  .name = "edit_file",
                  .summary = "src/file.cpp",
                  .preview = w.Diff(),
                  .result = "1 edit",
                  .state = "done",
                  .started = t0,
                  .finished = t0 + std::chrono::milliseconds(340)};
        break;
    }
    b.revision = ++revision;
    s.blocks.push_back(std::move(b));
  }
  return s;
}

// One frame as the loop draws it: the view, then the diff.
struct Drawer {
  std::function<std::string(const State&, Clock::time_point)> view;
  pelk::ui::term::Renderer renderer;
  std::vector<double> millis;
  std::vector<double> bytes;

  // `now` is the time the frame shows; a tick passes its own.
  void Draw(const State& s, std::optional<Clock::time_point> now = std::nullopt) {
    const auto start = Clock::now();
    const std::string out = renderer.Render(view(s, now.value_or(start)), s.height);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    bytes.push_back(static_cast<double>(out.size()));
  }
};

// The streaming, resize and tick scenarios for one drawer; at most `frames`
// frames each (the anchor is slow at length).
struct Figures {
  Stats stream, stream_bytes, resize, tick, tick_bytes;
  std::size_t stream_frames = 0, resize_frames = 0;
};

Figures Run(std::size_t blocks, bool cached, std::size_t frames) {
  Writer w(7);
  std::uint64_t revision = 0;
  State s = Transcript(blocks, w, revision);
  FrameCache cache;
  Drawer d;
  if (cached) {
    d.view = [&cache](const State& st, Clock::time_point now) { return cache.Frame(st, now); };
  } else {
    d.view = [](const State& st, Clock::time_point now) { return pelk::cli::tui::RenderFrame(st, now); };
  }
  Figures f;
  d.Draw(s);  // the first frame draws everything

  // A new answer streams in.
  const std::string answer = w.Answer(6000);
  s.blocks.push_back(Block{.kind = BlockKind::kAssistant, .revision = ++revision});
  s.streaming = {{"", s.blocks.size() - 1}};
  d.millis.clear();
  d.bytes.clear();
  for (std::size_t at = 0; at < answer.size() && d.millis.size() < frames; at += kChunk) {
    s.blocks.back().text += answer.substr(at, kChunk);
    s.blocks.back().revision = ++revision;
    d.Draw(s);
  }
  f.stream = Summarise(d.millis);
  f.stream_bytes = Summarise(d.bytes);
  f.stream_frames = d.millis.size();
  s.blocks.back().markdown = true;
  s.blocks.back().revision = ++revision;
  s.streaming.clear();
  d.Draw(s);

  // Resizes: the loop forgets the last frame and draws the whole screen.
  d.millis.clear();
  for (std::size_t i = 0; i < std::min<std::size_t>(frames, 40); ++i) {
    s.width = i % 2 == 0 ? kWidth - 20 : kWidth;
    d.renderer.Invalidate();
    d.Draw(s);
  }
  f.resize = Summarise(d.millis);
  f.resize_frames = d.millis.size();

  // Ticks of a running tool: only its time moves.
  s.blocks.push_back(Block{.kind = BlockKind::kTool,
                           .name = "shell",
                           .summary = "make -j2",
                           .preview = w.Diff(),
                           .state = "running",
                           .started = Clock::now(),
                           .revision = ++revision});
  d.Draw(s);
  d.millis.clear();
  d.bytes.clear();
  const Clock::time_point started = s.blocks.back().started;
  for (std::size_t i = 0; i < std::min<std::size_t>(frames, 100); ++i) {
    d.Draw(s, started + std::chrono::milliseconds(100 * (i + 1)));
  }
  f.tick = Summarise(d.millis);
  f.tick_bytes = Summarise(d.bytes);
  return f;
}

}  // namespace

int main() {
  pelk::ui::SetColor(true);
  std::printf(
      "frame = View + line diff at %dx%d; times in ms and bytes written (median / p99); anchor: no frame cache\n"
      "(the anchor draws the same frames, so writes the same bytes; it runs only 12 frames per scenario from 1,000 "
      "blocks)\n\n",
      kWidth, kHeight);
  std::printf("%-7s %-9s %17s %17s %17s %15s %13s\n", "blocks", "", "streaming", "after resize", "tool tick",
              "bytes/chunk", "bytes/tick");
  for (std::size_t blocks : {10u, 1000u, 5000u}) {
    const Figures ours = Run(blocks, true, 1000);
    // Drawing everything every frame is slow at length: fewer frames there.
    const Figures anchor = Run(blocks, false, blocks >= 1000 ? 12 : 1000);
    auto row = [&](const char* name, const Figures& f) {
      std::printf("%-7zu %-9s %8.3f / %6.3f %8.3f / %6.3f %8.3f / %6.3f %7.0f / %5.0f %6.0f / %5.0f\n", blocks, name,
                  f.stream.median, f.stream.p99, f.resize.median, f.resize.p99, f.tick.median, f.tick.p99,
                  f.stream_bytes.median, f.stream_bytes.p99, f.tick_bytes.median, f.tick_bytes.p99);
    };
    row("cached", ours);
    row("anchor", anchor);
    std::printf("%-7s %-9s %16.1fx %16.1fx %16.1fx   (anchor / cached, medians; %zu and %zu streamed frames)\n\n", "",
                "ratio", anchor.stream.median / ours.stream.median, anchor.resize.median / ours.resize.median,
                anchor.tick.median / ours.tick.median, ours.stream_frames, anchor.stream_frames);
  }
  return 0;
}
