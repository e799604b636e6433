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

namespace {

// A tap list with each output pixel's weights scaled to sum to exactly
// 2^16, so that the passes below multiply and shift instead of dividing.
std::vector<std::uint32_t> NormalisedWeights(const Taps& t, int src) {
  std::vector<std::uint32_t> out(t.w.size());
  for (std::size_t x = 0; x < t.first.size(); ++x) {
    std::uint32_t sum = 0;
    std::size_t largest = t.offset[x];
    for (int k = 0; k < t.count[x]; ++k) {
      const std::size_t i = t.offset[x] + k;
      out[i] = static_cast<std::uint32_t>((std::uint64_t(t.w[i]) * 65536 + src / 2) / src);
      sum += out[i];
      if (out[i] > out[largest]) largest = i;
    }
    out[largest] += 65536 - sum;  // the rounding's remainder, where it matters least
  }
  return out;
}

// One output row: the source rows it covers, averaged down into 8.8 fixed
// point (`mid`), then across into 8-bit pixels.
template <int Channels>
void OutputRow(const Pixels& src, const Taps& ty, const std::vector<std::uint32_t>& wy, const Taps& tx,
               const std::vector<std::uint32_t>& wx, int y, std::vector<std::uint32_t>& acc,
               std::vector<std::uint16_t>& mid, std::uint8_t* out) {
  const std::size_t n = std::size_t(src.width) * Channels;
  // Bytes may alias anything: without the promise that they do not, the
  // compiler keeps these loops scalar.
  std::uint32_t* __restrict a = acc.data();
  std::uint16_t* __restrict m = mid.data();
  std::fill(acc.begin(), acc.end(), 0);
  for (int k = 0; k < ty.count[y]; ++k) {
    const std::uint8_t* __restrict row = src.data.data() + std::size_t(ty.first[y] + k) * n;
    const std::uint32_t w = wy[ty.offset[y] + k];
    for (std::size_t i = 0; i < n; ++i) a[i] += w * row[i];
  }
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint16_t>((a[i] + 128) >> 8);
  const int width = static_cast<int>(tx.first.size());
  for (int x = 0; x < width; ++x) {
    std::uint32_t sum[Channels] = {};
    const std::uint16_t* p = mid.data() + std::size_t(tx.first[x]) * Channels;
    const std::uint32_t* w = wx.data() + tx.offset[x];
    for (int k = 0; k < tx.count[x]; ++k, p += Channels) {
      for (int c = 0; c < Channels; ++c) sum[c] += w[k] * p[c];
    }
    for (int c = 0; c < Channels; ++c) out[x * Channels + c] = static_cast<std::uint8_t>((sum[c] + (1u << 23)) >> 24);
  }
}

}  // namespace

Pixels AreaAverage(const Pixels& original, int width, int height) {
  if (width == original.width && height == original.height) return original;
  const int ch = original.channels;
  // Only a transparent image needs a premultiplied copy.
  Pixels premultiplied;
  if (ch == 4) {
    premultiplied = original;
    Premultiply(premultiplied);
  }
  const Pixels& src = ch == 4 ? premultiplied : original;
  const Taps tx = MakeTaps(src.width, width);
  const Taps ty = MakeTaps(src.height, height);
  const std::vector<std::uint32_t> wx = NormalisedWeights(tx, src.width);
  const std::vector<std::uint32_t> wy = NormalisedWeights(ty, src.height);

  Pixels dst{width, height, ch, std::vector<std::uint8_t>(std::size_t(width) * height * ch)};
  std::vector<std::uint32_t> acc(std::size_t(src.width) * ch);
  std::vector<std::uint16_t> mid(acc.size());
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = dst.data.data() + std::size_t(y) * width * ch;
    if (ch == 4) {
      OutputRow<4>(src, ty, wy, tx, wx, y, acc, mid, out);
    } else {
      OutputRow<3>(src, ty, wy, tx, wx, y, acc, mid, out);
    }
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
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      std::memcpy(dst.data.data() + (std::size_t(y) * dst.width + x) * ch,
                  src.data.data() + (std::size_t(sy) * w + sx) * ch, ch);
    }
  }
  return dst;
}

}  // namespace pelk::vision
