// Reading release archives with libarchive, which is opened on first use: its
// dependency tree (XML, Unicode tables, every compressor) would otherwise be
// loaded by every start of the program for the rare upgrade.

#include <archive.h>
#include <archive_entry.h>

#include "i18n/i18n.hpp"
#include "platform/dynlib.hpp"
#include "update/update.hpp"

namespace pelk::update {
namespace {

namespace codes = errdefs::codes;

// Larger members are refused: a shortened executable must never be installed.
constexpr la_int64_t kMemberLimit = la_int64_t{200} * 1024 * 1024;

// The pointer types are taken from the declarations in archive.h, so they follow the header
// without the program linking to the library, because decltype never evaluates its operand. The
// pointers may be called only when ok is true; otherwise some of them may be null and error holds
// the reason.
struct ArchiveApi {
  bool ok = false;
  std::string error;
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_support_format_zip) support_format_zip;
  decltype(&archive_read_open_memory) open_memory;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_filter_code) filter_code;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_size) entry_size;
};

using platform::Bind;

ArchiveApi Load() {
  // Static because the bound pointers outlive this call: unloading the library on return would
  // leave them dangling.
  static const platform::SharedLibrary kLib("libarchive.so.13");
  // The empty braces set the pointers to null, so a failed load leaves no indeterminate values
  // behind.
  ArchiveApi api{};
  if (!kLib.ok()) {
    api.error = kLib.error();
    return api;
  }
  // The chain stops at the first name that fails to bind and leaves the later pointers null, so a
  // partly filled table never counts as ok.
  api.ok = Bind(kLib, "archive_read_new", api.read_new) &&
           Bind(kLib, "archive_read_support_filter_gzip", api.support_filter_gzip) &&
           Bind(kLib, "archive_read_support_format_tar", api.support_format_tar) &&
           Bind(kLib, "archive_read_support_format_zip", api.support_format_zip) &&
           Bind(kLib, "archive_read_open_memory", api.open_memory) &&
           Bind(kLib, "archive_read_next_header", api.next_header) && Bind(kLib, "archive_read_data", api.read_data) &&
           Bind(kLib, "archive_read_free", api.read_free) && Bind(kLib, "archive_error_string", api.error_string) &&
           Bind(kLib, "archive_filter_code", api.filter_code) &&
           Bind(kLib, "archive_entry_pathname", api.entry_pathname) &&
           Bind(kLib, "archive_entry_pathname_utf8", api.entry_pathname_utf8) &&
           Bind(kLib, "archive_entry_filetype", api.entry_filetype) &&
           Bind(kLib, "archive_entry_hardlink", api.entry_hardlink) &&
           Bind(kLib, "archive_entry_size_is_set", api.entry_size_is_set) &&
           Bind(kLib, "archive_entry_size", api.entry_size);
  if (!api.ok) api.error = "libarchive.so.13 lacks an entry point this program needs";
  return api;
}

// The static is initialised once, even with several threads calling. A failed load is kept as
// well: later calls see the same error and do not try again.
const ArchiveApi& Api() {
  static const ArchiveApi kApi = Load();
  return kApi;
}

Error BadArchive() { return errdefs::New(codes::kUpdateFailed, T("update.bad_archive")); }
// The cause is wrapped beneath the same translated message, which keeps the code and the headline
// equal for both overloads.
Error BadArchive(std::string cause) {
  return errdefs::Wrap(codes::kUpdateFailed, T("update.bad_archive"), errdefs::Plain(std::move(cause)));
}

// One reader over the archive bytes, freed on every exit.
class Reader {
 public:
  // Needs Api().ok, since read_new is null after a failed load; ExtractBinary checks that before
  // it creates a Reader. The result may itself be null, so callers test get().
  Reader() : a_(Api().read_new()) {}
  ~Reader() {
    if (a_ != nullptr) Api().read_free(a_);
  }
  // A copy would hold the same handle and free it a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] archive* get() const { return a_; }
  [[nodiscard]] std::string Why(std::string_view fallback) const {
    // libarchive may have no message to give, and then the caller's fallback is used. The text
    // belongs to the handle, so it is copied before the Reader frees it.
    const char* why = a_ != nullptr ? Api().error_string(a_) : nullptr;
    return why != nullptr ? std::string(why) : std::string(fallback);
  }

 private:
  archive* a_;
};

// "pelk-1.2/bin/pelk" gives "pelk", a path without a slash is returned whole, and "bin/" gives an
// empty name that matches nothing.
std::string_view BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> ReadMember(const Reader& r, archive_entry* entry) {
  // A declared size allows refusal before any data is unpacked. Some archives declare none, so the
  // loop below counts the bytes as well.
  if (Api().entry_size_is_set(entry) != 0 && Api().entry_size(entry) > kMemberLimit) {
    return std::unexpected(BadArchive("the executable is larger than 200 MiB"));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = Api().read_data(r.get(), buf, sizeof buf);
    // Warnings and retry codes are negative too, so anything short of a clean read rejects the
    // member instead of returning part of it.
    if (n < 0) return std::unexpected(BadArchive(r.Why("the executable cannot be read")));
    if (n == 0) return out;
    // Tested before appending, so out never exceeds 209,715,200 bytes; a member of exactly that
    // size is still accepted.
    if (out.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMemberLimit)) {
      return std::unexpected(BadArchive("the executable is larger than 200 MiB"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> ExtractBinary(std::string_view bytes, std::string_view url) {
  if (!Api().ok) return std::unexpected(BadArchive("libarchive could not be loaded: " + Api().error));
  const bool zip = url.ends_with(".zip");
  Reader r;
  if (r.get() == nullptr) return std::unexpected(BadArchive("cannot start reading the archive"));
  // Only the format that the URL promises is enabled, so a tar behind a ".zip" address fails to
  // open or read instead of being detected and accepted.
  if (zip) {
    Api().support_format_zip(r.get());
  } else {
    Api().support_filter_gzip(r.get());
    Api().support_format_tar(r.get());
  }
  // libarchive reads straight from this buffer without copying it, so bytes must stay alive and
  // unchanged until the Reader is gone.
  if (Api().open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(BadArchive(r.Why("the archive cannot be opened")));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int status = Api().next_header(r.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; the other codes end the extraction.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(BadArchive(r.Why("the archive cannot be read")));
    }
    // libarchive passes bytes that match no compression through as they are;
    // a tar archive that is not gzip-compressed is not a release archive.
    if (!zip && Api().filter_code(r.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(BadArchive("the archive is not gzip-compressed"));
    }
    const char* name = Api().entry_pathname(entry);
    // The first call can return null when the stored name cannot be expressed in the current
    // locale; the UTF-8 form may still be available.
    if (name == nullptr) name = Api().entry_pathname_utf8(entry);
    // Hard links are entries without content of their own.
    if (name == nullptr || Api().entry_filetype(entry) != AE_IFREG || Api().entry_hardlink(entry) != nullptr) continue;
    std::string_view base = BaseName(name);
    // The data has to be read now, while this entry is the current one, because the next header
    // call would skip past it.
    if (base == "pelk" || (zip && base == "pelk.exe")) return ReadMember(r, entry);
  }
  // The archive was read to its end without a match, so there is no underlying cause to attach.
  return std::unexpected(BadArchive());
}

}  // namespace pelk::update
