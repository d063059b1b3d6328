// The plate preview picture of generated models of 100,000 and 1,000,000 triangles: the whole
// Render (read, fit, normals, draw, trim, shrink, save) and its stages. bench/preview/run.sh sets it
// beside the slicing job's time on the same models.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "slicer/preview/preview.h"
#include "tools/meshgen/meshgen.h"

namespace fs = std::filesystem;
namespace preview = qv::slicer::preview;

namespace {

std::map<int64_t, std::string> files;

// A binary STL of a generated blob of about n triangles, written once per run.
const std::string& model(int64_t n) {
  auto& path = files[n];
  if (path.empty()) {
    path = (fs::temp_directory_path() / ("qv-bench-preview-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(n) + ".stl"))
               .string();
    auto mesh = qv::meshgen::Make("blob", static_cast<uint64_t>(n), 50);
    if (!mesh.ok() || qv::meshgen::WriteBinarySTL(mesh.value, path)) std::abort();
  }
  return path;
}

const qv::format::tri::Tris& tris(int64_t n) {
  static std::map<int64_t, qv::format::tri::Tris> loaded;
  auto& t = loaded[n];
  if (t.empty()) t = preview::LoadMesh(model(n)).value;
  return t;
}

unsigned threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

void BM_Render(benchmark::State& state) {
  const std::string& in = model(state.range(0));
  const std::string out = in + ".png";
  // CPU time of the whole process (all drawing threads), per render.
  const std::clock_t start = std::clock();
  for (auto _ : state) preview::Render(in, out);
  state.counters["process_cpu_ms"] = (std::clock() - start) * 1000.0 / CLOCKS_PER_SEC / state.iterations();
  state.counters["triangles"] = static_cast<double>(tris(state.range(0)).size());
  std::remove(out.c_str());
}

void BM_Load(benchmark::State& state) {
  const std::string& in = model(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(preview::LoadMesh(in));
}

void BM_Prepare(benchmark::State& state) {
  const auto& t = tris(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(preview::Prepare(t));
}

void BM_Draw(benchmark::State& state) {
  const auto& t = tris(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(preview::Draw(t, threads()));
}

BENCHMARK(BM_Render)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Prepare)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Draw)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [n, path] : files) std::remove(path.c_str());
  return 0;
}
