// Fuzz target for the shell-command analyser: the whole reader (lexer,
// grammar, program table) and the destructive-command test over one hostile
// command line. What it reports is shown to people and matched against
// permission rules, so every text it produces must be valid UTF-8, and a line
// it calls complex or destructive must say why.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "i18n/utf8.hpp"
#include "permissions/shell_analysis.hpp"

namespace {

// Relative redirection targets are looked up from here: nothing the input
// names can exist.
constexpr std::string_view kWorkdir = "/nonexistent/pelk-fuzz";

bool Valid(const pelk::permissions::ShellCommand& c) {
  return pelk::i18n::ValidUtf8(c.source) && pelk::i18n::ValidUtf8(c.literal) && pelk::i18n::ValidUtf8(c.normalized);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const pelk::permissions::ShellAnalysis a = pelk::permissions::AnalyzeShell(line, kWorkdir);
  for (const auto& c : a.commands) {
    if (!Valid(c)) __builtin_trap();
  }
  if ((a.complex || a.destructive) && a.reason.empty()) __builtin_trap();
  return 0;
}
