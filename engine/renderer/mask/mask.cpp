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
  mlog::Add("Mask", mlog::Level::Notice, "Applying mask file", path);

  Mask bytes;
  auto pix = img::LoadPix(path, maxPixels);
  if (pix.ok()) {
    bytes = std::move(pix.value.pix);
  } else {
    mlog::Add("Mask", mlog::Level::Warning, "Mask file not loaded", path, pix.err);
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

bool IsGrey(std::span<const uint8_t> mask) {
  for (size_t o = 0; o + 2 < mask.size(); o += 4)
    if (mask[o] != mask[o + 1] || mask[o] != mask[o + 2]) return false;
  return true;
}

void OffsetChannel(std::span<uint8_t> pix, int64_t width, std::span<const uint8_t> mask, int channel,
                   int64_t y0, int64_t y1, int64_t x0, int64_t x1) {
  if (width <= 0 || channel < 0 || channel > 2) return;
  // As in Offset, pixel i is changed when its red, green and blue bytes lie within both buffers.
  const uint64_t n = std::min<uint64_t>(4 * static_cast<uint64_t>(pix.size()), mask.size());
  const int64_t height = static_cast<int64_t>(pix.size()) / width;
  y0 = std::clamp<int64_t>(y0, 0, height);
  y1 = std::clamp<int64_t>(y1, y0, height);
  x0 = std::clamp<int64_t>(x0, 0, width);
  x1 = std::clamp<int64_t>(x1, x0, width);
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const uint64_t i = static_cast<uint64_t>(y * width + x);
      if (4 * i + 2 >= n) return;  // every later pixel lies beyond the mask too
      uint8_t& b = pix[i];
      b = static_cast<uint8_t>(b * mask[4 * i + static_cast<uint64_t>(channel)] / 255);
    }
  }
}

void OffsetChannel(std::span<uint8_t> pix, const Window& w, std::span<const uint8_t> mask, int channel,
                   int64_t y0, int64_t y1, int64_t x0, int64_t x1) {
  if (w.Width <= 0 || w.Height <= 0 || w.LayerWidth <= 0 || channel < 0 || channel > 2 || w.X < 0 ||
      w.Y < 0 || w.X > w.LayerWidth - w.Width || w.Y > w.LayerHeight - w.Height ||
      pix.size() / static_cast<uint64_t>(w.Width) < static_cast<uint64_t>(w.Height))
    return;
  // As in the whole layer: pixel i of the layer is changed when its red, green and blue bytes lie
  // within both the layer's and the mask's bytes.
  const uint64_t n = std::min<uint64_t>(4 * static_cast<uint64_t>(w.LayerWidth * w.LayerHeight), mask.size());
  y0 = std::clamp<int64_t>(y0, w.Y, w.Y + w.Height);
  y1 = std::clamp<int64_t>(y1, y0, w.Y + w.Height);
  x0 = std::clamp<int64_t>(x0, w.X, w.X + w.Width);
  x1 = std::clamp<int64_t>(x1, x0, w.X + w.Width);
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* row = pix.data() + (y - w.Y) * w.Width;
    for (int64_t x = x0; x < x1; ++x) {
      const uint64_t i = static_cast<uint64_t>(y * w.LayerWidth + x);
      if (4 * i + 2 >= n) return;  // every later pixel lies beyond the mask too
      uint8_t& b = row[x - w.X];
      b = static_cast<uint8_t>(b * mask[4 * i + static_cast<uint64_t>(channel)] / 255);
    }
  }
}

}  // namespace qv::renderer::mask
