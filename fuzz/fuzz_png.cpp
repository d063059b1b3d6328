// The PNG decoder, header-only reading included, and re-encoding what it decoded; the run decoder
// against it: both refuse the same files and give the same pixels, and the runs are written as the
// same file as the image.
#include <cstdlib>
#include <vector>

#include "renderer/png/png.h"

namespace png = qv::renderer::png;

namespace {

std::vector<uint8_t> bestSpeed(const auto& encode) {
  std::vector<uint8_t> out;
  (void)encode([&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return qv::Error();
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  constexpr uint64_t maxPixels = uint64_t{1} << 22;
  (void)png::DecodeConfig(in);
  auto img = png::Decode(in, maxPixels);
  auto runs = png::DecodeRuns(in, maxPixels);
  if (img.ok() != runs.ok()) std::abort();
  if (!img.ok()) return 0;
  size_t written = 0;
  (void)png::Encode(
      [&](const uint8_t*, size_t n) {
        written += n;
        return qv::Error();
      },
      img.value);
  const qv::renderer::image::Image rgba = img.value.model == qv::renderer::image::Model::RGBA
                                              ? img.value
                                              : qv::renderer::image::ToRGBA(img.value);
  const png::RunImage want = png::RunsOf(rgba);
  if (runs.value.starts != want.starts || !(runs.value.runs == want.runs)) std::abort();
  const png::Encoder enc{png::BestSpeed};
  if (bestSpeed([&](const png::Writer& w) { return enc.EncodeRuns(w, runs.value); }) !=
      bestSpeed([&](const png::Writer& w) { return enc.Encode(w, rgba); }))
    std::abort();
  return 0;
}
