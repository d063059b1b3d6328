// The mapping table: built once per job by Calc, read by every layer's correction.
#include "renderer/distortion/table.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "mlog/mlog.h"
#include "renderer/distortion/distortion.h"

namespace qv::renderer::distortion {

namespace {

// dx² + dy² as a whole number, then as floating point.
inline double squares(int64_t dx, int64_t dy) {
  const __int128 s = static_cast<__int128>(dx) * dx + static_cast<__int128>(dy) * dy;
  return static_cast<double>(s);
}

// Range of |v − off| for v in 0 … n − 1: its smallest value and the number of values.
std::pair<int64_t, int64_t> distances(int64_t n, int64_t off) {
  if (off < 0) return {-off, n};
  if (off >= n) return {off - (n - 1), n};
  return {0, std::max(off, n - 1 - off) + 1};
}

}  // namespace

Table& table() {
  static Table t;
  return t;
}

double thetaFactor(int64_t dx, int64_t dy, double radius) {
  const double r = std::sqrt(squares(dx, dy)) / radius;
  return r == 0 ? 1.0 : std::atan(r) / r;
}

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
    mlog::Add("Render", mlog::Level::Error, e.message());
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

bool Active() {
  Table& t = table();
  std::shared_lock lk(t.mu);
  return !t.dTheta.empty();
}

}  // namespace qv::renderer::distortion
