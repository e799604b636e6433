/*
 * Binds libzstd at run time and uses it to write compressed frames to a descriptor and to turn a
 * frame back into a string. Both directions fetch the same function table and give up with its
 * stored error if loading failed. CompressTo declares the content length and asks for a checksum;
 * Decompress relies on that length to check the limit and size its buffer before unpacking.
 */
#include "checkpoint/zstd.hpp"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>

#include "platform/dynlib.hpp"

namespace pelk::checkpoint::detail {
namespace {

// The pointers may be called only when ok is true; otherwise some or all are null and error says
// why.
struct ZstdApi {
  bool ok = false;
  std::string error;
  ZSTD_CCtx* (*create_cctx)();
  size_t (*free_cctx)(ZSTD_CCtx*);
  size_t (*set_parameter)(ZSTD_CCtx*, ZSTD_cParameter, int);
  size_t (*set_pledged_src_size)(ZSTD_CCtx*, unsigned long long);
  size_t (*reset)(ZSTD_CCtx*, ZSTD_ResetDirective);
  size_t (*compress_stream2)(ZSTD_CCtx*, ZSTD_outBuffer*, ZSTD_inBuffer*, ZSTD_EndDirective);
  unsigned long long (*frame_content_size)(const void*, size_t);
  size_t (*decompress)(void*, size_t, const void*, size_t);
  unsigned (*is_error)(size_t);
  const char* (*error_name)(size_t);
};

using platform::Bind;

// The static is filled once, even with several threads arriving together, and a failed load is
// kept for the rest of the process. The library object is static too, so it outlives the lambda
// that binds pointers into it.
const ZstdApi& Zstd() {
  static const ZstdApi kApi = [] {
    ZstdApi a{};
    static const platform::SharedLibrary kLib("libzstd.so.1");
    if (!kLib.ok()) {
      a.error = kLib.error();
      return a;
    }
    a.ok = Bind(kLib, "ZSTD_createCCtx", a.create_cctx) && Bind(kLib, "ZSTD_freeCCtx", a.free_cctx) &&
           Bind(kLib, "ZSTD_CCtx_setParameter", a.set_parameter) &&
           Bind(kLib, "ZSTD_CCtx_setPledgedSrcSize", a.set_pledged_src_size) &&
           Bind(kLib, "ZSTD_CCtx_reset", a.reset) && Bind(kLib, "ZSTD_compressStream2", a.compress_stream2) &&
           Bind(kLib, "ZSTD_getFrameContentSize", a.frame_content_size) &&
           Bind(kLib, "ZSTD_decompress", a.decompress) && Bind(kLib, "ZSTD_isError", a.is_error) &&
           Bind(kLib, "ZSTD_getErrorName", a.error_name);
    if (!a.ok) a.error = "libzstd.so.1 lacks a needed function";
    return a;
  }();
  return kApi;
}

Error ZstdError(std::string_view what, std::string_view detail) {
  return errdefs::Plain("zstd " + std::string(what) + ": " + std::string(detail));
}

// A write may take only part of the data: if 4096 of 65536 bytes go out, the loop carries on with
// the remaining 61440. An interrupted write is repeated.
Result<void> WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errdefs::ErrnoFailure("write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Compressor::~Compressor() {
  // A context exists only after a successful load, so free_cctx is bound here.
  if (ctx_ != nullptr) Zstd().free_cctx(static_cast<ZSTD_CCtx*>(ctx_));
}

Result<std::uint64_t> Compressor::CompressTo(int fd, std::string_view data) {
  const ZstdApi& z = Zstd();
  if (!z.ok) return std::unexpected(ZstdError("load", z.error));
  if (ctx_ == nullptr) {
    ctx_ = z.create_cctx();
    if (ctx_ == nullptr) return std::unexpected(ZstdError("context", "out of memory"));
  }
  auto* ctx = static_cast<ZSTD_CCtx*>(ctx_);
  // Drops a frame left half done by a failed call but keeps the context for reuse. It comes before
  // the settings below, which must be in place before a new frame starts.
  z.reset(ctx, ZSTD_reset_session_only);
  // Level 3 (the default) keeps a first checkpoint of a large tree bounded by
  // reading rather than compressing; the checksum lets a restore refuse a
  // damaged object instead of writing it.
  z.set_parameter(ctx, ZSTD_c_checksumFlag, 1);
  z.set_pledged_src_size(ctx, data.size());
  char out[64 * 1024];
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::uint64_t written = 0;
  // Each round fills the buffer from its start and writes it out; zero left means the frame is
  // complete. A frame of 150 KiB needs at least three rounds. On an error, earlier pieces are
  // already in fd.
  for (;;) {
    ZSTD_outBuffer o{out, sizeof out, 0};
    size_t left = z.compress_stream2(ctx, &o, &in, ZSTD_e_end);
    if (z.is_error(left)) return std::unexpected(ZstdError("compress", z.error_name(left)));
    if (auto w = WriteAll(fd, out, o.pos); !w) return std::unexpected(w.error());
    written += o.pos;
    if (left == 0) return written;
  }
}

Result<std::string> Decompress(std::string_view frame, std::uint64_t limit) {
  const ZstdApi& z = Zstd();
  if (!z.ok) return std::unexpected(ZstdError("load", z.error));
  unsigned long long size = z.frame_content_size(frame.data(), frame.size());
  // Checked before the allocation, so a damaged header cannot ask for huge memory. A size equal to
  // the limit passes.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > limit) {
    return std::unexpected(ZstdError("decompress", "damaged frame"));
  }
  std::string out(size, '\0');
  size_t got = z.decompress(out.data(), out.size(), frame.data(), frame.size());
  if (z.is_error(got)) return std::unexpected(ZstdError("decompress", z.error_name(got)));
  if (got != size) return std::unexpected(ZstdError("decompress", "short frame"));
  return out;
}

}  // namespace pelk::checkpoint::detail
