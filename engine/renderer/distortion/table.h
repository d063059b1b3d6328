// The lens correction's mapping of one printer, made once per job by Calc: for every destination
// pixel the factor that brings it nearer the optical centre. Internal to the distortion module.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qv::renderer::distortion {

// atan(r)/r for r = √(dx² + dy²) / radius (1 at the centre).
double thetaFactor(int64_t dx, int64_t dy, double radius);

// dTheta[(b − by0) × qw + (a − ax0)] is atan(r)/r for |dx| = a and |dy| = b, a in ax0 … ax0 + qw − 1,
// b in by0 … by0 + qh − 1 (the distances that occur in the image). Calc sets it up; the layers of its
// job read it from any thread. The factors are computed a block of a row at a time when first needed
// (under `filling`): a layer samples only near its drawing, and at 12K the whole table is 118 MB.
struct Table {
  static constexpr int64_t Block = 512;  // factors per block: a 4 KiB page

  std::unique_ptr<double[]> dTheta;            // computed blocks only (see ready)
  std::unique_ptr<std::atomic<bool>[]> ready;  // per block of each row: computed
  mutable std::mutex filling;                  // taken to compute a block
  int64_t width = 0, height = 0;
  int64_t xOff = 0, yOff = 0;
  int64_t ax0 = 0, by0 = 0, qw = 0, qh = 0;
  int64_t blocks = 0;                  // blocks per row
  std::unique_ptr<double[]> farthest;  // per row of dTheta: the factor at its last column, the smallest
  double radius = 0;

  // The factors of destination row y, indexed by |dx| − ax0, with those of columns [x0, x1) computed.
  const double* row(int64_t y, int64_t x0, int64_t x1) const {
    const int64_t b = std::abs(y - yOff) - by0;
    if (x1 > x0) {
      // |dx| over the columns: nearest at the centre's column when the run holds it, else at an end.
      const int64_t d0 = x0 - xOff, d1 = x1 - 1 - xOff;
      const int64_t nearest = d0 <= 0 && d1 >= 0 ? 0 : std::min(std::abs(d0), std::abs(d1));
      const int64_t farthest = std::max(std::abs(d0), std::abs(d1));
      for (int64_t k = (nearest - ax0) / Block; k <= (farthest - ax0) / Block; ++k)
        if (!ready[static_cast<size_t>(b * blocks + k)].load(std::memory_order_acquire)) fill(b, k);
    }
    return dTheta.get() + b * qw;
  }
  // The factor for |dx| − ax0 = a in destination row y, computed alone when its block is not.
  double at(int64_t a, int64_t y) const {
    const int64_t b = std::abs(y - yOff) - by0;
    if (ready[static_cast<size_t>(b * blocks + a / Block)].load(std::memory_order_acquire))
      return dTheta[static_cast<size_t>(b * qw + a)];
    return thetaFactor(ax0 + a, by0 + b, radius);
  }

 private:
  void fill(int64_t b, int64_t k) const;
};

}  // namespace qv::renderer::distortion
