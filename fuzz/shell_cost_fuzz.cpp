// Fuzz target for the shell-command analyser's cost: the input is a fragment
// of a command line, repeated to 64 KB, as an attacker would write `cd a;`
// or `>a` thousands of times. The analyser's time and memory are linear in
// the line's length, so a line of 64 KB must be read in well under a second
// even under the sanitizers; past a generous bound per byte the harness stops
// with a crash. libFuzzer's -rss_limit_mb catches memory that grows faster.
//
// The first byte chooses the reading (bash or POSIX sh); the rest is the
// fragment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "permissions/shell_analysis.hpp"

namespace {

constexpr std::size_t kLine = 64 * 1024;
// Microseconds per byte allowed: some hundred times what a byte costs in an
// optimised build, to leave room for the sanitizers and a loaded machine.
constexpr double kMicrosPerByte = 50;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 512) return 0;
  const auto dialect =
      (data[0] & 1) != 0 ? pelk::permissions::ShellDialect::kPosix : pelk::permissions::ShellDialect::kBash;
  const std::string_view fragment(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string line;
  line.reserve(kLine + fragment.size());
  while (line.size() < kLine) line += fragment;
  const auto start = std::chrono::steady_clock::now();
  const pelk::permissions::ShellAnalysis a = pelk::permissions::AnalyzeShell(line, "/nonexistent/pelk-fuzz", dialect);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (us > kMicrosPerByte * static_cast<double>(line.size())) __builtin_trap();
  if ((a.complex || a.destructive) && a.reason.empty()) __builtin_trap();
  return 0;
}
