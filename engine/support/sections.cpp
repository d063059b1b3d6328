/*
 * Cuts a triangle mesh into layer cross-sections and supplies the polygon arithmetic that works on
 * them. A layer height picks a window of the sorted triangles, the slicer turns that window into
 * contours, and these are oriented, cleaned and united into one solid section. Tall ranges are cut
 * in blocks on pool tasks, while the sink gets finished layers in order on the calling thread. The
 * helpers that follow share one convention: integer grid coordinates, with outlines
 * counter-clockwise and holes clockwise, so that positive winding means material. Breaking that
 * orientation makes regions vanish or holes fill.
 */
#include "support/sections.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "format/slice/slice.h"
#include "pool/pool.h"

namespace qv::support {

namespace {

using ClipperLib::cInt;
using ClipperLib::IntPoint;

}  // namespace

// In grid units this is 0.005 × 10000 = 50 steps.
constexpr double cleanMM = 0.005;  // vertices nearer than this to the line of their neighbours go

// One cut layer's contours as grid paths, each turned to run counter-clockwise when it bounds
// material and clockwise when it bounds a hole, then united.
Paths SectionAt(const format::tri::Tris& tris, float z, uint32_t start, uint32_t end) {
  // A cut that fails gives an empty section, the same result as a height where there is no
  // material.
  Paths raw;
  auto sink = [&](format::point::Points&& contour, bool fill) {
    if (contour.size() < 3) return;
    Path p;
    p.reserve(contour.size());
    for (const auto& s : contour) {
      if (!std::isfinite(s.X1) || !std::isfinite(s.Y1)) continue;
      const IntPoint q(ToGrid(s.X1), ToGrid(s.Y1));
      // Rounding to the grid can make neighbouring vertices equal, so repeats are dropped here and
      // a repeated closing vertex below; a contour left with fewer than three vertices encloses
      // nothing and is skipped.
      if (p.empty() || p.back() != q) p.push_back(q);
    }
    if (p.size() > 1 && p.front() == p.back()) p.pop_back();
    if (p.size() < 3) return;
    // The winding carries the solid or hole meaning into the union: a solid counts +1 and a hole
    // −1. A hole in one body gives 1 − 1 = 0 and stays open, but where a second body covers it the
    // sum is 2 − 1 = 1 and it is material.
    if (ClipperLib::Orientation(p) != fill) ClipperLib::ReversePath(p);
    raw.push_back(std::move(p));
  };
  auto cut = format::slice::SliceLayer(tris, sink, 0, z, start, end, false);
  if (!cut.ok()) return {};
  // A fine mesh gives a vertex every few microns; points and supports need none that close, and
  // every operation on a layer costs its vertices.
  ClipperLib::CleanPolygons(raw, ToGrid(cleanMM));
  ClipperLib::Clipper c;
  c.AddPaths(raw, ClipperLib::ptSubject, true);
  Paths out;
  c.Execute(ClipperLib::ctUnion, out, ClipperLib::pftPositive, ClipperLib::pftPositive);
  return out;
}

Paths LayerCutter::At(const format::tri::Tris& sorted, double z) {
  if (sorted.empty()) return {};
  // The window only moves up the mesh, so a lower height than the last one has to search from the
  // first triangle again.
  if (z < last_) window_ = {0, 0};
  last_ = z;
  window_ = format::slice::SameHeight(sorted, static_cast<float>(z), window_.first, window_.second);
  return SectionAt(sorted, static_cast<float>(z), window_.first, window_.second);
}

namespace {

// Projects the point on the segment's line and clamps to its ends. From (0,0) to (10,0), the point
// (13,4) gives t = 1.3, clamped to 1, and a distance of 5. A segment of no length is measured as
// its single point.
double distanceToSegment(double px, double py, const IntPoint& a, const IntPoint& b) {
  const double ax = static_cast<double>(a.X), ay = static_cast<double>(a.Y);
  const double dx = static_cast<double>(b.X) - ax, dy = static_cast<double>(b.Y) - ay;
  const double l2 = dx * dx + dy * dy;
  double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

// Unsigned distance in grid units, hole edges included, so a point outside the shape gets a
// positive value too; callers test Inside first.
double distanceToEdges(const Shape& s, double x, double y) {
  double best = std::numeric_limits<double>::infinity();
  auto walk = [&](const Path& p) {
    for (size_t i = 0; i < p.size(); ++i)
      best = std::min(best, distanceToSegment(x, y, p[i], p[(i + 1) % p.size()]));
  };
  walk(s.Outer);
  for (const Path& h : s.Holes) walk(h);
  return best;
}

// Here top is the smallest Y and bottom the largest, which Inside and DeepestPoint rely on.
ClipperLib::IntRect boxOf(const Path& p) {
  ClipperLib::IntRect r{0, 0, 0, 0};
  if (p.empty()) return r;
  r.left = r.right = p[0].X;
  r.top = r.bottom = p[0].Y;
  for (const IntPoint& q : p) {
    r.left = std::min(r.left, q.X), r.right = std::max(r.right, q.X);
    r.top = std::min(r.top, q.Y), r.bottom = std::max(r.bottom, q.Y);
  }
  return r;
}

// Both operands are filled by positive winding, so a clockwise path standing alone counts as
// nothing. A null `b` runs the operation on the subject alone.
Paths execute(ClipperLib::ClipType type, const Paths& a, const Paths* b) {
  ClipperLib::Clipper c;
  Paths out;
  try {
    c.AddPaths(a, ClipperLib::ptSubject, true);
    if (b) c.AddPaths(*b, ClipperLib::ptClip, true);
    c.Execute(type, out, ClipperLib::pftPositive, ClipperLib::pftPositive);
  } catch (const std::exception&) {
    return {};  // coordinates Clipper cannot take: nothing comes of them
  }
  return out;
}

}  // namespace

// Layer k counts while Z0 + (k − 0.5) × Step is at most the top. With z0 = 0, top = 1.02 and step
// = 0.05, floor(20.4 + 0.5) = 20: layer 20 is cut at 0.975, while layer 21 would be at 1.025. The
// two loops then settle the count against At itself, since the division may round to the wrong
// side. A step or height that is not positive gives no layers.
Layering LayersFor(double z0, double top, double step) {
  Layering l;
  l.Z0 = z0;
  l.Step = step;
  l.Count = 0;
  if (step > 0 && top > z0 && std::isfinite(top) && std::isfinite(z0)) {
    // As the slicer walks: layers while the middle of the slab is at most the top.
    const double n = std::floor((top - z0) / step + 0.5);
    l.Count = static_cast<int64_t>(std::max(0.0, n));
    while (l.Count > 0 && l.At(l.Count) > top) --l.Count;
    while (l.At(l.Count + 1) <= top) ++l.Count;
  }
  return l;
}

// Works as a pipeline of two blocks: while the sink consumes one, the tasks already cut the next.
// An empty range or mesh is a success with no calls to the sink, and so is a walk the sink stops.
Error CutLayers(const format::tri::Tris& sorted, const Layering& layers, int64_t first, int64_t last,
                unsigned threads, const std::function<bool(int64_t, Paths&&)>& sink, int64_t ahead) {
  if (sorted.size() > format::tri::maxTris) return Error("the mesh has too many triangles to cut");
  first = std::max<int64_t>(first, 1);
  last = std::min(last, layers.Count);
  if (first > last || sorted.empty()) return Error();
  threads = std::max(1u, threads);
  // A block holds at least one layer per task, unless the range ends first.
  ahead = std::max<int64_t>(ahead, threads);

  // The triangle windows move up the mesh layer by layer from the first layer, whichever is cut.
  std::pair<uint32_t, uint32_t> window{0, 0};
  int64_t walked = 0;
  // Must be asked for layers in increasing order, because each window is found from the one
  // before. It runs on the calling thread only, before the block's tasks start.
  auto windowAt = [&](int64_t k) {
    for (; walked < k; ++walked)
      window = format::slice::SameHeight(sorted, static_cast<float>(layers.At(walked + 1)), window.first,
                                         window.second);
    return window;
  };

  struct Block {
    int64_t from = 0, to = 0;  // layers [from, to)
    std::vector<Paths> cut;
    std::vector<pool::Future<void>> tasks;
  };
  auto start = [&](int64_t from) {
    auto b = std::make_unique<Block>();
    b->from = from;
    // For layers 1 to 150 and 64 ahead, the blocks are [1, 65), [65, 129) and [129, 151).
    b->to = std::min(last + 1, from + ahead);
    b->cut.resize(static_cast<size_t>(b->to - b->from));
    auto windows = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>();
    for (int64_t k = b->from; k < b->to; ++k) windows->push_back(windowAt(k));
    for (unsigned t = 0; t < threads; ++t) {
      b->tasks.push_back(pool::Async([&sorted, &layers, blk = b.get(), windows, t, threads]() {
        // Tasks take layers in strides: with 4 threads, task 1 cuts entries 1, 5, 9 and so on.
        // Each entry is written by one task, so the vector needs no lock, but it must keep its
        // size while they run.
        for (size_t i = t; i < blk->cut.size(); i += threads) {
          const int64_t k = blk->from + static_cast<int64_t>(i);
          const auto [s, e] = (*windows)[i];
          blk->cut[i] = SectionAt(sorted, static_cast<float>(layers.At(k)), s, e);
        }
      }));
    }
    return b;
  };

  std::unique_ptr<Block> current = start(first);
  while (current) {
    for (auto& t : current->tasks) t.get();  // a task that failed fails the walk
    // Started before the sink sees the current block, so that cutting goes on meanwhile; at most
    // two blocks are held at once.
    std::unique_ptr<Block> next = current->to <= last ? start(current->to) : nullptr;
    for (size_t i = 0; i < current->cut.size(); ++i) {
      if (!sink(current->from + static_cast<int64_t>(i), std::move(current->cut[i]))) {
        // The tasks point into the next block and refer to the caller's mesh and layers, so they
        // must end before this returns and those can go.
        if (next)
          for (auto& t : next->tasks) t.wait();
        return Error();
      }
    }
    current = std::move(next);
  }
  return Error();
}

Paths Union(const Paths& a) {
  return execute(ClipperLib::ctUnion, a, nullptr);
}

Paths Intersect(const Paths& a, const Paths& b) {
  if (a.empty() || b.empty()) return {};
  return execute(ClipperLib::ctIntersection, a, &b);
}

// With nothing to take away, `a` comes back as it is, without being united; Unite does the same
// when one side is empty.
Paths Subtract(const Paths& a, const Paths& b) {
  if (a.empty()) return {};
  if (b.empty()) return a;
  return execute(ClipperLib::ctDifference, a, &b);
}

Paths Unite(const Paths& a, const Paths& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return execute(ClipperLib::ctUnion, a, &b);
}

Paths Offset(const Paths& a, double mm) {
  if (a.empty() || mm == 0) return a;
  // The miter limit is 2. The second value, an arc tolerance of 2.5 grid steps, matters only for
  // round joins, which are not used here.
  ClipperLib::ClipperOffset co(2.0, 0.25 * gridPerMM / 1000);
  Paths out;
  try {
    co.AddPaths(a, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
    co.Execute(out, mm * gridPerMM);
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

double AreaMM2(const Paths& a) {
  double s = 0;
  for (const Path& p : a) s += ClipperLib::Area(p);
  return s / (gridPerMM * gridPerMM);
}

// Holes run clockwise and have negative area, so adding them subtracts: a 10 × 10 mm square with a
// 2 × 2 mm hole gives 100 − 4 = 96.
double AreaMM2(const Shape& s) {
  double a = ClipperLib::Area(s.Outer);
  for (const Path& h : s.Holes) a += ClipperLib::Area(h);
  return a / (gridPerMM * gridPerMM);
}

std::vector<Shape> ShapesOf(const Paths& a) {
  std::vector<Shape> out;
  if (a.empty()) return out;
  ClipperLib::Clipper c;
  ClipperLib::PolyTree tree;
  try {
    c.AddPaths(a, ClipperLib::ptSubject, true);
    c.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftPositive, ClipperLib::pftPositive);
  } catch (const std::exception&) {
    return out;
  }
  // Outlines at even depths, their holes below them; islands inside holes are outlines again.
  std::vector<const ClipperLib::PolyNode*> todo(tree.Childs.begin(), tree.Childs.end());
  // A ring with a disc standing in its hole gives two shapes, the ring with one hole and the disc
  // with none. The list is used as a stack, so the shapes do not come in the tree's order.
  while (!todo.empty()) {
    const ClipperLib::PolyNode* n = todo.back();
    todo.pop_back();
    if (n->IsHole()) continue;
    Shape s;
    s.Outer = n->Contour;
    for (const ClipperLib::PolyNode* h : n->Childs) {
      s.Holes.push_back(h->Contour);
      for (const ClipperLib::PolyNode* inner : h->Childs) todo.push_back(inner);
    }
    s.Box = boxOf(s.Outer);
    out.push_back(std::move(s));
  }
  return out;
}

Paths PathsOf(const Shape& s) {
  Paths p;
  p.reserve(1 + s.Holes.size());
  p.push_back(s.Outer);
  p.insert(p.end(), s.Holes.begin(), s.Holes.end());
  return p;
}

// Needs Box to be set, as ShapesOf does, since the quick rejection uses it. PointInPolygon gives 0
// outside, 1 inside and −1 on the edge, so comparing the outline with 0 and the holes with 1 keeps
// edge points inside.
bool Inside(const Shape& s, IntPoint p) {
  if (p.X < s.Box.left || p.X > s.Box.right || p.Y < s.Box.top || p.Y > s.Box.bottom) return false;
  if (ClipperLib::PointInPolygon(p, s.Outer) == 0) return false;
  for (const Path& h : s.Holes)
    if (ClipperLib::PointInPolygon(p, h) == 1) return false;
  return true;
}

// Only an outline with positive area counts, so leftover slivers without area and lone holes are
// still empty.
bool Empty(const Paths& p) {
  for (const Path& q : p)
    if (q.size() >= 3 && ClipperLib::Area(q) > 0) return false;
  return true;
}

// Distances are taken to the candidates after rounding to the grid, and on a tie the earlier edge
// wins. An empty path returns `p` itself.
IntPoint NearestOnPath(const Path& path, IntPoint p) {
  IntPoint best = path.empty() ? p : path[0];
  double nearest = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < path.size(); ++i) {
    const IntPoint a = path[i], b = path[(i + 1) % path.size()];
    const double dx = static_cast<double>(b.X - a.X), dy = static_cast<double>(b.Y - a.Y);
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const IntPoint q(a.X + static_cast<ClipperLib::cInt>(std::llround(t * dx)),
                     a.Y + static_cast<ClipperLib::cInt>(std::llround(t * dy)));
    const double d = std::hypot(static_cast<double>(q.X - p.X), static_cast<double>(q.Y - p.Y));
    if (d < nearest) nearest = d, best = q;
  }
  return best;
}

IntPoint DeepestPoint(const Shape& s, int steps) {
  steps = std::max(steps, 2);
  double x0 = static_cast<double>(s.Box.left), y0 = static_cast<double>(s.Box.top);
  double x1 = static_cast<double>(s.Box.right), y1 = static_cast<double>(s.Box.bottom);
  // The fallback when no sample falls inside, as can happen with a very thin shape: the outline's
  // first vertex, which is at least on the shape.
  IntPoint best = s.Outer.empty() ? IntPoint() : s.Outer[0];
  double bestDepth = -1;
  // A coarse search over the box, then a finer one around the best point found.
  for (int round = 0; round < 2; ++round) {
    const double dx = (x1 - x0) / steps, dy = (y1 - y0) / steps;
    for (int i = 0; i < steps; ++i)
      for (int j = 0; j < steps; ++j) {
        const double x = x0 + (i + 0.5) * dx, y = y0 + (j + 0.5) * dy;
        const IntPoint q(static_cast<cInt>(std::llround(x)), static_cast<cInt>(std::llround(y)));
        if (!Inside(s, q)) continue;
        const double d = distanceToEdges(s, x, y);
        if (d > bestDepth) bestDepth = d, best = q;
      }
    if (bestDepth < 0) break;
    const double rx = (x1 - x0) / steps, ry = (y1 - y0) / steps;
    // The second round spans one cell to each side of the best point. For a box 16 mm wide and 16
    // steps, cells of 1 mm shrink to 2 / 16 = 0.125 mm.
    x0 = static_cast<double>(best.X) - rx, x1 = static_cast<double>(best.X) + rx;
    y0 = static_cast<double>(best.Y) - ry, y1 = static_cast<double>(best.Y) + ry;
  }
  return best;
}

std::vector<IntPoint> AlongPath(const Path& p, double spacing) {
  std::vector<IntPoint> out;
  if (p.empty()) return out;
  const double step = std::max(spacing, 1e-3) * gridPerMM;
  double length = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const IntPoint &a = p[i], &b = p[(i + 1) % p.size()];
    length += std::hypot(static_cast<double>(b.X - a.X), static_cast<double>(b.Y - a.Y));
  }
  // Evenly spaced over the whole loop, so that its ends do not crowd.
  const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::floor(length / step + 0.5)));
  const double gap = length / static_cast<double>(n);
  double next = 0, walked = 0;
  for (size_t i = 0; i < p.size() && static_cast<int64_t>(out.size()) < n; ++i) {
    const IntPoint &a = p[i], &b = p[(i + 1) % p.size()];
    const double dx = static_cast<double>(b.X - a.X), dy = static_cast<double>(b.Y - a.Y);
    const double len = std::hypot(dx, dy);
    // `next` and `walked` are distances along the loop, so one long edge can take several points
    // and short ones none. The limit of n keeps the loop's end from repeating the first point, and
    // ends the loop when the path has no length and the gap is 0.
    while (next <= walked + len && static_cast<int64_t>(out.size()) < n) {
      const double t = len > 0 ? (next - walked) / len : 0;
      out.emplace_back(static_cast<cInt>(std::llround(static_cast<double>(a.X) + t * dx)),
                       static_cast<cInt>(std::llround(static_cast<double>(a.Y) + t * dy)));
      next += gap;
    }
    walked += len;
  }
  return out;
}

// The corners lie on the circle, so the polygon covers a little less than the disc: 4 segments at
// radius 1 give an area of 2, not 3.14.
Path Circle(double x, double y, double radius, int segments) {
  Path p;
  segments = std::max(segments, 3);
  p.reserve(static_cast<size_t>(segments));
  for (int i = 0; i < segments; ++i) {
    const double a = 2 * M_PI * i / segments;
    p.emplace_back(ToGrid(x + radius * std::cos(a)), ToGrid(y + radius * std::sin(a)));
  }
  return p;
}

}  // namespace qv::support
