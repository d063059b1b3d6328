#include "slicer/advanced/advanced.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mlog/mlog.h"
#include "profile/profile.h"
#include "renderer/balance/balance.h"
#include "renderer/img/img.h"
#include "renderer/png/png.h"
#include "setting/setting.h"
#include "tests/mlog/log_lines.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::slicer::advanced;
using renderer::image::Image;

namespace {

using testkit::LogLines;

// A grey layer image: `lit` pixels of column x in [x0, x1) at grey level g, the rest black.
Image layer(int64_t w, int64_t h, int64_t x0, int64_t x1, uint8_t g) {
  Image im = renderer::image::NewRGBA(w, h);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t v = x >= x0 && x < x1 ? g : 0;
      uint8_t* p = im.row(y) + x * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return im;
}

uint8_t red(const Image& im, int64_t x, int64_t y) {
  return im.row(y)[x * 4];
}

// Model plates in a private folder, registered in the process-wide plate and profile lists.
class AdvancedPlate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-advanced-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    plate::Plates.List.clear();
    profile::Profiles.clear();
  }
  void TearDown() override {
    plate::Plates.List.clear();
    profile::Profiles.clear();
    fs::remove_all(dir_);
  }

  // Registers model plate `id` with profile `profileID` (cure time `cure`) and `layers` layers, its
  // islands starting at `overHangs`; returns its folder, made empty.
  std::string registerModel(int64_t id, int64_t profileID, float cure, int64_t layers,
                            std::vector<int64_t> overHangs = {}) {
    profile::Struct prof;
    prof.ProfileID = profileID;
    prof.CureTime = cure;
    profile::Profiles.push_back(prof);
    plate::PlateStruct p;
    p.PlateID = id;
    p.ProfileID = profileID;
    p.LayersCount = layers;
    p.Risky = !overHangs.empty();
    p.OverHangs = std::move(overHangs);
    p.CustomDir = (dir_ / ("model" + std::to_string(id))).string();
    fs::create_directories(p.CustomDir);
    plate::Plates.List.push_back(p);
    return p.CustomDir;
  }

  // A model plate whose `layers` layers each light columns [x0, x1) of an 8 × 4 image at grey level g.
  void addModel(int64_t id, int64_t profileID, float cure, int64_t layers, int64_t x0, int64_t x1, uint8_t g,
                int64_t width = 8, std::vector<int64_t> overHangs = {}) {
    const std::string folder = registerModel(id, profileID, cure, layers, std::move(overHangs));
    for (int64_t L = 1; L <= layers; ++L) {
      ASSERT_FALSE(renderer::img::SaveToPngFile(folder + "/" + std::to_string(L) + ".png",
                                                layer(width, 4, x0, x1, g)));
    }
  }

  // A model plate whose layer L (1 … files.size()) is the file files[L − 1] as it is (an empty one is
  // left out).
  void addModelFiles(int64_t id, int64_t profileID, float cure,
                     const std::vector<std::vector<uint8_t>>& files) {
    const std::string folder = registerModel(id, profileID, cure, static_cast<int64_t>(files.size()));
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].empty()) continue;
      std::ofstream(folder + "/" + std::to_string(i + 1) + ".png", std::ios::binary)
          .write(reinterpret_cast<const char*>(files[i].data()),
                 static_cast<std::streamsize>(files[i].size()));
    }
  }

  plate::PlateStruct combined() const {
    plate::PlateStruct p;
    p.CustomDir = (dir_ / "out").string();
    return p;
  }
  std::string out(const std::string& name) const { return (dir_ / "out" / name).string(); }
  Image load(const std::string& name) const {
    auto r = renderer::img::LoadPix(out(name));
    EXPECT_TRUE(r.ok()) << name;
    return r.value;
  }

  fs::path dir_;
};

TEST(AdvancedSteps, CureTimesGroupsAndSteps) {
  EXPECT_TRUE(existInSlice(8, {4, 8}));
  EXPECT_FALSE(existInSlice(8.000001, {4, 8}));

  std::vector<double> sorted{2, 5, 5.5, 10};
  EXPECT_EQ(diffCureTimes(sorted), (std::vector<double>{2, 3, 0.5, 4.5}));
  std::vector<double> one{7};
  EXPECT_EQ(diffCureTimes(one), (std::vector<double>{7}));

  // Largest cure time first; each group holds the plates that cure at least that long.
  Groups g = groupCureTimes({{2, 8.f}, {3, 12.f}, {4, 8.f}}, {8, 12});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], (std::vector<int64_t>{3}));
  EXPECT_EQ(g[1], (std::vector<int64_t>{2, 3, 4}));
  EXPECT_TRUE(groupCureTimes({{2, 0.f}, {3, 0.f}}, {0}).empty());

  EXPECT_EQ(findMaxLayer({}), 0);
  EXPECT_EQ(findMaxLayer({{2, 100}, {3, 60}}), 100);
}

TEST(AdvancedSteps, MergeKeepsTheBrighterPixelAndRefusesOtherSizes) {
  Image a = layer(8, 4, 0, 4, 200), b = layer(8, 4, 2, 6, 255);
  ASSERT_FALSE(mergeLayers(a, b));
  EXPECT_EQ(red(a, 0, 0), 200);
  EXPECT_EQ(red(a, 3, 1), 255);
  EXPECT_EQ(red(a, 5, 2), 255);
  EXPECT_EQ(red(a, 7, 3), 0);
  Image small = layer(4, 4, 0, 4, 255);
  EXPECT_TRUE(mergeLayers(a, small));
  EXPECT_TRUE(mergeLayers(small, a));  // the larger source must not be read past the smaller target
}

// Layers as a slicer draws them, 96 × 64: discs with anti-aliased rims, optionally with a dimmed
// checkerboard inside, or noise.
Image drawn(uint32_t seed, bool dimmed, bool noisy) {
  std::mt19937 rng(seed);
  const double cx = 20 + rng() % 56, cy = 16 + rng() % 32, r = 6 + rng() % 20;
  Image im = renderer::image::NewRGBA(96, 64);
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 0; x < 96; ++x) {
      const double d = std::hypot(double(x) - cx, double(y) - cy) - r;
      uint8_t v = d <= -1 ? 255 : d >= 1 ? 0 : uint8_t(127.5 * (1 - d));
      if (dimmed && d < -3 && (x + y) % 2) v = 204;
      if (noisy && x > 60 && y < 20) v = uint8_t(rng());
      uint8_t* p = im.row(y) + x * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return im;
}

std::vector<uint8_t> pngOf(const Image& im, int level) {
  std::vector<uint8_t> out;
  renderer::png::Encoder enc{level};
  EXPECT_FALSE(enc.Encode(
      [&](const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return Error();
      },
      im));
  return out;
}

// Three models, 8 s, 12 s and 12 s, whose layers come in every form a plate may hold: our layers
// (plain, dimmed, noisy), files of the general compressor, a transparent image, a missing layer
// and one that is no image. Every combined image has the pixels of the plain combination: each
// source decoded whole, merged pixel by pixel in group order.
TEST_F(AdvancedPlate, SamePixelsAsThePlainCombination) {
  std::vector<std::vector<uint8_t>> a, b, c;
  for (uint32_t L = 0; L < 12; ++L) {
    a.push_back(pngOf(drawn(L, L % 3 == 1, false), renderer::png::BestSpeed));
    b.push_back(pngOf(drawn(100 + L, L % 2 == 0, L % 4 == 3),
                      L == 5 ? renderer::png::DefaultCompression : renderer::png::BestSpeed));
    c.push_back(pngOf(drawn(200 + L, true, L == 2), renderer::png::BestSpeed));
  }
  Image clear = drawn(7, false, false);
  clear.model = renderer::image::Model::NRGBA;
  clear.row(30)[3] = 0;  // one transparent pixel: written with alpha, loaded premultiplied
  a[6] = pngOf(clear, renderer::png::DefaultCompression);
  b[8].clear();                                // missing
  c[9] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};  // unreadable: counts as missing
  addModelFiles(2, 11, 8, a);
  addModelFiles(3, 12, 12, b);
  addModelFiles(4, 13, 12, c);
  plate::PlateStruct p = combined();
  ASSERT_FALSE(GenerateAdvancedPlateLocally(p, {2, 3, 4}, 11));

  const Groups groups = groupCureTimes({{2, 8.f}, {3, 12.f}, {4, 12.f}}, {8, 12});
  for (int64_t L = 1; L <= 12; ++L) {
    for (size_t k = 0; k < groups.size(); ++k) {
      Image want;
      bool have = false;
      for (int64_t id : groups[k]) {
        auto loaded = renderer::img::LoadPix(
            (dir_ / ("model" + std::to_string(id)) / (std::to_string(L) + ".png")).string());
        if (!loaded.ok()) continue;
        if (!have)
          want = std::move(loaded.value), have = true;
        else
          ASSERT_FALSE(mergeLayers(want, loaded.value));
      }
      const std::string name = std::to_string(L) + (k == 0 ? "-1" : "") + ".png";
      ASSERT_EQ(fs::exists(out(name)), have) << name;
      if (!have) continue;
      const Image got = load(name);
      ASSERT_EQ(got.width, want.width);
      for (int64_t y = 0; y < want.height; ++y)
        for (int64_t x = 0; x < want.width; ++x)
          ASSERT_EQ(std::memcmp(got.row(y) + 4 * x, want.row(y) + 4 * x, 3), 0)
              << name << " at " << x << ", " << y;
    }
  }
}

// Two models, 8 s over 100 layers and 12 s over 60 layers.
TEST_F(AdvancedPlate, TwoCureTimes) {
  LogLines log;
  addModel(2, 11, 8, 100, 0, 4, 200);
  addModel(3, 12, 12, 60, 3, 8, 255);
  plate::PlateStruct p = combined();
  ASSERT_FALSE(GenerateAdvancedPlateLocally(p, {2, 3}, 11));
  EXPECT_EQ(p.LayersCount, 100);
  EXPECT_EQ(p.Path, "Advanced Plate 100");
  EXPECT_EQ(p.ProfileID, 11);
  EXPECT_EQ(p.CureTimes, (std::vector<double>{8, 4}));
  EXPECT_TRUE(p.Processed);
  for (int64_t L = 1; L <= 100; ++L) {
    ASSERT_TRUE(fs::exists(out(std::to_string(L) + ".png"))) << L;
    ASSERT_EQ(fs::exists(out(std::to_string(L) + "-1.png")), L <= 60) << L;
  }
  Image both = load("30.png");
  EXPECT_EQ(red(both, 0, 0), 200);
  EXPECT_EQ(red(both, 3, 0), 255);  // overlap: the brighter pixel
  EXPECT_EQ(red(both, 7, 3), 255);
  Image longer = load("30-1.png");
  EXPECT_EQ(red(longer, 0, 0), 0);
  EXPECT_EQ(red(longer, 3, 0), 255);
  Image first = load("80.png");
  EXPECT_EQ(red(first, 0, 0), 200);
  EXPECT_EQ(red(first, 7, 0), 0);
  EXPECT_EQ(log.count("All source layers not available for layer"), 40);

  plate::PlateStruct written;
  ASSERT_FALSE(setting::Load(out("plate.json"), written));
  EXPECT_EQ(written.CureTimes, (std::vector<double>{8, 4}));
  EXPECT_EQ(written.LayersCount, 100);
  EXPECT_TRUE(written.Processed);
}

TEST_F(AdvancedPlate, OneCureTimeAndNoModels) {
  addModel(2, 11, 10, 3, 0, 2, 255);
  addModel(3, 12, 10, 5, 6, 8, 255);
  plate::PlateStruct same = combined();
  ASSERT_FALSE(GenerateAdvancedPlateLocally(same, {2, 3}, 11));
  EXPECT_EQ(same.CureTimes, (std::vector<double>{10}));
  EXPECT_EQ(same.LayersCount, 5);
  for (const char* name : {"1.png", "3.png", "5.png"}) EXPECT_TRUE(fs::exists(out(name))) << name;
  EXPECT_FALSE(fs::exists(out("1-1.png")));
  Image l2 = load("2.png");
  EXPECT_EQ(red(l2, 0, 0), 255);
  EXPECT_EQ(red(l2, 7, 0), 255);

  fs::remove_all(dir_ / "out");
  fs::create_directories(dir_ / "out");
  plate::PlateStruct none = combined();
  ASSERT_FALSE(GenerateAdvancedPlateLocally(none, {}, 0));
  EXPECT_EQ(none.LayersCount, 0);
  EXPECT_EQ(none.Path, "Advanced Plate 0");
  EXPECT_TRUE(none.Processed);
  EXPECT_TRUE(fs::exists(out("plate.json")));
}

// A model without a cure time would be in no image while the plate's record still counted its layers
// and its step of CureTimes (the printer then finds a plate of n layers without images, or exposes a
// model for no time): the plate is refused, naming the model and its profile, and nothing is written.
TEST_F(AdvancedPlate, ModelsWithoutACureTimeAreRefused) {
  struct Case {
    const char* what;
    float second;  // the second model's cure time; the first cures for 8 s
    bool listed;   // the second model's profile is in the profile list
    const char* said;
  } cases[] = {
      {"a profile without CureTime", 0, true,
       "model plate 3 has no cure time: the CureTime of its profile 12 is 0"},
      {"a negative CureTime", -2, true,
       "model plate 3 has no cure time: the CureTime of its profile 12 is -2"},
      {"not a number", std::nanf(""), true, "model plate 3 has no cure time"},
      {"a profile the list does not hold", 12, false,
       "model plate 3 has no cure time: its profile 12 is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plate::Plates.List.clear();
    profile::Profiles.clear();
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    addModel(2, 11, 8, 3, 0, 4, 255);
    addModel(3, 12, c.second, 5, 4, 8, 255);
    if (!c.listed) profile::Profiles.pop_back();
    plate::PlateStruct p = combined();
    Error e = GenerateAdvancedPlateLocally(p, {2, 3}, 11);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.said), std::string::npos) << e.message();
    EXPECT_EQ(p.LayersCount, 0);
    EXPECT_TRUE(p.CureTimes.empty());
    EXPECT_FALSE(fs::exists(out("plate.json")));
    EXPECT_FALSE(fs::exists(out("1.png")));
  }
}

TEST_F(AdvancedPlate, ImagesOfDifferentSizesFailTheirLayer) {
  LogLines log;
  addModel(2, 11, 8, 2, 0, 4, 255);
  addModel(3, 12, 8, 2, 0, 4, 255, 16);
  plate::PlateStruct p = combined();
  Error e = GenerateAdvancedPlateLocally(p, {2, 3}, 11);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("different sizes"), std::string::npos) << e.message();
  EXPECT_GE(log.count("Advanced layer failed"), 1);
  EXPECT_FALSE(fs::exists(out("1.png")));
}

// Combining stops when asked to (the client of the request has gone): no layer is started after the
// flag is seen, and the call fails.
TEST_F(AdvancedPlate, StopEndsCombining) {
  // More layers than can be under way at once.
  const int64_t layers = 2 * (renderer::balance::Cores() + 1) + 8;
  addModel(2, 11, 8, layers, 0, 4, 255);
  addModel(3, 12, 12, layers, 2, 6, 255);
  std::atomic<bool> stop{true};
  plate::PlateStruct p = combined();
  Error e = GenerateAdvancedPlateLocally(p, {2, 3}, 11, &stop);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("stopped"), std::string::npos) << e.message();
  EXPECT_FALSE(fs::exists(out("1.png")));

  // Set while the fourth layer is written: the last ones are never started.
  stop = false;
  std::atomic<int> generated{0};
  mlog::Log.errSink = [&](const std::string& line) {
    if (line.find("has been generated") != std::string::npos && ++generated == 8) stop = true;
  };
  plate::PlateStruct q = combined();
  e = GenerateAdvancedPlateLocally(q, {2, 3}, 11, &stop);
  mlog::Log.errSink = [](const std::string&) {};
  ASSERT_TRUE(e);
  EXPECT_TRUE(fs::exists(out("1.png")));
  EXPECT_FALSE(fs::exists(out(std::to_string(layers) + ".png")));
}

}  // namespace

// The plate's islands are those of every model it exposes, each layer once; a plate of models
// without islands is not risky.
TEST_F(AdvancedPlate, IslandsOfTheModelsAreUnited) {
  struct Case {
    const char* name;
    std::vector<int64_t> first, second, united;
    float secondCure;  // the first cures for 8 s
  } cases[] = {
      {"both", {3, 7}, {2, 7, 9}, {2, 3, 7, 9}, 12},
      {"one", {}, {5}, {5}, 8},
      {"none", {}, {}, {}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plate::Plates.List.clear();
    profile::Profiles.clear();
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    addModel(2, 11, 8, 10, 0, 4, 255, 8, c.first);
    addModel(3, 12, c.secondCure, 12, 4, 8, 255, 8, c.second);
    plate::PlateStruct p = combined();
    ASSERT_FALSE(GenerateAdvancedPlateLocally(p, {2, 3}, 11));
    EXPECT_EQ(p.OverHangs, c.united);
    EXPECT_EQ(p.Risky, !c.united.empty());
    plate::PlateStruct written;
    ASSERT_FALSE(setting::Load(out("plate.json"), written));
    EXPECT_EQ(written.OverHangs, c.united);
    EXPECT_EQ(written.Risky, !c.united.empty());
  }
}
