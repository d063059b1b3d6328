// Helpers shared by the SSE2 and the AVX2 samplers. Internal to the distortion module.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "renderer/distortion/sample.h"

namespace qv::renderer::distortion::simd {

// The eight bytes at q, as a little-endian word.
inline long long eight(const uint8_t* q) {
  long long v;
  std::memcpy(&v, q, 8);
  return v;
}

// The two bytes at q, as the low bytes of an int.
inline int two(const uint8_t* q) {
  uint16_t v;
  std::memcpy(&v, q, 2);
  return int{v};
}

// Stores the first `bytes` of a chunk of 16 one-byte samples at `dst` and says whether all 16 came out
// at 250 or more (the next chunk may then be solid material, all 255). Inlined into
// both samplers for the same reason as uniformChunk.
inline __attribute__((always_inline)) bool storeChunk(uint8_t* dst, __m128i out, int bytes) {
  if (bytes == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
  } else {
    alignas(16) uint8_t all[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(all), out);
    std::memcpy(dst, all, static_cast<size_t>(bytes));
  }
  const __m128i nearFull = _mm_set1_epi8(static_cast<char>(250));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(out, nearFull), out)) == 0xffff;
}

// Whether every tap of destination columns [x, x + n) of a SampleRow of P bytes per pixel reads 0 (red,
// green and blue), or with Ones every byte 255: then all of them are black, or 255 (equal taps mix to their
// value). The source column grows with x and the factor falls as |dx| grows, so the taps lie within the rows
// and columns bounded by the run's ends (widened by a pixel for rounding). False too when those reach an edge
// of the image or the buffer. Inlined: a call from sampleQuads's AVX2 code into code built for the baseline
// costs more than the check.
template <int P, bool Ones = false>
inline __attribute__((always_inline)) bool uniformChunk(const SampleRow& r, int64_t x, int64_t n) {
  const int64_t limit = r.last + r.width + 2;  // the table's pixels within the buffer
  const int64_t a = x - r.xOff, b = a + n - 1;
  const int64_t nearest = a <= 0 && b >= 0 ? 0 : std::min(std::abs(a), std::abs(b));
  const int64_t farthest = std::max(std::abs(a), std::abs(b));
  const double sxLo = r.xo + static_cast<double>(a) * r.theta[std::abs(a) - r.ax0] - 1;
  const double sxHi = r.xo + static_cast<double>(b) * r.theta[std::abs(b) - r.ax0] + 1;
  const double s1 = r.yo + r.dy * r.theta[nearest - r.ax0], s2 = r.yo + r.dy * r.theta[farthest - r.ax0];
  const double syLo = std::min(s1, s2) - 1, syHi = std::max(s1, s2) + 1;
  if (!(sxLo >= 0 && syLo >= 0 && sxHi + 1 < static_cast<double>(r.width) &&
        syHi * static_cast<double>(r.width) < static_cast<double>(limit)))
    return false;
  const int64_t c0 = static_cast<int64_t>(sxLo), c1 = static_cast<int64_t>(sxHi) + 2;  // columns [c0, c1)
  const int64_t r0 = static_cast<int64_t>(syLo), r1 = static_cast<int64_t>(syHi) + 2;  // rows [r0, r1)
  const int64_t bytes = (c1 - c0) * P;  // per row, read 8 at a time from a pixel's start
  if (r1 * r.width > limit || bytes < 8) return false;
  constexpr uint64_t colour = P == 4 ? 0x00ffffff00ffffffu : ~uint64_t{0};  // alpha aside
  uint64_t any = 0, all = ~uint64_t{0};
  for (int64_t ry = r0; ry < r1; ++ry) {
    const uint8_t* q = r.src + (ry * r.width + c0) * P;
    uint64_t v;
    for (int64_t i = 0; i + 8 < bytes; i += 8) {
      std::memcpy(&v, q + i, 8);
      any |= v;
      all &= v;
    }
    std::memcpy(&v, q + bytes - 8, 8);
    any |= v;
    all &= v;
    if (Ones ? all != ~uint64_t{0} : (any & colour) != 0) return false;
  }
  return true;
}

// The columns from x on (below `to`) that uniformChunk finds black (or with Ones full), 0 when the
// first chunk of `chunk` pixels does not pass. Full stretches (the inside of solid material) are
// checked in chunks that double up to 1024 pixels while they pass and halve when they do not, down
// to `chunk`; black ones, which the planner has mostly left out already, a chunk at a time.
template <int P, bool Ones = false>
inline __attribute__((always_inline)) int64_t uniformStretch(const SampleRow& r, int64_t x, int64_t to,
                                                             int64_t chunk) {
  int64_t done = 0;
  for (int64_t n = chunk;;) {
    if (x + done + n <= to && uniformChunk<P, Ones>(r, x + done, n)) {
      done += n;
      n = std::min<int64_t>(2 * n, Ones ? 1024 : chunk);
    } else if (n > chunk) {
      n /= 2;
    } else {
      return done;
    }
  }
}

}  // namespace qv::renderer::distortion::simd
