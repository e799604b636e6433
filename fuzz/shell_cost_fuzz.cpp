// Fuzz target for the shell-command analyser's cost: the input is a fragment
// of a command line, repeated to 64 KB, as an attacker would write `cd a;`
// or `>a` thousands of times. The analyser's time and memory are linear in
// the line's length, so a line of 64 KB is read in well under a second even
// under the sanitizers: libFuzzer's time-out per input (scripts/fuzz sets
// it) catches a line that costs more than linear time, its -rss_limit_mb
// memory that grows faster. The time itself is measured by the benchmark,
// never asserted here, where the replay of the corpus is a test.
//
// The first byte chooses the reading (bash or POSIX sh); the rest is the
// fragment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "permissions/shell_analysis.hpp"

namespace {

constexpr std::size_t kLine = std::size_t{64} * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 512) return 0;
  const auto dialect =
      (data[0] & 1) != 0 ? pelk::permissions::ShellDialect::kPosix : pelk::permissions::ShellDialect::kBash;
  const std::string_view fragment(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string line;
  line.reserve(kLine + fragment.size());
  while (line.size() < kLine) line += fragment;
  const pelk::permissions::ShellAnalysis a = pelk::permissions::AnalyzeShell(line, "/nonexistent/pelk-fuzz", dialect);
  if ((a.complex || a.destructive) && a.reason.empty()) __builtin_trap();
  return 0;
}
