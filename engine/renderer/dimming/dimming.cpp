#include "renderer/dimming/dimming.h"

#include "mlog/mlog.h"

namespace qv::renderer::dimming {

bool wallCheck::operator()(int64_t pos, int64_t wall, int64_t width, int colorKey, uint8_t,
                           std::span<const uint8_t> pix) {
  const int64_t p = pos + colorKey;
  const int64_t W = 4 * width;
  const int64_t n = static_cast<int64_t>(pix.size());
  if (p < 0) return false;
  auto full = [&](int64_t at) { return at >= 0 && at < n && pix[static_cast<size_t>(at)] == 255; };
  bool ok = true;
  if (lastOk_ && lastP_ == p - 4 && W > 0 && (p - 4) / W == p / W) {
    for (int64_t r = -wall; r <= wall && ok; ++r) ok = full(p + r * W + 4 * wall);
  } else {
    for (int64_t r = -wall; r <= wall && ok; ++r)
      for (int64_t c = -wall; c <= wall && ok; ++c) ok = full(p + r * W + 4 * c);
  }
  lastP_ = p;
  lastOk_ = ok;
  return ok;
}

std::vector<int64_t> DimmablePos(int64_t width, int64_t height, int64_t wall, int colorKey,
                                 uint8_t maxColorDimming, std::span<const uint8_t> pix) {
  std::vector<int64_t> positions;
  if (width <= 0 || height <= 0 || colorKey < 0 || colorKey > 2) return positions;
  if (static_cast<uint64_t>(pix.size()) / 4 / static_cast<uint64_t>(width) < static_cast<uint64_t>(height)) {
    // The sections would read past the buffer.
    mlog::StdLogger("Panic on dimming: pixel buffer of " + std::to_string(pix.size()) + " bytes for a " +
                    std::to_string(width) + "x" + std::to_string(height) + " image");
    return positions;
  }
  int64_t hWall = wall / 2;
  if (hWall < 1) {
    hWall = 1;
    wall = 1;
  }
  const int64_t wTotal = width / hWall, hTotal = height / hWall;
  wallCheck check;
  auto key = [&](int64_t x, int64_t y) { return pix[static_cast<size_t>(4 * (y * width + x) + colorKey)]; };
  for (int64_t wSect = 3 * hWall; wSect < hWall * (wTotal - 2); wSect += hWall) {
    for (int64_t hSect = 3 * hWall; hSect < hWall * (hTotal - 2); hSect += hWall) {
      bool full = true;
      for (int64_t y = hSect; y < hSect + hWall && full; ++y)
        for (int64_t x = wSect; x < wSect + hWall && full; ++x) full = key(x, y) == maxColorDimming;
      if (!full) continue;
      for (int64_t y = hSect; y < hSect + hWall; ++y)
        for (int64_t x = wSect; x < wSect + hWall; ++x) {
          const int64_t pos = 4 * (y * width + x);
          if (check(pos, wall, width, colorKey, maxColorDimming, pix)) positions.push_back(pos);
        }
    }
  }
  return positions;
}

void Dimming(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint64_t dimSkip,
             uint8_t dimmingType, uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix) {
  if (dimmingType == 0 || layerNumber <= static_cast<int64_t>(dimSkip) || wall == 0) return;
  int colorKey = 1;
  if (fillColor.B > fillColor.R && fillColor.B > fillColor.G)
    colorKey = 2;
  else if (fillColor.R > fillColor.B && fillColor.R > fillColor.G)
    colorKey = 0;
  const std::vector<int64_t> positions = DimmablePos(width, height, wall, colorKey, fillColor.R, pix);
  const float a = static_cast<float>(maxDimming) / 255.0f;
  for (int64_t o : positions) {
    const int64_t k = o / 4, row = k / width;
    float factor = a;
    if (dimmingType == 1) {
      const bool sameParity = layerNumber % 2 == row % 2;
      factor = (!sameParity && k % 2 != 0) || (sameParity && k % 2 == 0) ? a : 1.0f;
    }
    for (int c = 0; c < 3; ++c) {
      uint8_t& b = pix[static_cast<size_t>(o + c)];
      b = static_cast<uint8_t>(static_cast<float>(b) * factor);
    }
  }
}

}  // namespace qv::renderer::dimming
