// Cutting speed: one layer of a 1,000,000-triangle torus (R 40 mm, r 10 mm, 20 mm tall) at several
// heights, from the cache fill to the last contour; and the once-per-job mesh preparation (sort by
// lowest Z and duplicate removal).
#include <benchmark/benchmark.h>

#include <tuple>

#include "format/slice/slice.h"
#include "meshgen.h"
#include "mlog/mlog.h"

namespace {

struct Mesh {
  qv::format::tri::Tris read;      // in file order, as the readers give it
  qv::format::tri::Tris prepared;  // sorted and without duplicates

  Mesh() {
    qv::mlog::Log.errSink = [](const std::string&) {};
    read = qv::bench::ToTris(qv::bench::MakeTorus(1000, 500, 40, 10));
    prepared = read;
    qv::format::slice::SortByZ(prepared);
    prepared.resize(qv::format::slice::RemoveDuplicate(prepared).value);
  }
};

Mesh& mesh() {
  static Mesh m;
  return m;
}

// Argument: height in per cent of the model's height (bottom at z = −10), cut at the nearest layer.
void BM_SliceLayer(benchmark::State& state) {
  const auto& tris = mesh().prepared;
  float target = -10.0f + 20.0f * static_cast<float>(state.range(0)) / 100.0f;
  // The layer and its window as the driver reaches them: moved layer by layer (50 µm) from the bottom.
  uint32_t s = 0, e = 0;
  float z = -10.0f + 0.025f;
  for (;; z += 0.05f) {
    std::tie(s, e) = qv::format::slice::SameHeight(tris, z, s, e);
    if (z + 0.05f > target) break;
  }
  int64_t contours = 0, segments = 0;
  for (auto _ : state) {
    contours = segments = 0;
    auto st = qv::format::slice::SliceLayer(
        tris,
        [&](qv::format::point::Points&& c, bool) {
          ++contours;
          segments += static_cast<int64_t>(c.size());
        },
        1, z, s, e);
    if (!st.ok() || st.value.faulty != 0 || contours != 2) state.SkipWithError("layer did not close");
  }
  state.counters["contours"] = static_cast<double>(contours);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["window"] = static_cast<double>(e - s + 1);
  state.counters["z"] = z;
}

void BM_PrepareMesh(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    qv::format::tri::Tris tris = mesh().read;
    state.ResumeTiming();
    qv::format::slice::SortByZ(tris);
    auto kept = qv::format::slice::RemoveDuplicate(tris);
    benchmark::DoNotOptimize(kept.value);
  }
  state.counters["triangles/s"] = benchmark::Counter(static_cast<double>(mesh().read.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_SliceLayer)->Arg(2)->Arg(10)->Arg(25)->Arg(50)->Arg(75)->Arg(98)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareMesh)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
