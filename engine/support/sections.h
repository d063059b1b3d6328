// The model's own layers as polygons: the mesh cut at the heights the slicer cuts it, each layer's
// contours joined into its solid cross-section. Support points are found from these, and the
// polygon helpers here are the operations the finders use (on Clipper's integer grid).
#pragma once

#include <polyclipping/clipper.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "format/tri/tri.h"

namespace qv::support {

using Path = ClipperLib::Path;
using Paths = ClipperLib::Paths;

// Grid steps per millimetre (0.1 µm): fine beside any pixel, coarse enough for models metres wide.
inline constexpr double gridPerMM = 10000;

inline ClipperLib::cInt ToGrid(double mm) {
  return static_cast<ClipperLib::cInt>(mm * gridPerMM + (mm < 0 ? -0.5 : 0.5));
}
inline double ToMM(ClipperLib::cInt v) {
  return static_cast<double>(v) / gridPerMM;
}

// One connected region of a layer: its outline (counter-clockwise) and its holes (clockwise).
struct Shape {
  Path Outer;
  Paths Holes;
  ClipperLib::IntRect Box{0, 0, 0, 0};  // of the outline
};

// The layers a model is cut into: layer k (counted from 1) at Z0 + (k − 0.5) × Step, the middle of
// its slab, for k = 1 … Count.
struct Layering {
  double Z0 = 0;  // the bottom of layer 1
  double Step = 0.05;
  int64_t Count = 0;

  double At(int64_t k) const { return Z0 + (static_cast<double>(k) - 0.5) * Step; }
  double Bottom(int64_t k) const { return Z0 + static_cast<double>(k - 1) * Step; }
};

// The layers a slicer cuts a model of this height into from its plate at z0 (layers of `step` mm up
// to the model's top).
Layering LayersFor(double z0, double top, double step);

// The solid cross-section of each layer in [first, last] of the mesh, which must be sorted by
// format::slice::SortByZ: every closed contour counts by its side (solid or hole), and where bodies
// overlap their union is solid. Layers are cut on up to `threads` pool tasks; `sink(k, paths)`
// receives them in layer order, each before the next is cut further ahead than `ahead` layers (the
// memory stays bounded for tall models). Fails for a mesh of more than 2^32 − 1 triangles; sink
// stops the walk by returning false.
Error CutLayers(const format::tri::Tris& sorted, const Layering& layers, int64_t first, int64_t last,
                unsigned threads, const std::function<bool(int64_t, Paths&&)>& sink, int64_t ahead = 64);

// The solid cross-section of a sorted mesh at height z, over the triangle window [start, end].
Paths SectionAt(const format::tri::Tris& sorted, float z, uint32_t start, uint32_t end);

// Cuts a sorted mesh at heights that come in increasing order, moving its triangle window on from
// the last one (a lower height starts again from the bottom).
// The mesh is passed to every call (the cutter keeps only where it is in it): the same mesh each
// time, or the cutter starts again with Reset.
class LayerCutter {
 public:
  Paths At(const format::tri::Tris& sorted, double z);
  void Reset() { window_ = {0, 0}, last_ = -1e300; }

 private:
  std::pair<uint32_t, uint32_t> window_{0, 0};
  double last_ = -1e300;
};

// ---- polygon helpers (integer grid; solid where the winding is positive) ----------------------------

Paths Union(const Paths& a);
Paths Intersect(const Paths& a, const Paths& b);
Paths Subtract(const Paths& a, const Paths& b);
Paths Unite(const Paths& a, const Paths& b);
// Grows (positive) or shrinks (negative) by `mm` with mitred corners (squared beyond 2 × mm).
Paths Offset(const Paths& a, double mm);
double AreaMM2(const Paths& a);
double AreaMM2(const Shape& s);
// The connected regions, each with its holes.
std::vector<Shape> ShapesOf(const Paths& a);
Paths PathsOf(const Shape& s);
// Whether the point lies inside the shape (on its edge counts as inside).
bool Inside(const Shape& s, ClipperLib::IntPoint p);
// Whether the paths enclose no area.
bool Empty(const Paths& p);
// The point of the closed path's edges nearest to `p`.
ClipperLib::IntPoint NearestOnPath(const Path& path, ClipperLib::IntPoint p);
// The point of the shape farthest from its edges, found on a grid of `steps` × `steps` over its
// box (refined once around the best).
ClipperLib::IntPoint DeepestPoint(const Shape& s, int steps = 16);
// Points along the closed path every `spacing` mm (at least one, at its first vertex).
std::vector<ClipperLib::IntPoint> AlongPath(const Path& p, double spacing);
// A regular polygon of `segments` corners around (x, y), counter-clockwise.
Path Circle(double x, double y, double radius, int segments);

}  // namespace qv::support
