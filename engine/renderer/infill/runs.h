// Layer files read as runs of equal pixels. The rasterizer's PNG encoder writes a layer as runs (a
// literal pixel, then Deflate matches at distance 3 that copy it), so such a file can be read at the
// speed of its Deflate symbols, without ever producing the 4 × width × height bytes of the image: a
// band of material in an otherwise empty layer costs only its own rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qv::renderer::infill {

// Pixels [x0, x1) of one row, all of colour (r, g, b).
struct Run {
  int32_t x0 = 0, x1 = 0;
  uint8_t r = 0, g = 0, b = 0;
};

struct LayerRuns {
  int64_t width = 0, height = 0;
  std::vector<Run> runs;           // every row's runs, row after row, left to right
  std::vector<uint32_t> rowStart;  // the runs of row y are runs[rowStart[y]] … runs[rowStart[y + 1] − 1]

  std::span<const Run> row(int64_t y) const {
    return std::span<const Run>(runs).subspan(
        rowStart[static_cast<size_t>(y)],
        rowStart[static_cast<size_t>(y) + 1] - rowStart[static_cast<size_t>(y)]);
  }
  // Whether row y is one run of colour (r, g, b).
  bool uniform(int64_t y, uint8_t r, uint8_t g, uint8_t b) const {
    auto rr = row(y);
    return rr.size() == 1 && rr[0].r == r && rr[0].g == g && rr[0].b == b;
  }
};

// Reads PNG data that is 8-bit RGB, not interlaced, with filter None on every row and a Deflate
// stream whose matches all copy from 3 bytes back, as the layer encoder writes it. Returns false for
// anything else (another encoder, other filters or colour types, a damaged or truncated file); the
// caller then reads the file with the general decoder, which says what is wrong. Images of more than
// 2^28 pixels are refused.
bool ReadRuns(std::span<const uint8_t> png, LayerRuns& out);

// The RGBA bytes of rows [y0, y1) written into `pix` (rows of 4 × width bytes; alpha 255).
void PaintRows(const LayerRuns& l, int64_t y0, int64_t y1, std::span<uint8_t> pix);

// The RGBA bytes of the window [x0, x1) × [y0, y1) written into `pix` (rows of 4 × (x1 − x0) bytes).
void PaintWindow(const LayerRuns& l, int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::span<uint8_t> pix);

}  // namespace qv::renderer::infill
