#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "mlog/mlog.h"
#include "output/folder.h"
#include "renderer/budget.h"
#include "renderer/dimming/dimming.h"
#include "renderer/distortion/distortion.h"
#include "renderer/img/img.h"
#include "renderer/layer.h"
#include "renderer/mask/mask.h"
#include "renderer/placement.h"
#include "renderer/progress.h"
#include "renderer/risk/collector.h"

namespace fs = std::filesystem;
using namespace qv::renderer;

namespace {

// Whether the layers the tests render take the shortcuts and windows (a job's settings say so).
bool shortcuts = true, windows = true;

// The lens the tests correct with: distortion::Calc's, kept here as a job keeps its own. Settings
// that cannot be a correction leave none.
distortion::Lens lens;
qv::Error setLens(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor) {
  auto made = distortion::Calc(width, height, xOff, yOff, factor);
  lens = made.ok() ? made.value : nullptr;
  return made.err;
}

const RGBA kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255};

// Writes every layer it gets as PNG into one file.
struct OneFile final : qv::output::Output {
  explicit OneFile(std::string f) : file(std::move(f)) {}
  qv::Error Write(const qv::output::Layer& layer) override {
    std::vector<uint8_t> png;
    if (qv::Error e = qv::output::EncodePNG(layer, png)) return e;
    return img::SaveLayerFile(file, png, nullptr);
  }
  qv::Error Finish(const qv::output::Records&) override { return {}; }
  std::string file;
};

class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::mlog::Log.errSink = [](const std::string&) {};
    dir = fs::temp_directory_path() / ("qv-layer-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A drawer as the slicers set it up: white on black, 50 µm pixels.
  static LayerDrawer drawer(bool antiAlias = true) {
    LayerDrawer d;
    d.FillColor = kWhite;
    d.BlankColor = kBlack;
    d.PxToML = 0.05f * 0.05f;
    d.AntiAlias = antiAlias;
    return d;
  }
  // A drawer in these colours, turned and mirrored as a job would turn them.
  static LayerDrawer drawer(RGBA fill, RGBA blank, bool antiAlias, uint8_t rotate, uint8_t mirror) {
    LayerDrawer d = drawer(antiAlias);
    d.FillColor = fill;
    d.BlankColor = blank;
    d.ImageRotate = rotate;
    d.ImageMirror = mirror;
    return d;
  }
  // A closed polygon; for a turning drawer the points are given turned back ((x, y) as (y, −x)), so
  // the drawing lands where the unturned one would.
  static void poly(LayerDrawer& d, std::initializer_list<std::pair<float, float>> pts, bool fill) {
    for (auto [x, y] : pts) d.ImageRotate ? d.AddPoint(y, -x) : d.AddPoint(x, y);
    d.CloseArea(fill);
  }
  static void rect(LayerDrawer& d, float x0, float y0, float x1, float y1, bool fill) {
    d.AddPoint(x0, y0);
    d.AddPoint(x1, y0);
    d.AddPoint(x1, y1);
    d.AddPoint(x0, y1);
    d.CloseArea(fill);
  }
  // Renders layer n through the pipeline into `file`: an output of one file, so that tests name
  // their files freely.
  static qv::Error renderTo(LayerDrawer& d, int64_t n, const std::string& file, LayerSettings s) {
    OneFile out(file);
    s.Output = &out;
    s.Shortcuts = shortcuts;
    s.Windows = windows;
    return d.Render(n, s);
  }
  // The settings of a w × h display with the given corrections.
  static LayerSettings settings(int64_t w, int64_t h, Corrections c = {}) {
    LayerSettings s;
    s.Display.Width = w;
    s.Display.Height = h;
    s.Corrections = c;
    return s;
  }
  // Every correction: dimming, a mask, the lens correction.
  static Corrections corrections(uint8_t dimming, int64_t wall, uint8_t amount,
                                 std::span<const uint8_t> mask) {
    return Corrections{{dimming, wall, amount, 0}, mask, !mask.empty() && mask::IsGrey(mask), lens};
  }
  // Renders with no corrections and reads the saved file back.
  image::Image render(LayerDrawer& d, int64_t w, int64_t h, qv::base::AreaStruct* ar = nullptr,
                      int64_t layer = 1, float offset = 0, int64_t supportLayers = 0,
                      float supportOffset = 0) {
    const std::string file = (dir / (std::to_string(layer) + ".png")).string();
    LayerSettings s = settings(w, h);
    s.Offset = {offset, supportOffset, supportLayers};
    s.Area = ar;
    EXPECT_FALSE(renderTo(d, layer, file, s));
    auto img = img::LoadPix(file);
    EXPECT_TRUE(img.ok()) << img.err.message();
    return img.value;
  }
  static int at(const image::Image& img, int64_t x, int64_t y) { return img.row(y)[4 * x]; }
  // Extent of the pixels brighter than half along row y.
  static std::pair<int64_t, int64_t> span(const image::Image& img, int64_t y) {
    int64_t lo = -1, hi = -1;
    for (int64_t x = 0; x < img.width; ++x)
      if (at(img, x, y) > 127) {
        if (lo < 0) lo = x;
        hi = x;
      }
    return {lo, hi};
  }
  fs::path dir;
};

}  // namespace

TEST_F(Layer, EmptyLayerIsBlank) {
  LayerDrawer d = drawer();
  d.BlankColor = {10, 20, 30, 255};
  auto ar = qv::base::NewArea(1, 3, "");
  ar.Layers[1].AreaCount = 99;
  image::Image img = render(d, 40, 30, &ar, 2);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    ASSERT_EQ(img.pix[i], 10);
    ASSERT_EQ(img.pix[i + 1], 20);
    ASSERT_EQ(img.pix[i + 2], 30);
  }
  EXPECT_EQ(ar.Layers[1], qv::base::LayerInfo{});
  EXPECT_EQ(GetLayerNumber(), 2);
}

// A square with a square hole is a frame; statistics count the solid minus the hole.
TEST_F(Layer, SquareWithHoleIsAFrame) {
  LayerDrawer d = drawer();
  rect(d, 40, 40, 60, 60, false);  // the hole first: Render sorts largest first
  rect(d, 20, 20, 80, 80, true);
  auto ar = qv::base::NewArea(1, 1, "");
  image::Image img = render(d, 100, 100, &ar);
  EXPECT_EQ(at(img, 50, 50), 0);
  EXPECT_EQ(at(img, 30, 50), 255);
  EXPECT_EQ(at(img, 50, 25), 255);
  EXPECT_EQ(at(img, 10, 10), 0);
  EXPECT_EQ(span(img, 30), (std::pair<int64_t, int64_t>{20, 79}));
  EXPECT_EQ(qv::mlog::Log.Display().find("Revert Empty"), std::string::npos);
  const auto& li = ar.Layers[0];
  EXPECT_EQ(li.AreaCount, 1);
  EXPECT_FLOAT_EQ(li.TotalSolidArea, (3600.0f - 400.0f) * d.PxToML);
  EXPECT_FLOAT_EQ(li.LargestArea, 3600.0f * d.PxToML);
  EXPECT_FLOAT_EQ(li.SmallestArea, 3600.0f * d.PxToML);
  EXPECT_EQ((std::array<int64_t, 4>{li.MinX, li.MinY, li.MaxX, li.MaxY}),
            (std::array<int64_t, 4>{20, 20, 80, 80}));
}

// A hole on nothing solid is drawn as a solid, counted, and logged with the layer number.
TEST_F(Layer, HoleOnBlackBecomesSolid) {
  LayerDrawer d = drawer();
  rect(d, 5, 5, 15, 15, false);
  auto ar = qv::base::NewArea(1, 7, "");
  image::Image img = render(d, 30, 30, &ar, 7);
  EXPECT_EQ(at(img, 10, 10), 255);
  EXPECT_EQ(ar.Layers[6].AreaCount, 1);
  EXPECT_NE(qv::mlog::Log.Display().find("1 Revert Empty to Fill Area 7"), std::string::npos);
}

TEST_F(Layer, PointsAreasAndTinyPolygons) {
  LayerDrawer d = drawer();
  d.AddPoint(1, 2);
  d.AddPoint(1, 2);  // ignored
  d.AddPoint(5, 2);
  d.AddPoint(5, 7);
  d.CloseArea(true);
  ASSERT_EQ(d.Areas.Polygon.size(), 1u);
  EXPECT_EQ(d.Areas.Polygon[0].Points.size(), 3u);
  EXPECT_FLOAT_EQ(d.Areas.Polygon[0].Area, 10);
  EXPECT_EQ((std::array<float, 4>{d.MinX, d.MinY, d.MaxX, d.MaxY}), (std::array<float, 4>{1, 2, 5, 7}));
  d.CloseArea(false);  // an empty polygon is kept, with area 0
  ASSERT_EQ(d.Areas.Polygon.size(), 2u);
  EXPECT_EQ(d.Areas.Polygon[1].Area, 0);
  // Reversed winding gives the same, positive area.
  rect(d, 0, 10, 2, 8, true);
  EXPECT_FLOAT_EQ(d.Areas.Polygon[2].Area, 4);

  // A polygon of 0.005 square pixels is drawn but changes no statistic.
  LayerDrawer t = drawer();
  rect(t, 10, 10, 10.1f, 10.05f, true);
  auto ar = qv::base::NewArea(1, 1, "");
  render(t, 20, 20, &ar);
  EXPECT_EQ(ar.Layers[0].AreaCount, 0);
  EXPECT_EQ(ar.Layers[0].SmallestArea, 0);
  EXPECT_EQ(ar.Layers[0].TotalSolidArea, 0);
}

TEST_F(Layer, RotateThenMirror) {
  LayerDrawer d = drawer();
  d.ImageRotate = 1;
  d.ImageMirror = 1;
  d.AddPoint(10, -30);
  d.CloseArea(true);
  d.rotateArea();
  EXPECT_EQ(d.Areas.Polygon[0].Points[0], (Point{30, 10}));
  d.mirrorArea(100, 50);
  EXPECT_EQ(d.Areas.Polygon[0].Points[0], (Point{70, 10}));
  d.ImageMirror = 3;
  d.mirrorArea(100, 50);
  EXPECT_EQ(d.Areas.Polygon[0].Points[0], (Point{30, 40}));
}

// 0.1 mm at 50 µm pixels is 2 pixels: support layers grow solids and shrink holes by 2; the layer
// above uses the ordinary offset (here 0).
TEST_F(Layer, SupportLayerOffset) {
  auto frame = [&](int64_t layer) {
    LayerDrawer d = drawer();
    rect(d, 20, 20, 80, 80, true);
    rect(d, 40, 40, 60, 60, false);
    return render(d, 100, 100, nullptr, layer, 0, 2, 0.1f);
  };
  image::Image support = frame(2), above = frame(3);
  EXPECT_EQ(span(support, 30), (std::pair<int64_t, int64_t>{18, 81}));
  EXPECT_EQ(span(above, 30), (std::pair<int64_t, int64_t>{20, 79}));
  // Along the middle row the hole spans 40 … 59 without offset and 42 … 57 with it.
  auto holeSpan = [&](const image::Image& img) {
    int64_t lo = -1, hi = -1;
    for (int64_t x = 30; x < 70; ++x)
      if (at(img, x, 50) < 128) {
        if (lo < 0) lo = x;
        hi = x;
      }
    return std::pair{lo, hi};
  };
  EXPECT_EQ(holeSpan(support), (std::pair<int64_t, int64_t>{42, 57}));
  EXPECT_EQ(holeSpan(above), (std::pair<int64_t, int64_t>{40, 59}));
  // A support layer without a support offset takes the ordinary one.
  LayerDrawer d = drawer();
  rect(d, 20, 20, 80, 80, true);
  EXPECT_EQ(span(render(d, 100, 100, nullptr, 1, 0.05f, 2, 0), 30), (std::pair<int64_t, int64_t>{19, 80}));
}

// Without corrections (a hollowed plate's layers as drawn for the hollowing stage) the saved layer
// shows no dimming, mask or distortion; with them, all three apply.
TEST_F(Layer, CorrectionsApplyOnlyWhenGiven) {
  ASSERT_FALSE(setLens(60, 60, 30, 30, 3));
  const std::vector<uint8_t> mask(60 * 60 * 4, 128);
  auto draw = [&](bool corrected) {
    LayerDrawer d = drawer();
    rect(d, 5, 5, 55, 55, true);
    const std::string file = (dir / ("h" + std::to_string(corrected) + ".png")).string();
    EXPECT_FALSE(
        renderTo(d, 4, file, settings(60, 60, corrected ? corrections(2, 2, 204, mask) : Corrections{})));
    return img::LoadPix(file).value;
  };
  image::Image plain = draw(false), corrected = draw(true);
  EXPECT_FALSE(setLens(0, 0, 0, 0, 0));
  EXPECT_EQ(at(plain, 30, 30), 255);
  EXPECT_EQ(at(plain, 1, 1), 0);
  EXPECT_EQ(at(plain, 2, 30), 0);
  EXPECT_EQ(at(corrected, 30, 30), 204 * 128 / 255);  // dimmed, then masked; the centre maps to itself
  EXPECT_GT(at(corrected, 2, 30), 0);  // each pixel samples nearer the centre: the square spreads outwards
}

// Corrects tells a writer whether a layer may be handed on as it is: true exactly when Correct can
// change that layer (each correction on its own, dimming only above the layers it skips).
TEST(Corrects, TrueExactlyWhenACorrectionApplies) {
  const std::vector<uint8_t> mask(16, 200);
  const distortion::Lens table = distortion::Calc(4, 4, 2, 2, 1).value;
  ASSERT_TRUE(table);
  struct Case {
    const char* name;
    Corrections c;
    int64_t layer;
    bool corrects;
  } cases[] = {
      {"nothing", {}, 5, false},
      {"dimming above its skipped layers", {{1, 4, 200, 2}, {}, false, nullptr}, 3, true},
      {"dimming on a skipped layer", {{1, 4, 200, 2}, {}, false, nullptr}, 2, false},
      {"dimming without a wall", {{1, 0, 200, 0}, {}, false, nullptr}, 3, false},
      {"a mask", {{}, mask, false, nullptr}, 1, true},
      {"the lens", {{}, {}, false, table}, 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Corrects(c.c, c.layer), c.corrects) << c.name;
}

// Without anti-aliasing every edge but the closing one also gets a one-pixel line in the fill colour.
// Lines on a right or bottom edge show: the fill covers only [x0, x1) × [y0, y1).
TEST_F(Layer, BresenhamEdgesWithoutAntiAlias) {
  auto draw = [&](std::vector<Point> pts, bool antiAlias) {
    LayerDrawer d = drawer(antiAlias);
    for (auto p : pts) d.AddPoint(p.X, p.Y);
    d.CloseArea(true);
    return render(d, 30, 30);
  };
  // Closing edge on the left: the right edge (x = 20) and the bottom edge (y = 20) are drawn.
  image::Image a = draw({{2, 2}, {20, 2}, {20, 20}, {2, 20}}, false);
  EXPECT_EQ(at(a, 20, 10), 255);
  EXPECT_EQ(at(a, 10, 20), 255);
  EXPECT_EQ(at(a, 21, 10), 0);
  // Closing edge on the right: that column stays blank.
  image::Image b = draw({{20, 2}, {2, 2}, {2, 20}, {20, 20}}, false);
  EXPECT_EQ(at(b, 20, 10), 0);
  EXPECT_EQ(at(b, 10, 20), 255);
  // With anti-aliasing no line is drawn.
  image::Image c = draw({{2, 2}, {20, 2}, {20, 20}, {2, 20}}, true);
  EXPECT_EQ(at(c, 20, 10), 0);
  EXPECT_EQ(at(c, 19, 10), 255);
}

// A filled circle's coverage-weighted white sum matches πr² within 0.1 %.
TEST_F(Layer, CircleCoverage) {
  LayerDrawer d = drawer();
  const double r = 150;
  for (int i = 0; i < 1440; ++i) {
    const double a = 2 * M_PI * i / 1440;
    d.AddPoint(float(200 + r * std::cos(a)), float(180 + r * std::sin(a)));
  }
  d.CloseArea(true);
  image::Image img = render(d, 400, 360);
  double sum = 0;
  for (size_t i = 0; i < img.pix.size(); i += 4) sum += img.pix[i] / 255.0;
  EXPECT_NEAR(sum / (M_PI * r * r), 1.0, 0.001);
}

TEST_F(Layer, StatisticsOnlyWhenTheRecordHasTheLayer) {
  LayerDrawer d = drawer();
  rect(d, 1, 1, 5, 5, true);
  auto ar = qv::base::NewArea(1, 2, "");
  render(d, 10, 10, &ar, 3);
  EXPECT_EQ(ar.Layers[0], qv::base::LayerInfo{});
  EXPECT_EQ(ar.Layers[1], qv::base::LayerInfo{});
}

TEST_F(Layer, BadSizeAndUnwritableFileAreReported) {
  LayerDrawer d = drawer();
  rect(d, 1, 1, 5, 5, true);
  auto ar = qv::base::NewArea(1, 1, "");
  LayerSettings s = settings(10, 10);
  s.Area = &ar;
  qv::Error e = renderTo(d, 1, (dir / "none" / "1.png").string(), s);
  EXPECT_NE(e.message().find("No such file"), std::string::npos);
  EXPECT_EQ(ar.Layers[0].AreaCount, 1);  // statistics are still recorded
  LayerDrawer z = drawer();
  EXPECT_TRUE(renderTo(z, 1, (dir / "z.png").string(), settings(0, 10)));
  EXPECT_FALSE(fs::exists(dir / "z.png"));
  EXPECT_NE(qv::mlog::Log.Display().find("Layer not"), std::string::npos);
}

TEST(Placement, OffsetCalc) {
  qv::base::Boundries b;
  b.Widen(0, 0, 0);
  b.Widen(20, 10, 5);
  auto place = [&](uint8_t mode) { return Placing{mode, 0.05, 0.05, 1000, 800, b, 0}; };
  auto [x, y] = OffsetCalcSTL(place(0));
  EXPECT_FLOAT_EQ(x, 300);
  EXPECT_FLOAT_EQ(y, 500);
  // The model corners land centred on the image.
  EXPECT_FLOAT_EQ(0 / 0.05 + x, 300);
  EXPECT_FLOAT_EQ(y - 0 / 0.05, 500);
  EXPECT_FLOAT_EQ(20 / 0.05 + x, 700);
  EXPECT_FLOAT_EQ(y - 10 / 0.05, 300);
  EXPECT_EQ(OffsetCalcSTL(place(2)), (std::pair<float, float>{0, 800}));
  EXPECT_EQ(OffsetCalcSTL(place(1)), (std::pair<float, float>{500, 400}));
}

// A model placed as the slicers place it and rendered, rotated or not: the lit pixels must lie
// where the unrotated placement puts them, turned a quarter clockwise with the display (x down,
// y to the right). A 20 × 10 mm model on a 1000 × 800 display of 50 µm pixels.
TEST_F(Layer, RotatedModelLandsWhereTheUnrotatedOneWouldTurned) {
  struct Box {
    int64_t x0, y0, x1, y1;  // lit pixels, inclusive
    bool operator==(const Box&) const = default;
  };
  auto litBox = [](const image::Image& img) {
    Box b{-1, -1, -1, -1};
    for (int64_t y = 0; y < img.height; ++y)
      for (int64_t x = 0; x < img.width; ++x)
        if (at(img, x, y) > 127) {
          if (b.x0 < 0 || x < b.x0) b.x0 = x;
          if (b.y0 < 0) b.y0 = y;
          b.x1 = std::max(b.x1, x);
          b.y1 = y;
        }
    return b;
  };
  struct Case {
    const char* name;
    uint8_t mode, rotate;
    float ymin;  // the model spans x 0 … 20 mm and y ymin … ymin + 10 mm
    Box want;
  };
  const Case cases[] = {
      {"centred", 0, 0, 0, {300, 300, 699, 499}},
      {"centred, moved in y", 0, 0, 10, {300, 300, 699, 499}},
      {"centred, rotated", 0, 1, 0, {400, 200, 599, 599}},
      {"centred, moved in y, rotated", 0, 1, 10, {400, 200, 599, 599}},
      {"centred, rotate value 2", 0, 2, 10, {400, 200, 599, 599}},
      {"origin bottom-left", 2, 0, 10, {0, 400, 399, 599}},
      {"origin bottom-left, rotated: top-left", 2, 1, 10, {200, 0, 399, 399}},
      {"origin at the centre", 1, 0, 10, {500, 0, 899, 199}},
      {"origin at the centre, rotated", 1, 3, 10, {700, 400, 899, 799}},
  };
  for (const auto& c : cases) {
    qv::base::Boundries b;
    b.Widen(0, c.ymin, 0);
    b.Widen(20, c.ymin + 10, 5);
    const auto [xo, yo] = OffsetCalcSTL({c.mode, 0.05, 0.05, 1000, 800, b, c.rotate});
    LayerDrawer d = drawer(false);
    d.ImageRotate = c.rotate;
    for (auto [x, y] : {std::pair{0.f, c.ymin}, {20.f, c.ymin}, {20.f, c.ymin + 10}, {0.f, c.ymin + 10}})
      d.AddPoint(x / 0.05f + xo, yo - y / 0.05f);
    d.CloseArea(true);
    const image::Image img = render(d, 1000, 800);
    const Box got = litBox(img);
    // Edges may take one more row or column from the one-pixel outline lines.
    EXPECT_LE(std::abs(got.x0 - c.want.x0) + std::abs(got.y0 - c.want.y0) + std::abs(got.x1 - c.want.x1) +
                  std::abs(got.y1 - c.want.y1),
              2)
        << c.name << ": " << got.x0 << "," << got.y0 << " … " << got.x1 << "," << got.y1;
  }
}

// renderArea with a wall strokes every outline in the background colour, 2 × wall wide; Debug
// draws translucent random fills with outlines.
TEST_F(Layer, WallStrokesAndDebugColours) {
  auto prepare = [](LayerDrawer& d) {
    d.dest = image::NewRGBA(40, 40);
    for (size_t i = 3; i < d.dest.pix.size(); i += 4) d.dest.pix[i] = 255;
    d.canvas = std::make_unique<Canvas>(d.dest.pix.data(), 40, 40);
  };
  LayerDrawer d = drawer();
  rect(d, 10, 10, 30, 30, true);
  prepare(d);
  d.renderArea(d.Areas, 2);
  EXPECT_EQ(d.dest.row(20)[4 * 11], 0);    // inside the 2-pixel band around the edge
  EXPECT_EQ(d.dest.row(20)[4 * 12], 255);  // just inside it
  EXPECT_EQ(d.dest.row(20)[4 * 20], 255);

  LayerDrawer g = drawer();
  g.Debug = true;
  rect(g, 10, 10, 30, 30, true);
  prepare(g);
  g.renderArea(g.Areas, 0);
  EXPECT_LE(g.dest.row(20)[4 * 20], 40);  // a colour below 200 at alpha 51 over black
  EXPECT_EQ(g.dest.row(20)[4 * 20 + 3], 255);
}

TEST_F(Layer, OffsetPolygonsKeepsFlagsAreasAndOrder) {
  LayerDrawer d = drawer();
  rect(d, 0, 0, 10, 10, true);
  rect(d, 20, 0, 24, 4, false);
  rect(d, 40, 0, 41, 1, true);  // vanishes when shrunk by 1
  Area out = d.OffsetPolygons(d.Areas, -1);
  ASSERT_EQ(out.Polygon.size(), 2u);
  EXPECT_TRUE(out.Polygon[0].Filled);
  EXPECT_EQ(out.Polygon[0].Area, 100);  // not recomputed
  EXPECT_FALSE(out.Polygon[1].Filled);
  EXPECT_EQ(out.Polygon[1].Area, 16);
}

// Canvases are reused between layers and repainted only where the last layer drew: a layer after a
// larger one (and after one in another background colour, or with a mask) must look exactly as if
// it had been rendered into a fresh buffer.
TEST_F(Layer, ReusedCanvasesMatchFreshOnes) {
  auto second = [&](RGBA bg) {
    LayerDrawer d = drawer();
    d.BlankColor = bg;
    rect(d, 10.3f, 40.6f, 20.2f, 45.1f, true);
    return render(d, 64, 64, nullptr, 2);
  };
  ReleaseLayerCanvases();
  const image::Image fresh = second(kBlack);
  const image::Image freshGrey = second({40, 40, 40, 255});

  struct Case {
    const char* name;
    RGBA firstBg;
    bool mask;
  } cases[] = {{"same background", kBlack, false},
               {"other background", {40, 40, 40, 255}, false},
               {"masked first layer", {40, 40, 40, 255}, true}};
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {  // fills every kept canvas
      LayerDrawer first = drawer();
      first.BlankColor = c.firstBg;
      rect(first, 2.5f, 3.5f, 60.5f, 30.5f, true);  // rows the second layer leaves empty
      rect(first, 20.5f, 10.5f, 30.5f, 20.5f, false);
      std::vector<uint8_t> mask(c.mask ? 64 * 64 * 4 : 0, 128);
      const std::string file = (dir / "1.png").string();
      ASSERT_FALSE(renderTo(first, 1, file, settings(64, 64, Corrections{{}, mask, false, lens})));
    }
    EXPECT_EQ(second(kBlack).pix, fresh.pix) << c.name;
    EXPECT_EQ(second({40, 40, 40, 255}).pix, freshGrey.pix) << c.name;
  }
  ReleaseLayerCanvases();
}

// The shortcuts (one byte per pixel, corrections only near drawn material) must write exactly the
// layer files of the plain RGBA path. Each case renders a sequence of layers of different extents
// (so kept canvases are reused) with one set of colours and corrections, once each way.
TEST_F(Layer, ShortcutsWriteTheSameFilesAsThePlainPath) {
  constexpr int64_t W = 150, H = 110;
  struct Case {
    const char* name;
    RGBA fill, blank;
    bool antiAlias = true;
    uint8_t rotate = 0, mirror = 0;
    int mask = 0;  // 0 none, 1 weighing the channels differently, 2 grey
    uint8_t dimming = 0;
    int64_t wall = 0;
    double barrel = 0;  // distortion factor
    float offset = 0;
    uint8_t hatching = 0;
  };
  const RGBA grey{200, 200, 200, 255}, dark{30, 30, 30, 255}, red{255, 0, 0, 255};
  const Case cases[] = {
      {"white on black", kWhite, kBlack},
      {"no anti-aliasing", kWhite, kBlack, false},
      {"grey, rotated and mirrored in x", grey, dark, true, 1, 1},
      {"red, mirrored in y", red, kBlack, true, 0, 2},
      {"blue kept in both colours, mirrored both ways", {255, 255, 90, 255}, {0, 0, 90, 255}, true, 0, 3},
      {"colours differing in two ways", {255, 128, 0, 255}, {0, 0, 40, 255}},
      {"mask", kWhite, kBlack, true, 0, 0, 1},
      {"grey mask", kWhite, kBlack, true, 0, 0, 2},
      {"grey mask, red, mirrored in x", red, kBlack, true, 0, 1, 2},
      {"grey mask on dark grey", kWhite, dark, true, 0, 0, 2},
      {"grey mask, blue kept in both colours", {255, 255, 90, 255}, {0, 0, 90, 255}, true, 0, 0, 2},
      {"grey mask, dimming, distortion and offset", kWhite, kBlack, true, 0, 0, 2, 1, 4, 0.6, 0.05f},
      {"checkerboard dimming", kWhite, kBlack, true, 0, 0, false, 1, 4},
      {"dimming that reaches the background", red, kWhite, true, 0, 0, false, 2, 2},
      {"uniform dimming with offset", kWhite, kBlack, true, 0, 0, false, 2, 6, 0, 0.1f},
      {"distortion", kWhite, kBlack, true, 0, 0, false, 0, 0, 0.6},
      {"distortion on grey", grey, dark, true, 0, 0, false, 0, 0, 0.6},
      {"red, dimming and distortion, mirrored in x", red, kBlack, true, 0, 1, false, 1, 4, 0.6},
      {"white on dark grey, dimming, distortion and offset", kWhite, dark, true, 0, 0, false, 2, 4, 0.6,
       0.05f},
      {"blue kept in both colours, dimming and distortion",
       {255, 255, 90, 255},
       {0, 0, 90, 255},
       true,
       0,
       0,
       false,
       2,
       4,
       0.6},
      {"black on red, dimming", kBlack, red, true, 0, 0, false, 2, 4},
      {"everything, rotated", grey, kBlack, false, 1, 1, 1, 1, 4, 0.6, -0.05f},
      {"everything with a grey mask, rotated", grey, kBlack, false, 1, 1, 2, 1, 4, 0.6, -0.05f},
      {"hatching leaves the corrections", kWhite, kBlack, true, 0, 0, 1, 2, 4, 0.6, 0, 1},
  };
  std::vector<uint8_t> mask(W * H * 4), greyMask(W * H * 4);
  for (size_t i = 0; i < mask.size(); ++i) {
    mask[i] = static_cast<uint8_t>(150 + (i * 7) % 106);
    greyMask[i] = i % 4 == 3 ? uint8_t(255) : static_cast<uint8_t>(150 + (i / 4 * 7) % 106);
  }
  ASSERT_FALSE(mask::IsGrey(mask));
  ASSERT_TRUE(mask::IsGrey(greyMask));

  // Layer n: a large block with a hole and an island, a diagonal strip and a thin bar; the extents
  // shrink with n. Rotation maps (x, y) to (-y, x), so rotated layers start at negative y.
  auto layer = [&](const Case& c, int n, const std::string& file) {
    LayerDrawer d = drawer(c.fill, c.blank, c.antiAlias, c.rotate, c.mirror);
    auto poly = [&](std::initializer_list<std::pair<float, float>> pts, bool fill) {
      Layer::poly(d, pts, fill);
    };
    const float s = 1.0f - 0.2f * static_cast<float>(n);
    poly({{10.3f, 8.7f}, {10.3f + 90 * s, 8.7f}, {10.3f + 90 * s, 8.7f + 80 * s}, {10.3f, 8.7f + 80 * s}},
         true);
    poly({{30.5f, 25.2f}, {55.1f, 25.2f}, {55.1f, 50.8f}, {30.5f, 50.8f}}, false);
    poly({{38.2f, 33.4f}, {46.9f, 33.4f}, {46.9f, 41.1f}}, true);
    poly({{105.1f, 5.3f}, {112.7f, 5.3f}, {140.2f, 100.9f}, {132.6f, 100.9f}}, true);
    poly({{2.2f, 95.5f}, {98.4f, 95.5f}, {98.4f, 96.9f}, {2.2f, 96.9f}}, true);
    const std::vector<uint8_t> m = c.mask == 1 ? mask : c.mask == 2 ? greyMask : std::vector<uint8_t>{};
    // As the job's settings give them; a hollowed plate's layers are written without corrections.
    LayerSettings job = settings(W, H, c.hatching ? Corrections{} : corrections(c.dimming, c.wall, 180, m));
    job.Offset.Offset = c.offset;
    ASSERT_FALSE(renderTo(d, n, file, job));
  };
  auto bytesOf = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(setLens(W, H, 70, 48, c.barrel));
    std::vector<std::string> files[2];
    for (int on = 0; on < 2; ++on) {
      shortcuts = on == 1;
      ReleaseLayerCanvases();
      for (int n = 1; n <= 3; ++n) {
        const fs::path file = dir / (std::to_string(on) + "-" + std::to_string(n) + ".png");
        layer(c, n, file.string());
        files[on].push_back(bytesOf(file));
      }
    }
    for (size_t n = 0; n < files[0].size(); ++n)
      EXPECT_TRUE(files[0][n] == files[1][n]) << c.name << ", layer " << n + 1;
  }
  shortcuts = true;
  ReleaseLayerCanvases();
  ASSERT_FALSE(setLens(W, H, 0, 0, 0));
}

// Dimming that can touch the background (its key byte passes the test: red fill on white, white fill
// on a background with green 255) changes rows outside the drawn band: the saved layer holds every
// dimmed background pixel, and the next layer looks as if rendered into a fresh buffer.
TEST_F(Layer, DimmedBackgroundIsSavedAndNotInherited) {
  struct Case {
    const char* name;
    RGBA fill, blank;
  } cases[] = {{"red fill on white", {255, 0, 0, 255}, kWhite},
               {"white fill on green", kWhite, {0, 255, 0, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = [&](int64_t n, bool drawSomething) {
      LayerDrawer d = drawer();
      d.FillColor = c.fill;
      d.BlankColor = c.blank;
      if (drawSomething) rect(d, 30, 36, 50, 44, true);  // a band of rows in the middle
      const std::string file = (dir / (std::to_string(n) + ".png")).string();
      EXPECT_FALSE(renderTo(d, n, file, settings(80, 80, corrections(2, 2, 128, {}))));
      return img::LoadPix(file).value;
    };
    // Every background pixel passes, so the pixels dimmed are those of an image all in the key colour.
    const int key = c.fill.R == 255 && c.fill.G == 0 ? 0 : 1;
    std::vector<uint8_t> all(80 * 80 * 4, 255);
    const size_t want = dimming::DimmablePos(80, 80, 2, key, 255, all).size();
    ASSERT_GT(want, 5000u);

    ReleaseLayerCanvases();
    const image::Image first = layer(1, true);
    size_t dimmed = 0;
    for (size_t i = 0; i < first.pix.size(); i += 4) dimmed += first.pix[i + key] < 255;
    EXPECT_EQ(dimmed, want);

    const image::Image next = layer(2, false);
    ReleaseLayerCanvases();
    const image::Image fresh = layer(2, false);
    EXPECT_EQ(next.pix, fresh.pix);
  }
}

// A broken (non-finite) vertex without anti-aliasing draws no stray line to row or column 0: not in
// this layer, nor in the next one through a kept canvas.
TEST_F(Layer, NonFiniteVertexDrawsNoStrayLine) {
  const float inf = INFINITY, nan = NAN;
  const std::vector<Point> cases[] = {{{20, 20}, {nan, 25}, {30, 20}, {30, 30}, {20, 30}},
                                      {{20, 20}, {30, nan}, {30, 30}, {20, 30}},
                                      {{20, 20}, {30, 20}, {inf, -inf}, {20, 30}}};
  for (const auto& pts : cases) {
    ReleaseLayerCanvases();
    for (int round = 0; round < 2; ++round) {  // the second round draws on a kept canvas
      LayerDrawer d = drawer(false);
      for (const auto& p : pts) d.AddPoint(p.X, p.Y);
      d.CloseArea(true);
      const image::Image img = render(d, 50, 50, nullptr, 1 + round);
      LayerDrawer e = drawer(false);
      const image::Image next = render(e, 50, 50, nullptr, 3 + round);
      for (int64_t i = 0; i < 50; ++i) {
        ASSERT_EQ(at(img, i, 0), 0) << i;
        ASSERT_EQ(at(img, 0, i), 0) << i;
      }
      for (size_t i = 0; i < next.pix.size(); i += 4) ASSERT_EQ(next.pix[i], 0) << i / 4;
    }
  }
  ReleaseLayerCanvases();
}

// A layer held as the window it draws in must be written exactly as the whole frame writes it, and
// look the same to the print-risk check. Each case renders three layers with windows, without
// them (the whole frame with the shortcuts) and on the plain RGBA path; the files must be the same
// bytes, the risk reports the same, and the windows must be used exactly where the case expects
// (a windowed layer leaves no kept canvas of the display's size behind).
TEST_F(Layer, WindowsWriteTheSameFilesAsTheWholeFrame) {
  constexpr int64_t W = 230, H = 170;
  enum Shapes { Middle, Corner, Edges, Outside, Empty };
  struct Case {
    const char* name;
    Shapes shapes = Middle;
    bool windowed = true;  // whether the layers are held as windows
    RGBA fill = kWhite, blank = kBlack;
    bool antiAlias = true;
    uint8_t rotate = 0, mirror = 0;
    bool mask = false;  // a grey mask
    uint8_t dimming = 0;
    int64_t wall = 0;
    double barrel = 0;
    int64_t centreX = W / 2, centreY = H / 2;
    float offset = 0;
  };
  const RGBA dark{30, 30, 30, 255};
  const Case cases[] = {
      {"plain"},
      {"no anti-aliasing", Middle, true, kWhite, kBlack, false},
      {"rotated and mirrored", Middle, true, kWhite, kBlack, true, 1, 3},
      {"colour (RGBA pixels)", Middle, true, {255, 128, 0, 255}, {0, 0, 40, 255}},
      {"grey on dark grey", Middle, true, {200, 200, 200, 255}, dark},
      {"black on white (a lit background)", Middle, false, kBlack, kWhite},
      {"checkerboard dimming", Middle, true, kWhite, kBlack, true, 0, 0, false, 1, 4},
      {"uniform dimming", Middle, true, kWhite, kBlack, true, 0, 0, false, 2, 6},
      {"dimming with a wall wider than the display", Middle, false, kWhite, kBlack, true, 0, 0, false, 1,
       500},
      {"dimming in the display's corner", Corner, true, kWhite, kBlack, true, 0, 0, false, 1, 3},
      {"dimming at the display's edges", Edges, false, kWhite, kBlack, true, 0, 0, false, 1, 3},
      {"dimming that reaches the background",
       Middle,
       false,
       {255, 0, 0, 255},
       kWhite,
       true,
       0,
       0,
       false,
       2,
       2},
      {"grey mask", Middle, true, kWhite, kBlack, true, 0, 0, true},
      {"grey mask on dark grey", Middle, false, kWhite, dark, true, 0, 0, true},
      {"grey mask and dimming, aliased", Middle, true, kWhite, kBlack, false, 0, 0, true, 1, 4},
      {"lens", Middle, false, kWhite, kBlack, true, 0, 0, false, 0, 0, 0.6},
      {"off-centre lens", Middle, false, kWhite, kBlack, true, 0, 0, false, 0, 0, 0.6, 40, 150},
      {"offset", Middle, true, kWhite, kBlack, true, 0, 0, false, 0, 0, 0, W / 2, H / 2, 0.1f},
      {"negative offset, dimmed", Middle, true, kWhite, kBlack, true, 0, 0, false, 2, 4, 0, W / 2, H / 2,
       -0.05f},
      {"in the display's corner", Corner},
      {"touching the display's edges", Edges, false},
      {"touching the edges, aliased", Edges, false, kWhite, kBlack, false},
      {"in the corner, aliased, rotated", Corner, true, kWhite, kBlack, false, 1},
      {"contours outside the display", Outside},
      {"contours outside the display, aliased, masked", Outside, true, kWhite, kBlack, false, 0, 0, true},
      {"empty layer", Empty},
      {"empty layer on grey, dimmed", Empty, true, kWhite, dark, true, 0, 0, false, 1, 4},
  };
  std::vector<uint8_t> greyMask(W * H * 4);
  for (size_t i = 0; i < greyMask.size(); ++i)
    greyMask[i] = i % 4 == 3 ? uint8_t(255) : static_cast<uint8_t>(150 + (i / 4 * 7) % 106);

  auto layer = [&](const Case& c, int n, const std::string& file, risk::Collector* check) {
    LayerDrawer d = drawer(c.fill, c.blank, c.antiAlias, c.rotate, c.mirror);
    auto poly = [&](std::initializer_list<std::pair<float, float>> pts, bool fill) {
      Layer::poly(d, pts, fill);
    };
    const float s = static_cast<float>(n) * 3.3f;  // each layer a little elsewhere
    switch (c.shapes) {
      case Middle:
        poly({{60.3f + s, 40.7f}, {170.6f, 40.7f}, {170.6f, 130.2f - s}, {60.3f + s, 130.2f - s}}, true);
        poly({{80.5f, 60.2f}, {110.1f, 60.2f}, {110.1f, 90.8f}, {80.5f, 90.8f}}, false);
        poly({{88.2f, 68.4f}, {99.9f, 68.4f}, {99.9f, 80.1f}}, true);
        poly({{175.1f, 45.3f + s}, {180.7f, 45.3f + s}, {190.2f, 140.9f}, {184.6f, 140.9f}}, true);
        break;
      case Corner:  // touching the left and bottom edges
        poly({{0, H - 90.5f + s}, {100.4f, H - 90.5f + s}, {100.4f, H}, {0, H}}, true);
        poly({{0, H - 30.5f}, {30.5f, H - 30.5f}, {30.5f, H}, {0, H}}, false);
        break;
      case Edges:
        poly({{0, 0}, {70.4f + s, 0}, {70.4f + s, 60.5f}, {0, 60.5f}}, true);
        poly({{W - 80.5f, H - 70.2f + s}, {W, H - 70.2f + s}, {W, H}, {W - 80.5f, H}}, true);
        poly({{0, H - 1.5f}, {W, H - 1.5f}, {W, H}, {0, H}}, true);
        break;
      case Outside:  // beyond the left and bottom edges, and wholly left of the display
        poly({{-50.5f, 100.2f}, {60.3f + s, 100.2f}, {60.3f + s, H + 40.7f}, {-50.5f, H + 40.7f}}, true);
        poly({{-30.5f, 120.2f}, {20.3f, 120.2f}, {20.3f, 150.7f}, {-30.5f, 150.7f}}, false);
        poly({{-80.5f, 10.5f}, {-20.5f, 10.5f}, {-40.5f, 50.5f}}, true);
        poly({{120.5f, H + 40.5f}, {160.5f, H + 40.5f}, {140.5f, 60.5f + s}}, true);
        break;
      case Empty:
        break;
    }
    const std::vector<uint8_t> m = c.mask ? greyMask : std::vector<uint8_t>{};
    LayerSettings job = settings(W, H, corrections(c.dimming, c.wall, 180, m));
    job.Corrections.Lens = c.barrel != 0 ? lens : nullptr;
    job.Offset.Offset = c.offset;
    job.Risk = check;
    ASSERT_FALSE(renderTo(d, n, file, job));
  };
  auto bytesOf = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  struct Mode {
    const char* name;
    bool shortcuts, windows;
  } const modes[] = {{"windows", true, true}, {"whole frame", true, false}, {"plain", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(setLens(W, H, c.centreX, c.centreY, c.barrel));
    std::vector<std::string> files[3];
    std::vector<double> areas[3];
    int64_t islands[3] = {};
    size_t kept[3] = {};
    for (size_t m = 0; m < 3; ++m) {
      shortcuts = modes[m].shortcuts;
      windows = modes[m].windows;
      ReleaseLayerCanvases();
      risk::CollectorOptions o;
      o.width = W, o.height = H;
      risk::Collector check(o);
      for (int n = 1; n <= 3; ++n) {
        const fs::path file = dir / (std::to_string(m) + "-" + std::to_string(n) + ".png");
        layer(c, n, file.string(), &check);
        files[m].push_back(bytesOf(file));
      }
      kept[m] = KeptLayerCanvases();
      risk::Placement place;
      place.width = W, place.height = H;
      const risk::Report r = check.Finish(3, place);
      EXPECT_TRUE(r.Complete) << modes[m].name << ": " << r.Problem;
      areas[m] = r.LayerAreasMM2;
      islands[m] = r.Islands.Count + r.Specks.Count;
    }
    // A window is never kept as a canvas of the display's size.
    if (c.windowed) {
      EXPECT_EQ(kept[0], 0u);
      EXPECT_GT(kept[1], 0u);
    } else {
      EXPECT_EQ(kept[0], kept[1]);
    }
    for (size_t m = 1; m < 3; ++m) {
      for (size_t n = 0; n < 3; ++n)
        EXPECT_TRUE(files[0][n] == files[m][n]) << "against " << modes[m].name << ", layer " << n + 1;
      EXPECT_EQ(areas[0], areas[m]) << modes[m].name;
      EXPECT_EQ(islands[0], islands[m]) << modes[m].name;
    }
  }
  shortcuts = true;
  windows = true;
  ReleaseLayerCanvases();
  ASSERT_FALSE(setLens(W, H, 0, 0, 0));
}

// A layer too large for a worker's share of the job's frame budget is drawn in bands of rows. It
// must be written exactly as the whole frame writes it, to a PNG output and to one that takes runs
// (as the printer file formats do), and look the same to the print-risk check, whatever the band's
// height; and the budget never holds the whole frame.
TEST_F(Layer, BandsWriteTheSameFilesAsTheWholeFrame) {
  // The shapes are drawn three times as large as they are written, so that a whole frame takes far
  // more memory than the record of a layer's contours.
  constexpr float k = 3;
  constexpr int64_t W = 230 * 3, H = 170 * 3;
  enum Shapes { Blocks, HolesOnBlack, Many, Outside };
  struct Case {
    const char* name;
    Shapes shapes = Blocks;
    RGBA fill = kWhite, blank = kBlack;
    bool antiAlias = true;
    uint8_t rotate = 0, mirror = 0;
    float offset = 0;
  };
  const Case cases[] = {
      {"plain"},
      {"no anti-aliasing", Blocks, kWhite, kBlack, false},
      {"rotated and mirrored", Blocks, kWhite, kBlack, true, 1, 3},
      {"colour (RGBA pixels)", Blocks, {255, 128, 0, 255}, {0, 0, 40, 255}},
      {"grey on dark grey", Blocks, {200, 200, 200, 255}, {30, 30, 30, 255}},
      {"black on white (a lit background)", Blocks, kBlack, kWhite},
      {"offset", Blocks, kWhite, kBlack, true, 0, 0, 0.1f},
      {"holes on black", HolesOnBlack},
      {"holes on black, aliased", HolesOnBlack, kWhite, kBlack, false},
      {"holes on black in colour", HolesOnBlack, {255, 128, 0, 255}, {0, 0, 40, 255}},
      {"many islands and holes", Many},
      {"many, aliased and mirrored", Many, kWhite, kBlack, false, 0, 1},
      {"contours outside the display", Outside},
  };
  // Layer n of a case through the pipeline into `out`. A hole that lies on nothing solid is drawn as
  // a solid: the test asks the drawing so far at its vertices, which a layer drawn in bands answers
  // from its record.
  auto layer = [&](const Case& c, int n, LayerSettings job, qv::output::Output& out) {
    LayerDrawer d = drawer(c.fill, c.blank, c.antiAlias, c.rotate, c.mirror);
    auto poly = [&](std::initializer_list<std::pair<float, float>> pts, bool fill) {
      for (auto [x, y] : pts) d.ImageRotate ? d.AddPoint(k * y, -k * x) : d.AddPoint(k * x, k * y);
      d.CloseArea(fill);
    };
    const float s = static_cast<float>(n) * 3.3f;
    switch (c.shapes) {
      case Blocks:
        poly({{60.3f + s, 40.7f}, {170.6f, 40.7f}, {170.6f, 130.2f - s}, {60.3f + s, 130.2f - s}}, true);
        poly({{80.5f, 60.2f}, {110.1f, 60.2f}, {110.1f, 90.8f}, {80.5f, 90.8f}}, false);
        poly({{88.2f, 68.4f}, {99.9f, 68.4f}, {99.9f, 80.1f}}, true);
        poly({{175.1f, 45.3f + s}, {180.7f, 45.3f + s}, {190.2f, 140.9f}, {184.6f, 140.9f}}, true);
        break;
      case HolesOnBlack:  // holes wholly on black, across a solid's edge and inside it
        poly({{40.5f, 30.5f}, {120.5f, 30.5f}, {120.5f, 110.5f}, {40.5f, 110.5f}}, true);
        poly({{150.5f + s, 20.5f}, {200.5f, 20.5f}, {200.5f, 60.5f}, {150.5f + s, 60.5f}}, false);
        poly({{100.5f, 90.5f}, {140.5f, 90.5f}, {140.5f, 150.5f}, {100.5f, 150.5f}}, false);
        poly({{60.5f, 50.5f}, {80.5f, 50.5f}, {80.5f, 70.5f - s}, {60.5f, 70.5f - s}}, false);
        poly({{10.2f, 140.2f}, {30.7f, 150.1f}, {12.3f, 165.9f}}, false);
        break;
      case Many:
        poly({{5.5f, 5.5f}, {225.5f, 5.5f}, {225.5f, 165.5f}, {5.5f, 165.5f}}, true);
        for (int i = 0; i < 9; ++i)
          for (int j = 0; j < 6; ++j) {
            const float x = 12.3f + 23.1f * static_cast<float>(i), y = 11.7f + 25.4f * static_cast<float>(j);
            poly({{x, y}, {x + 14.2f, y + s}, {x + 11.5f, y + 17.9f}, {x - 1.3f, y + 12.4f}}, false);
            if ((i + j + n) % 3 == 0)
              poly({{x + 4.1f, y + 4.4f}, {x + 9.7f, y + 5.2f}, {x + 6.3f, y + 10.8f}}, true);
          }
        break;
      case Outside:
        poly({{-50.5f, 100.2f}, {60.3f + s, 100.2f}, {60.3f + s, 210.7f}, {-50.5f, 210.7f}}, true);
        poly({{-30.5f, 120.2f}, {20.3f, 120.2f}, {20.3f, 150.7f}, {-30.5f, 150.7f}}, false);
        poly({{120.5f, 210.5f}, {160.5f, 210.5f}, {140.5f, 60.5f + s}}, true);
        break;
    }
    job.Output = &out;
    ASSERT_FALSE(d.Render(n, job));
  };
  // Writes each layer it gets as PNG into one file, from the runs when it takes runs.
  struct File final : qv::output::Output {
    File(std::string f, bool r) : file(std::move(f)), runs(r) {}
    qv::output::Form Takes() const override {
      return runs ? qv::output::Form::Runs : qv::output::Form::Pixels;
    }
    qv::Error Write(const qv::output::Layer& layer) override {
      if (runs && !layer.Runs) return qv::Error("no runs");
      std::vector<uint8_t> png;
      if (qv::Error e = qv::output::EncodePNG(layer, png)) return e;
      return img::SaveLayerFile(file, png, nullptr);
    }
    qv::Error Finish(const qv::output::Records&) override { return {}; }
    std::string file;
    bool runs;
  };
  auto bytesOf = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The whole frame (no budget), then bands of one row, of five and of 16 (in bytes, for the widest
  // RGBA window), each to PNG and to runs.
  const size_t bands[] = {0, 1, 5 * W * 4, 16 * W * 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> whole;
    std::vector<double> wholeAreas;
    int64_t wholeIslands = 0;
    for (const size_t band : bands) {
      for (const bool runs : {false, true}) {
        if (band == 0 && runs) continue;
        SCOPED_TRACE(std::to_string(band) + " bytes a band" + (runs ? ", to runs" : ""));
        std::optional<FrameBudget> budget;
        if (band > 0) budget.emplace(1, 1, band);  // every frame is more than the share: bands
        risk::CollectorOptions o;
        o.width = W, o.height = H;
        risk::Collector check(o);
        std::vector<std::string> files;
        for (int n = 1; n <= 3; ++n) {
          const fs::path file = dir / (std::to_string(band) + "-" + std::to_string(n) + ".png");
          LayerSettings job = settings(W, H);
          job.Offset.Offset = c.offset;
          job.Risk = &check;
          job.Budget = budget ? &*budget : nullptr;
          File out(file.string(), runs);
          layer(c, n, job, out);
          files.push_back(bytesOf(file));
        }
        risk::Placement place;
        place.width = W, place.height = H;
        const risk::Report r = check.Finish(3, place);
        EXPECT_TRUE(r.Complete) << r.Problem;
        if (band == 0) {
          whole = files;
          wholeAreas = r.LayerAreasMM2;
          wholeIslands = r.Islands.Count + r.Specks.Count;
          continue;
        }
        for (size_t n = 0; n < files.size(); ++n) EXPECT_TRUE(files[n] == whole[n]) << "layer " << n + 1;
        EXPECT_EQ(r.LayerAreasMM2, wholeAreas);
        EXPECT_EQ(r.Islands.Count + r.Specks.Count, wholeIslands);
        EXPECT_EQ(budget->InFlight(), 0u);
        EXPECT_LT(budget->Peak(), size_t(W * H));  // less than a whole frame of one byte per pixel
      }
    }
  }
  ReleaseLayerCanvases();
}

// The job's frame budget: a frame waits while the frames in flight leave no room for it and goes on
// as soon as one is given back; a frame larger than the whole budget still goes on alone, so a job
// moves whatever its budget. Waiting is seen through the budget's own count, never a clock.
TEST(FrameBudget, FramesWaitForRoomAndOneAlwaysGoesOn) {
  FrameBudget budget(100, 2);
  FrameBudget::Admission first = budget.Admit(70);
  EXPECT_EQ(budget.InFlight(), 70u);
  FrameBudget::Admission second;
  std::thread waiter([&] { second = budget.Admit(60); });
  while (budget.Waits() == 0) std::this_thread::yield();
  EXPECT_EQ(budget.InFlight(), 70u);  // the second frame holds nothing while it waits
  first.Return();
  waiter.join();
  EXPECT_EQ(budget.InFlight(), 60u);
  second.Settle(40);  // its buffer turned out smaller than asked for
  EXPECT_EQ(budget.InFlight(), 40u);
  second = {};
  EXPECT_EQ(budget.InFlight(), 0u);

  FrameBudget::Admission huge = budget.Admit(500);  // alone: admitted at once
  EXPECT_EQ(budget.Waits(), 1u);
  EXPECT_EQ(budget.InFlight(), 500u);
  huge.Return();

  FrameBudget unbounded(0, 4);
  FrameBudget::Admission a = unbounded.Admit(1000), b = unbounded.Admit(1000);
  EXPECT_EQ(unbounded.Waits(), 0u);
  EXPECT_FALSE(unbounded.Bounded());
}

// Which frames are drawn in bands, and of how many rows: none that fit in a worker's share of the
// budget, none without a bound, and at least one row however wide the frame.
TEST(FrameBudget, BandsOnlyForFramesBeyondAWorkersShare) {
  struct Case {
    size_t budget, workers, band;
    int64_t rowBytes, rows, bandRows;
  } cases[] = {
      {0, 4, 0, 15360, 8640, 0},                         // no bound: whole frames
      {64 << 20, 2, 0, 15360, 1000, 0},                  // 15 MB within a 32 MB share
      {64 << 20, 2, 0, 15360, 8640, (1 << 20) / 15360},  // 133 MB: 1 MiB bands
      {64 << 20, 16, 0, 15360, 8640, (1 << 20) / 15360},
      {1000, 1, 0, 300, 10, 3},        // the share is smaller than a default band
      {1000, 1, 600, 300, 10, 2},      // a band of at most 600 bytes
      {1000, 1, 0, 5000, 10, 1},       // a row wider than the share: one row at a time
      {1000, 1, 0, 100, 10, 0},        // exactly the share
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + " bytes, " + std::to_string(c.workers) + " workers, rows of " +
                 std::to_string(c.rowBytes));
    const FrameBudget b(c.budget, c.workers, c.band);
    EXPECT_EQ(b.BandRows(c.rowBytes, c.rows), c.bandRows);
  }
}
