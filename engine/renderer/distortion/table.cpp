// The mapping table: built once per job by Calc, read by every layer's correction of that job.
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

void Table::fill(int64_t b, int64_t k) const {
  std::lock_guard lk(filling);
  std::atomic<bool>& done = ready[static_cast<size_t>(b * blocks + k)];
  if (done.load(std::memory_order_relaxed)) return;
  double* d = dTheta.get() + b * qw;
  for (int64_t a = k * Block; a < std::min(qw, (k + 1) * Block); ++a)
    d[a] = thetaFactor(ax0 + a, by0 + b, radius);
  done.store(true, std::memory_order_release);
}

Error CheckLens(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor) {
  if (factor <= 0) return Ok();
  if (!(factor <= maxFactor)) {
    return Error("the printer's lens factor BarrelFactor = " + mlog::ToText(factor) +
                 (std::isnan(factor)
                      ? std::string(" is not a number")
                      : " is stronger than any lens (at most " + mlog::ToText(maxFactor) + ")") +
                 "; 0 switches the lens correction off");
  }
  const std::string size = mlog::ToText(width) + " x " + mlog::ToText(height) + " pixels";
  if (width <= 0 || height <= 0 || width > maxPixels / height)
    return Error("no lens correction for a display of " + size);
  // Both bounds are well inside the int64 range: the display's sides are below 2^28.
  auto outside = [&](const char* name, int64_t v, int64_t side) -> Error {
    if (v >= -side && v <= 2 * side) return Ok();
    return Error("the printer's lens centre " + std::string(name) + " = " + mlog::ToText(v) +
                 " lies too far outside the display of " + size + " (from " + mlog::ToText(-side) + " to " +
                 mlog::ToText(2 * side) + ")");
  };
  if (Error e = outside("BarrelX", xOff, width)) return e;
  return outside("BarrelY", yOff, height);
}

Result<Lens> Calc(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor) {
  if (factor == 0) return Lens();
  Error refused = CheckLens(width, height, xOff, yOff, factor);
  if (refused || factor < 0 || width <= 0 || height <= 0) {
    Error e("distortion correction switched off: " +
            (refused ? refused.message()
                     : "factor " + mlog::ToText(factor) + " for a " + mlog::ToText(width) + "x" +
                           mlog::ToText(height) + " image"));
    mlog::Add("Render", mlog::Level::Error, e.message());
    return e;
  }
  auto made = std::make_shared<Table>();
  Table& t = *made;
  t.width = width;
  t.height = height;
  t.xOff = xOff;
  t.yOff = yOff;
  t.radius = std::sqrt(squares(width, height) / factor);
  std::tie(t.ax0, t.qw) = distances(width, xOff);
  std::tie(t.by0, t.qh) = distances(height, yOff);
  // Left uninitialised: its pages take memory only once a row is computed.
  t.dTheta = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(t.qw * t.qh));
  t.blocks = (t.qw + Table::Block - 1) / Table::Block;
  t.ready = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(t.qh * t.blocks));
  // Read for every row of every layer by the planner: computed now, a factor per row.
  t.farthest = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(t.qh));
  for (int64_t b = 0; b < t.qh; ++b)
    t.farthest[static_cast<size_t>(b)] = thetaFactor(t.ax0 + t.qw - 1, t.by0 + b, t.radius);
  return Lens(std::move(made));
}

}  // namespace qv::renderer::distortion
