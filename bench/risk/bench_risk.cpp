// The print-risk check's stages per layer, on synthetic layers of the bench displays: what a layer's
// worker makes of its layer (its regions, its cavity grid and its film-side cup grid), what is done
// in layer order (what holds each region against the layer below, the cavity walks), and the whole
// collector over a run of layers. Shapes: the twisted wall of a vase (a ring that turns and wobbles
// from layer to layer), an organic blob (a disc with a bumpy edge that grows) and a fine lattice
// (hexagons of 12-pixel lines, the same in every layer: the collector passes over repeats).
//
//   build/release/bench/risk/bench_risk [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "renderer/risk/cavities.h"
#include "renderer/risk/collector.h"
#include "renderer/risk/islands.h"
#include "renderer/risk/runs.h"

namespace qv::renderer::risk {
namespace {

struct Display {
  int32_t w, h;
  double pixelMM;
};
constexpr Display displays[] = {{3840, 2400, 0.035}, {11520, 5120, 0.019}};

enum Shape { vase, blob, lattice };

// Layer `n` of a shape, as lit runs: lit where the shape's outline puts material on each row.
LitRuns layerOf(Shape shape, const Display& d, int64_t n) {
  LitRunsBuilder b(d.w, d.h);
  const double cx = d.w / 2.0, cy = d.h / 2.0, mm = 1 / d.pixelMM;
  const double z = n * 0.05;
  for (int32_t y = 0; y < d.h; ++y) {
    const double dy = (y + 0.5 - cy) / mm;  // millimetres
    if (shape == lattice) {
      if (std::fabs(dy) > 40) continue;
      // The slab's 2 mm wall, and inside it hexagon lines every 2.1 mm, 12 pixels wide.
      const double hx = 130 / 2.0, line = 12 / mm;
      const int32_t x0 = static_cast<int32_t>(cx - hx * mm), x1 = static_cast<int32_t>(cx + hx * mm);
      if (std::fabs(dy) > 38) {
        b.Add(y, x0, x1);
        continue;
      }
      b.Add(y, x0, x0 + static_cast<int32_t>(2 * mm));
      const double row = std::fmod(std::fabs(dy) + 100, 3.6);
      const double shift = row < 1.8 ? row : 3.6 - row;  // the zig-zag of hexagon sides
      for (double x = -hx + 2 + shift; x < hx - 2; x += 4.2)
        b.Add(y, static_cast<int32_t>(cx + x * mm), static_cast<int32_t>(cx + x * mm + line * mm));
      b.Add(y, x1 - static_cast<int32_t>(2 * mm), x1);
      continue;
    }
    // Vase: a six-lobed ring of 1.6 mm wall, turning with height; blob: a bumpy disc growing.
    const double r0 = shape == vase ? 16 : std::min(25.0, 5 + z * 0.8);
    if (std::fabs(dy) > r0 + 3) continue;
    double spans[8];
    int k = 0;
    // Walk the row from left to right at a coarse step and mark where the outline is crossed.
    const int steps = 720;
    bool in = false;
    double from = 0;
    for (int i = 0; i <= steps && k < 8; ++i) {
      const double dx = -r0 - 3 + (2 * r0 + 6) * i / steps;
      const double a = std::atan2(dy, dx), r = std::hypot(dx, dy);
      const double wob =
          shape == vase ? 1.5 * std::sin(6 * a + z * 0.05) : 0.8 * std::sin(7 * a + z) * std::cos(3 * a);
      const double outer = r0 + wob;
      const bool lit = shape == vase ? (r < outer && r > outer - 1.6) : r < outer;
      if (lit != in) {
        if (in) spans[k++] = from, spans[k++] = dx;
        from = dx;
        in = lit;
      }
    }
    for (int i = 0; i + 1 < k; i += 2)
      b.Add(y, static_cast<int32_t>(cx + spans[i] * mm), static_cast<int32_t>(cx + spans[i + 1] * mm));
  }
  return b.Take();
}

std::vector<LitRuns> layersOf(Shape shape, const Display& d, int count) {
  std::vector<LitRuns> out;
  for (int n = 1; n <= count; ++n) out.push_back(layerOf(shape, d, n));
  return out;
}

CollectorOptions optionsFor(const Display& d) {
  CollectorOptions o;
  o.width = d.w, o.height = d.h;
  o.pixelXMM = o.pixelYMM = d.pixelMM;
  return o;
}

constexpr int layers = 16;

// What a layer's worker makes of its layer.
void BM_Worker(benchmark::State& state) {
  const Display& d = displays[state.range(1)];
  const auto ls = layersOf(static_cast<Shape>(state.range(0)), d, layers);
  size_t i = 0;
  for (auto _ : state) {
    const LitRuns& l = ls[i++ % ls.size()];
    PlaneRegions regions = RegionsOf(l);
    EmptyGrid cells = EmptyCellsOf(l, 4);
    EmptyGrid drain = DrainCellsOf(cells, 2, 1, 1);
    benchmark::DoNotOptimize(regions);
    benchmark::DoNotOptimize(drain);
  }
  state.SetLabel("per layer");
}

// The worker's steps one by one: the regions, the cavity grid, the film-side cup grid.
void BM_WorkerStep(benchmark::State& state) {
  const Display& d = displays[state.range(1)];
  const auto ls = layersOf(static_cast<Shape>(state.range(0)), d, layers);
  std::vector<EmptyGrid> cells;
  for (const LitRuns& l : ls) cells.push_back(EmptyCellsOf(l, 4));
  const int64_t step = state.range(2);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % ls.size();
    if (step == 0) benchmark::DoNotOptimize(RegionsOf(ls[k]));
    if (step == 1) benchmark::DoNotOptimize(EmptyCellsOf(ls[k], 4));
    if (step == 2) benchmark::DoNotOptimize(DrainCellsOf(cells[k], 2, 1, 1));
  }
  state.SetLabel(step == 0 ? "regions" : step == 1 ? "cavity grid" : "film-side grid");
}

// What is done in layer order: holds against the layer below, the two cavity walks.
void BM_InOrder(benchmark::State& state) {
  const Display& d = displays[state.range(1)];
  const auto ls = layersOf(static_cast<Shape>(state.range(0)), d, layers);
  std::vector<PlaneRegions> regions;
  std::vector<EmptyGrid> cells, drains;
  for (const LitRuns& l : ls) {
    regions.push_back(RegionsOf(l));
    cells.push_back(EmptyCellsOf(l, 4));
    drains.push_back(DrainCellsOf(cells.back(), 2, 1, 1));
  }
  HoldRules rules;
  rules.bandX = rules.bandY = 0.05 * 3.73 / d.pixelMM;
  rules.overhangPixels = static_cast<int64_t>(1 / (d.pixelMM * d.pixelMM));
  IslandFinder islands(rules);
  CavityFinder traps(d.w, d.h, 4), film((d.w + 7) / 8, (d.h + 7) / 8, 1);
  film.FollowFilmCups(true);
  int64_t n = 0;
  for (auto _ : state) {
    const size_t i = static_cast<size_t>(n % layers);
    ++n;
    benchmark::DoNotOptimize(islands.Add(n, ls[i], regions[i]));
    traps.Add(n, cells[i]);
    film.Add(n, drains[i]);
    benchmark::DoNotOptimize(traps.Take());
    benchmark::DoNotOptimize(film.TakeFilmCups());
  }
  state.SetLabel("per layer");
}

// The whole collector, layers handed over in order from one thread.
void BM_Collector(benchmark::State& state) {
  const Display& d = displays[state.range(1)];
  const auto ls = layersOf(static_cast<Shape>(state.range(0)), d, layers);
  for (auto _ : state) {
    Collector c(optionsFor(d));
    for (size_t i = 0; i < ls.size(); ++i) c.Add(static_cast<int64_t>(i) + 1, ls[i]);
    benchmark::DoNotOptimize(c.Finish(layers, Placement{}));
  }
  state.SetItemsProcessed(state.iterations() * layers);
  state.SetLabel("items: layers");
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "display"});
  for (int64_t s : {vase, blob, lattice})
    for (int64_t d : {0, 1}) b->Args({s, d});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Worker)->Apply(shapes);
BENCHMARK(BM_WorkerStep)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "display", "step"});
  for (int64_t s : {vase, blob, lattice})
    for (int64_t d : {0, 1})
      for (int64_t step : {0, 1, 2}) b->Args({s, d, step});
  b->Unit(benchmark::kMicrosecond);
});
BENCHMARK(BM_InOrder)->Apply(shapes);
BENCHMARK(BM_Collector)->Apply(shapes);

}  // namespace
}  // namespace qv::renderer::risk

BENCHMARK_MAIN();
