// Reading speed of the mesh readers on a torus of 1,000,000 triangles in binary STL, ASCII STL and OBJ
// (files written once into the temporary folder, so reads come from the page cache: the figures show
// the parser, not the disk). Reports bytes/s and triangles/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "format/obj/obj.h"
#include "format/stl/stl.h"
#include "meshgen.h"
#include "mlog/mlog.h"

namespace {

// Inputs shared by the benchmarks below: one torus written in three formats, so the readers are
// compared on the same geometry. The constructor writes the files and the destructor deletes their
// folder.
struct Files {
  std::filesystem::path dir;
  std::string binary, ascii, obj;
  size_t triangles = 0;

  Files() {
    qv::mlog::Log.errSink = [](const std::string&) {};
    dir = std::filesystem::temp_directory_path() / ("qv-bench-mesh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Two triangles per quad: 2 × 1000 × 500 = 1,000,000. With a minor radius of 10 mm the torus
    // stands about 20 mm tall, which the layer check in measureFile relies on.
    auto torus = qv::bench::MakeTorus(1000, 500, 40, 10);
    triangles = torus.faces.size();
    binary = (dir / "torus-bin.stl").string();
    ascii = (dir / "torus-ascii.stl").string();
    obj = (dir / "torus.obj").string();
    // Each writer's result tests true on failure, so the chain stops at the first file that cannot
    // be written.
    if (qv::meshgen::WriteBinarySTL(torus, binary) || qv::meshgen::WriteAsciiSTL(torus, ascii) ||
        qv::meshgen::WriteOBJ(torus, obj)) {
      std::fprintf(stderr, "cannot write benchmark files in %s\n", dir.c_str());
      std::exit(1);
    }
  }
  ~Files() {
    // The error_code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  // Built on the first call, so the files are written before the first benchmark body that needs
  // them, outside its timed loop, and removed at normal exit.
  static Files f;
  return f;
}

// Times Load, Parse and FileClose together. One record serves all iterations, so the count check
// also fails if triangles pile up from one pass to the next.
template <class Record>
void parseFile(benchmark::State& state, const std::string& path) {
  qv::format::Options opts;
  Record rec(opts);
  for (auto _ : state) {
    if (qv::Error e = rec.Load(path, 50, 50)) state.SkipWithError(e.message().c_str());
    if (qv::Error e = rec.Parse(0, 0)) state.SkipWithError(e.message().c_str());
    rec.FileClose();
    if (rec.triCount != files().triangles) state.SkipWithError("wrong triangle count");
    benchmark::DoNotOptimize(rec.Tris.data());
  }
  auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  // This takes the total over the run, hence the multiplication; the triangle counter's flag
  // scales by the iterations itself, so it is given one file's count.
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["triangles/s"] = benchmark::Counter(static_cast<double>(files().triangles),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

template <class Record>
void measureFile(benchmark::State& state, const std::string& path) {
  qv::format::Options opts;
  opts.File = path;
  opts.Thickness = 50;
  Record rec(opts);
  for (auto _ : state) {
    auto b = rec.Info();
    // About 20 mm cut at 0.05 mm gives some 400 layers; 390 leaves room for rounding at the ends.
    if (rec.Results.LayerCount < 390) state.SkipWithError("wrong layer count");
    benchmark::DoNotOptimize(b);
  }
  auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["triangles/s"] = benchmark::Counter(static_cast<double>(files().triangles),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseBinarySTL(benchmark::State& s) {
  parseFile<qv::format::stl::STL>(s, files().binary);
}
void BM_ParseAsciiSTL(benchmark::State& s) {
  parseFile<qv::format::stl::STL>(s, files().ascii);
}
void BM_ParseOBJ(benchmark::State& s) {
  parseFile<qv::format::obj::OBJ>(s, files().obj);
}
void BM_InfoBinarySTL(benchmark::State& s) {
  measureFile<qv::format::stl::STL>(s, files().binary);
}
void BM_InfoAsciiSTL(benchmark::State& s) {
  measureFile<qv::format::stl::STL>(s, files().ascii);
}
void BM_InfoOBJ(benchmark::State& s) {
  measureFile<qv::format::obj::OBJ>(s, files().obj);
}

// Plain memory copy of a buffer the size of the binary file: the "memory speed" reference.
void BM_MemcpyReference(benchmark::State& state) {
  size_t n = std::filesystem::file_size(files().binary);
  // Filling both vectors touches their pages before timing, so the loop measures copying and not
  // page faults.
  std::vector<char> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

}  // namespace

// Rates are taken over wall time, not the main thread's CPU time.
BENCHMARK(BM_ParseBinarySTL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAsciiSTL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseOBJ)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoBinarySTL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoAsciiSTL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoOBJ)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
