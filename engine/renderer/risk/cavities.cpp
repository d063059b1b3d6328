#include "renderer/risk/cavities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "renderer/risk/union_find.h"

namespace qv::renderer::risk {

CavityFinder::CavityFinder(int32_t width, int32_t height, int32_t cell)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), cell_(std::clamp(cell, 1, 256)) {
  gw_ = (width_ + cell_ - 1) / cell_;
  gh_ = (height_ + cell_ - 1) / cell_;
}

size_t CavityFinder::Bytes() const {
  return (prev_.capacity() + cur_.capacity()) * sizeof(Run) +
         (prevRowStart_.capacity() + curRowStart_.capacity() + parent_.capacity()) * sizeof(uint32_t) +
         regions_.capacity() * sizeof(Stats) + done_.capacity() * sizeof(Cavity) +
         events_.capacity() * sizeof(events_[0]) + solid_.capacity() * sizeof(Span);
}

void CavityFinder::Stats::Merge(const Stats& o) {
  cells += o.cells;
  if (o.lowLayer < lowLayer) {
    lowLayer = o.lowLayer, floorCells = o.floorCells, lowX = o.lowX, lowY = o.lowY;
  } else if (o.lowLayer == lowLayer) {
    if (o.floorCells > floorCells) lowX = o.lowX, lowY = o.lowY;
    floorCells += o.floorCells;
  }
  if (o.highLayer > highLayer || (o.highLayer == highLayer && o.topRun > topRun))
    highX = o.highX, highY = o.highY, topRun = o.topRun;
  highLayer = std::max(highLayer, o.highLayer);
  open = open || o.open;
  plate = plate || o.plate;
}

// A cell is material when at least half of its pixels are lit. For one grid row the lit pixels of
// its pixel rows are swept left to right as pieces of constant cover (how many of the rows are lit
// there); a piece adds cover × length to the cells it crosses, and the cells strictly inside a piece
// are decided at once, so the work follows the spans, not the width of the display.
void CavityFinder::emptyCells(const LitRuns& lit, std::vector<Run>& runs, std::vector<uint32_t>& rowStart) {
  runs.clear();
  rowStart.clear();
  const int64_t c = cell_;
  for (int32_t gy = 0; gy < gh_; ++gy) {
    rowStart.push_back(static_cast<uint32_t>(runs.size()));
    const int64_t py0 = int64_t{gy} * c, py1 = std::min<int64_t>(height_, py0 + c);
    const int64_t rowsInCell = py1 - py0;
    events_.clear();
    for (int64_t y = py0; y < py1; ++y)
      for (const Span& s : lit.Row(y)) {
        events_.push_back({s.x0, 1});
        events_.push_back({s.x1, -1});
      }
    solid_.clear();
    if (!events_.empty()) {
      std::sort(events_.begin(), events_.end());
      auto emit = [&](int32_t a, int32_t b) {
        if (!solid_.empty() && solid_.back().x1 == a)
          solid_.back().x1 = b;
        else
          solid_.push_back({a, b});
      };
      int64_t pending = -1, sum = 0;
      auto flush = [&] {
        if (pending >= 0) {
          const int64_t wide = std::min<int64_t>(width_, (pending + 1) * c) - pending * c;
          if (2 * sum >= wide * rowsInCell)
            emit(static_cast<int32_t>(pending), static_cast<int32_t>(pending + 1));
        }
        pending = -1, sum = 0;
      };
      auto add = [&](int64_t cellX, int64_t amount) {
        if (cellX != pending) {
          flush();
          pending = cellX;
        }
        sum += amount;
      };
      int64_t cover = 0, from = 0;
      for (size_t e = 0; e < events_.size(); ++e) {
        const int64_t x = events_[e].first;
        if (cover > 0 && x > from) {
          const int64_t ca = from / c, cb = (x - 1) / c;
          if (ca == cb) {
            add(ca, cover * (x - from));
          } else {
            add(ca, cover * ((ca + 1) * c - from));
            if (cb > ca + 1) {
              flush();
              if (2 * cover >= rowsInCell) emit(static_cast<int32_t>(ca + 1), static_cast<int32_t>(cb));
            }
            add(cb, cover * (x - cb * c));
          }
        }
        cover += events_[e].second;
        from = x;
      }
      flush();
    }
    // The empty runs are the gaps between material.
    int32_t x = 0;
    for (const Span& s : solid_) {
      if (s.x0 > x) runs.push_back({x, s.x0, 0});
      x = s.x1;
    }
    if (x < gw_) runs.push_back({x, gw_, 0});
  }
  rowStart.push_back(static_cast<uint32_t>(runs.size()));
}

// Joins each empty run of this layer to the runs it touches in the layer below and in the row above;
// P is the number of the previous layer's regions, which come first in parent_.
void CavityFinder::uniteRegions(uint32_t P) {
  for (int32_t gy = 0; gy < gh_; ++gy) {
    const uint32_t b = curRowStart_[static_cast<size_t>(gy)], e = curRowStart_[static_cast<size_t>(gy) + 1];
    // The same cells in the layer below.
    if (!first_) {
      uint32_t i = prevRowStart_[static_cast<size_t>(gy)];
      const uint32_t ie = prevRowStart_[static_cast<size_t>(gy) + 1];
      uint32_t j = b;
      while (i < ie && j < e) {
        if (prev_[i].x0 < cur_[j].x1 && cur_[j].x0 < prev_[i].x1) Unite(parent_, prev_[i].id, P + j);
        if (prev_[i].x1 < cur_[j].x1)
          ++i;
        else
          ++j;
      }
    }
    // The row above in this layer.
    if (gy > 0) {
      uint32_t i = curRowStart_[static_cast<size_t>(gy) - 1];
      const uint32_t ie = b;
      uint32_t j = b;
      while (i < ie && j < e) {
        if (cur_[i].x0 < cur_[j].x1 && cur_[j].x0 < cur_[i].x1) Unite(parent_, P + i, P + j);
        if (cur_[i].x1 < cur_[j].x1)
          ++i;
        else
          ++j;
      }
    }
  }
}

// A region that starts in this layer has its floor here: the cell of it nearest to the middle of
// its floor's cells marks its lowest point.
void CavityFinder::markFloors(int64_t layer, uint32_t P, std::vector<Stats>& agg) {
  const uint32_t N = static_cast<uint32_t>(cur_.size());
  struct Centre {
    double sx = 0, sy = 0, n = 0, best = std::numeric_limits<double>::infinity();
  };
  std::vector<Centre> centre;
  bool anyNew = false;
  for (uint32_t j = 0; j < N && !anyNew; ++j) anyNew = agg[FindRoot(parent_, P + j)].lowLayer == layer;
  if (anyNew) {
    centre.resize(size_t{P} + N);
    for (int32_t gy = 0; gy < gh_; ++gy)
      for (uint32_t j = curRowStart_[static_cast<size_t>(gy)]; j < curRowStart_[static_cast<size_t>(gy) + 1];
           ++j) {
        const uint32_t r = FindRoot(parent_, P + j);
        if (agg[r].lowLayer != layer) continue;
        const double n = cur_[j].x1 - cur_[j].x0;
        centre[r].sx += n * (cur_[j].x0 + cur_[j].x1 - 1) / 2.0;
        centre[r].sy += n * gy;
        centre[r].n += n;
      }
    for (int32_t gy = 0; gy < gh_; ++gy)
      for (uint32_t j = curRowStart_[static_cast<size_t>(gy)]; j < curRowStart_[static_cast<size_t>(gy) + 1];
           ++j) {
        const uint32_t r = FindRoot(parent_, P + j);
        if (agg[r].lowLayer != layer) continue;
        Centre& m = centre[r];
        const double cx = m.sx / m.n, cy = m.sy / m.n;
        const int32_t x =
            static_cast<int32_t>(std::clamp<double>(std::lround(cx), cur_[j].x0, cur_[j].x1 - 1));
        const double d = (x - cx) * (x - cx) + (gy - cy) * (gy - cy);
        if (d < m.best) {
          m.best = d;
          agg[r].lowX = x, agg[r].lowY = gy;
        }
      }
  }
}

void CavityFinder::Add(int64_t layer, const LitRuns& lit) {
  emptyCells(lit, cur_, curRowStart_);
  const uint32_t P = static_cast<uint32_t>(regions_.size()), N = static_cast<uint32_t>(cur_.size());
  parent_.resize(size_t{P} + N);
  std::iota(parent_.begin(), parent_.end(), 0u);

  uniteRegions(P);

  // Gather each region's statistics at its root.
  std::vector<Stats> agg(size_t{P} + N);
  std::vector<uint8_t> has(size_t{P} + N, 0), reaches(size_t{P} + N, 0);
  auto gather = [&](uint32_t node, const Stats& s) {
    const uint32_t r = FindRoot(parent_, node);
    if (!has[r]) {
      agg[r] = s;
      has[r] = 1;
    } else {
      agg[r].Merge(s);
    }
  };
  for (uint32_t p = 0; p < P; ++p) gather(p, regions_[p]);
  for (int32_t gy = 0; gy < gh_; ++gy) {
    for (uint32_t j = curRowStart_[static_cast<size_t>(gy)]; j < curRowStart_[static_cast<size_t>(gy) + 1];
         ++j) {
      const Run& run = cur_[j];
      Stats s;
      s.cells = run.x1 - run.x0;
      s.lowLayer = s.highLayer = layer;
      s.floorCells = s.cells;
      s.lowX = run.x0, s.lowY = gy;
      s.highX = (run.x0 + run.x1 - 1) / 2, s.highY = gy, s.topRun = run.x1 - run.x0;
      s.open = run.x0 == 0 || run.x1 == gw_ || gy == 0 || gy == gh_ - 1;
      s.plate = first_;
      gather(P + j, s);
      reaches[FindRoot(parent_, P + j)] = 1;
    }
  }

  // Regions that no longer reach this layer are complete.
  for (uint32_t p = 0; p < P; ++p) {
    const uint32_t r = FindRoot(parent_, p);
    if (reaches[r] || !has[r]) continue;
    has[r] = 0;  // judged once
    const Stats& s = agg[r];
    if (!s.open)
      done_.push_back({!s.plate, s.cells, s.lowLayer, s.highLayer, s.lowX, s.lowY, s.highX, s.highY});
  }

  markFloors(layer, P, agg);

  // The regions reaching this layer, numbered afresh, become the previous layer's.
  std::vector<uint32_t> id(size_t{P} + N, std::numeric_limits<uint32_t>::max());
  std::vector<Stats> next;
  for (uint32_t j = 0; j < N; ++j) {
    const uint32_t r = FindRoot(parent_, P + j);
    if (id[r] == std::numeric_limits<uint32_t>::max()) {
      id[r] = static_cast<uint32_t>(next.size());
      next.push_back(agg[r]);
    }
    cur_[j].id = id[r];
  }
  regions_ = std::move(next);
  std::swap(prev_, cur_);
  std::swap(prevRowStart_, curRowStart_);
  first_ = false;
}

void CavityFinder::Finish() {
  // Still open at the top layer: resin of the vat, not a cavity.
  regions_.clear();
  prev_.clear();
  prevRowStart_.clear();
  first_ = true;
}

std::vector<Cavity> CavityFinder::Take() {
  std::vector<Cavity> out;
  out.swap(done_);
  return out;
}

}  // namespace qv::renderer::risk
