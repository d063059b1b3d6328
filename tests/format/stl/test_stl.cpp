#include <gtest/gtest.h>

#include <cmath>

#include "../mesh_files.h"
#include "format/stl/stl.h"

using namespace qv::format;
using qv::format::tri::Tri;
using qv::format::tri::V;
using qv::testing::BinarySTL;
using qv::testing::Logged;
using qv::testing::WriteFile;

namespace {

class STLTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::CleanLog(); }

  // Loads and parses path with a fresh record; returns the parse error.
  qv::Error parse(stl::STL& s, const std::string& path) {
    if (qv::Error e = s.Load(path, 50, 50)) return e;
    qv::Error e = s.Parse(0, 0);
    s.FileClose();
    return e;
  }

  qv::testing::ScratchDir dir;
  Options opts;
};

// A 5,000-byte file starting "solid" whose other bytes are 7-bit, except one byte 0xC3 at offset.
std::string solidWithHighByte(int64_t offset, size_t size = 5000) {
  std::string s = "solid";
  s.resize(size, 'a');
  if (offset >= 0) s[static_cast<size_t>(offset)] = static_cast<char>(0xC3);
  return s;
}

const Tri cubeFacet = {V(0, 0, 1), V(1, 0, 0), V(0, 1, 2)};
const Tri sevenBitFacet = {V(0, 0, 0), V(2, 0, 0), V(0, 2, 2)};  // floats without a byte >= 0x80

}  // namespace

TEST_F(STLTest, BinaryOrAsciiDecision) {
  struct Case {
    std::string bytes;
    bool binary;
    const char* why;
  } cases[] = {
      {solidWithHighByte(1005), true, "high byte at the first sampled offset"},
      {solidWithHighByte(4100), true, "high byte at the last sampled offset"},
      {solidWithHighByte(1004), false, "high byte before the sample window"},
      {solidWithHighByte(4101), false, "high byte after the sample window"},
      {solidWithHighByte(-1, 900), false, "short all-7-bit sample"},
      {solidWithHighByte(100, 600), true, "short sample is checked whole"},
      {"solix" + std::string(100, 'a'), true, "no \"solid\""},
      {"sol", true, "shorter than five bytes"},
      // ASCII files as editors and exporters write them; a binary file is known by its size first.
      {"SOLID X\nfacet normal 0 0 1\n", false, "\"SOLID\" in capitals"},
      {"\xEF\xBB\xBFsolid x\nfacet normal 0 0 1\n", false, "a byte-order mark"},
      {"\n\r\n \tSolid x\nfacet normal 0 0 1\n", false, "blank lines and white space"},
      {BinarySTL({sevenBitFacet, sevenBitFacet}, "solid part"), true,
       "\"solid\" header and no high byte, the size of its records"},
      {BinarySTL({sevenBitFacet, sevenBitFacet}, "solid part").substr(0, 183), false,
       "the same one byte short: the size says nothing"},
  };
  for (const auto& c : cases) {
    std::string path = WriteFile(dir.File("d.stl"), c.bytes);
    Reader r;
    ASSERT_TRUE(r.Open(path).ok());
    EXPECT_EQ(stl::isBinary(r), c.binary) << c.why;
  }
}

TEST_F(STLTest, BinaryFileWithSolidHeaderIsReadAsBinary) {
  std::vector<Tri> facets(30, cubeFacet);  // 30 records: enough bytes for the sample window
  std::string bytes = BinarySTL(facets, "solid exported by a tool");
  bytes[1500] = static_cast<char>(0x80 | bytes[1500]);  // a float byte with its high bit set
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("b.stl"), bytes)).ok());
  EXPECT_EQ(s.triCount, 30u);
  EXPECT_TRUE(Logged("Start Reading Binary STL File"));
}

TEST_F(STLTest, BinaryReadingRotatesAndLogs) {
  std::vector<Tri> facets = {
      {V(0, 0, 1), V(1, 0, 0), V(0, 1, 2)},  // P1 lowest
      {V(0, 0, 5), V(1, 0, 6), V(0, 1, 7)},  // P0 lowest
  };
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("b.stl"), BinarySTL(facets))).ok());
  ASSERT_EQ(s.Tris.size(), 2u);
  EXPECT_EQ(s.triCount, 2u);
  EXPECT_EQ(s.Tris[0], (Tri{V(1, 0, 0), V(0, 1, 2), V(0, 0, 1)}));
  EXPECT_EQ(s.Tris[1], facets[1]);
  EXPECT_EQ(s.Results.XPixelSize, 0.05);
  for (const char* line :
       {"Start Preparing Memory Structure", "Start Reading Binary STL File", "Finish Reading STL File"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  // A second Parse starts from an empty list.
  ASSERT_TRUE(parse(s, WriteFile(dir.File("b.stl"), BinarySTL(facets))).ok());
  EXPECT_EQ(s.Tris.size(), 2u);
}

TEST_F(STLTest, AsciiReadingRotatesEachFacet) {
  std::vector<Tri> facets = {
      {V(1, 0, 1), V(2, 0, 1), V(3, 0, 1)},
      {V(1, 0, 0), V(2, 0, 1), V(3, 0, 1)},
      {V(1, 0, 1), V(2, 0, 0), V(3, 0, 1)},
      {V(1, 0, 1), V(2, 0, 1), V(3, 0, 0)},
  };
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("a.stl"), qv::testing::AsciiSTL(facets))).ok());
  ASSERT_EQ(s.Tris.size(), 4u);
  EXPECT_EQ(s.triCount, 4u);
  const auto& f = facets;
  EXPECT_EQ(s.Tris[0], (Tri{f[0].V2, f[0].V0, f[0].V1}));
  EXPECT_EQ(s.Tris[1], f[1]);
  EXPECT_EQ(s.Tris[2], (Tri{f[2].V1, f[2].V2, f[2].V0}));
  EXPECT_EQ(s.Tris[3], (Tri{f[3].V2, f[3].V0, f[3].V1}));
  EXPECT_TRUE(Logged("Start Reading ASCII STL File"));
  EXPECT_TRUE(Logged("Finish Reading STL File"));
}

TEST_F(STLTest, AsciiWithoutFinalLineFeed) {
  std::string text = qv::testing::AsciiSTL({cubeFacet});
  text.pop_back();  // "endsolid test" without its line feed: nothing is lost
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("a.stl"), text)).ok());
  ASSERT_EQ(s.Tris.size(), 1u);
  EXPECT_EQ(s.Tris[0], (Tri{V(1, 0, 0), V(0, 1, 2), V(0, 0, 1)}));

  // Cut off right after the third vertex line without its line feed: that vertex is lost.
  std::string cut = "solid x\nfacet normal 0 0 0\nouter loop\nvertex 0 0 1\nvertex 1 0 0\nvertex 0 1 2";
  ASSERT_TRUE(parse(s, WriteFile(dir.File("cut.stl"), cut)).ok());
  ASSERT_EQ(s.Tris.size(), 1u);
  EXPECT_EQ(s.Tris[0], Tri{});
}

TEST_F(STLTest, AsciiOddLines) {
  // Extra vertices rewrite the slot from P0, P1 and the newest; malformed numbers read as 0; lines
  // that are not exactly "vertex x y z" are ignored; CRLF line ends work.
  std::string text =
      "solid x\r\n outer loop\r\n vertex 0 0 5\r\n vertex 1 0 5\r\n vertex 0 1 5\r\n vertex 9 9 9\r\n"
      " vertex 1 2\r\n endloop\r\n outer loop\r\n vertex abc 0 1\r\n vertex 1 0 1\r\n vertex 0 1 0\r\n"
      "endsolid\r\n";
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("a.stl"), text)).ok());
  ASSERT_EQ(s.Tris.size(), 2u);
  EXPECT_EQ(s.Tris[0], (Tri{V(1, 0, 5), V(9, 9, 9), V(0, 0, 5)}));  // P0, P1 tie: P1 leads
  EXPECT_EQ(s.Tris[1], (Tri{V(0, 1, 0), V(0, 0, 1), V(1, 0, 1)}));
}

// Keywords are read without regard to case: older CAD exporters write them in capitals. Reading and
// measuring give the same facets and bounds as for the lower-case file.
TEST_F(STLTest, AsciiKeywordsInAnyCase) {
  const std::string lower =
      "solid part\nfacet normal 0 0 1\nouter loop\nvertex 0 0 1\nvertex 4 0 2\nvertex 0 3 5\nendloop\n"
      "endfacet\nendsolid part\n";
  const std::string capitals =
      "SOLID PART\nFACET NORMAL 0 0 1\nOUTER LOOP\nVERTEX 0 0 1\nVERTEX 4 0 2\nVERTEX 0 3 5\nENDLOOP\n"
      "ENDFACET\nENDSOLID PART\n";
  const std::string mixed =
      "Solid part\n Facet Normal 0 0 1\n  Outer Loop\n   Vertex 0 0 1\n   Vertex 4 0 2\n   VerTex 0 3 5\n"
      "  EndLoop\n EndFacet\nEndSolid part\n";
  opts.Thickness = 100;
  for (const std::string& text : {lower, capitals, mixed}) {
    SCOPED_TRACE(text.substr(0, 10));
    stl::STL s(opts);
    const std::string path = WriteFile(dir.File("case.stl"), text);
    ASSERT_TRUE(parse(s, path).ok());
    ASSERT_EQ(s.Tris.size(), 1u);
    EXPECT_EQ(s.Tris[0], (Tri{V(0, 0, 1), V(4, 0, 2), V(0, 3, 5)}));
    opts.File = path;
    stl::STL measured(opts);
    auto b = measured.Info();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Xmax, 4);
    EXPECT_EQ(b->Ymax, 3);
    EXPECT_EQ(b->Zmin, 1);
    EXPECT_EQ(b->Zmax, 5);
    EXPECT_EQ(measured.Results.LayerCount, 40);
  }
}

TEST_F(STLTest, InfoMeasuresBoundsAndLayerCount) {
  std::vector<Tri> facets = {{V(-1, 2, 0.5f), V(3, 4, 1.5f), V(0, 0, 10.5f)}};
  opts.Thickness = 50;
  opts.XRes = opts.YRes = 100;
  struct Case {
    const char* name;
    std::string bytes;
  } files[] = {{"b.stl", BinarySTL(facets)}, {"a.stl", qv::testing::AsciiSTL(facets)}};
  for (const auto& f : files) {
    opts.File = WriteFile(dir.File(f.name), f.bytes);
    stl::STL s(opts);
    auto b = s.Info();
    ASSERT_TRUE(b);
    EXPECT_EQ(b, s.Results.Boundry);
    EXPECT_EQ(b->Xmin, -1);
    EXPECT_EQ(b->Xmax, 3);
    EXPECT_EQ(b->Ymin, 0);
    EXPECT_EQ(b->Ymax, 4);
    EXPECT_EQ(b->Zmin, 0.5f);
    EXPECT_EQ(b->Zmax, 10.5f);
    EXPECT_EQ(s.Results.LayerCount, 200) << f.name;
    EXPECT_EQ(s.Results.XPixelSize, 0.1);
  }
}

TEST_F(STLTest, InfoBinarySizeCheck) {
  std::vector<Tri> facets(2, cubeFacet);
  std::string bytes = BinarySTL(facets);
  ASSERT_EQ(bytes.size(), 184u);
  opts.Thickness = 50;
  opts.File = WriteFile(dir.File("ok.stl"), bytes);
  stl::STL s(opts);
  EXPECT_EQ(s.Info()->Zmax, 2);
  EXPECT_FALSE(Logged("File is not binary STL file"));

  s.Results.LayerCount = 0;
  opts.File = WriteFile(dir.File("short.stl"), bytes.substr(0, 183));
  auto b = s.Info();
  EXPECT_TRUE(Logged("File is not binary STL file"));
  EXPECT_EQ(b->Zmin, 999999);
  EXPECT_EQ(b->Zmax, -999999);
  EXPECT_LT(s.Results.LayerCount, 0);  // sentinel bounds: no layers
}

TEST_F(STLTest, InfoOfUnreadableFile) {
  opts.File = dir.File("missing.stl");
  stl::STL s(opts);
  s.Results.LayerCount = 42;
  auto b = s.Info();
  EXPECT_EQ(b->Xmin, 999999);
  EXPECT_EQ(s.Results.LayerCount, 42);
  EXPECT_TRUE(Logged("STL Problem"));
  EXPECT_TRUE(Logged("missing.stl"));
  EXPECT_FALSE(s.Load(opts.File, 50, 50).ok());
  EXPECT_EQ(s.FilePath(), opts.File);
}

TEST_F(STLTest, TruncatedBinaryKeepsCompleteRecords) {
  std::vector<Tri> facets = {cubeFacet, {V(0, 0, 0), V(1, 0, 1), V(0, 1, 1)}, cubeFacet};
  std::string bytes = BinarySTL(facets, "binary", 1000);
  bytes.resize(bytes.size() - 20);  // the third record is cut
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("t.stl"), bytes)).ok());
  ASSERT_EQ(s.Tris.size(), 2u);
  EXPECT_EQ(s.triCount, 2u);
  EXPECT_EQ(s.Tris[1], facets[1]);
  EXPECT_TRUE(Logged("STL file is truncated: 2 of 1000 triangles"));
}

TEST_F(STLTest, CorruptCountDoesNotAllocateFromTheHeader) {
  // A count of four billion over a one-record file: reading must reserve from the file's size.
  std::string bytes = BinarySTL({cubeFacet}, "binary", 0xFFFFFFFF);
  stl::STL s(opts);
  ASSERT_TRUE(parse(s, WriteFile(dir.File("c.stl"), bytes)).ok());
  EXPECT_EQ(s.Tris.size(), 1u);
  EXPECT_LT(s.Tris.capacity(), 16u);
  EXPECT_TRUE(Logged("truncated"));
}

TEST_F(STLTest, TooShortForAHeader) {
  for (std::string bytes : {std::string(""), std::string(40, 'x'), std::string(82, 'x')}) {
    qv::testing::CleanLog();
    stl::STL s(opts);
    EXPECT_TRUE(parse(s, WriteFile(dir.File("h.stl"), bytes)).ok());
    EXPECT_TRUE(s.Tris.empty());
    EXPECT_TRUE(Logged("truncated")) << bytes.size();
  }
}

TEST_F(STLTest, VertexOutsideFacetFailsTheParse) {
  stl::STL s(opts);
  qv::Error e = parse(s, WriteFile(dir.File("v.stl"), "solid x\n  vertex 1 2 3\nouter loop\n"));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("line 2"), std::string::npos) << e.message();
  EXPECT_TRUE(s.Tris.empty());
  EXPECT_FALSE(s.Parse(0, 0).ok()) << "parse without a loaded file";
}

TEST_F(STLTest, NonFiniteCoordinates) {
  opts.Thickness = 50;
  std::vector<Tri> facets = {cubeFacet, {V(0, 0, 0), V(1, 0, INFINITY), V(0, 1, 1)}};
  opts.File = WriteFile(dir.File("inf.stl"), BinarySTL(facets));
  stl::STL s(opts);
  s.Info();
  EXPECT_EQ(s.Results.LayerCount, 0);
  EXPECT_TRUE(Logged("not finite"));

  // Reading fails on the first coordinate that is not a finite number, naming the file (and the line
  // of an ASCII file): such a vertex would cut a wedge out of every layer it reaches.
  facets[1].V1.Z = NAN;
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } bad[] = {
      {"binary", BinarySTL(facets), "triangle 2 holds coordinates that are not finite numbers"},
      {"ASCII nan", "solid x\nouter loop\nvertex 0 0 0\nvertex nan 0 2\nvertex 0 1 0\n",
       "STL line 4: the vertex coordinate \"nan\" is not finite"},
      {"ASCII -inf", "solid x\nouter loop\nvertex 0 0 0\nvertex 1 0 1\nvertex 0 -inf 0\n",
       "STL line 5: the vertex coordinate \"-inf\" is not finite"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string path = opts.File = WriteFile(dir.File("bad.stl"), c.bytes);
    qv::Error e = parse(s, path);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
    EXPECT_TRUE(s.Tris.empty());
  }

  // An ASCII number too large for 32 bits reads as infinity and is reported the same way.
  qv::testing::CleanLog();
  opts.File =
      WriteFile(dir.File("big.stl"), "solid x\nouter loop\nvertex 0 0 0\nvertex 1 0 1e60\nvertex 0 1 0\n");
  s.Info();
  EXPECT_EQ(s.Results.LayerCount, 0);
  EXPECT_TRUE(Logged("not finite"));
}

TEST_F(STLTest, GarbageNeverCrashes) {
  std::string bytes;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525 + 1013904223;
    bytes.push_back(static_cast<char>(x >> 24));
  }
  for (std::string b :
       {bytes, "solid" + bytes, "solid\n" + std::string(3000, '\n') + "outer\nvertex 1 1\n"}) {
    opts.File = WriteFile(dir.File("g.stl"), b);
    opts.Thickness = 50;
    stl::STL s(opts);
    s.Info();
    (void)parse(s, opts.File);
  }
}
