// The print-risk checks on real slices: the generated risk shapes are sliced by the slicing job into
// plates of layer images, and the images, read back and handed to the collector in a shuffled order,
// must give the risks the shapes were built with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/options.h"
#include "mlog/mlog.h"
#include "plate/plate.h"
#include "renderer/distortion/distortion.h"
#include "renderer/img/img.h"
#include "renderer/risk/collector.h"
#include "setting/record.h"
#include "slicer/job.h"
#include "tests/format/mesh_files.h"
#include "tools/meshgen/meshgen.h"

namespace qv::renderer::risk {
namespace {

using testing::ScratchDir;

struct Sliced {
  Report report;  // of the layer files, read back
  Report job;     // the job's own, from the layers as it wrote them
  plate::PlateStruct plate;
  double resinMM3 = 0;  // the plate's resin volume
};

using Settings = void (*)(format::Options&);

// Slices the mesh on a 480 × 480 display of 50 µm pixels in `layerUm` layers (anti-aliased, white
// on black, changed by `settings`), optionally hollowed as a shell, and looks at every layer image.
Sliced sliceAndLook(const meshgen::Mesh& mesh, bool hollow = false, Settings settings = nullptr,
                    double layerUm = 100) {
  mlog::Log.errSink = [](const std::string&) {};
  ScratchDir f;
  format::Options o;
  o.File = f.File("model.stl");
  EXPECT_FALSE(meshgen::WriteBinarySTL(mesh, o.File));
  o.Type = "stl";
  o.XRes = o.YRes = 50;
  o.PWidth = o.PHeight = 480;
  o.Thickness = layerUm;
  o.AntiAlias = true;
  o.FillColor = {255, 255, 255, 255};
  o.BlankColor = {0, 0, 0, 255};
  if (hollow) {
    o.Hatching = 2;
    o.HatchingOuterWall = 40;
    o.HatchingTopCap = o.HatchingBottomCap = 15;
    o.HatchingGap = 120;
    o.HatchingWall = 12;
  }
  o.DimAmount = 255;
  if (settings) settings(o);
  plate::PlateStruct plate;
  plate.CustomDir = f.File("plate");
  std::filesystem::create_directories(plate.CustomDir);
  auto done = slicer::SliceIntoPlate(slicer::sliceEngine, o, plate);
  EXPECT_TRUE(done.ok()) << done.err.message();
  const int64_t layers = done.value.LayersCount;

  CollectorOptions co;
  co.width = co.height = 480;
  Collector c(co);
  std::vector<int64_t> order(static_cast<size_t>(layers));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i) + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<std::thread> workers;
  for (size_t t = 0; t < 3; ++t)
    workers.emplace_back([&, t] {
      for (size_t i = t; i < order.size(); i += 3) {
        auto img = img::LoadPix(f.File("plate/" + std::to_string(order[i]) + ".png"));
        auto runs = img.ok() ? FromImage(img.value) : Result<LitRuns>(img.err);
        if (runs.ok())
          c.Add(order[i], std::move(runs.value));
        else
          c.Missing(order[i]);
      }
    });
  for (auto& w : workers) w.join();

  Placement pl;
  EXPECT_TRUE(slicer::sliceEngine.LastResults.has_value());
  const format::Results r = slicer::sliceEngine.LastResults.value_or(format::Results{});
  pl.pixelX = r.XPixelSize, pl.pixelY = r.YPixelSize;
  pl.offsetX = r.XOffset, pl.offsetY = r.YOffset;
  pl.width = o.PWidth, pl.height = o.PHeight;
  pl.layerMM = o.Thickness / 1000;
  pl.z0 = r.Boundry ? r.Boundry->Zmin : 0;
  pl.rotate = o.ImageRotate, pl.mirror = o.ImageMirror;
  const auto& own = slicer::sliceEngine.LastRisk;
  EXPECT_TRUE(own.has_value());
  return {c.Finish(layers, pl), own.value_or(Report{}), done.value, done.value.TotalSolidArea * 1000.0};
}

Sliced sliceAndLook(const std::string& shape, bool hollow = false) {
  auto mesh = meshgen::RiskShape(shape);
  EXPECT_TRUE(mesh.ok());
  return sliceAndLook(mesh.value, hollow);
}

std::string json(const Report& r) {
  return setting::ToJSON(r, "\t").value;
}

// What the job found as it wrote the layers is what its layer files show, and the plate record
// carries its islands.
void expectJobSawItsFiles(const Sliced& s) {
  EXPECT_EQ(json(s.job), json(s.report));
  EXPECT_EQ(s.job.LayerAreasMM2, s.report.LayerAreasMM2);
  EXPECT_EQ(s.plate.OverHangs, s.report.Islands.Layers);
  EXPECT_EQ(s.plate.Risky, !s.report.Islands.Layers.empty());
}

// The layer whose middle lies just above height z (layers are cut at the middle of their slab).
int64_t layerAbove(double z) {
  return static_cast<int64_t>(std::floor(z / 0.1)) + 1;
}

// The ball's island is where the ball is.
void expectBallIsland(const Report& r) {
  ASSERT_EQ(r.Islands.Regions.size(), 1u);
  const IslandEntry& ball = r.Islands.Regions[0];
  EXPECT_NEAR(ball.XMM, 5, 0.1);
  EXPECT_NEAR(ball.YMM, 5, 0.1);
  EXPECT_NEAR(ball.ZMM, 15, 0.1);
  // Cut half a layer above its pole, between the sphere's first two rings (radius 0.49 and 0.98 mm,
  // 0.024 and 0.096 mm up): a section of radius about 0.66 mm, 1.4 mm².
  EXPECT_GT(ball.AreaMM2, 1.0);
  EXPECT_LT(ball.AreaMM2, 1.8);
  // The cube's full 10 × 10 mm section is the largest area.
  EXPECT_NEAR(r.PeelArea.LargestAreaMM2, 100, 1);
}

TEST(RiskModels, IslandsAndSpecks) {
  struct Case {
    const char* shape;
    std::vector<int64_t> islands, specks;
  } cases[] = {
      {"upside-down-t", {}, {}},
      {"ball-over-cube", {layerAbove(15)}, {}},
      {"two-columns", {}, {}},
      {"cube-with-speck", {}, {layerAbove(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const Sliced s = sliceAndLook(c.shape);
    const Report& r = s.report;
    expectJobSawItsFiles(s);
    EXPECT_TRUE(r.Complete) << r.Problem;
    EXPECT_EQ(r.Islands.Layers, c.islands);
    EXPECT_EQ(r.Islands.Count, static_cast<int64_t>(c.islands.size()));
    EXPECT_EQ(r.Specks.Layers, c.specks);
    EXPECT_EQ(r.ResinTraps.Count + r.SuctionCups.Count, 0);
    EXPECT_EQ(r.Risky(), !c.islands.empty());
    if (c.shape == std::string("ball-over-cube")) expectBallIsland(r);
  }
}

TEST(RiskModels, CavitiesOfShellsAndCups) {
  struct Case {
    const char* shape;
    int64_t traps, cups;
    double volume;  // of the one cavity
    int64_t low, high;
  } cases[] = {
      {"shelled-cube", 1, 0, 16 * 16 * 16, layerAbove(2), layerAbove(18) - 1},
      {"drained-shell", 0, 1, 16 * 16 * 16 + 2 * 2 * 2, 1, layerAbove(18) - 1},
      {"open-cup", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const Sliced s = sliceAndLook(c.shape);
    const Report& r = s.report;
    expectJobSawItsFiles(s);
    EXPECT_TRUE(r.Islands.Layers.empty());
    ASSERT_EQ(r.ResinTraps.Count, c.traps);
    ASSERT_EQ(r.SuctionCups.Count, c.cups);
    if (c.traps + c.cups == 0) continue;
    const CavityEntry& cav = (c.traps ? r.ResinTraps : r.SuctionCups).Cavities.at(0);
    EXPECT_NEAR(cav.VolumeMM3, c.volume, c.volume * 0.02);
    EXPECT_EQ(cav.LowestLayer, c.low);
    EXPECT_EQ(cav.HighestLayer, c.high);
    // The lowest point: the middle of the cavity's floor (the shaft, for the drained shell).
    EXPECT_NEAR(cav.XMM, 10, 1);
    EXPECT_NEAR(cav.YMM, 10, 1);
    EXPECT_NEAR(cav.ZMM, c.traps ? 2 : 0, 0.1);
  }
}

// Hollowing with a shell seals the inside of a solid cube: a resin trap holding what the hollowing
// took out, which the plate's resin volume no longer counts.
TEST(RiskModels, AHollowedCubeTrapsTheResinItSaves) {
  const Sliced s = sliceAndLook("solid-cube", true);
  const Report& r = s.report;
  expectJobSawItsFiles(s);
  ASSERT_EQ(r.ResinTraps.Count, 1);
  EXPECT_EQ(r.SuctionCups.Count, 0);
  // Hollowed: 40-pixel walls (2 mm), layers 16 … 200 − 15 − 1 (15 solid layers at each end).
  const double inside = 16.0 * 16 * (200 - 15 - 15 - 1) * 0.1;
  EXPECT_NEAR(r.ResinTraps.VolumeMM3, inside, inside * 0.02);
  EXPECT_NEAR(r.ResinTraps.VolumeMM3, 8000 - s.resinMM3, inside * 0.02);
  EXPECT_EQ(r.ResinTraps.Cavities[0].LowestLayer, 16);
  EXPECT_NE(Summary(r, true).find("1 resin trap of "), std::string::npos) << Summary(r, true);
}

// A grey light mask, darker towards the corners (70 % at the far corner), for a 480 × 480 display.
std::vector<uint8_t> vignette() {
  constexpr int64_t n = 480;
  std::vector<uint8_t> m(size_t{n * n * 4});
  for (int64_t y = 0; y < n; ++y)
    for (int64_t x = 0; x < n; ++x) {
      const double d = std::hypot(double(x - n / 2), double(y - n / 2)) / std::hypot(n / 2.0, n / 2.0);
      uint8_t* q = &m[size_t((y * n + x) * 4)];
      q[0] = q[1] = q[2] = uint8_t(255 - 76 * d * d);
      q[3] = 255;
    }
  return m;
}

// Every way a layer is finished (corrections drawn on one byte or four per pixel, the hollowing
// pass rewriting a layer on its canvas or with the mask and lens correction, or leaving it as
// drawn), the job looks at what it writes: the same report as the files give, with the island where
// the ball is whatever the rotation and mirroring of the image.
TEST(RiskModels, TheJobLooksAtEachLayerAsItIsWritten) {
  // A shelled 20 mm cube (a resin trap) and above it a ball (an island) away from the middle.
  meshgen::Mesh m;
  m.AddBox(0, 0, 0, 20, 20, 20);
  m.AddBox(2, 2, 2, 18, 18, 18, true);
  m.AddSphere(14, 6, 24, 2.5, 16, 24);
  struct Kind {
    const char* name;
    bool hollow;
    Settings set;
  } kinds[] = {
      {"plain", false, nullptr},
      {"aliased", false, [](format::Options& o) { o.AntiAlias = false; }},
      {"dimmed", false, [](format::Options& o) { o.Dimming = 1, o.Wall = 8, o.DimAmount = 204; }},
      {"lens and mask", false,
       [](format::Options& o) {
         o.BarrelFactor = 0.5, o.BarrelX = 240, o.BarrelY = 240;
         o.Mask = vignette();
       }},
      {"colour", false,
       [](format::Options& o) {
         o.FillColor = {230, 120, 40, 255}, o.BlankColor = {0, 10, 0, 255};
         o.Dimming = 2, o.Wall = 8, o.DimAmount = 204;
       }},
      {"rotated and mirrored", false, [](format::Options& o) { o.ImageRotate = 1, o.ImageMirror = 3; }},
      {"mirrored", false, [](format::Options& o) { o.ImageMirror = 1; }},
      {"hollowed", true, nullptr},
      {"hollowed with lens and mask", true,
       [](format::Options& o) {
         o.BarrelFactor = 0.5, o.BarrelX = 240, o.BarrelY = 240;
         o.Mask = vignette();
       }},
      {"lattice", true, [](format::Options& o) { o.Hatching = 1; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const Sliced s = sliceAndLook(m, k.hollow, k.set, 200);
    (void)renderer::distortion::Calc(0, 0, 0, 0, 0);  // the lens table off again
    expectJobSawItsFiles(s);
    EXPECT_TRUE(s.job.Complete) << s.job.Problem;
    ASSERT_EQ(s.job.Islands.Regions.size(), 1u);
    EXPECT_NEAR(s.job.Islands.Regions[0].XMM, 14, 0.3);
    EXPECT_NEAR(s.job.Islands.Regions[0].YMM, 6, 0.3);
    EXPECT_GE(s.job.ResinTraps.Count, 1);
  }
}

}  // namespace
}  // namespace qv::renderer::risk
