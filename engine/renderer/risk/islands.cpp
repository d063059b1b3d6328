/*
 * Joins each layer's lit spans into regions and reports those the layer below does not firmly hold
 * up. Add unites touching spans of neighbouring rows, rates the support under each span, then
 * gathers size and support per region and judges it. Between calls it keeps the layer's runs and a
 * weak flag per span, so layers must come in order, with Gap called where one is missing.
 */
#include "renderer/risk/islands.h"

#include <algorithm>
#include <numeric>

#include "renderer/risk/union_find.h"

namespace qv::renderer::risk {

namespace {

// The order matters: a region takes the highest value of its spans, so one firmly held span
// supports the whole region.
enum Support : uint8_t { none = 0, specksOnly = 1, firm = 2 };

}  // namespace

void IslandFinder::Gap() {
  checkNext_ = false;
  prev_ = LitRuns::Empty(prev_.width, prev_.height);
  weak_.clear();
}

LayerIslands IslandFinder::Add(int64_t layer, LitRuns runs) {
  const uint32_t n = static_cast<uint32_t>(runs.spans.size());
  parent_.resize(n);
  std::iota(parent_.begin(), parent_.end(), 0u);
  support_.assign(n, none);

  // Regions: spans of neighbouring rows that touch, diagonally included.
  for (int32_t r = 1; r < runs.rows(); ++r) {
    const int64_t y = int64_t{runs.y0} + r;
    const auto up = runs.Row(y - 1), cur = runs.Row(y);
    if (up.empty() || cur.empty()) continue;
    const uint32_t upBase = runs.RowBegin(y - 1), curBase = runs.RowBegin(y);
    size_t i = 0, j = 0;
    while (i < up.size() && j < cur.size()) {
      // Spans are half-open, so >= also joins corners: [2, 5) above [5, 8) touch through pixels 4
      // and 5. Support below needs a shared column, hence the strict comparison there.
      if (up[i].x1 >= cur[j].x0 && cur[j].x1 >= up[i].x0)
        Unite(parent_, upBase + static_cast<uint32_t>(i), curBase + static_cast<uint32_t>(j));
      if (up[i].x1 < cur[j].x1)
        ++i;
      else
        ++j;
    }
  }

  // Support: a lit pixel right below, in the previous layer.
  if (checkNext_) {
    for (int32_t r = 0; r < runs.rows(); ++r) {
      const int64_t y = int64_t{runs.y0} + r;
      const auto below = prev_.Row(y), cur = runs.Row(y);
      if (below.empty() || cur.empty()) continue;
      const uint32_t belowBase = prev_.RowBegin(y), curBase = runs.RowBegin(y);
      size_t i = 0, j = 0;
      while (i < below.size() && j < cur.size()) {
        if (below[i].x0 < cur[j].x1 && cur[j].x0 < below[i].x1) {
          uint8_t& s = support_[curBase + j];
          s = std::max<uint8_t>(s, weak_[belowBase + i] ? specksOnly : firm);
        }
        if (below[i].x1 < cur[j].x1)
          ++i;
        else
          ++j;
      }
    }
  }

  // Each region's size, box and best support, gathered at its root (its first span).
  struct Acc {
    int64_t pixels = 0;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint8_t support = none;
  };
  std::vector<Acc> acc(n);
  for (int32_t r = 0; r < runs.rows(); ++r) {
    const int32_t y = runs.y0 + r;
    for (uint32_t k = runs.rowStart[static_cast<size_t>(r)]; k < runs.rowStart[static_cast<size_t>(r) + 1];
         ++k) {
      const Span& s = runs.spans[k];
      Acc& a = acc[FindRoot(parent_, k)];
      if (a.pixels == 0) {
        a.x0 = s.x0, a.x1 = s.x1, a.y0 = y, a.y1 = y + 1;
      } else {
        a.x0 = std::min(a.x0, s.x0), a.x1 = std::max(a.x1, s.x1);
        a.y1 = y + 1;  // rows come in order: the first span of a region is on its top row
      }
      a.pixels += s.x1 - s.x0;
      a.support = std::max(a.support, support_[k]);
    }
  }

  LayerIslands out;
  std::vector<uint8_t> weak(n, 0);
  if (checkNext_) {
    for (uint32_t k = 0; k < n; ++k) {
      if (parent_[k] != k) continue;
      const Acc& a = acc[k];
      const Region region{layer, a.pixels, a.x0, a.y0, a.x1, a.y1};
      if (a.support == firm) continue;
      // With a speck size of 4, a tip growing by 1, 2, 5 pixels gives a speck, then only a weak
      // mark, then an island, which holds up the next layer firmly.
      if (a.pixels >= speckPixels_) {
        out.islands.push_back(region);
      } else {
        weak[k] = 1;
        if (a.support == none) out.specks.push_back(region);
      }
    }
    // A root maps to itself, so spreading the flag in place never loses a root's value.
    for (uint32_t k = 0; k < n; ++k) weak[k] = weak[FindRoot(parent_, k)];
  }

  prev_ = std::move(runs);
  weak_ = std::move(weak);
  checkNext_ = true;
  return out;
}

}  // namespace qv::renderer::risk
