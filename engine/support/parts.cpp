/*
 * Keeps capsules in a list and files their numbers in a hash grid over x and y, so a new one is
 * tested only against parts that share a cell with it. Add, Truncate and Clear find their cells
 * through the same walk, so what one files the others find again. Parts are removed from the end
 * only, which keeps the numbers equal to list positions.
 */
#include "support/parts.h"

#include <algorithm>
#include <cmath>

namespace qv::support {

double SegmentDistance(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  // The closest points a + s (b − a) and c + t (d − c), s and t held to [0, 1].
  const Vec3 u = b - a, v = d - c, w = a - c;
  const double uu = u.Dot(u), vv = v.Dot(v), uv = u.Dot(v), uw = u.Dot(w), vw = v.Dot(w);
  const double den = uu * vv - uv * uv;
  double s = 0, t = 0;
  if (uu <= 1e-18 && vv <= 1e-18) return w.Length();
  if (uu <= 1e-18) {
    t = std::clamp(vw / vv, 0.0, 1.0);
  } else if (vv <= 1e-18) {
    s = std::clamp(-uw / uu, 0.0, 1.0);
  } else {
    // s comes first from the unbounded lines (0 when parallel), then t from s; if t has to be
    // clamped, s is worked out again for that end.
    s = den > 1e-18 ? std::clamp((uv * vw - vv * uw) / den, 0.0, 1.0) : 0.0;
    t = (uv * s + vw) / vv;
    if (t < 0) {
      t = 0, s = std::clamp(-uw / uu, 0.0, 1.0);
    } else if (t > 1) {
      t = 1, s = std::clamp((uv - uw) / uu, 0.0, 1.0);
    }
  }
  return ((a + u * s) - (c + v * t)).Length();
}

template <class Fn>
void Parts::cells(const Vec3& a, const Vec3& b, double reach, Fn&& fn) const {
  const int64_t i0 = static_cast<int64_t>(std::floor((std::min(a.x, b.x) - reach) / cell_));
  const int64_t i1 = static_cast<int64_t>(std::floor((std::max(a.x, b.x) + reach) / cell_));
  const int64_t j0 = static_cast<int64_t>(std::floor((std::min(a.y, b.y) - reach) / cell_));
  const int64_t j1 = static_cast<int64_t>(std::floor((std::max(a.y, b.y) + reach) / cell_));
  // The mask keeps a negative j from spreading its sign into the half that holds i.
  for (int64_t i = i0; i <= i1; ++i)
    for (int64_t j = j0; j <= j1; ++j) fn((i << 32) ^ (j & 0xFFFFFFFF));
}

size_t Parts::Add(const Vec3& a, const Vec3& b, double radius, int64_t group) {
  const size_t n = parts_.size();
  parts_.push_back({a, b, radius, group});
  cells(a, b, radius, [&](int64_t key) { grid_[key].push_back(static_cast<uint32_t>(n)); });
  return n;
}

void Parts::Truncate(size_t count) {
  if (count >= parts_.size()) return;
  // Runs before the resize, since the cells are found from the segments of the parts being
  // dropped.
  for (size_t n = count; n < parts_.size(); ++n)
    cells(parts_[n].a, parts_[n].b, parts_[n].r, [&](int64_t key) {
      auto it = grid_.find(key);
      if (it == grid_.end()) return;
      std::erase_if(it->second, [&](uint32_t k) { return k >= count; });
    });
  parts_.resize(count);
}

bool Parts::Clear(const Vec3& a, const Vec3& b, double radius, double gap, int64_t ignoreA,
                  int64_t ignoreB) const {
  bool clear = true;
  cells(a, b, radius + gap, [&](int64_t key) {
    if (!clear) return;
    auto it = grid_.find(key);
    if (it == grid_.end()) return;
    for (uint32_t k : it->second) {
      const Part& p = parts_[k];
      if (p.group == ignoreA || p.group == ignoreB) continue;
      // Apart, or deep inside each other; only a near meeting leaves slits and pockets.
      const double d = SegmentDistance(a, b, p.a, p.b);
      // With radii 1 and 0.5 and a gap of 0.3, an axis distance between 0.75 and 1.8 is refused.
      if (d < radius + p.r + gap && d > 0.5 * (radius + p.r)) {
        clear = false;
        return;
      }
    }
  });
  return clear;
}

}  // namespace qv::support
