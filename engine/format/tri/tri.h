// 3D primitives of the mesh slicer: the point/vector Vertex, the homogeneous VectorW and the triangle
// Tri with its plane cut. Coordinates are millimetres; all arithmetic is 32-bit unless noted.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bounds.h"
#include "format/point/point.h"

namespace qv::format::tri {

// 10^0 … 10^16 as 32-bit floats, for RoundPlaces.
extern const std::array<float, 17> powersOfTen;

struct VectorW;

struct Vertex {
  float X = 0, Y = 0, Z = 0;

  friend bool operator==(const Vertex&, const Vertex&) = default;

  Vertex Add(const Vertex& b) const { return {X + b.X, Y + b.Y, Z + b.Z}; }
  Vertex Sub(const Vertex& b) const { return {X - b.X, Y - b.Y, Z - b.Z}; }
  Vertex Mul(const Vertex& b) const { return {X * b.X, Y * b.Y, Z * b.Z}; }
  Vertex Div(const Vertex& b) const { return {X / b.X, Y / b.Y, Z / b.Z}; }
  Vertex Min(const Vertex& b) const;
  Vertex Max(const Vertex& b) const;
  Vertex Mod(const Vertex& b) const;  // a − b × floor(a / b), per component
  Vertex AddScalar(float s) const { return {X + s, Y + s, Z + s}; }
  Vertex SubScalar(float s) const { return {X - s, Y - s, Z - s}; }
  Vertex MulScalar(float s) const { return {X * s, Y * s, Z * s}; }
  Vertex DivScalar(float s) const { return {X / s, Y / s, Z / s}; }
  Vertex Abs() const;
  Vertex Negate() const { return {-X, -Y, -Z}; }
  Vertex Floor() const;
  Vertex Ceil() const;
  Vertex Round() const { return RoundPlaces(0); }
  float Dot(const Vertex& b) const { return X * b.X + Y * b.Y + Z * b.Z; }
  float Length() const;
  float LengthSquared() const { return Dot(*this); }
  float Distance(const Vertex& b) const { return Sub(b).Length(); }
  float DistanceSquared(const Vertex& b) const { return Sub(b).LengthSquared(); }
  float MinComponent() const;
  float MaxComponent() const;
  Vertex Cross(const Vertex& b) const { return {Y * b.Z - Z * b.Y, Z * b.X - X * b.Z, X * b.Y - Y * b.X}; }
  Vertex Normalize() const { return MulScalar(1 / Length()); }
  Vertex Lerp(const Vertex& b, float t) const { return Add(b.Sub(*this).MulScalar(t)); }
  Vertex LerpDistance(const Vertex& b, float d) const { return Add(b.Sub(*this).Normalize().MulScalar(d)); }
  Vertex Reflect(const Vertex& n) const { return Sub(n.MulScalar(2 * n.Dot(*this))); }
  Vertex Perpendicular() const;
  float SegmentDistance(const Vertex& v, const Vertex& w) const;
  bool Less(const Vertex& b) const;
  bool IsDegenerate() const;  // any component NaN or infinite
  // Rounds each component to n decimal places, halves away from zero; n must be 0 … 16.
  Vertex RoundPlaces(int n) const;
  VectorW ToVectorW() const;  // (X, Y, Z, 1)
};

// Builds a Vertex.
inline Vertex V(float x, float y, float z) {
  return {x, y, z};
}

struct VectorW {
  float X = 0, Y = 0, Z = 0, W = 0;

  friend bool operator==(const VectorW&, const VectorW&) = default;

  Vertex Vector() const { return {X, Y, Z}; }
  // True when any of X, Y, Z lies outside [−W, W].
  bool Outside() const { return X < -W || X > W || Y < -W || Y > W || Z < -W || Z > W; }
  float Dot(const VectorW& b) const { return X * b.X + Y * b.Y + Z * b.Z + W * b.W; }
  VectorW Add(const VectorW& b) const { return {X + b.X, Y + b.Y, Z + b.Z, W + b.W}; }
  VectorW Sub(const VectorW& b) const { return {X - b.X, Y - b.Y, Z - b.Z, W - b.W}; }
  VectorW MulScalar(float s) const { return {X * s, Y * s, Z * s, W * s}; }
  VectorW DivScalar(float s) const { return {X / s, Y / s, Z / s, W / s}; }
};

inline VectorW Vertex::ToVectorW() const {
  return {X, Y, Z, 1};
}

// A mesh triangle. Readers store its lowest vertex as V0 (rotating the facet's vertices cyclically,
// which keeps the winding); V1.Z and V2.Z are in no particular order.
struct Tri {
  Vertex V0, V1, V2;

  friend bool operator==(const Tri&, const Tri&) = default;

  // V0 for 0, V1 for 1, V2 for any other value.
  const Vertex& GetVertex(int64_t i) const { return i == 0 ? V0 : i == 1 ? V1 : V2; }
  Vertex& GetVertex(int64_t i) { return i == 0 ? V0 : i == 1 ? V1 : V2; }
  // Unit normal by the right-hand rule over V0, V1, V2; (0, 0, 0) for a degenerate triangle.
  Vertex Normal() const;
  // The larger of V1.Z and V2.Z: the triangle's top under the lowest-first invariant.
  float BiggestZ() const { return V1.Z > V2.Z ? V1.Z : V2.Z; }
  // Whether the plane at z can cut the triangle: V0.Z ≤ z and one of V1.Z, V2.Z ≥ z.
  bool IsCuttable(float z) const { return !(V0.Z > z) && (V1.Z >= z || V2.Z >= z); }
  // The segment where the plane at z cuts the triangle (edges V0→V1, V0→V2, V1→V2 in this order).
  point::Point CalculateIntersections(float z, uint32_t triID) const;
};

using Tris = std::vector<Tri>;

// The most triangles a mesh may hold: they are named by unsigned 32-bit indices.
inline constexpr uint64_t maxTris = 0xFFFFFFFFull;

// A model as one reading of its file gives it: every triangle (lowest vertex first) and the bounds
// the readers measure (every vertex of the file, its numbers read in 64-bit precision).
struct Model {
  Tris Triangles;
  base::Boundries Bounds;
};

// The facet (p0, p1, p2) rotated cyclically so that a lowest vertex comes first: (p0, p1, p2) when
// p0 is strictly lowest, else (p1, p2, p0) when p1.Z < p2.Z, else (p2, p0, p1).
inline Tri LowestFirst(const Vertex& p0, const Vertex& p1, const Vertex& p2) {
  if (p0.Z < p1.Z && p0.Z < p2.Z) return {p0, p1, p2};
  if (p1.Z < p2.Z) return {p1, p2, p0};
  return {p2, p0, p1};
}

// Parses each text as a decimal float with 32-bit precision; a text that does not parse gives 0.
std::vector<float> ParseFloats(const std::vector<std::string_view>& texts);

}  // namespace qv::format::tri
