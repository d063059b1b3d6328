// Packing a plate folder into its archive. The folder holds 100 layer PNGs of 1920 × 1080 (a
// white disc of growing size on black, written by our PNG encoder) and a plate.json. BM_ZipFolders
// is the real function; BM_LibzipLevel packs the same files with libzip at a given Deflate level to
// show what the level costs on layer files (0 is libzip's own default).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "compress/compress.h"
#include "renderer/image/image.h"
#include "renderer/png/png.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr int layers = 100;

// The first call builds the folder and later calls return the kept path, so whoever calls first
// pays for encoding 100 images. The process id in the name keeps runs at the same time apart.
const fs::path& plateFolder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qv-bench-compress-" + std::to_string(::getpid()));
    fs::create_directories(d / "plate");
    for (int n = 1; n <= layers; ++n) {
      auto img = renderer::image::NewRGBA(1920, 1080);
      // The radius grows from 103 at n = 1 to 400 at n = 100, below the half height of 540, so no
      // disc is cut by the edge. Comparing squares avoids a root per pixel.
      const int64_t r = 100 + 3 * n, r2 = r * r;
      for (int64_t y = 0; y < img.height; ++y) {
        uint8_t* row = img.row(y);
        for (int64_t x = 0; x < img.width; ++x) {
          const int64_t dx = x - 960, dy = y - 540;
          const uint8_t v = dx * dx + dy * dy <= r2 ? 255 : 0;
          row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
          row[4 * x + 3] = 255;
        }
      }
      std::ofstream f(d / "plate" / (std::to_string(n) + ".png"), std::ios::binary);
      Error e = renderer::png::Encode(
          [&](const uint8_t* data, size_t len) {
            f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
            return Ok();
          },
          img);
      if (e) throw std::runtime_error("the plate fixture: " + e.message());
    }
    std::ofstream(d / "plate" / "plate.json") << "{\n\t\"PlateID\": 0\n}";
    return d;
  }();
  return dir;
}

void BM_ZipFolders(benchmark::State& state) {
  // The archive lies beside the plate folder, not in it, so it never becomes part of its own
  // input.
  const fs::path target = plateFolder() / "out.zip";
  for (auto _ : state) {
    Error e = compress::ZipFolders({(plateFolder() / "plate").string()}, target.string());
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(target));
  state.counters["files"] = layers + 1;
}
BENCHMARK(BM_ZipFolders)->Unit(benchmark::kMillisecond);

void BM_LibzipLevel(benchmark::State& state) {
  const auto level = static_cast<zip_uint32_t>(state.range(0));
  const fs::path target = plateFolder() / "level.zip";
  for (auto _ : state) {
    int err = 0;
    // ZIP_TRUNCATE starts each pass from an empty archive; without it the second pass would meet
    // names already present, and zip_file_add without an overwrite flag refuses those.
    zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& entry : fs::directory_iterator(plateFolder() / "plate")) {
      zip_source_t* src = zip_source_file(za, entry.path().c_str(), 0, 0);
      zip_int64_t idx = zip_file_add(za, entry.path().filename().c_str(), src, 0);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, level);
    }
    // libzip reads, deflates and writes the added files only here, so the close belongs inside the
    // timed loop. A failed close leaves za allocated: its message is read first, then zip_discard
    // frees it.
    if (zip_close(za) != 0) {
      state.SkipWithError(zip_strerror(za));
      zip_discard(za);
    }
  }
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(target));
}
BENCHMARK(BM_LibzipLevel)->Arg(0)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the fixture before any benchmark runs, which keeps the encoding out of the timings.
  plateFolder();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both archives lie in this folder too, so it goes only after the last benchmark.
  fs::remove_all(plateFolder());
  return 0;
}
