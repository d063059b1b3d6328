// The lit pixels of a layer as runs: for every row, the spans of pixels bright enough to cure. The
// print-risk checks (islands, cavities, peel area) work on these instead of on images: a layer of a
// few solid regions is a few spans per row, whatever the display's resolution.
#pragma once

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

// Whether a pixel of this colour cures: its brightest channel is above half intensity, so an
// anti-aliased edge pixel counts when it is more than half covered.
inline bool Lit(RGBA c) {
  return ((c.R | c.G | c.B) & 0x80) != 0;
}

// A box of pixels: columns [X0, X1), rows [Y0, Y1).
struct Box {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

// The lit pixels of an image (RGBA or NRGBA: red, green and blue as stored; Gray; Paletted: the
// palette's colour; other kinds through an RGBA copy). Only pixels inside `box` are read; the rest
// count as unlit (a caller that knows where a layer was drawn passes that box). No box: every pixel.
// Fails for an image without pixels or of more than 2^20 pixels on a side.
Result<LitRuns> FromImage(const image::Image& img, const Box* box = nullptr);

// The lit pixels of a layer held as colour runs (png::RunImage): every run whose colour is Lit; runs
// past the layer's width are clipped.
LitRuns LitRunsOf(const png::RunImage& runs);

// FromImage row by row, for a writer that goes through the rows anyway (see png::Encoder::RowRead):
// a row looked at right after the writer read it is still in the cache, which saves a pass over a
// layer's memory. The image must stay unchanged until Take.
class LitRowReader {
 public:
  // With `window`, img holds only that window of the layer (see png::Window) and every pixel outside
  // it counts as unlit.
  explicit LitRowReader(const image::Image& img, const Box* box = nullptr,
                        const png::Window* window = nullptr);
  // Reads the rows up to and including y that are not read yet. A failure is kept for Take.
  void Through(int64_t y) noexcept;
  // Reads the rows left, and gives the runs (or why they could not be read).
  Result<LitRuns> Take();

 private:
  void row(int64_t y);
  const image::Image& pixels() const { return copied_ ? copy_ : *img_; }

  const image::Image* img_;
  image::Image copy_;  // an image of another kind, as RGBA
  bool copied_ = false;
  Box b_;
  int64_t wx_ = 0, wy_ = 0;  // where the image's pixel (0, 0) lies in the layer
  bool oneByte_ = false, threshold_ = false;
  std::array<bool, 256> lit_{};
  LitRunsBuilder out_{0, 0};
  int64_t next_ = 0;
  Error err_;
};

}  // namespace qv::renderer::risk
