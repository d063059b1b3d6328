#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "mlog/mlog.h"
#include "model/model.h"
#include "renderer/distortion/distortion.h"
#include "renderer/image/image.h"
#include "renderer/img/img.h"
#include "renderer/layer.h"
#include "slicer/job.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

// A binary STL box from (x0, y0, 0) to (x1, y1, z1), twelve triangles.
void writeBox(const fs::path& path, float x0, float y0, float x1, float y1, float z1) {
  const float v[8][3] = {{x0, y0, 0},  {x1, y0, 0},  {x1, y1, 0},  {x0, y1, 0},
                         {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  const uint32_t n = 12;
  out.write(reinterpret_cast<const char*>(&n), 4);
  for (const auto& t : f) {
    const float normal[3] = {0, 0, 0};
    out.write(reinterpret_cast<const char*>(normal), 12);
    for (int k : t) out.write(reinterpret_cast<const char*>(v[k]), 12);
    const uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}

class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    mlog::Log.errSink = [](const std::string&) {};
    dir = fs::temp_directory_path() / ("qv-job-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeBox(dir / "box.stl", 0, 0, 20, 14, 0.2f);
  }
  void TearDown() override {
    EXPECT_FALSE(renderer::distortion::Calc(0, 0, 0, 0, 0));
    fs::remove_all(dir);
  }

  // Slices the box for a 640 × 480 display of 50 µm pixels, 50 µm layers, into its own folder;
  // returns layer 2 as saved.
  renderer::image::Image slice(const std::string& name, double barrel) {
    format::Options o;
    o.File = (dir / "box.stl").string();
    o.Type = "stl";
    o.XRes = o.YRes = 50;
    o.Thickness = 50;
    o.PWidth = 640;
    o.PHeight = 480;
    o.AntiAlias = true;
    o.FillColor = {255, 255, 255, 255};
    o.BlankColor = {0, 0, 0, 255};
    o.BarrelFactor = barrel;
    o.BarrelX = 320;
    o.BarrelY = 240;
    plate::PlateStruct plate;
    plate.CustomDir = (dir / name).string();
    fs::create_directories(plate.CustomDir);
    auto done = slicer::SliceIntoPlate(slicer::sliceEngine, o, plate);
    EXPECT_TRUE(done.ok()) << done.err.message();
    auto img = renderer::img::LoadPix(plate.CustomDir + "/2.png");
    EXPECT_TRUE(img.ok());
    return img.value;
  }

  // Sets `o` up for a plain job of `model` in the test's folder: a 640 × 480 display of 50 µm pixels,
  // 50 µm layers, white on black.
  void plainJob(format::Options& o, const std::string& model = "box.stl") const {
    o.File = (dir / model).string();
    o.Type = "stl";
    o.XRes = o.YRes = 50;
    o.Thickness = 50;
    o.PWidth = 640;
    o.PHeight = 480;
    o.FillColor = {255, 255, 255, 255};
    o.BlankColor = {0, 0, 0, 255};
  }

  static std::vector<uint8_t> rgb(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), rgba.begin() + i, rgba.begin() + i + 3);
    return out;
  }

  fs::path dir;
};

}  // namespace

// Every job prepares the printer's lens correction: a barrel factor changes the layers exactly as
// the correction of the uncorrected layer would, and a later job without one writes them plain.
TEST_F(Job, AppliesTheBarrelCorrection) {
  const auto plain = slice("plain", 0);
  const auto corrected = slice("barrel", 1.0);
  ASSERT_NE(rgb(corrected.pix), rgb(plain.pix));
  const auto lens = renderer::distortion::Calc(640, 480, 320, 240, 1.0);
  ASSERT_TRUE(lens.ok() && lens.value);
  EXPECT_EQ(rgb(corrected.pix), rgb(renderer::distortion::ApplyFix(lens.value, plain.pix)));
  EXPECT_EQ(rgb(slice("plain again", 0).pix), rgb(plain.pix));
}

// Layer-sized buffers are held during a job only.
TEST_F(Job, GivesLayerBuffersBack) {
  slice("first", 1.0);
  EXPECT_EQ(renderer::KeptLayerCanvases(), 0u);
  EXPECT_EQ(renderer::image::PooledBuffers(), 0u);
}

// The print-risk report comes with every plate the job makes, unless the check is off; a job that
// makes no plate leaves none behind from an earlier job.
TEST_F(Job, ReportsPrintRisksUnlessTheCheckIsOff) {
  auto run = [&](const std::string& name, bool check, const std::string& model = "box.stl") {
    format::Options o;
    plainJob(o, model);
    o.RiskCheck = check;
    plate::PlateStruct plate;
    plate.CustomDir = (dir / name).string();
    fs::create_directories(plate.CustomDir);
    return slicer::SliceIntoPlate(slicer::sliceEngine, o, plate);
  };
  ASSERT_TRUE(run("checked", true).ok());
  const auto& risks = slicer::sliceEngine.LastRisk;
  ASSERT_TRUE(risks.has_value());
  EXPECT_EQ(risks->Layers, 4);
  EXPECT_TRUE(risks->Complete) << risks->Problem;
  EXPECT_EQ(risks->Islands.Count, 0);
  EXPECT_NEAR(risks->PeelArea.LargestAreaMM2, 20 * 14, 3);  // aliased: the edge pixels count whole
  EXPECT_EQ(slicer::sliceEngine.Risk, nullptr);             // the collector goes with the job

  EXPECT_FALSE(run("missing", true, "missing.stl").ok());
  EXPECT_FALSE(risks.has_value());
  ASSERT_TRUE(run("checked again", true).ok());
  ASSERT_TRUE(run("unchecked", false).ok());
  EXPECT_FALSE(risks.has_value());
}

// A job slices the model it is handed, not its file: the same layers as from the file, the 3D
// preview drawn from that model, and a model changed in memory (two boxes merged into one) is what
// the layers show.
TEST_F(Job, SlicesTheModelItIsHanded) {
  auto options = [&] {
    auto o = std::make_unique<format::Options>();
    o->File = (dir / "box.stl").string();
    o->Type = "stl";
    o->XRes = o->YRes = 50;
    o->Thickness = 50;
    o->PWidth = 640;
    o->PHeight = 480;
    o->AntiAlias = true;
    o->FillColor = {255, 255, 255, 255};
    o->BlankColor = {0, 0, 0, 255};
    return o;
  };
  auto run = [&](const std::string& name, std::optional<model::Model> m, bool preview = false) {
    auto o = options();
    o->PreviewGenerate = preview;
    plate::PlateStruct plate;
    plate.CustomDir = (dir / name).string();
    fs::create_directories(plate.CustomDir);
    slicer::Job handed;
    handed.Model = std::move(m);
    auto done = slicer::SliceIntoPlate(slicer::sliceEngine, *o, plate, std::move(handed));
    EXPECT_TRUE(done.ok()) << done.err.message();
    return plate.CustomDir;
  };
  auto bytes = [](const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto lit = [](const std::string& file) {
    auto img = renderer::img::LoadPix(file);
    EXPECT_TRUE(img.ok());
    int64_t n = 0;
    for (size_t i = 0; i < img.value.pix.size(); i += 4) n += img.value.pix[i] > 127;
    return n;
  };
  const std::string fromFile = run("file", std::nullopt);
  auto box = model::Read((dir / "box.stl").string(), "stl");
  ASSERT_TRUE(box.ok()) << box.err.message();
  fs::remove(dir / "box.stl");  // from here on nothing can read it

  const std::string handed = run("handed", box.value, true);
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(bytes(handed + "/" + std::to_string(n) + ".png"),
              bytes(fromFile + "/" + std::to_string(n) + ".png"))
        << "layer " << n;
  EXPECT_GT(bytes(handed + "/3d.png").size(), 8u);

  // Half the box (10 x 7 mm), and that beside a copy of itself moved by 15 mm (300 pixels): the
  // merged model's layer holds exactly twice the material.
  model::Model half = box.value;
  ASSERT_FALSE(model::Apply(half, model::Transform::Scaling(0.5, 0.5, 1)));
  model::Model moved = half;
  ASSERT_FALSE(model::Apply(moved, model::Transform::Translation(15, 0, 0)));
  auto two = model::Merge({half, moved});
  ASSERT_TRUE(two.ok()) << two.err.message();
  const std::string one = run("half", half), merged = run("merged", two.value);
  EXPECT_GT(lit(one + "/2.png"), 0);
  EXPECT_EQ(lit(merged + "/2.png"), 2 * lit(one + "/2.png"));
  EXPECT_EQ(slicer::sliceEngine.LastRisk->Islands.Count, 0);
}

// A printer whose lens settings cannot be a correction (a centre far outside the display, a factor
// beyond any lens) has its job refused with the value named, before any layer is written; a
// negative factor slices uncorrected as before.
TEST_F(Job, RefusesLensSettingsThatCannotBeACorrection) {
  auto run = [&](const std::string& name, double factor, int64_t x, int64_t y) {
    format::Options o;
    plainJob(o);
    o.BarrelFactor = factor;
    o.BarrelX = x;
    o.BarrelY = y;
    plate::PlateStruct plate;
    plate.CustomDir = (dir / name).string();
    fs::create_directories(plate.CustomDir);
    return slicer::SliceIntoPlate(slicer::sliceEngine, o, plate);
  };
  struct Case {
    double factor;
    int64_t x, y;
    std::string says;
  } cases[] = {
      {0.5, -4611686018427387904, 240, "lens centre BarrelX = -4611686018427387904 lies too far outside"},
      {0.5, 320, 1000000, "lens centre BarrelY = 1000000"},
      {1e300, 320, 240, "lens factor BarrelFactor = 1e+300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto done = run("refused", c.factor, c.x, c.y);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.err.message().find(c.says), std::string::npos) << done.err.message();
    EXPECT_TRUE(fs::is_empty(dir / "refused"));
  }
  // (The box drawn uncorrected: its layer as with no lens at all.)
  EXPECT_TRUE(run("negative", -1, -4611686018427387904, 240).ok());
  EXPECT_TRUE(run("none", 0, 320, 240).ok());
  auto a = renderer::img::LoadPix((dir / "negative" / "2.png").string());
  auto b = renderer::img::LoadPix((dir / "none" / "2.png").string());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value.pix, b.value.pix);
}

// A model the reading refuses fails the job before any layer: the message names the file and the
// cause, the cause is logged, no layer is written and the monitor is not left running. (A file that
// goes between measuring and slicing cannot happen: the model is read once.)
TEST_F(Job, RefusesModelsItCannotRead) {
  struct Case {
    const char* name;
    const char* type;
    const char* bytes;  // nullptr: no file at all
    std::string says;
  } cases[] = {
      {"removed before slicing", "stl", nullptr, "cannot read the model: "},
      {"OBJ face naming a missing vertex", "obj", "v 0 0 0\nv 1 0 0\nv 0 1 1\nf 1 2 3\nf 1 2 9\n",
       "OBJ line 5: face reference 9 names no vertex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string("bad.") + c.type);
    fs::remove(file);
    if (c.bytes) std::ofstream(file) << c.bytes;
    format::Options o;
    o.File = file.string();
    o.Type = c.type;
    o.XRes = o.YRes = 50;
    o.Thickness = 50;
    o.PWidth = 640;
    o.PHeight = 480;
    plate::PlateStruct plate;
    plate.CustomDir = (dir / "refused").string();
    fs::create_directories(plate.CustomDir);
    auto done = slicer::SliceIntoPlate(slicer::sliceEngine, o, plate);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.err.message().find(c.says), std::string::npos) << done.err.message();
    EXPECT_NE(mlog::Log.Display().find(c.says), std::string::npos) << mlog::Log.Display();
    EXPECT_TRUE(fs::is_empty(plate.CustomDir));
    EXPECT_EQ(slicer::sliceEngine.Info()["running"], "0");
  }
}
