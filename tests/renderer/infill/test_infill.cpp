#include "renderer/infill/infill.h"

#include "renderer/infill/geometry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mlog/mlog.h"
#include "output/folder.h"
#include "renderer/balance/balance.h"
#include "renderer/dimming/dimming.h"
#include "renderer/distortion/distortion.h"
#include "renderer/img/img.h"
#include "renderer/layer.h"
#include "renderer/mask/mask.h"
#include "tests/mlog/log_lines.h"

namespace qv::renderer::infill {
namespace {

// The lens the tests correct with: distortion::Calc's, kept here as a job keeps its own. Settings
// that cannot be a correction leave none.
distortion::Lens lens;
qv::Error setLens(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor) {
  auto made = distortion::Calc(width, height, xOff, yOff, factor);
  lens = made.ok() ? made.value : nullptr;
  return made.err;
}

namespace fs = std::filesystem;

const RGBA white{255, 255, 255, 255}, black{0, 0, 0, 255};

class Folder {
 public:
  Folder() {
    // The counter separates folders made within one process and the process id separates test
    // programs running at the same time, so no two live folders share a name.
    static std::atomic<int> counter{0};
    path_ = (fs::temp_directory_path() /
             ("qv-infill-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    fs::create_directories(path_);
  }
  ~Folder() {
    // With an error code remove_all reports a failed cleanup here instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string layer(int64_t n) const { return path_ + "/" + std::to_string(n) + ".png"; }

 private:
  std::string path_;
};

using testkit::CleanLog;
using testkit::Logged;

// A width × height RGBA layer in black with the rectangle [x0, x1) × [y0, y1) in `red` grey.
std::vector<uint8_t> layerWith(int64_t w, int64_t h, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                               uint8_t red = 255) {
  std::vector<uint8_t> pix(static_cast<size_t>(4 * w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = pix.data() + 4 * (y * w + x);
      // The upper bounds are exclusive and the loops stay inside the image, so a rectangle
      // reaching past the edge is clipped and 0, 0, 0, 0 gives an all-black layer.
      const uint8_t v = x >= x0 && x < x1 && y >= y0 && y < y1 ? red : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return pix;
}

std::vector<uint8_t> readLayer(const std::string& path) {
  auto r = img::LoadPix(path);
  EXPECT_TRUE(r.ok()) << path;
  // A failed load marks the test as failed and yields an empty vector, which the kill test checks
  // for with empty().
  return r.ok() ? r.value.pix : std::vector<uint8_t>{};
}

// Has no bounds check: pix must be a loaded w-wide image that contains (x, y).
uint8_t red(const std::vector<uint8_t>& pix, int64_t w, int64_t x, int64_t y) {
  return pix[static_cast<size_t>(4 * (y * w + x))];
}

// Settings of one pass over a plate of small layers.
struct Plate {
  // The size matches the neutral distortion table built in the fixture; a test that changes both
  // the size and the distortion must call Calc with its own size. Hatching 2 removes the inside
  // without drawing a lattice.
  int64_t w = 64, h = 48, layers = 12;
  uint8_t hatching = 2;
  int64_t outerWall = 4, lineWidth = 2, gap = 20, topCap = 2, bottomCap = 2;
  std::vector<uint8_t> mask;
};

// Writes what the stage hands on into a plate folder, counting the writes of every layer.
struct CountingFolder final : output::Output {
  explicit CountingFolder(const std::string& folder) : out(folder) {}
  Error Write(const output::Layer& layer) override {
    {
      std::lock_guard lk(mu);
      ++writes[layer.Number];
    }
    return out.Write(layer);
  }
  Error Finish(const output::Records& r) override { return out.Finish(r); }
  output::PlateFolder out;
  std::mutex mu;
  std::map<int64_t, int> writes;
};

// What one run of the stage over a plate gave.
struct StageRun {
  Error err;                    // of making the stage, of an Add, or of Finish
  bool made = false;            // whether the plate's hatching made a stage
  std::vector<double> removed;  // the stage's Removed
  std::map<int64_t, int> writes;
};

// The layers as runs (RGBA bytes, entry n for layer n; an empty entry is a layer that never comes),
// handed to a stage of the plate's settings in the given order (by default 1 … layers) and finished
// with Finish(p.layers); what it hands on is written into `folder` with the mask and the lens
// correction, as a hollowing job corrects its layers. `between(stage, n)` runs after adding layer n.
StageRun runStage(const Plate& p, const std::string& folder, const std::vector<std::vector<uint8_t>>& layers,
                  std::vector<int64_t> order = {}, const std::function<void(Stage&, int64_t)>& between = {}) {
  StageRun run;
  CountingFolder out(folder);
  LayerSettings settings;
  settings.Corrections.Mask = p.mask;
  settings.Corrections.Lens = lens;
  settings.Output = &out;
  StagePlate plate;
  plate.Width = p.w, plate.Height = p.h, plate.Count = p.layers;
  plate.Fill = white, plate.Blank = black;
  plate.PixelArea = 1;
  auto stage =
      Stage::Make(plate, {p.hatching, p.outerWall, p.lineWidth, p.gap, p.topCap, p.bottomCap}, settings);
  if (!stage.ok()) {
    run.err = stage.err;
    return run;
  }
  if (!stage.value) return run;
  run.made = true;
  if (order.empty())
    for (int64_t n = 1; n <= p.layers; ++n) order.push_back(n);
  for (int64_t n : order) {
    const auto& pix = layers[static_cast<size_t>(n)];
    if (pix.empty()) continue;
    image::Image img;
    img.width = static_cast<int64_t>(pix.size() / 4 / static_cast<size_t>(p.h)), img.height = p.h;
    img.stride = 4 * img.width, img.pix = pix;
    if (Error e = stage.value->Add(n, png::RunsOf(img), {}); e && !run.err) run.err = e;
    if (between) between(*stage.value, n);
  }
  if (Error e = stage.value->Finish(p.layers)) run.err = e;
  run.removed = stage.value->Removed;
  run.writes = out.writes;
  return run;
}

// The same plate's layers, all with one solid block.
std::vector<std::vector<uint8_t>> blocks(const Plate& p) {
  std::vector<std::vector<uint8_t>> layers(static_cast<size_t>(p.layers + 1));
  for (int64_t n = 1; n <= p.layers; ++n) layers[static_cast<size_t>(n)] = layerWith(p.w, p.h, 8, 8, 56, 40);
  return layers;
}

class InfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CleanLog();
    ASSERT_FALSE(setLens(64, 48, 32, 24, 0));
  }
  void TearDown() override { ASSERT_FALSE(setLens(64, 48, 32, 24, 0)); }
};

// ---- counters ------------------------------------------------------------------------------

TEST(AddLayerPix, CountsRunsOfSolidUpToTheCap) {
  struct Case {
    const char* name;
    int64_t cap;
    std::vector<uint8_t> reds;  // red byte of the one pixel in successive layers
    uint8_t want;
  };
  // Solid means a red byte above 0. In the reset case the counter goes 1, 2, 0, 1. A cap of 257
  // becomes 1 when cut to a byte, so three solid layers still count as 1.
  const Case cases[] = {
      {"grows per solid layer", 5, {255, 255, 255}, 3},
      {"held at the cap", 3, {255, 255, 255, 255, 255}, 3},
      {"anti-aliased edge counts as solid", 5, {1, 128, 254}, 3},
      {"an empty layer resets", 5, {255, 255, 0, 255}, 1},
      {"cap 0 stays 0", 0, {255, 255, 255}, 0},
      {"cap taken as a byte", 257, {255, 255, 255}, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> counter(1, 0);
    for (uint8_t r : c.reds) addLayerPix(counter, std::vector<uint8_t>{r, 0, 0, 255}, c.cap);
    EXPECT_EQ(counter[0], c.want) << c.name;
  }
  // Starting at 4 under a cap of 5 tells the outcomes apart: a solid layer would give 5 and an
  // empty one 0, so 4 shows that missing pixels leave the counters alone.
  std::vector<uint8_t> counter(2, 4);
  addLayerPix(counter, {}, 5);  // a layer that could not be loaded
  EXPECT_EQ(counter, (std::vector<uint8_t>{4, 4}));
}

// ---- deep pixels ---------------------------------------------------------------------------

TEST(DeepPositions, SameAsTheWholeImageScan) {
  struct Case {
    int64_t w, h, x0, y0, x1, y1, wall;
  };
  // Walls run from 0 to 8 and some blocks touch the image edges. The 0, 0, 0, 0 case is not a
  // blank image, because the second block below still fills its rows 4 to 47.
  const Case cases[] = {
      {120, 90, 20, 20, 100, 70, 4},  {120, 90, 0, 0, 120, 90, 4},  {120, 90, 10, 0, 60, 30, 3},
      {120, 90, 10, 50, 110, 90, 8},  {120, 90, 30, 31, 91, 77, 1}, {120, 90, 5, 5, 115, 85, 0},
      {97, 131, 13, 17, 83, 119, 7},  {64, 48, 20, 20, 22, 22, 4},  {64, 48, 0, 0, 0, 0, 4},
      {200, 80, 150, 10, 200, 70, 4}, {200, 80, 0, 10, 50, 70, 6},  {300, 50, 100, 5, 180, 45, 2},
      {301, 61, 200, 0, 301, 61, 5},  {90, 90, 0, 0, 90, 12, 3},
  };
  for (const auto& c : cases) {
    auto pix = layerWith(c.w, c.h, c.x0, c.y0, c.x1, c.y1);
    // A second, smaller block further down, so the rows between are empty.
    if (c.y1 + 8 < c.h) {
      auto more = layerWith(c.w, c.h, c.x0, c.y1 + 4, c.x0 + 30, c.h, 255);
      // OR joins the two blocks without disturbing alpha, which is 255 in both images.
      for (size_t i = 0; i < pix.size(); ++i) pix[i] |= more[i];
    }
    // Channel 0 and value 255 select pixels whose red is full. The results are byte offsets, four
    // per pixel, and are sorted because deepPositions is expected to return them in ascending
    // order.
    auto want = dimming::DimmablePos(c.w, c.h, c.wall, 0, 255, pix);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(deepPositions(c.w, c.h, c.wall, pix), want)
        << c.w << "x" << c.h << " wall " << c.wall << " block " << c.x0 << "," << c.y0;
  }
}

TEST(DeepPositions, SameAsTheWholeImageScanOnRandomShapes) {
  uint32_t seed = 7;
  auto next = [&](uint32_t n) {
    // The fixed seed makes a failing trial number reproducible. Unsigned arithmetic wraps by
    // definition, and the shift drops the low bits, which repeat soonest in this kind of
    // generator. Adding or reordering calls to next changes all later shapes.
    seed = seed * 1664525 + 1013904223;
    return (seed >> 8) % n;
  };
  for (int trial = 0; trial < 40; ++trial) {
    const int64_t w = 20 + next(90), h = 20 + next(90), wall = next(9);
    std::vector<uint8_t> pix(static_cast<size_t>(4 * w * h), 0);
    for (int k = 0, n = 1 + static_cast<int>(next(6)); k < n; ++k) {
      // Rectangles, some reaching an edge (rows then join end to start along the pixel sequence).
      const int64_t x0 = next(4) == 0 ? 0 : next(w), y0 = next(h);
      // The right and lower ends may lie beyond the image and are clipped by the loops below; an
      // end equal to its start gives an empty rectangle.
      const int64_t x1 = next(3) == 0 ? w : x0 + next(w), y1 = y0 + next(h);
      for (int64_t y = y0; y < std::min(y1, h); ++y)
        for (int64_t x = x0; x < std::min(x1, w); ++x) pix[static_cast<size_t>(4 * (y * w + x))] = 255;
    }
    // 254 is one short of full red, so the pixel counts as a hole for the depth search although it
    // looks solid.
    if (next(2)) pix[static_cast<size_t>(4 * next(w * h))] = 254;  // an anti-aliased hole
    auto want = dimming::DimmablePos(w, h, wall, 0, 255, pix);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(deepPositions(w, h, wall, pix), want)
        << "trial " << trial << ": " << w << "x" << h << " wall " << wall;
  }
}

// ---- painting ------------------------------------------------------------------------------

TEST(HatchingLayer, PaintsOnlyDeepPixelsWhoseCapsAreMet) {
  const int64_t w = 60, h = 40;
  auto layer = layerWith(w, h, 10, 10, 50, 30);
  // An anti-aliased edge pixel inside: solid for the caps, never painted.
  layer[static_cast<size_t>(4 * (20 * w + 30))] = 200;
  // The pattern holds 7 in its alpha bytes too, so finding alpha 255 after painting proves that
  // only the colour bytes were copied. The counters start at exactly the caps passed below: 3 for
  // before and 2 for after.
  std::vector<uint8_t> pattern(static_cast<size_t>(4 * w * h), 7), before(w * h, 3), after(w * h, 2);
  before[static_cast<size_t>(20 * w + 25)] = 2;  // one pixel lacks a solid layer below
  const auto original = layer;
  // The caps come in the order top, bottom: 2 is compared with after and 3 with before. The last
  // argument is the outer wall.
  const double removed = hatchingLayer(before, after, 2, 3, layer, w * h, pattern, w, h, 3);
  int64_t painted = 0;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const size_t o = static_cast<size_t>(4 * (y * w + x));
      if (layer[o] == 7) {
        ++painted;
        EXPECT_EQ(layer[o + 1], 7);
        EXPECT_EQ(layer[o + 3], 255) << "alpha kept";
      } else {
        EXPECT_EQ(layer[o], original[o]) << x << "," << y;
      }
    }
  EXPECT_EQ(red(layer, w, 30, 20), 200);
  EXPECT_EQ(red(layer, w, 25, 20), 255);
  EXPECT_EQ(red(layer, w, 12, 20), 255) << "inside the outer wall";
  // The block starts at x = 10 and the wall is 3 pixels, so columns 10 to 12 stay and 13 is the
  // first one painted.
  EXPECT_EQ(red(layer, w, 13, 20), 7);
  EXPECT_EQ(red(layer, w, 24, 20), 7);
  // Inside the wall lie 34 × 14 = 476 pixels. The limit of 200 leaves room for those lost around
  // the hole without tying the test to their exact number.
  EXPECT_GT(painted, 200);
  // A painted pixel falls from 255 to 7 and so counts as 248/255 of a pixel of removed material.
  EXPECT_NEAR(removed, painted * (255.0 - 7) / 255.0, 1e-9);
}

TEST(HatchingLayer, ThinWallsGetNoPattern) {
  // A 16-pixel wide solid with an outer wall of 8 needs 17 pixels: nothing is deep enough.
  const int64_t w = 60, h = 60;
  auto layer = layerWith(w, h, 20, 10, 36, 50);
  const auto original = layer;
  // Counters of 0 already meet caps of 0, so only the depth rule can keep the layer from being
  // painted.
  std::vector<uint8_t> pattern(static_cast<size_t>(4 * w * h), 0), zero(w * h, 0);
  EXPECT_EQ(hatchingLayer(zero, zero, 0, 0, layer, w * h, pattern, w, h, 8), 0.0);
  EXPECT_EQ(layer, original);
}

// ---- the lattice ---------------------------------------------------------------------------

TEST(HexagonGenerate, ColumnsAndRowsRepeat) {
  struct Case {
    int64_t space, columnStep;
  };
  // Columns trunc(1.15 a) + trunc(0.575 a) apart, rows a apart.
  for (const Case c : {Case{20, 34}, Case{40, 46 + 23}, Case{33, 37 + 18}}) {
    // For a spacing of 33, 1.15 × 33 = 37.95 and 0.575 × 33 = 18.975 are cut separately to 37 and
    // 18, giving 55. Cutting the sum would give 56 and shift the columns.
    const int64_t w = 320, h = 200;
    auto pat = hexagonGenerate(w, h, white, black, 2, c.space);
    ASSERT_EQ(pat.size(), static_cast<size_t>(4 * w * h));
    int64_t lit = 0, compared = 0;
    // The margin of 8 pixels keeps image borders out of the comparison, and the upper limits keep
    // the shifted copy inside the image.
    for (int64_t y = 8; y + c.space < h - 8; ++y)
      for (int64_t x = 8; x + c.columnStep < w - 8; ++x) {
        lit += red(pat, w, x, y) > 0;
        ++compared;
        // Anti-aliased coverage may round one step apart between copies.
        ASSERT_NEAR(red(pat, w, x, y), red(pat, w, x + c.columnStep, y), 2)
            << c.space << " " << x << "," << y;
        ASSERT_NEAR(red(pat, w, x, y), red(pat, w, x, y + c.space), 2) << c.space << " " << x << "," << y;
      }
    // Outlines, not filled hexagons.
    EXPECT_GT(lit, compared / 20);
    EXPECT_LT(lit, compared / 2);
  }
  // A 20-pixel hexagon: top edge at y = 0 from x = 5.75 to 17.25, bar at y = 10 from 23 to 34.5.
  auto pat = hexagonGenerate(100, 60, white, black, 2, 20);
  EXPECT_EQ(red(pat, 100, 10, 0), 255);
  // A 2-pixel line centred on y = 10 covers rows 9 and 10 completely, so row 9 has full brightness
  // rather than an anti-aliased value.
  EXPECT_EQ(red(pat, 100, 28, 9), 255);
  EXPECT_EQ(red(pat, 100, 10, 10), 0) << "inside a hexagon";
  // No hexagon height: the blank image.
  auto blank = hexagonGenerate(10, 10, white, black, 2, 0);
  for (size_t i = 0; i < blank.size(); i += 4) ASSERT_EQ(blank[i], 0);
}

// ---- layers as runs ----------------------------------------------------------------------------

// Layers of several kinds: empty, a band of material with anti-aliased edges, and noise.
std::vector<uint8_t> sampleLayer(int kind, int64_t w, int64_t h) {
  std::vector<uint8_t> pix(static_cast<size_t>(4 * w * h));
  uint32_t seed = 12345;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = pix.data() + 4 * (y * w + x);
      uint8_t v = 0;
      if (kind == 1) {
        const double d = std::hypot(x - w / 2.0, y - h / 2.0);
        // Full inside radius 20, then fading to 0 over one pixel: a distance of 20.5 gives 127.
        v = d < 20 ? 255 : d < 21 ? static_cast<uint8_t>(255 * (21 - d)) : 0;
        // Covers the last five pixels of the middle row. In the 1 × 1 image that is the only
        // pixel, which therefore becomes 77.
        if (x > w - 6 && y == h / 2) v = 77;  // a run reaching the row's end
      } else if (kind == 2) {
        seed = seed * 1103515245 + 12345;
        v = static_cast<uint8_t>(seed >> 24);
      }
      // In the noise layer green differs from red, so a reader that copied one channel into the
      // others would be caught.
      p[0] = v, p[1] = kind == 2 ? static_cast<uint8_t>(v ^ 0x5a) : v, p[2] = v, p[3] = 255;
    }
  return pix;
}

// A layer's runs paint back its pixels: the stage hands on a corrected layer from them.
TEST(PaintRows, RunsPaintBackTheLayer) {
  for (int kind : {0, 1, 2}) {
    for (auto [w, h] : {std::pair<int64_t, int64_t>{90, 70}, {1, 1}, {300, 3}}) {
      SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(w) + "x" + std::to_string(h));
      const auto pix = sampleLayer(kind, w, h);
      image::Image img;
      img.width = w, img.height = h, img.stride = 4 * w, img.pix = pix;
      std::vector<uint8_t> painted(pix.size(), 9);
      paintRows(png::RunsOf(img), painted);
      EXPECT_EQ(painted, pix);
    }
  }
}

// ---- the whole stage ---------------------------------------------------------------------------

// The stage as a plain reading of the algorithm: every layer whole, counters per pixel, the lattice
// as a whole image. The stage must give the same bytes whatever the order the layers come in.
TEST_F(InfillTest, SameBytesAsTheAlgorithmOnWholeImages) {
  const int64_t w = 140, h = 100, L = 14, wall = 3;
  auto make = [&](int64_t n) {
    std::vector<uint8_t> pix(static_cast<size_t>(4 * w * h));
    const double r = 30 + 2.5 * static_cast<double>(n % 5), cx = 70 + static_cast<double>(n % 3);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - 50);
        double v = std::clamp(r - d, 0.0, 1.0);
        if (n == 7 && std::abs(x - 70) < 4) v = 0;  // a slot through one layer
        uint8_t* p = pix.data() + 4 * (y * w + x);
        p[0] = p[1] = p[2] = static_cast<uint8_t>(255 * v);
        p[3] = 255;
      }
    return pix;
  };
  std::vector<std::vector<uint8_t>> original(L + 1);
  for (int64_t n = 1; n <= L; ++n) original[n] = make(n);
  // Caps (top, bottom): both, and each of them 0 (a counter held to 0 always meets its cap).
  for (auto [hatching, T, B] :
       {std::tuple<uint8_t, int64_t, int64_t>{1, 2, 3}, {2, 2, 3}, {1, 0, 2}, {1, 4, 0}}) {
    SCOPED_TRACE(std::string(hatching == 1 ? "lattice" : "hollow") + ", caps " + std::to_string(T) + " " +
                 std::to_string(B));
    // The expected layers.
    std::vector<std::vector<uint8_t>> want = original;
    const auto pattern = hatching == 1 ? hexagonGenerate(w, h, white, black, 2, 20)
                                       : hexagonGenerate(w, h, white, black, 2, 0);
    std::vector<double> removed(L, 0.0);  // material each layer loses, in pixels
    std::vector<uint8_t> before(w * h, 0), after(w * h, 0);
    for (int64_t n = 1; n <= B; ++n) addLayerPix(before, original[n], B);
    for (int64_t n = B + 2; n <= B + T; ++n) addLayerPix(after, original[n], T);
    for (int64_t i = B + 1; i < L - T; ++i) {
      addLayerPix(after, original[i + T], T);
      addLayerPix(before, original[i], B);
      for (int64_t p : dimming::DimmablePos(w, h, wall, 0, 255, original[i])) {
        const size_t k = static_cast<size_t>(p / 4);
        if (before[k] != B || after[k] != T) continue;
        removed[i - 1] += (original[i][p] - pattern[p]) / 255.0;
        std::memcpy(want[i].data() + p, pattern.data() + p, 3);
      }
    }
    // In layer order, top down, and bottom and top pairs swapped (as workers finish out of order).
    std::vector<int64_t> inOrder, topDown, swapped;
    for (int64_t n = 1; n <= L; ++n) inOrder.push_back(n), topDown.insert(topDown.begin(), n);
    for (int64_t n = 1; n <= L; n += 2) swapped.insert(swapped.end(), {std::min(n + 1, L), n});
    for (const auto& order : {inOrder, topDown, swapped}) {
      SCOPED_TRACE("first " + std::to_string(order.front()) + ", then " + std::to_string(order[1]));
      Folder f;
      Plate p;
      p.w = w, p.h = h, p.layers = L, p.topCap = T, p.bottomCap = B, p.hatching = hatching,
      p.outerWall = wall, p.gap = 20;
      const StageRun run = runStage(p, f.path(), original, order);
      ASSERT_FALSE(run.err) << run.err.message();
      for (int64_t n = 1; n <= L; ++n) ASSERT_EQ(readLayer(f.layer(n)), want[n]) << "layer " << n;
      ASSERT_EQ(run.removed.size(), removed.size());
      for (size_t n = 0; n < removed.size(); ++n)
        EXPECT_NEAR(run.removed[n], removed[n], 1e-6) << "layer " << n + 1;
    }
  }
}

TEST_F(InfillTest, HatchingZeroReadsAndWritesNothing) {
  Folder f;
  Plate p;
  p.hatching = 0;
  // No stage is made: the layers go through the pipeline as they are.
  const StageRun run = runStage(p, f.path(), blocks(p));
  EXPECT_FALSE(run.made);
  EXPECT_FALSE(run.err);
  EXPECT_TRUE(fs::is_empty(f.path()));
  EXPECT_EQ(mlog::Log.Display(), "");
}

TEST_F(InfillTest, UnknownHatchingIsOffWithAWarning) {
  Folder f;
  Plate p;
  p.hatching = 7;
  const StageRun run = runStage(p, f.path(), blocks(p));
  EXPECT_FALSE(run.made);
  EXPECT_FALSE(run.err);
  EXPECT_TRUE(fs::is_empty(f.path()));
  EXPECT_TRUE(Logged("Unknown hatching type 7"));
  EXPECT_EQ(HatchingType(2), 2);
  EXPECT_EQ(HatchingType(3), 0);
}

// Hands a plate of `layers` layers with a solid block in each to the stage and returns every layer
// read back.
std::vector<std::vector<uint8_t>> hollowPlate(const Plate& p, const Folder& f, Error* err = nullptr,
                                              const std::function<std::vector<uint8_t>(int64_t)>& make = {}) {
  std::vector<std::vector<uint8_t>> in(static_cast<size_t>(p.layers + 1));
  for (int64_t n = 1; n <= p.layers; ++n)
    in[static_cast<size_t>(n)] = make ? make(n) : layerWith(p.w, p.h, 8, 8, 56, 40);
  const StageRun run = runStage(p, f.path(), in);
  if (err)
    *err = run.err;
  else
    EXPECT_FALSE(run.err) << run.err.message();
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(p.layers + 1));
  for (int64_t n = 1; n <= p.layers; ++n) out[static_cast<size_t>(n)] = readLayer(f.layer(n));
  return out;
}

TEST_F(InfillTest, ThousandLayersWithCapsFiveHatchSixTo994AndMaskEveryLayerOnce) {
  Folder f;
  Plate p;
  p.layers = 1000, p.topCap = 5, p.bottomCap = 5;
  // A mask that halves every pixel: a layer masked twice would fall to a quarter.
  p.mask.assign(static_cast<size_t>(4 * p.w * p.h), 128);
  auto layers = hollowPlate(p, f);
  EXPECT_TRUE(Logged("Hatching layer 994"));  // the memory log keeps only its last lines
  EXPECT_FALSE(Logged("Hatching layer 995"));
  for (int64_t n = 1; n <= 1000; ++n) {
    const auto& l = layers[static_cast<size_t>(n)];
    // The bottom cap makes layer 5 + 1 = 6 the first hatched one, and the top cap makes 1000 − 5 −
    // 1 = 994 the last.
    const bool hatched = n >= 6 && n <= 994;
    // Pixel (9, 9) lies in the 4-pixel wall of the block starting at 8, (32, 24) in its middle and
    // (2, 2) outside it.
    ASSERT_EQ(red(l, p.w, 9, 9), 128) << "wall of layer " << n;
    ASSERT_EQ(red(l, p.w, 32, 24), hatched ? 0 : 128) << "centre of layer " << n;
    ASSERT_EQ(red(l, p.w, 2, 2), 0);
  }
  EXPECT_FALSE(fs::exists(f.layer(1001)));
}

TEST_F(InfillTest, DistortionIsAppliedOnceToHatchedAndSolidLayers) {
  Folder f;
  Plate p;
  p.layers = 8, p.topCap = 2, p.bottomCap = 2;
  ASSERT_FALSE(setLens(p.w, p.h, 30, 20, 2.0));
  auto layers = hollowPlate(p, f);
  // A solid layer is exactly its corrected original; a hatched one the corrected hollow layer.
  auto solid = layerWith(p.w, p.h, 8, 8, 56, 40);
  const auto wantSolid = distortion::ApplyFix(lens, solid);
  auto hollow = solid;
  std::vector<uint8_t> before(p.w * p.h, 2), after(p.w * p.h, 2), pattern(4 * p.w * p.h, 0);
  for (size_t i = 3; i < pattern.size(); i += 4) pattern[i] = 255;
  hatchingLayer(before, after, 2, 2, hollow, p.w * p.h, pattern, p.w, p.h, p.outerWall);
  const auto wantHollow = distortion::ApplyFix(lens, hollow);
  auto rgb = [](const std::vector<uint8_t>& v) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < v.size(); i += 4) out.insert(out.end(), {v[i], v[i + 1], v[i + 2]});
    return out;
  };
  for (int64_t n = 1; n <= p.layers; ++n) {
    const bool hatched = n >= 3 && n <= 5;
    EXPECT_EQ(rgb(layers[static_cast<size_t>(n)]), rgb(hatched ? wantHollow : wantSolid)) << n;
  }
}

// Every layer is written once, whether or not it is hatched; without a mask or a correction a cap
// layer goes out as it was drawn.
TEST_F(InfillTest, WithoutMaskOrCorrectionCapLayersAreNotRewritten) {
  Folder f;
  Plate p;
  p.layers = 10, p.topCap = 3, p.bottomCap = 3;
  const StageRun run = runStage(p, f.path(), blocks(p));
  ASSERT_FALSE(run.err) << run.err.message();
  const auto drawn = layerWith(p.w, p.h, 8, 8, 56, 40);
  for (int64_t n = 1; n <= p.layers; ++n) {
    const bool hatched = n >= 4 && n <= 6;
    EXPECT_EQ(run.writes.count(n) ? run.writes.at(n) : 0, 1) << n;
    EXPECT_EQ(readLayer(f.layer(n)) != drawn, hatched) << n;
  }
}

TEST_F(InfillTest, TheBottomWindowCountsTheHatchedLayer) {
  // Solid in layers 2 … 8 but not 1: with a bottom cap of 5, layer 6 is the first with 5 below
  // (2 … 6, itself included).
  Folder f;
  Plate p;
  p.layers = 8, p.topCap = 0, p.bottomCap = 5;
  auto layers = hollowPlate(p, f, nullptr, [&](int64_t n) {
    return n == 1 ? layerWith(p.w, p.h, 0, 0, 0, 0) : layerWith(p.w, p.h, 8, 8, 56, 40);
  });
  // If the window held only the layers below, layer 6 would look at 1 to 5, meet the empty layer 1
  // and stay solid.
  EXPECT_EQ(red(layers[6], p.w, 32, 24), 0);
  EXPECT_EQ(red(layers[7], p.w, 32, 24), 0);
  EXPECT_EQ(red(layers[8], p.w, 32, 24), 255) << "the last layer is never hatched";
}

TEST_F(InfillTest, CapsZeroHatchEveryLayerButTheLast) {
  Folder f;
  Plate p;
  p.layers = 6, p.topCap = 0, p.bottomCap = 0;
  auto layers = hollowPlate(p, f);
  for (int64_t n = 1; n <= 6; ++n) {
    EXPECT_EQ(red(layers[static_cast<size_t>(n)], p.w, 32, 24), n < 6 ? 0 : 255) << n;
    EXPECT_EQ(red(layers[static_cast<size_t>(n)], p.w, 9, 9), 255) << "closed shell " << n;
  }
}

TEST_F(InfillTest, SmallGapIsRaisedToTwentyPixels) {
  Folder f;
  Plate p;
  // With four layers and caps of 1 only layer 2 is hatched. The block fills the plate, so the
  // lattice shows over a large area.
  p.w = 200, p.h = 160, p.layers = 4, p.topCap = 1, p.bottomCap = 1, p.hatching = 1, p.gap = 5;
  auto layers = hollowPlate(p, f, nullptr, [&](int64_t) { return layerWith(p.w, p.h, 0, 0, 200, 160); });
  EXPECT_TRUE(Logged("Increase gap to 20 as minimum"));
  EXPECT_TRUE(Logged("Generating infill structure"));
  EXPECT_TRUE(Logged("Infill structure generated"));
  // Layer 2 carries the 20-pixel lattice wherever it is deep inside.
  const auto pattern = hexagonGenerate(p.w, p.h, white, black, p.lineWidth, 20);
  auto deep = deepPositions(p.w, p.h, p.outerWall, layerWith(p.w, p.h, 0, 0, 200, 160));
  // Guards the loop below, which would pass without checking anything if no position were found.
  ASSERT_GT(deep.size(), 1000u);
  for (int64_t o : deep) ASSERT_EQ(layers[2][static_cast<size_t>(o)], pattern[static_cast<size_t>(o)]) << o;
  EXPECT_EQ(red(layers[1], p.w, 100, 80), 255);
}

// A layer that never comes (its drawing failed) and one that cannot be used fail the stage, which
// names the lowest; the other layers are hatched and handed on.
TEST_F(InfillTest, AMissingLayerFailsThePassButTheOthersAreHatched) {
  Folder f;
  Plate p;
  p.layers = 8, p.topCap = 1, p.bottomCap = 1;
  auto in = blocks(p);
  in[4].clear();
  in[6] = layerWith(32, 48, 0, 0, 32, 32);  // not of the plate's size
  const StageRun run = runStage(p, f.path(), in);
  ASSERT_TRUE(run.err);
  EXPECT_NE(run.err.message().find("layer 4"), std::string::npos) << run.err.message();
  EXPECT_TRUE(Logged("Layer missing 4"));
  EXPECT_TRUE(Logged("Layer not loaded 6"));
  EXPECT_EQ(red(readLayer(f.layer(2)), p.w, 32, 24), 0);
  EXPECT_EQ(red(readLayer(f.layer(7)), p.w, 32, 24), 255) << "layer 6 below it was unusable";
  EXPECT_FALSE(fs::exists(f.layer(4)));
  EXPECT_FALSE(fs::exists(f.layer(6)));
}

TEST_F(InfillTest, ALayerOfAnotherSizeIsAnError) {
  Folder f;
  Plate p;
  p.layers = 4, p.topCap = 1, p.bottomCap = 1;
  auto in = blocks(p);
  in[2] = layerWith(32, 48, 0, 0, 32, 32);
  const StageRun run = runStage(p, f.path(), in);
  ASSERT_TRUE(run.err);
  EXPECT_NE(run.err.message().find("32x48"), std::string::npos) << run.err.message();
}

// A stopped stage hands no further layer on: the layers written are whole, the ones after the stop
// are never written, and Finish says it was stopped.
TEST_F(InfillTest, KillStopsThePassAndLeavesOnlyWholeLayers) {
  Folder f;
  Plate p;
  p.layers = 50, p.topCap = 2, p.bottomCap = 2;
  p.mask.assign(static_cast<size_t>(4 * p.w * p.h), 200);
  const StageRun run = runStage(p, f.path(), blocks(p), {}, [](Stage& stage, int64_t n) {
    if (n == 5) stage.Kill = true;
  });
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.message(), "infill stopped");
  EXPECT_EQ(balance::WorkerCount(), 0);
  EXPECT_TRUE(fs::exists(f.layer(3)));  // ready once layer 5 came, before the stop
  EXPECT_FALSE(fs::exists(f.layer(4)));
  for (const auto& entry : fs::directory_iterator(f.path())) {
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
    EXPECT_FALSE(readLayer(entry.path().string()).empty());
  }
}

// Layers come from several workers at once, in any order, and each worker helps hand layers on once
// it has added its last (as the layer workers do): the stage takes them in layer order, hollows the
// same layers and writes each once.
TEST_F(InfillTest, ThePassWaitsForLayersAsTheSlicerWritesThem) {
  Folder f;
  Plate p;
  p.layers = 10, p.topCap = 2, p.bottomCap = 2;
  CountingFolder out(f.path());
  LayerSettings settings;
  settings.Output = &out;
  StagePlate plate;
  plate.Width = p.w, plate.Height = p.h, plate.Count = p.layers, plate.Fill = white, plate.Blank = black;
  plate.PixelArea = 1;
  auto stage =
      Stage::Make(plate, {p.hatching, p.outerWall, p.lineWidth, p.gap, p.topCap, p.bottomCap}, settings);
  ASSERT_TRUE(stage.ok() && stage.value);
  std::vector<std::thread> workers;
  std::atomic<bool> failed{false};
  for (int64_t first : {3, 1, 4, 2}) {
    workers.emplace_back([&, first] {
      image::Image img;
      img.width = p.w, img.height = p.h, img.stride = 4 * p.w, img.pix = layerWith(p.w, p.h, 8, 8, 56, 40);
      for (int64_t n = first; n <= p.layers; n += 4)
        if (stage.value->Add(n, png::RunsOf(img), {})) failed = true;
      if (stage.value->Help()) failed = true;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_FALSE(failed);
  Error e = stage.value->Finish(p.layers);
  EXPECT_FALSE(e) << e.message();
  for (int64_t n = 1; n <= p.layers; ++n) {
    EXPECT_EQ(red(readLayer(f.layer(n)), p.w, 32, 24), n >= 3 && n <= 7 ? 0 : 255) << n;
    EXPECT_EQ(out.writes[n], 1) << n;
  }
  // Material taken out, per layer: the hollow inside of each hatched layer.
  const double inside = (56 - 8 - 2 * 4) * (40 - 8 - 2 * 4);
  EXPECT_DOUBLE_EQ(stage.value->Removed[4], inside);
  EXPECT_DOUBLE_EQ(stage.value->Removed[0], 0);
}

}  // namespace
}  // namespace qv::renderer::infill
