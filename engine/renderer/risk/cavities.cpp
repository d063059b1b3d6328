#include "renderer/risk/cavities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "renderer/risk/union_find.h"

namespace qv::renderer::risk {

namespace {

// The events of one grid row's pixel rows in order of x: +1 where a span starts, −1 where it ends.
// Each pixel row's spans are in order already, so the rows are merged rather than sorted; rows that
// all repeat the first are one row standing for them (the caller then takes one row for the cell's
// height). Returns how many pixel rows the events stand for each.
int64_t eventsOf(const LitRuns& lit, int64_t py0, int64_t py1,
                 std::vector<std::pair<int32_t, int32_t>>& events) {
  events.clear();
  const auto first = lit.Row(py0);
  bool same = !first.empty();
  for (int64_t y = py0 + 1; y < py1 && same; ++y) {
    const auto row = lit.Row(y);
    same = row.size() == first.size() && std::equal(row.begin(), row.end(), first.begin());
  }
  if (same) {
    for (const Span& s : first) events.push_back({s.x0, 1}), events.push_back({s.x1, -1});
    return py1 - py0;
  }
  struct Cursor {
    const Span* at;
    const Span* end;
    int32_t x;   // the next event's x
    bool atEnd;  // the next event is the end of *at
  };
  Cursor cursors[16];
  int n = 0;
  for (int64_t y = py0; y < py1; ++y) {
    const auto row = lit.Row(y);
    if (row.empty()) continue;
    if (n == 16) {  // many rows to a cell: gather and sort
      for (int64_t z = py0; z < py1; ++z)
        for (const Span& s : lit.Row(z)) events.push_back({s.x0, 1}), events.push_back({s.x1, -1});
      std::sort(events.begin(), events.end());
      return 1;
    }
    cursors[n++] = {row.data(), row.data() + row.size(), row.front().x0, false};
  }
  while (n > 0) {
    int best = 0;
    for (int i = 1; i < n; ++i)
      if (cursors[i].x < cursors[best].x) best = i;
    Cursor& c = cursors[best];
    events.push_back({c.x, c.atEnd ? -1 : 1});
    if (c.atEnd) {
      if (++c.at == c.end) {
        cursors[best] = cursors[--n];
        continue;
      }
      c.x = c.at->x0;
    } else {
      c.x = c.at->x1;
    }
    c.atEnd = !c.atEnd;
  }
  return 1;
}

// The empty runs of one grid row, cells of c pixels (the last ones cut at `width`) of `rowsInCell`
// pixel rows, from the row's events: the gaps between material.
void emptyRow(const std::vector<std::pair<int32_t, int32_t>>& events, int64_t c, int64_t width,
              int32_t columns, int64_t rowsInCell, std::vector<Span>& solid, EmptyGrid& out) {
  solid.clear();
  auto emit = [&](int32_t a, int32_t b) {
    if (!solid.empty() && solid.back().x1 == a)
      solid.back().x1 = b;
    else
      solid.push_back({a, b});
  };
  int64_t pending = -1, sum = 0;
  auto flush = [&] {
    if (pending >= 0) {
      const int64_t wide = std::min<int64_t>(width, (pending + 1) * c) - pending * c;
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
  for (const auto& [x, step] : events) {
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
    cover += step;
    from = x;
  }
  flush();
  int32_t x = 0;
  for (const Span& s : solid) {
    if (s.x0 > x) out.runs.push_back({x, s.x0});
    x = s.x1;
  }
  if (x < columns) out.runs.push_back({x, columns});
}

std::span<const Span> rowOf(const EmptyGrid& g, int32_t gy) {
  const size_t b = g.rowStart[static_cast<size_t>(gy)], e = g.rowStart[static_cast<size_t>(gy) + 1];
  return std::span<const Span>(g.runs).subspan(b, e - b);
}

// Runs present in every one of the lists (each sorted and disjoint).
void intersect(const std::vector<Span>& a, std::span<const Span> b, std::vector<Span>& out) {
  out.clear();
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int32_t lo = std::max(a[i].x0, b[j].x0), hi = std::min(a[i].x1, b[j].x1);
    if (lo < hi) out.push_back({lo, hi});
    if (a[i].x1 < b[j].x1)
      ++i;
    else
      ++j;
  }
}

// Adds a sorted list of runs to a sorted, disjoint list, joining what overlaps or touches.
void unite(std::vector<Span>& into, std::span<const Span> b, std::vector<Span>& scratch) {
  scratch.clear();
  size_t i = 0, j = 0;
  while (i < into.size() || j < b.size()) {
    const Span s = j >= b.size() || (i < into.size() && into[i].x0 <= b[j].x0) ? into[i++] : b[j++];
    if (!scratch.empty() && s.x0 <= scratch.back().x1)
      scratch.back().x1 = std::max(scratch.back().x1, s.x1);
    else
      scratch.push_back(s);
  }
  std::swap(into, scratch);
}

// The grid opened across (kx, ky): the empty cells that a box of (2 kx + 1) × (2 ky + 1) empty
// cells covers. Outside the grid everything is empty.
EmptyGrid opened(const EmptyGrid& g, int32_t kx, int32_t ky) {
  const int32_t W = g.columns, H = g.rows;
  // Eroded along x (runs at the grid's edge keep it), then along y: a cell stays when the cells
  // ky rows up and down stay along x.
  EmptyGrid ex;
  ex.columns = W, ex.rows = H;
  for (int32_t gy = 0; gy < H; ++gy) {
    ex.rowStart.push_back(static_cast<uint32_t>(ex.runs.size()));
    for (const Span& s : rowOf(g, gy)) {
      const Span e{s.x0 == 0 ? 0 : s.x0 + kx, s.x1 == W ? W : s.x1 - kx};
      if (e.x0 < e.x1) ex.runs.push_back(e);
    }
  }
  ex.rowStart.push_back(static_cast<uint32_t>(ex.runs.size()));
  EmptyGrid eroded;
  eroded.columns = W, eroded.rows = H;
  // Rows all empty (one run across) are the most of a layer away from the model: passed over.
  auto full = [W](std::span<const Span> row) { return row.size() == 1 && row[0].x0 == 0 && row[0].x1 == W; };
  std::vector<Span> acc, tmp;
  for (int32_t gy = 0; gy < H; ++gy) {
    eroded.rowStart.push_back(static_cast<uint32_t>(eroded.runs.size()));
    acc.assign(1, Span{0, W});
    for (int32_t y = std::max(gy - ky, 0); y <= std::min(gy + ky, H - 1) && !acc.empty(); ++y) {
      const auto row = rowOf(ex, y);
      if (full(row)) continue;
      intersect(acc, row, tmp);
      std::swap(acc, tmp);
    }
    eroded.runs.insert(eroded.runs.end(), acc.begin(), acc.end());
  }
  eroded.rowStart.push_back(static_cast<uint32_t>(eroded.runs.size()));
  // Dilated along y, then along x.
  EmptyGrid out;
  out.columns = W, out.rows = H;
  for (int32_t gy = 0; gy < H; ++gy) {
    out.rowStart.push_back(static_cast<uint32_t>(out.runs.size()));
    acc.clear();
    for (int32_t y = std::max(gy - ky, 0); y <= std::min(gy + ky, H - 1); ++y) {
      const auto row = rowOf(eroded, y);
      if (full(row)) {
        acc.assign(1, Span{0, W});
        break;
      }
      unite(acc, row, tmp);
    }
    const size_t rowFrom = out.runs.size();
    for (const Span& s : acc) {
      const Span d{std::max(s.x0 - kx, 0), std::min(s.x1 + kx, W)};
      if (out.runs.size() > rowFrom && d.x0 <= out.runs.back().x1)
        out.runs.back().x1 = std::max(out.runs.back().x1, d.x1);
      else
        out.runs.push_back(d);
    }
  }
  out.rowStart.push_back(static_cast<uint32_t>(out.runs.size()));
  return out;
}

}  // namespace

// A cell is material when at least half of its pixels are lit. For one grid row the lit pixels of
// its pixel rows are swept left to right as pieces of constant cover (how many of the rows are lit
// there); a piece adds cover × length to the cells it crosses, and the cells strictly inside a piece
// are decided at once, so the work follows the spans, not the width of the display.
EmptyGrid EmptyCellsOf(const LitRuns& lit, int32_t cell) {
  const int64_t c = std::clamp(cell, 1, 256);
  const int64_t width = std::max(lit.width, 1), height = std::max(lit.height, 1);
  EmptyGrid out;
  out.columns = static_cast<int32_t>((width + c - 1) / c);
  out.rows = static_cast<int32_t>((height + c - 1) / c);
  std::vector<std::pair<int32_t, int32_t>> events;
  std::vector<Span> solid;
  const int64_t litFrom = lit.y0, litTo = int64_t{lit.y0} + lit.rows();
  for (int32_t gy = 0; gy < out.rows; ++gy) {
    out.rowStart.push_back(static_cast<uint32_t>(out.runs.size()));
    const int64_t py0 = int64_t{gy} * c, py1 = std::min<int64_t>(height, py0 + c);
    if (py1 <= litFrom || py0 >= litTo) {
      out.runs.push_back({0, out.columns});  // no pixel row of it is lit
      continue;
    }
    const int64_t each = eventsOf(lit, py0, py1, events);
    emptyRow(events, c, width, out.columns, (py1 - py0) / each, solid, out);
  }
  out.rowStart.push_back(static_cast<uint32_t>(out.runs.size()));
  return out;
}

EmptyGrid DrainCellsOf(const EmptyGrid& fine, int32_t factor, int32_t kx, int32_t ky) {
  factor = std::clamp(factor, 1, 256);
  const EmptyGrid* g = &fine;
  EmptyGrid coarse;
  if (factor > 1) {
    // The fine grid's material cells as the lit pixels of a small image, made into cells again.
    LitRunsBuilder material(fine.columns, fine.rows);
    for (int32_t gy = 0; gy < fine.rows; ++gy) {
      int32_t x = 0;
      for (const Span& s : rowOf(fine, gy)) {
        material.Add(gy, x, s.x0);
        x = s.x1;
      }
      material.Add(gy, x, fine.columns);
    }
    coarse = EmptyCellsOf(material.Take(), factor);
    g = &coarse;
  }
  if (kx <= 0 && ky <= 0) return *g;
  return opened(*g, std::max(kx, 0), std::max(ky, 0));
}

CavityFinder::CavityFinder(int32_t width, int32_t height, int32_t cell)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), cell_(std::clamp(cell, 1, 256)) {
  gw_ = (width_ + cell_ - 1) / cell_;
  gh_ = (height_ + cell_ - 1) / cell_;
}

size_t CavityFinder::Bytes() const {
  return (prev_.capacity() + cur_.capacity()) * sizeof(Run) +
         (prevRowStart_.capacity() + curRowStart_.capacity() + parent_.capacity()) * sizeof(uint32_t) +
         (slot_.capacity() + state_.capacity() / 4) * sizeof(uint32_t) +
         (regions_.capacity() + agg_.capacity()) * sizeof(Stats) + done_.capacity() * sizeof(Cavity) +
         filmDone_.capacity() * sizeof(FilmCup);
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
  if (o.sealedFrom > 0 && (sealedFrom == 0 || o.sealedFrom < sealedFrom)) sealedFrom = o.sealedFrom;
  if (o.sealedCells > sealedCells) sealedCells = o.sealedCells, sealedLayer = o.sealedLayer;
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

namespace {

enum SlotState : uint8_t { filled = 1, reaching = 2, judged = 4 };

}  // namespace

uint32_t CavityFinder::slotOf(uint32_t node) {
  const uint32_t r = FindRoot(parent_, node);
  if (slot_[r] == std::numeric_limits<uint32_t>::max()) {
    slot_[r] = static_cast<uint32_t>(agg_.size());
    agg_.emplace_back();
    state_.push_back(0);
  }
  return slot_[r];
}

// Each region's statistics in its slot: the previous layer's regions and this layer's runs.
void CavityFinder::gather(int64_t layer, uint32_t P) {
  auto add = [&](uint32_t node, const Stats& s) {
    const uint32_t k = slotOf(node);
    if (!(state_[k] & filled)) {
      agg_[k] = s;
      state_[k] |= filled;
    } else {
      agg_[k].Merge(s);
    }
    return k;
  };
  for (uint32_t p = 0; p < P; ++p) add(p, regions_[p]);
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
      state_[add(P + j, s)] |= reaching;
    }
  }
}

FilmCup CavityFinder::filmCupOf(const Stats& s, int64_t highLayer) {
  return {s.cells, s.sealedFrom, highLayer, s.sealedCells, s.sealedLayer, s.lowX, s.lowY};
}

// Regions that no longer reach this layer are complete; a region sealed against the film up to the
// layer below that this layer joins to open space ends its film-side stretch there.
void CavityFinder::judge(int64_t layer, uint32_t P) {
  for (uint32_t p = 0; p < P; ++p) {
    const uint32_t k = slot_[FindRoot(parent_, p)];
    const Stats& s = agg_[k];
    const bool reaches = state_[k] & reaching;
    if (film_ && !regions_[p].open && s.open && reaches && regions_[p].sealedFrom > 0)
      filmDone_.push_back(filmCupOf(regions_[p], layer - 1));
    if (reaches || (state_[k] & judged)) continue;
    state_[k] |= judged;
    if (s.open) continue;
    done_.push_back({!s.plate, s.cells, s.lowLayer, s.highLayer, s.lowX, s.lowY, s.highX, s.highY});
    if (film_ && s.sealedFrom > 0) filmDone_.push_back(filmCupOf(s, s.highLayer));
  }
}

// A region that starts in this layer has its floor here: the cell of it nearest to the middle of
// its floor's cells marks its lowest point. Open space needs none.
void CavityFinder::markFloors(int64_t layer, uint32_t P) {
  auto fresh = [&](uint32_t k) { return agg_[k].lowLayer == layer && !agg_[k].open; };
  bool anyNew = false;
  for (uint32_t k = 0; k < agg_.size() && !anyNew; ++k) anyNew = (state_[k] & reaching) && fresh(k);
  if (!anyNew) return;
  struct Centre {
    double sx = 0, sy = 0, n = 0, best = std::numeric_limits<double>::infinity();
  };
  std::vector<Centre> centre(agg_.size());
  for (int32_t gy = 0; gy < gh_; ++gy)
    for (uint32_t j = curRowStart_[static_cast<size_t>(gy)]; j < curRowStart_[static_cast<size_t>(gy) + 1];
         ++j) {
      const uint32_t k = slot_[FindRoot(parent_, P + j)];
      if (!fresh(k)) continue;
      const double n = cur_[j].x1 - cur_[j].x0;
      centre[k].sx += n * (cur_[j].x0 + cur_[j].x1 - 1) / 2.0;
      centre[k].sy += n * gy;
      centre[k].n += n;
    }
  for (int32_t gy = 0; gy < gh_; ++gy)
    for (uint32_t j = curRowStart_[static_cast<size_t>(gy)]; j < curRowStart_[static_cast<size_t>(gy) + 1];
         ++j) {
      const uint32_t k = slot_[FindRoot(parent_, P + j)];
      if (!fresh(k)) continue;
      Centre& m = centre[k];
      const double cx = m.sx / m.n, cy = m.sy / m.n;
      const int32_t x = static_cast<int32_t>(std::clamp<double>(std::lround(cx), cur_[j].x0, cur_[j].x1 - 1));
      const double d = (x - cx) * (x - cx) + (gy - cy) * (gy - cy);
      if (d < m.best) {
        m.best = d;
        agg_[k].lowX = x, agg_[k].lowY = gy;
      }
    }
}

// The regions reaching this layer that are not open are sealed against the film here, over their
// cells of this layer.
void CavityFinder::sealFilm(int64_t layer, uint32_t P) {
  if (!film_) return;
  std::vector<int64_t> here(agg_.size(), 0);
  for (uint32_t j = 0; j < cur_.size(); ++j) here[slot_[FindRoot(parent_, P + j)]] += cur_[j].x1 - cur_[j].x0;
  for (uint32_t k = 0; k < agg_.size(); ++k) {
    if (here[k] == 0 || agg_[k].open) continue;
    Stats& s = agg_[k];
    if (s.sealedFrom == 0) s.sealedFrom = layer;
    if (here[k] > s.sealedCells) s.sealedCells = here[k], s.sealedLayer = layer;
  }
}

void CavityFinder::Add(int64_t layer, const LitRuns& lit) {
  Add(layer, EmptyCellsOf(lit, cell_));
}

void CavityFinder::Add(int64_t layer, const EmptyGrid& grid) {
  cur_.clear();
  curRowStart_.clear();
  if (grid.columns == gw_ && grid.rows == gh_ && grid.rowStart.size() == static_cast<size_t>(gh_) + 1) {
    for (const Span& s : grid.runs) cur_.push_back({s.x0, s.x1, 0});
    curRowStart_ = grid.rowStart;
  } else {
    for (int32_t gy = 0; gy < gh_; ++gy) {
      curRowStart_.push_back(static_cast<uint32_t>(cur_.size()));
      cur_.push_back({0, gw_, 0});
    }
    curRowStart_.push_back(static_cast<uint32_t>(cur_.size()));
  }
  const uint32_t P = static_cast<uint32_t>(regions_.size()), N = static_cast<uint32_t>(cur_.size());
  parent_.resize(size_t{P} + N);
  std::iota(parent_.begin(), parent_.end(), 0u);
  slot_.assign(size_t{P} + N, std::numeric_limits<uint32_t>::max());
  agg_.clear();
  state_.clear();

  uniteRegions(P);
  gather(layer, P);
  judge(layer, P);
  markFloors(layer, P);
  sealFilm(layer, P);

  // The regions reaching this layer, numbered afresh, become the previous layer's.
  std::vector<uint32_t> id(agg_.size(), std::numeric_limits<uint32_t>::max());
  std::vector<Stats> next;
  for (uint32_t j = 0; j < N; ++j) {
    const uint32_t k = slot_[FindRoot(parent_, P + j)];
    if (id[k] == std::numeric_limits<uint32_t>::max()) {
      id[k] = static_cast<uint32_t>(next.size());
      next.push_back(agg_[k]);
    }
    cur_[j].id = id[k];
  }
  regions_ = std::move(next);
  std::swap(prev_, cur_);
  std::swap(prevRowStart_, curRowStart_);
  first_ = false;
}

void CavityFinder::Repeat(int64_t layer) {
  if (first_) {
    Add(layer, EmptyGrid{});  // nothing below to repeat: the layer is taken as empty
    return;
  }
  // Every region goes on one layer higher with the same cells; none completes, opens or starts.
  std::vector<int64_t> here(regions_.size(), 0);
  for (const Run& r : prev_) here[r.id] += r.x1 - r.x0;
  for (size_t i = 0; i < regions_.size(); ++i) {
    regions_[i].cells += here[i];
    regions_[i].highLayer = layer;
  }
}

void CavityFinder::Finish() {
  // Still open at the top layer: resin of the vat, not a cavity; but what was sealed against the
  // film up to the top layer was a film-side cup until then.
  if (film_)
    for (const Stats& s : regions_)
      if (!s.open && s.sealedFrom > 0) filmDone_.push_back(filmCupOf(s, s.highLayer));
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

std::vector<FilmCup> CavityFinder::TakeFilmCups() {
  std::vector<FilmCup> out;
  out.swap(filmDone_);
  return out;
}

}  // namespace qv::renderer::risk
