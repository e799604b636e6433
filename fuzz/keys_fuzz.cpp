// Fuzz target for the terminal key decoder: the first byte picks where the
// input is split. The decoder promises that input may be split anywhere
// between calls, so the pieces must decode to exactly the events of the
// whole, and once flushed nothing may be left pending.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "ui/term/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  pelk::ui::term::Decoder whole;
  std::vector<pelk::ui::term::KeyEvent> at_once;
  whole.Feed(input, at_once);
  whole.Flush(at_once);
  if (whole.Pending()) __builtin_trap();

  pelk::ui::term::Decoder split;
  std::vector<pelk::ui::term::KeyEvent> in_pieces;
  for (std::size_t off = 0; off < input.size(); off += piece) split.Feed(input.substr(off, piece), in_pieces);
  split.Flush(in_pieces);
  if (split.Pending()) __builtin_trap();
  if (in_pieces != at_once) __builtin_trap();
  return 0;
}
