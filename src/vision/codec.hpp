#pragma once
// Decoding and encoding through the system's image libraries (libjpeg-turbo,
// libpng, libwebp), opened on first use: a run that attaches no image that
// must be scaled or turned never loads them.

#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "vision/image.hpp"
#include "vision/resample.hpp"

namespace pelk::vision {

/// The longest side an uploaded image keeps.
inline constexpr int kLongestSide = 2048;

/// The most pixels an image may have to be decoded at all, and the longest
/// side: beyond them a small file can stand for gigabytes of pixels.
inline constexpr long long kMaxPixels = 100'000'000;
inline constexpr int kMaxSide = 65'535;

/// Decodes `bytes` (of type `format`) to 8-bit RGB, or RGBA when the image
/// has transparency. A JPEG may come out smaller (by the decoder's own 1/8
/// steps) but never with its longer side below `min_longest`. A plain error
/// when a library is missing or the data does not decode.
[[nodiscard]] Result<Pixels> Decode(Format format, std::string_view bytes, int min_longest);

/// Encodes `pixels` as `format`: JPEG at quality 90 (RGB only), PNG, WebP
/// without loss when `lossless`, else at quality 90.
[[nodiscard]] Result<std::string> Encode(Format format, const Pixels& pixels, bool lossless);

/// What is sent for an image file: its bytes with the metadata dropped and,
/// when it is larger than kLongestSide or stored turned, scaled down and
/// turned upright, then encoded again in its own format.
struct Upload {
  std::string bytes;
  int width = 0;  ///< as sent, upright
  int height = 0;
  bool reencoded = false;
};

/// The upload for the file content `bytes` of type `format`. An animated
/// image is only stripped. A plain error when the image is malformed, too
/// large to decode or cannot be decoded.
[[nodiscard]] Result<Upload> MakeUpload(Format format, std::string_view bytes);

}  // namespace pelk::vision
