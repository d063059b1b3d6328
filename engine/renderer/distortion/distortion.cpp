#include "renderer/distortion/distortion.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "mlog/mlog.h"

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
  const int64_t n = static_cast<int64_t>(pix.size());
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
  const int64_t n = static_cast<int64_t>(pix.size());
  if (n < 4) return;
  int64_t a = (x + y * width) * 4;
  if (a >= n) a = n - 4;
  if (a < 0) a = 0;
  std::copy(s.begin(), s.end(), pix.begin() + a);
}

std::vector<uint8_t> ApplyFix(std::vector<uint8_t> p) {
  Table& t = table();
  std::shared_lock lk(t.mu);
  if (t.dTheta.empty()) return p;
  std::vector<uint8_t> tmp(p.size(), 0);
  const layer src{p, t.width};
  layer dst{tmp, t.width};
  const double w = static_cast<double>(t.width), h = static_cast<double>(t.height);
  const double xo = static_cast<double>(t.xOff), yo = static_cast<double>(t.yOff);
  const int64_t n = static_cast<int64_t>(p.size());
  for (int64_t y = 0; y < t.height; ++y) {
    const int64_t dy = y - t.yOff;
    const double* row = t.dTheta.data() + (std::abs(dy) - t.by0) * t.qw;
    for (int64_t x = 0; x < t.width; ++x) {
      const int64_t dx = x - t.xOff;
      const double th = row[std::abs(dx) - t.ax0];
      const double sx = xo + static_cast<double>(dx) * th, sy = yo + static_cast<double>(dy) * th;
      if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
        dst.setPix(x, y, {0, 0, 0, 0});
        continue;
      }
      // Black sources (most of a layer) need no arithmetic: every tap adds 0.
      const int64_t i0 = (static_cast<int64_t>(sx) + static_cast<int64_t>(sy) * t.width) * 4;
      const int64_t i1 = i0 + t.width * 4;
      if (i1 + 8 <= n) {
        const uint8_t* a = p.data() + i0;
        const uint8_t* b = p.data() + i1;
        if ((a[0] | a[1] | a[2] | a[4] | a[5] | a[6] | b[0] | b[1] | b[2] | b[4] | b[5] | b[6]) == 0) {
          dst.setPix(x, y, {0, 0, 0, 255});
          continue;
        }
      }
      dst.setPix(x, y, src.getAAPix(sx, sy));
    }
  }
  return tmp;
}

}  // namespace qv::renderer::distortion
