#include <gtest/gtest.h>

#include <cmath>

#include "../mesh_files.h"
#include "format/obj/obj.h"

using namespace qv::format;
using qv::format::tri::Tri;
using qv::format::tri::V;
using qv::testing::Logged;
using qv::testing::WriteFile;

namespace {

class OBJTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::CleanLog(); }

  qv::Error parse(const std::string& text) {
    std::string path = WriteFile(dir.File("m.obj"), text);
    if (qv::Error e = o.Load(path, 50, 50)) return e;
    qv::Error e = o.Parse(0, 0);
    o.FileClose();
    return e;
  }

  qv::testing::ScratchDir dir;
  Options opts;
  obj::OBJ o{opts};
};

const char* threeVertices = "v 0 0 0\nv 1 0 1\nv 0 1 2\n";
const Tri oneTriangle = {V(0, 0, 0), V(1, 0, 1), V(0, 1, 2)};

}  // namespace

TEST_F(OBJTest, FaceReferenceForms) {
  for (const char* face : {"f 1 2 3", "f 1/1/1 2/2/2 3/3/3", "f 1//1 2//2 3//3", "f 1/4 2/5 3/6",
                           "f -3 -2 -1", "f 1 -2 3", "\tf   1 2 3  ", "f 1 2 3 # a comment"}) {
    ASSERT_TRUE(parse(std::string(threeVertices) + face + "\n").ok()) << face;
    ASSERT_EQ(o.Tris.size(), 1u) << face;
    EXPECT_EQ(o.Tris[0], oneTriangle) << face;
    EXPECT_EQ(o.triCount, 1u);
  }
  EXPECT_TRUE(Logged("Start Reading ASCII OBJ File"));
  EXPECT_TRUE(Logged("Finish Reading OBJ File"));
}

TEST_F(OBJTest, RelativeReferencesCountFromTheVerticesReadSoFar) {
  ASSERT_TRUE(parse("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 0 0 5\nv 1 0 5\nv 0 1 5\nf -3 -2 -1\n").ok());
  ASSERT_EQ(o.Tris.size(), 2u);
  EXPECT_EQ(o.Tris[1], (Tri{V(0, 1, 5), V(0, 0, 5), V(1, 0, 5)}));  // equal Z: P2 leads
}

TEST_F(OBJTest, PolygonsBecomeFans) {
  // A unit square as a quad and a regular-ish pentagon: every part of their area is kept.
  ASSERT_TRUE(parse("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"
                    "v 0 0 1\nv 2 0 1\nv 3 1 1\nv 1 3 1\nv -1 1 1\nf 5/1 6/1 7/1 8/1 9/1\n")
                  .ok());
  ASSERT_EQ(o.Tris.size(), 5u);
  // Fan (1,2,3), (1,3,4), then (5,6,7), (5,7,8), (5,8,9), each rotated with equal Z: (P2, P0, P1).
  auto expectTri = [&](size_t i, tri::Vertex a, tri::Vertex b, tri::Vertex c) {
    EXPECT_EQ(o.Tris[i], (Tri{c, a, b})) << i;
  };
  expectTri(0, V(0, 0, 0), V(1, 0, 0), V(1, 1, 0));
  expectTri(1, V(0, 0, 0), V(1, 1, 0), V(0, 1, 0));
  expectTri(2, V(0, 0, 1), V(2, 0, 1), V(3, 1, 1));
  expectTri(3, V(0, 0, 1), V(3, 1, 1), V(1, 3, 1));
  expectTri(4, V(0, 0, 1), V(1, 3, 1), V(-1, 1, 1));
  // Area check: the fan covers the polygons exactly (shoelace vs. sum of triangle areas).
  auto area = [](const Tri& t) {
    return 0.5f * std::fabs((t.V1.X - t.V0.X) * (t.V2.Y - t.V0.Y) - (t.V2.X - t.V0.X) * (t.V1.Y - t.V0.Y));
  };
  EXPECT_FLOAT_EQ(area(o.Tris[0]) + area(o.Tris[1]), 1.0f);
  EXPECT_FLOAT_EQ(area(o.Tris[2]) + area(o.Tris[3]) + area(o.Tris[4]), 7.0f);
}

TEST_F(OBJTest, BadStatementsFailNamingTheLine) {
  struct Case {
    std::string text;
    const char* expect;
  } cases[] = {
      {"f 1 2 3\nv 0 0 0\n", "line 1"},                       // face before any vertex
      {std::string(threeVertices) + "f 1 2 4\n", "line 4"},   // beyond the last vertex
      {std::string(threeVertices) + "f 0 1 2\n", "line 4"},   // 0 is no vertex
      {std::string(threeVertices) + "f -4 1 2\n", "line 4"},  // before the first vertex
      {std::string(threeVertices) + "f 1 2\n", "line 4"},     // too few references
      {std::string(threeVertices) + "f a b c\n", "line 4"},   // not numbers
      {std::string(threeVertices) + "f 1 2 99999999999999999999\n", "line 4"},
      {"v 1 2\n", "line 1"},  // too few coordinates
      {"# header\nv 1 2 # three\n", "line 2"},
      // A coordinate that is not a finite number would cut a wedge out of every layer it reaches.
      {"v 0 0 0\nv 1 0 0\nv nan 0 2\nf 1 2 3\n", "line 3: the vertex coordinate \"nan\" is not finite"},
      {"v 0 0 0\nv 1 -INF 0\n", "line 2: the vertex coordinate \"-INF\" is not finite"},
      {"v 0 0 1e39\n", "line 1: the vertex coordinate \"1e39\" is not finite"},
  };
  for (const auto& c : cases) {
    qv::Error e = parse(c.text);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
    EXPECT_TRUE(o.Tris.empty());
    EXPECT_EQ(o.triCount, 0u);
  }
}

TEST_F(OBJTest, OnlyPositionsAndFacesCount) {
  std::string text =
      "# v 9 9 9 and f 1 2 3 inside a comment\n"
      "o v\ng f\nusemtl f\nmtllib x.mtl\ns 1\n"
      "v 0 0 0 1.0\nvn 0 0 1\nvt 0.5 0.5\nv 1 0 1 0.2 0.3 0.4\nv 0 1 2\n"
      "l 1 2\nf 1 2 3";  // the last line has no line feed
  ASSERT_TRUE(parse(text).ok());
  ASSERT_EQ(o.Tris.size(), 1u);
  EXPECT_EQ(o.Tris[0], oneTriangle);
}

// A UTF-8 byte-order mark before the first line is not part of it: the first vertex is read and every
// index keeps its vertex, for reading and measuring alike.
TEST_F(OBJTest, ByteOrderMarkIsSkipped) {
  opts.Thickness = 100;
  ASSERT_TRUE(parse("\xEF\xBB\xBF" + std::string(threeVertices) + "f 1 2 3\n").ok());
  opts.File = dir.File("m.obj");
  ASSERT_EQ(o.Tris.size(), 1u);
  EXPECT_EQ(o.Tris[0], oneTriangle);
  auto b = o.Info();
  EXPECT_EQ(b->Zmin, 0);
  EXPECT_EQ(b->Zmax, 2);
  EXPECT_EQ(o.Results.LayerCount, 20);
}

TEST_F(OBJTest, VeryLongLinesDoNotEndReading) {
  std::string text = "# " + std::string(200000, 'x') + "\n" + threeVertices + "f 1 2 3\n";
  ASSERT_TRUE(parse(text).ok());
  EXPECT_EQ(o.Tris.size(), 1u);
}

TEST_F(OBJTest, InfoMeasuresEveryVertexThatIsRead) {
  opts.Thickness = 100;
  opts.XRes = 50;
  // Vertex weights and colours, and a last line without a line feed, all count for the bounds.
  opts.File = WriteFile(dir.File("i.obj"),
                        "v -1 0 0.5\nvn 0 0 100\nv 2 3 1.0 1.0\nv 0 -4 0 0.1 0.2 0.3\n# v 0 0 99\nv 5 0 2.5");
  auto b = o.Info();
  ASSERT_TRUE(b);
  EXPECT_EQ(b, o.Results.Boundry);
  EXPECT_EQ(b->Xmin, -1);
  EXPECT_EQ(b->Xmax, 5);
  EXPECT_EQ(b->Ymin, -4);
  EXPECT_EQ(b->Ymax, 3);
  EXPECT_EQ(b->Zmin, 0);
  EXPECT_EQ(b->Zmax, 2.5f);
  EXPECT_EQ(o.Results.LayerCount, 25);
  EXPECT_EQ(o.Results.XPixelSize, 0.05);

  opts.File = dir.File("missing.obj");
  b = o.Info();
  EXPECT_EQ(b->Zmin, 999999);
  EXPECT_TRUE(Logged("OBJ Problem"));
  EXPECT_FALSE(o.Load(opts.File, 1, 1).ok());

  qv::testing::CleanLog();
  opts.File = WriteFile(dir.File("inf.obj"), "v 0 0 0\nv 0 0 inf\n");
  o.Info();
  EXPECT_EQ(o.Results.LayerCount, 0);
  EXPECT_TRUE(Logged("not finite"));
}
