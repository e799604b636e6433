#pragma once
// Release archives for tests, written with libarchive.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::testing {

/// One member of a test archive.
struct ArchiveMember {
  std::string name;
  std::string content;
  std::size_t zeros = 0;  ///< this many zero bytes follow the content
  enum class Type { kFile, kDirectory, kSymlink } type = Type::kFile;
  std::string link_target;  ///< for kSymlink
};

/// A gzip-compressed tar archive (pax format) of `members`.
[[nodiscard]] std::string TarGz(const std::vector<ArchiveMember>& members);
/// The same tar archive without compression.
[[nodiscard]] std::string Tar(const std::vector<ArchiveMember>& members);
/// A zip archive of `members`.
[[nodiscard]] std::string Zip(const std::vector<ArchiveMember>& members);
/// The SHA-256 of `bytes` in lower-case hexadecimal.
[[nodiscard]] std::string Sha256(std::string_view bytes);

}  // namespace pelk::testing
