// Fuzz target for the server-sent-event reader: the input is split into pieces
// at arbitrary points (the first byte picks the piece size), so line splitting,
// partial lines and chunk decoding all see hostile data.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/sse.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t text_bytes = 0;
  pelk::api::StreamReader reader({.text = [&](std::string_view t) { text_bytes += t.size(); },
                                  .reasoning = [&](std::string_view t) { text_bytes += t.size(); }});
  for (std::size_t off = 0; off < input.size(); off += piece) {
    if (!reader.Feed(input.substr(off, piece))) break;
  }
  reader.Finish();
  auto turn = reader.TakeTurn();
  if (!reader.error() && text_bytes < turn.text.size()) __builtin_trap();  // text seen must match text kept
  return 0;
}
