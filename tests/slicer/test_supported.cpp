// Automatic supports and drain holes through the whole slicing job, proved on the layer files: the
// generated shapes are sliced with supports (and, hollowed, with drain holes), their layer images are
// read back and looked at afresh, and they must hold no island and no resin trap, and every pixel of
// the model's own cross-section must still be material.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "format/options.h"
#include "format/slice/slice.h"
#include "mlog/mlog.h"
#include "plate/plate.h"
#include "renderer/img/img.h"
#include "renderer/risk/collector.h"
#include "slicer/job.h"
#include "slicer/supported.h"
#include "support/support.h"
#include "tests/format/mesh_files.h"
#include "tests/support/generated.h"
#include "tools/meshgen/meshgen.h"

namespace qv::slicer {
namespace {

using renderer::risk::Report;
using testing::ScratchDir;

constexpr int64_t side = 640;  // pixels of 50 µm: a 32 mm display
constexpr double layerUm = 100;

meshgen::Mesh shape(const std::string& name) {
  auto m = meshgen::RiskShape(name);
  if (!m.ok()) m = meshgen::SupportShape(name);
  EXPECT_TRUE(m.ok()) << name;
  return m.value;
}

struct Sliced {
  Report files;  // of the layer files, read back
  Report job;    // the job's own, with what the supports and holes made
  int64_t layers = 0;
  std::vector<renderer::image::Image> images;  // layer n at n − 1
  double xOffset = 0, yOffset = 0;             // where the model's origin lands on the image
};

// Slices the mesh on a 640 × 640 display of 50 µm pixels in 100 µm layers, anti-aliased, white on
// black, optionally hollowed as a shell (walls of 30 pixels, 10 solid layers at each end), with what
// `request` asks, and looks at every layer file afresh.
Sliced sliceSupported(const meshgen::Mesh& mesh, const support::Request& request, bool hollow) {
  mlog::Log.errSink = [](const std::string&) {};
  ScratchDir f;
  format::Options o;
  o.File = f.File("model.stl");
  EXPECT_FALSE(meshgen::WriteBinarySTL(mesh, o.File));
  o.Type = "stl";
  o.XRes = o.YRes = 50;
  o.PWidth = o.PHeight = side;
  o.Thickness = layerUm;
  o.AntiAlias = true;
  o.FillColor = {255, 255, 255, 255};
  o.BlankColor = {0, 0, 0, 255};
  o.DimAmount = 255;
  if (hollow) {
    o.Hatching = 2;
    o.HatchingOuterWall = 30;
    o.HatchingTopCap = o.HatchingBottomCap = 10;
    o.HatchingGap = 120;
    o.HatchingWall = 12;
  }
  plate::PlateStruct plate;
  plate.CustomDir = f.File("plate");
  std::filesystem::create_directories(plate.CustomDir);
  auto done = SliceSupported(sliceEngine, o, plate, request);
  EXPECT_TRUE(done.ok()) << done.err.message();
  Sliced s;
  s.layers = done.value.LayersCount;
  if (sliceEngine.LastResults)
    s.xOffset = sliceEngine.LastResults->XOffset, s.yOffset = sliceEngine.LastResults->YOffset;
  EXPECT_TRUE(sliceEngine.LastRisk.has_value());
  s.job = sliceEngine.LastRisk.value_or(Report{});

  renderer::risk::CollectorOptions co;
  co.width = co.height = static_cast<int32_t>(side);
  renderer::risk::Collector c(co);
  for (int64_t n = 1; n <= s.layers; ++n) {
    auto img = renderer::img::LoadPix(f.File("plate/" + std::to_string(n) + ".png"));
    EXPECT_TRUE(img.ok()) << n;
    auto runs = img.ok() ? renderer::risk::FromImage(img.value) : Result<renderer::risk::LitRuns>(img.err);
    if (runs.ok())
      c.Add(n, std::move(runs.value));
    else
      c.Missing(n);
    s.images.push_back(img.ok() ? std::move(img.value) : renderer::image::Image{});
  }
  renderer::risk::Placement pl;
  pl.pixelX = pl.pixelY = 0.05;
  pl.offsetX = s.xOffset, pl.offsetY = s.yOffset;
  pl.width = pl.height = side;
  pl.layerMM = layerUm / 1000;
  s.files = c.Finish(s.layers, pl);
  return s;
}

bool lit(const renderer::image::Image& img, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return false;
  const uint8_t* p = img.row(y) + renderer::image::BytesPerPixel(img.model) * x;
  return p[0] >= 128;
}

// Every pixel whose centre lies a pixel and a half inside the model's own cross-section of a layer
// (the model raised by `lift`, less `drilled` there) is lit: supports and holes took nothing else of
// the model. Returns the pixels that are not.
int64_t missingMaterial(const Sliced& s, const meshgen::Mesh& mesh, double lift,
                        const std::vector<support::Hole>& drilled = {}, int64_t onlyFirst = 0) {
  format::tri::Tris t = testing::TrisOf(mesh);
  for (auto& tri : t) tri.V0.Z += lift, tri.V1.Z += lift, tri.V2.Z += lift;
  format::slice::SortByZ(t);
  support::Layering l;
  l.Z0 = 0, l.Step = layerUm / 1000, l.Count = s.layers;
  int64_t missing = 0, first = 0;
  EXPECT_FALSE(support::CutLayers(t, l, 1, s.layers, 2, [&](int64_t k, support::Paths&& p) {
    if (p.empty()) return true;
    if (first == 0) first = k;
    if (onlyFirst > 0 && k >= first + onlyFirst) return true;
    for (const support::Hole& h : drilled) {
      const support::Path cut = support::HoleSection(h, l.At(k));
      if (cut.size() >= 3) p = support::Subtract(p, support::Offset({cut}, 0.1));
    }
    const support::Paths inner = support::Offset(p, -0.075);
    for (const support::Shape& sh : support::ShapesOf(inner)) {
      const double x0 = support::ToMM(sh.Box.left), x1 = support::ToMM(sh.Box.right);
      const double y0 = support::ToMM(sh.Box.top), y1 = support::ToMM(sh.Box.bottom);
      const int64_t px0 = static_cast<int64_t>(std::floor(x0 / 0.05 + s.xOffset));
      const int64_t px1 = static_cast<int64_t>(std::ceil(x1 / 0.05 + s.xOffset));
      const int64_t py0 = static_cast<int64_t>(std::floor(s.yOffset - y1 / 0.05));
      const int64_t py1 = static_cast<int64_t>(std::ceil(s.yOffset - y0 / 0.05));
      for (int64_t py = py0; py <= py1; ++py)
        for (int64_t px = px0; px <= px1; ++px) {
          const double x = (static_cast<double>(px) + 0.5 - s.xOffset) * 0.05;
          const double y = (s.yOffset - static_cast<double>(py) - 0.5) * 0.05;
          if (!support::Inside(sh, {support::ToGrid(x), support::ToGrid(y)})) continue;
          if (!lit(s.images[static_cast<size_t>(k - 1)], px, py)) ++missing;
        }
    }
    return true;
  }));
  return missing;
}

support::Request supports(double elevation = 5) {
  support::Request r;
  r.Supports = true;
  r.Sizes.ElevationMM = elevation;
  return r;
}

std::vector<support::Hole> holesOf(const Report& r) {
  std::vector<support::Hole> out;
  for (const auto& b : r.Drains.Bores)
    out.push_back(support::Hole::Between({b.FromXMM, b.FromYMM, b.FromZMM}, {b.ToXMM, b.ToYMM, b.ToZMM},
                                         b.DiameterMM / 2, b.Vent));
  return out;
}

// The shapes whose print needs supports hold no island once supported, lose none of their own
// material to the supports, and rest on supports the report counts.
TEST(SupportedPlates, ShapesThatNeedSupportsHoldNoIsland) {
  struct Case {
    std::string shape;
    double elevation;
  } cases[] = {
      {"ball-over-cube", 5},
      {"ball-over-cube", 0},
      {"upside-down-t", 5},
      {"ledge", 5},
      {"ramp-10", 5},
      {"ramp-45", 5},
      // A post growing a wedge whose underside rises at 10° and at 45°.
      {"slope-10", 5},
      {"slope-45", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape + " raised " + std::to_string(c.elevation) + " mm");
    const meshgen::Mesh mesh = shape(c.shape);
    // Unsupported (raised, every shape floats; on the plate, the ball does).
    const Sliced s = sliceSupported(mesh, supports(c.elevation), false);
    EXPECT_TRUE(s.files.Complete) << s.files.Problem;
    EXPECT_EQ(s.files.Islands.Count, 0) << Summary(s.files);
    EXPECT_EQ(s.files.ResinTraps.Count + s.files.SuctionCups.Count, 0) << Summary(s.files);
    EXPECT_EQ(s.job.Islands.Count, 0);
    EXPECT_EQ(missingMaterial(s, mesh, c.elevation), 0);
    const auto& made = s.job.Supports;
    EXPECT_TRUE(made.Enabled);
    EXPECT_GT(made.Points, 0);
    EXPECT_EQ(made.Unreached, 0);
    EXPECT_GT(made.SupportVolumeMM3, 0);
    EXPECT_EQ(made.BaseVolumeMM3 > 0, c.elevation > 0);
    EXPECT_EQ(made.ElevationMM, c.elevation);
    // The model's bottom at the elevation: the plate's first layers are supports only (or the model).
    EXPECT_GE(made.Rounds, 1);
  }
}

// Hollowed solids seal their liquid resin in; drain holes let it out: no trap, no suction cup,
// what drains is what hollowing took out, and the walls are whole but for the holes (with supports,
// the floor above every support's tip too).
TEST(SupportedPlates, DrainHolesOpenEveryTrapOfAHollowedPlate) {
  struct Case {
    std::string shape;
    bool supported;
    double inside;  // mm³ hollowing takes out
    int64_t cavities;
  } cases[] = {
      {"solid-cube", false, 17 * 17 * 18, 1},
      {"solid-cube", true, 17 * 17 * 18, 1},
      {"solid-ball", false, 4.0 / 3 * M_PI * 8.5 * 8.5 * 8.5, 1},
      {"solid-ball", true, 4.0 / 3 * M_PI * 8.5 * 8.5 * 8.5, 1},
      // Two cavities, and supports standing on the cube's hollowed top under the ball.
      {"ball-over-cube", true, 7 * 7 * 8 + 4.0 / 3 * M_PI * 3.5 * 3.5 * 3.5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape + (c.supported ? " supported" : ""));
    const meshgen::Mesh mesh = shape(c.shape);
    support::Request r = c.supported ? supports() : support::Request{};
    r.DrainHoles = true;
    const Sliced s = sliceSupported(mesh, r, true);
    EXPECT_EQ(s.files.ResinTraps.Count, 0) << Summary(s.files, true);
    EXPECT_EQ(s.files.SuctionCups.Count, 0) << Summary(s.files, true);
    EXPECT_EQ(s.files.Islands.Count, 0) << Summary(s.files, true);
    const auto& d = s.job.Drains;
    EXPECT_TRUE(d.Enabled);
    EXPECT_EQ(d.Holes, c.cavities);
    EXPECT_EQ(d.Vents, c.cavities);
    EXPECT_NEAR(d.DrainedMM3, c.inside, 0.25 * c.inside);
    EXPECT_NE(Summary(s.job, true).find("of liquid resin drains"), std::string::npos) << Summary(s.job, true);
    // The solid bottom layers are there but for the drain hole: nothing above a tip was hollowed.
    // (The tenth is hollowed: the bottom cap counts the layer hollowed.)
    EXPECT_EQ(missingMaterial(s, mesh, c.supported ? 5 : 0, holesOf(s.job), 9), 0);
    // (And no island hangs from a hollowed top where a support stands on it: checked above.)
  }
}

// The check's cells close a slit between two support parts narrower than a cell or two, and the
// space they enclose passes for a trap or a cup. Outside the model such a small pocket gets a ball of
// support material, once; a cavity of the model is drilled instead, and a large space between parts
// is left as it is (a ball at its lowest point could hang there).
TEST(SupportedPlates, PocketsBetweenSupportsAreFilledOnce) {
  format::Options o;
  o.XRes = o.YRes = 50;
  o.Thickness = layerUm;
  meshgen::Mesh m;
  m.AddBox(0, 0, 0, 10, 10, 10);  // raised to 5 … 15 mm
  support::Request request = supports();
  request.DrainHoles = true;
  auto r = SupportRounds::Start(request, o, testing::TrisOf(m), 2);
  ASSERT_TRUE(r.ok()) << r.err.message();
  SupportRounds& rounds = r.value;
  const size_t triangles = rounds.Structure().Mesh.size();
  const double volume = rounds.Structure().Count.SupportVolumeMM3;

  Report found;
  renderer::risk::CavityEntry pocket;
  pocket.VolumeMM3 = 0.002, pocket.XMM = 5, pocket.YMM = 5, pocket.ZMM = 3;  // among the pillars
  found.ResinTraps.Cavities.push_back(pocket);
  renderer::risk::FilmCupEntry space;
  space.VolumeMM3 = 5, space.XMM = 2, space.YMM = 2, space.ZMM = 3;  // too large for a ball
  found.FilmCups.Cups.push_back(space);
  EXPECT_TRUE(rounds.Mend(found));
  EXPECT_GT(rounds.Structure().Mesh.size(), triangles);
  EXPECT_GT(rounds.Structure().Count.SupportVolumeMM3, volume);
  EXPECT_TRUE(rounds.Holes().empty());  // nothing drilled for it
  const size_t filled = rounds.Structure().Mesh.size();
  EXPECT_FALSE(rounds.Mend(found));  // filled once
  EXPECT_EQ(rounds.Structure().Mesh.size(), filled);

  // A cavity inside the model is drilled, not filled.
  Report cavity;
  renderer::risk::CavityEntry inside;
  inside.VolumeMM3 = 0.002, inside.XMM = 5, inside.YMM = 5, inside.ZMM = 10;
  inside.TopXMM = 5, inside.TopYMM = 5, inside.TopZMM = 11;
  cavity.ResinTraps.Cavities.push_back(inside);
  EXPECT_TRUE(rounds.Mend(cavity));
  EXPECT_FALSE(rounds.Holes().empty());
}

}  // namespace
}  // namespace qv::slicer
