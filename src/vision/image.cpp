/*
 * Reads and rewrites JPEG, PNG and WebP containers byte by byte without decoding a pixel. For each
 * format a walker checks the structure and hands its pieces to a callback: inspection collects
 * facts from them, stripping copies the ones it keeps, and putting a profile back into a PNG
 * reuses the same walk. The pieces are views into the caller's bytes and nothing is kept between
 * calls. A walker can fail after some visits, so what a callback gathered counts only once the
 * walk has succeeded.
 */
#include "vision/image.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace pelk::vision {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Goes through unsigned char so that 0xFF reads as 255 where char is signed. Neither this nor the
// readers built on it check bounds: the caller must have made sure the whole field lies inside
// `b`.
std::uint32_t Byte(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint32_t Be16(std::string_view b, std::size_t at) { return Byte(b, at) << 8 | Byte(b, at + 1); }
std::uint32_t Be32(std::string_view b, std::size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }
std::uint32_t Le16(std::string_view b, std::size_t at) { return Byte(b, at) | Byte(b, at + 1) << 8; }
std::uint32_t Le24(std::string_view b, std::size_t at) { return Le16(b, at) | Byte(b, at + 2) << 16; }
std::uint32_t Le32(std::string_view b, std::size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

// Overwrites four existing bytes, lowest first; `out` must already reach `at + 4`.
void PutLe32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

Error Broken(std::string_view what) { return errdefs::Plain("malformed image: " + std::string(what)); }

// ---- JPEG ----------------------------------------------------------------

// One marker segment before the scan data: the marker byte, where the segment
// starts (its 0xFF) and ends, and its payload (after the length).
struct JpegSegment {
  unsigned marker = 0;
  // `end` is one past the last byte, so `end - start` copies the segment whole, fill bytes
  // included.
  std::size_t start = 0, end = 0;
  std::string_view payload;
};

// Visits the segments up to the first scan; returns the offset of the SOS
// marker, from which everything is entropy-coded data and later markers.
Result<std::size_t> WalkJpeg(std::string_view b, const std::function<void(const JpegSegment&)>& visit) {
  if (b.size() < 4 || Byte(b, 0) != 0xFF || Byte(b, 1) != 0xD8) return std::unexpected(Broken("no JPEG start"));
  std::size_t pos = 2;
  for (;;) {
    if (pos >= b.size() || Byte(b, pos) != 0xFF) return std::unexpected(Broken("JPEG marker expected"));
    // Taken before the fill bytes are skipped, so they stay with their segment and a copy leaves
    // no gap.
    const std::size_t start = pos;
    while (pos < b.size() && Byte(b, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= b.size()) return std::unexpected(Broken("JPEG ends in a marker"));
    const unsigned marker = Byte(b, pos++);
    // The scan data after SOS is not split into segments, so the walk has to stop here.
    if (marker == 0xDA) return start;
    if (marker == 0xD9 || marker == 0xD8) return std::unexpected(Broken("JPEG without a scan"));
    // RST0 to RST7 and TEM stand alone; reading a length here would take the next marker for a
    // size.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (pos + 2 > b.size()) return std::unexpected(Broken("JPEG segment cut"));
    const std::size_t len = Be16(b, pos);
    // The length counts its own two bytes: 2 means an empty payload, and anything less would wrap
    // `len - 2` below.
    if (len < 2 || pos + len > b.size()) return std::unexpected(Broken("JPEG segment cut"));
    visit(JpegSegment{marker, start, pos + len, b.substr(pos + 2, len - 2)});
    pos += len;
  }
}

// C4, C8 and CC lie inside the range but are not frame headers (Huffman tables, a reserved code,
// arithmetic conditioning).
bool StartOfFrame(unsigned m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

Result<ImageFacts> InspectJpeg(std::string_view b) {
  ImageFacts f;
  auto walked = WalkJpeg(b, [&](const JpegSegment& s) {
    // The payload starts with one precision byte, then height and width, two bytes each, hence the
    // minimum of 5. The width test keeps the first frame header that gave a width.
    if (StartOfFrame(s.marker) && s.payload.size() >= 5 && f.width == 0) {
      f.height = static_cast<int>(Be16(s.payload, 1));
      f.width = static_cast<int>(Be16(s.payload, 3));
    } else if (s.marker == 0xE1 && s.payload.starts_with(std::string_view("Exif\0\0", 6))) {
      f.orientation = ExifOrientation(s.payload.substr(6));
    } else if (s.marker == 0xE2 && s.payload.starts_with(std::string_view("ICC_PROFILE\0", 12))) {
      // A large profile is split over several APP2 segments, so they are appended in file order,
      // headers included, ready to be inserted again as they are.
      f.icc.append(b.substr(s.start, s.end - s.start));
    }
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  if (f.width == 0 || f.height == 0) return std::unexpected(Broken("JPEG without a frame size"));
  return f;
}

Result<std::string> StripJpeg(std::string_view b) {
  // The start marker is copied by hand because the walker never visits it. Input shorter than two
  // bytes is no problem: substr clamps, and the walk then refuses it.
  std::string out(b.substr(0, 2));
  out.reserve(b.size());
  auto sos = WalkJpeg(b, [&](const JpegSegment& s) {
    if (s.marker == 0xE1 || s.marker == 0xED) return;
    out.append(b.substr(s.start, s.end - s.start));
  });
  if (!sos) return std::unexpected(std::move(sos).error());
  // From SOS on the bytes are copied unparsed, which keeps the compressed pixels exact.
  out.append(b.substr(*sos));
  return out;
}

// ---- PNG -----------------------------------------------------------------

struct PngChunk {
  std::string_view type;
  std::size_t start = 0, end = 0;  // the whole chunk: length, type, data, CRC
  std::string_view data;
};

// Visits the chunks up to IEND; returns the offset just past it.
Result<std::size_t> WalkPng(std::string_view b, const std::function<void(const PngChunk&)>& visit) {
  if (!b.starts_with(kPngSignature)) return std::unexpected(Broken("no PNG signature"));
  std::size_t pos = kPngSignature.size();
  bool first = true;
  for (;;) {
    // 12 is the smallest chunk: length, type and CRC of four bytes each, with no data. A file
    // without IEND ends up failing here.
    if (pos + 12 > b.size()) return std::unexpected(Broken("PNG chunk cut"));
    const std::size_t len = Be32(b, pos);
    // Compared by subtraction, which cannot wrap after the check above, whereas adding a huge
    // `len` to `pos` could where size_t has 32 bits.
    if (len > b.size() - pos - 12) return std::unexpected(Broken("PNG chunk cut"));
    PngChunk c{b.substr(pos + 4, 4), pos, pos + 12 + len, b.substr(pos + 8, len)};
    if (first && c.type != "IHDR") return std::unexpected(Broken("PNG without IHDR"));
    first = false;
    // Visited before the IEND test, so that a copying callback also gets the closing chunk.
    visit(c);
    pos = c.end;
    if (c.type == "IEND") return pos;
  }
}

bool PngMetadata(std::string_view type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME" || type == "eXIf";
}

Result<ImageFacts> InspectPng(std::string_view b) {
  ImageFacts f;
  f.lossless = true;
  auto walked = WalkPng(b, [&](const PngChunk& c) {
    if (c.type == "IHDR" && c.data.size() >= 13) {
      // The field has 32 bits, and a value above the int range would turn negative. Capped at 1 <<
      // 30 it stays positive and still far beyond kMaxSide.
      f.width = static_cast<int>(std::min<std::uint32_t>(Be32(c.data, 0), 1u << 30));
      f.height = static_cast<int>(std::min<std::uint32_t>(Be32(c.data, 4), 1u << 30));
    } else if (c.type == "acTL") {
      f.animated = true;
    } else if (c.type == "iCCP") {
      f.icc.assign(b.substr(c.start, c.end - c.start));
    } else if (c.type == "eXIf") {
      // A PNG stores the bare TIFF structure, so there is no "Exif" prefix to skip.
      f.orientation = ExifOrientation(c.data);
    }
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  if (f.width == 0 || f.height == 0) return std::unexpected(Broken("PNG without a size"));
  return f;
}

Result<std::string> StripPng(std::string_view b) {
  std::string out(kPngSignature);
  out.reserve(b.size());
  auto walked = WalkPng(b, [&](const PngChunk& c) {
    // Chunks are copied whole with their CRC, so none has to be computed again.
    if (!PngMetadata(c.type)) out.append(b.substr(c.start, c.end - c.start));
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return out;
}

// ---- WebP ----------------------------------------------------------------

struct RiffChunk {
  std::string_view fourcc;
  std::size_t start = 0, end = 0;  // header, payload and padding
  std::string_view data;
};

// Bits of the first VP8X payload byte, which announces what other chunks the file holds.
constexpr std::uint8_t kVp8xExif = 0x08;
constexpr std::uint8_t kVp8xXmp = 0x04;
constexpr std::uint8_t kVp8xAnimation = 0x02;

Result<void> WalkWebp(std::string_view b, const std::function<void(const RiffChunk&)>& visit) {
  if (b.size() < 12 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") {
    return std::unexpected(Broken("no WebP header"));
  }
  // The RIFF size leaves out the first 8 bytes. It is widened before the addition so that a 64-bit
  // size_t cannot wrap.
  const std::size_t riff_end = std::size_t{Le32(b, 4)} + 8;
  // A size below 4 would not even cover "WEBP". Bytes after `riff_end` are allowed but never
  // visited.
  if (riff_end > b.size() || riff_end < 12) return std::unexpected(Broken("WebP size"));
  std::size_t pos = 12;
  while (pos < riff_end) {
    if (pos + 8 > riff_end) return std::unexpected(Broken("WebP chunk cut"));
    const std::size_t len = Le32(b, pos + 4);
    if (len > riff_end - pos - 8) return std::unexpected(Broken("WebP chunk cut"));
    // The padding byte of an odd-sized last chunk is sometimes missing.
    const std::size_t end = std::min(pos + 8 + len + (len & 1), riff_end);
    // `data` excludes the padding byte while `end` includes it: a 5-byte payload in a chunk at 12
    // gives an end of 26.
    visit(RiffChunk{b.substr(pos, 4), pos, end, b.substr(pos + 8, len)});
    pos = end;
  }
  return {};
}

Result<ImageFacts> InspectWebp(std::string_view b) {
  ImageFacts f;
  bool vp8 = false, vp8l = false, vp8x = false;
  auto walked = WalkWebp(b, [&](const RiffChunk& c) {
    if (c.fourcc == "VP8X" && c.data.size() >= 10) {
      vp8x = true;
      f.animated = (Byte(c.data, 0) & kVp8xAnimation) != 0;
      // VP8X stores each side less one in 24 bits: 05 00 00 is a width of 6. Once seen, this
      // canvas size takes precedence over that of the image chunks.
      f.width = static_cast<int>(Le24(c.data, 4) + 1);
      f.height = static_cast<int>(Le24(c.data, 7) + 1);
    } else if (c.fourcc == "VP8 " && c.data.size() >= 10) {
      vp8 = true;
      // Three bytes of frame tag come before this start code. Each side then has 14 bits; the two
      // above them are a scaling hint and are masked off.
      if (!vp8x && Byte(c.data, 3) == 0x9d && Byte(c.data, 4) == 0x01 && Byte(c.data, 5) == 0x2a) {
        f.width = static_cast<int>(Le16(c.data, 6) & 0x3fff);
        f.height = static_cast<int>(Le16(c.data, 8) & 0x3fff);
      }
    } else if (c.fourcc == "VP8L" && c.data.size() >= 5) {
      vp8l = true;
      if (!vp8x && Byte(c.data, 0) == 0x2f) {
        // After the signature byte come 14 bits of width - 1 and 14 of height - 1: a 6×4 image has
        // 5 | 3 << 14, which is 49157.
        const std::uint32_t bits = Le32(c.data, 1);
        f.width = static_cast<int>((bits & 0x3fff) + 1);
        f.height = static_cast<int>((bits >> 14 & 0x3fff) + 1);
      }
    } else if (c.fourcc == "EXIF") {
      std::string_view tiff = c.data;
      // The JPEG-style prefix is accepted here but not required.
      if (tiff.starts_with(std::string_view("Exif\0\0", 6))) tiff.remove_prefix(6);
      f.orientation = ExifOrientation(tiff);
    } else if (c.fourcc == "ICCP") {
      f.icc.assign(c.data);
    }
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  // An animation keeps its frames inside ANMF chunks, so it may have no image chunk at this level.
  if (f.width == 0 || f.height == 0 || (!vp8 && !vp8l && !f.animated)) {
    return std::unexpected(Broken("WebP without an image"));
  }
  f.lossless = vp8l && !vp8;
  return f;
}

Result<std::string> StripWebp(std::string_view b) {
  std::string out(b.substr(0, 12));
  out.reserve(b.size());
  auto walked = WalkWebp(b, [&](const RiffChunk& c) {
    if (c.fourcc == "EXIF" || c.fourcc == "XMP ") return;
    // Chunks dropped earlier shift the output, so `c.start` would be the wrong place to patch.
    const std::size_t at = out.size();
    out.append(b.substr(c.start, c.end - c.start));
    if (c.fourcc == "VP8X" && c.data.size() >= 1) {
      // The flags follow the 8-byte chunk header. With ICC, EXIF and XMP set, 0x2C becomes 0x20.
      out[at + 8] = static_cast<char>(Byte(c.data, 0) & ~(kVp8xExif | kVp8xXmp));
    }
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  // Done last, when the final length is known; the size copied with the header still counts the
  // dropped chunks.
  PutLe32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

}  // namespace

std::optional<Format> Sniff(std::string_view head) {
  if (head.size() >= 8 && head.starts_with(kPngSignature)) return Format::kPng;
  if (head.size() >= 3 && head.starts_with("\xff\xd8\xff")) return Format::kJpeg;
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return Format::kWebp;
  return std::nullopt;
}

std::string_view MimeOf(Format format) {
  switch (format) {
    case Format::kPng:
      return "image/png";
    case Format::kJpeg:
      return "image/jpeg";
    case Format::kWebp:
      return "image/webp";
  }
  return "application/octet-stream";
}

Result<ImageFacts> Inspect(Format format, std::string_view bytes) {
  switch (format) {
    case Format::kPng:
      return InspectPng(bytes);
    case Format::kJpeg:
      return InspectJpeg(bytes);
    case Format::kWebp:
      return InspectWebp(bytes);
  }
  // Reached only by a value that is none of the enumerators.
  return std::unexpected(Broken("unknown type"));
}

Result<std::string> StripMetadata(Format format, std::string_view bytes) {
  switch (format) {
    case Format::kPng:
      return StripPng(bytes);
    case Format::kJpeg:
      return StripJpeg(bytes);
    case Format::kWebp:
      return StripWebp(bytes);
  }
  return std::unexpected(Broken("unknown type"));
}

int ExifOrientation(std::string_view t) {
  if (t.size() < 8) return 1;
  const bool little = t.starts_with("II");
  if (!little && !t.starts_with("MM")) return 1;
  auto u16 = [&](std::size_t at) { return little ? Le16(t, at) : Be16(t, at); };
  auto u32 = [&](std::size_t at) { return little ? Le32(t, at) : Be32(t, at); };
  if (u16(2) != 42) return 1;
  const std::size_t ifd = u32(4);
  // Leaves room for the two-byte entry count; `t` has at least 8 bytes here, so the subtraction
  // cannot wrap.
  if (ifd > t.size() - 2) return 1;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    // The count comes from the file and may promise more entries than there are bytes.
    if (e + 12 > t.size()) break;
    if (u16(e) != 0x0112) continue;
    // A SHORT with one value, held in the first two bytes of the value field.
    if (u16(e + 2) != 3 || u32(e + 4) < 1) return 1;
    const std::uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

std::string WithColourProfile(Format format, std::string encoded, std::string_view icc) {
  if (icc.empty()) return encoded;
  if (format == Format::kJpeg) {
    // After the JFIF segment our encoder writes first, where readers look.
    std::size_t at = 2;
    // Skips the start marker, the APP0 marker and the segment, whose length counts itself: a
    // length of 16 gives 4 + 16 = 20.
    if (encoded.size() > 6 && Byte(encoded, 2) == 0xFF && Byte(encoded, 3) == 0xE0) at = 4 + Be16(encoded, 4);
    if (at > encoded.size()) return encoded;
    encoded.insert(at, icc);
    return encoded;
  }
  if (format == Format::kPng) {
    // iCCP goes right after IHDR, and a profile and an sRGB chunk must not
    // both be present.
    std::string out(kPngSignature);
    out.reserve(encoded.size() + icc.size());
    const std::string_view b = encoded;
    auto walked = WalkPng(b, [&](const PngChunk& c) {
      if (c.type == "sRGB" || c.type == "iCCP") return;
      out.append(b.substr(c.start, c.end - c.start));
      if (c.type == "IHDR") out.append(icc);
    });
    // If the walk fails, `out` is incomplete, so the image goes back without the profile.
    return walked ? out : encoded;
  }
  return encoded;
}

}  // namespace pelk::vision
