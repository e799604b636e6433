/*
 * Checks container reading, metadata stripping, resampling and the whole upload path against small
 * images built in memory. The helpers write EXIF, JPEG, PNG and RIFF pieces by hand and splice
 * them into files made by the real encoder, so the exact expected bytes are known. Texts such as
 * "GPS-52.1N" stand for private metadata, and tests search the result for them. Tests that call
 * Encode, Decode or a re-encoding MakeUpload need the system's image libraries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vision/codec.hpp"
#include "vision/image.hpp"
#include "vision/resample.hpp"

namespace pelk::vision {
namespace {

using namespace std::string_literals;

// A tiny EXIF TIFF structure: IFD0 with the orientation and, when asked, a
// GPS-looking entry whose text the tests look for afterwards.
std::string Tiff(int orientation, bool big_endian = false, std::string_view extra = {}) {
  // Writes the low 16 bits of a value in the chosen byte order; `u32` is built from two of these,
  // high half first for big endian.
  auto u16 = [&](std::string& s, unsigned v) {
    if (big_endian) {
      s += static_cast<char>(v >> 8);
      s += static_cast<char>(v & 0xff);
    } else {
      s += static_cast<char>(v & 0xff);
      s += static_cast<char>(v >> 8);
    }
  };
  auto u32 = [&](std::string& s, unsigned v) {
    if (big_endian) {
      u16(s, v >> 16);
      u16(s, v & 0xffff);
    } else {
      u16(s, v & 0xffff);
      u16(s, v >> 16);
    }
  };
  std::string t = big_endian ? "MM" : "II";
  u16(t, 42);
  // The IFD starts at offset 8, right behind the header.
  u32(t, 8);
  u16(t, 1);
  // The single 12-byte entry: tag, type 3 (SHORT), one value, then the value in the first half of
  // its four-byte field with two bytes of filler.
  u16(t, 0x0112);
  u16(t, 3);
  u32(t, 1);
  u16(t, static_cast<unsigned>(orientation));
  u16(t, 0);
  // No further IFD. `extra` then begins at offset 26 (8 + 2 + 12 + 4), where no entry points to
  // it, so it cannot disturb the orientation.
  u32(t, 0);
  t += extra;
  return t;
}

// Unlike their namesakes in image.cpp, these produce bytes instead of reading them.
std::string Be16(std::size_t v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }
std::string Be32(std::size_t v) { return Be16(v >> 16) + Be16(v & 0xffff); }
std::string Le32(std::size_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}

std::string JpegSegment(unsigned marker, std::string_view payload) {
  // The stored length counts its own two bytes but not the marker.
  return std::string{'\xff', static_cast<char>(marker)} + Be16(payload.size() + 2) + std::string(payload);
}

// The CRC is not checked by the walker; the decoders are not shown these.
std::string PngChunk(std::string_view type, std::string_view data) {
  return Be32(data.size()) + std::string(type) + std::string(data) + "CRC!";
}

std::string RiffChunk(std::string_view fourcc, std::string_view data) {
  std::string c = std::string(fourcc) + Le32(data.size()) + std::string(data);
  // RIFF chunks start at even offsets, so an odd payload gets a zero byte that the size field does
  // not count.
  if (data.size() % 2 != 0) c += '\0';
  return c;
}

// A solid image with a red top-left quadrant and a blue rest.
Pixels Quadrants(int w, int h, int channels = 3) {
  // The size_t comes first so that the whole product is computed in that type rather than in int.
  Pixels p{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = p.data.data() + (std::size_t(y) * w + x) * channels;
      const bool red = x < w / 2 && y < h / 2;
      px[0] = red ? 255 : 0;
      px[1] = 0;
      px[2] = red ? 0 : 255;
      // Fully opaque, so an RGBA image shows the same colours as the RGB one.
      if (channels == 4) px[3] = 255;
    }
  }
  return p;
}

// The JPEG `encoded` with `segments` put right after its start marker.
std::string WithSegments(const std::string& encoded, const std::string& segments) {
  // The new segments land ahead of the encoder's own, and leaving them out again must give back
  // `encoded` exactly.
  return encoded.substr(0, 2) + segments + encoded.substr(2);
}

TEST(ImageContainers, SniffByContentAlone) {
  struct Case {
    std::string head;
    std::optional<Format> want;
  };
  // Each type is paired with a near miss: a signature one byte short, or a RIFF file that holds
  // something else. The `s` suffix keeps the zero bytes, which would otherwise end the string.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), Format::kPng},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8\xff", Format::kJpeg},
      {"\xff\xd8", std::nullopt},
      {"RIFF\x10\0\0\0WEBP"s, Format::kWebp},
      {"RIFF\x10\0\0\0WAVE"s, std::nullopt},
      {"GIF89a......", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.head), c.want) << ::testing::PrintToString(c.head);
}

TEST(ImageContainers, ExifOrientationOfEitherByteOrder) {
  EXPECT_EQ(ExifOrientation(Tiff(6)), 6);
  EXPECT_EQ(ExifOrientation(Tiff(8, true)), 8);
  EXPECT_EQ(ExifOrientation(Tiff(9)), 1) << "out of range";
  // The entry starts at offset 10, so 14 bytes leave only its tag and type.
  EXPECT_EQ(ExifOrientation(Tiff(6).substr(0, 14)), 1) << "cut inside the entry";
  // Eight bytes long, so it passes the length check and is turned down for its byte order mark.
  EXPECT_EQ(ExifOrientation("XX*\0\x08\0\0\0"s), 1);
  EXPECT_EQ(ExifOrientation(""), 1);
}

TEST(ImageContainers, JpegLosesExifAndXmpButKeepsProfileAndScan) {
  auto encoded = Encode(Format::kJpeg, Quadrants(16, 8), false);
  ASSERT_TRUE(encoded) << encoded.error().text();
  // The identifier with its zero byte takes 12 bytes, followed by segment number 1 of 1. The
  // profile itself is filler, since the container code does not interpret it.
  const std::string icc = JpegSegment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + "profile-bytes");
  const std::string jpeg = WithSegments(*encoded, JpegSegment(0xE1, "Exif\0\0"s + Tiff(6, false, "GPS-52.1N")) +
                                                      JpegSegment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"s) +
                                                      JpegSegment(0xED, "Photoshop 3.0\0IPTC-city"s) + icc);
  auto facts = Inspect(Format::kJpeg, jpeg);
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->width, 16);
  EXPECT_EQ(facts->height, 8);
  EXPECT_EQ(facts->orientation, 6);
  EXPECT_EQ(facts->icc, icc);

  auto stripped = StripMetadata(Format::kJpeg, jpeg);
  ASSERT_TRUE(stripped) << stripped.error().text();
  // Comparing the whole file also proves that the encoder's own segments and the scan are
  // untouched, which the searches below cannot show.
  EXPECT_EQ(*stripped, WithSegments(*encoded, icc)) << "only the metadata segments went";
  EXPECT_EQ(stripped->find("GPS-52.1N"), std::string::npos);
  EXPECT_EQ(stripped->find("IPTC-city"), std::string::npos);

  // The first APP1 segment runs from offset 2 to 47, so the cut falls inside it.
  EXPECT_FALSE(StripMetadata(Format::kJpeg, jpeg.substr(0, 40))) << "cut before the scan";
}

TEST(ImageContainers, PngLosesTextTimeAndExifChunks) {
  auto encoded = Encode(Format::kPng, Quadrants(4, 4), true);
  ASSERT_TRUE(encoded) << encoded.error().text();
  // IHDR takes 25 bytes (12 of framing, 13 of data) after the 8-byte signature, so the remaining
  // chunks start at 33.
  const std::string ihdr = encoded->substr(8, 25);
  const std::string rest = encoded->substr(33);
  // A profile name, its zero byte and the compression method, then two bytes that are no real
  // compressed data; nothing in this test decodes the file.
  const std::string iccp = PngChunk("iCCP", std::string("icc\0\0", 5) + "zz");
  const std::string png = encoded->substr(0, 8) + ihdr + iccp + PngChunk("tEXt", std::string("GPS\0", 4) + "52.1N") +
                          PngChunk("zTXt", "z") + PngChunk("iTXt", "i") + PngChunk("tIME", "1234567") +
                          PngChunk("eXIf", Tiff(3)) + rest + "trailing junk";
  auto facts = Inspect(Format::kPng, png);
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->orientation, 3);
  EXPECT_TRUE(facts->lossless);
  EXPECT_EQ(facts->icc, iccp);
  auto stripped = StripMetadata(Format::kPng, png);
  ASSERT_TRUE(stripped) << stripped.error().text();
  EXPECT_EQ(*stripped, encoded->substr(0, 8) + ihdr + iccp + rest);

  // The trailing text has 13 bytes and IEND 12, so removing 30 also takes the last 5 bytes of the
  // chunk before it.
  std::string cut = png.substr(0, png.size() - 30);
  EXPECT_FALSE(StripMetadata(Format::kPng, cut)) << "no IEND";
}

TEST(ImageContainers, WebpLosesExifAndXmpWithSizeAndFlagsFixed) {
  auto encoded = Encode(Format::kWebp, Quadrants(6, 4), true);
  ASSERT_TRUE(encoded) << encoded.error().text();
  // The extended file below wraps this bitstream chunk, which must therefore come directly after
  // the 12-byte header.
  ASSERT_EQ(encoded->substr(12, 4), "VP8L");
  const std::string vp8l = encoded->substr(12);
  std::string vp8x_data(10, '\0');
  vp8x_data[0] = static_cast<char>(0x20 | 0x08 | 0x04);  // ICC, EXIF, XMP
  vp8x_data[4] = 5;                                      // width - 1
  vp8x_data[7] = 3;                                      // height - 1
  // "profile" has 7 bytes and the EXIF payload 41, so both chunks are padded and the walk has to
  // step over the padding.
  const std::string body = "WEBP" + RiffChunk("VP8X", vp8x_data) + RiffChunk("ICCP", "profile") + vp8l +
                           RiffChunk("EXIF", "Exif\0\0"s + Tiff(8, true, "GPS-52.1N")) + RiffChunk("XMP ", "<x/>");
  const std::string webp = "RIFF" + Le32(body.size()) + body;
  auto facts = Inspect(Format::kWebp, webp);
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->width, 6);
  EXPECT_EQ(facts->height, 4);
  // Covers a big-endian structure and the "Exif" prefix inside a WebP chunk at once.
  EXPECT_EQ(facts->orientation, 8);
  EXPECT_TRUE(facts->lossless);
  EXPECT_EQ(facts->icc, "profile");

  auto stripped = StripMetadata(Format::kWebp, webp);
  ASSERT_TRUE(stripped) << stripped.error().text();
  // Only the EXIF and XMP bits may go; the ICC bit stays because its chunk does.
  vp8x_data[0] = 0x20;
  const std::string want_body = "WEBP" + RiffChunk("VP8X", vp8x_data) + RiffChunk("ICCP", "profile") + vp8l;
  EXPECT_EQ(*stripped, "RIFF" + Le32(want_body.size()) + want_body);
  // The real decoder must accept the rebuilt container, not just this project's own walker.
  auto decoded = Decode(Format::kWebp, *stripped, 0);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->width, 6);
}

TEST(ImageResample, AreaAverageWeighsPartlyCoveredPixels) {
  struct Case {
    std::string what;
    Pixels src;
    int w, h;
    std::vector<std::uint8_t> want;
  };
  // Expected values are plain means. In "halves" the left output covers 0, 100, 50 and 250, which
  // gives 100. In "thirds" the middle pixel counts half on each side: (0 + 45) / 1.5 = 30 and (45
  // + 180) / 1.5 = 150. In "alpha" colours are weighted by opacity, so only blue remains, while
  // the alpha of 127.5 rounds to 128.
  const Case cases[] = {
      {"halves",
       Pixels{4, 2, 3, {0,  0,  0,  100, 100, 100, 10, 20, 30, 30, 40, 50,  //
                        50, 50, 50, 250, 250, 250, 10, 20, 30, 30, 40, 50}},
       2,
       1,
       {100, 100, 100, 20, 30, 40}},
      // Three source pixels into two: each output covers one and a half.
      {"thirds", Pixels{3, 1, 3, {0, 0, 0, 90, 90, 90, 180, 180, 180}}, 2, 1, {30, 30, 30, 150, 150, 150}},
      // A transparent red pixel must not tint its opaque blue neighbour.
      {"alpha", Pixels{2, 1, 4, {255, 0, 0, 0, 0, 0, 255, 255}}, 1, 1, {0, 0, 255, 128}},
      {"same size", Pixels{1, 1, 3, {1, 2, 3}}, 1, 1, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Pixels out = AreaAverage(c.src, c.w, c.h);
    EXPECT_EQ(out.width, c.w) << c.what;
    EXPECT_EQ(out.height, c.h) << c.what;
    EXPECT_EQ(out.data, c.want) << c.what;
  }
  // 1000 × 2048 / 5000 is 409.6, rounded to 410. The third case would come to about 0.1 and is
  // held at 1, and the last already fits and stays as it is.
  EXPECT_EQ(FitWithin(5000, 1000, 2048), (std::pair{2048, 410}));
  EXPECT_EQ(FitWithin(3000, 4000, 2048), (std::pair{1536, 2048}));
  EXPECT_EQ(FitWithin(20000, 1, 2048), (std::pair{2048, 1}));
  EXPECT_EQ(FitWithin(2048, 100, 2048), (std::pair{2048, 100}));
}

TEST(ImageResample, OrientationsTurnUpright) {
  // A 3×2 image of one-channel-looking values, 1 to 6, read row by row.
  Pixels src{3, 2, 3, {}};
  // Each value fills all three channels of its pixel, so comparing the first channel is enough to
  // follow where it went.
  for (std::uint8_t v = 1; v <= 6; ++v) src.data.insert(src.data.end(), {v, v, v});
  // Orientations 5 to 8 swap the sides, so `w` and `h` become 2 and 3. For 6, a clockwise turn,
  // the first row is the stored left column read upwards: 4, 1.
  struct Case {
    int orientation;
    int w, h;
    std::vector<std::uint8_t> want;  // first channel, row by row
  };
  // Stored:  1 2 3
  //          4 5 6
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    Pixels out = Orient(src, c.orientation);
    ASSERT_EQ(out.width, c.w) << c.orientation;
    ASSERT_EQ(out.height, c.h) << c.orientation;
    std::vector<std::uint8_t> first;
    for (std::size_t i = 0; i < out.data.size(); i += 3) first.push_back(out.data[i]);
    EXPECT_EQ(first, c.want) << "orientation " << c.orientation;
  }
}

TEST(ImageUpload, SmallUprightImageKeepsItsPixelsBytesExact) {
  auto encoded = Encode(Format::kJpeg, Quadrants(64, 32), false);
  ASSERT_TRUE(encoded);
  const std::string jpeg = WithSegments(*encoded, JpegSegment(0xE1, "Exif\0\0"s + Tiff(1, false, "GPS-52.1N")));
  auto up = MakeUpload(Format::kJpeg, jpeg);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_FALSE(up->reencoded);
  // Orientation 1 and a longest side of 64 leave nothing to turn or scale, so the upload must
  // equal the encoder's output with just the added APP1 gone.
  EXPECT_EQ(up->bytes, *encoded);
}

TEST(ImageUpload, TurnedJpegIsTurnedUprightWithoutItsExif) {
  auto encoded = Encode(Format::kJpeg, Quadrants(64, 32), false);
  ASSERT_TRUE(encoded);
  const std::string jpeg = WithSegments(*encoded, JpegSegment(0xE1, "Exif\0\0"s + Tiff(6, false, "GPS-52.1N")));
  auto up = MakeUpload(Format::kJpeg, jpeg);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE(up->reencoded);
  EXPECT_EQ(up->bytes.find("Exif"), std::string::npos);
  EXPECT_EQ(up->bytes.find("GPS-52.1N"), std::string::npos);
  auto facts = Inspect(Format::kJpeg, up->bytes);
  ASSERT_TRUE(facts);
  // A leftover tag of 6 would make a viewer turn the already upright image a second time.
  EXPECT_EQ(facts->orientation, 1);
  EXPECT_EQ(facts->width, 32);
  EXPECT_EQ(facts->height, 64);
  // Turned clockwise, the stored top-left (red) quadrant is now top-right.
  auto px = Decode(Format::kJpeg, up->bytes, kLongestSide);
  ASSERT_TRUE(px);
  // Points at the first of three channels; a JPEG has no transparency, so it decodes to RGB.
  auto at = [&](int x, int y) { return px->data.data() + (std::size_t(y) * px->width + x) * 3; };
  // The output pixel (24, 8) comes from the stored (8, 7), inside the red quadrant, and (8, 8)
  // from (8, 23), which is blue. The limits are loose because JPEG does not keep exact values.
  EXPECT_GT(at(24, 8)[0], 200);
  EXPECT_LT(at(24, 8)[2], 60);
  EXPECT_LT(at(8, 8)[0], 60);
  EXPECT_GT(at(8, 8)[2], 200);
}

TEST(ImageUpload, WideImagesArriveAt2048) {
  for (Format f : {Format::kPng, Format::kJpeg, Format::kWebp}) {
    const bool lossless = f != Format::kJpeg;
    // PNG gets four channels so that transparency data is scaled too; JPEG takes RGB only. The
    // height becomes 40 × 2048 / 5000 = 16.4, so 16.
    auto encoded = Encode(f, Quadrants(5000, 40, f == Format::kPng ? 4 : 3), lossless);
    ASSERT_TRUE(encoded) << encoded.error().text();
    auto up = MakeUpload(f, *encoded);
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_TRUE(up->reencoded);
    auto facts = Inspect(f, up->bytes);
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(facts->width, 2048) << MimeOf(f);
    EXPECT_EQ(facts->height, 16) << MimeOf(f);
    // A lossless source must not come back lossy, nor the other way round.
    EXPECT_EQ(facts->lossless, lossless) << MimeOf(f);
    EXPECT_EQ(Sniff(up->bytes), f);
  }
}

TEST(ImageUpload, ColourProfileSurvivesReencoding) {
  // A width of 3000 exceeds kLongestSide and forces a re-encoding, which would lose the profile
  // unless it is put back.
  auto encoded = Encode(Format::kJpeg, Quadrants(3000, 10), false);
  ASSERT_TRUE(encoded);
  const std::string icc = JpegSegment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + "profile-bytes");
  auto up = MakeUpload(Format::kJpeg, WithSegments(*encoded, icc));
  ASSERT_TRUE(up) << up.error().text();
  auto facts = Inspect(Format::kJpeg, up->bytes);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 2048);
  EXPECT_EQ(facts->icc, icc);
}

TEST(ImageUpload, UndecodableImageIsAnError) {
  // Headers that promise a large image, and pixel data that is noise.
  const std::string ihdr = Be32(3000) + Be32(3000) + std::string("\x08\x02\0\0\0", 5);
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", "noise") + PngChunk("IEND", "");
  // At 3000 pixels a side the image must be scaled, so the noise really reaches the decoder
  // instead of being passed through with its metadata stripped.
  EXPECT_FALSE(MakeUpload(Format::kPng, png));
  // The two bytes after the marker, a space and "b", read as a length of 8290, far past the end.
  EXPECT_FALSE(MakeUpload(Format::kJpeg, "\xff\xd8\xff\xe0 broken"));
  // A frame header the decoder refuses (no components) once it has started.
  auto jpeg = Encode(Format::kJpeg, Quadrants(3000, 8), false);
  ASSERT_TRUE(jpeg);
  // Finds the baseline frame header. Offset 9 from it holds the component count, after marker,
  // length, precision, height and width; the size stays intact, so inspection still succeeds.
  const std::size_t sof = jpeg->find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  (*jpeg)[sof + 9] = '\0';
  auto refused_jpeg = MakeUpload(Format::kJpeg, *jpeg);
  ASSERT_FALSE(refused_jpeg);
  // The prefix tells a decoder error from a walker error, which begins with "malformed image".
  EXPECT_TRUE(refused_jpeg.error().message.starts_with("JPEG: ")) << refused_jpeg.error().message;
  // Both sides are below kMaxSide, but 60000 × 60000 is 3.6 billion pixels against the 100 million
  // allowed, so the pixel limit alone must refuse it.
  const std::string huge = std::string("\x89PNG\r\n\x1a\n", 8) +
                           PngChunk("IHDR", Be32(60000) + Be32(60000) + std::string("\x08\x02\0\0\0", 5)) +
                           PngChunk("IEND", "");
  auto refused = MakeUpload(Format::kPng, huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("too large to decode"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace pelk::vision
