#include "support/points.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format/slice/slice.h"

namespace qv::support {

namespace {

using ClipperLib::cInt;
using ClipperLib::IntPoint;

constexpr double degrees = M_PI / 180;

int64_t cellKey(double x, double y, double cell) {
  const int64_t i = static_cast<int64_t>(std::floor(x / cell)),
                j = static_cast<int64_t>(std::floor(y / cell));
  return (i << 32) ^ (j & 0xFFFFFFFF);
}

}  // namespace

const char* SourceName(Source s) {
  switch (s) {
    case Source::Island:
      return "island";
    case Source::Overhang:
      return "overhang";
    case Source::Check:
      return "check";
    case Source::User:
      return "user";
  }
  return "island";
}

PointFinder::PointFinder(const Settings& s, const FinderSetup& setup, const ColumnMap& columns,
                         const format::tri::Tris& mesh)
    : s_(s), setup_(setup), columns_(columns), mesh_(mesh) {
  band_ = setup_.Layers.Step * std::tan(std::clamp(s_.SelfSupportDeg, 0.0, 89.0) * degrees);
}

bool PointFinder::near(double x, double y, double z, double reach) const {
  (void)z;
  const double cell = std::max(s_.IslandSpacing(), 0.1);
  const int64_t i0 = static_cast<int64_t>(std::floor((x - reach) / cell));
  const int64_t i1 = static_cast<int64_t>(std::floor((x + reach) / cell));
  const int64_t j0 = static_cast<int64_t>(std::floor((y - reach) / cell));
  const int64_t j1 = static_cast<int64_t>(std::floor((y + reach) / cell));
  for (int64_t i = i0; i <= i1; ++i)
    for (int64_t j = j0; j <= j1; ++j) {
      auto it = grid_.find((i << 32) ^ (j & 0xFFFFFFFF));
      if (it == grid_.end()) continue;
      for (uint32_t n : it->second) {
        const SupportPoint& p = points_[n];
        // Only points of the layers just found count: an older one would have held this place.
        if (p.Layer < last_ - 1) continue;
        if (std::hypot(p.X - x, p.Y - y) < reach) return true;
      }
    }
  return false;
}

void PointFinder::keep(const SupportPoint& p) {
  grid_[cellKey(p.X, p.Y, std::max(s_.IslandSpacing(), 0.1))].push_back(
      static_cast<uint32_t>(points_.size()));
  points_.push_back(p);
}

SupportPoint SurfacePoint(const ColumnMap& columns, const format::tri::Tris& mesh, const Layering& layers,
                          double x, double y, int64_t k, Source from) {
  const double z = layers.At(k);
  // The column's line may miss material at the layer's very edge: then the nearest one that holds it.
  const Interval* in = columns.HoldingNear(x, y, z, columns.Cell());
  SupportPoint p;
  p.X = x, p.Y = y;
  p.From = from;
  p.Layer = k;
  p.Z = in ? in->Bottom : layers.Bottom(k);
  if (in && in->BottomTri < mesh.size()) {
    const format::tri::Tri& t = mesh[in->BottomTri];
    const format::tri::Vertex n = t.Normal();
    if (n.Z < -0.05f) {
      p.NX = n.X, p.NY = n.Y, p.NZ = n.Z;
      // The face's own height at (x, y), not at the column's line beside it; a steep face tells it
      // too roughly (the column's line is up to a cell away), and there the line's height stands.
      if (n.Z < -0.5f) p.Z = t.V0.Z - (n.X * (x - t.V0.X) + n.Y * (y - t.V0.Y)) / n.Z;
    }
  }
  // The surface under the layer's material lies below the layer's middle; an island's lies within
  // its own first layer.
  p.Z = std::min(p.Z, z);
  if (from == Source::Island || from == Source::Check) p.Z = std::max(p.Z, layers.Bottom(k) - layers.Step);
  return p;
}

void PointFinder::Put(double x, double y, int64_t k, Source from) {
  keep(SurfacePoint(columns_, mesh_, setup_.Layers, x, y, k, from));
}

void PointFinder::islandPoints(const Shape& island, int64_t k, Source from, Paths& held) {
  const double s = std::max(s_.IslandSpacing(), 0.05);
  const size_t before = points_.size();
  // A lattice inside, away from the edge by half a spacing, so the outline's points do not crowd it.
  const std::vector<Shape> inner = ShapesOf(Offset(PathsOf(island), -0.5 * s));
  for (const Shape& in : inner) {
    const int64_t i0 = static_cast<int64_t>(std::ceil(ToMM(in.Box.left) / s));
    const int64_t i1 = static_cast<int64_t>(std::floor(ToMM(in.Box.right) / s));
    const int64_t j0 = static_cast<int64_t>(std::ceil(ToMM(in.Box.top) / s));
    const int64_t j1 = static_cast<int64_t>(std::floor(ToMM(in.Box.bottom) / s));
    if ((i1 - i0 + 1) * (j1 - j0 + 1) > 4'000'000) continue;  // not a printable island
    for (int64_t j = j0; j <= j1; ++j)
      for (int64_t i = i0; i <= i1; ++i) {
        const double x = static_cast<double>(i) * s, y = static_cast<double>(j) * s;
        if (Inside(in, IntPoint(ToGrid(x), ToGrid(y)))) Put(x, y, k, from);
      }
  }
  // Along the outline, a little inside it (on the outline itself when the region is narrower than
  // that), where the lattice leaves a gap.
  const double edge = std::min(0.3 * s, std::max(s_.MinFeatureMM, 0.5 * s_.TipDiameterMM));
  Paths along = Offset(PathsOf(island), -edge);
  if (Empty(along)) along = PathsOf(island);
  for (const Path& p : along) {
    if (ClipperLib::Area(p) <= 0) continue;  // a hole's outline: the outer one is sampled
    for (const IntPoint& q : AlongPath(p, s)) {
      const double x = ToMM(q.X), y = ToMM(q.Y);
      bool crowded = false;
      for (size_t n = before; n < points_.size() && !crowded; ++n)
        crowded = std::hypot(points_[n].X - x, points_[n].Y - y) < 0.6 * s;
      if (!crowded) Put(x, y, k, from);
    }
  }
  if (points_.size() == before) {
    const IntPoint q = DeepestPoint(island);
    Put(ToMM(q.X), ToMM(q.Y), k, from);
  }
  const Paths whole = PathsOf(island);
  held.insert(held.end(), whole.begin(), whole.end());
}

void PointFinder::outlinePoints(const Shape& region, int64_t k, Paths& held) {
  const double spacing = std::max(s_.OutlineSpacing(), 0.05);
  const double edge = std::min(0.5 * s_.MinFeatureMM, 0.5 * s_.TipDiameterMM);
  const double cover = std::max(s_.CoverRadiusMM, 0.5 * s_.TipDiameterMM);
  const size_t before = points_.size();
  for (const Path& p : Offset(PathsOf(region), -edge)) {
    if (ClipperLib::Area(p) <= 0) continue;  // the outline of a hole: the outer one holds it
    for (const IntPoint& q : AlongPath(p, spacing)) {
      const double x = ToMM(q.X), y = ToMM(q.Y);
      if (near(x, y, setup_.Layers.At(k), 0.5 * spacing)) continue;
      // A narrow region's outline runs along both its sides: one row of points serves both.
      bool crowded = false;
      for (size_t n = before; n < points_.size() && !crowded; ++n)
        crowded = std::hypot(points_[n].X - x, points_[n].Y - y) < 0.75 * spacing;
      if (!crowded) Put(x, y, k, Source::Overhang);
    }
  }
  // The row holds the region and a band of `cover` around it (points are at most a spacing apart
  // along it); where no point was put, the points of the layer below hold it.
  const Paths grown = Offset(PathsOf(region), cover);
  held.insert(held.end(), grown.begin(), grown.end());
}

void PointFinder::Add(int64_t k, Paths section) {
  const bool follows = started_ && k == last_ + 1;
  started_ = true;
  last_ = k;
  if (!follows || section.empty()) {
    below_.clear(), held_.clear();
    covers_.clear(), cover_.clear();
    if (section.empty()) return;
  }
  if (below_.empty() && setup_.OnPlate && k == 1) {  // the first layer rests on the plate
    held_ = section;
    below_ = std::move(section);
    return;
  }
  const Paths grown = Offset(held_, band_);
  const Paths loose = Subtract(section, grown);
  expireCovers(k);
  if (Empty(loose)) {
    held_ = section;
    below_ = std::move(section);
    return;
  }

  // Islands: regions of the layer that touch nothing of the layer below by as much as a pixel.
  const double halfPixel = 0.5 * setup_.PixelMM;
  const Paths touch =
      below_.empty() ? Paths{} : Intersect(Offset(section, -halfPixel), Offset(below_, -halfPixel));
  std::vector<Shape> shapes = ShapesOf(section);
  std::vector<bool> touched(shapes.size(), false);
  const double minTouch = 0.25 * setup_.PixelMM * setup_.PixelMM * gridPerMM * gridPerMM;
  for (const Path& t : touch) {
    if (t.empty() || ClipperLib::Area(t) < minTouch) continue;
    for (size_t i = 0; i < shapes.size(); ++i)
      if (!touched[i] && Inside(shapes[i], t[0])) {
        touched[i] = true;
        break;
      }
  }
  Paths held;  // what this layer's new points hold, beyond what the layer below holds
  Paths islands;
  const ClipperLib::cInt least = ToGrid(s_.MinFeatureMM);
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (touched[i]) continue;
    const Paths whole = PathsOf(shapes[i]);
    islands.insert(islands.end(), whole.begin(), whole.end());
    const ClipperLib::IntRect& b = shapes[i].Box;
    if (b.right - b.left < least && b.bottom - b.top < least) continue;  // a speck
    islandPoints(shapes[i], k, Source::Island, held);
  }

  // Overhangs: what is neither held from below, nor by the reach of points below, nor an island.
  Paths reach = grown;
  if (!setup_.OnPlate) {
    if (!covers_.empty()) reach = Unite(grown, cover_);
    Paths rest = covers_.empty() ? loose : Subtract(section, reach);
    if (!islands.empty()) rest = Subtract(rest, islands);
    for (const Shape& u : ShapesOf(rest)) {
      const Paths whole = PathsOf(u);
      if (Empty(Offset(whole, -0.5 * s_.MinFeatureMM))) continue;  // too narrow for now: it may grow
      if (!Empty(Offset(whole, -0.5 * s_.IslandSpacing())))
        islandPoints(u, k, Source::Overhang, held);
      else
        outlinePoints(u, k, held);
    }
  }
  if (!held.empty()) {
    // What the new points hold reaches the layers above too, as they grow out over it.
    covers_.push_back({k, Union(held)});
    cover_ = Unite(cover_, covers_.back().second);
    reach = Unite(reach, covers_.back().second);
  }
  held_ = Intersect(section, reach);
  below_ = std::move(section);
}

void PointFinder::expireCovers(int64_t k) {
  // A point holds the material that grows out over its reach within a few of its radii above it.
  const double lifetime = 4 * std::max(s_.CoverRadiusMM, 0.5 * s_.TipDiameterMM);
  const int64_t layers = static_cast<int64_t>(std::ceil(lifetime / setup_.Layers.Step));
  bool changed = false;
  while (!covers_.empty() && covers_.front().first + layers < k) {
    covers_.pop_front();
    changed = true;
  }
  if (!changed) return;
  cover_.clear();
  for (const auto& [layer, c] : covers_) cover_ = Unite(cover_, c);
}

Result<std::vector<SupportPoint>> FindPoints(const format::tri::Tris& sorted, const ColumnMap& columns,
                                             const Settings& s, const FinderSetup& setup, unsigned threads) {
  if (sorted.empty()) return std::vector<SupportPoint>{};
  PointFinder finder(s, setup, columns, sorted);
  // From the first layer that can hold material.
  const double zmin = sorted.front().V0.Z;
  int64_t first = 1;
  if (setup.Layers.Step > 0 && zmin > setup.Layers.Z0)
    first =
        std::max<int64_t>(1, static_cast<int64_t>(std::floor((zmin - setup.Layers.Z0) / setup.Layers.Step)));
  Error e = CutLayers(sorted, setup.Layers, first, setup.Layers.Count, threads, [&](int64_t k, Paths&& p) {
    finder.Add(k, std::move(p));
    return true;
  });
  if (e) return e;
  return finder.Take();
}

}  // namespace qv::support
