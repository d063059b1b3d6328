// Support points, supports and drain holes on generated models whose answers are known: where the
// layers need holding, that every point gets a support that stands on something, and where a
// cavity's holes leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "format/slice/slice.h"
#include "support/support.h"
#include "tests/support/generated.h"
#include "tools/meshgen/meshgen.h"

namespace qv::support {
namespace {

using format::tri::Tri;
using format::tri::Tris;

meshgen::Mesh shape(const std::string& name) {
  auto m = meshgen::RiskShape(name);
  if (!m.ok()) m = meshgen::SupportShape(name);
  EXPECT_TRUE(m.ok()) << name;
  return m.value;
}

meshgen::Mesh box(double x0, double y0, double z0, double x1, double y1, double z1) {
  meshgen::Mesh m;
  m.AddBox(x0, y0, z0, x1, y1, z1);
  return m;
}

Settings raised(double elevation = 5) {
  Settings s;
  s.ElevationMM = elevation;
  return s;
}

Print print() {
  Print p;
  p.LayerMM = 0.05;
  p.PixelMM = 0.05;
  return p;
}

struct Looked {
  Analysis a;
  std::vector<SupportPoint> points;
};

Looked look(const meshgen::Mesh& m, const Settings& s) {
  auto a = Analysis::Of(testing::TrisOf(m), s, print());
  EXPECT_TRUE(a.ok()) << a.err.message();
  auto pts = a.value.FindPoints(3);
  EXPECT_TRUE(pts.ok()) << pts.err.message();
  return {std::move(a.value), std::move(pts.value)};
}

// ---- sections and columns ------------------------------------------------------------------------

TEST(SupportSections, LayersAreTheSolidUnionOfTheirBodies) {
  struct Case {
    std::string shape;
    double z, area;
  } cases[] = {
      {"solid-cube", 10.0, 400},    {"shelled-cube", 10.0, 400 - 256},  // the cavity is a hole
      {"ledge", 11.0, 20 * 12},     // wall and ledge overlap by a millimetre: counted once
      {"ball-over-cube", 12.5, 0},  // between the cube and the ball
      {"two-columns", 5.0, 2 * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    Tris t = testing::TrisOf(shape(c.shape));
    format::slice::SortByZ(t);
    Layering l;
    l.Z0 = c.z - 0.025, l.Step = 0.05, l.Count = 1;
    Paths got;
    ASSERT_FALSE(CutLayers(t, l, 1, 1, 2, [&](int64_t, Paths&& p) {
      got = std::move(p);
      return true;
    }));
    EXPECT_NEAR(AreaMM2(got), c.area, 1e-3);
  }
}

TEST(SupportSections, LayersComeInOrderFromEveryTask) {
  Tris t = testing::TrisOf(shape("ball-over-cube"));
  format::slice::SortByZ(t);
  const Layering l = LayersFor(0, 25, 0.05);
  ASSERT_EQ(l.Count, 500);
  std::vector<int64_t> seen;
  std::vector<double> areas;
  ASSERT_FALSE(CutLayers(
      t, l, 1, l.Count, 4,
      [&](int64_t k, Paths&& p) {
        seen.push_back(k);
        areas.push_back(AreaMM2(p));
        return true;
      },
      7));
  ASSERT_EQ(seen.size(), 500u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i) + 1);
  EXPECT_NEAR(areas[100], 100, 1e-3);                    // the cube
  EXPECT_EQ(areas[250], 0);                              // the gap
  EXPECT_NEAR(areas[399], M_PI * 25, 0.03 * M_PI * 25);  // the ball's equator
}

TEST(SupportColumns, StretchesFollowTheSolids) {
  auto m = ColumnMap::Build(testing::TrisOf(shape("ball-over-cube")), 0.25, 1);
  ASSERT_TRUE(m.ok()) << m.err.message();
  const auto mid = m.value.At(5, 5);
  ASSERT_EQ(mid.size(), 2u);
  EXPECT_NEAR(mid[0].Bottom, 0, 1e-4);
  EXPECT_NEAR(mid[0].Top, 10, 1e-4);
  EXPECT_NEAR(mid[1].Bottom, 15, 0.01);
  EXPECT_NEAR(mid[1].Top, 25, 0.01);
  EXPECT_TRUE(m.value.At(10.6, 5).empty());  // beside the cube
  EXPECT_TRUE(m.value.At(50, 50).empty());   // off the grid
  EXPECT_NEAR(m.value.TopBelow(5, 5, 14, 0), 10, 1e-4);
  EXPECT_NEAR(m.value.BottomAbove(5, 5, 11, 0), 15, 0.01);
  EXPECT_FALSE(m.value.Blocked(5, 5, 11, 14, 1));
  EXPECT_TRUE(m.value.Blocked(5, 5, 9, 14, 1));
  EXPECT_TRUE(m.value.Blocked(11.2, 5, 2, 3, 1.5));   // the cube's side within reach
  EXPECT_FALSE(m.value.Blocked(11.2, 5, 2, 3, 0.5));  // and out of reach
  // A cavity is a gap in its columns.
  auto shell = ColumnMap::Build(testing::TrisOf(shape("shelled-cube")), 0.25, 1);
  ASSERT_TRUE(shell.ok());
  const auto c = shell.value.At(10, 10);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(c[0].Top, 2, 1e-4);
  EXPECT_NEAR(c[1].Bottom, 18, 1e-4);
  EXPECT_FALSE(ColumnMap::Build({}, 0.25, 1).ok());
}

// ---- points ----------------------------------------------------------------------------------------

// Every point of a face at height z within box [x0, x1] × [y0, y1] has a support point within `reach`.
void expectCovered(const std::vector<SupportPoint>& pts, double z, double x0, double y0, double x1, double y1,
                   double reach) {
  int gaps = 0;
  for (double x = x0 + 0.1; x < x1; x += 0.5)
    for (double y = y0 + 0.1; y < y1; y += 0.5) {
      bool near = false;
      for (const SupportPoint& p : pts)
        near = near || (std::abs(p.Z - z) < 0.15 && std::hypot(p.X - x, p.Y - y) <= reach);
      gaps += near ? 0 : 1;
    }
  EXPECT_EQ(gaps, 0) << "places of the face farther than " << reach << " mm from any point";
}

TEST(SupportPoints, RaisedBoxGetsALatticeOnItsBottomAndNothingElse) {
  auto looked = look(box(0, 0, 0, 12, 9, 6), raised());
  const auto& pts = looked.points;
  EXPECT_NEAR(looked.a.Lift(), 5, 1e-9);
  ASSERT_GE(pts.size(), 12u / 3 * 9 / 3);  // at least a point per 3 mm square
  EXPECT_LE(pts.size(), 40u);
  for (const SupportPoint& p : pts) {
    EXPECT_NEAR(p.Z, 5, 1e-4);
    EXPECT_NEAR(p.NZ, -1, 1e-4);
    EXPECT_EQ(p.From, Source::Island);
    EXPECT_TRUE(p.X >= 0 && p.X <= 12 && p.Y >= 0 && p.Y <= 9) << p.X << ", " << p.Y;
  }
  expectCovered(pts, 5, 0, 0, 12, 9, 3);
}

TEST(SupportPoints, DensityScalesTheSpacing) {
  Settings s = raised();
  const size_t plain = look(box(0, 0, 0, 20, 20, 2), s).points.size();
  s.Density = 2;
  const auto dense = look(box(0, 0, 0, 20, 20, 2), s).points;
  EXPECT_GT(dense.size(), 3 * plain);
  expectCovered(dense, 5, 0, 0, 20, 20, 1.5);
}

TEST(SupportPoints, OnThePlateOnlyIslandsArePointed) {
  struct Case {
    std::string shape;
    size_t least, most;  // points
  } cases[] = {
      {"solid-cube", 0, 0},      // stands on the plate, straight walls
      {"two-columns", 0, 0},     //
      {"upside-down-t", 0, 0},   // overhangs, but no island
      {"ball-over-cube", 1, 3},  // the ball's pole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    auto looked = look(shape(c.shape), raised(0));
    EXPECT_NEAR(looked.a.Lift(), 0, 1e-9);
    EXPECT_GE(looked.points.size(), c.least);
    EXPECT_LE(looked.points.size(), c.most);
    for (const SupportPoint& p : looked.points) {
      EXPECT_NEAR(p.X, 5, 0.6);
      EXPECT_NEAR(p.Y, 5, 0.6);
      EXPECT_NEAR(p.Z, 15, 0.05);
    }
  }
}

TEST(SupportPoints, OverhangsOfRaisedShapesArePointed) {
  // Where each shape's overhangs are (after the 5 mm lift): points must reach every one of them, and
  // none may float off the model's underside.
  auto looked = look(shape("upside-down-t"), raised());
  int left = 0, right = 0, post = 0;
  for (const SupportPoint& p : looked.points) {
    if (std::abs(p.Z - 15) < 0.06) (p.X < 8.5 ? left : p.X > 11.5 ? right : post) += 1;
    if (std::abs(p.Z - 5) < 0.06) ++post;
  }
  EXPECT_GE(left, 6);  // 8.5 × 4 mm of bar on either side
  EXPECT_GE(right, 6);
  EXPECT_GE(post, 1);
  expectCovered(looked.points, 15, 0, 8, 8.5, 12, 3);
  expectCovered(looked.points, 15, 11.5, 8, 20, 12, 3);

  auto ledge = look(shape("ledge"), raised());
  int under = 0;
  for (const SupportPoint& p : ledge.points) under += std::abs(p.Z - 15) < 0.06 && p.Y > 4 ? 1 : 0;
  EXPECT_GE(under, 8);
  expectCovered(ledge.points, 15, 0, 4, 20, 12, 3);
}

TEST(SupportPoints, SlopesGetRowsThatKeepUpWithTheirUnderside) {
  struct Case {
    std::string shape;
    double degrees, run;
  } cases[] = {{"ramp-10", 10, 20}, {"ramp-45", 45, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    auto looked = look(shape(c.shape), raised());
    const double t = std::tan(c.degrees * M_PI / 180);
    double farthest = 0;
    int edge = 0;
    for (const SupportPoint& p : looked.points) {
      // On the underside (its height where it is), tilted like it; the first layer is an island
      // along the bottom edge.
      EXPECT_NEAR(p.Z, 5 + p.X * t, 0.08) << p.X;
      if (p.X < 0.3) {
        ++edge;
      } else {
        EXPECT_NEAR(p.NZ, -std::cos(c.degrees * M_PI / 180), 0.02) << p.X;
      }
      farthest = std::max(farthest, p.X);
    }
    EXPECT_GE(edge, 3);  // along the 10 mm edge
    // Rows all the way out, no row further than the reach of the one before it.
    EXPECT_GT(farthest, c.run - 3);
    std::vector<double> xs;
    for (const SupportPoint& p : looked.points) xs.push_back(p.X);
    std::sort(xs.begin(), xs.end());
    for (size_t i = 1; i < xs.size(); ++i) EXPECT_LT(xs[i] - xs[i - 1], 4.0);
  }
}

// ---- supports --------------------------------------------------------------------------------------

// Every edge of the mesh is run once each way: a union of closed, outward-facing parts.
void expectClosedParts(const Tris& mesh) {
  std::map<std::tuple<float, float, float, float, float, float>, int> edges;
  for (const Tri& t : mesh)
    for (int k = 0; k < 3; ++k) {
      const auto &a = t.GetVertex(k), &b = t.GetVertex((k + 1) % 3);
      ++edges[{a.X, a.Y, a.Z, b.X, b.Y, b.Z}];
    }
  int open = 0;
  for (const auto& [e, n] : edges) {
    auto [ax, ay, az, bx, by, bz] = e;
    auto back = edges.find({bx, by, bz, ax, ay, az});
    if (back == edges.end() || back->second != n) ++open;
  }
  EXPECT_EQ(open, 0);
}

TEST(SupportTree, EveryPointStandsOnTheBaseOrTheModel) {
  struct Case {
    std::string shape;
    double elevation;
    bool lands;  // some supports stand on the model
  } cases[] = {
      {"upside-down-t", 5, false}, {"ledge", 5, false},         {"ramp-45", 5, false},
      {"ramp-10", 5, false},       {"ball-over-cube", 5, true}, {"ball-over-cube", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape + " at " + std::to_string(c.elevation));
    auto looked = look(shape(c.shape), raised(c.elevation));
    const Structure st = looked.a.Build(looked.points);
    EXPECT_EQ(st.Count.Dropped, 0);
    for (const SupportPoint& p : st.Unreached)
      ADD_FAILURE() << "unreached " << p.X << " " << p.Y << " " << p.Z << " n " << p.NX << " " << p.NY << " "
                    << p.NZ;
    EXPECT_EQ(st.Count.Points, static_cast<int64_t>(looked.points.size()));
    EXPECT_EQ(st.Contacts.size() - static_cast<size_t>(st.Count.Landings), looked.points.size());
    EXPECT_GE(st.Count.Pillars + st.Count.Landings, 1);
    EXPECT_EQ(st.Count.Landings > 0, c.lands);
    expectClosedParts(st.Mesh);
    EXPECT_GT(st.Count.SupportVolumeMM3, 0);
    // A raft under raised models; nothing lower than the plate.
    EXPECT_EQ(st.Count.BaseVolumeMM3 > 0, c.elevation > 0);
    float low = 1e9f;
    for (const Tri& t : st.Mesh) low = std::min(low, t.V0.Z);
    EXPECT_GE(low, -1e-4);
    if (st.Count.Pillars > 0) {
      EXPECT_NEAR(low, 0, 1e-4);
    }
    // Tips reach into the model.
    for (const Contact& k : st.Contacts) EXPECT_NEAR(k.Radius, 0.2, 1e-9);
  }
}

TEST(SupportTree, TallPillarsAreBracedAndBlockedOnesBridge) {
  // A plate 25 mm up on a thin post: its pillars are tall.
  meshgen::Mesh m = box(0, 0, 0, 2, 2, 25);
  m.AddBox(-6, -6, 25, 8, 8, 27);
  auto looked = look(m, raised(5));
  const Structure st = looked.a.Build(looked.points);
  EXPECT_EQ(st.Count.Dropped, 0);
  EXPECT_GT(st.Count.Braces, 0);
  // Over a lower shelf a support cannot go straight down; it bridges or lands.
  meshgen::Mesh shelf = box(0, 0, 0, 10, 10, 2);
  shelf.AddBox(0, 0, 2, 2, 10, 12);
  shelf.AddBox(0, 0, 12, 10, 10, 14);
  auto over = look(shelf, raised(5));
  const Structure s2 = over.a.Build(over.points);
  EXPECT_EQ(s2.Count.Dropped, 0);
  for (const SupportPoint& p : s2.Unreached)
    ADD_FAILURE() << "unreached " << p.X << " " << p.Y << " " << p.Z << " n " << p.NX << " " << p.NY << " "
                  << p.NZ;
  for (const SupportPoint& p : st.Unreached)
    ADD_FAILURE() << "unreached " << p.X << " " << p.Y << " " << p.Z << " n " << p.NX << " " << p.NY << " "
                  << p.NZ;
  EXPECT_GT(s2.Count.Landings + s2.Count.Bridges, 0);
}

TEST(SupportTree, WhatTheCheckFoundIsHeldWhereItIs) {
  // A block 5 mm up with a groove 0.8 mm wide and 1 mm deep along its underside: a head cannot come
  // down from the groove's ceiling without touching its walls. A point the finder placed there may
  // move out onto the underside beside the groove; one the print-risk check asked for (the ceiling
  // printed as an island) must stay there, or the island stays.
  meshgen::Mesh m = box(-5, -5, 0, -0.4, 5, 1);
  m.AddBox(0.4, -5, 0, 5, 5, 1);
  m.AddBox(-5, -5, 0.99, 5, 5, 3);
  auto a = Analysis::Of(testing::TrisOf(m), raised(5), print());
  ASSERT_TRUE(a.ok()) << a.err.message();
  SupportPoint p;
  p.X = 0, p.Y = 1, p.Z = 5.99, p.From = Source::Check;
  const Structure st = a.value.Build({p});
  ASSERT_EQ(st.Count.Dropped, 0);
  ASSERT_EQ(st.Contacts.size(), 1u);
  EXPECT_NEAR(st.Contacts[0].At.x, p.X, 1e-9);
  EXPECT_NEAR(st.Contacts[0].At.y, p.Y, 1e-9);
  EXPECT_NEAR(st.Contacts[0].At.z, p.Z, 1e-9);
  expectClosedParts(st.Mesh);
}

TEST(SupportSettings, UnusableSizesAreRefusedByName) {
  struct Case {
    void (*change)(Settings&);
    const char* names;
  } cases[] = {
      {[](Settings& s) { s.Density = 0; }, "density"},
      {[](Settings& s) { s.TipDiameterMM = -1; }, "tip"},
      {[](Settings& s) { s.TipDiameterMM = 2; }, "tip"},
      {[](Settings& s) { s.ElevationMM = 1; }, "elevation"},
      {[](Settings& s) { s.ElevationMM = NAN; }, "elevation"},
      {[](Settings& s) { s.DrainDiameterMM = 0; }, "drain"},
  };
  for (const Case& c : cases) {
    Settings s;
    c.change(s);
    Error e = Check(s);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.names), std::string::npos) << e.message();
  }
  EXPECT_FALSE(Check(Settings{}));
  EXPECT_FALSE(Check(raised(0)));
}

// ---- drain holes -----------------------------------------------------------------------------------

TEST(SupportDrain, HolesLeaveThroughTheThinnestWallAndVentsThroughTheTop) {
  // The shelled cube: walls of 2 mm; raised 5 mm its cavity spans z 7 … 23.
  auto raisedShell = Analysis::Of(testing::TrisOf(shape("shelled-cube")), raised(), print());
  ASSERT_TRUE(raisedShell.ok());
  Cavity c;
  c.LowX = 10, c.LowY = 10, c.LowZ = 7;
  c.HighX = 10, c.HighY = 10, c.HighZ = 23;
  auto holes = raisedShell.value.Holes({c});
  ASSERT_EQ(holes.size(), 2u);
  const Hole& drain = holes[0];
  EXPECT_FALSE(drain.Vent);
  EXPECT_NEAR(drain.RadiusMM, 1.25, 1e-9);
  EXPECT_NEAR(drain.FromX, 10, 1e-9);
  EXPECT_NEAR(drain.ToX, 10, 1e-9);
  EXPECT_GT(drain.FromZ, 7);
  EXPECT_LT(drain.ToZ, 5);  // through the floor
  EXPECT_TRUE(holes[1].Vent);
  EXPECT_LT(holes[1].FromZ, 23);
  EXPECT_GT(holes[1].ToZ, 25);  // through the ceiling

  // On the plate the floor is sealed by the plate: the drain leaves sideways, just above the floor.
  auto onPlate = Analysis::Of(testing::TrisOf(shape("shelled-cube")), raised(0), print());
  ASSERT_TRUE(onPlate.ok());
  c.LowZ = 2, c.HighZ = 18;
  holes = onPlate.value.Holes({c});
  ASSERT_EQ(holes.size(), 2u);
  EXPECT_NEAR(holes[0].FromZ, 2 + 1.25, 1e-9);
  EXPECT_NEAR(holes[0].ToZ, holes[0].FromZ, 1e-9);
  EXPECT_GT(std::max(std::abs(holes[0].ToX - 10), std::abs(holes[0].ToY - 10)), 10);  // past the wall
  // A suction cup gets the vent alone.
  c.Trap = false;
  holes = onPlate.value.Holes({c});
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_TRUE(holes[0].Vent);
}

TEST(SupportDrain, SectionsOfUprightAndLevelBores) {
  const Hole up = Hole::Between({0, 0, 1}, {0, 0, 4}, 1.25, false);
  EXPECT_NEAR(AreaMM2(Paths{HoleSection(up, 2)}), M_PI * 1.25 * 1.25, 0.01 * M_PI * 1.25 * 1.25);
  EXPECT_TRUE(HoleSection(up, 4.5).empty());
  const Hole side = Hole::Between({0, 0, 3}, {5, 0, 3}, 1, false);
  EXPECT_NEAR(AreaMM2(Paths{HoleSection(side, 3)}), 5 * 2, 1e-6);
  EXPECT_NEAR(AreaMM2(Paths{HoleSection(side, 3.6)}), 5 * 2 * 0.8, 1e-6);
  EXPECT_TRUE(HoleSection(side, 4.01).empty());
  EXPECT_TRUE(NearHole(side, 2, 0.9, 3, 0));
  EXPECT_FALSE(NearHole(side, 2, 1.5, 3, 0.2));
  EXPECT_TRUE(
      HoleSection(Hole::Between({0, 0, 0}, {1, 1, 1}, 1, false), 0.5).empty());  // slanted: never made
}

}  // namespace
}  // namespace qv::support
