// Hollowing through the whole slicing job: a 20 mm cube sliced with a hollow (shell) profile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "format/options.h"
#include "format/tri/tri.h"
#include "mlog/mlog.h"
#include "plate/plate.h"
#include "renderer/distortion/distortion.h"
#include "renderer/img/img.h"
#include "slicer/job.h"
#include "tests/slicer/held_folder.h"

namespace qv::slicer {
namespace {

namespace fs = std::filesystem;
using format::tri::Tri;
using format::tri::Vertex;

class Folder {
 public:
  Folder() {
    static std::atomic<int> counter{0};
    path_ = (fs::temp_directory_path() /
             ("qv-hollow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    fs::create_directories(path_ + "/plate");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A binary STL of the cube [0, side]³ (12 facets, outward normals by the right-hand rule).
std::string cubeSTL(const std::string& path, float side) {
  auto v = [&](int x, int y, int z) { return Vertex{x * side, y * side, z * side}; };
  const std::vector<Tri> f = {
      {v(0, 0, 0), v(0, 1, 0), v(1, 1, 0)}, {v(0, 0, 0), v(1, 1, 0), v(1, 0, 0)},  // bottom
      {v(0, 0, 1), v(1, 0, 1), v(1, 1, 1)}, {v(0, 0, 1), v(1, 1, 1), v(0, 1, 1)},  // top
      {v(0, 0, 0), v(1, 0, 0), v(1, 0, 1)}, {v(0, 0, 0), v(1, 0, 1), v(0, 0, 1)},  // front
      {v(0, 1, 0), v(0, 1, 1), v(1, 1, 1)}, {v(0, 1, 0), v(1, 1, 1), v(1, 1, 0)},  // back
      {v(0, 0, 0), v(0, 0, 1), v(0, 1, 1)}, {v(0, 0, 0), v(0, 1, 1), v(0, 1, 0)},  // left
      {v(1, 0, 0), v(1, 1, 0), v(1, 1, 1)}, {v(1, 0, 0), v(1, 1, 1), v(1, 0, 1)},  // right
  };
  std::string s(80, ' ');
  auto u32 = [&](uint32_t x) { s.append(reinterpret_cast<const char*>(&x), 4); };
  auto f32 = [&](float x) { s.append(reinterpret_cast<const char*>(&x), 4); };
  u32(static_cast<uint32_t>(f.size()));
  for (const Tri& t : f) {
    for (int i = 0; i < 3; ++i) f32(0);
    for (const Vertex& p : {t.V0, t.V1, t.V2}) f32(p.X), f32(p.Y), f32(p.Z);
    s.append(2, '\0');
  }
  std::ofstream(path, std::ios::binary) << s;
  return path;
}

// 20 mm cube on a 480 x 480 display of 50 µm pixels (the cube covers pixels 40 … 439 exactly),
// 100 µm layers, hollowed with a 20-pixel (1 mm) wall and 10 solid layers at each end.
void cubeJob(format::Options& o, const Folder& f) {
  o.File = cubeSTL(f.file("cube.stl"), 20);
  o.Type = "stl";
  o.XRes = o.YRes = 50;
  o.PWidth = o.PHeight = 480;
  o.Thickness = 100;
  o.AntiAlias = true;
  o.FillColor = {255, 255, 255, 255};
  o.BlankColor = {0, 0, 0, 255};
  o.Hatching = 2;
  o.HatchingOuterWall = 20;
  o.HatchingTopCap = o.HatchingBottomCap = 10;
  o.HatchingGap = 40;
  o.HatchingWall = 4;
}

uint8_t red(const std::vector<uint8_t>& pix, int64_t x, int64_t y) {
  return pix[static_cast<size_t>(4 * (y * 480 + x))];
}

TEST(HollowJob, ShellCubeHoldsTheShellsResin) {
  mlog::Log.errSink = [](const std::string&) {};
  Folder f;
  format::Options o;
  cubeJob(o, f);
  plate::PlateStruct plate;
  plate.CustomDir = f.file("plate");
  auto done = SliceIntoPlate(sliceEngine, o, plate);
  ASSERT_TRUE(done.ok()) << done.err.message();

  // Hatched layers are 11 … L − 11: the inside of each is an 18 mm square (360 pixels) of nothing.
  const int64_t L = done.value.LayersCount;
  ASSERT_EQ(L, 200);
  const double hatched = static_cast<double>(L - 10 - 10 - 1);
  const double shell = 20.0 * 20 * 20 - 18.0 * 18 * hatched * 0.1;  // mm³
  EXPECT_NEAR(done.value.TotalSolidArea, shell / 1000, shell / 1000 * 0.01);

  // The layer images hold the same: lit pixels times pixel area times layer height.
  double lit = 0;
  for (int64_t n = 1; n <= done.value.LayersCount; ++n) {
    auto img = renderer::img::LoadPix(f.file("plate/" + std::to_string(n) + ".png"));
    ASSERT_TRUE(img.ok()) << n;
    for (size_t i = 0; i < img.value.pix.size(); i += 4) lit += img.value.pix[i] / 255.0;
    if (n == 5 || n == 100 || n == 195) {
      const bool inside = n == 100;
      EXPECT_EQ(red(img.value.pix, 240, 240), inside ? 0 : 255) << "centre of layer " << n;
      EXPECT_EQ(red(img.value.pix, 41, 240), 255) << "wall of layer " << n;
      EXPECT_EQ(red(img.value.pix, 59, 240), 255) << "wall of layer " << n;
      EXPECT_EQ(red(img.value.pix, 60, 240), inside ? 0 : 255) << "inside of layer " << n;
    }
  }
  EXPECT_NEAR(lit * 0.05 * 0.05 * 0.1, shell, shell * 0.01);
}

TEST(HollowJob, AKillDuringTheJobIsReportedAndLeavesOnlyWholeLayers) {
  mlog::Log.errSink = [](const std::string&) {};
  Folder f;
  format::Options o;
  cubeJob(o, f);
  plate::PlateStruct plate;
  plate.CustomDir = f.file("plate");
  Result<plate::PlateStruct> done;
  format::Control control;
  // The job is held once layer 20 is written (and every later layer with it) until the kill is given:
  // the kill always comes while layers are left.
  fs::create_directories(plate.CustomDir);
  qv::testing::HeldFolder held(plate.CustomDir, 20);
  std::thread job([&] {
    Job handed;
    handed.Control = &control;
    handed.Output = &held;
    done = SliceIntoPlate(sliceEngine, o, plate, std::move(handed));
  });
  const bool reached = held.WaitReached();
  control.KillKey = true;
  held.Release();
  job.join();
  ASSERT_TRUE(reached);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.err.message(), "slicing was stopped");
  for (const auto& entry : fs::directory_iterator(f.file("plate"))) {
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
    EXPECT_TRUE(renderer::img::LoadPix(entry.path().string()).ok()) << entry.path();
  }
}

// The hollowing pass owns the corrections of a hollowed plate: the rasterizer writes its layers plain
// and the pass corrects every one once. A solid cap layer (which the pass does not paint) therefore
// comes out as the same layer of the same plate sliced without hollowing: masked and corrected once,
// neither twice nor not at all.
TEST(HollowJob, HollowedLayersAreCorrectedOnceLikeAnyOther) {
  mlog::Log.errSink = [](const std::string&) {};
  std::vector<uint8_t> mask(480 * 480 * 4);
  for (size_t i = 0; i < mask.size(); ++i)
    mask[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : 160 + (i / 4) % 90);
  auto sliceCube = [&](const Folder& f, uint8_t hatching) {
    format::Options o;
    cubeJob(o, f);
    o.Hatching = hatching;
    o.Mask = mask;
    o.BarrelFactor = 1.5;
    o.BarrelX = 250;
    o.BarrelY = 230;
    plate::PlateStruct plate;
    plate.CustomDir = f.file("plate");
    auto done = SliceIntoPlate(sliceEngine, o, plate);
    EXPECT_TRUE(done.ok()) << done.err.message();
  };
  Folder hollow, solid;
  sliceCube(hollow, 2);
  sliceCube(solid, 0);
  for (int64_t n : {3, 196}) {
    auto a = renderer::img::LoadPix(hollow.file("plate/" + std::to_string(n) + ".png"));
    auto b = renderer::img::LoadPix(solid.file("plate/" + std::to_string(n) + ".png"));
    ASSERT_TRUE(a.ok() && b.ok()) << n;
    bool same = a.value.pix.size() == b.value.pix.size();
    for (size_t i = 0; same && i < a.value.pix.size(); ++i)
      same = i % 4 == 3 || a.value.pix[i] == b.value.pix[i];
    EXPECT_TRUE(same) << "cap layer " << n;
    EXPECT_LT(red(a.value.pix, 240, 240), 250) << "cap layer " << n << " is masked";
  }
  EXPECT_FALSE(renderer::distortion::Calc(0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace qv::slicer
