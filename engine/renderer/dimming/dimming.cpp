#include "renderer/dimming/dimming.h"

#include <algorithm>

#include "mlog/mlog.h"
#include "renderer/image/image.h"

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

namespace {

// For every pixel of rows [y0, y1) and columns [x0, x1), whether wallCheck would pass it: all key
// bytes in the square of 2 × wall + 1 pixels around it (through the flat buffer) are 255. Computed at
// once as two running counts, first along the flat pixel sequence, then down each column, instead of
// testing up to (2 × wall + 1)² bytes per pixel; the result is the same. The rows just outside
// [y0, y1) must hold no full key byte (or be outside the image): every run and column count then
// starts there. Likewise no pixel outside columns [x0, x1) may be full; unless the columns are the
// whole row, a run then never reaches from one row into the next, and each row is counted alone.
// Entry (y − y0) × (x1 − x0) + x − x0 of the map is pixel (x, y).
std::vector<uint8_t> deepPixels(int64_t width, int64_t y0, int64_t y1, int64_t x0, int64_t x1, int64_t wall,
                                int colorKey, std::span<const uint8_t> pix, int step) {
  const int64_t rows = y1 - y0, cols = x1 - x0, n = cols * rows;
  std::vector<uint8_t> map = image::TakeBuffer(static_cast<size_t>(n));
  std::fill(map.begin(), map.end(), 0);
  if (wall >= rows) return map;  // no square of 2 × wall + 1 rows fits
  const int64_t side = 2 * wall + 1;
  // Along the flat sequence: map[k] = 1 when pixels k − wall … k + wall are all full.
  // With whole rows the run goes on from one row into the next (and a centre may lie on the row
  // above); otherwise it starts again on each row.
  int64_t run = 0;
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* key = pix.data() + step * ((y0 + y) * width + x0) + colorKey;
    if (cols != width) run = 0;
    for (int64_t j = 0; j < cols; ++j) {
      run = key[step * j] == 255 ? run + 1 : 0;
      if (run >= side) map[static_cast<size_t>(y * cols + j - wall)] = 1;
    }
  }
  // Down the columns: pixel k passes when rows −wall … +wall of map around it are all set. The
  // result for row y − wall is known at row y and is written over map rows already consumed.
  std::vector<int64_t> count(static_cast<size_t>(cols), 0);
  for (int64_t y = 0; y < rows; ++y) {
    uint8_t* row = map.data() + y * cols;
    uint8_t* out = y >= wall ? map.data() + (y - wall) * cols : nullptr;
    for (int64_t x = 0; x < cols; ++x) {
      int64_t& c = count[static_cast<size_t>(x)];
      c = row[x] ? c + 1 : 0;
      if (out) out[x] = c >= side;
    }
  }
  // The last rows have no full square below them.
  std::fill(map.begin() + (rows - wall) * cols, map.end(), 0);
  return map;
}

// Calls fn(position) for every dimmable pixel, in the order DimmablePos lists them. Only sections
// meeting rows [y0, y1) and columns [x0, x1) are looked at: the caller knows that no pixel outside
// them can pass (no pixel outside them holds a full key byte, nor do the rows next to them). Returns false
// when the buffer is too small for the image. `step` is the bytes per pixel: 4 (RGBA, positions are byte
// offsets) or 1 (the buffer holds only the key channel, colorKey 0; positions are pixel indices).
template <class Fn>
bool forEachDimmable(int64_t width, int64_t height, int64_t wall, int colorKey, uint8_t maxColorDimming,
                     std::span<const uint8_t> pix, int64_t y0, int64_t y1, int64_t x0, int64_t x1, int step,
                     Fn&& fn) {
  if (width <= 0 || height <= 0 || colorKey < 0 || colorKey > 2) return true;
  if (static_cast<uint64_t>(pix.size()) / static_cast<uint64_t>(step) / static_cast<uint64_t>(width) <
      static_cast<uint64_t>(height)) {
    // The sections would read past the buffer.
    mlog::StdLogger("Panic on dimming: pixel buffer of " + std::to_string(pix.size()) + " bytes for a " +
                    std::to_string(width) + "x" + std::to_string(height) + " image");
    return false;
  }
  y0 = std::clamp<int64_t>(y0, 0, height);
  y1 = std::clamp<int64_t>(y1, y0, height);
  x0 = std::clamp<int64_t>(x0, 0, width);
  x1 = std::clamp<int64_t>(x1, x0, width);
  int64_t hWall = wall / 2;
  if (hWall < 1) {
    hWall = 1;
    wall = 1;
  }
  const int64_t wTotal = width / hWall, hTotal = height / hWall;
  auto key = [&](int64_t x, int64_t y) {
    return pix[static_cast<size_t>(step * (y * width + x) + colorKey)];
  };
  // The first section row meeting [y0, y1), on the grid of sections starting at 3 × hWall.
  const int64_t firstSect = 3 * hWall + std::max<int64_t>(0, (y0 - 3 * hWall) / hWall) * hWall;
  const int64_t lastSect = std::min(hWall * (hTotal - 2), y1);
  // Likewise the first section column meeting [x0, x1).
  const int64_t firstCol = 3 * hWall + std::max<int64_t>(0, (x0 - 3 * hWall) / hWall) * hWall;
  const int64_t lastCol = std::min(hWall * (wTotal - 2), x1);
  const int64_t cols = x1 - x0;
  std::vector<uint8_t> deep;
  for (int64_t wSect = firstCol; wSect < lastCol; wSect += hWall) {
    for (int64_t hSect = firstSect; hSect < lastSect; hSect += hWall) {
      bool full = true;
      for (int64_t y = hSect; y < hSect + hWall && full; ++y)
        for (int64_t x = wSect; x < wSect + hWall && full; ++x) full = key(x, y) == maxColorDimming;
      if (!full) continue;
      if (deep.empty())
        deep = deepPixels(width, y0, y1, x0, x1, wall, colorKey, pix, step);  // once a section is full
      for (int64_t y = std::max(hSect, y0); y < std::min(hSect + hWall, y1); ++y)
        for (int64_t x = std::max(wSect, x0); x < std::min(wSect + hWall, x1); ++x)
          if (deep[static_cast<size_t>((y - y0) * cols + x - x0)]) fn(step * (y * width + x));
    }
  }
  image::GiveBuffer(std::move(deep));
  return true;
}

}  // namespace

std::vector<int64_t> DimmablePos(int64_t width, int64_t height, int64_t wall, int colorKey,
                                 uint8_t maxColorDimming, std::span<const uint8_t> pix) {
  std::vector<int64_t> positions;
  forEachDimmable(width, height, wall, colorKey, maxColorDimming, pix, 0, height, 0, width, 4,
                  [&](int64_t o) { positions.push_back(o); });
  return positions;
}

namespace {

bool active(int64_t layerNumber, int64_t wall, uint64_t dimSkip, uint8_t dimmingType) {
  return dimmingType != 0 && layerNumber > static_cast<int64_t>(dimSkip) && wall != 0;
}

// The channel that tells solid pixels: the fill colour's strongest one, green on a tie.
int keyOf(RGBA fillColor) {
  if (fillColor.B > fillColor.R && fillColor.B > fillColor.G) return 2;
  if (fillColor.R > fillColor.B && fillColor.R > fillColor.G) return 0;
  return 1;
}

// Dims rows [y0, y1) of an RGBA buffer (step 4) or of one holding only the key channel (step 1).
void dim(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint8_t dimmingType,
         uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix, int64_t y0, int64_t y1, int64_t x0,
         int64_t x1, int step) {
  const int colorKey = step == 4 ? keyOf(fillColor) : 0;
  const int channels = step == 4 ? 3 : 1;
  const float a = static_cast<float>(maxDimming) / 255.0f;
  // Each position is dimmed as the scan finds it: the same result as collecting the list first.
  forEachDimmable(width, height, wall, colorKey, fillColor.R, pix, y0, y1, x0, x1, step, [&](int64_t o) {
    const int64_t k = o / step, row = k / width;
    float factor = a;
    if (dimmingType == 1) {
      const bool sameParity = layerNumber % 2 == row % 2;
      factor = (!sameParity && k % 2 != 0) || (sameParity && k % 2 == 0) ? a : 1.0f;
    }
    for (int c = 0; c < channels; ++c) {
      uint8_t& b = pix[static_cast<size_t>(o + c)];
      b = static_cast<uint8_t>(static_cast<float>(b) * factor);
    }
  });
}

}  // namespace

bool CanDim(int64_t layerNumber, int64_t wall, uint64_t dimSkip, uint8_t dimmingType, RGBA fillColor,
            RGBA c) {
  if (!active(layerNumber, wall, dimSkip, dimmingType)) return false;
  const int key = keyOf(fillColor);
  const uint8_t v = key == 0 ? c.R : key == 1 ? c.G : c.B;
  // Sections compare the key byte with the fill's red, the depth test with 255.
  return v == 255 && fillColor.R == 255;
}

void Dimming(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint64_t dimSkip,
             uint8_t dimmingType, uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix) {
  if (!active(layerNumber, wall, dimSkip, dimmingType)) return;
  dim(width, height, layerNumber, wall, dimmingType, maxDimming, fillColor, pix, 0, height, 0, width, 4);
}

void Dimming(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint64_t dimSkip,
             uint8_t dimmingType, uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix,
             const Band& band, bool keyOnly) {
  if (!active(layerNumber, wall, dimSkip, dimmingType)) return;
  const uint8_t blank[3] = {band.Blank.R, band.Blank.G, band.Blank.B};
  const int step = keyOnly ? 1 : 4;
  // A blank pixel whose key byte is 255 could be full: then the whole image is scanned.
  if (blank[keyOf(fillColor)] == 255) {
    dim(width, height, layerNumber, wall, dimmingType, maxDimming, fillColor, pix, 0, height, 0, width, step);
    return;
  }
  const int64_t left = band.Right > band.Left ? band.Left : 0,
                right = band.Right > band.Left ? band.Right : width;
  dim(width, height, layerNumber, wall, dimmingType, maxDimming, fillColor, pix, band.From, band.To, left,
      right, step);
}

int KeyChannel(RGBA fillColor) {
  return keyOf(fillColor);
}

}  // namespace qv::renderer::dimming
