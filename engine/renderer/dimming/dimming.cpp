#include "renderer/dimming/dimming.h"

#include <algorithm>
#include <cstring>
#include <optional>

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

// Where the buffer's pixels lie in the image: pixel (x, y) of the image is pixel
// (y − oy) × stride + x − ox of the buffer, which holds `rows` rows. The whole image: ox = oy = 0,
// stride = width, rows = height.
struct View {
  int64_t ox = 0, oy = 0, stride = 0, rows = 0;
  int64_t at(int64_t x, int64_t y) const { return (y - oy) * stride + x - ox; }
};

// For every pixel of rows [y0, y1) and columns [x0, x1), whether wallCheck would pass it: all key
// bytes in the square of 2 × wall + 1 pixels around it (through the flat buffer) are 255. Computed at
// once as two running counts, first along the flat pixel sequence, then down each column, instead of
// testing up to (2 × wall + 1)² bytes per pixel; the result is the same. The rows just outside
// [y0, y1) must hold no full key byte (or be outside the image): every run and column count then
// starts there. Likewise no pixel outside columns [x0, x1) may be full; unless the columns are the
// whole row, a run then never reaches from one row into the next, and each row is counted alone.
// Entry (y − y0) × (x1 − x0) + x − x0 of the map is pixel (x, y).
// Where the run of key bytes equal (same) or unequal (!same) to v that starts at `from` ends (at most
// `to`), stepping `step` bytes; on one byte per pixel eight bytes are looked at at once.
inline int64_t runEnd(const uint8_t* key, int64_t from, int64_t to, int step, uint8_t v, bool same) {
  int64_t j = from;
  if (step == 1) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const uint64_t all = ones * v;
    for (; j + 8 <= to; j += 8) {
      uint64_t w;
      std::memcpy(&w, key + j, 8);
      const uint64_t x = w ^ all;                                 // zero bytes where the key byte is v
      if (same ? x != 0 : ((x - ones) & ~x & highs) != 0) break;  // a byte of the other kind
    }
  }
  while (j < to && (key[step * j] == v) == same) ++j;
  return j;
}

std::vector<uint8_t> deepPixels(int64_t width, const View& v, int64_t y0, int64_t y1, int64_t x0, int64_t x1,
                                int64_t wall, int colorKey, std::span<const uint8_t> pix, int step) {
  const int64_t rows = y1 - y0, cols = x1 - x0, n = cols * rows;
  std::vector<uint8_t> map = image::TakeBuffer(static_cast<size_t>(n));
  std::fill(map.begin(), map.end(), 0);
  if (wall >= rows) return map;  // no square of 2 × wall + 1 rows fits
  const int64_t side = 2 * wall + 1;
  // Along the flat sequence: map[k] = 1 when pixels k − wall … k + wall are all full, that is for the
  // pixels of a run of full key bytes at least `wall` from both of its ends. With whole rows the
  // run goes on from one row into the next (and a centre may lie on the row above); otherwise it
  // starts again on each row.
  const bool wholeRows = cols == width && v.stride == width;
  const int64_t lines = wholeRows ? 1 : rows, length = wholeRows ? n : cols;
  for (int64_t line = 0; line < lines; ++line) {
    const uint8_t* key = pix.data() + step * v.at(x0, y0 + line) + colorKey;
    uint8_t* out = map.data() + line * cols;
    for (int64_t j = runEnd(key, 0, length, step, 255, false); j < length;
         j = runEnd(key, j, length, step, 255, false)) {
      const int64_t end = runEnd(key, j, length, step, 255, true);
      if (end - j >= side) std::memset(out + j + wall, 1, static_cast<size_t>(end - j - 2 * wall));
      j = end;
    }
  }
  // Down the columns: pixel k passes when rows −wall … +wall of map around it are all set. The
  // result for row y − wall is known at row y and is written over map rows already consumed.
  // (Counts fit 32 bits: rows are far fewer than 2^32.)
  std::vector<uint32_t> count(static_cast<size_t>(cols), 0);
  const uint32_t need = static_cast<uint32_t>(side);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* row = map.data() + y * cols;
    uint32_t* c = count.data();
    for (int64_t x = 0; x < cols; ++x) c[x] = (c[x] + 1) * row[x];
    if (y >= wall) {
      uint8_t* out = map.data() + (y - wall) * cols;
      for (int64_t x = 0; x < cols; ++x) out[x] = c[x] >= need;
    }
  }
  // The last rows have no full square below them.
  std::fill(map.begin() + (rows - wall) * cols, map.end(), 0);
  return map;
}

// The sections of a scan: hWall × hWall squares on a grid starting at 3 × hWall, those meeting rows
// [y0, y1) and columns [x0, x1) (clamped to the image), with the wall as the scan uses it.
struct Grid {
  int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
  int64_t wall = 0, hWall = 0;
  int64_t firstSect = 0, lastSect = 0;  // section rows hSect = firstSect, firstSect + hWall, … < lastSect
  int64_t firstCol = 0, lastCol = 0;    // section columns likewise
  int64_t sectionRows() const {
    return lastSect > firstSect ? (lastSect - firstSect + hWall - 1) / hWall : 0;
  }
  int64_t sectionCols() const { return lastCol > firstCol ? (lastCol - firstCol + hWall - 1) / hWall : 0; }
};

// The grid of a scan, or nothing when there is nothing to scan or (logged) the buffer is too small.
std::optional<Grid> gridOf(int64_t width, int64_t height, const View& v, int64_t wall, int colorKey,
                           std::span<const uint8_t> pix, int64_t y0, int64_t y1, int64_t x0, int64_t x1,
                           int step) {
  if (width <= 0 || height <= 0 || colorKey < 0 || colorKey > 2 || v.stride <= 0) return std::nullopt;
  if (static_cast<uint64_t>(pix.size()) / static_cast<uint64_t>(step) / static_cast<uint64_t>(v.stride) <
      static_cast<uint64_t>(v.rows)) {
    // The sections would read past the buffer.
    mlog::StdLogger("Panic on dimming: pixel buffer of " + std::to_string(pix.size()) + " bytes for a " +
                    std::to_string(width) + "x" + std::to_string(height) + " image");
    return std::nullopt;
  }
  Grid g;
  g.y0 = std::clamp<int64_t>(y0, 0, height);
  g.y1 = std::clamp<int64_t>(y1, g.y0, height);
  g.x0 = std::clamp<int64_t>(x0, 0, width);
  g.x1 = std::clamp<int64_t>(x1, g.x0, width);
  // A wall wider than twice the image leaves no section inside it: nothing is dimmed, as with a
  // wall just that wide (which keeps the section arithmetic far from overflowing).
  g.wall = std::min(wall, 2 * std::max(width, height) + 2);
  g.hWall = g.wall / 2;
  if (g.hWall < 1) {
    g.hWall = 1;
    g.wall = 1;
  }
  const int64_t hWall = g.hWall, wTotal = width / hWall, hTotal = height / hWall;
  // The first section row meeting [y0, y1); sections end at least two sections before the edge.
  g.firstSect = 3 * hWall + std::max<int64_t>(0, (g.y0 - 3 * hWall) / hWall) * hWall;
  g.lastSect = std::min(hWall * (hTotal - 2), g.y1);
  // Likewise the first section column meeting [x0, x1).
  g.firstCol = 3 * hWall + std::max<int64_t>(0, (g.x0 - 3 * hWall) / hWall) * hWall;
  g.lastCol = std::min(hWall * (wTotal - 2), g.x1);
  return g;
}

// Calls fn(position) for every dimmable pixel, in the order DimmablePos lists them. Only sections
// meeting rows [y0, y1) and columns [x0, x1) are looked at: the caller knows that no pixel outside
// them can pass (no pixel outside them holds a full key byte, nor do the rows next to them). Returns false
// when the buffer is too small for the image. `step` is the bytes per pixel: 4 (RGBA, positions are byte
// offsets) or 1 (the buffer holds only the key channel, colorKey 0; positions are pixel indices).
template <class Fn>
void forEachDimmable(int64_t width, int64_t height, int64_t wall, int colorKey, uint8_t maxColorDimming,
                     std::span<const uint8_t> pix, int64_t y0, int64_t y1, int64_t x0, int64_t x1, int step,
                     Fn&& fn) {
  const View v{0, 0, width, height};
  const auto g = gridOf(width, height, v, wall, colorKey, pix, y0, y1, x0, x1, step);
  if (!g) return;
  const int64_t hWall = g->hWall, cols = g->x1 - g->x0;
  auto key = [&](int64_t x, int64_t y) {
    return pix[static_cast<size_t>(step * (y * width + x) + colorKey)];
  };
  std::vector<uint8_t> deep;
  for (int64_t wSect = g->firstCol; wSect < g->lastCol; wSect += hWall) {
    for (int64_t hSect = g->firstSect; hSect < g->lastSect; hSect += hWall) {
      bool full = true;
      for (int64_t y = hSect; y < hSect + hWall && full; ++y)
        for (int64_t x = wSect; x < wSect + hWall && full; ++x) full = key(x, y) == maxColorDimming;
      if (!full) continue;
      if (deep.empty())  // once a section is full
        deep = deepPixels(width, v, g->y0, g->y1, g->x0, g->x1, g->wall, colorKey, pix, step);
      for (int64_t y = std::max(hSect, g->y0); y < std::min(hSect + hWall, g->y1); ++y)
        for (int64_t x = std::max(wSect, g->x0); x < std::min(wSect + hWall, g->x1); ++x)
          if (deep[static_cast<size_t>((y - g->y0) * cols + x - g->x0)]) fn(step * (y * width + x));
    }
  }
  image::GiveBuffer(std::move(deep));
}

// Which sections of the grid are full (every key byte equals `want`): entry r × sectionCols() + c
// for section row r and column c. Read row by row, so the image is passed through once in order: on
// each row, every run of other key bytes clears the sections it meets.
std::vector<uint8_t> fullSections(const Grid& g, const View& v, int colorKey, uint8_t want,
                                  std::span<const uint8_t> pix, int step) {
  const int64_t rows = g.sectionRows(), cols = g.sectionCols(), hWall = g.hWall;
  std::vector<uint8_t> full(static_cast<size_t>(rows * cols), 1);
  const int64_t span = cols * hWall;  // the columns of the grid's sections, from firstCol
  for (int64_t r = 0; r < rows; ++r) {
    uint8_t* f = full.data() + r * cols;
    const int64_t hSect = g.firstSect + r * hWall;
    for (int64_t y = hSect; y < hSect + hWall; ++y) {
      const uint8_t* key = pix.data() + step * v.at(g.firstCol, y) + colorKey;
      for (int64_t j = runEnd(key, 0, span, step, want, true); j < span;) {
        const int64_t end = runEnd(key, j, span, step, want, false);
        std::memset(f + j / hWall, 0, static_cast<size_t>((end - 1) / hWall - j / hWall + 1));
        j = runEnd(key, end, span, step, want, true);
      }
    }
  }
  return full;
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

// Dims rows [y0, y1) of an RGBA buffer (step 4) or of one holding only the key channel (step 1):
// every pixel DimmablePos lists, in one pass over the full sections row by row. The full sections
// and the deep pixels are found on the image as drawn before any pixel is dimmed (sections do not
// overlap and each is tested on its own pixels), so the order does not change the result.
void dim(int64_t width, int64_t height, const View& v, int64_t layerNumber, int64_t wall, uint8_t dimmingType,
         uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix, int64_t y0, int64_t y1, int64_t x0,
         int64_t x1, int step) {
  const int colorKey = step == 4 ? keyOf(fillColor) : 0;
  const int channels = step == 4 ? 3 : 1;
  const auto g = gridOf(width, height, v, wall, colorKey, pix, y0, y1, x0, x1, step);
  if (!g) return;
  const std::vector<uint8_t> full = fullSections(*g, v, colorKey, fillColor.R, pix, step);
  if (std::find(full.begin(), full.end(), 1) == full.end()) return;
  std::vector<uint8_t> deep = deepPixels(width, v, g->y0, g->y1, g->x0, g->x1, g->wall, colorKey, pix, step);
  // A dimmed byte keeps maxDimming / 255 of its value (a factor of 1 leaves it as it is).
  const float a = static_cast<float>(maxDimming) / 255.0f;
  uint8_t dimmed[256];
  for (int v = 0; v < 256; ++v) dimmed[v] = static_cast<uint8_t>(static_cast<float>(v) * a);
  const int64_t hWall = g->hWall, sectCols = g->sectionCols(), cols = g->x1 - g->x0;
  std::vector<std::pair<int64_t, int64_t>> spans;  // the columns of runs of full sections in a section row
  for (int64_t r = 0; r < g->sectionRows(); ++r) {
    const uint8_t* f = full.data() + r * sectCols;
    spans.clear();
    for (int64_t c = 0; c < sectCols;) {
      if (!f[c]) {
        ++c;
        continue;
      }
      const int64_t first = c;
      while (c < sectCols && f[c]) ++c;
      const int64_t xa = std::max(g->firstCol + first * hWall, g->x0),
                    xb = std::min(g->firstCol + c * hWall, g->x1);
      if (xa < xb) spans.emplace_back(xa, xb);
    }
    if (spans.empty()) continue;
    const int64_t hSect = g->firstSect + r * hWall;
    for (int64_t y = std::max(hSect, g->y0); y < std::min(hSect + hWall, g->y1); ++y) {
      // The checkerboard dims pixel k = y × width + x when k is even on rows of the layer's parity and
      // odd on the others.
      const int64_t rowStart = y * width;
      const bool sameParity = layerNumber % 2 == y % 2;
      const int64_t wantOdd = sameParity ? 0 : 1;
      const uint8_t* d = deep.data() + (y - g->y0) * cols;  // column x is d[x - x0]
      uint8_t* row = pix.data() + step * v.at(g->x0, y);    // column x is row[step × (x − x0)]
      for (const auto& [xa, xb] : spans) {
        int64_t x = xa, dx = 1;
        if (dimmingType == 1) {
          if (((rowStart + x) & 1) != wantOdd) ++x;
          dx = 2;
        }
        for (; x < xb; x += dx) {
          if (!d[x - g->x0]) continue;
          uint8_t* q = row + step * (x - g->x0);
          for (int k = 0; k < channels; ++k) q[k] = dimmed[q[k]];
        }
      }
    }
  }
  image::GiveBuffer(std::move(deep));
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
  dim(width, height, View{0, 0, width, height}, layerNumber, wall, dimmingType, maxDimming, fillColor, pix, 0,
      height, 0, width, 4);
}

void Dimming(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint64_t dimSkip,
             uint8_t dimmingType, uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix,
             const Band& band, bool keyOnly) {
  if (!active(layerNumber, wall, dimSkip, dimmingType)) return;
  const uint8_t blank[3] = {band.Blank.R, band.Blank.G, band.Blank.B};
  const int step = keyOnly ? 1 : 4;
  const int64_t left = band.Right > band.Left ? band.Left : 0,
                right = band.Right > band.Left ? band.Right : width;
  const bool window = band.Columns > 0 || band.Rows > 0;
  const View v = window ? View{band.X, band.Y, band.Columns, band.Rows} : View{0, 0, width, height};
  if (window) {
    // The sections read reach up to a wall's width past the band: the window must hold them, and
    // the background outside it must be one that never passes.
    const int64_t reach = std::clamp<int64_t>(wall, 1, 2 * std::max(width, height) + 2) + 1;
    const bool holds = band.X >= 0 && band.Y >= 0 && band.X + band.Columns <= width &&
                       band.Y + band.Rows <= height && band.Y <= std::max<int64_t>(band.From - reach, 0) &&
                       band.Y + band.Rows >= std::min(band.To + reach, height) &&
                       band.X <= std::max<int64_t>(left - reach, 0) &&
                       band.X + band.Columns >= std::min(right + reach, width);
    if (!holds || blank[keyOf(fillColor)] == 255) {
      mlog::StdLogger("Panic on dimming: the layer's window does not hold what dimming reads");
      return;
    }
  }
  // A blank pixel whose key byte is 255 could be full: then the whole image is scanned.
  if (blank[keyOf(fillColor)] == 255) {
    dim(width, height, v, layerNumber, wall, dimmingType, maxDimming, fillColor, pix, 0, height, 0, width,
        step);
    return;
  }
  dim(width, height, v, layerNumber, wall, dimmingType, maxDimming, fillColor, pix, band.From, band.To, left,
      right, step);
}

int KeyChannel(RGBA fillColor) {
  return keyOf(fillColor);
}

}  // namespace qv::renderer::dimming
