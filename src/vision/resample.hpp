#pragma once
// Pixel work for attachments that must be made smaller or turned upright:
// an exact area-average reduction and the eight EXIF orientations.

#include <cstdint>
#include <utility>
#include <vector>

namespace pelk::vision {

/// Interleaved 8-bit pixels, row after row without padding: 3 channels (RGB)
/// or 4 (RGBA, straight alpha).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<std::uint8_t> data;
};

/// The size of a `width` × `height` image reduced so that its longer side is
/// at most `longest`, with the aspect ratio kept (each side at least 1);
/// unchanged when it already fits.
[[nodiscard]] std::pair<int, int> FitWithin(int width, int height, int longest);

/// `src` reduced to `width` × `height` (each no larger than the source's):
/// every output pixel is the mean of the source area it covers, partly
/// covered pixels weighted by their share. Colour is averaged premultiplied
/// by alpha, so transparent pixels do not bleed their colour into the edges.
[[nodiscard]] Pixels AreaAverage(const Pixels& src, int width, int height);

/// `src` turned as the EXIF `orientation` (1 to 8) says, so that it shows
/// upright without that tag; 1 and unknown values return it unchanged.
[[nodiscard]] Pixels Orient(Pixels src, int orientation);

}  // namespace pelk::vision
