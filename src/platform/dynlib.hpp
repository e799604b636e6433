#pragma once
// Shared libraries loaded on first use, so that start-up does not pay for a
// library (and its dependency tree) that a run may never need.

#include <string>

namespace pelk::platform {

/// A library opened with dlopen and kept for the life of the process.
class SharedLibrary {
 public:
  /// Opens `name` (a soname such as "libcurl.so.4"); check ok() afterwards.
  explicit SharedLibrary(const char* name);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  [[nodiscard]] bool ok() const { return handle_ != nullptr; }
  /// Why opening failed; empty when it worked.
  [[nodiscard]] const std::string& error() const { return error_; }
  /// The address of `symbol`, or nullptr.
  [[nodiscard]] void* Symbol(const char* symbol) const;

 private:
  void* handle_ = nullptr;  // never closed: code from it may still run at exit
  std::string error_;
};

/// Points `out` at `symbol` of `lib`; false when the library lacks it.
template <typename F>
bool Bind(const SharedLibrary& lib, const char* symbol, F& out) {
  out = reinterpret_cast<F>(lib.Symbol(symbol));
  return out != nullptr;
}

}  // namespace pelk::platform
