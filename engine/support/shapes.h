// Closed, outward-facing meshes of the parts supports are made of: solids of revolution about a
// straight axis (tips, cones, pillars, bridges, braces) and prisms with sloping walls (the raft).
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "format/tri/tri.h"

namespace qv::support {

struct Vec3 {
  double x = 0, y = 0, z = 0;

  Vec3 operator+(const Vec3& b) const { return {x + b.x, y + b.y, z + b.z}; }
  Vec3 operator-(const Vec3& b) const { return {x - b.x, y - b.y, z - b.z}; }
  Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
  double Dot(const Vec3& b) const { return x * b.x + y * b.y + z * b.z; }
  Vec3 Cross(const Vec3& b) const { return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
  double Length() const { return std::sqrt(Dot(*this)); }
  Vec3 Unit() const {
    const double l = Length();
    return l > 0 ? *this * (1 / l) : Vec3{0, 0, 0};
  }
};

// One ring of a solid of revolution: at `along` mm from the axis's start, of `radius` mm (0: a point).
struct Ring {
  double along = 0, radius = 0;
};

// Appends the solid of revolution about the axis from `from` along the unit direction `axis`: its
// surface through the rings (in increasing `along`), closed by a flat cap at each end whose ring has
// a radius, `segments` sides around. Triangles face outwards, lowest vertex first.
void AddSolid(format::tri::Tris& out, const Vec3& from, const Vec3& axis, const std::vector<Ring>& rings,
              int segments);

// A frustum from a (radius ra) to b (radius rb).
void AddRod(format::tri::Tris& out, const Vec3& a, const Vec3& b, double ra, double rb, int segments);

// Appends the prism between the convex polygon `bottom` at height z0 and `top` at z1 (counter-
// clockwise seen from above, the same number of corners, corner i of one above corner i of the
// other), closed at both ends.
void AddPrism(format::tri::Tris& out, const std::vector<std::pair<double, double>>& bottom,
              const std::vector<std::pair<double, double>>& top, double z0, double z1);

// The enclosed volume of a closed, outward-facing mesh (mm³).
double Volume(const format::tri::Tris& mesh, size_t from = 0, size_t to = SIZE_MAX);

// The convex hull of points, counter-clockwise, without repeated or collinear corners.
std::vector<std::pair<double, double>> ConvexHull(std::vector<std::pair<double, double>> pts);

// The convex polygon (counter-clockwise) grown by d along every side, corner for corner.
std::vector<std::pair<double, double>> GrowConvex(const std::vector<std::pair<double, double>>& poly,
                                                  double d);

}  // namespace qv::support
