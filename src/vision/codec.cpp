/*
 * Decodes and encodes JPEG, PNG and WebP with system libraries loaded at first use, and prepares
 * images for upload with them. MakeUpload passes an image that needs no change of pixels through
 * with its metadata stripped; otherwise it decodes, shrinks, turns and encodes it again in the
 * same format. Each codec goes through a table of functions bound once per process and returns an
 * error when its library cannot be used. Pixels are packed 8-bit rows without padding, and a size
 * is checked before memory for it is allocated. libjpeg reports errors by a long jump, which is
 * why its code is split into a job, a body and a caller that cleans up.
 */
#include "vision/codec.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dynlib.hpp"

namespace pelk::vision {
namespace {

Error CodecError(std::string_view what, std::string_view detail) {
  return errdefs::Plain(std::string(what) + ": " + std::string(detail));
}

using platform::Bind;

// Both sides are bounded before they are multiplied, and the product is taken in long long, so a
// huge size from a header cannot overflow it. Zero and negative sides are refused as well.
bool Decodable(long long width, long long height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

Result<void> CheckSize(long long width, long long height) {
  if (!Decodable(width, height)) {
    return std::unexpected(errdefs::Plain("image of " + std::to_string(width) + "x" + std::to_string(height) +
                                          " pixels is too large to decode"));
  }
  return {};
}

// ---- libjpeg-turbo ---------------------------------------------------------

struct JpegApi {
  // True only when each function below was bound. Otherwise some pointers are null and none may be
  // called; error then says why.
  bool ok = false;
  std::string error;
  // decltype takes the exact type from the library's header without using the function, so the
  // program does not need to link against the library.
  decltype(&jpeg_std_error) std_error;
  decltype(&jpeg_CreateDecompress) create_decompress;
  decltype(&jpeg_mem_src) mem_src;
  decltype(&jpeg_read_header) read_header;
  decltype(&jpeg_start_decompress) start_decompress;
  decltype(&jpeg_read_scanlines) read_scanlines;
  decltype(&jpeg_finish_decompress) finish_decompress;
  decltype(&jpeg_destroy_decompress) destroy_decompress;
  decltype(&jpeg_CreateCompress) create_compress;
  decltype(&jpeg_mem_dest) mem_dest;
  decltype(&jpeg_set_defaults) set_defaults;
  decltype(&jpeg_set_quality) set_quality;
  decltype(&jpeg_start_compress) start_compress;
  decltype(&jpeg_write_scanlines) write_scanlines;
  decltype(&jpeg_finish_compress) finish_compress;
  decltype(&jpeg_destroy_compress) destroy_compress;
};

// The static table is filled on the first call, by one thread, and kept for the life of the
// process. A failed load is kept too and is not tried again.
const JpegApi& Jpeg() {
  static const JpegApi kApi = [] {
    JpegApi a{};
    // Static so that the library stays loaded; the pointers in the table would dangle if it were
    // closed.
    static const platform::SharedLibrary kLib("libjpeg.so.62");
    if (!kLib.ok()) {
      a.error = kLib.error();
      return a;
    }
    // Stops at the first function that is missing. The pointers after it keep the null they got
    // from the empty braces.
    a.ok = Bind(kLib, "jpeg_std_error", a.std_error) && Bind(kLib, "jpeg_CreateDecompress", a.create_decompress) &&
           Bind(kLib, "jpeg_mem_src", a.mem_src) && Bind(kLib, "jpeg_read_header", a.read_header) &&
           Bind(kLib, "jpeg_start_decompress", a.start_decompress) &&
           Bind(kLib, "jpeg_read_scanlines", a.read_scanlines) &&
           Bind(kLib, "jpeg_finish_decompress", a.finish_decompress) &&
           Bind(kLib, "jpeg_destroy_decompress", a.destroy_decompress) &&
           Bind(kLib, "jpeg_CreateCompress", a.create_compress) && Bind(kLib, "jpeg_mem_dest", a.mem_dest) &&
           Bind(kLib, "jpeg_set_defaults", a.set_defaults) && Bind(kLib, "jpeg_set_quality", a.set_quality) &&
           Bind(kLib, "jpeg_start_compress", a.start_compress) &&
           Bind(kLib, "jpeg_write_scanlines", a.write_scanlines) &&
           Bind(kLib, "jpeg_finish_compress", a.finish_compress) &&
           Bind(kLib, "jpeg_destroy_compress", a.destroy_compress);
    if (!a.ok) a.error = "libjpeg.so.62 lacks a needed function";
    return a;
  }();
  return kApi;
}

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to Guarded. Warnings (a slightly damaged file) are
// not printed, as standard error may be the full-screen interface.
struct JpegError {
  // Must stay the first member: libjpeg knows just the address of mgr, and JpegFail casts that
  // address back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The text is formatted before the jump, while the details of the error are still in the libjpeg
// object. The caller reads it from message after destroying that object.
[[noreturn]] void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void JpegSilent(j_common_ptr) {}

// std_error fills in the whole table of handlers, so the two replacements have to come after it.
void InitError(const JpegApi& api, JpegError& e) {
  api.std_error(&e.mgr);
  e.mgr.error_exit = JpegFail;
  e.mgr.output_message = JpegSilent;
  e.message[0] = '\0';
}

// Runs `body(job)` where a libjpeg error may jump back; false when it did.
// The bodies own no object with a destructor (the jump would skip it): their
// buffers live in the caller's frame.
bool Guarded(std::jmp_buf& jump, void (*body)(void*), void* job) {
  // setjmp returns 0 when first called and 1 after a jump from JpegFail. The jump is valid only
  // while this function is still running, so the body must be called from here.
  if (setjmp(jump) != 0) return false;
  body(job);
  return true;
}

// Rows per library call. It also bounds the CMYK buffer: a row 1000 pixels wide takes 4000 bytes,
// so the buffer takes 64,000 whatever the height.
constexpr int kRowBatch = 16;

struct JpegDecodeJob {
  const JpegApi* api = nullptr;
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // Tells the caller, also after a jump, whether there is an object to destroy. The job lives in
  // the caller's frame and not in Guarded's, so its values survive the jump.
  bool created = false;
  std::string_view in;
  int min_longest = 0;
  Pixels* out = nullptr;
  std::vector<std::uint8_t>* cmyk = nullptr;  // rows of a CMYK image before conversion
  // A flag and not an Error, because the body may not own objects with destructors. DecodeJpeg
  // builds the error from width and height afterwards.
  bool too_large = false;
  long long width = 0, height = 0;  // as the header says
};

void JpegDecodeBody(void* p) {
  auto* j = static_cast<JpegDecodeJob*>(p);
  const JpegApi& api = *j->api;
  jpeg_decompress_struct& c = j->cinfo;
  // Set before creation, as create_decompress already reports a mismatch of version or struct size
  // through it.
  c.err = &j->err.mgr;
  api.create_decompress(&c, JPEG_LIB_VERSION, sizeof c);
  j->created = true;
  // The bytes are not copied, so they must stay valid until decoding ends.
  api.mem_src(&c, reinterpret_cast<const unsigned char*>(j->in.data()), static_cast<unsigned long>(j->in.size()));
  api.read_header(&c, TRUE);
  j->width = c.image_width;
  j->height = c.image_height;
  // Comes before start_decompress and the resize below, so that a small file claiming a huge size
  // is refused before memory for its pixels is taken.
  if (!Decodable(j->width, j->height)) {
    j->too_large = true;
    return;
  }
  // libjpeg turns YCCK into CMYK but does not turn CMYK into RGB. Those files are therefore read
  // as four channels and converted below.
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  c.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The decoder scales by N/8 almost for free: the smallest N that keeps the
  // longer side at or above what the area average will reduce it to.
  const long long longest = std::max(c.image_width, c.image_height);
  // Full size is the default and remains when no smaller N fits; the image is never enlarged here.
  c.scale_num = 8;
  c.scale_denom = 8;
  // Adding 7 rounds up, as libjpeg does for its output size. With a longer side of 4000 and 1568
  // wanted, N=3 gives 1500, too small, and N=4 gives 2000, so the image is decoded at half size.
  for (unsigned n = 1; n < 8; ++n) {
    if ((longest * n + 7) / 8 >= j->min_longest) {
      c.scale_num = n;
      break;
    }
  }
  // Also true when N stays 8 but the image will still be shrunk. An image wanted at its full size
  // keeps the exact transform.
  if (longest > j->min_longest) {
    // Detail finer than what the reduction keeps need not be decoded exactly.
    c.dct_method = JDCT_IFAST;
    c.do_fancy_upsampling = FALSE;
  }
  // Fixes the output size and the number of components, so the settings above must come before it
  // and the buffers after it.
  api.start_decompress(&c);
  Pixels& out = *j->out;
  out.width = static_cast<int>(c.output_width);
  out.height = static_cast<int>(c.output_height);
  out.channels = 3;
  out.data.resize(std::size_t(out.width) * out.height * 3);
  // Three bytes per pixel for RGB and four for CMYK, whereas a row of the result always takes
  // three.
  const std::size_t in_row = std::size_t(out.width) * c.output_components;
  if (cmyk) j->cmyk->resize(in_row * kRowBatch);
  JSAMPROW rows[kRowBatch];
  while (c.output_scanline < c.output_height) {
    const JDIMENSION first = c.output_scanline;
    // The last batch may be shorter: 100 rows are read as six batches of 16 and one of 4.
    const int want = std::min<int>(kRowBatch, static_cast<int>(c.output_height - first));
    for (int i = 0; i < want; ++i) {
      // RGB rows are decoded straight into the result. CMYK rows go to the side buffer, which is
      // reused for each batch.
      rows[i] = cmyk ? j->cmyk->data() + in_row * i : out.data.data() + std::size_t(first + i) * out.width * 3;
    }
    // May return fewer rows than asked for. The loop therefore starts again from output_scanline,
    // and just the rows received are converted.
    const JDIMENSION got = api.read_scanlines(&c, rows, static_cast<JDIMENSION>(want));
    if (cmyk) {
      // Adobe's files store the inks inverted (255: no ink); others do not.
      const bool inverted = c.saw_Adobe_marker;
      for (JDIMENSION r = 0; r < got; ++r) {
        const std::uint8_t* s = rows[r];
        std::uint8_t* d = out.data.data() + std::size_t(first + r) * out.width * 3;
        for (int x = 0; x < out.width; ++x, s += 4, d += 3) {
          // From here on k and v measure light and not ink, whichever way the file stores them:
          // 255 is no ink, 0 is full ink.
          const unsigned k = inverted ? s[3] : 255u - s[3];
          for (int ch = 0; ch < 3; ++ch) {
            const unsigned v = inverted ? s[ch] : 255u - s[ch];
            // Adding 127 rounds to the nearest value. For v = 200 and k = 128 this is (25600 +
            // 127) / 255 = 100, and k = 255 leaves v unchanged.
            d[ch] = static_cast<std::uint8_t>((v * k + 127) / 255);
          }
        }
      }
    }
    // Without this a decoder that makes no progress would loop for ever. finish_decompress then
    // reports the missing rows as an error.
    if (got == 0) break;
  }
  api.finish_decompress(&c);
}

Result<Pixels> DecodeJpeg(std::string_view bytes, int min_longest) {
  const JpegApi& api = Jpeg();
  if (!api.ok) return std::unexpected(CodecError("libjpeg", api.error));
  // Both buffers are owned here, outside the part that a jump can skip, so their destructors run
  // on each way out.
  Pixels out;
  std::vector<std::uint8_t> cmyk;
  JpegDecodeJob job;
  job.api = &api;
  job.in = bytes;
  job.min_longest = min_longest;
  job.out = &out;
  job.cmyk = &cmyk;
  InitError(api, job.err);
  const bool ok = Guarded(job.err.jump, JpegDecodeBody, &job);
  // Needed after success, after an error and after a refused size alike, since the body returns
  // without destroying the object.
  if (job.created) api.destroy_decompress(&job.cinfo);
  if (!ok) return std::unexpected(CodecError("JPEG", job.err.message));
  if (job.too_large) {
    // Repeats the test that the body has already failed, so it returns the error from here; its
    // purpose is the message with the size.
    PELK_TRY(CheckSize(job.width, job.height));
  }
  return out;
}

struct JpegEncodeJob {
  const JpegApi* api = nullptr;
  jpeg_compress_struct cinfo{};
  JpegError err{};
  bool created = false;
  const Pixels* in = nullptr;
  unsigned char* buffer = nullptr;  // malloc'd by libjpeg
  unsigned long size = 0;
};

void JpegEncodeBody(void* p) {
  auto* j = static_cast<JpegEncodeJob*>(p);
  const JpegApi& api = *j->api;
  jpeg_compress_struct& c = j->cinfo;
  c.err = &j->err.mgr;
  api.create_compress(&c, JPEG_LIB_VERSION, sizeof c);
  j->created = true;
  // With a null buffer and a size of 0, libjpeg allocates the output itself.
  api.mem_dest(&c, &j->buffer, &j->size);
  c.image_width = static_cast<JDIMENSION>(j->in->width);
  c.image_height = static_cast<JDIMENSION>(j->in->height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The colour space must be set before this call, which derives the file's settings from it. The
  // quality comes after, as the defaults would overwrite it.
  api.set_defaults(&c);
  // TRUE keeps the quantisation values within what a baseline JPEG allows, so that any decoder can
  // read the file.
  api.set_quality(&c, 90, TRUE);
  api.start_compress(&c, TRUE);
  JSAMPROW rows[kRowBatch];
  const std::size_t stride = std::size_t(j->in->width) * 3;
  while (c.next_scanline < c.image_height) {
    const JDIMENSION first = c.next_scanline;
    const int n = std::min<int>(kRowBatch, static_cast<int>(c.image_height - first));
    // libjpeg's row type is not const although the encoder just reads the rows; the cast does not
    // lead to a write.
    for (int i = 0; i < n; ++i) rows[i] = const_cast<std::uint8_t*>(j->in->data.data() + (first + i) * stride);
    api.write_scanlines(&c, rows, static_cast<JDIMENSION>(n));
  }
  api.finish_compress(&c);
}

Result<std::string> EncodeJpeg(const Pixels& pixels) {
  // An image with alpha is refused rather than flattened, as JPEG has no channel for it.
  if (pixels.channels != 3) return std::unexpected(CodecError("JPEG", "only RGB is encoded"));
  const JpegApi& api = Jpeg();
  if (!api.ok) return std::unexpected(CodecError("libjpeg", api.error));
  JpegEncodeJob job;
  job.api = &api;
  job.in = &pixels;
  InitError(api, job.err);
  const bool ok = Guarded(job.err.jump, JpegEncodeBody, &job);
  if (job.created) api.destroy_compress(&job.cinfo);
  std::string out;
  // The size is final only once finish_compress has run, so the buffer is read only after success.
  if (ok && job.buffer != nullptr) out.assign(reinterpret_cast<const char*>(job.buffer), job.size);
  std::free(job.buffer);
  if (!ok) return std::unexpected(CodecError("JPEG", job.err.message));
  return out;
}

// ---- libpng (its simplified interface, which reports errors by value) -----

struct PngApi {
  bool ok = false;
  std::string error;
  decltype(&png_image_begin_read_from_memory) begin_read;
  decltype(&png_image_finish_read) finish_read;
  decltype(&png_image_free) free;
  decltype(&png_image_write_to_memory) write_to_memory;
};

// Loaded once and kept, in the same way as Jpeg, and a failure is kept as well.
const PngApi& Png() {
  static const PngApi kApi = [] {
    PngApi a{};
    static const platform::SharedLibrary kLib("libpng16.so.16");
    if (!kLib.ok()) {
      a.error = kLib.error();
      return a;
    }
    a.ok = Bind(kLib, "png_image_begin_read_from_memory", a.begin_read) &&
           Bind(kLib, "png_image_finish_read", a.finish_read) && Bind(kLib, "png_image_free", a.free) &&
           Bind(kLib, "png_image_write_to_memory", a.write_to_memory);
    if (!a.ok) a.error = "libpng16.so.16 lacks a needed function";
    return a;
  }();
  return kApi;
}

Result<Pixels> DecodePng(std::string_view bytes) {
  const PngApi& api = Png();
  if (!api.ok) return std::unexpected(CodecError("libpng", api.error));
  png_image img{};
  // libpng compares this with its own version and refuses the image if it is not set.
  img.version = PNG_IMAGE_VERSION;
  if (!api.begin_read(&img, bytes.data(), bytes.size())) return std::unexpected(CodecError("PNG", img.message));
  // So far just the header has been read. finish_read will not run on this path, so the image's
  // resources have to be freed here.
  if (auto size = CheckSize(img.width, img.height); !size) {
    api.free(&img);
    return std::unexpected(std::move(size).error());
  }
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asking for one of these two formats makes libpng expand palettes, greys and 16-bit samples to
  // 8-bit RGB or RGBA.
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Pixels out{static_cast<int>(img.width), static_cast<int>(img.height), alpha ? 4 : 3, {}};
  // Matches the row stride of 0 passed below, which means packed rows.
  out.data.resize(std::size_t(out.width) * out.height * out.channels);
  // finish_read releases the image's resources whatever the outcome.
  if (!api.finish_read(&img, nullptr, out.data.data(), 0, nullptr)) {
    return std::unexpected(CodecError("PNG", img.message));
  }
  return out;
}

Result<std::string> EncodePng(const Pixels& pixels) {
  const PngApi& api = Png();
  if (!api.ok) return std::unexpected(CodecError("libpng", api.error));
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(pixels.width);
  img.height = static_cast<png_uint_32>(pixels.height);
  img.format = pixels.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Speed over the last few per cent of size: the upload is encoded again
  // by the service anyway.
  img.flags = PNG_IMAGE_FLAG_FAST;
  // The largest size the file could take, so one pass is enough. The call replaces size with the
  // bytes really written, and the string is cut to that.
  std::string out(PNG_IMAGE_PNG_SIZE_MAX(img), '\0');
  png_alloc_size_t size = out.size();
  if (!api.write_to_memory(&img, out.data(), &size, 0, pixels.data.data(), 0, nullptr)) {
    return std::unexpected(CodecError("PNG", img.message));
  }
  out.resize(size);
  return out;
}

// ---- libwebp ---------------------------------------------------------------

struct WebpApi {
  bool ok = false;
  std::string error;
  // The public WebPGetFeatures is an inline wrapper in the header, so the library exports this
  // name instead. Its extra argument is the version of the interface.
  decltype(&WebPGetFeaturesInternal) get_features;
  decltype(&WebPDecodeRGB) decode_rgb;
  decltype(&WebPDecodeRGBA) decode_rgba;
  decltype(&WebPEncodeRGB) encode_rgb;
  decltype(&WebPEncodeRGBA) encode_rgba;
  decltype(&WebPEncodeLosslessRGB) encode_lossless_rgb;
  decltype(&WebPEncodeLosslessRGBA) encode_lossless_rgba;
  decltype(&WebPFree) free;
};

const WebpApi& Webp() {
  static const WebpApi kApi = [] {
    WebpApi a{};
    static const platform::SharedLibrary kLib("libwebp.so.7");
    if (!kLib.ok()) {
      a.error = kLib.error();
      return a;
    }
    a.ok = Bind(kLib, "WebPGetFeaturesInternal", a.get_features) && Bind(kLib, "WebPDecodeRGB", a.decode_rgb) &&
           Bind(kLib, "WebPDecodeRGBA", a.decode_rgba) && Bind(kLib, "WebPEncodeRGB", a.encode_rgb) &&
           Bind(kLib, "WebPEncodeRGBA", a.encode_rgba) && Bind(kLib, "WebPEncodeLosslessRGB", a.encode_lossless_rgb) &&
           Bind(kLib, "WebPEncodeLosslessRGBA", a.encode_lossless_rgba) && Bind(kLib, "WebPFree", a.free);
    if (!a.ok) a.error = "libwebp.so.7 lacks a needed function";
    return a;
  }();
  return kApi;
}

Result<Pixels> DecodeWebp(std::string_view bytes) {
  const WebpApi& api = Webp();
  if (!api.ok) return std::unexpected(CodecError("libwebp", api.error));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (api.get_features(data, bytes.size(), &features, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK) {
    return std::unexpected(CodecError("WebP", "unreadable header"));
  }
  // The header alone has been read; the calls below allocate the whole image, so the limit has to
  // be applied first.
  PELK_TRY(CheckSize(features.width, features.height));
  int w = 0, h = 0;
  std::uint8_t* px =
      features.has_alpha ? api.decode_rgba(data, bytes.size(), &w, &h) : api.decode_rgb(data, bytes.size(), &w, &h);
  if (px == nullptr) return std::unexpected(CodecError("WebP", "the image does not decode"));
  const int ch = features.has_alpha ? 4 : 3;
  // Copied because the pixels belong to libwebp and must go back through its own free function.
  Pixels out{w, h, ch, std::vector<std::uint8_t>(px, px + std::size_t(w) * h * ch)};
  api.free(px);
  return out;
}

Result<std::string> EncodeWebp(const Pixels& p, bool lossless) {
  const WebpApi& api = Webp();
  if (!api.ok) return std::unexpected(CodecError("libwebp", api.error));
  std::uint8_t* encoded = nullptr;
  // In bytes, not pixels: a row of 100 RGBA pixels takes 400.
  const int stride = p.width * p.channels;
  const std::uint8_t* in = p.data.data();
  std::size_t size = 0;
  if (lossless) {
    size = p.channels == 4 ? api.encode_lossless_rgba(in, p.width, p.height, stride, &encoded)
                           : api.encode_lossless_rgb(in, p.width, p.height, stride, &encoded);
  } else {
    size = p.channels == 4 ? api.encode_rgba(in, p.width, p.height, stride, 90.0f, &encoded)
                           : api.encode_rgb(in, p.width, p.height, stride, 90.0f, &encoded);
  }
  // The encoders report failure by a size of 0.
  if (size == 0 || encoded == nullptr) {
    api.free(encoded);
    return std::unexpected(CodecError("WebP", "the image does not encode"));
  }
  std::string out(reinterpret_cast<const char*>(encoded), size);
  api.free(encoded);
  return out;
}

}  // namespace

// min_longest is a hint that just the JPEG decoder uses. PNG and WebP come back at full size and a
// JPEG may still be larger than asked, so the caller has to do the final reduction.
Result<Pixels> Decode(Format format, std::string_view bytes, int min_longest) {
  switch (format) {
    case Format::kJpeg:
      return DecodeJpeg(bytes, min_longest);
    case Format::kPng:
      return DecodePng(bytes);
    case Format::kWebp:
      return DecodeWebp(bytes);
  }
  return std::unexpected(errdefs::Plain("unknown image type"));
}

// lossless matters for WebP alone: PNG loses nothing in any case, and the JPEG encoder here is
// always lossy.
Result<std::string> Encode(Format format, const Pixels& pixels, bool lossless) {
  switch (format) {
    case Format::kJpeg:
      return EncodeJpeg(pixels);
    case Format::kPng:
      return EncodePng(pixels);
    case Format::kWebp:
      return EncodeWebp(pixels, lossless);
  }
  return std::unexpected(errdefs::Plain("unknown image type"));
}

Result<Upload> MakeUpload(Format format, std::string_view bytes) {
  PELK_ASSIGN_OR_RETURN(ImageFacts facts, Inspect(format, bytes));
  const bool scale = std::max(facts.width, facts.height) > kLongestSide;
  const bool turn = facts.orientation != 1;
  // An animated image passes through even when it is too large or turned, because Pixels holds a
  // single frame and encoding it again would lose the others.
  if (facts.animated || (!scale && !turn)) {
    PELK_ASSIGN_OR_RETURN(std::string stripped, StripMetadata(format, bytes));
    const bool swap = facts.orientation >= 5 && !facts.animated;
    return Upload{std::move(stripped), swap ? facts.height : facts.width, swap ? facts.width : facts.height, false};
  }
  PELK_TRY(CheckSize(facts.width, facts.height));
  // The target size refers to the image as stored, before it is turned, so the reduction has to
  // come before Orient.
  const auto [tw, th] = FitWithin(facts.width, facts.height, kLongestSide);
  PELK_ASSIGN_OR_RETURN(Pixels px, Decode(format, bytes, std::max(tw, th)));
  // Taking the smaller value keeps this step from enlarging an image that was decoded below the
  // target.
  px = AreaAverage(px, std::min(tw, px.width), std::min(th, px.height));
  // Turning comes last because there are fewer pixels to move by then. It may swap the sides, so
  // the size reported below is read from the turned image.
  px = Orient(std::move(px), facts.orientation);
  PELK_ASSIGN_OR_RETURN(std::string encoded, Encode(format, px, facts.lossless));
  // The encoders above write neither profile nor orientation. The profile is put back so that
  // colours keep their meaning; the orientation stays out, as the pixels are already turned and a
  // viewer would turn them twice.
  return Upload{WithColourProfile(format, std::move(encoded), facts.icc), px.width, px.height, true};
}

}  // namespace pelk::vision
