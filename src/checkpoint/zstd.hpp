#pragma once
// Internal to pelk_checkpoint: zstd, loaded when the first checkpoint is
// taken, so that start-up and runs without checkpoints do not load it.

#include <cstdint>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::checkpoint::detail {

/// A compressor kept across calls (its tables are reused). Not thread-safe.
class Compressor {
 public:
  Compressor() = default;
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  /// Compresses `data` to the descriptor `fd`, in pieces of a fixed size.
  [[nodiscard]] Result<std::uint64_t> CompressTo(int fd, std::string_view data);

 private:
  void* ctx_ = nullptr;
};

/// The content of one compressed frame, at most `limit` bytes once
/// decompressed; a damaged or larger frame is an error.
[[nodiscard]] Result<std::string> Decompress(std::string_view frame, std::uint64_t limit);

}  // namespace pelk::checkpoint::detail
