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
#include "slicer/settings.h"
#include "tests/format/mesh_files.h"
#include "tools/meshgen/meshgen.h"

namespace qv::renderer::risk {
namespace {

using testing::ScratchDir;

struct Sliced {
  Report report;   // of the layer files, read back
  Report halfLit;  // of the same files, a pixel being material from half intensity
  Report job;      // the job's own, from the layers as it wrote them
  plate::PlateStruct plate;
  double resinMM3 = 0;  // the plate's resin volume
};

using Settings = void (*)(format::Options&);

uint8_t dimType = 1;  // the dimming of ADimmedSolidIsSolid (settings are plain functions)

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

  // The same settings as the job's (what is material, the layer's geometry), from its options and
  // what it found out.
  EXPECT_TRUE(slicer::sliceEngine.LastResults.has_value());
  const format::Results r = slicer::sliceEngine.LastResults.value_or(format::Results{});
  const CollectorOptions co = slicer::RiskOptionsFor(o);
  Collector c(co);
  c.Place(slicer::RiskPlacement(o, r));
  CollectorOptions half = co;
  half.litLevel = HalfLit;
  Collector h(half);
  std::vector<int64_t> order(static_cast<size_t>(layers));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i) + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<std::thread> workers;
  for (size_t t = 0; t < 3; ++t)
    workers.emplace_back([&, t] {
      for (size_t i = t; i < order.size(); i += 3) {
        auto img = img::LoadPix(f.File("plate/" + std::to_string(order[i]) + ".png"));
        auto runs = img.ok() ? FromImage(img.value, nullptr, co.litLevel) : Result<LitRuns>(img.err);
        if (runs.ok())
          c.Add(order[i], std::move(runs.value));
        else
          c.Missing(order[i]);
        auto halfRuns = img.ok() ? FromImage(img.value) : Result<LitRuns>(img.err);
        if (halfRuns.ok())
          h.Add(order[i], std::move(halfRuns.value));
        else
          h.Missing(order[i]);
      }
    });
  for (auto& w : workers) w.join();

  Placement pl;
  pl.pixelX = r.XPixelSize, pl.pixelY = r.YPixelSize;
  pl.offsetX = r.XOffset, pl.offsetY = r.YOffset;
  pl.width = o.PWidth, pl.height = o.PHeight;
  pl.layerMM = o.Thickness / 1000;
  pl.z0 = r.Boundry ? r.Boundry->Zmin : 0;
  pl.rotate = o.ImageRotate, pl.mirror = o.ImageMirror;
  EXPECT_EQ(co.width, 480);
  const auto& own = slicer::sliceEngine.LastRisk;
  EXPECT_TRUE(own.has_value());
  return {c.Finish(layers, pl), h.Finish(layers, pl), own.value_or(Report{}), done.value,
          done.value.TotalSolidArea * 1000.0};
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

// What holds badly, on shapes whose answers are known: 100 µm layers and 50 µm pixels, so new
// material may reach 0.1 mm × tan 75° = 0.373 mm past the layer below.
TEST(RiskModels, WeaklyHeldRegionsAndOverhangs) {
  constexpr double band = 0.1 * 3.7320508;
  struct Case {
    const char* shape;
    std::vector<int64_t> weak;  // layers
    double heldLo, heldHi;      // percent, of the first weakly held region
    std::vector<int64_t> over;  // layers
    double overLo, overHi;      // mm², of every overhang
  } cases[] = {
      // 16 of 400 mm² below it; beyond the column's band (16 + 16 b + π b² mm²) it overhangs.
      {"ledge-on-column", {layerAbove(10)}, 3.9, 4.1, {layerAbove(10)}, 0, 0},
      // Held on a third: not weakly; the 12 mm span less a band at each post, 3 mm wide.
      {"bridge", {}, 0, 0, {layerAbove(10)}, (12 - 2 * band) * 3 - 1, (12 - 2 * band) * 3 + 1},
      // Each layer grows 0.1 / tan 10° = 0.567 mm outward along the 20 mm wedge: 0.19 mm past the
      // band, 3.9 mm² (in whole pixels: 4 or 5 pixels across, 4 or 5 mm²).
      {"slope-10", {}, 0, 0, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 3.5, 5.5},
      {"slope-45", {}, 0, 0, {}, 0, 0},
      // The ball's first layer (about 1.4 mm²) on the 0.25 mm² stick.
      {"ball-on-stick", {layerAbove(10)}, 10, 25, {}, 0, 0},
      // The bar's 80 mm² on the 9 mm² post.
      {"upside-down-t", {layerAbove(10)}, 11, 11.5, {layerAbove(10)}, 60, 70},
      {"two-columns", {}, 0, 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const Sliced s = sliceAndLook(c.shape);
    const Report& r = s.report;
    expectJobSawItsFiles(s);
    EXPECT_TRUE(r.Islands.Layers.empty());
    EXPECT_EQ(r.WeaklyHeld.Layers, c.weak);
    if (!c.weak.empty()) {
      ASSERT_FALSE(r.WeaklyHeld.Regions.empty());
      EXPECT_GE(r.WeaklyHeld.Regions[0].HeldPct, c.heldLo);
      EXPECT_LE(r.WeaklyHeld.Regions[0].HeldPct, c.heldHi);
    }
    if (c.shape == std::string("ball-on-stick")) continue;  // the ball's underside may overhang a little
    EXPECT_EQ(r.Overhangs.Layers, c.over);
    for (const HoldEntry& e : r.Overhangs.Regions) {
      if (c.overHi == 0) break;
      EXPECT_GE(e.OverhangMM2, c.overLo) << "layer " << e.Layer;
      EXPECT_LE(e.OverhangMM2, c.overHi) << "layer " << e.Layer;
    }
  }
  // The ledge's overhang, and where it is: around the column, the middle of the ledge.
  const Sliced ledge = sliceAndLook("ledge-on-column");
  ASSERT_EQ(ledge.report.Overhangs.Regions.size(), 1u);
  const HoldEntry& o = ledge.report.Overhangs.Regions[0];
  EXPECT_NEAR(o.OverhangMM2, 400 - (16 + 16 * band + 3.14159265 * band * band), 2);
  EXPECT_NEAR(o.XMM, 10, 0.1);
  EXPECT_NEAR(o.YMM, 10, 0.1);
  EXPECT_NEAR(o.ZMM, 10, 0.1);
  EXPECT_NE(Summary(ledge.report)
                .find("; 1 weakly held region at layer 101 (400 mm² resting on 4.0 % of it); "
                      "1 overhang of 378 mm² at layer 101"),
            std::string::npos)
      << Summary(ledge.report);
}

// Sealed against the film while they print: the upright cup while its pocket prints, the hollow
// spheres up to the top hole, up to the side hole, and all the way with a vent too small to drain;
// with the hole at the bottom, on the plate, sealed by the plate too.
TEST(RiskModels, FilmSideSuctionCups) {
  const double sphere = 4.0 / 3 * 3.14159265 * 512;  // the spheres' inside, radius 8 mm
  struct Case {
    const char* shape;
    int64_t low, highLo, highHi;
    double volumeLo, volumeHi, sealedLo, sealedHi;
    int64_t plateCups;
  } cases[] = {
      {"open-cup", layerAbove(2), 100, 100, 2048 * 0.98, 2048 * 1.02, 256 * 0.98, 256 * 1.02, 0},
      {"sphere-hole-top", layerAbove(2), 198, 200, sphere * 0.97, sphere * 1.02, 201 * 0.97, 201 * 1.02, 0},
      // Open once the hole is about the drain size across: 0.5 mm off its middle, at z ≈ 8.6 mm.
      {"sphere-hole-side", layerAbove(2), 84, 89, 700, 880, 180, 201 * 1.02, 0},
      {"sphere-vent-side", layerAbove(2), 179, 181, sphere * 0.97, sphere * 1.02, 201 * 0.97, 201 * 1.02, 0},
      {"sphere-hole-bottom", 1, 177, 180, sphere * 0.97, sphere * 1.03, 201 * 0.97, 201 * 1.02, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const Sliced s = sliceAndLook(c.shape);
    const Report& r = s.report;
    expectJobSawItsFiles(s);
    EXPECT_EQ(r.ResinTraps.Count, 0);
    EXPECT_EQ(r.SuctionCups.Count, c.plateCups);
    ASSERT_EQ(r.FilmCups.Count, 1);
    const FilmCupEntry& cup = r.FilmCups.Cups.at(0);
    EXPECT_EQ(cup.LowestLayer, c.low);
    EXPECT_GE(cup.HighestLayer, c.highLo);
    EXPECT_LE(cup.HighestLayer, c.highHi);
    EXPECT_GE(cup.VolumeMM3, c.volumeLo);
    EXPECT_LE(cup.VolumeMM3, c.volumeHi);
    EXPECT_GE(cup.SealedAreaMM2, c.sealedLo);
    EXPECT_LE(cup.SealedAreaMM2, c.sealedHi);
    EXPECT_NEAR(cup.XMM, 10, 1);
    EXPECT_NEAR(cup.YMM, 10, 1);
  }
}

// A profile that dims large solids to 102 of 255 (dimming 60 %, behind a wall of 20 pixels, every
// other pixel in a checkerboard): the dimmed pixels are material. Read at half intensity they would
// not be, and the solid cube would be hollow.
TEST(RiskModels, ADimmedSolidIsSolid) {
  const auto cube = meshgen::RiskShape("solid-cube");
  ASSERT_TRUE(cube.ok());
  Report plain = sliceAndLook(cube.value).report;
  for (const uint8_t type : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(type == 1 ? "checkerboard" : "all");
    dimType = type;
    const Sliced s = sliceAndLook(
        cube.value, false, [](format::Options& o) { o.Dimming = dimType, o.Wall = 20, o.DimAmount = 102; });
    const Report& r = s.report;
    expectJobSawItsFiles(s);
    EXPECT_EQ(r.LitLevel, 52);
    EXPECT_EQ(r.ResinTraps.Count + r.SuctionCups.Count + r.FilmCups.Count, 0);
    EXPECT_EQ(r.LayerAreasMM2, plain.LayerAreasMM2);
    EXPECT_EQ(r.WeaklyHeld.Count + r.Overhangs.Count, 0);
    // The fault this mends: the same layer files read at half intensity lose the dimmed pixels, and
    // where all of them are dimmed the inside reads as a cavity open to the plate.
    EXPECT_LT(s.halfLit.PeelArea.LargestAreaMM2, 0.8 * r.PeelArea.LargestAreaMM2);
    if (type == 2) {
      EXPECT_GT(s.halfLit.SuctionCups.Count + s.halfLit.FilmCups.Count, 0);
    }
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
