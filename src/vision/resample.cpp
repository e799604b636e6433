#include "vision/resample.hpp"

#include <algorithm>
#include <cstring>

namespace pelk::vision {
namespace {

// The source pixels one output pixel covers along one axis, with integer
// weights that sum to the source length (each source pixel is `dst` units
// wide, each output pixel `src` units).
struct Taps {
  std::vector<int> first;           // per output pixel
  std::vector<int> count;           // per output pixel
  std::vector<std::uint32_t> w;     // all weights, output pixel after output pixel
  std::vector<std::size_t> offset;  // per output pixel, into w
};

Taps MakeTaps(int src, int dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  for (int x = 0; x < dst; ++x) {
    const std::uint64_t begin = std::uint64_t(x) * src, end = std::uint64_t(x + 1) * src;
    const auto i0 = static_cast<int>(begin / dst), i1 = static_cast<int>((end - 1) / dst);
    t.first[x] = i0;
    t.count[x] = i1 - i0 + 1;
    t.offset[x] = t.w.size();
    for (int i = i0; i <= i1; ++i) {
      const std::uint64_t lo = std::max(begin, std::uint64_t(i) * dst);
      const std::uint64_t hi = std::min(end, std::uint64_t(i + 1) * dst);
      t.w.push_back(static_cast<std::uint32_t>(hi - lo));
    }
  }
  return t;
}

void Premultiply(Pixels& p) {
  for (std::size_t i = 0; i + 3 < p.data.size(); i += 4) {
    const unsigned a = p.data[i + 3];
    for (int c = 0; c < 3; ++c) p.data[i + c] = static_cast<std::uint8_t>((p.data[i + c] * a + 127) / 255);
  }
}

void Unpremultiply(Pixels& p) {
  for (std::size_t i = 0; i + 3 < p.data.size(); i += 4) {
    const unsigned a = p.data[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      p.data[i + c] = static_cast<std::uint8_t>(std::min(255u, (p.data[i + c] * 255u + a / 2) / a));
    }
  }
}

}  // namespace

std::pair<int, int> FitWithin(int width, int height, int longest) {
  const int big = std::max(width, height);
  if (big <= longest) return {width, height};
  auto scale = [&](int side) {
    const auto v = static_cast<int>((std::int64_t(side) * longest + big / 2) / big);
    return std::clamp(v, 1, longest);
  };
  return {scale(width), scale(height)};
}

Pixels AreaAverage(Pixels src, int width, int height) {
  if (width == src.width && height == src.height) return src;
  const int ch = src.channels;
  if (ch == 4) Premultiply(src);
  const Taps tx = MakeTaps(src.width, width);
  const Taps ty = MakeTaps(src.height, height);

  // Across first, into 8.8 fixed point, so that the rows down are summed
  // with 8 more bits than the result keeps.
  const std::size_t mid_row = std::size_t(width) * ch;
  std::vector<std::uint16_t> mid(mid_row * src.height);
  const std::uint64_t sw = src.width;
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* in = src.data.data() + std::size_t(y) * src.width * ch;
    std::uint16_t* out = mid.data() + std::size_t(y) * mid_row;
    for (int x = 0; x < width; ++x) {
      std::uint32_t acc[4] = {0, 0, 0, 0};
      const std::uint8_t* p = in + std::size_t(tx.first[x]) * ch;
      const std::uint32_t* w = tx.w.data() + tx.offset[x];
      for (int k = 0; k < tx.count[x]; ++k, p += ch) {
        for (int c = 0; c < ch; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < ch; ++c) out[x * ch + c] = static_cast<std::uint16_t>((std::uint64_t(acc[c]) * 256 + sw / 2) / sw);
    }
  }

  Pixels dst{width, height, ch, std::vector<std::uint8_t>(mid_row * height)};
  std::vector<std::uint32_t> acc(mid_row);
  const std::uint64_t div = std::uint64_t(src.height) * 256;
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::uint32_t* w = ty.w.data() + ty.offset[y];
    for (int k = 0; k < ty.count[y]; ++k) {
      const std::uint16_t* row = mid.data() + std::size_t(ty.first[y] + k) * mid_row;
      const std::uint32_t weight = w[k];
      for (std::size_t i = 0; i < mid_row; ++i) acc[i] += weight * row[i];
    }
    std::uint8_t* out = dst.data.data() + std::size_t(y) * mid_row;
    for (std::size_t i = 0; i < mid_row; ++i) out[i] = static_cast<std::uint8_t>((acc[i] + div / 2) / div);
  }
  if (ch == 4) Unpremultiply(dst);
  return dst;
}

Pixels Orient(Pixels src, int orientation) {
  if (orientation < 2 || orientation > 8) return src;
  const int w = src.width, h = src.height, ch = src.channels;
  const bool swap = orientation >= 5;
  Pixels dst{swap ? h : w, swap ? w : h, ch, std::vector<std::uint8_t>(src.data.size())};
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(dst.data.data() + (std::size_t(y) * dst.width + x) * ch,
                  src.data.data() + (std::size_t(sy) * w + sx) * ch, ch);
    }
  }
  return dst;
}

}  // namespace pelk::vision
