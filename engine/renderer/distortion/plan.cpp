// The planner: what a correction must sample near a lit region.
#include "renderer/distortion/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "renderer/distortion/table.h"

namespace qv::renderer::distortion {

namespace {

constexpr int64_t blockShift = 6, block = int64_t{1} << blockShift;

// The first x in [lo, hi) for which `reached(x)` holds, or hi, for a `reached` that turns from false to
// true once along x. Searched outwards from the guess g in doubling steps, then by halving: a close
// guess takes a few evaluations instead of a search over the whole range.
template <class F>
int64_t firstFrom(int64_t lo, int64_t hi, int64_t g, F&& reached) {
  g = std::clamp(g, lo, hi);
  if (g < hi && reached(g)) {
    hi = g;  // reached(hi) holds from here on
    for (int64_t step = 1; hi - step >= lo; step *= 2) {
      if (!reached(hi - step)) {
        lo = hi - step + 1;
        break;
      }
      hi -= step;
    }
  } else if (g < hi) {
    lo = g + 1;  // reached(lo − 1) fails from here on
    for (int64_t step = 1; lo + step - 1 < hi; step *= 2) {
      const int64_t x = lo + step - 1;
      if (reached(x)) {
        hi = x;
        break;
      }
      lo = x + 1;
    }
  }
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (reached(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace

Plan::Plan(const Table& t, std::span<const uint8_t> p, int64_t width, const Region* lit, int P) : t_(t) {
  const int64_t n = static_cast<int64_t>(p.size()) / P * P;
  // The lit region, widened by a margin that covers every tap of a sample and rounding. A tap in
  // column `width` reads the first pixel of the next row, and one past the buffer reads its last
  // pixel: a region touching the left edge then counts as reaching past the right edge too, and
  // one holding the last pixel (or with a buffer shorter than the table) turns the skipping off.
  asked_ = lit != nullptr;
  if (lit) {
    r_ = {lit->X0 - 2, lit->Y0 - 2, lit->X1 + 2, lit->Y1 + 2};
    if (r_.X0 <= 0) r_.X1 = std::max(r_.X1, t.width + 2);
    skipping_ = !((r_.X1 >= t.width && r_.Y1 >= t.height) || width != t.width || n != t.width * t.height * P);
  }
  // The farthest column from the centre: along a row the factor is smallest there.
  farX_ = std::max(std::abs(0 - t.xOff), std::abs(t.width - 1 - t.xOff)) - t.ax0;
  // Rows before the first and after the last row that meets the region are black.
  RowFrom = 0;
  RowTo = t.height;
  if (skipping_) {
    while (RowFrom < t.height && !rowMeets(RowFrom)) ++RowFrom;
    while (RowTo > RowFrom && !rowMeets(RowTo - 1)) --RowTo;
  }
  // On one byte per pixel, inside the region: which blocks of 64 columns of each source row hold a
  // lit pixel. A destination pixel whose taps meet no such block in the rows it can sample is black
  // too. Not when a tap can wrap into the next row (the region touches the left edge).
  useRuns_ = P == 1 && skipping_ && r_.X0 > 0;
  blocks_ = (t.width + block - 1) >> blockShift;
  words_ = (blocks_ + 63) / 64;
  if (!useRuns_) return;
  runY0_ = std::max<int64_t>(lit->Y0, 0);
  runY1_ = std::min<int64_t>(lit->Y1, t.height);
  lit64_.assign(static_cast<size_t>((runY1_ - runY0_) * words_), 0);
  reach_.resize(static_cast<size_t>(words_));
  const int64_t b0 = std::max<int64_t>(lit->X0, 0) >> blockShift;
  const int64_t b1 = (std::min<int64_t>(lit->X1, t.width) + block - 1) >> blockShift;
  for (int64_t ry = runY0_; ry < runY1_; ++ry) {
    const uint8_t* q = p.data() + ry * t.width;
    uint64_t* bits = lit64_.data() + (ry - runY0_) * words_;
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t c0 = b << blockShift, c1 = std::min(c0 + block, t.width);
      uint64_t any = 0;
      if (c1 - c0 == block) {
        for (int64_t c = c0; c < c1; c += 8) {
          uint64_t v;
          std::memcpy(&v, q + c, 8);
          any |= v;
        }
      } else {
        for (int64_t c = c0; c < c1; ++c) any |= q[c];
      }
      if (any) bits[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
}

// Whether the samples of row y can meet the region: its source rows lie between yOff + dy × (the
// row's smallest factor) and yOff + dy.
bool Plan::rowMeets(int64_t y) const {
  const double yo = static_cast<double>(t_.yOff);
  const int64_t dy = y - t_.yOff;
  const double th = t_.farthest[static_cast<size_t>(std::abs(dy) - t_.by0)];  // at column farX_
  const double a = yo + static_cast<double>(dy) * th, b = yo + static_cast<double>(dy);
  return std::max(a, b) + 1 >= static_cast<double>(r_.Y0) && std::min(a, b) <= static_cast<double>(r_.Y1);
}

Region Plan::Written(int64_t width) const {
  // Without skipping, every row of the image may differ from black.
  if (asked_ && !skipping_) return Region{0, 0, width, std::numeric_limits<int64_t>::max()};
  return Region{0, RowFrom, t_.width, RowTo};
}

const std::vector<std::pair<int64_t, int64_t>>& Plan::Row(int64_t y) {
  const Table& t = t_;
  segments_.clear();
  if (!skipping_) {
    segments_.emplace_back(0, t.width);
    return segments_;
  }
  if (!rowMeets(y)) return segments_;
  const double xo = static_cast<double>(t.xOff), yo = static_cast<double>(t.yOff);
  const int64_t dy = y - t.yOff;
  auto factor = [&](int64_t a) { return t.at(a, y); };  // a = |dx| − ax0
  // The source column grows with x: the columns whose samples can meet the region form one run.
  auto srcX = [&](int64_t x) {
    const int64_t dx = x - t.xOff;
    return xo + static_cast<double>(dx) * factor(std::abs(dx) - t.ax0);
  };
  // Where srcX is about `s`: the factor at the source's distance, then at the guess's.
  auto near = [&](double s) {
    const double sdx = s - xo;
    auto at = [&](double d) {
      return factor(static_cast<int64_t>(
          std::clamp(std::fabs(d), static_cast<double>(t.ax0), static_cast<double>(t.ax0 + t.qw - 1)) -
          static_cast<double>(t.ax0)));
    };
    const double g = sdx / at(sdx / at(sdx)) + static_cast<double>(t.xOff);
    return static_cast<int64_t>(std::clamp(g, -1.0, static_cast<double>(t.width) + 1));
  };
  const double rx0 = static_cast<double>(r_.X0), rx1 = static_cast<double>(r_.X1);
  const int64_t xFrom = firstFrom(0, t.width, near(rx0 - 1), [&](int64_t x) { return srcX(x) + 1 >= rx0; });
  const int64_t xTo = firstFrom(xFrom, t.width, near(rx1), [&](int64_t x) { return srcX(x) > rx1; });
  if (xFrom >= xTo) return segments_;
  if (!useRuns_) {
    segments_.emplace_back(xFrom, xTo);
    return segments_;
  }
  // The source rows this row's samples can tap: the factor falls as |dx| grows, so its extremes
  // over [xFrom, xTo) lie at the smallest and the largest |dx|.
  const int64_t a = xFrom - t.xOff, b = xTo - 1 - t.xOff;
  const int64_t nearest = a <= 0 && b >= 0 ? 0 : std::min(std::abs(a), std::abs(b));
  const int64_t farthest = std::max(std::abs(a), std::abs(b));
  const double s1 = yo + static_cast<double>(dy) * factor(nearest - t.ax0);
  const double s2 = yo + static_cast<double>(dy) * factor(farthest - t.ax0);
  const int64_t ry0 = std::max(static_cast<int64_t>(std::floor(std::min(s1, s2))) - 1, runY0_);
  const int64_t ry1 = std::min(static_cast<int64_t>(std::floor(std::max(s1, s2))) + 3, runY1_);
  for (int64_t k = 0; k < words_; ++k) {
    uint64_t any = 0;
    for (int64_t ry = ry0; ry < ry1; ++ry) any |= lit64_[static_cast<size_t>((ry - runY0_) * words_ + k)];
    reach_[static_cast<size_t>(k)] = any;
  }
  auto isLit = [&](int64_t k) { return (reach_[static_cast<size_t>(k >> 6)] >> (k & 63)) & 1; };
  int64_t at = xFrom;
  for (int64_t blk = 0; blk < blocks_ && at < xTo;) {
    if (!isLit(blk)) {
      ++blk;
      continue;
    }
    const int64_t first = blk;
    while (blk < blocks_ && isLit(blk)) ++blk;
    // Destination columns whose taps can meet source columns [c0, c1], widened like the region.
    const int64_t c0 = (first << blockShift) - 2, c1 = std::min(blk << blockShift, t.width) + 2;
    const double f0 = static_cast<double>(c0), f1 = static_cast<double>(c1);
    const int64_t segFrom = firstFrom(at, xTo, near(f0 - 1), [&](int64_t x) { return srcX(x) + 1 >= f0; });
    const int64_t segTo = firstFrom(segFrom, xTo, near(f1), [&](int64_t x) { return srcX(x) > f1; });
    if (segTo > segFrom) segments_.emplace_back(segFrom, segTo);
    at = std::max(at, segTo);
  }
  return segments_;
}

}  // namespace qv::renderer::distortion
