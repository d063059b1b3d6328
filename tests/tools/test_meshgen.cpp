// The generated models must be closed, outward-facing solids, or every area the benchmarks and tests
// compare against would be wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "tools/meshgen/meshgen.h"

namespace qv::meshgen {
namespace {

// Every edge is shared by exactly two facets that run it in opposite directions.
void expectClosed(const Mesh& m) {
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (const auto& f : m.faces) {
    for (int k = 0; k < 3; ++k) ++edges[{f[k], f[(k + 1) % 3]}];
  }
  int bad = 0;
  for (const auto& [e, n] : edges) {
    auto back = edges.find({e.second, e.first});
    if (n != 1 || back == edges.end() || back->second != 1) ++bad;
  }
  EXPECT_EQ(bad, 0);
}

// Volume by the divergence theorem: positive only when the facets face outwards.
double volume(const Mesh& m) {
  double v = 0;
  for (const auto& f : m.faces) {
    const Vec3 &a = m.verts[f[0]], &b = m.verts[f[1]], &c = m.verts[f[2]];
    v += (double(a.x) * (double(b.y) * c.z - double(b.z) * c.y) -
          double(a.y) * (double(b.x) * c.z - double(b.z) * c.x) +
          double(a.z) * (double(b.x) * c.y - double(b.y) * c.x)) /
         6;
  }
  return v;
}

TEST(Meshgen, ModelsAreClosedOutwardSolidsOnTheBed) {
  struct Case {
    const char* kind;
    uint64_t triangles;
  } cases[] = {{"gear", 0}, {"vase", 0}, {"blob", 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto m = Make(c.kind, c.triangles, 0);
    ASSERT_TRUE(m.ok());
    expectClosed(m.value);
    EXPECT_GT(volume(m.value), 0);
    auto b = m.value.Bounds();
    EXPECT_FLOAT_EQ(b[4], 0);
    // Integrating the cross-sections over the height gives the volume back.
    const int steps = 400;
    double integral = 0;
    for (int i = 0; i < steps; ++i)
      integral += CrossSectionArea(m.value, b[5] * (i + 0.5) / steps) * b[5] / steps;
    EXPECT_NEAR(integral, volume(m.value), volume(m.value) * 2e-3);
  }
  EXPECT_FALSE(Make("cube", 0, 0).ok());
}

TEST(Meshgen, TriangleTargetAndHeightAreMet) {
  auto m = Make("vase", 100000, 60);
  ASSERT_TRUE(m.ok());
  EXPECT_NEAR(double(m.value.faces.size()), 100000, 5000);
  EXPECT_NEAR(m.value.Bounds()[5], 60, 1e-4);
}

TEST(Meshgen, CrossSectionOfABoxWithASquareHole) {
  // A 10 × 10 × 4 block with a 4 × 4 hole through it, built from quads facing out: 100 − 16 mm².
  Mesh m;
  auto ring = [&](double h, double z) {
    uint32_t first = m.Add(-h, -h, z);
    m.Add(h, -h, z), m.Add(h, h, z), m.Add(-h, h, z);
    return first;
  };
  uint32_t ob = ring(5, 0), ot = ring(5, 4), ib = ring(2, 0), it = ring(2, 4);
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t n = (k + 1) % 4;
    const Vec3& p = m.verts[ob + k];
    const Vec3& q = m.verts[ob + n];
    std::array<double, 3> out{double(p.x) + q.x, double(p.y) + q.y, 0};
    m.Quad(ob + k, ob + n, ot + n, ot + k, out);
    m.Quad(ib + k, ib + n, it + n, it + k, {-out[0], -out[1], 0});
    m.Quad(ot + k, ot + n, it + n, it + k, {0, 0, 1});
    m.Quad(ob + k, ob + n, ib + n, ib + k, {0, 0, -1});
  }
  expectClosed(m);
  EXPECT_NEAR(CrossSectionArea(m, 2), 84, 1e-9);
  // A vertex at the height counts as above: the solid is cut on [0, 4).
  EXPECT_EQ(CrossSectionArea(m, 0), 0);
  EXPECT_NEAR(CrossSectionArea(m, 4), 84, 1e-9);
  EXPECT_EQ(CrossSectionArea(m, 4.001), 0);
}

TEST(Meshgen, RiskShapesAreClosedSolidsOfTheirStatedVolume) {
  const std::map<std::string, double> volumes = {{"upside-down-t", 3 * 3 * 10.5 + 20 * 4 * 2},
                                                 {"two-columns", 2 * 4 * 4 * 10},
                                                 {"cube-with-speck", 1000 + 0.05 * 0.1 * 1},
                                                 {"solid-cube", 8000},
                                                 {"shelled-cube", 8000 - 4096},
                                                 {"drained-shell", 8000 - 4096 - 2 * 2 * 2},
                                                 {"open-cup", 4000 - 16 * 16 * 8}};
  for (const std::string& name : RiskShapeNames()) {
    SCOPED_TRACE(name);
    auto m = RiskShape(name);
    ASSERT_TRUE(m.ok());
    expectClosed(m.value);
    EXPECT_FLOAT_EQ(m.value.Bounds()[4], 0);
    auto v = volumes.find(name);
    if (v != volumes.end()) {
      EXPECT_NEAR(volume(m.value), v->second, 1e-3);
    }
  }
  // The ball: nearly the volume of a true sphere of radius 5 above the 10 mm cube.
  auto ball = RiskShape("ball-over-cube");
  ASSERT_TRUE(ball.ok());
  EXPECT_NEAR(volume(ball.value) - 1000, 4.0 / 3 * 3.14159265 * 125, 4.0 / 3 * 3.14159265 * 125 * 0.02);
  EXPECT_FALSE(RiskShape("cube").ok());
}

TEST(Meshgen, SupportShapesAreClosedSolidsOfTheirStatedVolume) {
  const double tan10 = std::tan(10 * 3.14159265358979 / 180);
  const std::map<std::string, double> volumes = {
      {"ledge",
       20 * 4 * 20 + 20 * 8 * 2 + 20 * 1 * 2},  // the ledge's millimetre inside the wall counted twice
      {"ramp-10", 10 * (20 * 6 - 0.5 * 20 * 20 * tan10)},
      {"ramp-45", 10 * (10 * 14 - 0.5 * 10 * 10)},
      {"solid-ball", 4.0 / 3 * 3.14159265358979 * 1000}};
  for (const std::string& name : SupportShapeNames()) {
    SCOPED_TRACE(name);
    auto m = SupportShape(name);
    ASSERT_TRUE(m.ok());
    expectClosed(m.value);
    EXPECT_FLOAT_EQ(m.value.Bounds()[4], 0);
    const double want = volumes.at(name);
    EXPECT_NEAR(volume(m.value), want, name == "solid-ball" ? 0.01 * want : 1e-3);
  }
  // The 10° ramp reaches out 1 / tan 10° mm per mm of height until it is 20 mm long.
  auto slope = SupportShape("ramp-10");
  ASSERT_TRUE(slope.ok());
  EXPECT_NEAR(CrossSectionArea(slope.value, 4.0), 10 * 20, 1e-3);             // above the underside
  EXPECT_NEAR(CrossSectionArea(slope.value, 1.0), 10 * (1.0 / tan10), 1e-3);  // the underside cuts it
  EXPECT_FALSE(SupportShape("upside-down-t").ok());
}

TEST(Meshgen, BinarySTLRoundTrip) {
  auto m = Make("gear", 0, 0);
  ASSERT_TRUE(m.ok());
  std::string path = ::testing::TempDir() + "meshgen_gear.stl";
  ASSERT_FALSE(WriteBinarySTL(m.value, path));
  auto back = ReadBinarySTL(path);
  ASSERT_TRUE(back.ok()) << back.err.message();
  ASSERT_EQ(back.value.faces.size(), m.value.faces.size());
  EXPECT_DOUBLE_EQ(CrossSectionArea(back.value, 3.3), CrossSectionArea(m.value, 3.3));
  // A file cut inside its records is refused, not half read.
  ASSERT_EQ(truncate(path.c_str(), 84 + 50 * 10 + 7), 0);
  EXPECT_FALSE(ReadBinarySTL(path).ok());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qv::meshgen
