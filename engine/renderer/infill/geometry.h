// The geometry of hollowing: the lattice, the per-pixel counters of solid layers below and above (as
// streaks of runs), the deep pixels of a layer and the painting of the pattern over them. Layers are
// held as runs of equal pixels (png::RunImage). Internal to the hollowing module: the pass
// (renderer/infill/infill.h) schedules these steps over a job's layers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "renderer/color.h"
#include "renderer/image/image.h"
#include "renderer/infill/infill.h"
#include "renderer/png/png.h"

namespace qv::renderer::infill {

// The red byte of a run's colour: the byte hollowing tests (material where it is not 0, full at 255).
inline uint8_t red(const png::Run& r) {
  return static_cast<uint8_t>(r.rgb & 0xff);
}
// Where run i of a row starts.
inline int32_t x0(std::span<const png::Run> row, size_t i) {
  return i == 0 ? 0 : static_cast<int32_t>(row[i - 1].end);
}

// The lattice kept as its distinct rows: a layer-sized pattern repeats every hexagon height, so a few
// dozen rows stand for all of it.
struct Pattern {
  int64_t width = 0;
  std::vector<uint32_t> rowOf;  // row y of the image is rows[rowOf[y]]
  std::vector<uint8_t> rows;    // distinct rows, 4 × width bytes each
  png::RunImage runs;           // the distinct rows as runs, in the same order

  const uint8_t* row(int64_t y) const {
    return rows.data() + static_cast<size_t>(rowOf[static_cast<size_t>(y)]) * static_cast<size_t>(4 * width);
  }
  std::span<const png::Run> rowRuns(int64_t y) const { return runs.row(rowOf[static_cast<size_t>(y)]); }

  // Fills `runs` from `rows`.
  void makeRuns() {
    image::Image img;
    img.width = width;
    img.height = width > 0 ? static_cast<int64_t>(rows.size() / static_cast<size_t>(4 * width)) : 0;
    img.stride = 4 * width;
    img.pix = rows;
    runs = png::RunsOf(img);
  }
};

// The lattice image kept as its distinct rows.
Pattern compact(std::span<const uint8_t> pix, int64_t width, int64_t height);
// The blank pattern of hollow plates: one row.
Pattern blankPattern(int64_t width, int64_t height, RGBA blank);

// The counters of addLayerPix kept as streaks: per row, the stretches of pixels that have been
// material (red non-zero) in every layer added since a given one. A pixel's counter is the length of
// its streak, held to the cap, so a layer costs its runs, not its pixels, and rows without material
// take no memory.
class Streaks {
 public:
  Streaks(int64_t width, int64_t height, int64_t cap)
      : width_(static_cast<int32_t>(width)), cap_(cap), rows_(static_cast<size_t>(height)) {}

  // addLayerPix for one more layer; the pixels of `empty` (rows increasing) count as empty.
  void add(const png::RunImage& l, const std::vector<CutSpan>& empty = {}) {
    ++added_;
    if (cap_ <= 0) return;  // counters held to 0 never change
    // Streaks that have reached the cap all count the same from now on: they are held to start at
    // `full`, so that they join, and a row keeps at most one streak per counter value at each edge.
    const int64_t full = added_ - cap_ + 1;
    size_t skip = 0;  // the first span of `empty` in this row or later
    for (int64_t y = 0; y < l.height && y < static_cast<int64_t>(rows_.size()); ++y) {
      std::vector<Streak>& old = rows_[static_cast<size_t>(y)];
      const auto runs = l.row(y);
      next_.clear();
      material_.clear();
      for (size_t i = 0; i < runs.size();) {
        if (red(runs[i]) == 0) {
          ++i;
          continue;
        }
        const int32_t a = x0(runs, i);
        int32_t b = static_cast<int32_t>(runs[i].end);
        while (++i < runs.size() && red(runs[i]) != 0) b = static_cast<int32_t>(runs[i].end);
        material_.push_back({a, b});
      }
      while (skip < empty.size() && empty[skip].Y < y) ++skip;
      if (skip < empty.size() && empty[skip].Y == y) removeEmpty(empty, skip, y);
      size_t j = 0;
      for (const auto& [a, b] : material_) {
        // [a, b) is material: where it was already, the streak goes on; elsewhere one starts now.
        while (j < old.size() && old[j].x1 <= a) ++j;
        for (int32_t x = a; x < b;) {
          if (j < old.size() && old[j].x0 <= x) {
            const int32_t e = std::min(old[j].x1, b);
            put(x, e, std::max(old[j].since, full));
            x = e;
            if (old[j].x1 <= x) ++j;
          } else {
            const int32_t e = j < old.size() ? std::min(old[j].x0, b) : b;
            put(x, e, added_);
            x = e;
          }
        }
      }
      old.swap(next_);
    }
  }

  // The stretches of row y whose counters equal the cap, left to right, into `out`.
  void met(int64_t y, std::vector<std::pair<int32_t, int32_t>>& out) const {
    out.clear();
    if (cap_ <= 0) {  // a counter held to 0 is always 0
      out.push_back({0, width_});
      return;
    }
    for (const Streak& s : rows_[static_cast<size_t>(y)])
      if (added_ - s.since + 1 >= cap_) {
        if (!out.empty() && out.back().second == s.x0)
          out.back().second = s.x1;
        else
          out.push_back({s.x0, s.x1});
      }
  }

 private:
  struct Streak {
    int32_t x0, x1;
    int64_t since;  // the add from which these pixels have been material
  };
  // Takes row y's empty spans (from empty[e] on) out of material_.
  void removeEmpty(const std::vector<CutSpan>& empty, size_t e, int64_t y) {
    std::vector<std::pair<int32_t, int32_t>> kept;
    size_t k = e;
    for (auto [a, b] : material_) {
      while (k < empty.size() && empty[k].Y == y && empty[k].B <= a) ++k;
      for (size_t m = k; m < empty.size() && empty[m].Y == y && empty[m].A < b; ++m) {
        if (empty[m].A > a) kept.push_back({a, static_cast<int32_t>(empty[m].A)});
        a = std::max<int32_t>(a, static_cast<int32_t>(std::min<int64_t>(empty[m].B, b)));
      }
      if (a < b) kept.push_back({a, b});
    }
    material_.swap(kept);
  }
  void put(int32_t a, int32_t b, int64_t since) {
    if (!next_.empty() && next_.back().x1 == a && next_.back().since == since)
      next_.back().x1 = b;
    else
      next_.push_back({a, b, since});
  }

  int32_t width_;
  int64_t cap_;
  int64_t added_ = 0;
  std::vector<std::vector<Streak>> rows_;
  std::vector<Streak> next_;
  std::vector<std::pair<int32_t, int32_t>> material_;  // the row being added
};

// Stretches of pixels [a, b) of row y.
struct Span {
  int64_t y, a, b;
};

// What a layer offers to hollowing, found from the layer alone (while it waits in the window for the
// layers above it): its deep pixels, row by row, left to right. Blank: every row is background.
struct Depth {
  bool blank = true;
  std::vector<Span> deep;
};

// The deep pixels of a layer (those the dimming scan lists for the red channel and 255, with wall
// `wall`) found from its runs; blank when every row is the background.
Depth depthOf(const png::RunImage& l, int64_t wall, RGBA background);

// The stretches of the deep pixels whose counters equal the caps: the pixels to paint.
std::vector<Span> capped(const std::vector<Span>& deep, const Streaks& below, const Streaks& above);

// Paints the pattern over `spans` of a layer held as runs; the painted layer goes to `out`. Deep
// pixels are full (red 255), so each painted pixel removes 255 less the pattern's red. Returns the
// material removed, in pixels.
double paintRuns(const png::RunImage& l, const std::vector<Span>& spans, const Pattern& pattern,
                 uint8_t blankRed, png::RunImage& out);

// paintRuns on a layer's RGBA bytes.
double paintPixels(std::span<uint8_t> pix, const std::vector<Span>& spans, const Pattern& pattern,
                   uint8_t blankRed);

// The RGBA bytes of a layer held as runs (rows of 4 × width bytes; alpha 255) written into `pix`.
void paintRows(const png::RunImage& l, std::span<uint8_t> pix);

// Clears the cut spans of a layer's RGBA bytes to the background. Returns the material removed, in
// pixels (each pixel by how much its red byte fell relative to blank … 255).
double cutPixels(std::span<uint8_t> pix, int64_t width, int64_t height, const std::vector<CutSpan>& cuts,
                 RGBA blank);
// The same on a layer held as runs.
double cutRuns(png::RunImage& img, const std::vector<CutSpan>& cuts, RGBA blank);

}  // namespace qv::renderer::infill
