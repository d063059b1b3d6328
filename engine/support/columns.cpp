/*
 * Turns a triangle mesh into a grid of vertical columns and answers where the model is solid.
 * Build passes one line through each cell, gathers the faces it crosses, sorts them by height and
 * pairs entries with exits. The resulting stretches lie in one flat array, cell after cell, with
 * start_ marking where each cell begins. At and Holding look at the single cell under a point,
 * while Blocked, TopBelow and BottomAbove share the walk in around.
 */
#include "support/columns.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::support {

namespace {

using format::tri::Tri;
using format::tri::Vertex;

// Where a column's line meets one face: its height, whether it enters the model there (+1, a face
// looking down) or leaves it (−1), and the face.
struct Crossing {
  float z = 0;
  int8_t dir = 0;
  uint32_t tri = 0;
};

// The lines run through the cells' centres moved by these fractions of a cell, so that they do not
// pass exactly through the vertices and edges of meshes built on round numbers.
constexpr double jitterX = 0.0137, jitterY = 0.0291;

// The face's plane over its projection: z at (x, y), and whether (x, y) lies inside the projection
// (an edge counts for one of the two faces sharing it: those on the top or left of the projection).
struct Projected {
  double ax, ay, bx, by, cx, cy;  // counter-clockwise
  double az, bz, cz;
  double area2;

  // Two faces on opposite sides of a shared edge run it in opposite directions, and this is true
  // for just one of them, so a line exactly on the edge is counted once.
  static bool topLeft(double ex, double ey) { return (ey == 0 && ex < 0) || ey > 0; }
  bool inside(double x, double y) const {
    auto edge = [&](double px, double py, double qx, double qy) {
      const double e = (qx - px) * (y - py) - (qy - py) * (x - px);
      return e > 0 || (e == 0 && topLeft(qx - px, qy - py));
    };
    return edge(ax, ay, bx, by) && edge(bx, by, cx, cy) && edge(cx, cy, ax, ay);
  }
  // Weighs the corners' heights by the areas opposite them, so area2 must not be zero. For corners
  // (0, 0), (4, 0), (0, 4) at heights 0, 4, 8, area2 is 16 and the point (1, 1) gets weights 0.5,
  // 0.25 and 0.25, so z = 3.
  double zAt(double x, double y) const {
    const double w0 = ((bx - x) * (cy - y) - (by - y) * (cx - x)) / area2;
    const double w1 = ((cx - x) * (ay - y) - (cy - y) * (ax - x)) / area2;
    return w0 * az + w1 * bz + (1 - w0 - w1) * cz;
  }
};

bool finite(const Vertex& v) {
  return std::isfinite(v.X) && std::isfinite(v.Y) && std::isfinite(v.Z);
}

}  // namespace

Result<ColumnMap> ColumnMap::Build(const format::tri::Tris& tris, double cell, double margin,
                                   int64_t maxCells) {
  double xmin = std::numeric_limits<double>::infinity(), ymin = xmin;
  double xmax = -xmin, ymax = -xmin;
  for (const Tri& t : tris)
    for (const Vertex* v : {&t.V0, &t.V1, &t.V2}) {
      if (!finite(*v)) continue;
      xmin = std::min<double>(xmin, v->X), xmax = std::max<double>(xmax, v->X);
      ymin = std::min<double>(ymin, v->Y), ymax = std::max<double>(ymax, v->Y);
    }
  if (!(xmin <= xmax) || !(ymin <= ymax)) return Error("the model has no footprint");
  if (!(cell > 0) || !std::isfinite(cell)) return Error("the column cell must be a positive size");
  margin = std::max(0.0, margin);
  const double w = xmax - xmin + 2 * margin, h = ymax - ymin + 2 * margin;
  maxCells = std::max<int64_t>(maxCells, 1);
  // Compared in double, so a tiny cell cannot overflow an integer. A footprint of 100 by 50 with
  // cell 0.01 would need 50 million cells; with maxCells at one million the cell grows to about
  // 0.071.
  if (w / cell * (h / cell) > static_cast<double>(maxCells))
    cell = std::sqrt(w * h / static_cast<double>(maxCells));
  ColumnMap m;
  m.cell_ = cell;
  m.x0_ = xmin - margin;
  m.y0_ = ymin - margin;
  m.nx_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(w / cell)));
  m.ny_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(h / cell)));
  const int64_t cells = m.nx_ * m.ny_;

  // Each face's crossings with the lines of the cells under it, counted, then stored per cell.
  auto eachCrossing = [&](auto&& fn) {
    for (size_t i = 0; i < tris.size(); ++i) {
      const Tri& t = tris[i];
      if (!finite(t.V0) || !finite(t.V1) || !finite(t.V2)) continue;
      Projected p{t.V0.X, t.V0.Y, t.V1.X, t.V1.Y, t.V2.X, t.V2.Y, t.V0.Z, t.V1.Z, t.V2.Z, 0};
      p.area2 = (p.bx - p.ax) * (p.cy - p.ay) - (p.by - p.ay) * (p.cx - p.ax);
      if (p.area2 == 0) continue;  // on edge: no line crosses it
      // Counter-clockwise from above looks up (leaves the model going up).
      const int8_t dir = p.area2 > 0 ? -1 : 1;
      // Swapping two corners makes a clockwise face counter-clockwise, as inside expects; the
      // heights move with their corners. dir must be taken before this, as the sign of area2 is
      // lost here.
      if (p.area2 < 0) {
        std::swap(p.bx, p.cx), std::swap(p.by, p.cy), std::swap(p.bz, p.cz);
        p.area2 = -p.area2;
      }
      const double lo_x = std::min({p.ax, p.bx, p.cx}), hi_x = std::max({p.ax, p.bx, p.cx});
      const double lo_y = std::min({p.ay, p.by, p.cy}), hi_y = std::max({p.ay, p.by, p.cy});
      // Only columns whose shifted line falls within the face's extent are tried. A face from 2.0
      // to 3.0 cells gives ceil(1.4863) = 2 and floor(2.4863) = 2. A face between two lines gets
      // i0 above i1 and is skipped.
      const int64_t i0 =
          std::max<int64_t>(0, static_cast<int64_t>(std::ceil((lo_x - m.x0_) / cell - 0.5 - jitterX)));
      const int64_t i1 = std::min<int64_t>(
          m.nx_ - 1, static_cast<int64_t>(std::floor((hi_x - m.x0_) / cell - 0.5 - jitterX)));
      const int64_t j0 =
          std::max<int64_t>(0, static_cast<int64_t>(std::ceil((lo_y - m.y0_) / cell - 0.5 - jitterY)));
      const int64_t j1 = std::min<int64_t>(
          m.ny_ - 1, static_cast<int64_t>(std::floor((hi_y - m.y0_) / cell - 0.5 - jitterY)));
      for (int64_t j = j0; j <= j1; ++j) {
        const double y = m.y0_ + (static_cast<double>(j) + 0.5 + jitterY) * cell;
        for (int64_t k = i0; k <= i1; ++k) {
          const double x = m.x0_ + (static_cast<double>(k) + 0.5 + jitterX) * cell;
          if (p.inside(x, y))
            fn(j * m.nx_ + k, Crossing{static_cast<float>(p.zAt(x, y)), dir, static_cast<uint32_t>(i)});
        }
      }
    }
  };
  std::vector<uint32_t> count(static_cast<size_t>(cells) + 1, 0);
  uint64_t total = 0;
  eachCrossing([&](int64_t c, const Crossing&) {
    ++count[static_cast<size_t>(c)];
    ++total;
  });
  if (total > std::numeric_limits<uint32_t>::max()) return Error("the model crosses too many columns");
  // Counts 2, 0, 4 become offsets 0, 2, 2, 6. fill starts as a copy and moves on as the second
  // pass stores, while at keeps the bounds for the sort.
  std::vector<uint32_t> at(static_cast<size_t>(cells) + 1, 0);
  for (int64_t c = 0; c < cells; ++c)
    at[static_cast<size_t>(c) + 1] = at[static_cast<size_t>(c)] + count[static_cast<size_t>(c)];
  std::vector<Crossing> crossings(total);
  std::vector<uint32_t> fill(at.begin(), at.end() - 1);
  eachCrossing([&](int64_t c, const Crossing& x) { crossings[fill[static_cast<size_t>(c)]++] = x; });

  // Inside while the line has entered more often than it has left.
  m.start_.assign(static_cast<size_t>(cells) + 1, 0);
  for (int64_t c = 0; c < cells; ++c) {
    m.start_[static_cast<size_t>(c)] = static_cast<uint32_t>(m.stretches_.size());
    auto b = crossings.begin() + at[static_cast<size_t>(c)],
         e = crossings.begin() + at[static_cast<size_t>(c) + 1];
    // At equal heights entries come before exits, so a body ending at 5 and another beginning at 5
    // take the depth through 1, 2, 1 and stay one stretch rather than two.
    std::sort(b, e, [](const Crossing& p, const Crossing& q) {
      return p.z < q.z || (p.z == q.z && p.dir > q.dir);
    });
    // Entries at 0 and 3 with exits at 5 and 8 give depths 1, 2, 1, 0 and a single stretch from 0
    // to 8. One still open after the last crossing is not stored.
    int depth = 0;
    Interval open;
    for (auto it = b; it != e; ++it) {
      const int before = depth;
      depth += it->dir;
      if (before <= 0 && depth > 0) {
        open.Bottom = it->z;
        open.BottomTri = it->tri;
      } else if (before > 0 && depth <= 0) {
        open.Top = it->z;
        open.TopTri = it->tri;
        if (open.Top > open.Bottom) m.stretches_.push_back(open);
      }
    }
  }
  m.start_[static_cast<size_t>(cells)] = static_cast<uint32_t>(m.stretches_.size());
  return m;
}

int64_t ColumnMap::cellOf(double x, double y) const {
  const double fx = (x - x0_) / cell_, fy = (y - y0_) / cell_;
  // Tested before the cast, which cuts towards zero and would put −0.5 into cell 0; the negated
  // form also turns NaN away.
  if (!(fx >= 0) || !(fy >= 0)) return -1;
  const int64_t i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
  if (i >= nx_ || j >= ny_) return -1;
  return j * nx_ + i;
}

// Calls fn for the stretches of the cells in reach until fn returns false, which ends the whole
// walk and not just the cell. (x, y) may lie off the grid: the index ranges are clamped, so cells
// still within reach are visited.
template <class Fn>
void ColumnMap::around(double x, double y, double radius, Fn&& fn) const {
  // Every cell that reaches within the radius: its centre within the radius and half its diagonal.
  const double r = std::max(0.0, radius) + 0.7072 * cell_;
  const int64_t i0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor((x - r - x0_) / cell_)));
  const int64_t i1 = std::min<int64_t>(nx_ - 1, static_cast<int64_t>(std::floor((x + r - x0_) / cell_)));
  const int64_t j0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor((y - r - y0_) / cell_)));
  const int64_t j1 = std::min<int64_t>(ny_ - 1, static_cast<int64_t>(std::floor((y + r - y0_) / cell_)));
  for (int64_t j = j0; j <= j1; ++j) {
    const double cy = y0_ + (static_cast<double>(j) + 0.5) * cell_ - y;
    for (int64_t i = i0; i <= i1; ++i) {
      const double cx = x0_ + (static_cast<double>(i) + 0.5) * cell_ - x;
      if (cx * cx + cy * cy > r * r) continue;
      const size_t c = static_cast<size_t>(j * nx_ + i);
      for (uint32_t k = start_[c]; k < start_[c + 1]; ++k)
        if (!fn(stretches_[k])) return;
    }
  }
}

std::span<const Interval> ColumnMap::At(double x, double y) const {
  const int64_t c = cellOf(x, y);
  if (c < 0) return {};
  const size_t i = static_cast<size_t>(c);
  return std::span<const Interval>(stretches_).subspan(start_[i], start_[i + 1] - start_[i]);
}

const Interval* ColumnMap::Holding(double x, double y, double z) const {
  for (const Interval& s : At(x, y))
    if (s.Bottom <= z && z <= s.Top) return &s;
  return nullptr;
}

const Interval* ColumnMap::HoldingNear(double x, double y, double z, double radius) const {
  if (const Interval* here = Holding(x, y, z)) return here;
  const Interval* best = nullptr;
  double bestD = std::numeric_limits<double>::infinity();
  const int64_t reach = static_cast<int64_t>(std::ceil(std::max(0.0, radius) / cell_));
  // Not clamped here, so a point outside the grid can still find a column inside it.
  const int64_t ci = static_cast<int64_t>(std::floor((x - x0_) / cell_)),
                cj = static_cast<int64_t>(std::floor((y - y0_) / cell_));
  for (int64_t j = std::max<int64_t>(0, cj - reach); j <= std::min(ny_ - 1, cj + reach); ++j)
    for (int64_t i = std::max<int64_t>(0, ci - reach); i <= std::min(nx_ - 1, ci + reach); ++i) {
      const double d = std::hypot(x0_ + (static_cast<double>(i) + 0.5) * cell_ - x,
                                  y0_ + (static_cast<double>(j) + 0.5) * cell_ - y);
      // From a cell's centre with a radius of one cell, the corner neighbours lie 1.414 cells off,
      // under the limit of 1.7072, and are looked at too.
      if (d > radius + 0.7072 * cell_ || d >= bestD) continue;
      const size_t c = static_cast<size_t>(j * nx_ + i);
      for (uint32_t k = start_[c]; k < start_[c + 1]; ++k)
        if (stretches_[k].Bottom <= z && z <= stretches_[k].Top) best = &stretches_[k], bestD = d;
    }
  return best;
}

bool ColumnMap::Blocked(double x, double y, double z0, double z1, double radius) const {
  bool blocked = false;
  around(x, y, radius, [&](const Interval& s) {
    blocked = s.Bottom <= z1 && s.Top >= z0;
    return !blocked;
  });
  return blocked;
}

// Caps each top at z and stops once z is reached, as nothing can be higher. With stretches 0 to 5
// and 8 to 12, z = 7 gives 5 and z = 10 gives 10.
double ColumnMap::TopBelow(double x, double y, double z, double radius) const {
  double best = -std::numeric_limits<double>::infinity();
  around(x, y, radius, [&](const Interval& s) {
    if (s.Bottom <= z) best = std::max(best, std::min<double>(s.Top, z));
    return best < z;
  });
  return best;
}

// The mirror of TopBelow: the same stretches give 8 for z = 7, 10 for z = 10 and infinity for z =
// 13.
double ColumnMap::BottomAbove(double x, double y, double z, double radius) const {
  double best = std::numeric_limits<double>::infinity();
  around(x, y, radius, [&](const Interval& s) {
    if (s.Top >= z) best = std::min(best, std::max<double>(s.Bottom, z));
    return best > z;
  });
  return best;
}

}  // namespace qv::support
