#include <gtest/gtest.h>

#include <cmath>

#include "format/tri/tri.h"

using namespace qv::format::tri;
using qv::format::point::Point;

namespace {
Tri T(Vertex a, Vertex b, Vertex c) {
  return {a, b, c};
}
}  // namespace

TEST(Tri, PlaneIntersection) {
  struct Case {
    Tri t;
    float z;
    Point want;
  } cases[] = {
      // Sloped triangle: mid-height, touching with the lowest vertex, top edge in the plane.
      {T(V(0, 0, 0), V(1, 0, 1), V(0, 1, 1)), 0.5f, {0.5f, 0, 0, 0.5f, 7}},
      {T(V(0, 0, 0), V(1, 0, 1), V(0, 1, 1)), 0, {0, 0, 0, 0, 7}},
      {T(V(0, 0, 0), V(1, 0, 1), V(0, 1, 1)), 1, {1, 0, 0, 1, 7}},
      // A flat edge V0→V1 in the plane has t = 0: both ends at V0.
      {T(V(0, 0, 0), V(1, 0, 0), V(0, 1, 1)), 0, {0, 0, 0, 0, 7}},
      // V0→V1 and V0→V2 both meet the plane: V1→V2 is not used.
      {T(V(0, 0, 0), V(2, 0, 1), V(0, 2, 2)), 1, {2, 0, 0, 1, 7}},
      // Only V0→V2 and V1→V2 meet the plane.
      {T(V(0, 0, 0), V(2, 0, 1), V(0, 2, 2)), 1.5f, {0, 1.5f, 1, 1, 7}},
      // A top vertex exactly on the plane with the other two below: zero length at that vertex.
      {T(V(0, 0, 0), V(4, 0, 0), V(1, 3, 2)), 2, {1, 3, 1, 3, 7}},
      // A triangle lying in the plane gives V0 twice.
      {T(V(5, 6, 3), V(7, 6, 3), V(5, 9, 3)), 3, {5, 6, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    Point p = c.t.CalculateIntersections(c.z, 7);
    EXPECT_EQ(p, c.want) << "z=" << c.z << " got (" << p.X1 << "," << p.Y1 << ")-(" << p.X2 << "," << p.Y2
                         << ")";
  }
}

TEST(Tri, CuttableTopAndGetVertex) {
  Tri t = T(V(0, 0, 1), V(1, 0, 3), V(0, 1, 2));
  EXPECT_EQ(t.BiggestZ(), 3);
  EXPECT_TRUE(t.IsCuttable(1));
  EXPECT_TRUE(t.IsCuttable(3));
  EXPECT_FALSE(t.IsCuttable(0.999f));
  EXPECT_FALSE(t.IsCuttable(3.001f));
  EXPECT_EQ(t.GetVertex(0), t.V0);
  EXPECT_EQ(t.GetVertex(1), t.V1);
  EXPECT_EQ(t.GetVertex(2), t.V2);
  EXPECT_EQ(t.GetVertex(7), t.V2);
  EXPECT_EQ(t.GetVertex(-1), t.V2);
}

TEST(Tri, Normal) {
  EXPECT_EQ(T(V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)).Normal(), V(0, 0, 1));
  EXPECT_EQ(T(V(0, 0, 0), V(0, 1, 0), V(1, 0, 0)).Normal(), V(0, 0, -1));  // reversed winding
  EXPECT_EQ(T(V(1, 1, 1), V(1, 1, 1), V(1, 1, 1)).Normal(), V(0, 0, 0));
  Vertex n = T(V(0, 0, 0), V(3, 0, 0), V(0, 0, 4)).Normal();
  EXPECT_FLOAT_EQ(n.Y, -1);
  EXPECT_NEAR(n.Length(), 1, 1e-6);
}

TEST(Tri, LowestFirstKeepsTheWinding) {
  // Facet vertices P0, P1, P2 are told apart by X (1, 2, 3); only their Z varies.
  struct Case {
    float z0, z1, z2;
    float firstX;  // X of the vertex that must lead; the others follow cyclically
  } cases[] = {
      {1, 1, 1, 3},  // all equal: (P2, P0, P1)
      {0, 1, 1, 1},  // P0 strictly lowest keeps its place
      {1, 0, 1, 2},  // P1 first
      {1, 1, 0, 3},  // P2 first
      {0, 0, 1, 2},  // P0 ties P1: P1 leads since P1.Z < P2.Z
      {0, 1, 0, 3},  // P0 ties P2: P2 leads
  };
  for (const auto& c : cases) {
    Vertex p[3] = {V(1, 0, c.z0), V(2, 0, c.z1), V(3, 0, c.z2)};
    Tri got = LowestFirst(p[0], p[1], p[2]);
    int k = static_cast<int>(c.firstX) - 1;
    EXPECT_EQ(got, T(p[k], p[(k + 1) % 3], p[(k + 2) % 3])) << c.z0 << c.z1 << c.z2;
    EXPECT_LE(got.V0.Z, got.V1.Z);
    EXPECT_LE(got.V0.Z, got.V2.Z);
  }
}

TEST(Tri, RoundPlaces) {
  EXPECT_FLOAT_EQ(V(1.005f, 0, 0).RoundPlaces(2).X, 1.01f);
  EXPECT_EQ(V(-2.5f, 2.5f, 0.49f).RoundPlaces(0), V(-3, 3, 0));
  EXPECT_EQ(V(-2.5f, 2.5f, 0.49f).Round(), V(-3, 3, 0));
  // Values too large for a 64-bit integer are whole numbers already and pass unchanged.
  EXPECT_EQ(V(3e30f, -3e30f, 0).RoundPlaces(0), V(3e30f, -3e30f, 0));
  EXPECT_TRUE(std::isnan(V(NAN, 0, 0).RoundPlaces(3).X));
}

TEST(Vertex, Helpers) {
  Vertex a = V(1, 2, 3), b = V(4, -5, 6);
  EXPECT_EQ(a.Cross(b), V(2 * 6 - 3 * -5, 3 * 4 - 1 * 6, 1 * -5 - 2 * 4));
  EXPECT_EQ(a.Dot(b), 4 - 10 + 18);
  EXPECT_EQ(a.Min(b), V(1, -5, 3));
  EXPECT_EQ(a.Max(b), V(4, 2, 6));
  EXPECT_TRUE(std::isnan(V(NAN, 0, 0).Min(a).X));
  EXPECT_EQ(V(-1, 5, 7).Mod(V(3, 3, 3)), V(2, 2, 1));
  EXPECT_EQ(V(0, 0, 0).Lerp(V(2, 4, 6), 0.5f), V(1, 2, 3));
  EXPECT_EQ(V(0, 0, 0).LerpDistance(V(0, 10, 0), 2), V(0, 2, 0));
  EXPECT_EQ(V(1, -1, 0).Reflect(V(0, 1, 0)), V(1, 1, 0));
  EXPECT_EQ(V(3, 0, 0).Perpendicular(), V(0, 1, 0));
  EXPECT_EQ(V(0, 0, 5).Perpendicular(), V(0, 1, 0));
  EXPECT_EQ(V(0, 0, 0).Perpendicular(), V(0, 0, 0));
  EXPECT_EQ(V(5, 1, 0).SegmentDistance(V(0, 0, 0), V(10, 0, 0)), 1);
  EXPECT_EQ(V(-3, 4, 0).SegmentDistance(V(0, 0, 0), V(10, 0, 0)), 5);
  EXPECT_EQ(V(1, 1, 0).SegmentDistance(V(0, 0, 0), V(0, 0, 0)), std::sqrt(2.0f));
  EXPECT_TRUE(V(1, 2, 3).Less(V(1, 2, 4)));
  EXPECT_FALSE(V(1, 2, 3).Less(V(1, 2, 3)));
  EXPECT_FALSE(V(NAN, 0, 0).Less(V(1, 0, 0)));
  EXPECT_TRUE(V(1, 0, INFINITY).IsDegenerate());
  EXPECT_FALSE(V(1, 0, 0).IsDegenerate());
  EXPECT_EQ(V(-1, 5, 2).MinComponent(), -1);
  EXPECT_EQ(V(-1, 5, 2).MaxComponent(), 5);
  VectorW w = a.ToVectorW();
  EXPECT_EQ(w, (VectorW{1, 2, 3, 1}));
  EXPECT_EQ(w.Vector(), a);
  EXPECT_TRUE(w.Outside());
  EXPECT_FALSE((VectorW{0.5f, -1, 1, 1}).Outside());
}

TEST(Tri, ParseFloats) {
  auto v = ParseFloats({"1.5", "-2e1", "junk", "", "0.1"});
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_EQ(v[1], -20.0f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_EQ(v[4], 0.1f);
}
