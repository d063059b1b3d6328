// LoadPix over every registered format (PNG, JPEG, GIF, BMP, TIFF), with a layer-sized pixel limit.
#include "fuzz_file.h"
#include "renderer/img/img.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  const std::string& path = qv::fuzz::ScratchFile(".img");
  if (!qv::fuzz::WriteScratch(path, data, size)) return 0;
  (void)qv::renderer::img::LoadPix(path, uint64_t{1} << 22);
  return 0;
}
