/*
 * Builds the triangle meshes of the support parts, with the polygon and volume helpers that go
 * with them. Corners are computed in double precision and pass through one helper that rounds them
 * to float, drops collapsed triangles and stores the rest lowest vertex first. A rod is a solid of
 * revolution with two rings. For a sloping slab, the hull of some points is grown to give the
 * lower outline, and the prism joins both outlines by corner index. Solids are appended without
 * being merged, so where two overlap the volume counts the shared part twice.
 */
#include "support/shapes.h"

#include <algorithm>
#include <cstdint>

namespace qv::support {

namespace {

using format::tri::Vertex;

Vertex vertex(const Vec3& p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

// Appends (a, b, c), counter-clockwise seen from outside; degenerate triangles are left out.
void face(format::tri::Tris& out, const Vec3& a, const Vec3& b, const Vec3& c) {
  // Corners are compared after rounding, so those that differ only in double precision count as
  // one. Neighbouring triangles still meet, because equal doubles round to equal floats.
  const Vertex va = vertex(a), vb = vertex(b), vc = vertex(c);
  if (va == vb || vb == vc || va == vc) return;
  out.push_back(format::tri::LowestFirst(va, vb, vc));
}

// Two unit vectors at right angles to each other and to the unit vector n: (u, v, n) is right-handed.
std::pair<Vec3, Vec3> basis(const Vec3& n) {
  // The helper axis must not be nearly parallel to n, or the cross product would shrink towards
  // zero and lose its direction. For n = (0, 0, 1) the x axis is taken, which gives u = (0, -1, 0)
  // and v = (1, 0, 0).
  const Vec3 helper = std::abs(n.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
  const Vec3 u = helper.Cross(n).Unit();
  return {u, n.Cross(u)};
}

}  // namespace

void AddSolid(format::tri::Tris& out, const Vec3& from, const Vec3& axis, const std::vector<Ring>& rings,
              int segments) {
  if (rings.size() < 2) return;
  // Fewer than three sides would enclose no volume.
  segments = std::max(segments, 3);
  const Vec3 n = axis.Unit();
  const auto uv = basis(n);
  const Vec3 u = uv.first, v = uv.second;  // plain names: clang 14 lambdas cannot capture bindings
  auto at = [&](const Ring& r, int i) {
    const double a = 2 * M_PI * (i % segments) / segments;  // the last corner is the first again
    return from + n * r.along + (u * std::cos(a) + v * std::sin(a)) * r.radius;
  };
  // Around the axis counter-clockwise (seen from its end); each band faces away from the axis.
  for (size_t k = 0; k + 1 < rings.size(); ++k) {
    const Ring &lo = rings[k], &hi = rings[k + 1];
    for (int i = 0; i < segments; ++i) {
      const Vec3 a = at(lo, i), b = at(lo, i + 1), c = at(hi, i + 1), d = at(hi, i);
      // The four-sided patch a, b, c, d is split along a–c. Where one ring is a point, two of its
      // corners coincide and only the triangle on the other ring is left.
      if (lo.radius > 0) face(out, a, b, c);
      if (hi.radius > 0) face(out, a, c, d);
      if (lo.radius <= 0 && hi.radius <= 0) break;
    }
  }
  const Ring &first = rings.front(), &last = rings.back();
  const Vec3 c0 = from + n * first.along, c1 = from + n * last.along;
  for (int i = 0; i < segments; ++i) {
    // An end ring of radius 0 already closes the solid in a point and needs no cap.
    if (first.radius > 0) face(out, c0, at(first, i + 1), at(first, i));  // looks back along the axis
    if (last.radius > 0) face(out, c1, at(last, i), at(last, i + 1));     // looks forward
  }
}

void AddRod(format::tri::Tris& out, const Vec3& a, const Vec3& b, double ra, double rb, int segments) {
  const Vec3 d = b - a;
  const double len = d.Length();
  // Without a length there is no direction to divide out; the negated test stops NaN as well.
  if (!(len > 0)) return;
  AddSolid(out, a, d * (1 / len), {{0, ra}, {len, rb}}, segments);
}

void AddPrism(format::tri::Tris& out, const std::vector<std::pair<double, double>>& bottom,
              const std::vector<std::pair<double, double>>& top, double z0, double z1) {
  const size_t n = std::min(bottom.size(), top.size());
  if (n < 3) return;
  auto lo = [&](size_t i) { return Vec3{bottom[i % n].first, bottom[i % n].second, z0}; };
  auto hi = [&](size_t i) { return Vec3{top[i % n].first, top[i % n].second, z1}; };
  for (size_t i = 0; i < n; ++i) {
    face(out, lo(i), lo(i + 1), hi(i + 1));
    face(out, lo(i), hi(i + 1), hi(i));
  }
  // A fan from corner 0 covers the polygon only because it is convex; five corners give three
  // triangles at each end.
  for (size_t i = 1; i + 1 < n; ++i) {
    face(out, lo(0), lo(i + 1), lo(i));  // the bottom looks down
    face(out, hi(0), hi(i), hi(i + 1));  // the top looks up
  }
}

double Volume(const format::tri::Tris& mesh, size_t from, size_t to) {
  to = std::min(to, mesh.size());
  double v = 0;
  for (size_t i = from; i < to; ++i) {
    const auto& t = mesh[i];
    const Vec3 a{t.V0.X, t.V0.Y, t.V0.Z}, b{t.V1.X, t.V1.Y, t.V1.Z}, c{t.V2.X, t.V2.Y, t.V2.Z};
    // This is six times the signed volume of the tetrahedron between the origin and the triangle.
    // The parts outside the mesh cancel only over whole closed solids, so from and to must not cut
    // through one.
    v += a.Dot(b.Cross(c));
  }
  return v / 6;
}

std::vector<std::pair<double, double>> ConvexHull(std::vector<std::pair<double, double>> pts) {
  std::sort(pts.begin(), pts.end());
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  if (pts.size() < 3) return pts;
  auto cross = [](const auto& o, const auto& a, const auto& b) {
    return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
  };
  // The sorted points are walked left to right for the lower chain, then back for the upper one.
  // Popping on <= 0 also removes collinear corners: after (0, 0) and (1, 0), the point (2, 0)
  // gives 0 and replaces (1, 0).
  std::vector<std::pair<double, double>> h(2 * pts.size());
  size_t k = 0;
  for (const auto& p : pts) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p) <= 0) --k;
    h[k++] = p;
  }
  // The bound t keeps the way back from popping the lower chain, whose last point is already
  // stored and is therefore skipped.
  for (size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
    h[k++] = pts[i];
  }
  // The way back ends on the first point again, so that repeat is dropped. Points all on one line
  // leave two corners, which a caller must expect.
  h.resize(k - 1);
  return h;
}

std::vector<std::pair<double, double>> GrowConvex(const std::vector<std::pair<double, double>>& poly,
                                                  double d) {
  const size_t n = poly.size();
  std::vector<std::pair<double, double>> out;
  if (n < 3) return poly;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& p = poly[(i + n - 1) % n];
    const auto& c = poly[i];
    const auto& q = poly[(i + 1) % n];
    // Outward normals of the two sides meeting at c (the polygon runs counter-clockwise).
    auto normal = [](const auto& a, const auto& b) {
      // A repeated corner would make l zero and the normal NaN, so the corners must be distinct,
      // as those from ConvexHull are.
      const double dx = b.first - a.first, dy = b.second - a.second, l = std::hypot(dx, dy);
      return std::pair<double, double>{dy / l, -dx / l};
    };
    const auto n1 = normal(p, c), n2 = normal(c, q);
    double bx = n1.first + n2.first, by = n1.second + n2.second;
    // Moving c by the sum of the normals times d / dot shifts both sides outwards by exactly d. At
    // a square's corner with normals (0, -1) and (1, 0), the sum is (1, -1) and dot is 1, so the
    // corner moves by (d, -d).
    const double dot = bx * n1.first + by * n1.second;  // = 1 + cos(angle between the normals)
    const double s = dot > 1e-9 ? d / dot : d;
    out.emplace_back(c.first + bx * s, c.second + by * s);
  }
  return out;
}

}  // namespace qv::support
