#pragma once
// Image containers read and rewritten at the byte level, without decoding:
// the type by signature, the size and orientation from the headers, and the
// metadata that must not leave the machine (camera, location, editing
// history) dropped while the pixel data stays bytes-exact.

#include <optional>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::vision {

/// The image types an attachment may be.
enum class Format { kPng, kJpeg, kWebp };

/// The type the first bytes of a file announce (12 are enough), whatever
/// its name says; nullopt for anything else.
[[nodiscard]] std::optional<Format> Sniff(std::string_view head);

/// "image/png", "image/jpeg" or "image/webp".
[[nodiscard]] std::string_view MimeOf(Format format);

/// What the headers of an image say.
struct ImageFacts {
  int width = 0;   ///< as stored, before the orientation is applied
  int height = 0;  ///< as stored
  /// The EXIF orientation (1 to 8; 1, upright, when there is none or it is malformed).
  int orientation = 1;
  /// Pixels that were stored without loss (PNG, lossless WebP): encoded
  /// again without loss when they must be.
  bool lossless = false;
  /// An animated image, which is sent as it is rather than flattened.
  bool animated = false;
  /// The colour profile, as stored: the ICC APP2 segments of a JPEG (markers
  /// included, in order), the whole iCCP chunk of a PNG, the ICCP chunk
  /// payload of a WebP.
  std::string icc;
};

/// Reads the facts of `bytes` (of type `format`) from its container
/// structure. A plain error when the structure is broken or the size is missing.
[[nodiscard]] Result<ImageFacts> Inspect(Format format, std::string_view bytes);

/// `bytes` without its metadata: JPEG APP1 (EXIF, XMP) and APP13 segments;
/// PNG tEXt, zTXt, iTXt, tIME and eXIf chunks and anything after IEND; WebP
/// EXIF and XMP chunks, with the RIFF size and the VP8X flags corrected. The
/// colour profile and the pixel data are kept byte for byte. A plain error
/// when the structure is broken.
[[nodiscard]] Result<std::string> StripMetadata(Format format, std::string_view bytes);

/// The orientation tag (0x0112) of an EXIF TIFF structure (the part after
/// "Exif\0\0"), 1 to 8; 1 when absent or malformed.
[[nodiscard]] int ExifOrientation(std::string_view tiff);

/// `encoded` (a PNG or JPEG this program wrote) with the colour profile
/// `icc` (as Inspect returned it for the same format) put back; WebP and an
/// empty profile come back unchanged.
[[nodiscard]] std::string WithColourProfile(Format format, std::string encoded, std::string_view icc);

}  // namespace pelk::vision
