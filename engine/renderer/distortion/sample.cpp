// The scalar sampler: the reference every wider sampler must equal byte for byte.
#include "renderer/distortion/sample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "renderer/distortion/distortion.h"

namespace qv::renderer::distortion {

// Blends up to four neighbouring source pixels, weighted by distance, into one corrected output
// pixel. samplePixel maps a destination column back to its source position with the row's factors,
// then takes one of three routes: zeros outside the image, the clamping functions where a tap or
// the write would pass the buffer's end, or the same sum computed in place. All routes add the
// taps column by column, since floating-point sums depend on order and the bytes must agree.
std::array<uint8_t, 4> layer::getAAPix(double x, double y) const {
  std::array<uint8_t, 4> c = {0, 0, 0, 255};
  const int64_t n = wholePixelBytes(pix.size());
  if (n < 4) return c;
  // A second column is taken only from a fraction of about 0.01: x = 3.25 gives columns 3 and 4,
  // while x = 3.005 gives floor(3.995) = 3 and so column 3 alone.
  const int64_t x0 = static_cast<int64_t>(std::floor(x)), x1 = static_cast<int64_t>(std::floor(x + 0.99));
  const int64_t y0 = static_cast<int64_t>(std::floor(y)), y1 = static_cast<int64_t>(std::floor(y + 0.99));
  double sum[3] = {};
  for (int64_t rx = x0; rx <= x1; ++rx)
    for (int64_t ry = y0; ry <= y1; ++ry) {
      int64_t index = (rx + ry * width) * 4;
      // The clamp works on the linear index, not per axis: with width 10, tap (10, 2) is pixel 30,
      // the first of row 3. Both bounds are multiples of 4, so a clamped index still starts at
      // red.
      if (index >= n) index = n - 4;
      if (index < 0) index = 0;
      const double weight =
          tapWeight(x, static_cast<double>(rx), x0 == x1) * tapWeight(y, static_cast<double>(ry), y0 == y1);
      for (int k = 0; k < 3; ++k) sum[k] = weight * pix[static_cast<size_t>(index + k)] + sum[k];
    }
  for (int k = 0; k < 3; ++k) c[k] = toByte(sum[k]);
  return c;
}

// Writes nothing when the buffer holds no whole pixel; otherwise a position before or past the
// buffer lands on its first or last whole pixel.
void layer::setPix(int64_t x, int64_t y, const std::array<uint8_t, 4>& s) {
  const int64_t n = wholePixelBytes(pix.size());
  if (n < 4) return;
  int64_t a = (x + y * width) * 4;
  if (a >= n) a = n - 4;
  if (a < 0) a = 0;
  std::copy(s.begin(), s.end(), pix.begin() + a);
}

uint8_t getAAByte(std::span<const uint8_t> pix, int64_t width, double x, double y) {
  const int64_t n = static_cast<int64_t>(pix.size());
  if (n < 1) return 0;
  const int64_t x0 = static_cast<int64_t>(std::floor(x)), x1 = static_cast<int64_t>(std::floor(x + 0.99));
  const int64_t y0 = static_cast<int64_t>(std::floor(y)), y1 = static_cast<int64_t>(std::floor(y + 0.99));
  double sum = 0;
  for (int64_t rx = x0; rx <= x1; ++rx)
    for (int64_t ry = y0; ry <= y1; ++ry) {
      int64_t index = rx + ry * width;
      if (index >= n) index = n - 1;
      if (index < 0) index = 0;
      const double weight =
          tapWeight(x, static_cast<double>(rx), x0 == x1) * tapWeight(y, static_cast<double>(ry), y0 == y1);
      sum = weight * pix[static_cast<size_t>(index)] + sum;
    }
  return toByte(sum);
}

template <int P>
void samplePixel(const SampleRow& r, int64_t x) {
  const int64_t n = r.bytes;
  const int64_t dx = x - r.xOff;
  // The table is indexed by distance, so both sides of the centre share entries: with xOff 100 and
  // ax0 0, columns 97 and 103 both read theta[3].
  const double th = r.theta[std::abs(dx) - r.ax0];
  const double sx = r.xo + static_cast<double>(dx) * th, sy = r.yo + r.dy * th;
  const int64_t at = std::clamp<int64_t>(x + r.y * r.width, 0, n / P - 1);  // a write clamped to the copy
  if (sx < 0 || sy < 0 || sx >= r.w || sy >= r.h) {
    if constexpr (P == 4) {
      layer{{r.dst, static_cast<size_t>(n)}, r.width}.setPix(x, r.y, {0, 0, 0, 0});
    } else {
      r.dst[at] = 0;
    }
    return;
  }
  // The taps of getAAPix: columns x0 … x1 and rows y0 … y1 (one or two each). When all of them lie
  // inside the buffer the sample is computed here without the clamping, with the same arithmetic;
  // alpha always comes out 255.
  const int64_t x0 = static_cast<int64_t>(sx), x1 = static_cast<int64_t>(sx + 0.99);
  // Truncation equals floor here because negative positions have already returned.
  const int64_t y0 = static_cast<int64_t>(sy), y1 = static_cast<int64_t>(sy + 0.99);
  const int64_t i00 = (x0 + y0 * r.width) * P, i11 = (x1 + y1 * r.width) * P;
  const int64_t d = (x + r.y * r.width) * P;
  // i11 is the furthest tap, so testing it covers the other three.
  if (i11 + P > n || d + P > n) {
    if constexpr (P == 4) {
      // The cast only satisfies the layer's type: getAAPix reads and never writes through it.
      const layer from{{const_cast<uint8_t*>(r.src), static_cast<size_t>(n)}, r.width};
      layer{{r.dst, static_cast<size_t>(n)}, r.width}.setPix(x, r.y, from.getAAPix(sx, sy));
    } else {
      r.dst[at] = getAAByte({r.src, static_cast<size_t>(n)}, r.width, sx, sy);
    }
    return;
  }
  uint8_t* out = r.dst + d;
  const uint8_t* a = r.src + i00;
  // An offset is 0 when that axis has a single tap, so the black test below rereads the first
  // pixel instead of reaching beyond it.
  const int64_t right = (x1 - x0) * P, down = (y1 - y0) * r.width * P;
  bool black;
  if constexpr (P == 4) {
    black = (a[0] | a[1] | a[2] | a[right] | a[right + 1] | a[right + 2] | a[down] | a[down + 1] |
             a[down + 2] | a[down + right] | a[down + right + 1] | a[down + right + 2]) == 0;
  } else {
    black = (a[0] | a[right] | a[down] | a[down + right]) == 0;
  }
  if (black) {
    out[0] = 0;  // black sources: every tap adds 0
    if constexpr (P == 4) {
      out[1] = out[2] = 0;
      out[3] = 255;
    }
    return;
  }
  // Taps in getAAPix's order: column x0 (rows y0, y1), then column x1 (rows y0, y1).
  const double wx0 = tapWeight(sx, static_cast<double>(x0), right == 0),
               wx1 = tapWeight(sx, static_cast<double>(x1), right == 0);
  // For sy = 7.25 the rows weigh 0.75 and 0.25; a lone row weighs 1.
  const double wy0 = tapWeight(sy, static_cast<double>(y0), down == 0),
               wy1 = tapWeight(sy, static_cast<double>(y1), down == 0);
  constexpr int channels = P == 4 ? 3 : 1;
  double sum[channels] = {};
  auto tap = [&](const uint8_t* q, double wgt) {
    for (int k = 0; k < channels; ++k) sum[k] = wgt * q[k] + sum[k];
  };
  tap(a, wx0 * wy0);
  // A lone row or column must be skipped here: its second weight is also 1, so adding it would
  // count the tap twice.
  if (down) tap(a + down, wx0 * wy1);
  if (right) {
    tap(a + right, wx1 * wy0);
    if (down) tap(a + right + down, wx1 * wy1);
  }
  for (int k = 0; k < channels; ++k) out[k] = toByte(sum[k]);
  if constexpr (P == 4) out[3] = 255;
}

// The template's body is visible only in this source file, so the other samplers link against
// these two instantiations.
template void samplePixel<1>(const SampleRow&, int64_t);
template void samplePixel<4>(const SampleRow&, int64_t);

}  // namespace qv::renderer::distortion
