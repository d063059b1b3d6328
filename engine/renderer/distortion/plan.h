// The planner of a correction: which destination pixels can be anything but black, and so must be
// sampled. Internal to the distortion module.
//
// Without a lit region every pixel is sampled. With one (the layer is black outside it), a
// destination pixel whose taps cannot meet the region is black without sampling: whole rows before
// and after the region's reach, the columns of a row left and right of it, and, on one byte per
// pixel, the columns whose taps meet only blocks of 64 source columns without a lit pixel.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "renderer/distortion/distortion.h"

namespace qv::renderer::distortion {

struct Table;

class Plan {
 public:
  // A plan for correcting `p` (P bytes per pixel, rows of `width` pixels) through `t`, whose read
  // lock the caller holds for the plan's life; `lit` may be null. A region that cannot be trusted
  // (a layer of another size than the table's, or one reaching the last pixel) samples everything.
  Plan(const Table& t, std::span<const uint8_t> p, int64_t width, const Region* lit, int P);

  // Rows [RowFrom, RowTo) are planned; the rows outside them are black.
  int64_t RowFrom = 0, RowTo = 0;

  // What the caller learns of the corrected copy: the rows that may differ from black.
  Region Written(int64_t width) const;

  // The runs of columns of row y (RowFrom ≤ y < RowTo) to sample, left to right and apart; every
  // other pixel of the row is black.
  const std::vector<std::pair<int64_t, int64_t>>& Row(int64_t y);

 private:
  bool rowMeets(int64_t y) const;

  const Table& t_;
  bool asked_ = false;        // a lit region was given
  bool skipping_ = false;     // and is used
  Region r_{-1, -1, -1, -1};  // the lit region widened by a margin for taps and rounding
  int64_t farX_ = 0;          // the column farthest from the centre, as a table index
  // On one byte per pixel: which blocks of 64 columns of each source row in [runY0_, runY1_) hold a
  // lit pixel (row runY0_ + k: words [k × words_, (k + 1) × words_), bit b for block b).
  bool useRuns_ = false;
  int64_t runY0_ = 0, runY1_ = 0, blocks_ = 0, words_ = 0;
  std::vector<uint64_t> lit64_, reach_;
  std::vector<std::pair<int64_t, int64_t>> segments_;
};

}  // namespace qv::renderer::distortion
