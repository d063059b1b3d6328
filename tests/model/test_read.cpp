// The one reading of a model (model::Read) against the reader steps it stands in for: the same
// triangles as Load and Parse, the same bounds as Info, and the refusals the job made before slicing.
#include "model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "format/obj/obj.h"
#include "format/stl/stl.h"
#include "tests/format/mesh_files.h"

using namespace qv::format;
using qv::format::tri::Tri;
using qv::format::tri::V;
using qv::testing::BinarySTL;
using qv::testing::WriteFile;

namespace {

// Triangles and bounds as the reader steps give them: Load + Parse, and Info on a fresh record.
struct Stepwise {
  tri::Tris tris;
  qv::base::Boundries bounds;
};

template <class Record>
Stepwise stepwise(const std::string& file) {
  Options o;
  o.File = file;
  o.Thickness = 50;
  Stepwise s;
  {
    Record r(o);
    EXPECT_FALSE(r.Load(file, 50, 50));
    EXPECT_FALSE(r.Parse(0, 0));
    r.FileClose();
    s.tris = r.Tris;
  }
  Options m;
  m.File = file;
  m.Thickness = 50;
  s.bounds = *Record(m).Info();
  return s;
}

bool sameBounds(const qv::base::Boundries& a, const qv::base::Boundries& b) {
  return a.Xmin == b.Xmin && a.Xmax == b.Xmax && a.Ymin == b.Ymin && a.Ymax == b.Ymax && a.Zmin == b.Zmin &&
         a.Zmax == b.Zmax;
}

}  // namespace

// Files whose bounds are not simply those of their triangles: ASCII numbers that round differently in
// 32 and 64 bits, vertex lines beyond a facet's third, OBJ vertices no face uses.
TEST(ModelRead, SameTrianglesAndBoundsAsTheReaderSteps) {
  qv::testing::CleanLog();
  qv::testing::ScratchDir dir;
  const std::vector<Tri> facets = {{V(-1, 2, 0.5f), V(3, 4, 1.5f), V(0, 0, 10.5f)},
                                   {V(0.1f, 0.2f, 0.3f), V(7, 1, 2), V(2, 9, 4)}};
  struct Case {
    const char* name;
    const char* type;
    std::string bytes;
  } cases[] = {
      {"binary STL", "stl", BinarySTL(facets)},
      {"binary STL with a solid header", "stl", BinarySTL(facets, "solid but binary")},
      {"ASCII STL", "stl", qv::testing::AsciiSTL(facets)},
      {"ASCII STL, numbers at a 32-bit rounding edge", "stl",
       "solid x\nfacet normal 0 0 0\nouter loop\nvertex 0.1000000000000000055511151231257827 "
       "16777217.0000000001 1.00000005960464477539062\nvertex 1 0 0\nvertex 0 1 3\nendloop\nendfacet\n"
       "endsolid\n"},
      {"ASCII STL, a fourth vertex line and one of five fields", "stl",
       "solid x\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 1\nvertex 5 5 5\nvertex 9 9 9 9\n"
       "endloop\n"},
      {"OBJ with a vertex no face uses", "obj", "v 0 0 0\nv 1 0 0\nv 0 1 1\nv 40 -3 8\nf 1 2 3\n"},
      {"OBJ with a mark, comments and relative references", "obj",
       "\xEF\xBB\xBFv 0 0 0 # origin\nv 2 0 0\nv 0 2 2\nv 2 2 2\nf -4 -3 -2 -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = WriteFile(dir.File(std::string("m.") + c.type), c.bytes);
    const Stepwise want = std::string(c.type) == "stl" ? stepwise<stl::STL>(file) : stepwise<obj::OBJ>(file);
    auto got = qv::model::Read(file, c.type);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.Triangles, want.tris);
    EXPECT_TRUE(sameBounds(got.value.Bounds, want.bounds));
  }
}

// What cannot be sliced is refused by the reading, with a message naming the file and the cause.
TEST(ModelRead, Refusals) {
  qv::testing::CleanLog();
  qv::testing::ScratchDir dir;
  const std::vector<Tri> facets(3, Tri{V(0, 0, 0), V(1, 0, 1), V(0, 1, 2)});
  std::vector<Tri> nan = facets;
  nan[1].V1.Y = NAN;
  nan[2].V2.X = INFINITY;
  const std::string whole = BinarySTL(facets);
  struct Case {
    const char* name;
    const char* type;
    const char* bytes;  // nullptr: no file
    std::string data;
    std::string says;
  } cases[] = {
      {"missing", "stl", nullptr, "", "cannot read the model: "},
      {"empty", "stl", "", "", " is empty"},
      {"shorter than the header", "stl", "x", std::string(60, 'x'),
       "is truncated: 60 bytes, shorter than its 84-byte header"},
      {"fewer records than announced", "stl", "x", whole.substr(0, whole.size() - 7),
       "is truncated: its header announces 3 triangles (234 bytes) but the file has 227 bytes"},
      {"more bytes than announced", "stl", "x", whole + "xx", "is damaged: its header announces 3 triangles"},
      {"coordinates that are not numbers", "stl", "x", BinarySTL(nan),
       "is damaged: triangle 2 holds coordinates that are not numbers (2 such triangles in all)"},
      {"ASCII vertex that is not finite", "stl", "x", "solid x\nouter loop\nvertex 0 0 0\nvertex nan 0 2\n",
       "STL line 4: the vertex coordinate \"nan\" is not finite"},
      {"OBJ face naming a missing vertex", "obj", "x", "v 0 0 0\nv 1 0 0\nv 0 1 1\nf 1 2 9\n",
       "OBJ line 4: face reference 9 names no vertex"},
      {"unknown type", "png", "x", "anything", "File type is not defined: \"png\" (stl or obj)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(std::string("r.") + c.type);
    std::filesystem::remove(file);
    if (c.bytes) WriteFile(file, c.data);
    auto got = qv::model::Read(file, c.type);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err.message().find(c.says), std::string::npos) << got.err.message();
  }
  // A folder is not a model.
  auto folder = qv::model::Read(dir.File(""), "stl");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.err.message().find("not a regular file"), std::string::npos) << folder.err.message();
}

// A binary file of many blocks is decoded in stretches on several threads: the triangles, the bounds
// (to the bit: of two equal zeros the first one read stays) and the first damaged triangle must be
// those of reading the records one after the other.
TEST(ModelRead, ManyBlocksReadInStretchesAsInOrder) {
  qv::testing::CleanLog();
  qv::testing::ScratchDir dir;
  std::vector<Tri> facets(120000);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return 1 + static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) * 99;  // 1 … 100
  };
  for (Tri& t : facets)
    for (tri::Vertex* v : {&t.V0, &t.V1, &t.V2}) *v = V(next(), next(), next());
  facets[5].V0.X = 0.0f;  // the lowest X: +0 first, −0 far later
  facets[90000].V1.X = -0.0f;
  facets[7].V2.Y = -0.0f;  // the lowest Y: −0 first, +0 far later
  facets[100000].V0.Y = 0.0f;
  const std::string file = WriteFile(dir.File("many.stl"), BinarySTL(facets));
  const Stepwise want = stepwise<stl::STL>(file);
  auto got = qv::model::Read(file, "stl");
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.Triangles, want.tris);
  EXPECT_EQ(std::memcmp(&got.value.Bounds, &want.bounds, sizeof want.bounds), 0);
  EXPECT_FALSE(std::signbit(got.value.Bounds.Xmin));
  EXPECT_TRUE(std::signbit(got.value.Bounds.Ymin));

  facets[110000].V2.Z = NAN;  // three damaged triangles; the message names the first in the file
  facets[70000].V0.X = INFINITY;
  facets[70001].V1.Y = NAN;
  WriteFile(file, BinarySTL(facets));
  auto bad = qv::model::Read(file, "stl");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err.message().find(
                "triangle 70001 holds coordinates that are not numbers (3 such triangles in all)"),
            std::string::npos)
      << bad.err.message();
}
