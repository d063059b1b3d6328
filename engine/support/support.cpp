/*
 * Takes one model through the steps of support making. The mesh is checked, raised and sorted
 * once, and the column map and layers derived from it serve the point search, the lookup of a
 * single point, the building of supports and the placing of holes. An Analysis works in the raised
 * model's place, so points in the model's own place must be moved by the lift before they are
 * built. The free functions work on point lists alone: they read, write, shift and filter them.
 */
#include "support/support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "format/slice/slice.h"
#include "setting/record.h"

namespace qv::support {

namespace {

constexpr double columnCell = 0.25;  // mm: finer than a pillar, coarse enough for large plates

bool finite(const format::tri::Vertex& v) {
  return std::isfinite(v.X) && std::isfinite(v.Y) && std::isfinite(v.Z);
}

}  // namespace

Result<Analysis> Analysis::Of(format::tri::Tris model, const Settings& s, const Print& p) {
  if (Error e = Check(s)) return e;
  if (!(p.LayerMM > 0) || !std::isfinite(p.LayerMM) || !(p.PixelMM > 0) || !std::isfinite(p.PixelMM))
    return Error("supports need a positive layer height and pixel size");
  // A triangle with a NaN or infinite corner is dropped whole before the height range is taken,
  // since the lift depends on that range.
  std::erase_if(model,
                [](const format::tri::Tri& t) { return !finite(t.V0) || !finite(t.V1) || !finite(t.V2); });
  double zmin = std::numeric_limits<double>::infinity(), zmax = -zmin;
  for (const format::tri::Tri& t : model)
    for (const format::tri::Vertex* v : {&t.V0, &t.V1, &t.V2})
      zmin = std::min<double>(zmin, v->Z), zmax = std::max<double>(zmax, v->Z);
  // With no triangle left, zmin is still plus infinity and zmax minus infinity, so this test fails
  // for an empty model too.
  if (!(zmin <= zmax)) return Error("the model has no triangles to support");

  Analysis a;
  a.s_ = s;
  a.print_ = p;
  a.onPlate_ = !(s.ElevationMM > 0);
  // A model whose bottom is at -2 is lifted by 7 for an elevation of 5, and by 2 to stand on the
  // plate.
  a.lift_ = (a.onPlate_ ? 0 : s.ElevationMM) - zmin;  // the plate is at 0, where the base begins
  const float lift = static_cast<float>(a.lift_);
  for (format::tri::Tri& t : model) t.V0.Z += lift, t.V1.Z += lift, t.V2.Z += lift;
  format::slice::SortByZ(model);
  // The columns, the point search and the layer cuts all read this mesh, so the lift and the sort
  // have to come before them.
  a.sorted_ = std::move(model);
  auto columns = ColumnMap::Build(a.sorted_, columnCell, 1);
  if (!columns.ok()) return columns.err;
  a.columns_ = std::move(columns.value);
  // zmax was measured before the lift, which is why the lift is added here.
  a.layers_ = LayersFor(p.Z0, zmax + a.lift_, p.LayerMM);
  return a;
}

Result<std::vector<SupportPoint>> Analysis::FindPoints(unsigned threads) const {
  FinderSetup setup;
  setup.Layers = layers_;
  setup.PixelMM = print_.PixelMM;
  setup.OnPlate = onPlate_;
  return support::FindPoints(sorted_, columns_, s_, setup, threads);
}

// Cuts layer k alone, takes away the surroundings of the holes, keeps the material around (x, y)
// and picks a spot there: (x, y) itself if it lies inside, else the nearest point on an outline.
std::optional<SupportPoint> Analysis::PointNear(double x, double y, int64_t k, double areaMM2,
                                                const std::vector<Hole>& holes) const {
  if (k < 1 || k > layers_.Count) return std::nullopt;
  Paths section;
  Error e = CutLayers(sorted_, layers_, k, k, 1, [&](int64_t, Paths&& p) {
    section = std::move(p);
    return false;
  });
  if (e || section.empty()) return std::nullopt;
  // Where a hole is drilled, a tip would be drilled away with the model.
  Paths drilled;
  for (const Hole& h : holes) {
    const Path p = HoleSection(h, layers_.At(k));
    if (p.size() >= 3) drilled.push_back(p);
  }
  // The bores are widened by the tip's radius and the clearance, 0.2 + 0.3 = 0.5 mm with the
  // default sizes, so that the whole tip stays off them and not just its centre.
  if (!drilled.empty())
    section = Subtract(section, Offset(Union(drilled), 0.5 * s_.TipDiameterMM + s_.ClearanceMM));
  // The island's own material: the layer's material near where the check saw it. The point goes
  // where the check saw it, or onto the nearest material (an island the pixels make of a thin edge
  // is a sliver beside the region the layer's outline gives), a tip's radius inside it.
  const double reach = std::max(0.5, 1.5 * std::sqrt(std::max(areaMM2, 0.0) / M_PI)) + 2 * print_.PixelMM;
  Paths nearby = Intersect(section, {Circle(x, y, reach, 32)});
  const Paths inset = Offset(nearby, -0.5 * s_.TipDiameterMM);
  // Material narrower than the tip vanishes when inset; the point may then lie right on its edge
  // rather than be given up.
  if (!Empty(inset)) nearby = inset;
  const ClipperLib::IntPoint at(ToGrid(x), ToGrid(y));
  std::optional<ClipperLib::IntPoint> best;
  double nearest = std::numeric_limits<double>::infinity();
  for (const Shape& sh : ShapesOf(nearby)) {
    if (Inside(sh, at)) {
      best = at;
      break;
    }
    for (const Path& o : PathsOf(sh)) {
      const ClipperLib::IntPoint q = NearestOnPath(o, at);
      // The distance is in grid units, which is enough because it is only compared with others of
      // its kind.
      const double d = std::hypot(static_cast<double>(q.X - at.X), static_cast<double>(q.Y - at.Y));
      if (d < nearest) nearest = d, best = q;
    }
  }
  if (!best) return std::nullopt;
  const ClipperLib::IntPoint q = *best;
  // Source::Check makes the tree builder try longer heads at this very place before it slides the
  // point aside.
  return SurfacePoint(columns_, sorted_, layers_, ToMM(q.X), ToMM(q.Y), k, Source::Check);
}

Structure Analysis::Build(const std::vector<SupportPoint>& points, const std::vector<Hole>& holes) const {
  return support::Build(columns_, points, s_, holes);
}

std::vector<Hole> Analysis::Holes(const std::vector<Cavity>& cavities) const {
  return PlaceHoles(cavities, columns_, s_, onPlate_);
}

Result<std::vector<SupportPoint>> PointsFromJSON(std::string_view text) {
  std::vector<SupportPoint> points;
  if (Error e = setting::FromJSON(text, points))
    return Error("the support points are not a list of points: " + e.message());
  if (points.size() > maxPoints)
    return Error("too many support points: " + std::to_string(points.size()) + " (at most " +
                 std::to_string(maxPoints) + ")");
  for (SupportPoint& p : points) {
    for (double v : {p.X, p.Y, p.Z, p.NX, p.NY, p.NZ})
      if (!std::isfinite(v)) return Error("a support point has a coordinate that is not a number");
    // The normal (3, 0, -4) has length 5 and becomes (0.6, 0, -0.8); a zero normal cannot be
    // scaled and is set to point straight down.
    const double n = std::sqrt(p.NX * p.NX + p.NY * p.NY + p.NZ * p.NZ);
    if (n > 0)
      p.NX /= n, p.NY /= n, p.NZ /= n;
    else
      p.NX = 0, p.NY = 0, p.NZ = -1;
    // A listed point counts as the user's even if the check first found it, so the builder does
    // not try the longer heads it keeps for Source::Check. Layer 0 lies outside the layers, which
    // count from 1.
    p.From = Source::User;
    p.Layer = 0;
  }
  return points;
}

Result<std::string> PointsToJSON(const std::vector<SupportPoint>& points) {
  return setting::ToJSON(points, "\t");
}

// Lift() as dz takes points to the raised place and its negative takes them back; normals do not
// change under a shift.
std::vector<SupportPoint> Moved(std::vector<SupportPoint> points, double dz) {
  for (SupportPoint& p : points) p.Z += dz;
  return points;
}

std::vector<SupportPoint> AwayFromHoles(std::vector<SupportPoint> points, const std::vector<Hole>& holes,
                                        double margin) {
  // One hole within the margin is enough to drop a point, and the points that stay keep their
  // order. Points and holes must be given in the same place, raised or not.
  std::erase_if(points, [&](const SupportPoint& p) {
    for (const Hole& h : holes)
      if (NearHole(h, p.X, p.Y, p.Z, margin)) return true;
    return false;
  });
  return points;
}

}  // namespace qv::support
