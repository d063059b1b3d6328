#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "../mesh_files.h"
#include "format/slice/slice.h"

using namespace qv::format;
using qv::testing::Logged;
using tri::Tri;
using tri::V;
using tri::Vertex;

namespace {

// Adds the quad a-b-c-d (counter-clockwise seen from outside) as (a,b,c) and (a,c,d).
void quad(tri::Tris& m, Vertex a, Vertex b, Vertex c, Vertex d) {
  m.push_back(tri::LowestFirst(a, b, c));
  m.push_back(tri::LowestFirst(a, c, d));
}

// An axis-aligned box of 12 triangles with outward normals (inward when inside is set, for the
// walls of a cavity).
void box(tri::Tris& m, Vertex lo, Vertex hi, bool inside = false) {
  Vertex p[8];
  for (int i = 0; i < 8; ++i) p[i] = V(i & 1 ? hi.X : lo.X, i & 2 ? hi.Y : lo.Y, i & 4 ? hi.Z : lo.Z);
  int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (auto& f : faces) {
    if (inside) {
      quad(m, p[f[0]], p[f[3]], p[f[2]], p[f[1]]);
    } else {
      quad(m, p[f[0]], p[f[1]], p[f[2]], p[f[3]]);
    }
  }
}

struct Drawn {
  point::Points contour;
  bool fill;
};

// Prepares the mesh as the driver does and cuts one layer, recording the contours.
struct Cut {
  std::vector<Drawn> drawn;
  slice::LayerStats stats;

  Cut(tri::Tris& mesh, float z) {
    slice::SortByZ(mesh);
    auto kept = slice::RemoveDuplicate(mesh);
    EXPECT_TRUE(kept.ok());
    mesh.resize(kept.value);
    auto [s, e] = slice::SameHeight(mesh, z, 0, 0);
    auto st = slice::SliceLayer(
        mesh,
        [this](point::Points&& c, bool fill) {
          drawn.push_back({std::move(c), fill});
        },
        1, z, s, e);
    EXPECT_TRUE(st.ok());
    stats = st.value;
  }
};

// Signed shoelace area of the polygon through the segments' first ends.
double area(const point::Points& c) {
  double a = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const auto& p = c[i];
    const auto& q = c[(i + 1) % c.size()];
    a += static_cast<double>(p.X1) * q.Y1 - static_cast<double>(q.X1) * p.Y1;
  }
  return a / 2;
}

// Every segment starts where the previous one ended (the contour is oriented and closed) within tol.
bool headToTail(const point::Points& c, float tol = 0) {
  for (size_t i = 0; i < c.size(); ++i) {
    const auto& p = c[i];
    const auto& q = c[(i + 1) % c.size()];
    if (std::fabs(p.X2 - q.X1) > tol || std::fabs(p.Y2 - q.Y1) > tol) return false;
  }
  return true;
}

class SliceTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::CleanLog(); }
};

}  // namespace

TEST_F(SliceTest, ClosedCubeGivesOneSolidContour) {
  tri::Tris mesh;
  box(mesh, V(0, 0, 0), V(1, 1, 1));
  Cut cut(mesh, 0.5f);
  ASSERT_EQ(cut.drawn.size(), 1u);
  EXPECT_EQ(cut.drawn[0].contour.size(), 8u);
  EXPECT_TRUE(cut.drawn[0].fill);
  EXPECT_TRUE(headToTail(cut.drawn[0].contour));
  EXPECT_DOUBLE_EQ(std::fabs(area(cut.drawn[0].contour)), 1.0);
  EXPECT_EQ(cut.stats.loops, 1);
  EXPECT_EQ(cut.stats.nonPerfect, 0);
  EXPECT_EQ(cut.stats.points, 8);
  EXPECT_TRUE(Logged("Extracting Layer 1 - Z Level 0.5"));
}

TEST_F(SliceTest, HollowBoxGivesSolidOuterAndHoleInner) {
  tri::Tris mesh;
  box(mesh, V(0, 0, 0), V(10, 10, 10));
  box(mesh, V(3, 3, 3), V(7, 7, 7), true);
  Cut cut(mesh, 5);
  ASSERT_EQ(cut.drawn.size(), 2u);
  double solid = 0, hole = 0;
  for (const auto& d : cut.drawn) {
    EXPECT_TRUE(headToTail(d.contour));
    (d.fill ? solid : hole) += std::fabs(area(d.contour));
  }
  EXPECT_DOUBLE_EQ(solid, 100);
  EXPECT_DOUBLE_EQ(hole, 16);
}

TEST_F(SliceTest, NearlyCoincidentEdgeClosesLoosely) {
  // The right face's edge at (1, 0) sits 0.00005 mm off the front face's edge: no exact neighbour.
  tri::Tris mesh;
  box(mesh, V(0, 0, 0), V(1, 1, 1));
  for (auto& t : mesh) {
    bool rightFace = t.V0.X == 1 && t.V1.X == 1 && t.V2.X == 1;
    for (int i = 0; i < 3 && rightFace; ++i) {
      Vertex& v = t.GetVertex(i);
      if (v.Y == 0) v.X = 1.00005f;
    }
  }
  Cut cut(mesh, 0.5f);
  ASSERT_EQ(cut.drawn.size(), 1u);
  EXPECT_TRUE(cut.drawn[0].fill);
  EXPECT_EQ(cut.drawn[0].contour.size(), 8u);
  EXPECT_EQ(cut.stats.faulty, 0);
  EXPECT_EQ(cut.stats.nonPerfect, 1);
  EXPECT_EQ(cut.stats.loops, 1);
  EXPECT_EQ(cut.stats.loose, 0);
  // Closed within rounding: the layer is right, and no error is logged.
  EXPECT_TRUE(Logged("Extracting Layer 1 - Z Level 0.5 - contours closed across vertices"));
  EXPECT_FALSE(Logged("Issue on layer"));
}

// A closed cylinder whose seam vertex in the bottom ring was computed again in single precision (its
// angle 2 pi rounded): the ring's last and first vertices lie 1.4e-6 mm apart, so the lowest row of
// walls closes only across nearly coincident vertices. Its layers are right and log no error; a wall
// with a missing triangle still does.
TEST_F(SliceTest, LoopsClosedWithinRoundingAreNoError) {
  constexpr int n = 64, rows = 12;
  constexpr float r = 8, h = 3;
  auto ring = [&](float z, bool roundedSeam) {
    std::vector<Vertex> pts;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * i / n;
      pts.push_back(V(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), z));
    }
    const float a = static_cast<float>(2 * std::numbers::pi);
    pts.push_back(roundedSeam ? V(r * std::cos(a), r * std::sin(a), z) : pts.front());
    return pts;
  };
  tri::Tris mesh;
  std::vector<std::vector<Vertex>> rings;
  for (int k = 0; k <= rows; ++k) rings.push_back(ring(h * k / rows, k == 0));
  for (int i = 0; i < n; ++i) {
    mesh.push_back(tri::LowestFirst(V(0, 0, 0), rings.front()[i + 1], rings.front()[i]));
    mesh.push_back(tri::LowestFirst(V(0, 0, h), rings.back()[i], rings.back()[i + 1]));
    for (int k = 0; k < rows; ++k) {
      const auto &lo = rings[k], &hi = rings[k + 1];
      mesh.push_back(tri::LowestFirst(lo[i], lo[i + 1], hi[i + 1]));
      mesh.push_back(tri::LowestFirst(lo[i], hi[i + 1], hi[i]));
    }
  }
  ASSERT_NE(rings.front().back().Y, rings.front().front().Y);
  const double polygon = 0.5 * n * r * r * std::sin(2 * std::numbers::pi / n);  // 200.7 mm²
  for (float z : {0.0125f, 0.1125f, 0.2375f, 1.5125f}) {
    SCOPED_TRACE(z);
    qv::testing::CleanLog();
    Cut cut(mesh, z);
    EXPECT_EQ(cut.stats.faulty, 0);
    ASSERT_EQ(cut.drawn.size(), 1u);
    EXPECT_NEAR(std::fabs(area(cut.drawn[0].contour)), polygon, 0.01);
    EXPECT_FALSE(Logged("Issue on layer"));
    EXPECT_FALSE(Logged("\"level\":\"Error\""));
  }
  // A missing triangle is bridged too, but that is a hole in the mesh: an error.
  tri::Tris holed = mesh;
  holed.erase(std::find_if(holed.begin(), holed.end(), [](const Tri& t) {
    return t.V0.Z == 0 && t.BiggestZ() == h / rows;  // a wall triangle of the lowest row
  }));
  qv::testing::CleanLog();
  Cut cut(holed, 0.1125f);
  EXPECT_TRUE(Logged("Issue on layer"));
}

TEST_F(SliceTest, WallWithMissingTriangleStillCloses) {
  tri::Tris mesh;
  box(mesh, V(0, 0, 0), V(1, 1, 1));
  // Drop one triangle of the front face (y = 0).
  for (size_t i = 0; i < mesh.size(); ++i) {
    const Tri& t = mesh[i];
    if (t.V0.Y == 0 && t.V1.Y == 0 && t.V2.Y == 0) {
      mesh.erase(mesh.begin() + static_cast<long>(i));
      break;
    }
  }
  Cut cut(mesh, 0.5f);
  ASSERT_EQ(cut.drawn.size(), 1u);
  EXPECT_EQ(cut.drawn[0].contour.size(), 7u);
  EXPECT_TRUE(cut.drawn[0].fill);
  EXPECT_EQ(cut.stats.faulty, 0);
  EXPECT_EQ(cut.stats.nonPerfect, 1);
}

TEST_F(SliceTest, OpenWallIsDrawnAsFaultyLoop) {
  tri::Tris mesh;
  quad(mesh, V(0, 0, 0), V(1, 0, 0), V(1, 0, 1), V(0, 0, 1));
  quad(mesh, V(1, 0, 0), V(2, 0, 0), V(2, 0, 1), V(1, 0, 1));
  Cut cut(mesh, 0.5f);
  ASSERT_EQ(cut.drawn.size(), 1u);
  const auto& c = cut.drawn[0].contour;
  ASSERT_EQ(c.size(), 4u);
  // Put in order before drawing: each segment starts where the previous one ended (drawn as cut,
  // the ends of an open chain zigzag).
  for (size_t i = 1; i < c.size(); ++i) {
    EXPECT_EQ(c[i].X1, c[i - 1].X2) << i;
    EXPECT_EQ(c[i].Y1, c[i - 1].Y2) << i;
  }
  for (const auto& s : c) {
    point::Point cut = mesh[s.TriID].CalculateIntersections(0.5f, s.TriID);
    if (cut.X1 != s.X1) cut.Flip();
    EXPECT_EQ(s, cut);
  }
  EXPECT_EQ(cut.stats.faulty, 1);
  EXPECT_EQ(cut.stats.merges, 0);
  EXPECT_TRUE(Logged("Issue on layer"));
  EXPECT_TRUE(Logged("Faulty Contours 1 / 1 / 1"));
}

TEST_F(SliceTest, TwoHalvesOfAnOpenRingAreMerged) {
  // Two L-shaped open walls around the unit square whose ends lie 0.05 mm apart: (0,0)…(1,0.95)
  // and (1,1)…(0,0.05). Neither closes; the merge joins them into one contour.
  tri::Tris mesh;
  quad(mesh, V(0, 0, 0), V(1, 0, 0), V(1, 0, 1), V(0, 0, 1));
  quad(mesh, V(1, 0, 0), V(1, 0.95f, 0), V(1, 0.95f, 1), V(1, 0, 1));
  quad(mesh, V(1, 1, 0), V(0, 1, 0), V(0, 1, 1), V(1, 1, 1));
  quad(mesh, V(0, 1, 0), V(0, 0.05f, 0), V(0, 0.05f, 1), V(0, 1, 1));
  Cut cut(mesh, 0.5f);
  EXPECT_EQ(cut.stats.faulty, 2);
  EXPECT_EQ(cut.stats.merges, 1);
  ASSERT_EQ(cut.drawn.size(), 1u);
  EXPECT_EQ(cut.drawn[0].contour.size(), 8u);
  EXPECT_TRUE(Logged("Recovered Segments 2"));
}

// Duplicate removal against the rule applied by brute force: each triangle is compared with every
// kept one, most recently kept first; a repeat goes, a reversed repeat takes the kept one with it.
// Meshes drawn from a few grid points are full of repeats, reversed repeats, degenerate triangles
// and long runs of one bottom height; they go in sorted by height (as the driver gives them) and
// shuffled.
TEST_F(SliceTest, DuplicateRemovalFollowsTheRuleOnEveryPath) {
  auto reference = [](const tri::Tris& in, uint32_t& cancelled) {
    tri::Tris kept;
    std::vector<bool> gone;
    cancelled = 0;
    for (const Tri& t : in) {
      bool duplicate = false;
      for (size_t p = kept.size(); p-- > 0;) {
        if (gone[p] || !slice::compareTriangle(t, kept[p])) continue;
        duplicate = true;
        if (!(t.V1 == kept[p].V1)) {
          gone[p] = true;
          ++cancelled;
        }
        break;
      }
      if (!duplicate) {
        kept.push_back(t);
        gone.push_back(false);
      }
    }
    tri::Tris out;
    for (size_t p = 0; p < kept.size(); ++p) {
      if (!gone[p]) out.push_back(kept[p]);
    }
    return out;
  };
  struct Case {
    int side;      // grid points across
    int heights;   // grid points up: few give long runs of one bottom height
    size_t count;  // triangles
    bool sorted;
  };
  for (const Case& c : {Case{2, 2, 300, true}, Case{3, 3, 500, true}, Case{2, 60, 300, true},
                        Case{3, 200, 800, true}, Case{2, 2, 300, false}, Case{3, 60, 500, false}}) {
    uint32_t seed = 7u * static_cast<uint32_t>(c.side * c.heights) + static_cast<uint32_t>(c.count);
    auto next = [&seed](int n) { return static_cast<int>(((seed = seed * 1103515245u + 12345u) >> 16) % n); };
    auto point = [&] { return V(float(next(c.side)), float(next(c.side)), float(next(c.heights))); };
    tri::Tris mesh;
    for (size_t i = 0; i < c.count; ++i) {
      // Some triangles repeat an earlier one, as it is or reversed.
      if (!mesh.empty() && next(4) == 0) {
        const Tri& t = mesh[static_cast<size_t>(next(static_cast<int>(mesh.size())))];
        mesh.push_back(next(2) ? t : tri::LowestFirst(t.V0, t.V2, t.V1));
        continue;
      }
      // Degenerate ones too (two corners alike), and now and then a triangle that repeats two
      // degenerate ones at once: (a, b, b) and (a, c, c) both count as copies of (a, b, c).
      const Vertex a = point(), b = point();
      if (next(12) == 0) {
        const Vertex low = V(a.X, a.Y, a.Z - 0.5f), c = point();
        for (const Tri& t : {Tri{low, b, b}, Tri{low, c, c}, Tri{low, b, c}}) mesh.push_back(t);
        continue;
      }
      mesh.push_back(tri::LowestFirst(a, b, next(5) == 0 ? b : point()));
    }
    if (c.sorted) {
      slice::SortByZ(mesh);
    } else {
      for (size_t i = mesh.size(); i > 1; --i)
        std::swap(mesh[i - 1], mesh[static_cast<size_t>(next(static_cast<int>(i)))]);
    }
    uint32_t wantCancelled = 0;
    const tri::Tris want = reference(mesh, wantCancelled);
    uint32_t cancelled = 0;
    auto kept = slice::RemoveDuplicate(mesh, &cancelled);
    ASSERT_TRUE(kept.ok());
    mesh.resize(kept.value);
    SCOPED_TRACE(::testing::Message() << "grid " << c.side << " x " << c.heights << ", " << c.count
                                      << " triangles, " << (c.sorted ? "sorted" : "shuffled"));
    EXPECT_GT(wantCancelled, 0u);
    EXPECT_LT(want.size(), c.count);
    EXPECT_EQ(cancelled, wantCancelled);
    EXPECT_TRUE(mesh == want);
  }
}

TEST_F(SliceTest, DuplicatesAreRemoved) {
  Tri t = tri::LowestFirst(V(0, 0, 0), V(1, 0, 1), V(0, 1, 2));
  Tri reversed = tri::LowestFirst(V(0, 0, 0), V(0, 1, 2), V(1, 0, 1));
  Tri flat = {V(5, 5, 0), V(6, 5, 0), V(6, 5, 0)};  // V1 = V2: copies count 4 equal pairs, kept
  Tri other = tri::LowestFirst(V(0, 0, 0), V(1, 0, 1), V(0, 2, 2));
  EXPECT_TRUE(slice::compareTriangle(t, t));
  EXPECT_TRUE(slice::compareTriangle(t, reversed));
  EXPECT_FALSE(slice::compareTriangle(t, other));
  EXPECT_FALSE(slice::compareTriangle(flat, flat));

  // A repeat with the same winding is dropped; a reversed copy takes the kept one with it.
  tri::Tris mesh = {t, other, reversed, flat, other, flat};
  uint32_t cancelled = 99;
  auto kept = slice::RemoveDuplicate(mesh, &cancelled);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept.value, 3u);
  EXPECT_EQ(cancelled, 1u);
  EXPECT_EQ(mesh[0], other);
  EXPECT_EQ(mesh[1], flat);
  EXPECT_EQ(mesh[2], flat);
}

// Bodies exported together touch: the wall they share comes twice, once from each body with opposite
// winding. Whether both copies are split along the same diagonal (an exact reversed pair) or not, and
// whichever body comes first in the file, the layer is the union's outline: solid areas add up to the
// union's area and no hole is drawn.
TEST_F(SliceTest, TouchingBodiesSliceAsTheirUnion) {
  // A box whose faces (bits of `other`: -z, +z, -y, +y, -x, +x) are split along the other diagonal.
  auto boxSplit = [](tri::Tris& m, Vertex lo, Vertex hi, int other) {
    Vertex p[8];
    for (int i = 0; i < 8; ++i) p[i] = V(i & 1 ? hi.X : lo.X, i & 2 ? hi.Y : lo.Y, i & 4 ? hi.Z : lo.Z);
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (int k = 0; k < 6; ++k) {
      const Vertex a = p[faces[k][0]], b = p[faces[k][1]], c = p[faces[k][2]], d = p[faces[k][3]];
      if (other & (1 << k)) {
        m.push_back(tri::LowestFirst(a, b, d));
        m.push_back(tri::LowestFirst(b, c, d));
      } else {
        quad(m, a, b, c, d);
      }
    }
  };
  constexpr int minusX = 1 << 4, plusX = 1 << 5, sides = 0b111100;
  struct Case {
    const char* name;
    int leftSplit, rightSplit;  // the shared wall is the left box's +x and the right box's -x
    bool rightFirst;
  } cases[] = {
      {"same diagonal", 0, 0, false},
      {"same diagonal, right body first", 0, 0, true},
      {"left copy on the other diagonal", plusX, 0, false},
      {"right copy on the other diagonal", 0, minusX, false},
      {"right copy on the other diagonal, right body first", 0, minusX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tri::Tris left, right;
    boxSplit(left, V(0, 0, 0), V(10, 10, 2), c.leftSplit);
    boxSplit(right, V(10, 0, 0), V(20, 10, 2), c.rightSplit);
    tri::Tris mesh = c.rightFirst ? right : left;
    for (const Tri& t : c.rightFirst ? left : right) mesh.push_back(t);
    for (float z : {0.5f, 1.05f, 1.5f}) {
      tri::Tris m = mesh;
      Cut cut(m, z);
      double solid = 0;
      for (const auto& d : cut.drawn) {
        EXPECT_TRUE(d.fill) << "z " << z;
        EXPECT_TRUE(headToTail(d.contour)) << "z " << z;
        solid += std::fabs(area(d.contour));
      }
      EXPECT_NEAR(solid, 200, 1e-3) << "z " << z;
    }
  }

  // A ring of eight 5 mm cubes around an empty middle; with neighbours split along opposite diagonals
  // no shared wall cancels. 200 mm² of solid either way.
  for (bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "ring, walls on opposite diagonals" : "ring, walls cancel");
    tri::Tris ring;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == 1 && j == 1) continue;
        const float x = 5.0f * i, y = 5.0f * j;
        boxSplit(ring, V(x, y, 0), V(x + 5, y + 5, 5), alternate && (i + j) % 2 ? sides : 0);
      }
    }
    for (float z : {0.3f, 2.5f}) {
      tri::Tris m = ring;
      Cut cut(m, z);
      double solid = 0, hole = 0;
      for (const auto& d : cut.drawn) (d.fill ? solid : hole) += std::fabs(area(d.contour));
      EXPECT_NEAR(solid - hole, 200, 1e-3) << "z " << z;
    }
  }
}

TEST_F(SliceTest, SortByZToleratesBrokenCoordinates) {
  tri::Tris mesh;
  for (float z : {3.0f, NAN, 1.0f, -2.0f, NAN, 0.0f})
    mesh.push_back({V(0, 0, z), V(1, 0, z + 1), V(0, 1, z + 1)});
  slice::SortByZ(mesh);
  EXPECT_EQ(mesh[0].V0.Z, -2);
  EXPECT_EQ(mesh[3].V0.Z, 3);
  EXPECT_TRUE(std::isnan(mesh[4].V0.Z) && std::isnan(mesh[5].V0.Z));
  auto kept = slice::RemoveDuplicate(mesh);  // NaN keys are defined too
  EXPECT_EQ(kept.value, 6u);
}

TEST_F(SliceTest, FillDecisionByProbes) {
  // The unit square's sides with triangles whose normals face out (±X/±Y) or in.
  tri::Tris tris = {
      {V(0, 0, 0), V(1, 0, 0), V(0, 0, 1)},  // normal −Y
      {V(0, 0, 0), V(0, 0, 1), V(1, 0, 0)},  // normal +Y
      {V(0, 0, 0), V(0, 1, 0), V(0, 0, 1)},  // normal +X
      {V(0, 0, 0), V(0, 0, 1), V(0, 1, 0)},  // normal −X
  };
  auto square = [](uint32_t bottom, uint32_t right, uint32_t top, uint32_t left) {
    return point::Points{{0, 0, 1, 0, bottom}, {1, 0, 1, 1, right}, {1, 1, 0, 1, top}, {0, 1, 0, 0, left}};
  };
  EXPECT_TRUE(slice::isFilled(tris, square(0, 2, 1, 3)));   // all probes outside
  EXPECT_FALSE(slice::isFilled(tris, square(1, 3, 0, 2)));  // all inside: a hole
  EXPECT_FALSE(slice::isFilled(tris, square(0, 2, 0, 2)));  // two and two: a tie is a hole
  EXPECT_FALSE(slice::isFilled(tris, point::Points{}));
}

TEST_F(SliceTest, ConnectionTests) {
  // Two triangles sharing the edge (1,0,0)–(0,1,1).
  tri::Tris tris = {{V(0, 0, 0), V(1, 0, 0), V(0, 1, 1)}, {V(1, 0, 0), V(1, 1, 1), V(0, 1, 1)}};
  auto c = slice::IsConnected(tris, 0, 1, 0.5f);
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.side, 0);                                          // V0 of the first is off the shared edge
  EXPECT_FALSE(slice::IsConnected(tris, 0, 1, 1.5f).connected);  // the edge does not reach z
  EXPECT_TRUE(slice::IsConnected(tris, 0, 1, 1.0f).connected);   // ends count
  EXPECT_FALSE(slice::IsConnected(tris, 0, 0, 0.5f).connected);
  auto l = slice::looseConnection(tris[0], tris[1], 0.5f);
  EXPECT_TRUE(l.second);
  EXPECT_FALSE(slice::looseConnection(tris[0], Tri{V(9, 9, 9), V(8, 9, 9), V(9, 8, 9)}, 0.5f).second);
  EXPECT_EQ(slice::closestPoint(tris[0], Tri{V(0, 0, 0), V(5, 5, 5), V(6, 6, 6)}, 0, 0, 10), 999999999.0f);
}

TEST_F(SliceTest, LayerWindow) {
  tri::Tris mesh;
  for (int i = 0; i < 10; ++i) {
    float b = static_cast<float>(i);
    mesh.push_back({V(0, 0, b), V(1, 0, b + 1.5f), V(0, 1, b + 0.5f)});
  }
  EXPECT_EQ(slice::SameHeight(mesh, 0, 0, 0), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(slice::SameHeight(tri::Tris{}, 3, 0, 0), (std::pair<uint32_t, uint32_t>{0, 0}));
  // Walking up, the window always holds every triangle the plane can cut.
  std::pair<uint32_t, uint32_t> w{0, 0};
  for (float z = 0.25f; z < 12; z += 0.5f) {
    w = slice::SameHeight(mesh, z, w.first, w.second);
    for (uint32_t i = 0; i < mesh.size(); ++i) {
      if (mesh[i].IsCuttable(z) && mesh[i].V0.Z < z) {
        EXPECT_TRUE(i >= w.first && i <= w.second) << "z=" << z << " i=" << i;
      }
    }
  }
}

TEST_F(SliceTest, EmptyMeshSlicesToEmptyLayers) {
  tri::Tris mesh;
  int calls = 0;
  for (float z : {0.025f, 1.0f}) {
    auto [s, e] = slice::SameHeight(mesh, z, 0, 0);
    auto st = slice::SliceLayer(
        mesh, [&](point::Points&&, bool) { ++calls; }, 1, z, s, e);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value.loops, 0);
  }
  EXPECT_EQ(calls, 0);
  // A window beyond the end of the list is clamped, not read.
  tri::Tris one = {{V(0, 0, 0), V(1, 0, 1), V(0, 1, 1)}};
  auto st = slice::SliceLayer(
      one, [&](point::Points&&, bool) { ++calls; }, 1, 0.5f, 0, 99);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value.faulty, 1);
}

// A torus of 40,000 triangles cut at many heights: every layer closes into an outer solid and an
// inner hole, and the enclosed area matches the annulus 4πR·√(r² − h²) within 0.5 %.
TEST_F(SliceTest, TorusCrossSections) {
  const float R = 20, r = 8, cz = 10;
  const int rings = 200, sides = 100;
  std::vector<Vertex> v;
  for (int i = 0; i < rings; ++i) {
    double u = 2 * M_PI * i / rings;
    for (int j = 0; j < sides; ++j) {
      double a = 2 * M_PI * (j + 0.5) / sides;
      double w = R + r * std::cos(a);
      v.push_back(V(static_cast<float>(w * std::cos(u)), static_cast<float>(w * std::sin(u)),
                    static_cast<float>(cz + r * std::sin(a))));
    }
  }
  auto at = [&](int i, int j) { return v[(i % rings) * sides + (j % sides)]; };
  tri::Tris mesh;
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < sides; ++j) quad(mesh, at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
  }
  ASSERT_EQ(mesh.size(), 40000u);
  slice::SortByZ(mesh);
  auto kept = slice::RemoveDuplicate(mesh);
  ASSERT_EQ(kept.value, 40000u);

  const float topZ = cz + r * static_cast<float>(std::cos(M_PI / sides));  // highest vertex ring
  std::pair<uint32_t, uint32_t> w{0, 0};
  int measured = 0;
  for (float z = cz - r + 0.05f; z <= cz + r; z += 0.1f) {
    w = slice::SameHeight(mesh, z, w.first, w.second);
    std::vector<Drawn> drawn;
    auto st = slice::SliceLayer(
        mesh,
        [&](point::Points&& c, bool fill) {
          drawn.push_back({std::move(c), fill});
        },
        1, z, w.first, w.second);
    ASSERT_TRUE(st.ok());
    if (z <= 2 * cz - topZ || z >= topZ) continue;  // above the top ring: nothing to cut
    EXPECT_EQ(st.value.faulty, 0) << "z=" << z;
    EXPECT_EQ(st.value.nonPerfect, 0) << "z=" << z;
    ASSERT_EQ(drawn.size(), 2u) << "z=" << z;
    double solid = 0, hole = 0;
    for (const auto& d : drawn) {
      EXPECT_TRUE(headToTail(d.contour, 1e-4f)) << "z=" << z;
      (d.fill ? solid : hole) += std::fabs(area(d.contour));
    }
    EXPECT_GT(solid, hole);
    double h = z - cz;
    if (std::fabs(h) > 0.8 * r) continue;  // near the top the facets depart from the circle
    double expect = 4 * M_PI * R * std::sqrt(r * r - h * h);
    EXPECT_NEAR((solid - hole) / expect, 1.0, 0.005) << "z=" << z;
    ++measured;
  }
  EXPECT_GT(measured, 100);
}
