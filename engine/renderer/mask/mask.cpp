#include "renderer/mask/mask.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "mlog/mlog.h"
#include "renderer/img/img.h"

namespace qv::renderer::mask {

Mask Load(const std::string& customMask, float effect, uint64_t maxPixels) {
  std::error_code ec;
  std::string path = "public/plates/mask.png";
  if (!customMask.empty() && std::filesystem::exists(customMask + "/mask.png", ec))
    path = customMask + "/mask.png";
  if (!std::filesystem::exists(path, ec)) return {};
  mlog::Add("Mask", 0, "Applying mask file", path);

  Mask bytes;
  auto pix = img::LoadPix(path, maxPixels);
  if (pix.ok()) {
    bytes = std::move(pix.value.pix);
  } else {
    mlog::Add("Mask", -1, "Mask file not loaded", path, pix.err);
  }
  // The effect is a percentage: outside 0 … 100 (or not a number) it is held to the nearer end, so
  // the weakening never darkens the mask nor wraps a byte around.
  if (!(effect >= 0)) effect = 0;
  effect = std::min(effect, 100.0f);
  const int ef = static_cast<int>(255.0f * effect / 100.0f);
  for (auto& b : bytes) b = static_cast<uint8_t>(std::min(255, b + ef));
  return bytes;
}

void Offset(std::span<uint8_t> pix, std::span<const uint8_t> mask) {
  const size_t n = std::min(pix.size(), mask.size());
  for (size_t o = 0; o + 2 < n; o += 4) {
    pix[o] = static_cast<uint8_t>(pix[o] * mask[o] / 255);
    pix[o + 1] = static_cast<uint8_t>(pix[o + 1] * mask[o + 1] / 255);
    pix[o + 2] = static_cast<uint8_t>(pix[o + 2] * mask[o + 2] / 255);
  }
}

}  // namespace qv::renderer::mask
