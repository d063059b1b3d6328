// The AVX2 sampler: four pixels at a time, one byte or RGBA, where the CPU has AVX2. The file is built
// for the baseline instruction set; only sampleQuadsWith is built for AVX2 (chooseSamplers runs it only
// where the CPU has AVX2).
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "renderer/distortion/sample.h"
#include "renderer/distortion/simd.h"

#if QV_DISTORTION_QUADS

namespace qv::renderer::distortion {

namespace {

using simd::eight;
using simd::storeChunk;
using simd::two;
using simd::uniformStretch;

// samplePairs four pixels at a time, with AVX2 (where the CPU has it; see chooseSamplers): the same
// double operations on wider registers, so the same bytes. With P = 4 (RGBA) each of red, green and
// blue takes its own sums over the same weights and alpha comes out 255, as in getAAPix. Returns the
// first column not sampled (at most 3 before `to`).
template <int P, class One>
__attribute__((target("avx2"))) int64_t sampleQuadsWith(const SampleRow& r, int64_t x, int64_t to,
                                                        One&& one) {
  constexpr int channels = P == 4 ? 3 : 1;
  constexpr int quads = 4;
  constexpr int64_t chunk = 4 * quads;
  const __m256d xo = _mm256_set1_pd(r.xo), yo = _mm256_set1_pd(r.yo), dy = _mm256_set1_pd(r.dy);
  const __m256d w = _mm256_set1_pd(r.w), width = _mm256_set1_pd(static_cast<double>(r.width));
  const __m256d last = _mm256_set1_pd(static_cast<double>(r.last));
  const __m256d unit = _mm256_set1_pd(1.0), almost = _mm256_set1_pd(0.99), steps = _mm256_set_pd(3, 2, 1, 0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m128i lowByte = _mm_set1_epi32(0xff);
  const uint8_t* row1 = r.src + r.width * P;
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  __m256d wgt[4][quads], tap[channels][4][quads];
  // Where the last chunk came out black (or all near 255), look for a stretch whose taps all read 0
  // (or all 255) first: it is written without sampling.
  bool tryBlack = true, tryFull = P == 1;
  while (x + 4 <= to) {
    if constexpr (P == 1) {
      if (tryFull) {
        if (const int64_t n = uniformStretch<1, true>(r, x, to, chunk)) {
          std::memset(r.out + x, 255, static_cast<size_t>(n));  // taps of 255 mix to 255
          x += n;
          tryBlack = false;
          continue;
        }
      }
    }
    if (tryBlack) {
      if (const int64_t n = uniformStretch<P>(r, x, to, chunk)) {
        if constexpr (P == 4) {
          for (int64_t i = 0; i < n; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + (x + i) * 4), opaque);
        } else {
          std::memset(r.out + x, 0, static_cast<size_t>(n));
        }
        x += n;
        continue;
      }
    }
    const int n = static_cast<int>(std::min<int64_t>(quads, (to - x) / 4));
    unsigned odd = 0;  // bit k: quad k goes to `one`
    for (int k = 0; k < quads; ++k) {
      if (k < n) {
        const int64_t dxa = x + 4 * k - r.xOff;
        const __m256d dxv = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(dxa)), steps);
        // The factors at |dx|: on one side of the centre, four neighbours in the table.
        __m256d th;
        if (dxa >= 0)
          th = _mm256_loadu_pd(r.theta + (dxa - r.ax0));
        else if (dxa + 3 <= 0)
          th = _mm256_permute4x64_pd(_mm256_loadu_pd(r.theta + (-(dxa + 3) - r.ax0)), 0x1b);
        else
          th = _mm256_set_pd(r.theta[std::abs(dxa + 3) - r.ax0], r.theta[std::abs(dxa + 2) - r.ax0],
                             r.theta[std::abs(dxa + 1) - r.ax0], r.theta[std::abs(dxa) - r.ax0]);
        const __m256d sx = _mm256_add_pd(xo, _mm256_mul_pd(dxv, th));
        const __m256d sy = _mm256_add_pd(yo, _mm256_mul_pd(dy, th));
        const __m128i x0 = _mm256_cvttpd_epi32(sx), x1 = _mm256_cvttpd_epi32(_mm256_add_pd(sx, almost));
        const __m128i y0 = _mm256_cvttpd_epi32(sy), y1 = _mm256_cvttpd_epi32(_mm256_add_pd(sy, almost));
        const __m256d fx0 = _mm256_cvtepi32_pd(x0), fx1 = _mm256_cvtepi32_pd(x1);
        const __m256d fy0 = _mm256_cvtepi32_pd(y0), fy1 = _mm256_cvtepi32_pd(y1);
        const __m256d at = _mm256_add_pd(_mm256_mul_pd(fy0, width), fx0);
        const __m256d bad =
            _mm256_or_pd(_mm256_or_pd(sx, sy),
                         _mm256_or_pd(_mm256_cmp_pd(sx, w, _CMP_GE_OQ), _mm256_cmp_pd(at, last, _CMP_GT_OQ)));
        if (!_mm256_movemask_pd(bad)) {
          // Taps (x0, y0), (x0 + 1, y0) in the low bytes of q0's lanes, those of row y0 + 1 in q1's. (Loads
          // rather than a gather, which some CPUs slow down against side channels.)
          const __m128i i00 = _mm256_cvttpd_epi32(at);
          const int64_t ia = _mm_cvtsi128_si32(i00), ib = _mm_extract_epi32(i00, 1);
          const int64_t ic = _mm_extract_epi32(i00, 2), id = _mm_extract_epi32(i00, 3);
          if constexpr (P == 4) {
            // Per pixel the RGBA words of (x0, y0), (x0 + 1, y0), (x0, y0 + 1), (x0 + 1, y0 + 1); turned
            // into one vector per tap holding that tap of the four pixels.
            auto pixel = [&](int64_t i) { return _mm_set_epi64x(eight(row1 + i * 4), eight(r.src + i * 4)); };
            const __m128i ea = pixel(ia), eb = pixel(ib), ec = pixel(ic), ed = pixel(id);
            const __m128i t0 = _mm_unpacklo_epi32(ea, eb), t1 = _mm_unpacklo_epi32(ec, ed);
            const __m128i t2 = _mm_unpackhi_epi32(ea, eb), t3 = _mm_unpackhi_epi32(ec, ed);
            const __m128i taps[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                                     _mm_unpackhi_epi64(t0, t1), _mm_unpackhi_epi64(t2, t3)};
            for (int i = 0; i < 4; ++i)
              for (int ch = 0; ch < channels; ++ch)
                tap[ch][i][k] = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(taps[i], 8 * ch), lowByte));
          } else {
            const __m128i q0 =
                _mm_set_epi32(two(r.src + id), two(r.src + ic), two(r.src + ib), two(r.src + ia));
            const __m128i q1 = _mm_set_epi32(two(row1 + id), two(row1 + ic), two(row1 + ib), two(row1 + ia));
            tap[0][0][k] = _mm256_cvtepi32_pd(_mm_and_si128(q0, lowByte));
            tap[0][1][k] = _mm256_cvtepi32_pd(_mm_and_si128(q1, lowByte));
            tap[0][2][k] = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(q0, 8), lowByte));
            tap[0][3][k] = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(q1, 8), lowByte));
          }
          const __m256d right = _mm256_cmp_pd(fx1, fx0, _CMP_NEQ_OQ),
                        down = _mm256_cmp_pd(fy1, fy0, _CMP_NEQ_OQ);
          const __m256d wx0 = _mm256_blendv_pd(unit, _mm256_sub_pd(unit, _mm256_sub_pd(sx, fx0)), right);
          const __m256d wx1 = _mm256_add_pd(unit, _mm256_sub_pd(sx, fx1));
          const __m256d wy0 = _mm256_blendv_pd(unit, _mm256_sub_pd(unit, _mm256_sub_pd(sy, fy0)), down);
          const __m256d wy1 = _mm256_add_pd(unit, _mm256_sub_pd(sy, fy1));
          wgt[0][k] = _mm256_mul_pd(wx0, wy0);
          wgt[1][k] = _mm256_and_pd(down, _mm256_mul_pd(wx0, wy1));
          wgt[2][k] = _mm256_and_pd(right, _mm256_mul_pd(wx1, wy0));
          wgt[3][k] = _mm256_and_pd(_mm256_and_pd(right, down), _mm256_mul_pd(wx1, wy1));
          continue;
        }
        odd |= 1u << k;
      }
      for (int i = 0; i < 4; ++i) {
        wgt[i][k] = _mm256_setzero_pd();
        for (int ch = 0; ch < channels; ++ch) tap[ch][i][k] = _mm256_setzero_pd();
      }
    }
    // c = wgt × q + c tap after tap, per channel, from 0, then rounded once (as in samplePairs) and
    // held to 255.
    const __m128i most = _mm_set1_epi32(255);
    __m128i v[channels][quads];
    for (int ch = 0; ch < channels; ++ch) {
      __m256d c[quads];
      for (int k = 0; k < quads; ++k) c[k] = _mm256_mul_pd(wgt[0][k], tap[ch][0][k]);
      for (int i = 1; i < 4; ++i)
        for (int k = 0; k < quads; ++k) c[k] = _mm256_add_pd(_mm256_mul_pd(wgt[i][k], tap[ch][i][k]), c[k]);
      for (int k = 0; k < quads; ++k)
        v[ch][k] = _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(c[k], half)), most);
    }
    __m128i any = _mm_setzero_si128();
    for (int ch = 0; ch < channels; ++ch)
      for (int k = 0; k < quads; ++k) any = _mm_or_si128(any, v[ch][k]);
    tryBlack = _mm_testz_si128(any, any);
    if constexpr (P == 4) {
      for (int k = 0; k < n; ++k)
        if (!(odd & (1u << k))) {
          const __m128i rgba = _mm_or_si128(_mm_or_si128(v[0][k], _mm_slli_epi32(v[1][k], 8)),
                                            _mm_or_si128(_mm_slli_epi32(v[2][k], 16), opaque));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + (x + 4 * k) * 4), rgba);
        }
    } else {
      const __m128i out =
          _mm_packus_epi16(_mm_packs_epi32(v[0][0], v[0][1]), _mm_packs_epi32(v[0][2], v[0][3]));
      tryFull = storeChunk(r.out + x, out, 4 * n);
    }
    for (int k = 0; k < n; ++k)
      if (odd & (1u << k))
        for (int64_t j = 0; j < 4; ++j) one(x + 4 * k + j);
    x += 4 * n;
  }
  return x;
}

}  // namespace

template <int P>
int64_t sampleQuads(const SampleRow& r, int64_t x, int64_t to) {
  return sampleQuadsWith<P>(r, x, to, [&](int64_t at) { samplePixel<P>(r, at); });
}

template int64_t sampleQuads<1>(const SampleRow&, int64_t, int64_t);
template int64_t sampleQuads<4>(const SampleRow&, int64_t, int64_t);

}  // namespace qv::renderer::distortion

#endif
