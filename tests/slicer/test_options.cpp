/*
 * Checks how slicer::Options merges a machine, a plate and a profile into the settings of one
 * slicing job. Tests start from the baseline of printer() and resin(), change the fields under
 * study and compare the merged result, with captured log lines as proof of fallbacks. The baseline
 * ignores the mask, so only the mask test needs the fixture that moves the process into a scratch
 * directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mlog/mlog.h"
#include "slicer/options.h"
#include "tests/mlog/log_lines.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using testkit::LogLines;

// Runs a test in an empty working directory, where "public/plates/mask.png" is looked for.
class SlicerOptionsInWorkDir : public ::testing::Test {
 protected:
  // The old directory is saved before the move. The process id and test name keep concurrent runs
  // apart, and removing the directory first clears what an aborted run with the same id may have
  // left.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("qv-options-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // Step out before deleting: otherwise the process would be left in a removed directory and
  // relative paths in later tests would fail.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

machine::Configuration printer() {
  machine::Configuration c;
  c.ProjectorWidth = 1920;
  c.ProjectorHeight = 1080;
  c.XYRes = 50;
  c.ImageMirror = 1;
  c.BarrelFactor = 0.5;
  c.BarrelX = 3;
  c.BarrelY = -4;
  return c;
}

profile::Struct resin() {
  profile::Struct p;
  p.Depth = 50;
  p.IgnoreMask = 1;
  return p;
}

}  // namespace

// Zero means unset. A plate value beats a profile value, which beats the machine's. A percentage
// divides: 50 / 1.25 = 40 and 50 / 0.8 = 62.5, while plate values stay untouched by it. Without
// any X, a Y that was given is dropped too and both become 100.
TEST(SlicerOptions, Resolutions) {
  struct Case {
    const char* what;
    double plateX, plateY, plateZ;
    double profXY, profY, xyPerc;
    float depth, zPerc;
    double machXY, machY;
    double wantX, wantY, wantZ;
    const char* message;  // expected Error line, if any
  } cases[] = {
      {"machine X/Y shrunk 25 %", 0, 0, 0, 0, 0, 25, 50, 0, 50, 0, 40, 40, 50, nullptr},
      {"machine X/Y grown by -20 %", 0, 0, 0, 0, 0, -20, 50, 0, 50, 0, 62.5, 62.5, 50, nullptr},
      {"plate values win", 30, 31, 25, 45, 46, 10, 50, 10, 50, 60, 30, 31, 25, nullptr},
      {"profile values", 0, 0, 0, 45, 46, 0, 50, 25, 50, 60, 45, 46, 40, nullptr},
      {"machine Y", 0, 0, 0, 0, 0, 0, 50, 0, 50, 60, 50, 60, 50, nullptr},
      {"no Z", 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 50, 50, 100, "No Z resolution set, will use 100"},
      {"no X gives 100 for both", 0, 44, 0, 0, 0, 0, 50, 0, 0, 0, 100, 100, 50,
       "No X/Y resolution set, will use 100"},
      // A profile pixel width with no height anywhere: the width stands in for it.
      {"no Y takes X", 0, 0, 0, 45, 0, 0, 50, 0, 0, 0, 45, 45, 50, "No Y resolution set, will use 45"},
  };
  for (const auto& c : cases) {
    // Captured anew for each row, so a message from an earlier row can't satisfy or spoil this
    // one.
    LogLines log;
    machine::Configuration m = printer();
    m.XYRes = c.machXY;
    m.YRes = c.machY;
    plate::PlateStruct pl;
    pl.XRes = c.plateX;
    pl.YRes = c.plateY;
    pl.ZRes = c.plateZ;
    profile::Struct pr = resin();
    pr.XYRes = c.profXY;
    pr.YRes = c.profY;
    pr.XYResPerc = c.xyPerc;
    pr.Depth = c.depth;
    pr.ZResPerc = c.zPerc;
    auto o = slicer::Options(m, "", pl, pr, 0);
    EXPECT_DOUBLE_EQ(o->XRes, c.wantX) << c.what;
    EXPECT_DOUBLE_EQ(o->YRes, c.wantY) << c.what;
    EXPECT_DOUBLE_EQ(o->Thickness, c.wantZ) << c.what;
    if (c.message) {
      EXPECT_TRUE(log.has("Error") && log.has(c.message)) << c.what;
    } else {
      // The three fallback messages share these words, so their absence shows that no fallback was
      // taken.
      EXPECT_FALSE(log.has("resolution set")) << c.what;
    }
  }

  LogLines log;
  profile::Struct pr = resin();
  // The log must show the resolution after the percentage, 50 / 0.8 = 62.5, not the configured 50.
  pr.XYResPerc = -20;
  slicer::Options(printer(), "", plate::PlateStruct{}, pr, 0);
  EXPECT_TRUE(log.has("Slicer using following resolutions X: 62.5 Y: 62.5 Z: 50")) << log.lines.back();
}

TEST(SlicerOptions, FieldsFromMachinePlateAndProfile) {
  machine::Configuration m = printer();
  plate::PlateStruct pl;
  pl.PlateID = 14;
  pl.AutoCenter = 2;
  pl.Offset = 1.5f;
  pl.LayersCount = 321;
  pl.Xmin = -1;
  pl.Xmax = 2;
  pl.Ymin = -3;
  pl.Ymax = 4;
  pl.Zmin = 0.5f;
  pl.Zmax = 6;
  // The hatching fields below all differ from one another, so a swapped assignment shows up.
  profile::Struct pr = resin();
  pr.AntiAlias = 0;
  pr.PixelDiming = 2;
  pr.DimWall = 7;
  pr.DimAmount = 20;
  pr.DimSkip = 9;
  pr.ImageRotate = 3;
  pr.HatchingType = 1;
  pr.HatchingGap = 30;
  pr.HatchingWall = 4;
  pr.HatchingOuterWall = 6;
  pr.HatchingTopCap = 10;
  pr.HatchingBottomCap = 8;
  pr.Offset = -0.05f;
  pr.SupportOffset = 0.1f;
  pr.SupportLayerNumber = 5;
  pr.FillColor = "#f80";
  pr.BlankColor = "#102030";

  auto o = slicer::Options(m, "/tmp/plate-folder", pl, pr, 17);
  EXPECT_EQ(o->PWidth, 1920);
  EXPECT_EQ(o->PHeight, 1080);
  // The profile's flag is inverted: 0 turns anti-aliasing on, and 1, further down, turns it off.
  EXPECT_TRUE(o->AntiAlias);
  EXPECT_EQ(o->AutoCenter, 2);
  EXPECT_EQ(o->ZOffset, 1.5f);
  EXPECT_EQ(o->Dimming, 2);
  EXPECT_EQ(o->Wall, 7);
  // The percentage says how much light to take away: 255 × (1 − 0.20) = 204.
  EXPECT_EQ(o->DimAmount, 204);
  EXPECT_EQ(o->DimSkip, 9u);
  EXPECT_EQ(o->ImageRotate, 3);  // the plate has none of its own
  EXPECT_TRUE(o->Mask.empty());
  EXPECT_EQ(o->StartLayer, 17);
  EXPECT_EQ(o->Hatching, 1);
  EXPECT_EQ(o->HatchingGap, 30);
  EXPECT_EQ(o->HatchingWall, 4);
  EXPECT_EQ(o->HatchingOuterWall, 6);
  EXPECT_EQ(o->HatchingTopCap, 10);
  EXPECT_EQ(o->HatchingBottomCap, 8);
  EXPECT_EQ(o->PlateID, 14);
  EXPECT_EQ(o->BarrelFactor, 0.5);
  EXPECT_EQ(o->BarrelX, 3);
  EXPECT_EQ(o->BarrelY, -4);
  EXPECT_EQ(o->ImageMirror, 1);
  // Each digit of the short form is doubled: f80 becomes ff, 88, 00, with full alpha.
  EXPECT_EQ(o->FillColor, (base::RGBA{255, 136, 0, 255}));
  EXPECT_EQ(o->BlankColor, (base::RGBA{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(o->Offset, -0.05f);
  EXPECT_EQ(o->SupportOffset, 0.1f);
  EXPECT_EQ(o->SupportLayerNum, 5);
  EXPECT_TRUE(o->PreviewGenerate);
  // Left to the caller.
  EXPECT_TRUE(o->File.empty() && o->Type.empty());
  EXPECT_FALSE(o->SliceFromZero || o->Debug);

  pl.ImageRotate = 2;
  m.PreviewGenerate = 1;
  pr.AntiAlias = 1;
  o = slicer::Options(m, "", pl, pr, 0);
  // The plate's 2 does not replace the profile's 3; the two combine to 1.
  EXPECT_EQ(o->ImageRotate, 1);
  // Inverted as well: the machine's 1 switches previews off, while the baseline above had them on.
  EXPECT_FALSE(o->PreviewGenerate);
  EXPECT_FALSE(o->AntiAlias);
}

TEST(SlicerOptions, DimAmountAndColours) {
  // Fractions are cut off, not rounded: 50 gives 127.5 and so 127, 10.5 gives 228.2 and so 228. At
  // 200 the formula yields −255, which comes out as 1, its value modulo 256.
  const std::pair<float, int> dims[] = {{20, 204}, {50, 127}, {0, 255}, {100, 0}, {10.5f, 228}, {200, 1}};
  for (auto [percent, want] : dims) {
    profile::Struct pr = resin();
    pr.DimAmount = percent;
    EXPECT_EQ(slicer::Options(printer(), "", plate::PlateStruct{}, pr, 0)->DimAmount, want) << percent;
  }

  // Colours that would paint every pixel alike become white on black, as loading a profile does.
  for (auto [fill, blank] : {std::pair{"#123456", "#123456"}, std::pair{"", ""}, std::pair{"#ffffff", " "}}) {
    profile::Struct pr = resin();
    pr.FillColor = fill;
    pr.BlankColor = blank;
    auto o = slicer::Options(printer(), "", plate::PlateStruct{}, pr, 0);
    // Both colours are replaced together, even where one of them, such as #123456, is valid by
    // itself.
    EXPECT_EQ(o->FillColor, (base::RGBA{255, 255, 255, 255})) << fill;
    EXPECT_EQ(o->BlankColor, (base::RGBA{0, 0, 0, 255})) << blank;
  }
}

// The mask is loaded only if the plate's effect is 0, the profile does not ignore it and the file
// exists. Each step below breaks one of these conditions and restores the others, so an empty mask
// has a single cause.
TEST_F(SlicerOptionsInWorkDir, MaskRules) {
  LogLines log;
  fs::create_directories("public/plates");
  fs::copy_file(QV_TEST_DATA_DIR "/slicer/mask.png", "public/plates/mask.png");
  profile::Struct pr = resin();
  pr.IgnoreMask = 0;
  plate::PlateStruct pl;

  auto o = slicer::Options(printer(), "", pl, pr, 0);
  // Asserted, not just expected, because the next line reads the first byte: 4 × 2 pixels of 4
  // bytes make 32.
  ASSERT_EQ(o->Mask.size(), 4u * 2 * 4);  // the 4 × 2 mask, RGBA
  EXPECT_EQ(o->Mask[0], 128);

  pl.MaskEffect = 100;
  EXPECT_TRUE(slicer::Options(printer(), "", pl, pr, 0)->Mask.empty());

  pl.MaskEffect = 0;
  pr.IgnoreMask = 1;
  EXPECT_TRUE(slicer::Options(printer(), "", pl, pr, 0)->Mask.empty());

  // With both switches back to loading, only the absent file is left as the cause. It means no
  // mask, and options are still returned.
  fs::remove("public/plates/mask.png");
  pr.IgnoreMask = 0;
  EXPECT_TRUE(slicer::Options(printer(), "", pl, pr, 0)->Mask.empty());
}
