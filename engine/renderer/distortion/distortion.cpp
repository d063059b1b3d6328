#include "renderer/distortion/distortion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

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
};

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
      int64_t lo = 0, hi = t.width;  // first x with srcX + 1 >= r.X0
      while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (srcX(mid) + 1 >= static_cast<double>(r.X0))
          hi = mid;
        else
          lo = mid + 1;
      }
      xFrom = lo;
      hi = t.width;  // first x with srcX > r.X1
      while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (srcX(mid) > static_cast<double>(r.X1))
          hi = mid;
        else
          lo = mid + 1;
      }
      xTo = lo;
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
        std::fill(reach.begin(), reach.end(), 0);
        for (int64_t ry = ry0; ry < ry1; ++ry)
          for (int64_t k = 0; k < words; ++k)
            reach[static_cast<size_t>(k)] |= lit64[static_cast<size_t>((ry - runY0) * words + k)];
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
          int64_t lo2 = at, hi2 = xTo;
          while (lo2 < hi2) {
            const int64_t mid = (lo2 + hi2) / 2;
            if (srcX(mid) + 1 >= static_cast<double>(c0))
              hi2 = mid;
            else
              lo2 = mid + 1;
          }
          const int64_t segFrom = lo2;
          hi2 = xTo;
          while (lo2 < hi2) {
            const int64_t mid = (lo2 + hi2) / 2;
            if (srcX(mid) > static_cast<double>(c1))
              hi2 = mid;
            else
              lo2 = mid + 1;
          }
          if (lo2 > segFrom) segments.emplace_back(segFrom, lo2);
          at = std::max(at, lo2);
        }
      }
    }
    if (!useRuns || !lit) segments.emplace_back(xFrom, xTo);
    int64_t written = xFrom;
    for (const auto& [segFrom, segTo] : segments) {
      blackRun(y, written, segFrom);
      written = segTo;
      for (int64_t x = segFrom; x < segTo; ++x) {
        const int64_t dx = x - t.xOff;
        const double th = row[std::abs(dx) - t.ax0];
        const double sx = xo + static_cast<double>(dx) * th, sy = yo + static_cast<double>(dy) * th;
        if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
          if constexpr (P == 4) {
            dst.setPix(x, y, {0, 0, 0, 0});
          } else {
            tmp[static_cast<size_t>(std::clamp<int64_t>(x + y * t.width, 0, n - 1))] = 0;
          }
          continue;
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
          continue;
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
          continue;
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
      }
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
