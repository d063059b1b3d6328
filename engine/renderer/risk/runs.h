// The lit pixels of a layer as runs: for every row, the spans of pixels bright enough to cure. The
// print-risk checks (islands, cavities, peel area) work on these instead of on images: a layer of a
// few solid regions is a few spans per row, whatever the display's resolution.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "renderer/color.h"
#include "renderer/image/image.h"
#include "renderer/png/png.h"

namespace qv::renderer::risk {

// Pixels [x0, x1) of one row.
struct Span {
  int32_t x0 = 0, x1 = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The lit pixels of one width × height layer. Only rows [y0, y0 + rows()) are stored; the others
// hold nothing. The spans of a row are left to right and neither overlap nor touch.
struct LitRuns {
  int32_t width = 0, height = 0;
  int32_t y0 = 0;
  std::vector<Span> spans;         // row after row
  std::vector<uint32_t> rowStart;  // row y's spans are [rowStart[y − y0], rowStart[y − y0 + 1])

  // A layer of this size with nothing lit.
  static LitRuns Empty(int32_t width, int32_t height) {
    LitRuns r;
    r.width = width, r.height = height;
    return r;
  }

  int32_t rows() const { return rowStart.empty() ? 0 : static_cast<int32_t>(rowStart.size() - 1); }
  // The spans of row y (empty outside the stored rows).
  std::span<const Span> Row(int64_t y) const {
    if (y < y0 || y >= int64_t{y0} + rows()) return {};
    const size_t i = static_cast<size_t>(y - y0);
    return std::span<const Span>(spans).subspan(rowStart[i], rowStart[i + 1] - rowStart[i]);
  }
  // Index in `spans` of the first span of row y (meaningful for stored rows only).
  uint32_t RowBegin(int64_t y) const { return rowStart[static_cast<size_t>(y - y0)]; }
  int64_t Pixels() const;
  // Bytes held by the two lists.
  size_t Bytes() const { return spans.capacity() * sizeof(Span) + rowStart.capacity() * sizeof(uint32_t); }
  // A 64-bit digest of the lit pixels, to tell a layer that repeats the one below cheaply.
  uint64_t Digest() const;
  friend bool operator==(const LitRuns&, const LitRuns&) = default;
};

// Builds LitRuns from spans given row by row (rows in increasing order, the spans of a row left to
// right); a span that touches the previous one of its row extends it.
class LitRunsBuilder {
 public:
  LitRunsBuilder(int32_t width, int32_t height);
  // Adds pixels [x0, x1) of row y, clipped to the layer; an empty span is ignored.
  void Add(int32_t y, int32_t x0, int32_t x1);
  LitRuns Take();

 private:
  LitRuns r_;
  int32_t lastRow_ = -1;
};

// The level from which a pixel counts as material: its brightest channel (red, green or blue) is at
// least this. 128, half intensity, for a white-on-black profile that lights every pixel of material
// fully; see LitLevelOf for one that dims or masks.
constexpr uint8_t HalfLit = 128;

// Whether a pixel of this colour cures: its brightest channel reaches `level`. At HalfLit an
// anti-aliased edge pixel counts when it is more than half covered.
inline bool Lit(RGBA c, uint8_t level = HalfLit) {
  return std::max({c.R, c.G, c.B}) >= level;
}

// What a profile lights, for the level at which its pixels count as material.
struct Lighting {
  RGBA fill{255, 255, 255, 255}, blank{0, 0, 0, 255};
  uint8_t dimKept = 255;          // the brightness dimming keeps of deep solid pixels (255: no dimming)
  std::span<const uint8_t> mask;  // the light mask's RGBA bytes, matched with the layer's from its start
  int64_t pixels = 0;             // pixels of a layer (the part of the mask that meets a layer)
};

// The level halfway between the background and the dimmest light the profile gives material that
// fills a pixel: the fill colour, dimmed (dimming works only deep inside solids, so that is the
// least), under the mask. The darkest 1 % of the mask's pixels are left out, so that a few black
// pixels in a mask do not make every faint pixel count. White on black without dimming or mask:
// HalfLit. A dimmed or masked pixel of material is material; an edge pixel counts from the same
// share of the dimmest material as it would at half intensity without them.
uint8_t LitLevelOf(const Lighting& l);

// A box of pixels: columns [X0, X1), rows [Y0, Y1).
struct Box {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

// The lit pixels of an image (RGBA or NRGBA: red, green and blue as stored; Gray; Paletted: the
// palette's colour; other kinds through an RGBA copy). Only pixels inside `box` are read; the rest
// count as unlit (a caller that knows where a layer was drawn passes that box). No box: every pixel.
// A pixel is lit from `level` (see Lit). Fails for an image without pixels or of more than 2^20
// pixels on a side.
Result<LitRuns> FromImage(const image::Image& img, const Box* box = nullptr, uint8_t level = HalfLit);

// The lit pixels of a layer held as colour runs (png::RunImage): every run whose colour is Lit (from
// `level`); runs past the layer's width are clipped.
LitRuns LitRunsOf(const png::RunImage& runs, uint8_t level = HalfLit);

// FromImage row by row, for a writer that goes through the rows anyway (see png::Encoder::RowRead):
// a row looked at right after the writer read it is still in the cache, which saves a pass over a
// layer's memory. The image must stay unchanged until Take.
class LitRowReader {
 public:
  // With `window`, img holds only that window of the layer (see png::Window) and every pixel outside
  // it counts as unlit. A pixel is lit from `level` (see Lit).
  // With `rows`, img holds no pixels (only their kind: Gray, Paletted or RGBA, size, stride and
  // palette) and its rows come from there.
  explicit LitRowReader(const image::Image& img, const Box* box = nullptr,
                        const png::Window* window = nullptr, uint8_t level = HalfLit,
                        png::RowSource* rows = nullptr);
  // Reads the rows up to and including y that are not read yet. A failure is kept for Take.
  void Through(int64_t y) noexcept;
  // Reads the rows left, and gives the runs (or why they could not be read).
  Result<LitRuns> Take();

 private:
  void row(int64_t y);
  const image::Image& pixels() const { return copied_ ? copy_ : *img_; }

  const image::Image* img_;
  png::RowSource* rows_ = nullptr;
  image::Image copy_;  // an image of another kind, as RGBA
  bool copied_ = false;
  Box b_;
  int64_t wx_ = 0, wy_ = 0;  // where the image's pixel (0, 0) lies in the layer
  uint8_t level_ = HalfLit;
  bool oneByte_ = false, threshold_ = false;
  std::array<bool, 256> lit_{};
  LitRunsBuilder out_{0, 0};
  int64_t next_ = 0;
  Error err_;
};

}  // namespace qv::renderer::risk
