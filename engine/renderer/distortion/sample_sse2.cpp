// The SSE2 sampler: two one-byte pixels at a time.
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "renderer/distortion/sample.h"
#include "renderer/distortion/simd.h"

#if QV_DISTORTION_PAIRS

namespace qv::renderer::distortion {

namespace {

using simd::storeChunk;
using simd::two;
using simd::uniformStretch;

// Samples destination columns x, x + 1, … of a SampleRow two at a time, with the arithmetic of
// getAAByte carried out for both at once: the same double operations in the same order, so every
// byte is the same (|s − f| is s − f or f − s, known from which side f lies; a tap that getAAByte
// skips, for a fraction below 0.01, gets weight 0 and adds exactly nothing, and the tap it keeps
// then weighs 1 along that axis). The pixels go in chunks of 16: first every pair's weights and taps,
// then the four taps' sums across the chunk, so the CPU works on eight independent chains at once. A
// pair with a source left of or above the image (or −0), right of it, or whose taps reach the table's
// last row goes to `one`. Returns the first column not sampled (`to` or `to` − 1).
template <class One>
int64_t samplePairsWith(const SampleRow& r, int64_t x, int64_t to, One&& one) {
  constexpr int chunkPairs = 8;
  constexpr int64_t chunk = 2 * chunkPairs;
  const __m128d xo = _mm_set1_pd(r.xo), yo = _mm_set1_pd(r.yo), dy = _mm_set1_pd(r.dy);
  const __m128d w = _mm_set1_pd(r.w), width = _mm_set1_pd(static_cast<double>(r.width));
  const __m128d last = _mm_set1_pd(static_cast<double>(r.last));
  const __m128d unit = _mm_set1_pd(1.0), almost = _mm_set1_pd(0.99), half = _mm_set1_pd(0.5);
  const __m128i none = _mm_setzero_si128();
  // Per pair of the chunk: the four weights and tap values in getAAByte's order, (x0, y0), (x0, y1),
  // (x1, y0), (x1, y1).
  __m128d wgt[4][chunkPairs], tap[4][chunkPairs];
  // Fills slot k with the pair at columns x, x + 1; false when the pair goes to `one` (slot zeroed).
  auto prepare = [&](int k, int64_t x) {
    const int64_t dxa = x - r.xOff;
    const __m128d dxv = _mm_set_pd(static_cast<double>(dxa + 1), static_cast<double>(dxa));
    const __m128d th = _mm_set_pd(r.theta[std::abs(dxa + 1) - r.ax0], r.theta[std::abs(dxa) - r.ax0]);
    const __m128d sx = _mm_add_pd(xo, _mm_mul_pd(dxv, th)), sy = _mm_add_pd(yo, _mm_mul_pd(dy, th));
    const __m128i x0 = _mm_cvttpd_epi32(sx), x1 = _mm_cvttpd_epi32(_mm_add_pd(sx, almost));
    const __m128i y0 = _mm_cvttpd_epi32(sy), y1 = _mm_cvttpd_epi32(_mm_add_pd(sy, almost));
    const __m128d fx0 = _mm_cvtepi32_pd(x0), fx1 = _mm_cvtepi32_pd(x1);
    const __m128d fy0 = _mm_cvtepi32_pd(y0), fy1 = _mm_cvtepi32_pd(y1);
    // Exact while the pair is not sent to `one`: below 2^31.
    const __m128d at = _mm_add_pd(_mm_mul_pd(fy0, width), fx0);
    // Sign bits of sx and sy, sx ≥ width; sy ≥ height puts `at` past `last`.
    const __m128d odd = _mm_or_pd(_mm_or_pd(sx, sy), _mm_or_pd(_mm_cmpge_pd(sx, w), _mm_cmpgt_pd(at, last)));
    if (_mm_movemask_pd(odd)) {
      for (int i = 0; i < 4; ++i) wgt[i][k] = tap[i][k] = _mm_setzero_pd();
      return false;
    }
    const __m128i i00 = _mm_cvttpd_epi32(at);
    const int64_t ia = _mm_cvtsi128_si32(i00), ib = _mm_cvtsi128_si32(_mm_shuffle_epi32(i00, 1));
    // Bytes (x0, y0), (x0 + 1, y0), (x0, y0 + 1), (x0 + 1, y0 + 1) of both pixels.
    __m128i taps = _mm_cvtsi32_si128(two(r.src + ia));
    taps = _mm_insert_epi16(taps, two(r.src + ia + r.width), 1);
    taps = _mm_insert_epi16(taps, two(r.src + ib), 2);
    taps = _mm_insert_epi16(taps, two(r.src + ib + r.width), 3);
    const __m128i bytes = _mm_unpacklo_epi8(taps, none);
    const __m128i a = _mm_unpacklo_epi16(bytes, none), b = _mm_unpackhi_epi16(bytes, none);
    const __m128i row0 = _mm_unpacklo_epi32(a, b), row1 = _mm_unpackhi_epi32(a, b);
    tap[0][k] = _mm_cvtepi32_pd(row0);
    tap[1][k] = _mm_cvtepi32_pd(row1);
    tap[2][k] = _mm_cvtepi32_pd(_mm_srli_si128(row0, 8));
    tap[3][k] = _mm_cvtepi32_pd(_mm_srli_si128(row1, 8));
    // 1 − |s − f|: s ≥ f0, and s < f1 wherever the second tap is taken (1 − (f1 − s) = 1 + (s − f1));
    // 1 for the first tap where the second is not taken.
    const __m128d right = _mm_cmpneq_pd(fx1, fx0), down = _mm_cmpneq_pd(fy1, fy0);
    const __m128d wx0 =
        _mm_or_pd(_mm_and_pd(right, _mm_sub_pd(unit, _mm_sub_pd(sx, fx0))), _mm_andnot_pd(right, unit));
    const __m128d wy0 =
        _mm_or_pd(_mm_and_pd(down, _mm_sub_pd(unit, _mm_sub_pd(sy, fy0))), _mm_andnot_pd(down, unit));
    const __m128d wx1 = _mm_add_pd(unit, _mm_sub_pd(sx, fx1)), wy1 = _mm_add_pd(unit, _mm_sub_pd(sy, fy1));
    wgt[0][k] = _mm_mul_pd(wx0, wy0);
    wgt[1][k] = _mm_and_pd(down, _mm_mul_pd(wx0, wy1));
    wgt[2][k] = _mm_and_pd(right, _mm_mul_pd(wx1, wy0));
    wgt[3][k] = _mm_and_pd(_mm_and_pd(right, down), _mm_mul_pd(wx1, wy1));
    return true;
  };
  // Where the last chunk came out black (or all near 255), look for a stretch whose taps all read 0
  // (or all 255) first: it is written without sampling.
  bool tryBlack = true, tryFull = true;
  while (x + 2 <= to) {
    if (tryBlack) {
      if (const int64_t n = uniformStretch<1>(r, x, to, chunk)) {
        std::memset(r.out + x, 0, static_cast<size_t>(n));
        x += n;
        continue;
      }
    }
    if (tryFull) {
      if (const int64_t n = uniformStretch<1, true>(r, x, to, chunk)) {
        std::memset(r.out + x, 255, static_cast<size_t>(n));  // taps of 255 mix to 255
        x += n;
        tryBlack = false;
        continue;
      }
    }
    const int pairs = static_cast<int>(std::min<int64_t>(chunkPairs, (to - x) / 2));
    unsigned odd = 0;  // bit k: pair k goes to `one`
    for (int k = 0; k < chunkPairs; ++k)
      if (k >= pairs || !prepare(k, x + 2 * k)) {
        if (k < pairs) odd |= 1u << k;
        for (int i = 0; i < 4; ++i) wgt[i][k] = tap[i][k] = _mm_setzero_pd();
      }
    // c = wgt × q + c tap after tap, from 0, then rounded once: c + 0.5 truncated (c is never
    // negative); the packing saturates at 255.
    __m128d c[chunkPairs];
    for (int k = 0; k < chunkPairs; ++k) c[k] = _mm_mul_pd(wgt[0][k], tap[0][k]);
    for (int i = 1; i < 4; ++i)
      for (int k = 0; k < chunkPairs; ++k) c[k] = _mm_add_pd(_mm_mul_pd(wgt[i][k], tap[i][k]), c[k]);
    __m128i v[chunkPairs];
    for (int k = 0; k < chunkPairs; ++k) v[k] = _mm_cvttpd_epi32(_mm_add_pd(c[k], half));
    const __m128i lo = _mm_packs_epi32(_mm_unpacklo_epi64(v[0], v[1]), _mm_unpacklo_epi64(v[2], v[3]));
    const __m128i hi = _mm_packs_epi32(_mm_unpacklo_epi64(v[4], v[5]), _mm_unpacklo_epi64(v[6], v[7]));
    const __m128i out = _mm_packus_epi16(lo, hi);
    tryBlack = _mm_movemask_epi8(_mm_cmpeq_epi8(out, none)) == 0xffff;
    tryFull = storeChunk(r.out + x, out, 2 * pairs);
    for (int k = 0; k < pairs; ++k)
      if (odd & (1u << k)) one(x + 2 * k), one(x + 2 * k + 1);
    x += 2 * pairs;
  }
  return x;
}

}  // namespace

int64_t samplePairs(const SampleRow& r, int64_t x, int64_t to) {
  return samplePairsWith(r, x, to, [&](int64_t at) { samplePixel<1>(r, at); });
}

}  // namespace qv::renderer::distortion

#endif
