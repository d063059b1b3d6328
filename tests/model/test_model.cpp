// The operations on a model before slicing: transforms keep every triangle facing outwards with its
// lowest vertex first and set the bounds from the moved vertices; merging keeps the parts' order and
// joins their bounds.
#include "model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using qv::format::tri::Tri;
using qv::format::tri::Tris;
using qv::format::tri::V;
using qv::format::tri::Vertex;
using qv::model::Model;
using qv::model::Transform;

namespace {

// A unit cube's 12 triangles, each counter-clockwise seen from outside, lowest vertex first.
Tris cube(float x0 = 0, float y0 = 0, float z0 = 0) {
  const Vertex p[8] = {V(x0, y0, z0),         V(x0 + 1, y0, z0),        V(x0, y0 + 1, z0),
                       V(x0 + 1, y0 + 1, z0), V(x0, y0, z0 + 1),        V(x0 + 1, y0, z0 + 1),
                       V(x0, y0 + 1, z0 + 1), V(x0 + 1, y0 + 1, z0 + 1)};
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  Tris t;
  for (const auto& q : quads) {
    t.push_back(qv::format::tri::LowestFirst(p[q[0]], p[q[1]], p[q[2]]));
    t.push_back(qv::format::tri::LowestFirst(p[q[0]], p[q[2]], p[q[3]]));
  }
  return t;
}

Model modelOf(Tris t) {
  Model m;
  m.Bounds = qv::model::BoundsOf(t);
  m.Triangles = std::move(t);
  return m;
}

// The signed volume enclosed (positive when the triangles face outwards).
double volume(const Tris& tris) {
  double v = 0;
  for (const Tri& t : tris) v += static_cast<double>(t.V0.Dot(t.V1.Cross(t.V2))) / 6;
  return v;
}

bool lowestFirst(const Tri& t) {
  return t.V0.Z <= t.V1.Z && t.V0.Z <= t.V2.Z;
}

}  // namespace

TEST(ModelTransform, KeepsTrianglesOutwardAndLowestFirst) {
  struct Case {
    const char* name;
    Transform t;
    double volume;
    qv::base::Boundries bounds;  // of the moved unit cube
  } cases[] = {
      {"moved", Transform::Translation(10, -2, 0.5), 1, {10, 11, -2, -1, 0.5f, 1.5f}},
      {"scaled", Transform::Scaling(2, 3, 0.5), 3, {0, 2, 0, 3, 0, 0.5f}},
      {"mirrored in x", Transform::Scaling(-1, 1, 1), 1, {-1, 0, 0, 1, 0, 1}},
      {"turned about z by a quarter", Transform::RotationZ(90), 1, {-1, 0, 0, 1, 0, 1}},
      {"turned about x by a half", Transform::RotationX(180), 1, {0, 1, -1, 0, -1, 0}},
      {"turned about y, then moved up",
       Transform::RotationY(-90).Then(Transform::Translation(0, 0, 5)),
       1,
       {-1, 0, 0, 1, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = modelOf(cube());
    ASSERT_FALSE(qv::model::Apply(m, c.t));
    EXPECT_NEAR(volume(m.Triangles), c.volume, 1e-5);
    for (const Tri& t : m.Triangles) EXPECT_TRUE(lowestFirst(t));
    EXPECT_FLOAT_EQ(m.Bounds.Xmin, c.bounds.Xmin);
    EXPECT_FLOAT_EQ(m.Bounds.Xmax, c.bounds.Xmax);
    EXPECT_FLOAT_EQ(m.Bounds.Ymin, c.bounds.Ymin);
    EXPECT_FLOAT_EQ(m.Bounds.Ymax, c.bounds.Ymax);
    EXPECT_FLOAT_EQ(m.Bounds.Zmin, c.bounds.Zmin);
    EXPECT_FLOAT_EQ(m.Bounds.Zmax, c.bounds.Zmax);
  }
}

// Maps compose in order, and a quarter turn is exact: turning four times gives back the very
// coordinates.
TEST(ModelTransform, ComposesInOrderAndQuarterTurnsAreExact) {
  const Vertex p = V(0.1f, 2.3f, -4.7f);
  const Transform moveThenScale = Transform::Translation(1, 0, 0).Then(Transform::Scaling(2, 2, 2));
  EXPECT_EQ(moveThenScale.Apply(p), V(2.2f, 4.6f, -9.4f));
  Transform four;
  for (int i = 0; i < 4; ++i) four = four.Then(Transform::RotationZ(90));
  EXPECT_EQ(four.Apply(p), p);
  EXPECT_EQ(Transform::RotationX(-270).Apply(p), Transform::RotationX(90).Apply(p));
}

// A map that sends a vertex out of range fails and leaves the model as it was.
TEST(ModelTransform, NonFiniteResultChangesNothing) {
  Model m = modelOf(cube(0, 0, 1));
  const Model before = m;
  const float huge = std::numeric_limits<float>::max();
  const qv::Error e =
      qv::model::Apply(m, Transform::Scaling(huge, 1, 1).Then(Transform::Scaling(huge, 1, 1)));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("not finite"), std::string::npos) << e.message();
  EXPECT_EQ(m.Triangles, before.Triangles);
  EXPECT_FLOAT_EQ(m.Bounds.Zmax, before.Bounds.Zmax);
}

TEST(ModelMerge, PartsInOrderWithJoinedBounds) {
  Model a = modelOf(cube());
  Model b = modelOf(cube(5, -3, 2));
  // A part read from a file keeps the bounds its reader measured, even beyond its triangles.
  b.Bounds.Zmax = 7;
  const Tris wantA = a.Triangles, wantB = b.Triangles;
  auto merged = qv::model::Merge({std::move(a), std::move(b), Model{}});
  ASSERT_TRUE(merged.ok()) << merged.err.message();
  ASSERT_EQ(merged.value.Triangles.size(), wantA.size() + wantB.size());
  EXPECT_TRUE(std::equal(wantA.begin(), wantA.end(), merged.value.Triangles.begin()));
  EXPECT_TRUE(std::equal(wantB.begin(), wantB.end(), merged.value.Triangles.begin() + wantA.size()));
  const qv::base::Boundries& bb = merged.value.Bounds;
  EXPECT_EQ(std::vector<float>({bb.Xmin, bb.Xmax, bb.Ymin, bb.Ymax, bb.Zmin, bb.Zmax}),
            std::vector<float>({0, 6, -3, 1, 0, 7}));
}

TEST(ModelType, ExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {{"a.stl", "stl"}, {"dir.x/B.STL", "stl"},
                                                       {".Obj", "obj"},  {"m.obj.png", ""},
                                                       {"stl", ""},      {"x.stl/y", ""}};
  for (const auto& [path, type] : cases) EXPECT_EQ(qv::model::TypeOf(path), type) << path;
}
