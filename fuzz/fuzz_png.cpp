// The PNG decoder, header-only reading included, and re-encoding what it decoded.
#include "renderer/png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)qv::renderer::png::DecodeConfig(in);
  auto img = qv::renderer::png::Decode(in, uint64_t{1} << 22);
  if (img.ok()) {
    size_t written = 0;
    (void)qv::renderer::png::Encode(
        [&](const uint8_t*, size_t n) {
          written += n;
          return qv::Error();
        },
        img.value);
  }
  return 0;
}
