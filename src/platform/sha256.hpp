#pragma once
// SHA-256 digests as the text the rest of the program keys files and
// checks downloads by.

#include <string>
#include <string_view>

namespace pelk::platform {

/// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits. Aborts only
/// when libcrypto lacks SHA-256, which means a broken installation.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

}  // namespace pelk::platform
