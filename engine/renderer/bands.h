// A layer drawn a band of rows at a time. Its fills are recorded once (CoverageRecord: the coverage
// spans along the contours, not the pixels inside them), and each band is painted and replayed when
// the writer reads its first row, so that the layer is never held whole: its memory is one band and
// the record, whatever the model's footprint. The pixels are exactly those of drawing the whole
// frame. Used for a frame larger than a layer worker's share of the job's frame budget whose
// corrections leave it as drawn (see budget.h).
#pragma once

#include <cstdint>
#include <vector>

#include "renderer/canvas.h"
#include "renderer/color.h"
#include "renderer/png/png.h"

namespace qv::renderer {

class LayerBands final : public png::RowSource {
 public:
  // The rows of the record's canvas in bands of `bandRows` rows on a `blank` background.
  LayerBands(CoverageRecord record, int64_t bandRows, RGBA blank);
  LayerBands(const LayerBands&) = delete;
  LayerBands& operator=(const LayerBands&) = delete;
  ~LayerBands() override { Release(); }

  // Row y of the canvas (0 ≤ y < its height): the band from y on is drawn when y lies outside the
  // band held.
  const uint8_t* Row(int64_t y) override;
  // Gives the band's buffer back to the buffer pool.
  void Release();

  int64_t BandRows() const { return bandRows_; }
  int64_t RowBytes() const { return stride_; }
  // How many bands have been drawn.
  int64_t Drawn() const { return drawn_; }
  // Bytes held: the band and the record.
  size_t Bytes() const { return band_.capacity() + record_.Bytes(); }

 private:
  CoverageRecord record_;
  int64_t bandRows_, stride_;
  uint8_t blank_[4];
  std::vector<uint8_t> band_;
  int64_t y0_ = 0, y1_ = 0;  // the rows the band holds
  int64_t drawn_ = 0;
};

}  // namespace qv::renderer
