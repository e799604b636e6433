#pragma once
// Owned file descriptors, and bounded reads from them.

#include <cstddef>
#include <stop_token>
#include <string>

#include "errdefs/errdefs.hpp"

namespace pelk::platform {

/// An owned file descriptor, closed when the owner goes. Move-only.
class Fd {
 public:
  Fd() = default;
  /// Takes ownership of `fd` (-1: none).
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  /// The descriptor, still owned; -1 when none.
  [[nodiscard]] int get() const { return fd_; }
  /// True when a descriptor is owned.
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership: the caller closes the returned descriptor.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the owned descriptor, if any, and takes ownership of `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Appends what `fd` yields to `out` until end of file or until `limit` bytes
/// were appended, whichever comes first; a caller that must tell an over-long
/// input asks for one byte more than it accepts. Capacity `out` already has
/// is filled first (reserve the expected size to read a file in one call).
/// Interrupted reads are retried; `stop` is checked before every read. On
/// failure `out` keeps what was read. Errors: the errno of read (EAGAIN for a
/// non-blocking descriptor with nothing to read yet: whether that ends the
/// input is the caller's choice); kind kCancelled when `stop` fired.
[[nodiscard]] Result<void> ReadBoundedInto(int fd, std::size_t limit, std::string& out, std::stop_token stop = {});

/// ReadBoundedInto into a new string; the same errors.
[[nodiscard]] Result<std::string> ReadBounded(int fd, std::size_t limit, std::stop_token stop = {});

}  // namespace pelk::platform
