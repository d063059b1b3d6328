// The distortion correction of one 3840 × 2400 layer of one byte per pixel near its lit pixels, as
// the layer renderer calls it (factor 0.5, centred). Argument: the layer (0 a ring of 40 pixels, the
// wall of a vase; 1 a solid disc; 2 the disc with its inside dimmed in a checkerboard of 204, so
// neighbouring taps differ; 3 300 small rings over the plate), and whether AVX2 may be used (1).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "renderer/distortion/distortion.h"
#include "renderer/image/image.h"

using namespace qv::renderer;

namespace {

constexpr int64_t W = 3840, H = 2400;

struct Ring {
  double cx, cy, r0, r1;  // lit where r0 ≤ distance < r1
};

std::vector<uint8_t> layerBytes(int kind, distortion::Region& lit) {
  std::vector<uint8_t> p(size_t(W * H), 0);
  std::vector<Ring> rings;
  if (kind == 3) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> ux(200, W - 200), uy(200, H - 200), ur(8, 160);
    for (int i = 0; i < 300; ++i) {
      const double r = ur(rng);
      rings.push_back({ux(rng), uy(rng), r * 0.5, r});
    }
  } else {
    rings.push_back({W / 2.0 + 0.3, H / 2.0 + 0.3, kind == 0 ? 660.0 : 0.0, 700.0});
  }
  lit = {W, H, 0, 0};
  for (const Ring& g : rings)
    for (int64_t y = int64_t(g.cy - g.r1); y <= int64_t(g.cy + g.r1) + 1; ++y)
      for (int64_t x = int64_t(g.cx - g.r1); x <= int64_t(g.cx + g.r1) + 1; ++x) {
        const double d = std::hypot(double(x) - g.cx, double(y) - g.cy);
        if (d < g.r0 || d >= g.r1) continue;
        const bool dim = kind == 2 && d < g.r1 - 8 && (x + y) % 2 == 0;
        p[size_t(y * W + x)] = dim ? 204 : 255;
        lit = {std::min(lit.X0, x), std::min(lit.Y0, y), std::max(lit.X1, x + 1), std::max(lit.Y1, y + 1)};
      }
  return p;
}

void BM_DistortionBytes(benchmark::State& st) {
  auto lens = distortion::Calc(W, H, W / 2, H / 2, 0.5);
  if (!lens.ok()) st.SkipWithError(lens.err.message().c_str());
  distortion::SetWideSampling(st.range(1) == 1);
  distortion::Region lit, sampled;
  std::vector<uint8_t> p = layerBytes(int(st.range(0)), lit);
  for (auto _ : st) {
    auto out = distortion::ApplyFix(lens.value, p, W, lit, sampled, 1);
    benchmark::DoNotOptimize(out->data());
    image::GiveBuffer(std::move(*out));
  }
  distortion::SetWideSampling(true);
}

}  // namespace

BENCHMARK(BM_DistortionBytes)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
