// PNG encoding of layer images: our encoder at each level against libpng at its fastest settings
// (compression level 1, no filters) and libdeflate level 1 over the same raw rows. The layers: a
// typical one (RGBA, and as the one byte per pixel the rasterizer draws white material with), the same
// dimmed in a checkerboard behind a wall of 8 pixels, the same lens-corrected (barrel 0.5 about the
// centre), and noise. Counters: ms per layer (the benchmark time) and output bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>

#include <map>
#include <string>
#include <vector>

#include "layers.h"
#include "renderer/distortion/distortion.h"
#include "renderer/png/png.h"

using qv::renderer::image::Image;
namespace png_ = qv::renderer::png;

namespace {

const Image& layer(const std::string& name) {
  static std::map<std::string, Image> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Image img;
  if (name == "typical_3840x2400") img = qv::bench::TypicalLayer(3840, 2400);
  if (name == "noise_3840x2400") img = qv::bench::NoiseLayer(3840, 2400);
  if (name == "typical_7680x4320") img = qv::bench::TypicalLayer(7680, 4320, 600);
  if (name == "dimmed_3840x2400") img = qv::bench::TypicalLayer(3840, 2400, 300, 1, 8);
  if (name == "typical_onebyte_3840x2400") img = qv::bench::Compact(qv::bench::TypicalLayer(3840, 2400));
  if (name == "dimmed_onebyte_3840x2400")
    img = qv::bench::Compact(qv::bench::TypicalLayer(3840, 2400, 300, 1, 8));
  if (name == "lens_onebyte_3840x2400") {
    img = qv::bench::Compact(qv::bench::TypicalLayer(3840, 2400));
    const auto lens = qv::renderer::distortion::Calc(3840, 2400, 1920, 1200, 0.5);
    img.pix = qv::renderer::distortion::ApplyFix(lens.value, std::move(img.pix), 1);
  }
  return cache.emplace(name, std::move(img)).first->second;
}

void ours(benchmark::State& st, std::string name, int level) {
  const Image& img = layer(name);
  png_::SimpleBufferPool pool;
  png_::Encoder enc{level, &pool};
  std::vector<uint8_t> out;
  out.reserve(64 << 20);
  for (auto _ : st) {
    out.clear();
    qv::Error e = enc.Encode(
        [&](const uint8_t* p, size_t n) {
          out.insert(out.end(), p, p + n);
          return qv::Error();
        },
        img);
    if (e) st.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["bytes"] = double(out.size());
}

void libpngFastest(benchmark::State& st, std::string name) {
  const Image& img = layer(name);
  std::vector<uint8_t> out;
  std::vector<uint8_t> row(size_t(img.width) * 3);
  for (auto _ : st) {
    out.clear();
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
      st.SkipWithError("libpng failed");
      png_destroy_write_struct(&p, &info);
      return;
    }
    png_set_write_fn(
        p, &out,
        [](png_structp pp, png_bytep d, size_t n) {
          auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(pp));
          o->insert(o->end(), d, d + n);
        },
        nullptr);
    png_set_compression_level(p, 1);
    png_set_filter(p, 0, PNG_FILTER_NONE);
    png_set_IHDR(p, info, uint32_t(img.width), uint32_t(img.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    png_set_filler(p, 0, PNG_FILLER_AFTER);  // rows are RGBA; libpng strips the fourth byte
    for (int64_t y = 0; y < img.height; ++y) png_write_row(p, const_cast<png_bytep>(img.row(y)));
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["bytes"] = double(out.size());
}

// Only the compression: the raw rows (filter byte + RGB) are built once, outside the timing.
void libdeflateLevel1(benchmark::State& st, std::string name) {
  const Image& img = layer(name);
  std::vector<uint8_t> raw;
  raw.reserve(size_t(img.height) * (img.width * 3 + 1));
  for (int64_t y = 0; y < img.height; ++y) {
    raw.push_back(0);
    for (int64_t x = 0; x < img.width; ++x) raw.insert(raw.end(), img.row(y) + 4 * x, img.row(y) + 4 * x + 3);
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, raw.size()));
  size_t n = 0;
  for (auto _ : st) {
    n = libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  st.counters["bytes"] = double(n);
}

const int registered = [] {
  for (std::string name :
       {"typical_3840x2400", "dimmed_3840x2400", "typical_onebyte_3840x2400", "dimmed_onebyte_3840x2400",
        "lens_onebyte_3840x2400", "noise_3840x2400", "typical_7680x4320"}) {
    benchmark::RegisterBenchmark(("ours_bestspeed/" + name).c_str(), ours, name, png_::BestSpeed)
        ->Unit(benchmark::kMillisecond);
    // Layers of one byte per pixel are written at best speed only, as the rasterizer writes them (the
    // reference encoders here read RGBA rows).
    if (name.find("onebyte") != std::string::npos) continue;
    benchmark::RegisterBenchmark(("ours_default/" + name).c_str(), ours, name, png_::DefaultCompression)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ours_nocompression/" + name).c_str(), ours, name, png_::NoCompression)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ours_bestcompression/" + name).c_str(), ours, name, png_::BestCompression)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libpng_level1_nofilter/" + name).c_str(), libpngFastest, name)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libdeflate_level1_rawrows/" + name).c_str(), libdeflateLevel1, name)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
