#include "renderer/risk/islands.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "renderer/risk/union_find.h"

namespace qv::renderer::risk {

namespace {

enum Kind : uint8_t { none = 0, specksOnly = 1, firm = 2 };

}  // namespace

PlaneRegions RegionsOf(const LitRuns& runs) {
  const uint32_t n = static_cast<uint32_t>(runs.spans.size());
  std::vector<uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  // Spans of neighbouring rows that touch, diagonally included.
  for (int32_t r = 1; r < runs.rows(); ++r) {
    const int64_t y = int64_t{runs.y0} + r;
    const auto up = runs.Row(y - 1), cur = runs.Row(y);
    if (up.empty() || cur.empty()) continue;
    const uint32_t upBase = runs.RowBegin(y - 1), curBase = runs.RowBegin(y);
    size_t i = 0, j = 0;
    while (i < up.size() && j < cur.size()) {
      if (up[i].x1 >= cur[j].x0 && cur[j].x1 >= up[i].x0)
        Unite(parent, upBase + static_cast<uint32_t>(i), curBase + static_cast<uint32_t>(j));
      if (up[i].x1 < cur[j].x1)
        ++i;
      else
        ++j;
    }
  }
  // Numbered in the order of their first spans (a root is its region's first span); each region's
  // size and box.
  PlaneRegions out;
  out.of.resize(n);
  for (int32_t r = 0; r < runs.rows(); ++r) {
    const int32_t y = runs.y0 + r;
    for (uint32_t k = runs.rowStart[static_cast<size_t>(r)]; k < runs.rowStart[static_cast<size_t>(r) + 1];
         ++k) {
      const Span& s = runs.spans[k];
      const uint32_t root = FindRoot(parent, k);
      if (root == k) {
        out.of[k] = static_cast<uint32_t>(out.info.size());
        out.info.push_back({0, s.x0, y, s.x1, y + 1});
      } else {
        out.of[k] = out.of[root];
      }
      PlaneRegions::Info& a = out.info[out.of[k]];
      a.x0 = std::min(a.x0, s.x0), a.x1 = std::max(a.x1, s.x1);
      a.y1 = y + 1;  // rows come in order
      a.pixels += s.x1 - s.x0;
    }
  }
  return out;
}

void IslandFinder::Gap() {
  checkNext_ = false;
  prev_ = LitRuns::Empty(prev_.width, prev_.height);
  prevRegions_ = {};
  weak_.clear();
}

LayerIslands IslandFinder::Add(int64_t layer, LitRuns runs) {
  PlaneRegions regions = RegionsOf(runs);
  return Add(layer, std::move(runs), std::move(regions));
}

// Each region's support (the lit pixels right below it, and whether they hold firmly), and the new
// material of each row: the pixels not lit in the layer below, less what the band of the same row
// of the layer below holds (the first and most often the only step of pastBand).
void IslandFinder::supportOf(const LitRuns& runs, const PlaneRegions& regions) {
  support_.assign(regions.info.size(), Support{});
  fresh_.clear();
  const int32_t w = reach_[0];
  for (int32_t r = 0; r < runs.rows(); ++r) {
    const int32_t y = runs.y0 + r;
    const auto below = prev_.Row(y), cur = runs.Row(y);
    const uint32_t curBase = runs.RowBegin(y);
    const uint32_t belowBase = below.empty() ? 0 : prev_.RowBegin(y);
    // New pixels [p0, p1) between the spans `left` and `left` + 1 of the row below.
    auto fresh = [&](int32_t p0, int32_t p1, size_t left, uint32_t region) {
      if (left > 0) p0 = std::max(p0, below[left - 1].x1 + w);
      if (left < below.size()) p1 = std::min(p1, below[left].x0 - w);
      if (p0 < p1) fresh_.push_back({y, p0, p1, region});
    };
    size_t i = 0;
    for (size_t j = 0; j < cur.size(); ++j) {
      const uint32_t region = regions.of[curBase + j];
      Support& s = support_[region];
      int32_t x = cur[j].x0;  // the pixels from here on are not known to be lit below
      while (i < below.size() && below[i].x1 <= cur[j].x0) ++i;
      size_t k = i;
      for (; k < below.size() && below[k].x0 < cur[j].x1; ++k) {
        const int32_t a = std::max(below[k].x0, cur[j].x0), b = std::min(below[k].x1, cur[j].x1);
        s.pixels += b - a;
        s.kind = std::max<uint8_t>(s.kind, weak_[prevRegions_.of[belowBase + k]] ? specksOnly : firm);
        if (a > x) fresh(x, a, k, region);
        x = b;
        if (below[k].x1 > cur[j].x1) break;  // reaches under the next span too
        i = k + 1;
      }
      if (x < cur[j].x1) fresh(x, cur[j].x1, k, region);
    }
  }
}

// The pixels of [x0, x1) on row y that lie past the band around the layer below, and the leftmost
// and rightmost of them. Rows of the layer below are tried nearest first, and the search ends as
// soon as nothing is left: new material at a growing edge is mostly within the band of the same row
// (which supportOf has applied) or the next one.
int64_t IslandFinder::pastBand(int32_t y, int32_t x0, int32_t x1, int32_t& lo, int32_t& hi) {
  std::vector<Span>& left = left_;
  std::vector<Span>& next = next_;
  left.assign(1, Span{x0, x1});
  const int32_t reach = static_cast<int32_t>(reach_.size()) - 1;
  // Row 0 (the same row) was applied by supportOf.
  for (int32_t step = 1; step <= 2 * reach && !left.empty(); ++step) {
    const int32_t d = (step + 1) / 2 * (step % 2 ? 1 : -1);  // 0, 1, −1, 2, −2, …
    const int32_t w = reach_[static_cast<size_t>(std::abs(d))];
    const auto row = prev_.Row(int64_t{y} + d);
    if (row.empty()) continue;
    // The spans of the row whose band reaches what is left.
    auto s = std::partition_point(row.begin(), row.end(),
                                  [&](const Span& p) { return int64_t{p.x1} + w <= left.front().x0; });
    if (s == row.end() || int64_t{s->x0} - w >= left.back().x1) continue;
    next.clear();
    size_t k = 0;
    for (; s != row.end() && int64_t{s->x0} - w < left.back().x1; ++s) {
      const int64_t c0 = int64_t{s->x0} - w, c1 = int64_t{s->x1} + w;
      for (; k < left.size() && left[k].x1 <= c0; ++k) next.push_back(left[k]);
      // Cut every interval that the band [c0, c1) overlaps.
      while (k < left.size() && left[k].x0 < c1) {
        if (left[k].x0 < c0) next.push_back({left[k].x0, static_cast<int32_t>(c0)});
        if (left[k].x1 > c1) {
          left[k].x0 = static_cast<int32_t>(c1);  // its rest may meet the next band
          break;
        }
        ++k;
      }
    }
    for (; k < left.size(); ++k) next.push_back(left[k]);
    std::swap(left, next);
  }
  int64_t n = 0;
  for (const Span& p : left) n += p.x1 - p.x0;
  if (!left.empty()) lo = left.front().x0, hi = left.back().x1;
  return n;
}

void IslandFinder::overhangsOf() {
  for (const Fresh& f : fresh_) {
    Support& s = support_[f.region];
    if (s.kind != firm || s.designed) continue;
    int32_t lo = 0, hi = 0;
    const int64_t n = pastBand(f.y, f.x0, f.x1, lo, hi);
    if (n == 0) continue;
    if (s.overhang == 0) {
      s.ox0 = lo, s.ox1 = hi, s.oy0 = f.y, s.oy1 = f.y + 1;
    } else {
      s.ox0 = std::min(s.ox0, lo), s.ox1 = std::max(s.ox1, hi), s.oy1 = f.y + 1;  // rows come in order
    }
    s.overhang += n;
  }
}

// The regions that a designed support tip holds: those with a pixel within the tip's radius.
void IslandFinder::heldByTips(const LitRuns& runs, const PlaneRegions& regions,
                              std::span<const TipPoint> tips) {
  for (const TipPoint& t : tips) {
    const double r = std::max(t.r, 1.0);
    const int64_t yLo = static_cast<int64_t>(std::floor(t.y - r)),
                  yHi = static_cast<int64_t>(std::ceil(t.y + r));
    for (int64_t y = std::max<int64_t>(yLo, runs.y0); y <= yHi && y < int64_t{runs.y0} + runs.rows(); ++y) {
      const double dy = static_cast<double>(y) + 0.5 - t.y;
      if (std::fabs(dy) > r) continue;
      const double h = std::sqrt(r * r - dy * dy);
      const auto row = runs.Row(y);
      for (size_t j = 0; j < row.size(); ++j)
        if (row[j].x0 + 0.5 <= t.x + h && row[j].x1 - 0.5 >= t.x - h)
          support_[regions.of[runs.RowBegin(y) + j]].designed = true;
    }
  }
}

LayerIslands IslandFinder::Add(int64_t layer, LitRuns runs, PlaneRegions regions,
                               std::span<const TipPoint> tips) {
  LayerIslands out;
  std::vector<uint8_t> weak(regions.info.size(), 0);
  if (checkNext_) {
    if (reach_.empty()) {
      // How far along x the band reaches on a row d rows away: the band is an ellipse of bandX by
      // bandY pixels, and at least a pixel, so that an edge stepping by one pixel is no overhang.
      const double bx = std::max(rules_.bandX, 1.0), by = std::max(rules_.bandY, 1.0);
      for (int32_t d = 0; d <= static_cast<int32_t>(by) && d <= 4096; ++d)
        reach_.push_back(static_cast<int32_t>(
            std::min(bx * std::sqrt(std::max(0.0, 1 - (d / by) * (d / by))) + 1e-9, 1e9)));
      reach_[0] = std::max(reach_[0], 1);
      if (reach_.size() > 1) reach_[1] = std::max(reach_[1], 1);
    }
    supportOf(runs, regions);
    heldByTips(runs, regions, tips);
    overhangsOf();
    for (uint32_t k = 0; k < regions.info.size(); ++k) {
      const PlaneRegions::Info& a = regions.info[k];
      const Region region{layer, a.pixels, a.x0, a.y0, a.x1, a.y1};
      const Support& s = support_[k];
      if (s.kind == firm) {
        if (s.designed) continue;
        const Hold hold{region, s.pixels, s.overhang, s.ox0, s.oy0, s.ox1, s.oy1};
        if (a.pixels >= rules_.speckPixels &&
            static_cast<double>(s.pixels) * 100 < rules_.heldPercent * static_cast<double>(a.pixels))
          out.weak.push_back(hold);
        if (s.overhang > 0 && s.overhang >= rules_.overhangPixels) out.overhangs.push_back(hold);
        continue;
      }
      if (a.pixels >= rules_.speckPixels) {
        out.islands.push_back(region);
      } else {
        weak[k] = 1;
        if (s.kind == none) out.specks.push_back(region);
      }
    }
  }
  prev_ = std::move(runs);
  prevRegions_ = std::move(regions);
  weak_ = std::move(weak);
  checkNext_ = true;
  return out;
}

}  // namespace qv::renderer::risk
