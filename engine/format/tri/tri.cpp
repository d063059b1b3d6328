/*
 * Implements the 32-bit vector arithmetic and the plane cut that turns a triangle into a line
 * segment at a given height. Component minima and maxima share NaN-aware helpers, and rounding
 * scales by a table of powers of ten. Tri::CalculateIntersections tests up to three edges through
 * crossing, which interpolates X and Y along an edge. Nothing here changes its operands or keeps
 * state between calls.
 */
#include "format/tri/tri.h"

#include <algorithm>
#include <cmath>

#include "format/numeric.h"
#include "format/text.h"

namespace qv::format::tri {

// Entries up to 1e10f are exact; from 1e11f on each is the nearest 32-bit float.
const std::array<float, 17> powersOfTen = {1e0f, 1e1f,  1e2f,  1e3f,  1e4f,  1e5f,  1e6f,  1e7f, 1e8f,
                                           1e9f, 1e10f, 1e11f, 1e12f, 1e13f, 1e14f, 1e15f, 1e16f};

namespace {

// min/max with 64-bit floating semantics: a NaN operand gives NaN, and −0 is below +0.
float min64(float a, float b) {
  // Comparisons with NaN are false, so without this test the result would depend on operand order.
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
float max64(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

float roundPlaces(float c, float s) {
  float p = c * s;
  // A product this large (or not finite) is already a whole number; no 64-bit integer can hold it.
  if (!(std::fabs(p) < 9.2e18f)) return p / s;
  // At scale 1, 2.5 gives floor(3.0) = 3 and −2.5 gives ceil(−3.0) = −3.
  int64_t r = p >= 0 ? static_cast<int64_t>(std::floor(p + 0.5f)) : static_cast<int64_t>(std::ceil(p - 0.5f));
  return static_cast<float>(r) / s;
}

// One edge's crossing of the plane at z, if the edge meets it.
bool crossing(const Vertex& a, const Vertex& b, float z, float& x, float& y) {
  // Touching counts as meeting: an edge with one end exactly at z passes.
  if ((z > a.Z && z > b.Z) || (z < a.Z && z < b.Z)) return false;
  // A flat edge lying in the plane would divide 0 by 0; t = 0 picks its first end instead.
  float t = a.Z == b.Z ? 0.0f : (z - a.Z) / (b.Z - a.Z);
  x = a.X + (b.X - a.X) * t;
  y = a.Y + (b.Y - a.Y) * t;
  return true;
}

}  // namespace

Vertex Vertex::Min(const Vertex& b) const {
  return {min64(X, b.X), min64(Y, b.Y), min64(Z, b.Z)};
}
Vertex Vertex::Max(const Vertex& b) const {
  return {max64(X, b.X), max64(Y, b.Y), max64(Z, b.Z)};
}
Vertex Vertex::Mod(const Vertex& b) const {
  return {X - b.X * std::floor(X / b.X), Y - b.Y * std::floor(Y / b.Y), Z - b.Z * std::floor(Z / b.Z)};
}
Vertex Vertex::Abs() const {
  return {std::fabs(X), std::fabs(Y), std::fabs(Z)};
}
Vertex Vertex::Floor() const {
  return {std::floor(X), std::floor(Y), std::floor(Z)};
}
Vertex Vertex::Ceil() const {
  return {std::ceil(X), std::ceil(Y), std::ceil(Z)};
}
float Vertex::Length() const {
  return NarrowToFloat(std::sqrt(static_cast<double>(X * X + Y * Y + Z * Z)));
}
float Vertex::MinComponent() const {
  return min64(min64(X, Y), Z);
}
float Vertex::MaxComponent() const {
  return max64(max64(X, Y), Z);
}

Vertex Vertex::Perpendicular() const {
  if (X != 0 || Y != 0) {
    float l = NarrowToFloat(std::sqrt(static_cast<double>(X * X + Y * Y)));
    return Vertex{-Y, X, 0}.DivScalar(l);
  }
  if (Z != 0) return {0, 1, 0};
  return {0, 0, 0};
}

float Vertex::SegmentDistance(const Vertex& v, const Vertex& w) const {
  float l2 = v.DistanceSquared(w);
  if (l2 == 0) return Distance(v);
  // t is where the projection falls along v→w: for (5, 3, 0) against (0, 0, 0) and (10, 0, 0) it
  // is 50 / 100 = 0.5, and the distance is 3.
  float t = Sub(v).Dot(w.Sub(v)) / l2;
  if (t < 0) return Distance(v);
  if (t > 1) return Distance(w);
  return v.Add(w.Sub(v).MulScalar(t)).Distance(*this);
}

bool Vertex::Less(const Vertex& b) const {
  // The first component that differs decides; a NaN counts as differing (and is then not less).
  if (!(X == b.X)) return X < b.X;
  if (!(Y == b.Y)) return Y < b.Y;
  if (!(Z == b.Z)) return Z < b.Z;
  return false;
}

bool Vertex::IsDegenerate() const {
  return !std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z);
}

Vertex Vertex::RoundPlaces(int n) const {
  // at() throws std::out_of_range for n above 16, and for a negative n, which the cast turns into
  // a huge index.
  float s = powersOfTen.at(static_cast<size_t>(n));
  return {roundPlaces(X, s), roundPlaces(Y, s), roundPlaces(Z, s)};
}

Vertex Tri::Normal() const {
  Vertex e1 = V1.Sub(V0), e2 = V2.Sub(V0);
  Vertex n{e1.Y * e2.Z - e1.Z * e2.Y, e1.Z * e2.X - e1.X * e2.Z, e1.X * e2.Y - e1.Y * e2.X};
  float sum = n.X * n.X + n.Y * n.Y + n.Z * n.Z;
  float len = NarrowToFloat(std::sqrt(static_cast<double>(sum)));
  if (len == 0) return {0, 0, 0};
  return {n.X / len, n.Y / len, n.Z / len};
}

point::Point Tri::CalculateIntersections(float z, uint32_t triID) const {
  point::Point p;
  p.TriID = triID;
  // With corner heights 0, 2 and 4, z = 1 cuts V0→V1 at t = 0.5 and V0→V2 at 0.25. At z = 3 the
  // edge V0→V1 is missed, so the ends come from V0→V2 at 0.75 and V1→V2 at 0.5.
  float x01 = 0, y01 = 0, x02 = 0, y02 = 0;
  bool e01 = crossing(V0, V1, z, x01, y01);
  bool e02 = crossing(V0, V2, z, x02, y02);
  if (e01) {
    p.X1 = x01;
    p.Y1 = y01;
  } else if (e02) {
    p.X1 = x02;
    p.Y1 = y02;
  }
  if (e01 && e02) {
    p.X2 = x02;
    p.Y2 = y02;
  } else {
    float x12 = 0, y12 = 0;
    if (crossing(V1, V2, z, x12, y12)) {
      p.X2 = x12;
      p.Y2 = y12;
    }
  }
  return p;
}

std::vector<float> ParseFloats(const std::vector<std::string_view>& texts) {
  std::vector<float> out;
  out.reserve(texts.size());
  // A text that fails still pushes a value, which keeps each result at its text's index.
  for (std::string_view t : texts) out.push_back(ParseFloat32(t).value_or(0.0f));
  return out;
}

}  // namespace qv::format::tri
