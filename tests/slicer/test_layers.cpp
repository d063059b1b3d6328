// The layer loop end to end: meshes generated here are written as STL/OBJ files, read and sliced the
// way the slicing monitor drives a job, and every layer image and area entry is compared with the
// exact cross-section of the tessellated mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "base/area.h"
#include "format/obj/obj.h"
#include "format/stl/stl.h"
#include "model/model.h"
#include "renderer/balance/balance.h"
#include "renderer/img/img.h"
#include "renderer/infill/infill.h"
#include "renderer/layer.h"
#include "renderer/placement.h"
#include "slicer/layers.h"
#include "slicer/settings.h"
#include "tests/format/mesh_files.h"
#include "tests/slicer/held_folder.h"

using namespace qv::format;
using qv::base::AreaStruct;
using qv::format::tri::Tri;
using qv::format::tri::Vertex;
using qv::testing::Logged;
using qv::testing::ScratchDir;
using qv::testing::WriteFile;
namespace fs = std::filesystem;

namespace {

// ---- meshes --------------------------------------------------------------------------------------

// Vertices and polygonal faces (0-based, counter-clockwise seen from outside).
struct Mesh {
  std::vector<Vertex> v;
  std::vector<std::vector<int>> faces;

  // Each face as the fan (0, k, k+1): the triangulation the OBJ reader applies to polygons.
  std::vector<Tri> Triangles() const {
    std::vector<Tri> t;
    for (const auto& f : faces)
      for (size_t k = 1; k + 1 < f.size(); ++k) t.push_back({v[f[0]], v[f[k]], v[f[k + 1]]});
    return t;
  }
};

// A closed cylinder of n sides around (0, 0) from z0 to z1: quads around, n-gons as caps.
Mesh Cylinder(float r, float z0, float z1, int n) {
  Mesh m;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    const float x = static_cast<float>(r * std::cos(a)), y = static_cast<float>(r * std::sin(a));
    m.v.push_back({x, y, z0});
    m.v.push_back({x, y, z1});
  }
  std::vector<int> bottom, top;
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    m.faces.push_back({2 * i, 2 * j, 2 * j + 1, 2 * i + 1});
    bottom.push_back(2 * (n - 1 - i));
    top.push_back(2 * i + 1);
  }
  m.faces.push_back(bottom);
  m.faces.push_back(top);
  return m;
}

// A UV sphere of radius r centred at (0, 0, cz): lat bands of lon quads, triangles at the poles.
Mesh Sphere(float r, float cz, int lat, int lon) {
  Mesh m;
  m.v.push_back({0, 0, cz - r});  // south pole
  for (int i = 1; i < lat; ++i) {
    const double t = std::numbers::pi * i / lat;
    for (int j = 0; j < lon; ++j) {
      const double p = 2 * std::numbers::pi * j / lon;
      m.v.push_back({static_cast<float>(r * std::sin(t) * std::cos(p)),
                     static_cast<float>(r * std::sin(t) * std::sin(p)),
                     static_cast<float>(cz - r * std::cos(t))});
    }
  }
  m.v.push_back({0, 0, cz + r});  // north pole
  const int north = static_cast<int>(m.v.size()) - 1;
  auto ring = [&](int i, int j) { return 1 + (i - 1) * lon + (j % lon); };
  for (int j = 0; j < lon; ++j) {
    m.faces.push_back({0, ring(1, j + 1), ring(1, j)});
    m.faces.push_back({north, ring(lat - 1, j), ring(lat - 1, j + 1)});
    for (int i = 1; i + 1 < lat; ++i)
      m.faces.push_back({ring(i, j), ring(i, j + 1), ring(i + 1, j + 1), ring(i + 1, j)});
  }
  return m;
}

// An axis-aligned box from lo to hi, quads counter-clockwise seen from outside (inward with inside
// set, for the walls of a cavity).
Mesh Box(Vertex lo, Vertex hi, bool inside = false) {
  Mesh m;
  for (int i = 0; i < 8; ++i) m.v.push_back({i & 1 ? hi.X : lo.X, i & 2 ? hi.Y : lo.Y, i & 4 ? hi.Z : lo.Z});
  m.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  if (inside)
    for (auto& f : m.faces) std::reverse(f.begin(), f.end());
  return m;
}

Mesh operator+(Mesh a, const Mesh& b) {
  const int base = static_cast<int>(a.v.size());
  a.v.insert(a.v.end(), b.v.begin(), b.v.end());
  for (auto f : b.faces) {
    for (int& i : f) i += base;
    a.faces.push_back(f);
  }
  return a;
}

// The exact area (mm²) of the polygon cut from the triangles by the plane at z: each cut segment is
// oriented with the outward normal of its triangle on its right and adds its shoelace term.
double CrossSection(const std::vector<Tri>& tris, float z) {
  double area = 0;
  for (const Tri& t : tris) {
    const Vertex p[3] = {t.V0, t.V1, t.V2};
    double pts[2][2];
    int k = 0;
    for (int i = 0; i < 3; ++i) {
      const Vertex &a = p[i], &b = p[(i + 1) % 3];
      if ((a.Z < z && b.Z > z) || (a.Z > z && b.Z < z)) {
        const double f = (double(z) - a.Z) / (double(b.Z) - a.Z);
        pts[k][0] = a.X + f * (double(b.X) - a.X);
        pts[k][1] = a.Y + f * (double(b.Y) - a.Y);
        ++k;
      }
    }
    if (k != 2) continue;
    const double ux = double(t.V1.X) - t.V0.X, uy = double(t.V1.Y) - t.V0.Y, uz = double(t.V1.Z) - t.V0.Z;
    const double vx = double(t.V2.X) - t.V0.X, vy = double(t.V2.Y) - t.V0.Y, vz = double(t.V2.Z) - t.V0.Z;
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz;
    double dx = pts[1][0] - pts[0][0], dy = pts[1][1] - pts[0][1];
    int a = 0, b = 1;
    if (dy * nx - dx * ny < 0) std::swap(a, b);
    area += 0.5 * (pts[a][0] * pts[b][1] - pts[b][0] * pts[a][1]);
  }
  return area;
}

// ---- files ---------------------------------------------------------------------------------------

std::string AsciiSTL(const std::vector<Tri>& tris) {
  std::string s = "solid generated\n";
  char line[128];
  for (const Tri& t : tris) {
    s += " facet normal 0 0 0\n  outer loop\n";
    for (const Vertex& v : {t.V0, t.V1, t.V2}) {
      std::snprintf(line, sizeof line, "   vertex %.9g %.9g %.9g\n", v.X, v.Y, v.Z);
      s += line;
    }
    s += "  endloop\n endfacet\n";
  }
  return s + "endsolid generated\n";
}

std::string OBJText(const Mesh& m) {
  std::string s = "# generated\n";
  char line[128];
  for (const Vertex& v : m.v) {
    std::snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", v.X, v.Y, v.Z);
    s += line;
  }
  for (const auto& f : m.faces) {
    s += "f";
    for (int i : f) s += " " + std::to_string(i + 1);
    s += "\n";
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lit area of a layer image in mm²: Σ red/255 over the pixels × the pixel's area.
double LitArea(const std::string& png, double pixelMM) {
  auto img = qv::renderer::img::LoadPix(png);
  EXPECT_TRUE(img.ok()) << png << ": " << img.err.message();
  double lit = 0;
  for (int64_t y = 0; y < img.value.height; ++y) {
    const uint8_t* row = img.value.row(y);
    for (int64_t x = 0; x < img.value.width; ++x) lit += row[4 * x] / 255.0;
  }
  return lit * pixelMM * pixelMM;
}

// ---- a job as the slicing monitor runs it ----------------------------------------------------------

constexpr double pixelUM = 20;  // 20 µm pixels: a 4 mm model spans 200 of the 256 pixels
constexpr int64_t side = 256;

struct Job {
  ScratchDir dir;
  std::string out = dir.File("plate");
  Options o;
  qv::format::Control c;
  qv::format::Results measured;
  AreaStruct area;
  std::optional<qv::slicer::Slicer> slicer;
  qv::output::Output* output = nullptr;  // where the layers go; none: the plate folder at `out`

  // Fills the options the way the options builder and the monitor do: the source is measured on a
  // fresh record first and the area record gets one entry per measured layer.
  Job(const std::string& file, const std::string& type, double thickness) {
    fs::create_directories(out);
    Options measure;
    measure.File = file;
    measure.Thickness = thickness;
    if (type == "stl") {
      stl::STL record(measure);
      record.Info();
      measured = record.Results;
    } else {
      obj::OBJ record(measure);
      record.Info();
      measured = record.Results;
    }
    o.File = file;
    o.Type = type;
    o.XRes = o.YRes = pixelUM;
    o.PWidth = o.PHeight = side;
    o.Thickness = thickness;
    o.AntiAlias = true;
    o.FillColor = {255, 255, 255, 255};
    o.BlankColor = {0, 0, 0, 255};
    // (never more entries than the tests render: a corrupt model may announce millions of layers)
    area = qv::base::NewArea(0, std::min<int64_t>(measured.LayerCount, 100000), out);
  }

  // The job's one reading of the model, handed to the layer loop; a model that cannot be read reaches
  // the loop empty.
  std::pair<bool, int64_t> Run() {
    auto read = qv::model::Read(o.File, o.Type);
    slicer.emplace(o, c, qv::slicer::Sinks{out, output, nullptr, &area, nullptr});
    slicer->Results.Boundry = measured.Boundry;
    slicer->Results.LayerCount = measured.LayerCount;
    if (read.ok()) slicer->Model = std::move(read.value);
    return slicer->SliceRender();
  }
  // What the last run found out.
  const qv::format::Results& results() const { return slicer->Results; }
  qv::Error Failure() const { return slicer->SliceError(); }
  // Waits for the workers still running (after a kill) by letting the slicer go.
  void Drain() { slicer.reset(); }
  std::string Layer(int64_t n) const { return out + "/" + std::to_string(n) + ".png"; }
  // The layer numbers that have an image, in order.
  std::vector<int64_t> Images() const {
    std::vector<int64_t> n;
    for (const auto& e : fs::directory_iterator(out))
      if (e.is_regular_file() && e.path().extension() == ".png")
        n.push_back(std::stoll(e.path().stem().string()));
    std::sort(n.begin(), n.end());
    return n;
  }
};

std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> v;
  for (int64_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

class Layers : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::CleanLog(); }
  void TearDown() override {
    EXPECT_EQ(qv::renderer::balance::WorkerCount(), 0) << "a worker slot was not given back";
  }
  ScratchDir files;
};

}  // namespace

// Layer counts, heights and areas: each case slices a generated model and checks the set of images,
// the returned layer count and, for every image, its lit area and its area entry against the exact
// cross-section at the layer's height (first at Zmin + half a layer, then a 32-bit step per layer).
TEST_F(Layers, LayersMatchTheExactCrossSections) {
  struct Case {
    const char* name;
    Mesh mesh;
    double thickness;
    int64_t startLayer = 0;
    bool fromZero = false;
    float zOffset = 0;
    int64_t layerCount;
    std::vector<int64_t> images;
  };
  const Mesh sphere = Sphere(2, 2, 18, 36);
  const Case cases[] = {
      {"cylinder 1 mm at 50 um", Cylinder(2, 0, 1, 48), 50, 0, false, 0, 20, Range(1, 20)},
      {"cylinder 1.06 mm at 100 um: 10.6 layers, 11 images", Cylinder(2, 0, 1.06f, 48), 100, 0, false, 0, 11,
       Range(1, 11)},
      {"sphere at 100 um", sphere, 100, 0, false, 0, 40, Range(1, 40)},
      {"StartLayer 5 keeps numbers and heights", sphere, 100, 5, false, 0, 40, Range(5, 40)},
      {"SliceFromZero below a lifted sphere", Sphere(2, 4, 18, 36), 200, 0, true, 0, 30, Range(1, 30)},
      {"ZOffset 0.5", sphere, 100, 0, false, 0.5f, 35, Range(1, 35)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Tri> tris = c.mesh.Triangles();
    const std::string file = WriteFile(files.File("model.stl"), qv::testing::BinarySTL(tris));
    Job job(file, "stl", c.thickness);
    job.o.StartLayer = c.startLayer;
    job.o.SliceFromZero = c.fromZero;
    job.o.ZOffset = c.zOffset;
    const float zmin = c.fromZero ? 0.0f : job.measured.Boundry->Zmin + c.zOffset;

    auto [completed, layers] = job.Run();
    EXPECT_TRUE(completed) << job.Failure().message();
    EXPECT_EQ(layers, c.layerCount);
    EXPECT_EQ(job.results().LayerCount, c.layerCount);
    EXPECT_FALSE(job.c.Running);
    ASSERT_EQ(job.Images(), c.images);

    const float step = static_cast<float>(c.thickness / 1000), half = static_cast<float>(c.thickness / 2000);
    float z = half + zmin;
    const double pixelMM = pixelUM / 1000;
    for (int64_t n = 1; n <= c.images.back(); ++n, z += step) {
      if (n < c.images.front()) {
        EXPECT_EQ(job.area.Layers[n - 1], qv::base::LayerInfo{}) << "skipped layer " << n;
        continue;
      }
      const double exact = CrossSection(tris, z);
      const double tolerance = std::max(0.002 * exact, 1e-9);
      EXPECT_NEAR(LitArea(job.Layer(n), pixelMM), exact, tolerance) << "layer " << n << " at z " << z;
      if (n <= static_cast<int64_t>(job.area.Layers.size())) {
        EXPECT_NEAR(job.area.Layers[n - 1].TotalSolidArea, exact, tolerance) << "layer " << n;
      }
    }
  }
}

// One sphere of quads and pole triangles as binary STL, ASCII STL, binary STL with every facet twice
// and OBJ: binary and ASCII STL give byte-identical images, the repeats are removed (and logged) without
// changing the areas, and the OBJ (quads split by the reader) gives the areas of its triangulated STL.
TEST_F(Layers, SameMeshSameLayersInEveryForm) {
  const Mesh m = Sphere(2, 2, 12, 24);
  const std::vector<Tri> tris = m.Triangles();
  std::vector<Tri> twice = tris;
  twice.insert(twice.end(), tris.begin(), tris.end());
  Job binary(WriteFile(files.File("b.stl"), qv::testing::BinarySTL(tris)), "stl", 200);
  Job ascii(WriteFile(files.File("a.stl"), AsciiSTL(tris)), "stl", 200);
  Job repeated(WriteFile(files.File("r.stl"), qv::testing::BinarySTL(twice)), "stl", 200);
  Job quads(WriteFile(files.File("q.obj"), OBJText(m)), "obj", 200);
  for (Job* j : {&binary, &ascii, &repeated, &quads}) {
    auto [completed, layers] = j->Run();
    ASSERT_TRUE(completed) << j->Failure().message();
    EXPECT_EQ(layers, 20);
    ASSERT_EQ(j->Images(), Range(1, 20));
    if (j == &repeated) {
      EXPECT_TRUE(Logged(std::to_string(tris.size()) + " Duplicate Triangles Has Been Removed"));
    }
  }
  for (int64_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE("layer " + std::to_string(n));
    const std::string image = ReadAll(binary.Layer(n));
    EXPECT_TRUE(image == ReadAll(ascii.Layer(n)));
    // Without the repeats a contour may start at another corner or run the other way round: the same
    // polygon, with edge pixels that may round one grey level apart.
    EXPECT_FLOAT_EQ(binary.area.Layers[n - 1].TotalSolidArea, repeated.area.Layers[n - 1].TotalSolidArea);
    const double lit = LitArea(binary.Layer(n), pixelUM / 1000);
    EXPECT_NEAR(LitArea(repeated.Layer(n), pixelUM / 1000), lit, 1e-4 * lit);
    EXPECT_EQ(binary.area.Layers[n - 1], ascii.area.Layers[n - 1]);
    EXPECT_EQ(binary.area.Layers[n - 1].TotalSolidArea, quads.area.Layers[n - 1].TotalSolidArea);
    EXPECT_DOUBLE_EQ(LitArea(quads.Layer(n), pixelUM / 1000), lit);
  }
  EXPECT_TRUE(Logged("OBJ Converted"));
}

// A job with a printer mask writes the same layers whether they are drawn with one byte per pixel
// (possible when the mask is grey, which the driver finds once per job) or in full colour: a grey
// mask and one that weighs the channels differently, each on black and on a grey background.
TEST_F(Layers, MaskedLayersAreTheSameOnEveryPath) {
  const std::vector<Tri> tris = Sphere(2, 2, 12, 24).Triangles();
  const std::string file = WriteFile(files.File("m.stl"), qv::testing::BinarySTL(tris));
  std::vector<uint8_t> colour(size_t(side * side * 4)), grey(colour.size());
  for (size_t i = 0; i < colour.size(); ++i) {
    colour[i] = static_cast<uint8_t>(120 + (i * 13) % 136);
    grey[i] = i % 4 == 3 ? uint8_t(255) : static_cast<uint8_t>(120 + (i / 4 * 13) % 136);
  }
  for (const auto* mask : {&grey, &colour}) {
    for (const qv::renderer::RGBA blank :
         {qv::renderer::RGBA{0, 0, 0, 255}, qv::renderer::RGBA{40, 40, 40, 255}}) {
      SCOPED_TRACE(std::string(mask == &grey ? "grey" : "colour") + " mask, blank " +
                   std::to_string(blank.R));
      std::vector<std::string> layers[2];
      for (int shortcuts = 0; shortcuts < 2; ++shortcuts) {
        qv::renderer::ReleaseLayerCanvases();
        Job job(file, "stl", 200);
        job.o.Mask = *mask;
        job.o.BlankColor = blank;
        job.o.Engine.LayerShortcuts = shortcuts == 1;
        auto [completed, count] = job.Run();
        ASSERT_TRUE(completed) << job.Failure().message();
        for (int64_t n : job.Images()) layers[shortcuts].push_back(ReadAll(job.Layer(n)));
      }
      ASSERT_EQ(layers[0].size(), 20u);
      EXPECT_TRUE(layers[0] == layers[1]);
    }
  }
  qv::renderer::ReleaseLayerCanvases();
}

// The job's layer settings come from its options once, with the corrections every layer gets once
// after drawing (after the hollowing stage on a hollowed plate, which gets no dimming), for every
// hatching type.
TEST(LayerSettings, CorrectionsComeOnceAndHollowedPlatesAreNotDimmed) {
  Options o;
  o.PWidth = 640;
  o.PHeight = 480;
  o.ImageRotate = 1;
  o.ImageMirror = 2;
  qv::format::Results r;
  r.XPixelSize = r.YPixelSize = 0.05;
  o.FillColor = {200, 200, 200, 255};
  o.BlankColor = {10, 10, 10, 255};
  o.AntiAlias = true;
  o.Offset = 0.1f;
  o.SupportOffset = 0.05f;
  o.SupportLayerNum = 4;
  o.Dimming = 1;
  o.Wall = 8;
  o.DimAmount = 204;
  o.DimSkip = 3;
  o.Mask.assign(640 * 480 * 4, 200);
  o.BarrelFactor = 0.5;  // the job's lens, made once with its settings
  o.BarrelX = 320;
  o.BarrelY = 240;
  const qv::renderer::LayerSettings plain = qv::slicer::LayerSettingsFor(o, r, {});
  EXPECT_EQ(plain.Display.Width, 640);
  EXPECT_EQ(plain.Display.ImageMirror, 2);
  EXPECT_FLOAT_EQ(plain.Display.PxToML, 0.0025f);
  EXPECT_EQ(plain.Look.FillColor, o.FillColor);
  EXPECT_FLOAT_EQ(plain.Offset.For(4), 0.05f);
  EXPECT_FLOAT_EQ(plain.Offset.For(5), 0.1f);
  const qv::renderer::Corrections all = qv::slicer::CorrectionsFor(o);
  EXPECT_EQ(all.Dimming.Wall, 8);
  EXPECT_EQ(all.Dimming.Amount, 204);
  EXPECT_EQ(all.Mask.size(), o.Mask.size());
  EXPECT_TRUE(all.MaskGrey);
  EXPECT_TRUE(all.Lens);
  // What the print-risk check counts as material follows the light the layers get: dimmed deep
  // pixels are material on a dimmed plate, and a hollowed plate is not dimmed.
  qv::format::Options undimmed = o;
  undimmed.Dimming = 0;
  const auto dimmedLevel = qv::slicer::RiskOptionsFor(o).litLevel;
  const auto undimmedLevel = qv::slicer::RiskOptionsFor(undimmed).litLevel;
  EXPECT_LT(dimmedLevel, undimmedLevel);
  for (uint8_t hatching : {0, 1, 2, 3, 255}) {
    o.Hatching = hatching;
    const bool hollowed = hatching == 1 || hatching == 2;
    EXPECT_EQ(int{qv::slicer::RiskOptionsFor(o).litLevel}, int{hollowed ? undimmedLevel : dimmedLevel})
        << int(hatching);
    const qv::renderer::Corrections c = qv::slicer::LayerSettingsFor(o, r, {}).Corrections;
    EXPECT_EQ(c.Dimming.Type, hollowed ? 0 : 1) << int(hatching);
    EXPECT_EQ(c.Mask.size(), o.Mask.size()) << int(hatching);
    EXPECT_TRUE(c.Lens) << int(hatching);
    EXPECT_TRUE(qv::renderer::Corrects(c, 5)) << int(hatching);  // the mask
    EXPECT_EQ(qv::renderer::infill::Hollows(hatching), hollowed) << int(hatching);
  }
}

// segmentDraw hands the drawer both ends of every segment (repeated corners collapse) at pixel
// (x / pixel + XOffset, YOffset − y / pixel); a contour of one segment is dropped.
TEST(SegmentDraw, ContoursBecomePixelPolygons) {
  const qv::slicer::Placement place{0.05f, 0.05f, 100, 200};
  qv::renderer::LayerDrawer d;
  qv::slicer::segmentDraw(d, place, point::Points{{0, 0, 1, 1, 0}}, true);
  EXPECT_TRUE(d.Areas.Polygon.empty());
  EXPECT_TRUE(d.poly.Points.empty());

  qv::slicer::segmentDraw(d, place, point::Points{{0, 0, 1, 0, 0}, {1, 0, 0, 1, 1}, {0, 1, 0, 0, 2}}, false);
  ASSERT_EQ(d.Areas.Polygon.size(), 1u);
  const auto& pl = d.Areas.Polygon[0];
  ASSERT_EQ(pl.Points.size(), 4u);  // three corners, the closing corner repeated once
  EXPECT_FLOAT_EQ(pl.Points[0].X, 100);
  EXPECT_FLOAT_EQ(pl.Points[0].Y, 200);
  EXPECT_FLOAT_EQ(pl.Points[1].X, 120);
  EXPECT_FLOAT_EQ(pl.Points[1].Y, 200);
  EXPECT_FLOAT_EQ(pl.Points[2].X, 100);
  EXPECT_FLOAT_EQ(pl.Points[2].Y, 180);
  EXPECT_FALSE(pl.Filled);
  EXPECT_NEAR(pl.Area, 200, 1e-3);
}

// Triangles with a coordinate that is not a number never reach the layers: Process drops them and
// says so once, the others are kept and placed.
TEST(Process, DropsNonFiniteTriangles) {
  const float nan = NAN, inf = INFINITY;
  tri::Tris tris = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 1}},
                    {{0, 0, 0}, {nan, 0, 0}, {0, 1, 1}},
                    {{2, 0, 0}, {3, 0, 0}, {2, 1, 1}},
                    {{0, 0, inf}, {1, 0, 0}, {0, 1, 1}},
                    {{0, -inf, 0}, {1, 0, 0}, {0, 1, 1}}};
  Options o;
  qv::format::Results r;
  r.Boundry = std::make_shared<qv::base::Boundries>();
  r.Boundry->Widen(0, 0, 0);
  r.Boundry->Widen(3, 1, 1);
  r.XPixelSize = r.YPixelSize = 0.05;
  o.PWidth = o.PHeight = 100;
  ASSERT_FALSE(qv::slicer::Process(o, r, tris, "STL"));
  ASSERT_EQ(tris.size(), 2u);
  for (const auto& t : tris) EXPECT_FALSE(t.V0.IsDegenerate() || t.V1.IsDegenerate() || t.V2.IsDegenerate());
  EXPECT_TRUE(Logged("3 triangles with coordinates that are not numbers have been left out"));
}

// Models and settings that cannot be sliced fail the job with a clear error: nothing is rendered,
// Running is cleared and completed is false (never a silent success with no layers). (A file the
// reading refuses fails the job before the layer loop: see the job's tests.)
TEST_F(Layers, UnusableInputFailsTheJob) {
  const std::vector<Tri> cube = Cylinder(2, 0, 1, 4).Triangles();
  std::string truncated = qv::testing::BinarySTL(cube);
  truncated.resize(truncated.size() - 70);
  const std::vector<Tri> flat = {{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {{1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
  std::vector<Tri> withStray = cube;
  withStray.push_back({{0, 0, 0}, {1, 0, 0}, {0, 0, 999999}});
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
    double thickness;
    bool removeAfterMeasuring;
    const char* error;  // part of the failure message
    const char* log;    // part of a logged line
  };
  const Case cases[] = {
      {"missing file", "", "stl", 50, true, "no measurable triangle", "STL Problem"},
      {"truncated binary STL", truncated, "stl", 50, false, "no measurable triangle",
       "File is not binary STL file"},
      {"ASCII STL without facets", "solid empty\nendsolid empty\n", "stl", 50, false,
       "no measurable triangle", "Slicing failed"},
      {"flat model", qv::testing::BinarySTL(flat), "stl", 50, false, "thinner than half a layer",
       "Slicing failed"},
      {"zero layer height", qv::testing::BinarySTL(cube), "stl", 0, false, "layer height", "Slicing failed"},
      {"a vertex far above the model", qv::testing::BinarySTL(withStray), "stl", 50, false,
       "999999 mm high, 19999980 layers", "Slicing failed"},
      {"wider than the display", qv::testing::BinarySTL(Cylinder(4, 0, 1, 24).Triangles()), "stl", 50, false,
       "the model (8 x 8 mm)", "does not fit on the display (5.12 x 5.12 mm, 256 x 256 pixels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::CleanLog();
    const std::string file = files.File(std::string("m.") + c.type);
    fs::remove(file);
    if (!c.bytes.empty() || !c.removeAfterMeasuring) WriteFile(file, c.bytes);
    Job job(file, c.type, c.thickness);
    if (c.removeAfterMeasuring) fs::remove(file);
    auto [completed, layers] = job.Run();
    EXPECT_FALSE(completed);
    EXPECT_NE(job.Failure().message().find(c.error), std::string::npos) << job.Failure().message();
    EXPECT_TRUE(Logged(c.log)) << qv::mlog::Log.Display();
    EXPECT_FALSE(job.c.Running);
    EXPECT_TRUE(job.Images().empty());
  }
}

// A layer that cannot be saved fails the job: the failure names the layer, it is logged under the
// format's module, no further layer is started and every worker slot comes back.
TEST_F(Layers, AFailedLayerFailsTheJob) {
  Job job(WriteFile(files.File("c.stl"), qv::testing::BinarySTL(Cylinder(2, 0, 1, 24).Triangles())), "stl",
          50);
  fs::create_directories(job.Layer(3));  // a folder where layer 3's image must go
  job.o.Engine.Workers = 1;              // one worker at a time: the layers after the failure are known
  auto [completed, layers] = job.Run();
  EXPECT_FALSE(completed);
  EXPECT_EQ(layers, 20);
  EXPECT_NE(job.Failure().message().find("layer 3"), std::string::npos) << job.Failure().message();
  EXPECT_TRUE(Logged(R"("STL")")) << qv::mlog::Log.Display();
  EXPECT_TRUE(Logged("Layer 3 failed")) << qv::mlog::Log.Display();
  EXPECT_FALSE(job.c.Running);
  EXPECT_EQ(job.Images(), (std::vector<int64_t>{1, 2}));
}

// A kill during the layer loop returns (false, LayerCount) at the next layer boundary, also while the
// job is paused; the layers already started finish, so the images are a complete prefix. The
// running job is held at its second layer (every worker stops once it has written a layer from the
// second on) until it is paused, so the kill comes while layers are left whatever the machine's load.
TEST_F(Layers, KillStopsTheLayerLoop) {
  for (bool pausedFirst : {true, false}) {
    SCOPED_TRACE(pausedFirst ? "killed while paused before layer 1" : "killed after layer 2");
    qv::testing::CleanLog();
    Job job(WriteFile(files.File("c.stl"), qv::testing::BinarySTL(Cylinder(2, 0, 5, 24).Triangles())), "stl",
            50);
    qv::testing::HeldFolder held(job.out, 2);
    if (pausedFirst) {
      job.c.Pause();
    } else {
      job.output = &held;
      job.o.Engine.Workers = 4;  // at most 3 × 4 layers taken or queued while held: far fewer than 100
    }
    std::pair<bool, int64_t> result;
    std::thread slicing([&] { result = job.Run(); });
    bool reached = false;
    if (pausedFirst) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(reached = Logged("Rendering Layers")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      reached = held.WaitReached();
    }
    job.c.Pause();
    held.Release();
    job.c.Kill();  // returns once the slicing task has left SliceRender
    slicing.join();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, 100);
    EXPECT_FALSE(job.c.Running);
    EXPECT_TRUE(job.Failure().ok()) << job.Failure().message();
    job.Drain();  // the record waits for the workers it started
    ASSERT_TRUE(reached);
    const std::vector<int64_t> images = job.Images();
    if (pausedFirst) {
      EXPECT_TRUE(images.empty());
    } else {
      ASSERT_GE(images.size(), 2u);
      EXPECT_LT(images.size(), 100u);
      EXPECT_EQ(images, Range(1, static_cast<int64_t>(images.size())));
    }
  }
}

// Layer heights come from the layer's index: on tall models at fine layers the last layer is still
// there and no layer is added (only the top layers are rendered here: StartLayer skips the rest).
TEST_F(Layers, TallModelsHaveOneImagePerLayer) {
  struct Case {
    float height;
    double thickness;
    int64_t layers;
  } cases[] = {{120, 10, 12000}, {250, 20, 12500}, {200, 10, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " mm at " + std::to_string(c.thickness) + " um");
    const std::vector<Tri> column = Box({0, 0, 0}, {1, 1, c.height}).Triangles();
    Job job(WriteFile(files.File("column.stl"), qv::testing::BinarySTL(column)), "stl", c.thickness);
    job.o.StartLayer = c.layers - 3;
    auto [completed, layers] = job.Run();
    ASSERT_TRUE(completed) << job.Failure().message();
    EXPECT_EQ(layers, c.layers);
    EXPECT_EQ(job.Images(), Range(c.layers - 3, c.layers));
    EXPECT_NEAR(LitArea(job.Layer(c.layers), pixelUM / 1000), 1, 0.002);
    EXPECT_NEAR(job.area.Layers[c.layers - 1].TotalSolidArea, 1, 0.002);
  }
}

// Where a model sits in world coordinates does not change its layers: a hollow box at the origin and
// the same box 3,000 mm away give identical images, with the cavity cut out (float coordinates near
// 3,000 mm are coarser than the contour tolerances).
TEST_F(Layers, FarFromTheOriginSlicesTheSame) {
  auto hollow = [](Vertex at) {
    return Box(at, {at.X + 10, at.Y + 10, at.Z + 10}) +
           Box({at.X + 3, at.Y + 3, at.Z + 3}, {at.X + 7, at.Y + 7, at.Z + 7}, true);
  };
  const std::vector<Tri> near = hollow({0, 0, 0}).Triangles();
  Job a(WriteFile(files.File("near.stl"), qv::testing::BinarySTL(near)), "stl", 500);
  for (Vertex at : {Vertex{3000, 3000, 0}, Vertex{-3000, 3000, 3000}}) {
    SCOPED_TRACE("at " + std::to_string(at.X) + ", " + std::to_string(at.Y) + ", " + std::to_string(at.Z));
    Job b(WriteFile(files.File("far.stl"), qv::testing::BinarySTL(hollow(at).Triangles())), "stl", 500);
    for (Job* j : {&a, &b}) {
      j->o.XRes = j->o.YRes = 50;  // 12.8 mm across
      auto [completed, layers] = j->Run();
      ASSERT_TRUE(completed) << j->Failure().message();
      EXPECT_EQ(layers, 20);
      ASSERT_EQ(j->Images(), Range(1, 20));
    }
    for (int64_t n = 1; n <= 20; ++n) {
      SCOPED_TRACE("layer " + std::to_string(n));
      const double exact = CrossSection(near, 0.5f * n - 0.25f);
      EXPECT_NEAR(exact, n > 6 && n <= 14 ? 84 : 100, 1e-3);
      EXPECT_NEAR(LitArea(b.Layer(n), 0.05), exact, 0.002 * exact);
      EXPECT_NEAR(b.area.Layers[n - 1].TotalSolidArea, exact, 0.002 * exact);
      EXPECT_TRUE(ReadAll(a.Layer(n)) == ReadAll(b.Layer(n)));
    }
    a.Drain();
    fs::remove_all(a.out);
    fs::create_directories(a.out);
  }
}
