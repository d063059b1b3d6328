// Rendering of one typical layer, stage by stage: fill (background and polygons), contour offset,
// dimming, distortion correction, PNG encoding, and the whole Render call writing the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "output/folder.h"
#include "renderer/dimming/dimming.h"
#include "renderer/distortion/distortion.h"
#include "renderer/layer.h"
#include "renderer/png/png.h"

using namespace qv::renderer;

namespace {

constexpr int64_t W = 3840, H = 2400;

// A few hundred islands: discs (96-gons), boxes, and rings (a disc with a hole), 8 … 160 pixels,
// spread over the plate, or (model) over the 1,100 × 1,100 pixels in its middle, as one model of
// about 40 mm on a 35 µm display.
LayerDrawer typicalDrawer(int islands = 300, bool model = false) {
  LayerDrawer d;
  d.FillColor = {255, 255, 255, 255};
  d.BlankColor = {0, 0, 0, 255};
  d.PxToML = 0.05f * 0.05f;
  d.AntiAlias = true;
  std::mt19937 rng(1);
  const float m = model ? 550 : 0;
  std::uniform_real_distribution<float> ux(model ? W / 2 - m + 160 : 200, model ? W / 2 + m - 160 : W - 200),
      uy(model ? H / 2 - m + 160 : 200, model ? H / 2 + m - 160 : H - 200), ur(8, 160);
  auto disc = [&](float cx, float cy, float r, bool fill) {
    for (int i = 0; i < 96; ++i) {
      const double a = 2 * M_PI * i / 96;
      d.AddPoint(float(cx + r * std::cos(a)), float(cy + r * std::sin(a)));
    }
    d.CloseArea(fill);
  };
  for (int i = 0; i < islands; ++i) {
    const float cx = ux(rng), cy = uy(rng), r = ur(rng);
    switch (i % 3) {
      case 0:
        disc(cx, cy, r, true);
        break;
      case 1:
        d.AddPoint(cx - r, cy - r * 0.6f);
        d.AddPoint(cx + r, cy - r * 0.6f);
        d.AddPoint(cx + r, cy + r * 0.6f);
        d.AddPoint(cx - r, cy + r * 0.6f);
        d.CloseArea(true);
        break;
      default:
        disc(cx, cy, r, true);
        disc(cx, cy, r * 0.5f, false);
    }
  }
  d.Areas.Sort();
  return d;
}

// As Render does it: a recycled buffer, the background painted over every byte, the polygons.
void fill(LayerDrawer& d) {
  d.dest = image::Image{};
  d.dest.width = W;
  d.dest.height = H;
  d.dest.stride = 4 * W;
  d.dest.pix = image::TakeBuffer(size_t(4 * W * H));
  d.canvas = std::make_unique<Canvas>(d.dest.pix.data(), W, H);
  uint8_t* p = d.dest.pix.data();
  for (size_t i = 0; i < d.dest.pix.size(); i += 4) p[i] = p[i + 1] = p[i + 2] = 0, p[i + 3] = 255;
  d.renderArea(d.Areas, 0);
}

const image::Image& filled() {
  static image::Image img = [] {
    LayerDrawer d = typicalDrawer();
    fill(d);
    return std::move(d.dest);
  }();
  return img;
}

void BM_Fill(benchmark::State& st) {
  const LayerDrawer proto = typicalDrawer();
  for (auto _ : st) {
    st.PauseTiming();
    LayerDrawer d;
    d.Areas = proto.Areas;
    d.FillColor = proto.FillColor;
    d.BlankColor = proto.BlankColor;
    d.AntiAlias = true;
    st.ResumeTiming();
    fill(d);
    benchmark::DoNotOptimize(d.dest.pix.data());
    st.PauseTiming();
    d.canvas.reset();
    image::GiveBuffer(std::move(d.dest.pix));
    st.ResumeTiming();
  }
  st.counters["polygons"] = double(proto.Areas.Polygon.size());
}

void BM_Offset(benchmark::State& st) {
  const LayerDrawer d = typicalDrawer();
  for (auto _ : st) benchmark::DoNotOptimize(d.OffsetPolygons(d.Areas, 2.0));
}

void BM_Dimming(benchmark::State& st) {
  std::vector<uint8_t> pix;
  for (auto _ : st) {
    st.PauseTiming();
    pix = filled().pix;
    st.ResumeTiming();
    dimming::Dimming(W, H, 3, 8, 0, 1, 204, {255, 255, 255, 255}, pix);
    benchmark::DoNotOptimize(pix.data());
  }
}

void BM_Distortion(benchmark::State& st) {
  auto lens = distortion::Calc(W, H, W / 2, H / 2, 0.5);
  if (!lens.ok()) st.SkipWithError(lens.err.message().c_str());
  std::vector<uint8_t> pix;
  for (auto _ : st) {
    st.PauseTiming();
    pix = filled().pix;
    st.ResumeTiming();
    pix = distortion::ApplyFix(lens.value, std::move(pix));
    benchmark::DoNotOptimize(pix.data());
  }
}

void BM_DistortionCalc(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(distortion::Calc(W, H, W / 2, H / 2, 0.5));
}

void BM_PngBestSpeed(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) {
    bytes = 0;
    qv::Error e = png::Encoder{png::BestSpeed, nullptr}.Encode(
        [&](const uint8_t*, size_t n) {
          bytes += n;
          return qv::Error();
        },
        filled());
    if (e) st.SkipWithError(e.message().c_str());
  }
  st.counters["bytes"] = double(bytes);
}

// The whole Render call with the corrections on (dimming, offset, distortion and, third argument 1,
// the mask), writing the layer file. Arguments: the layer (0 islands over the plate, 1 one model in
// the middle), whether the shortcuts are on (0 is the plain path), the mask.
void BM_RenderAll(benchmark::State& st) {
  const LayerDrawer proto = typicalDrawer(300, st.range(0) == 1);
  ReleaseLayerCanvases();
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  qv::output::PlateFolder out(folder);
  auto lens = distortion::Calc(W, H, W / 2, H / 2, 0.5);
  if (!lens.ok()) st.SkipWithError(lens.err.message().c_str());
  const std::vector<uint8_t> mask(st.range(2) == 1 ? size_t(W * H * 4) : 0, 250);
  LayerSettings settings;
  settings.Display = {W, H, 0, 0, proto.PxToML};
  settings.Offset.Offset = 0.1f;
  settings.Corrections = {
      {1, 8, 204, 0}, mask, false, lens.value};  // the mask taken as weighing channels apart
  settings.Output = &out;
  settings.Shortcuts = st.range(1) == 1;
  for (auto _ : st) {
    st.PauseTiming();
    LayerDrawer d;
    d.Areas = proto.Areas;
    d.FillColor = proto.FillColor;
    d.BlankColor = proto.BlankColor;
    d.PxToML = proto.PxToML;
    d.AntiAlias = true;
    st.ResumeTiming();
    if (qv::Error e = d.Render(3, settings)) st.SkipWithError(e.message().c_str());
  }
  ReleaseLayerCanvases();
  std::filesystem::remove_all(folder);
}

// The whole Render call as most printers use it: no distortion, mask or dimming. Arguments as for
// BM_RenderAll.
void BM_RenderPlain(benchmark::State& st) {
  const LayerDrawer proto = typicalDrawer(300, st.range(0) == 1);
  ReleaseLayerCanvases();
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("qv-bench-plain-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  qv::output::PlateFolder out(folder);
  LayerSettings settings;
  settings.Display = {W, H, 0, 0, proto.PxToML};
  settings.Output = &out;
  settings.Shortcuts = st.range(1) == 1;
  for (auto _ : st) {
    st.PauseTiming();
    LayerDrawer d;
    d.Areas = proto.Areas;
    d.FillColor = proto.FillColor;
    d.BlankColor = proto.BlankColor;
    d.PxToML = proto.PxToML;
    d.AntiAlias = true;
    st.ResumeTiming();
    if (qv::Error e = d.Render(3, settings)) st.SkipWithError(e.message().c_str());
  }
  ReleaseLayerCanvases();
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Offset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dimming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistortionCalc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Distortion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngBestSpeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderAll)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderPlain)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
