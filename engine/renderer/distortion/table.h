// The lens correction's mapping, one per process: for every destination pixel the factor that
// brings it nearer the optical centre. Internal to the distortion module.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

namespace qv::renderer::distortion {

// dTheta[(b − by0) × qw + (a − ax0)] is atan(r)/r for |dx| = a and |dy| = b, a in ax0 … ax0 + qw − 1,
// b in by0 … by0 + qh − 1 (the distances that occur in the image). Calc writes it under the write
// lock; every correction reads it under the read lock.
struct Table {
  std::shared_mutex mu;
  std::vector<double> dTheta;  // empty: no correction
  int64_t width = 0, height = 0;
  int64_t xOff = 0, yOff = 0;
  int64_t ax0 = 0, by0 = 0, qw = 0, qh = 0;

  // The factors of destination row y, indexed by |dx| − ax0.
  const double* row(int64_t y) const { return dTheta.data() + (std::abs(y - yOff) - by0) * qw; }
};

Table& table();

// atan(r)/r for r = √(dx² + dy²) / radius (1 at the centre).
double thetaFactor(int64_t dx, int64_t dy, double radius);

}  // namespace qv::renderer::distortion
