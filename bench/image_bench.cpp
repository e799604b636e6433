// Preparing an image attachment: a 4000×3000 JPEG photograph and a
// 4000×3000 PNG screenshot read from the workspace, decoded, scaled to
// 2048 on the longer side, encoded again and put in base64, against the
// anchor of a plain read and base64 of the same file. Prints the times
// (median of RUNS) and the sizes that would be uploaded.
//
//   pelk_image_bench [RUNS]

#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/workspace.hpp"
#include "vision/codec.hpp"
#include "vision/image.hpp"
#include "vision/resample.hpp"
#include "vision/vision.hpp"

namespace {

namespace fs = std::filesystem;
namespace vision = pelk::vision;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 4000, kHeight = 3000;

// Needs at least one sample, which main ensures by raising RUNS to 1. Of the default 7 the fourth
// smallest is taken.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The clock counts the calling thread alone, so work done on other threads would show in the wall
// time but not here. A reading of 2 s and 500,000,000 ns gives 2500.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time, medians of `runs`: on a shared machine the CPU time is
// the steadier figure.
struct Times {
  double wall = 0, cpu = 0;
};

// Runs f `runs` times and keeps what the last run stored through its captures. The two medians are
// taken separately, so they may come from different runs.
Times TimeMs(int runs, const std::function<void()>& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    // The CPU clock is read inside the wall clock's span, so its own small cost falls on the wall
    // time.
    const double c0 = CpuMs();
    f();
    cpu.push_back(CpuMs() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {Median(wall), Median(cpu)};
}

// Smooth light and shade with sensor-like noise: what a camera produces.
vision::Pixels Photo() {
  // Three bytes a pixel, rows packed without padding: 36,000,000 bytes.
  vision::Pixels p{kWidth, kHeight, 3, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 3)};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = p.data.data() + (std::size_t(y) * kWidth + x) * 3;
      // Brightness rises to the right and downwards, from 0 to 159 + 59 = 218.
      const int base = (x * 160 / kWidth) + (y * 60 / kHeight);
      // The clamp comes before the cast: at the brightest corner 218 + 40 + 6 = 264 becomes 255,
      // where the cast alone would wrap it to 8.
      px[0] = static_cast<std::uint8_t>(std::clamp(base + 40 + noise(rng), 0, 255));
      // Patches of 300 by 200 pixels alternate by 30 levels, which puts hard edges into the smooth
      // picture.
      px[1] = static_cast<std::uint8_t>(std::clamp(base + 20 + ((x / 300 + y / 200) % 2) * 30 + noise(rng), 0, 255));
      px[2] = static_cast<std::uint8_t>(std::clamp(200 - base / 2 + noise(rng), 0, 255));
    }
  }
  return p;
}

// Flat panels and lines of "text": what a screenshot of an editor holds.
vision::Pixels Screenshot() {
  vision::Pixels p{kWidth, kHeight, 3, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 3, 0)};
  std::mt19937 rng(11);
  std::bernoulli_distribution ink(0.35);
  for (int y = 0; y < kHeight; ++y) {
    // Lines of text are 24 rows apart and 12 rows high: rows 6 to 17 of each 24 can hold ink.
    const bool text_row = (y % 24) >= 6 && (y % 24) < 18;
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = p.data.data() + (std::size_t(y) * kWidth + x) * 3;
      const bool sidebar = x < 600;
      std::uint8_t bg = sidebar ? 37 : 30;
      // In each band of 900 columns, 41 to 699 can hold text, so x = 1000 can and x = 800 cannot.
      // The random draw comes last and is made only there, with about a third of those pixels
      // inked.
      const bool glyph = text_row && (x % 900) > 40 && (x % 900) < 700 && ink(rng);
      px[0] = glyph ? 220 : bg;
      px[1] = glyph ? 200 : bg;
      px[2] = glyph ? 160 : static_cast<std::uint8_t>(bg + 6);
    }
  }
  return p;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Encodes the pixels once to a file in the workspace, then times the anchor, each stage alone and
// the whole preparation on that file. Each stage takes the result that the stage before it left
// behind.
void Report(const char* label, vision::Format format, const vision::Pixels& pixels, const std::string& dir,
            const pelk::tools::Workspace& ws, int runs) {
  // PreparePath gets the bare name and ReadAll the full path. Both mean the same file only because
  // main passes the workspace's root as dir.
  const std::string name = std::string(label) + (format == vision::Format::kJpeg ? ".jpg" : ".png");
  const std::string path = dir + "/" + name;
  {
    auto encoded = vision::Encode(format, pixels, format != vision::Format::kJpeg);
    if (!encoded) {
      std::fprintf(stderr, "encode: %s\n", encoded.error().text().c_str());
      std::exit(1);
    }
    std::ofstream(path, std::ios::binary) << *encoded;
  }
  const std::string bytes = ReadAll(path);

  std::size_t anchor_size = 0;
  // The file is read again in each run, since reading is part of the anchor.
  const Times anchor = TimeMs(runs, [&] { anchor_size = vision::detail::Base64(ReadAll(path)).size(); });

  vision::Pixels decoded;
  const Times decode = TimeMs(runs, [&] { decoded = vision::Decode(format, bytes, vision::kLongestSide).value(); });
  // With the limit of 2048 that the header names, 4000×3000 becomes 2048×1536.
  const auto [tw, th] = vision::FitWithin(kWidth, kHeight, vision::kLongestSide);
  vision::Pixels scaled;
  const Times scale = TimeMs(runs, [&] { scaled = vision::AreaAverage(decoded, tw, th); });
  std::string reencoded;
  const Times encode = TimeMs(runs, [&] { reencoded = vision::Encode(format, scaled, true).value(); });

  std::size_t url_size = 0;
  // Goes through the real entry point from the file's name on and uses nothing from the stages
  // timed above.
  const Times whole = TimeMs(runs, [&] {
    auto a = vision::detail::PreparePath(name, ws);
    if (!a) {
      std::fprintf(stderr, "prepare: %s\n", a.error().text().c_str());
      std::exit(1);
    }
    url_size = a->data_url.size();
  });

  std::printf("%-10s %s  file %7.2f MB\n", label, std::string(vision::MimeOf(format)).c_str(),
              static_cast<double>(bytes.size()) / 1e6);
  std::printf("  anchor: read + base64 of the file          %7.1f ms (cpu %6.1f)   upload %5.2f MB\n", anchor.wall,
              anchor.cpu, static_cast<double>(anchor_size) / 1e6);
  // The ratio compares CPU times, not wall times. The upload size is that of the whole data URL,
  // while the anchor's is base64 alone.
  std::printf(
      "  prepared: read, decode, scale, encode, b64 %7.1f ms (cpu %6.1f)   upload %5.2f MB (%dx%d)   "
      "ratio %.1fx\n",
      whole.wall, whole.cpu, static_cast<double>(url_size) / 1e6, tw, th, whole.cpu / anchor.cpu);
  // Shows the size that Decode returned, as it is told the limit and the area average starts from
  // its result.
  std::printf("    cpu: decode %.1f ms (at %dx%d), area average %.1f ms, encode %.1f ms\n", decode.cpu, decoded.width,
              decoded.height, scale.cpu, encode.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number, zero and negative counts become one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // The process id keeps two benches running at once out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("pelk-image-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto ws = pelk::tools::NewWorkspace(dir.native(), false);
  if (!ws) {
    std::fprintf(stderr, "workspace: %s\n", ws.error().text().c_str());
    return 1;
  }
  Report("photo", vision::Format::kJpeg, Photo(), ws->root, *ws, runs);
  Report("screenshot", vision::Format::kPng, Screenshot(), ws->root, *ws, runs);
  // With an error code the removal does not throw, so a failed clean-up does not spoil a finished
  // run.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
