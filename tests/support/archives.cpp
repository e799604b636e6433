/*
 * Builds small tar and zip archives in memory and hashes bytes, so a test can make an archive and
 * its checksum without touching the disk. The three public builders differ only in the Kind they
 * hand to Write, which sets format and filter first, then opens the output, then writes a header
 * and any data per member. libarchive passes finished bytes to Append, which grows the string that
 * Write returns. Failures surface as exceptions through Check.
 */
#include "support/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace pelk::testing {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Warnings pass, since libarchive's codes get more negative with severity; only failed and fatal
// results throw.
void Check(archive* a, int status) {
  if (status < ARCHIVE_WARN) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}

// Returning the full size tells libarchive that the whole block was consumed.
la_ssize_t Append(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

enum class Kind { kTarGz, kTar, kZip };

std::string Write(const std::vector<ArchiveMember>& members, Kind kind) {
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  if (kind == Kind::kZip) {
    Check(a.get(), archive_write_set_format_zip(a.get()));
  } else {
    Check(a.get(), archive_write_set_format_pax_restricted(a.get()));
  }
  if (kind == Kind::kTarGz) {
    Check(a.get(), archive_write_add_filter_gzip(a.get()));
    Check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1"));
  }
  // Whole blocks would pad a small archive to 10 KiB; bytes are enough.
  Check(a.get(), archive_write_set_bytes_per_block(a.get(), 1));
  std::string out;
  Check(a.get(), archive_write_open(a.get(), &out, nullptr, &Append, nullptr));
  for (const ArchiveMember& m : members) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), m.name.c_str());
    archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
    switch (m.type) {
      case ArchiveMember::Type::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0755);
        // The size goes into the header before any data, so it must equal what the two writes
        // below add up to: 3 content bytes and 5 zeros declare 8.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size() + m.zeros));
        break;
      case ArchiveMember::Type::kDirectory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case ArchiveMember::Type::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), m.link_target.c_str());
        break;
    }
    Check(a.get(), archive_write_header(a.get(), e.get()));
    if (m.type != ArchiveMember::Type::kFile) continue;
    if (!m.content.empty() && archive_write_data(a.get(), m.content.data(), m.content.size()) < 0)
      Check(a.get(), ARCHIVE_FATAL);
    // Long runs of zeros go out in pieces of at most 1 MiB: 2.5 MiB takes three writes, the last
    // of half a MiB.
    const std::string zeros(1u << 20, '\0');
    for (std::size_t left = m.zeros; left > 0;) {
      std::size_t n = std::min(left, zeros.size());
      if (archive_write_data(a.get(), zeros.data(), n) < 0) Check(a.get(), ARCHIVE_FATAL);
      left -= n;
    }
  }
  // Closing writes the archive's end and whatever is still buffered into `out`, so it must come
  // before the return; done explicitly, a failure throws.
  Check(a.get(), archive_write_close(a.get()));
  return out;
}

}  // namespace

std::string TarGz(const std::vector<ArchiveMember>& members) { return Write(members, Kind::kTarGz); }
std::string Tar(const std::vector<ArchiveMember>& members) { return Write(members, Kind::kTar); }
std::string Zip(const std::vector<ArchiveMember>& members) { return Write(members, Kind::kZip); }

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // High half first, so 0xa7 becomes "a7".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace pelk::testing
