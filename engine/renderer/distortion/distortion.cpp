#include "renderer/distortion/distortion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "mlog/mlog.h"
#include "renderer/image/image.h"

namespace qv::renderer::distortion {

namespace {

// The mapping, one per process. dTheta[(b − by0) × qw + (a − ax0)] is atan(r)/r for |dx| = a and
// |dy| = b, a in ax0 … ax0 + qw − 1, b in by0 … by0 + qh − 1 (the distances that occur in the image).
struct Table {
  std::shared_mutex mu;
  std::vector<double> dTheta;  // empty: no correction
  int64_t width = 0, height = 0;
  int64_t xOff = 0, yOff = 0;
  int64_t ax0 = 0, by0 = 0, qw = 0, qh = 0;
  // Per pixel, the one-byte sample where every tap reads 255 (empty: not kept). A run of pixels whose
  // taps all read 255, as inside solid material, is copied from here instead of being sampled.
  std::vector<uint8_t> full;
};

void fillFull(Table& t);

Table& table() {
  static Table t;
  return t;
}

// dx² + dy² as a whole number, then as floating point.
inline double squares(int64_t dx, int64_t dy) {
  const __int128 s = static_cast<__int128>(dx) * dx + static_cast<__int128>(dy) * dy;
  return static_cast<double>(s);
}

inline double thetaFactor(int64_t dx, int64_t dy, double radius) {
  const double r = std::sqrt(squares(dx, dy)) / radius;
  return r == 0 ? 1.0 : std::atan(r) / r;
}

// Range of |v − off| for v in 0 … n − 1: its smallest value and the number of values.
std::pair<int64_t, int64_t> distances(int64_t n, int64_t off) {
  if (off < 0) return {-off, n};
  if (off >= n) return {off - (n - 1), n};
  return {0, std::max(off, n - 1 - off) + 1};
}

// The bytes of the whole pixels of a buffer: clamped indices point at the last whole pixel, so a
// buffer whose length is not a multiple of 4 is never read or written past its end.
inline int64_t wholePixelBytes(size_t size) {
  return static_cast<int64_t>(size / 4 * 4);
}

}  // namespace

std::pair<double, double> fromWhere(int64_t x, int64_t y, int64_t xOff, int64_t yOff, double radius) {
  const int64_t dx = x - xOff, dy = y - yOff;
  const double t = thetaFactor(dx, dy, radius);
  return {static_cast<double>(xOff) + static_cast<double>(dx) * t,
          static_cast<double>(yOff) + static_cast<double>(dy) * t};
}

Error Calc(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor) {
  Table& t = table();
  std::unique_lock lk(t.mu);
  t.dTheta.clear();
  t.dTheta.shrink_to_fit();
  t.full.clear();
  t.full.shrink_to_fit();
  if (factor == 0) return Ok();
  if (!std::isfinite(factor) || factor < 0 || width <= 0 || height <= 0) {
    Error e("distortion correction switched off: factor " + mlog::ToText(factor) + " for a " +
            mlog::ToText(width) + "x" + mlog::ToText(height) + " image");
    mlog::Add("Render", -2, e.message());
    return e;
  }
  t.width = width;
  t.height = height;
  t.xOff = xOff;
  t.yOff = yOff;
  const double radius = std::sqrt(squares(width, height) / factor);
  std::tie(t.ax0, t.qw) = distances(width, xOff);
  std::tie(t.by0, t.qh) = distances(height, yOff);
  t.dTheta.resize(static_cast<size_t>(t.qw * t.qh));
  for (int64_t b = 0; b < t.qh; ++b)
    for (int64_t a = 0; a < t.qw; ++a)
      t.dTheta[static_cast<size_t>(b * t.qw + a)] = thetaFactor(t.ax0 + a, t.by0 + b, radius);
  fillFull(t);
  return Ok();
}

std::array<uint8_t, 4> layer::getAAPix(double x, double y) const {
  std::array<uint8_t, 4> c = {0, 0, 0, 255};
  const int64_t n = wholePixelBytes(pix.size());
  if (n < 4) return c;
  const int64_t x0 = static_cast<int64_t>(std::floor(x)), x1 = static_cast<int64_t>(std::floor(x + 0.99));
  const int64_t y0 = static_cast<int64_t>(std::floor(y)), y1 = static_cast<int64_t>(std::floor(y + 0.99));
  for (int64_t rx = x0; rx <= x1; ++rx)
    for (int64_t ry = y0; ry <= y1; ++ry) {
      int64_t index = (rx + ry * width) * 4;
      if (index >= n) index = n - 4;
      if (index < 0) index = 0;
      const double weight =
          (1 - std::fabs(x - static_cast<double>(rx))) * (1 - std::fabs(y - static_cast<double>(ry)));
      for (int k = 0; k < 4; ++k)
        c[k] = static_cast<uint8_t>(std::min(255.0, weight * pix[static_cast<size_t>(index + k)] + c[k]));
    }
  return c;
}

void layer::setPix(int64_t x, int64_t y, const std::array<uint8_t, 4>& s) {
  const int64_t n = wholePixelBytes(pix.size());
  if (n < 4) return;
  int64_t a = (x + y * width) * 4;
  if (a >= n) a = n - 4;
  if (a < 0) a = 0;
  std::copy(s.begin(), s.end(), pix.begin() + a);
}

bool Active() {
  Table& t = table();
  std::shared_lock lk(t.mu);
  return !t.dTheta.empty();
}

namespace {

// The first x in [lo, hi) for which `reached(x)` holds, or hi, for a `reached` that turns from false to
// true once along x. Searched outwards from the guess g in doubling steps, then by halving: a close
// guess takes a few evaluations instead of a search over the whole range.
template <class F>
int64_t firstFrom(int64_t lo, int64_t hi, int64_t g, F&& reached) {
  g = std::clamp(g, lo, hi);
  if (g < hi && reached(g)) {
    hi = g;  // reached(hi) holds from here on
    for (int64_t step = 1; hi - step >= lo; step *= 2) {
      if (!reached(hi - step)) {
        lo = hi - step + 1;
        break;
      }
      hi -= step;
    }
  } else if (g < hi) {
    lo = g + 1;  // reached(lo − 1) fails from here on
    for (int64_t step = 1; lo + step - 1 < hi; step *= 2) {
      const int64_t x = lo + step - 1;
      if (reached(x)) {
        hi = x;
        break;
      }
      lo = x + 1;
    }
  }
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (reached(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// getAAPix of a buffer of one byte per pixel: the same taps, clamping and arithmetic for its one
// channel.
uint8_t getAAByte(std::span<const uint8_t> pix, int64_t width, double x, double y) {
  double c = 0;
  const int64_t n = static_cast<int64_t>(pix.size());
  if (n < 1) return 0;
  const int64_t x0 = static_cast<int64_t>(std::floor(x)), x1 = static_cast<int64_t>(std::floor(x + 0.99));
  const int64_t y0 = static_cast<int64_t>(std::floor(y)), y1 = static_cast<int64_t>(std::floor(y + 0.99));
  for (int64_t rx = x0; rx <= x1; ++rx)
    for (int64_t ry = y0; ry <= y1; ++ry) {
      int64_t index = rx + ry * width;
      if (index >= n) index = n - 1;
      if (index < 0) index = 0;
      const double weight =
          (1 - std::fabs(x - static_cast<double>(rx))) * (1 - std::fabs(y - static_cast<double>(ry)));
      c = static_cast<uint8_t>(std::min(255.0, weight * pix[static_cast<size_t>(index)] + c));
    }
  return static_cast<uint8_t>(c);
}

#if defined(__SSE2__)
#define QV_DISTORTION_PAIRS 1

// One destination row of a layer, for samplePairs and sampleQuads (indices count pixels).
struct SampleRow {
  const uint8_t* src;   // the layer
  int64_t last;         // the largest index of a tap (x0, y0) whose 2 × 2 taps lie inside the table
  uint8_t* out;         // the destination row
  const double* theta;  // the row's factors: theta[|dx| − ax0]
  int64_t ax0, width, xOff;
  double xo, yo, dy, w;
  const uint8_t* full;  // the row of Table::full, or null
};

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
// at 250 or more (the next chunk may then be solid material, copied from Table::full). Inlined into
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
// green and blue), or with Ones every byte 255: then all of them are black, or as in Table::full. The source
// column grows with x and the factor falls as |dx| grows, so the taps lie within the rows and columns bounded
// by the run's ends (widened by a pixel for rounding). False too when those reach an edge of the image or the
// buffer.
// Inlined: a call from sampleQuads's AVX2 code into code built for the baseline costs more than the
// check.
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

// Samples destination columns x, x + 1, … of a SampleRow two at a time, with the arithmetic of
// getAAByte carried out for both at once: the same double operations in the same order, so every
// byte is the same (|s − f| is s − f or f − s, known from which side f lies; a tap that getAAByte
// skips, for a fraction below 0.01, gets weight 0 and adds exactly nothing). The pixels go in
// chunks of 16: first every pair's weights and taps, then the four taps' sums across the chunk, so
// the CPU works on eight independent chains at once. A pair with a source left of or above the image
// (or −0), right of it, or whose taps reach the table's last row goes to `one`. Returns the first
// column not sampled (`to` or `to` − 1).
template <bool Full = false, class One>
int64_t samplePairs(const SampleRow& r, int64_t x, int64_t to, One&& one) {
  constexpr int chunkPairs = 8;
  constexpr int64_t chunk = 2 * chunkPairs;
  const __m128d xo = _mm_set1_pd(r.xo), yo = _mm_set1_pd(r.yo), dy = _mm_set1_pd(r.dy);
  const __m128d w = _mm_set1_pd(r.w), width = _mm_set1_pd(static_cast<double>(r.width));
  const __m128d last = _mm_set1_pd(static_cast<double>(r.last));
  const __m128d unit = _mm_set1_pd(1.0), almost = _mm_set1_pd(0.99);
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
    if constexpr (Full) {
      for (int i = 0; i < 4; ++i) tap[i][k] = _mm_set1_pd(255.0);
    } else {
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
    }
    // 1 − |s − f|: s ≥ f0, and s < f1 wherever the second tap is taken (1 − (f1 − s) = 1 + (s − f1)).
    const __m128d wx0 = _mm_sub_pd(unit, _mm_sub_pd(sx, fx0)), wx1 = _mm_add_pd(unit, _mm_sub_pd(sx, fx1));
    const __m128d wy0 = _mm_sub_pd(unit, _mm_sub_pd(sy, fy0)), wy1 = _mm_add_pd(unit, _mm_sub_pd(sy, fy1));
    const __m128d right = _mm_cmpneq_pd(fx1, fx0), down = _mm_cmpneq_pd(fy1, fy0);
    wgt[0][k] = _mm_mul_pd(wx0, wy0);
    wgt[1][k] = _mm_and_pd(down, _mm_mul_pd(wx0, wy1));
    wgt[2][k] = _mm_and_pd(right, _mm_mul_pd(wx1, wy0));
    wgt[3][k] = _mm_and_pd(_mm_and_pd(right, down), _mm_mul_pd(wx1, wy1));
    return true;
  };
  // The last chunk came out black (full): look for a black one (one whose taps all read 255) first.
  bool tryBlack = !Full, tryFull = !Full && r.full;
  while (x + 2 <= to) {
    if (tryBlack && x + chunk <= to && uniformChunk<1>(r, x, chunk)) {
      std::memset(r.out + x, 0, chunk);
      x += chunk;
      continue;
    }
    if (tryFull && x + chunk <= to && uniformChunk<1, true>(r, x, chunk)) {
      std::memcpy(r.out + x, r.full + x, chunk);
      x += chunk;
      tryBlack = false;
      continue;
    }
    const int pairs = static_cast<int>(std::min<int64_t>(chunkPairs, (to - x) / 2));
    unsigned odd = 0;  // bit k: pair k goes to `one`
    for (int k = 0; k < chunkPairs; ++k)
      if (k >= pairs || !prepare(k, x + 2 * k)) {
        if (k < pairs) odd |= 1u << k;
        for (int i = 0; i < 4; ++i) wgt[i][k] = tap[i][k] = _mm_setzero_pd();
      }
    // c = trunc(min(255, wgt × q + c)) tap after tap; c starts at 0. The weights sum to 1 within a
    // few units in the last place and truncating only lowers c, so every sum stays below 256: the
    // min never changes what the truncation gives, and is left out.
    __m128d c[chunkPairs];
    for (int k = 0; k < chunkPairs; ++k)
      c[k] = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_mul_pd(wgt[0][k], tap[0][k])));
    for (int i = 1; i < 3; ++i)
      for (int k = 0; k < chunkPairs; ++k)
        c[k] = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(wgt[i][k], tap[i][k]), c[k])));
    __m128i v[chunkPairs];
    for (int k = 0; k < chunkPairs; ++k)
      v[k] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(wgt[3][k], tap[3][k]), c[k]));
    const __m128i lo = _mm_packs_epi32(_mm_unpacklo_epi64(v[0], v[1]), _mm_unpacklo_epi64(v[2], v[3]));
    const __m128i hi = _mm_packs_epi32(_mm_unpacklo_epi64(v[4], v[5]), _mm_unpacklo_epi64(v[6], v[7]));
    const __m128i out = _mm_packus_epi16(lo, hi);
    tryBlack = _mm_movemask_epi8(_mm_cmpeq_epi8(out, none)) == 0xffff;
    tryFull = storeChunk(r.out + x, out, 2 * pairs) && r.full;
    for (int k = 0; k < pairs; ++k)
      if (odd & (1u << k)) one(x + 2 * k), one(x + 2 * k + 1);
    x += 2 * pairs;
  }
  return x;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_DISTORTION_QUADS 1

// samplePairs four pixels at a time, with AVX2 (where the CPU has it; see wideSampling): the same
// double operations on wider registers, so the same bytes. With P = 4 (RGBA) each of red, green and
// blue takes its own sums over the same weights and alpha comes out 255, as in getAAPix. Returns the
// first column not sampled (at most 3 before `to`).
template <int P, class One>
__attribute__((target("avx2"))) int64_t sampleQuads(const SampleRow& r, int64_t x, int64_t to, One&& one) {
  constexpr int channels = P == 4 ? 3 : 1;
  constexpr int quads = 4;
  constexpr int64_t chunk = 4 * quads;
  const __m256d xo = _mm256_set1_pd(r.xo), yo = _mm256_set1_pd(r.yo), dy = _mm256_set1_pd(r.dy);
  const __m256d w = _mm256_set1_pd(r.w), width = _mm256_set1_pd(static_cast<double>(r.width));
  const __m256d last = _mm256_set1_pd(static_cast<double>(r.last));
  const __m256d unit = _mm256_set1_pd(1.0), almost = _mm256_set1_pd(0.99), steps = _mm256_set_pd(3, 2, 1, 0);
  const __m128i lowByte = _mm_set1_epi32(0xff);
  const uint8_t* row1 = r.src + r.width * P;
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  __m256d wgt[4][quads], tap[channels][4][quads];
  // The last chunk came out black (full): look for a black one (one whose taps all read 255) first.
  bool tryBlack = true, tryFull = P == 1 && r.full;
  while (x + 4 <= to) {
    if constexpr (P == 1) {
      if (tryFull && x + chunk <= to && uniformChunk<1, true>(r, x, chunk)) {
        std::memcpy(r.out + x, r.full + x, chunk);
        x += chunk;
        tryBlack = false;
        continue;
      }
    }
    if (tryBlack && x + chunk <= to && uniformChunk<P>(r, x, chunk)) {
      if constexpr (P == 4) {
        for (int64_t i = 0; i < chunk; i += 4)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + (x + i) * 4), opaque);
      } else {
        std::memset(r.out + x, 0, chunk);
      }
      x += chunk;
      continue;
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
          const __m256d wx0 = _mm256_sub_pd(unit, _mm256_sub_pd(sx, fx0));
          const __m256d wx1 = _mm256_add_pd(unit, _mm256_sub_pd(sx, fx1));
          const __m256d wy0 = _mm256_sub_pd(unit, _mm256_sub_pd(sy, fy0));
          const __m256d wy1 = _mm256_add_pd(unit, _mm256_sub_pd(sy, fy1));
          const __m256d right = _mm256_cmp_pd(fx1, fx0, _CMP_NEQ_OQ),
                        down = _mm256_cmp_pd(fy1, fy0, _CMP_NEQ_OQ);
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
    // c = trunc(min(255, wgt × q + c)) tap after tap, per channel (see samplePairs for the min).
    __m128i v[channels][quads];
    for (int ch = 0; ch < channels; ++ch) {
      __m256d c[quads];
      for (int k = 0; k < quads; ++k)
        c[k] = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(_mm256_mul_pd(wgt[0][k], tap[ch][0][k])));
      for (int i = 1; i < 3; ++i)
        for (int k = 0; k < quads; ++k)
          c[k] = _mm256_cvtepi32_pd(
              _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(wgt[i][k], tap[ch][i][k]), c[k])));
      for (int k = 0; k < quads; ++k)
        v[ch][k] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(wgt[3][k], tap[ch][3][k]), c[k]));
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
      tryFull = storeChunk(r.out + x, out, 4 * n) && r.full;
    }
    for (int k = 0; k < n; ++k)
      if (odd & (1u << k))
        for (int64_t j = 0; j < 4; ++j) one(x + 4 * k + j);
    x += 4 * n;
  }
  return x;
}

std::atomic<bool> wide{true};

// Whether sampleQuads may run: the CPU has AVX2 and SetWideSampling did not switch it off.
bool wideSampling() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && wide.load(std::memory_order_relaxed);
}
#endif

#if QV_DISTORTION_PAIRS
// Fills Table::full: every pixel sampled as if each of its taps read 255, with the arithmetic of
// samplePairs (pixels whose source lies outside the image or whose taps reach the last row are never
// copied from it, and keep 0). Not kept for images of 2^31 pixels or more.
void fillFull(Table& t) {
  if (t.width >= (int64_t{1} << 31) || t.height >= (int64_t{1} << 31) ||
      t.width * t.height >= (int64_t{1} << 31) || t.width < 2)
    return;
  t.full.resize(static_cast<size_t>(t.width * t.height));
  for (int64_t y = 0; y < t.height; ++y) {
    const int64_t dy = y - t.yOff;
    const SampleRow r{nullptr,
                      t.width * t.height - t.width - 2,
                      t.full.data() + y * t.width,
                      t.dTheta.data() + (std::abs(dy) - t.by0) * t.qw,
                      t.ax0,
                      t.width,
                      t.xOff,
                      static_cast<double>(t.xOff),
                      static_cast<double>(t.yOff),
                      static_cast<double>(dy),
                      static_cast<double>(t.width),
                      nullptr};
    auto zero = [&](int64_t x) { r.out[x] = 0; };
    // An odd last column is sampled again with the one before it.
    if (samplePairs<true>(r, 0, t.width, zero) < t.width) samplePairs<true>(r, t.width - 2, t.width, zero);
  }
}
#else
void fillFull(Table&) {}
#endif

// The corrected copy of p, or nothing when no correction is set. With `lit`, pixels whose samples
// cannot meet it are black without sampling; rows outside `written` are not even written. P is the
// bytes per pixel: 4 (RGBA) or 1 (one channel, which every step treats as RGBA treats red).
template <int P>
std::optional<std::vector<uint8_t>> applyFix(std::span<uint8_t> p, int64_t width, const Region* lit,
                                             Region* written) {
  Table& t = table();
  std::shared_lock lk(t.mu);
  if (t.dTheta.empty()) return std::nullopt;
  std::vector<uint8_t> tmp = image::TakeBuffer(p.size());
  // Every byte of the table's pixels is written below; the rest stays 0.
  const int64_t whole = static_cast<int64_t>(p.size() / P * P);
  const size_t covered = static_cast<size_t>(std::min<int64_t>(whole, t.width * t.height * P));
  std::fill(tmp.begin() + static_cast<std::ptrdiff_t>(covered), tmp.end(), 0);
  const layer src{p, t.width};
  layer dst{tmp, t.width};
  const double w = static_cast<double>(t.width), h = static_cast<double>(t.height);
  const double xo = static_cast<double>(t.xOff), yo = static_cast<double>(t.yOff);
  const int64_t n = whole;
  // The lit region, widened by a margin that covers every tap of a sample and rounding. A tap in
  // column `width` reads the first pixel of the next row, and one past the buffer reads its last
  // pixel: a region touching the left edge then counts as reaching past the right edge too, and
  // one holding the last pixel (or with a buffer shorter than the table) turns the skipping off.
  Region r{-1, -1, -1, -1};
  const bool asked = lit != nullptr;
  if (lit) {
    r = {lit->X0 - 2, lit->Y0 - 2, lit->X1 + 2, lit->Y1 + 2};
    if (r.X0 <= 0) r.X1 = std::max(r.X1, t.width + 2);
    if ((r.X1 >= t.width && r.Y1 >= t.height) || width != t.width || n != t.width * t.height * P)
      lit = nullptr;
  }
  // The farthest column from the centre: along a row the factor is smallest there.
  const int64_t farX = std::max(std::abs(0 - t.xOff), std::abs(t.width - 1 - t.xOff)) - t.ax0;
  auto blackRun = [&](int64_t y, int64_t x0, int64_t x1) {
    if (x1 > x0) std::memset(tmp.data() + (y * t.width + x0) * P, 0, static_cast<size_t>((x1 - x0) * P));
  };
  // Whether the samples of row y can meet the region: its source rows lie between yOff + dy ×
  // (the row's smallest factor) and yOff + dy.
  auto rowMeets = [&](int64_t y) {
    const int64_t dy = y - t.yOff;
    const double th = t.dTheta[static_cast<size_t>((std::abs(dy) - t.by0) * t.qw + farX)];
    const double a = yo + static_cast<double>(dy) * th, b = yo + static_cast<double>(dy);
    return std::max(a, b) + 1 >= static_cast<double>(r.Y0) && std::min(a, b) <= static_cast<double>(r.Y1);
  };
  // Rows before the first and after the last row that meets the region are black and left
  // unwritten; the caller learns which through `written`.
  int64_t sampledFrom = 0, sampledTo = t.height;
  if (lit) {
    while (sampledFrom < t.height && !rowMeets(sampledFrom)) ++sampledFrom;
    while (sampledTo > sampledFrom && !rowMeets(sampledTo - 1)) --sampledTo;
  }
  // On one byte per pixel, inside the region: which blocks of 64 columns of each source row hold a
  // lit pixel. A destination pixel whose taps meet no such block in the rows it can sample is black
  // too. Not when a tap can wrap into the next row (the region touches the left edge).
  constexpr int64_t blockShift = 6, block = int64_t{1} << blockShift;
  const bool useRuns = P == 1 && lit != nullptr && r.X0 > 0;
  const int64_t runY0 = useRuns ? std::max<int64_t>(lit->Y0, 0) : 0;
  const int64_t runY1 = useRuns ? std::min<int64_t>(lit->Y1, t.height) : 0;
  const int64_t blocks = (t.width + block - 1) >> blockShift, words = (blocks + 63) / 64;
  std::vector<uint64_t> lit64;  // row runY0 + k: words [k × words, (k + 1) × words), bit b for block b
  if (useRuns) {
    lit64.assign(static_cast<size_t>((runY1 - runY0) * words), 0);
    const int64_t b0 = std::max<int64_t>(lit->X0, 0) >> blockShift;
    const int64_t b1 = (std::min<int64_t>(lit->X1, t.width) + block - 1) >> blockShift;
    for (int64_t ry = runY0; ry < runY1; ++ry) {
      const uint8_t* q = p.data() + ry * t.width;
      uint64_t* bits = lit64.data() + (ry - runY0) * words;
      for (int64_t b = b0; b < b1; ++b) {
        const int64_t c0 = b << blockShift, c1 = std::min(c0 + block, t.width);
        uint8_t any = 0;
        for (int64_t c = c0; c < c1; ++c) any |= q[c];
        if (any) bits[b >> 6] |= uint64_t{1} << (b & 63);
      }
    }
  }
  std::vector<uint64_t> reach(static_cast<size_t>(words));
  std::vector<std::pair<int64_t, int64_t>> segments;
  for (int64_t y = sampledFrom; y < sampledTo; ++y) {
    const int64_t dy = y - t.yOff;
    const double* row = t.dTheta.data() + (std::abs(dy) - t.by0) * t.qw;
    int64_t xFrom = 0, xTo = t.width;
    segments.clear();
    if (lit) {
      if (!rowMeets(y)) {
        blackRun(y, 0, t.width);
        continue;
      }
      // The source column grows with x: the columns whose samples can meet the region form one run.
      auto srcX = [&](int64_t x) {
        const int64_t dx = x - t.xOff;
        return xo + static_cast<double>(dx) * row[std::abs(dx) - t.ax0];
      };
      // Where srcX is about `s`: the factor at the source's distance, then at the guess's.
      auto near = [&](double s) {
        const double sdx = s - xo;
        auto factor = [&](double d) {
          return row[static_cast<size_t>(
              std::clamp(std::fabs(d), static_cast<double>(t.ax0), static_cast<double>(t.ax0 + t.qw - 1)) -
              static_cast<double>(t.ax0))];
        };
        const double g = sdx / factor(sdx / factor(sdx)) + static_cast<double>(t.xOff);
        return static_cast<int64_t>(std::clamp(g, -1.0, static_cast<double>(t.width) + 1));
      };
      const double rx0 = static_cast<double>(r.X0), rx1 = static_cast<double>(r.X1);
      xFrom = firstFrom(0, t.width, near(rx0 - 1), [&](int64_t x) { return srcX(x) + 1 >= rx0; });
      xTo = firstFrom(xFrom, t.width, near(rx1), [&](int64_t x) { return srcX(x) > rx1; });
      blackRun(y, 0, xFrom);
      blackRun(y, xTo, t.width);
      if (useRuns && xFrom < xTo) {
        // The source rows this row's samples can tap: the factor falls as |dx| grows, so its
        // extremes over [xFrom, xTo) lie at the smallest and the largest |dx|.
        const int64_t a = xFrom - t.xOff, b = xTo - 1 - t.xOff;
        const int64_t nearest = a <= 0 && b >= 0 ? 0 : std::min(std::abs(a), std::abs(b));
        const int64_t farthest = std::max(std::abs(a), std::abs(b));
        const double s1 = yo + static_cast<double>(dy) * row[nearest - t.ax0];
        const double s2 = yo + static_cast<double>(dy) * row[farthest - t.ax0];
        const int64_t ry0 = std::max(static_cast<int64_t>(std::floor(std::min(s1, s2))) - 1, runY0);
        const int64_t ry1 = std::min(static_cast<int64_t>(std::floor(std::max(s1, s2))) + 3, runY1);
        for (int64_t k = 0; k < words; ++k) {
          uint64_t any = 0;
          for (int64_t ry = ry0; ry < ry1; ++ry) any |= lit64[static_cast<size_t>((ry - runY0) * words + k)];
          reach[static_cast<size_t>(k)] = any;
        }
        auto isLit = [&](int64_t k) { return (reach[static_cast<size_t>(k >> 6)] >> (k & 63)) & 1; };
        int64_t at = xFrom;
        for (int64_t blk = 0; blk < blocks && at < xTo;) {
          if (!isLit(blk)) {
            ++blk;
            continue;
          }
          const int64_t first = blk;
          while (blk < blocks && isLit(blk)) ++blk;
          // Destination columns whose taps can meet source columns [c0, c1], widened like the region.
          const int64_t c0 = (first << blockShift) - 2, c1 = std::min(blk << blockShift, t.width) + 2;
          const double f0 = static_cast<double>(c0), f1 = static_cast<double>(c1);
          const int64_t segFrom =
              firstFrom(at, xTo, near(f0 - 1), [&](int64_t x) { return srcX(x) + 1 >= f0; });
          const int64_t segTo = firstFrom(segFrom, xTo, near(f1), [&](int64_t x) { return srcX(x) > f1; });
          if (segTo > segFrom) segments.emplace_back(segFrom, segTo);
          at = std::max(at, segTo);
        }
      }
    }
    if (!useRuns || !lit) segments.emplace_back(xFrom, xTo);
    // One destination pixel of this row, the way getAAPix samples it.
    auto sample = [&](int64_t x) {
      const int64_t dx = x - t.xOff;
      const double th = row[std::abs(dx) - t.ax0];
      const double sx = xo + static_cast<double>(dx) * th, sy = yo + static_cast<double>(dy) * th;
      if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
        if constexpr (P == 4) {
          dst.setPix(x, y, {0, 0, 0, 0});
        } else {
          tmp[static_cast<size_t>(std::clamp<int64_t>(x + y * t.width, 0, n - 1))] = 0;
        }
        return;
      }
      // The taps of getAAPix: columns x0 … x1 and rows y0 … y1 (one or two each). When all of them
      // lie inside the buffer the sample is computed here without the clamping, with the same
      // arithmetic; alpha always comes out 255.
      const int64_t x0 = static_cast<int64_t>(sx), x1 = static_cast<int64_t>(sx + 0.99);
      const int64_t y0 = static_cast<int64_t>(sy), y1 = static_cast<int64_t>(sy + 0.99);
      const int64_t i00 = (x0 + y0 * t.width) * P, i11 = (x1 + y1 * t.width) * P;
      const int64_t d = (x + y * t.width) * P;
      if (i11 + P > n || d + P > n) {
        if constexpr (P == 4) {
          dst.setPix(x, y, src.getAAPix(sx, sy));
        } else {
          tmp[static_cast<size_t>(std::clamp<int64_t>(x + y * t.width, 0, n - 1))] =
              getAAByte(p, t.width, sx, sy);
        }
        return;
      }
      uint8_t* out = tmp.data() + d;
      const uint8_t* a = p.data() + i00;
      const int64_t right = (x1 - x0) * P, down = (y1 - y0) * t.width * P;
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
      const double wx0 = 1 - std::fabs(sx - static_cast<double>(x0)),
                   wx1 = 1 - std::fabs(sx - static_cast<double>(x1));
      const double wy0 = 1 - std::fabs(sy - static_cast<double>(y0)),
                   wy1 = 1 - std::fabs(sy - static_cast<double>(y1));
      constexpr int channels = P == 4 ? 3 : 1;
      double c[channels] = {};
      auto tap = [&](const uint8_t* q, double wgt) {
        for (int k = 0; k < channels; ++k) c[k] = static_cast<uint8_t>(std::min(255.0, wgt * q[k] + c[k]));
      };
      tap(a, wx0 * wy0);
      if (down) tap(a + down, wx0 * wy1);
      if (right) {
        tap(a + right, wx1 * wy0);
        if (down) tap(a + right + down, wx1 * wy1);
      }
      for (int k = 0; k < channels; ++k) out[k] = static_cast<uint8_t>(c[k]);
      if constexpr (P == 4) out[3] = 255;
    };
#if QV_DISTORTION_PAIRS
    // Pairs need the destination row inside the buffer and indices that fit 32 bits.
    // Several pixels at once need the destination row inside the buffer and indices that fit 32 bits.
    const int64_t pixels = n / P;
    const bool several = (y + 1) * t.width <= pixels && t.width < (int64_t{1} << 31) &&
                         t.height < (int64_t{1} << 31) && t.width * t.height < (int64_t{1} << 31);
    const uint8_t* fullRow = P == 1 && !t.full.empty() ? t.full.data() + y * t.width : nullptr;
    const SampleRow sampleRow{p.data(),
                              std::min(pixels, t.width * t.height) - t.width - 2,
                              tmp.data() + y * t.width * P,
                              row,
                              t.ax0,
                              t.width,
                              t.xOff,
                              xo,
                              yo,
                              static_cast<double>(dy),
                              w,
                              fullRow};
#endif
    int64_t written = xFrom;
    for (const auto& [segFrom, segTo] : segments) {
      blackRun(y, written, segFrom);
      written = segTo;
      int64_t x = segFrom;
#if QV_DISTORTION_QUADS
      if (several && wideSampling()) x = sampleQuads<P>(sampleRow, x, segTo, sample);
#endif
#if QV_DISTORTION_PAIRS
      if constexpr (P == 1)
        if (several) x = samplePairs(sampleRow, x, segTo, sample);
#endif
      for (; x < segTo; ++x) sample(x);
    }
    blackRun(y, written, xTo);
  }
  // Without skipping, every row of the image may differ from black.
  if (written)
    *written = asked && !lit ? Region{0, 0, width, std::numeric_limits<int64_t>::max()}
                             : Region{0, sampledFrom, t.width, sampledTo};
  return tmp;
}

}  // namespace

void SetWideSampling(bool on) {
#if QV_DISTORTION_QUADS
  wide.store(on, std::memory_order_relaxed);
#else
  (void)on;
#endif
}

std::vector<uint8_t> ApplyFix(std::vector<uint8_t> p, int bytesPerPixel) {
  auto out = bytesPerPixel == 1 ? applyFix<1>(p, 0, nullptr, nullptr) : applyFix<4>(p, 0, nullptr, nullptr);
  if (!out) return p;
  image::GiveBuffer(std::move(p));
  return std::move(*out);
}

std::optional<std::vector<uint8_t>> ApplyFix(std::span<uint8_t> p, int64_t width, const Region& lit,
                                             Region& sampled, int bytesPerPixel) {
  return bytesPerPixel == 1 ? applyFix<1>(p, width, &lit, &sampled) : applyFix<4>(p, width, &lit, &sampled);
}

}  // namespace qv::renderer::distortion
