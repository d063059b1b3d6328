#include "renderer/risk/collector.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>

namespace qv::renderer::risk {

namespace {

// Orders the largest first; ties go to the lower layer, then the lower cell.
bool larger(const Cavity& a, const Cavity& b) {
  return std::tie(b.cells, a.lowLayer, a.lowY, a.lowX) < std::tie(a.cells, b.lowLayer, b.lowY, b.lowX);
}
bool larger(const FilmCup& a, const FilmCup& b) {
  return std::tie(b.cells, a.lowLayer, a.lowY, a.lowX) < std::tie(a.cells, b.lowLayer, b.lowY, b.lowX);
}
bool larger(const Hold& a, const Hold& b) {
  return std::tie(b.overhang, a.region.layer, a.region.y0, a.region.x0) <
         std::tie(a.overhang, b.region.layer, b.region.y0, b.region.x0);
}

// Keeps the largest entries: past twice the limit the list is cut back to the limit.
template <class T>
void keepLargest(std::vector<T>& list, bool final) {
  if (list.size() <= (final ? Report::MaxListed : 2 * Report::MaxListed)) return;
  std::nth_element(list.begin(), list.begin() + Report::MaxListed, list.end(),
                   [](const T& a, const T& b) { return larger(a, b); });
  list.resize(Report::MaxListed);
}

// Layers this far ahead of the next one to look at are made by their workers only while layers are
// being looked at (see Add).
constexpr int64_t aheadMade = 8;

}  // namespace

HoldRules HoldRulesOf(const CollectorOptions& o) {
  HoldRules r;
  r.speckPixels = o.speckPixels;
  r.heldPercent = std::clamp(o.heldSharePct, 0.0, 100.0);
  const double angle = std::clamp(o.overhangAngleDeg, 0.0, 89.9) * std::numbers::pi / 180;
  const double band = std::max(o.layerMM, 0.0) * std::tan(angle);
  r.bandX = o.pixelXMM > 0 ? std::min(band / o.pixelXMM, 4096.0) : 0;
  r.bandY = o.pixelYMM > 0 ? std::min(band / o.pixelYMM, 4096.0) : 0;
  const double pixel = o.pixelXMM * o.pixelYMM;
  r.overhangPixels = pixel > 0 && o.overhangMM2 > 0
                         ? static_cast<int64_t>(std::ceil(std::min(o.overhangMM2 / pixel, 1e15)))
                         : 1;
  return r;
}

Collector::Collector(CollectorOptions o)
    : o_(std::move(o)),
      next_(std::max<int64_t>(o_.firstLayer, 1)),
      islands_(HoldRulesOf(o_)),
      cavities_(o_.width, o_.height, o_.cellPixels),
      films_(1, 1, 1) {
  // The film-side cups' grid: cells of about a third of the drain size (or the cavity grid's, if
  // larger), opened across about the drain size, so that an opening narrower than that seals the cup.
  const double cx = cavities_.cell() * o_.pixelXMM, cy = cavities_.cell() * o_.pixelYMM;
  if (o_.drainMM > 0 && cx > 0 && cy > 0) {
    drainFactor_ =
        static_cast<int32_t>(std::clamp(std::floor(o_.drainMM / (3 * std::max(cx, cy))), 1.0, 64.0));
    auto k = [&](double c) {
      return static_cast<int32_t>(
          std::clamp(std::round((o_.drainMM / (drainFactor_ * c) - 1) / 2), 0.0, 32.0));
    };
    drainKX_ = k(cx), drainKY_ = k(cy);
  }
  films_ = CavityFinder((cavities_.columns() + drainFactor_ - 1) / drainFactor_,
                        (cavities_.rows() + drainFactor_ - 1) / drainFactor_, 1);
  films_.FollowFilmCups(true);
}

void Collector::Add(int64_t layer, LitRuns runs) {
  if (runs.width != o_.width || runs.height != o_.height) {
    deliver(layer, std::nullopt);
    return;
  }
  // A layer that repeats the one below (the walls of a prism, a lattice) needs nothing made. One
  // that arrives well ahead while the layers wait for one still being drawn is kept as it is, the
  // least it can be held as, and made when its turn comes (it is one of a few then).
  const uint64_t digest = runs.Digest();
  bool later = false;
  {
    std::lock_guard lk(mu_);
    // The layer below may not have come yet: one a few layers down with the same pixels tells a
    // run of repeats just as well (and should this layer differ from the one below after all, it
    // is made when its turn comes).
    for (int64_t d = 1; d <= 4 && !later; ++d) {
      const auto below = digests_.find(layer - d);
      later = below != digests_.end() && below->second == digest;
    }
    later = later || (!draining_ && layer > next_ + aheadMade);
    digests_[layer] = digest;
    digests_.erase(digests_.begin(), digests_.lower_bound(next_ - 4));
  }
  Prepared p;
  if (later) {
    p.runs = std::move(runs);
    p.runs.spans.shrink_to_fit();
    p.runs.rowStart.shrink_to_fit();
    p.made = false;
  } else {
    p = prepare(std::move(runs));
  }
  p.digest = digest;
  deliver(layer, std::move(p));
}

Collector::Prepared Collector::prepare(LitRuns runs) const {
  Prepared p;
  p.pixels = runs.Pixels();
  p.regions = RegionsOf(runs);
  p.cells = EmptyCellsOf(runs, cavities_.cell());
  if (drainFactor_ > 1 || drainKX_ > 0 || drainKY_ > 0)
    p.drain = DrainCellsOf(p.cells, drainFactor_, drainKX_, drainKY_);
  p.runs = std::move(runs);
  // A layer may wait a while for one drawn before it: it holds no more than it needs meanwhile.
  p.runs.spans.shrink_to_fit();
  p.runs.rowStart.shrink_to_fit();
  p.cells.runs.shrink_to_fit();
  p.drain.runs.shrink_to_fit();
  return p;
}

LitRowReader Collector::Reader(const image::Image& img, const png::UniformRows* known,
                               const png::Window* window, uint8_t level, png::RowSource* rows) {
  // The reader holds the box to the pixels it has.
  constexpr int64_t all = int64_t{1} << 40;
  Box box{0, 0, all, all};
  if (known && !risk::Lit(RGBA{known->R, known->G, known->B, 255}, level)) {
    box.Y0 = known->From, box.Y1 = known->To;
    if (known->Right > known->Left) box.X0 = known->Left, box.X1 = known->Right;
  }
  return LitRowReader(img, &box, window, level, rows);
}

void Collector::Place(const Placement& pl) {
  auto table = std::make_shared<TipTable>();
  const double pitch = std::max(std::min(pl.pixelX, pl.pixelY), 1e-6);
  for (const Tip& t : o_.tips) {
    if (!std::isfinite(t.x) || !std::isfinite(t.y) || !std::isfinite(t.z) || pl.layerMM <= 0) continue;
    const auto [px, py] = pl.ToPixel(t.x, t.y);
    const double first = std::floor((t.z - pl.z0) / pl.layerMM + 0.5) + 1;  // the first layer above it
    if (!std::isfinite(first) || std::fabs(first) > 1e12) continue;
    const TipPoint point{px, py, std::clamp(t.radius, 0.0, 1e3) / pitch + 1};
    // The layer whose middle lies just above the contact rests on the tip; its neighbours may,
    // where the contact lies near a layer's middle.
    for (int64_t layer = static_cast<int64_t>(first) - 1; layer <= static_cast<int64_t>(first) + 1; ++layer)
      (*table)[layer].push_back(point);
  }
  std::lock_guard lk(mu_);
  tips_ = std::move(table);
}

void Collector::AddImage(int64_t layer, const image::Image& img, const png::UniformRows* known) {
  // Building the reader allocates nothing but for an image of an unusual kind.
  try {
    LitRowReader reader = Reader(img, known, nullptr, o_.litLevel);
    AddRead(layer, reader);
  } catch (const std::exception&) {
    try {
      Missing(layer);
    } catch (const std::exception&) {
    }
  }
}

void Collector::AddRead(int64_t layer, LitRowReader& reader) noexcept {
  // The check must never cost the layer itself: a failure here only leaves the layer unseen (the
  // report then says it is incomplete).
  try {
    auto runs = reader.Take();
    if (runs.ok())
      Add(layer, std::move(runs.value));
    else
      Missing(layer);
  } catch (const std::exception&) {
    try {
      Missing(layer);
    } catch (const std::exception&) {
      // Not even queued: Finish counts it among the layers that never came.
    }
  }
}

void Collector::AddRuns(int64_t layer, const png::RunImage& runs) noexcept {
  try {
    Add(layer, LitRunsOf(runs, o_.litLevel));
  } catch (const std::exception&) {
    try {
      Missing(layer);
    } catch (const std::exception&) {
    }
  }
}

void Collector::Missing(int64_t layer) {
  deliver(layer, std::nullopt);
}

// The caller holds mu_. Code already under the lock uses this instead of Bytes, which would lock
// the same mutex again.
size_t Collector::heldLocked() const {
  return waitingBytes_ + lookingBytes_ + finderBytes_;
}

size_t Collector::Bytes() const {
  std::lock_guard lk(mu_);
  return heldLocked();
}

size_t Collector::PeakBytes() const {
  std::lock_guard lk(mu_);
  return peakBytes_;
}

size_t Collector::PeakWaitingLayers() const {
  std::lock_guard lk(mu_);
  return peakWaiting_;
}

void Collector::deliver(int64_t layer, std::optional<Prepared> layerData) {
  std::unique_lock lk(mu_);
  // The check keeps pace: while layers are being looked at and those queued are many, a worker
  // with a later layer waits for room (never the one with the next layer, which they wait for).
  room_.wait(lk,
             [&] { return finished_ || !draining_ || layer <= next_ || waitingBytes_ <= o_.maxQueuedBytes; });
  if (finished_ || layer < next_ || waiting_.count(layer)) return;
  const size_t bytes = layerData ? layerData->Bytes() : 0;
  waiting_.emplace(layer, std::move(layerData));
  waitingBytes_ += bytes;
  peakWaiting_ = std::max(peakWaiting_, waiting_.size());
  peakBytes_ = std::max(peakBytes_, heldLocked());
  if (!draining_) drainLocked(lk, INT64_MIN);
}

// Looks at the layers that are next in order, one after another, on the calling thread; the other
// workers only queue theirs meanwhile. Up to `through`, a layer that has not come is missing; past
// it, a gap is waited for until the waiting layers exceed their bounds.
void Collector::drainLocked(std::unique_lock<std::mutex>& lk, int64_t through) {
  draining_ = true;
  const std::shared_ptr<const TipTable> tips = tips_;
  for (;;) {
    std::optional<Prepared> runs;
    auto it = waiting_.begin();
    const bool ready = it != waiting_.end() && it->first == next_;
    if (ready) {
      runs = std::move(it->second);
      waitingBytes_ -= runs ? runs->Bytes() : 0;
      waiting_.erase(it);
    } else if (next_ > through) {
      // A gap: wait for it while the layers behind it stay within bounds.
      const bool tooMany = waiting_.size() > o_.maxWaitingLayers || waitingBytes_ > o_.maxWaitingBytes;
      if (waiting_.empty() || !tooMany) break;
      ++givenUp_;
    }
    const int64_t layer = next_++;
    lookingBytes_ = runs ? runs->Bytes() : 0;
    lk.unlock();
    size_t finder = 0;
    try {
      look(layer, std::move(runs), tips.get());
      finder = islands_.Bytes() + cavities_.Bytes() + films_.Bytes();
    } catch (const std::exception& e) {
      broken_ = std::string("the risk check stopped at layer ") + std::to_string(layer) + ": " + e.what();
    }
    lk.lock();
    lookingBytes_ = 0;
    finderBytes_ = finder;
    peakBytes_ = std::max(peakBytes_, heldLocked());
    room_.notify_all();
  }
  draining_ = false;
  idle_.notify_all();
  room_.notify_all();
}

void Collector::look(int64_t layer, std::optional<Prepared> p, const TipTable* tips) {
  if (!broken_.empty()) return;
  if (!p) {
    ++missingCount_;
    if (missing_.size() < Report::MaxListed) missing_.push_back(layer);
    litPixels_.push_back(0);
    islands_.Gap();
    cavities_.Add(layer, LitRuns::Empty(o_.width, o_.height));
    films_.Add(layer, EmptyGrid{});  // no grid of its size: nothing there
    lastSeen_ = false;
  } else if (lastSeen_ && p->digest == lastDigest_ && islands_.Repeats(p->runs)) {
    // The same pixels as the layer below: nothing starts, every cavity goes on.
    litPixels_.push_back(lastPixels_);
    cavities_.Repeat(layer);
    films_.Repeat(layer);
  } else {
    if (!p->made) {  // kept as it came, or taken for a repeat that the layer below does not make
      const uint64_t digest = p->digest;
      *p = prepare(std::move(p->runs));
      p->digest = digest;
    }
    lastSeen_ = true, lastDigest_ = p->digest, lastPixels_ = p->pixels;
    litPixels_.push_back(p->pixels);
    cavities_.Add(layer, p->cells);
    films_.Add(layer, p->drain.rowStart.empty() ? p->cells : p->drain);
    std::span<const TipPoint> held;
    if (tips)
      if (auto it = tips->find(layer); it != tips->end()) held = it->second;
    keep(layer, islands_.Add(layer, std::move(p->runs), std::move(p->regions), held));
  }
  collectCavities();
}

void Collector::keep(int64_t layer, const LayerIslands& found) {
  auto add = [&](const auto& from, auto& list, int64_t& count, std::vector<int64_t>& layers) {
    if (from.empty()) return;
    count += static_cast<int64_t>(from.size());
    layers.push_back(layer);
    for (const auto& r : from)
      if (list.size() < Report::MaxListed) list.push_back(r);
  };
  add(found.islands, islandList_, islandCount_, islandLayers_);
  add(found.specks, speckList_, speckCount_, speckLayers_);
  add(found.weak, weakList_, weakCount_, weakLayers_);
  if (!found.overhangs.empty()) {
    overhangCount_ += static_cast<int64_t>(found.overhangs.size());
    overhangLayers_.push_back(layer);
    for (const Hold& h : found.overhangs) {
      overhangList_.push_back(h);
      keepLargest(overhangList_, false);
    }
  }
}

void Collector::collectCavities() {
  for (const Cavity& c : cavities_.Take()) {
    if (c.sealed) {
      ++trapCount_, trapCells_ += c.cells;
      traps_.push_back(c);
      keepLargest(traps_, false);
    } else {
      ++cupCount_, cupCells_ += c.cells;
      cups_.push_back(c);
      keepLargest(cups_, false);
    }
  }
  for (const FilmCup& c : films_.TakeFilmCups()) {
    ++filmCount_, filmCells_ += c.cells;
    filmCups_.push_back(c);
    keepLargest(filmCups_, false);
  }
}

IslandList Collector::islandsOf(const std::vector<Region>& list, int64_t count,
                                const std::vector<int64_t>& layers, const Placement& pl) const {
  const double pixelMM2 = pl.pixelX * pl.pixelY;
  IslandList out;
  out.Count = count;
  out.Layers = layers;
  for (const Region& g : list) {
    const auto [x, y] = pl.ToModel((g.x0 + g.x1) / 2.0, (g.y0 + g.y1) / 2.0);
    out.Regions.push_back(
        {g.layer, g.pixels, static_cast<double>(g.pixels) * pixelMM2, x, y, pl.LayerZ(g.layer)});
  }
  return out;
}

HoldList Collector::holdsOf(const std::vector<Hold>& list, int64_t count, const std::vector<int64_t>& layers,
                            bool overhang, const Placement& pl) const {
  const double pixelMM2 = pl.pixelX * pl.pixelY;
  std::vector<Hold> sorted = list;
  keepLargest(sorted, true);
  std::sort(sorted.begin(), sorted.end(), [](const Hold& a, const Hold& b) {
    return std::tie(a.region.layer, a.region.y0, a.region.x0) <
           std::tie(b.region.layer, b.region.y0, b.region.x0);
  });
  HoldList out;
  out.Count = count;
  out.Layers = layers;
  for (const Hold& h : sorted) {
    const Region& g = h.region;
    const auto [x, y] = overhang ? pl.ToModel((h.ox0 + h.ox1) / 2.0, (h.oy0 + h.oy1) / 2.0)
                                 : pl.ToModel((g.x0 + g.x1) / 2.0, (g.y0 + g.y1) / 2.0);
    const double held =
        g.pixels > 0 ? 100.0 * static_cast<double>(h.support) / static_cast<double>(g.pixels) : 0;
    out.Regions.push_back({g.layer, g.pixels, static_cast<double>(g.pixels) * pixelMM2, held,
                           static_cast<double>(h.overhang) * pixelMM2, x, y, pl.LayerZ(g.layer)});
  }
  return out;
}

FilmCupList Collector::filmCupsOf(const Placement& pl) const {
  const double side = static_cast<double>(cavities_.cell()) * drainFactor_;
  const double cellMM2 = side * side * pl.pixelX * pl.pixelY;
  std::vector<FilmCup> list = filmCups_;
  keepLargest(list, true);
  std::sort(list.begin(), list.end(), [](const FilmCup& a, const FilmCup& b) { return larger(a, b); });
  FilmCupList out;
  out.Count = filmCount_;
  out.VolumeMM3 = static_cast<double>(filmCells_) * cellMM2 * pl.layerMM;
  for (const FilmCup& c : list) {
    const double px = std::min((c.lowX + 0.5) * side, static_cast<double>(o_.width));
    const double py = std::min((c.lowY + 0.5) * side, static_cast<double>(o_.height));
    const auto [x, y] = pl.ToModel(px, py);
    out.Cups.push_back({static_cast<double>(c.cells) * cellMM2 * pl.layerMM, c.lowLayer, c.highLayer,
                        static_cast<double>(c.sealedCells) * cellMM2, c.sealedLayer, x, y,
                        pl.LayerZ(c.lowLayer)});
  }
  return out;
}

Report Collector::Finish(int64_t lastLayer, const Placement& pl) {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !draining_; });
  if (!finished_) {
    finished_ = true;
    drainLocked(lk, lastLayer);
    waiting_.clear();
    waitingBytes_ = 0;
    if (broken_.empty()) {
      try {
        cavities_.Finish();
        films_.Finish();
        collectCavities();
      } catch (const std::exception& e) {
        broken_ = std::string("the risk check stopped at the end: ") + e.what();
      }
    }
  }

  Report r;
  r.Layers = std::max(lastLayer, next_ - 1);
  r.SpeckPixels = o_.speckPixels;
  r.CellPixels = cavities_.cell();
  r.MissingLayers = missing_;
  if (!broken_.empty()) {
    r.Problem = broken_;
  } else if (missingCount_ > 0) {
    r.Problem = std::to_string(missingCount_) + (missingCount_ == 1 ? " layer" : " layers") +
                " not looked at (" + (givenUp_ > 0 ? "drawn too late" : "never drawn") + ")";
  }
  r.Complete = r.Problem.empty();

  const double pixelMM2 = pl.pixelX * pl.pixelY;
  r.LayerAreasMM2.assign(static_cast<size_t>(std::max<int64_t>(r.Layers, 0)), 0);
  for (size_t i = 0; i < litPixels_.size(); ++i) {
    const int64_t layer = std::max<int64_t>(o_.firstLayer, 1) + static_cast<int64_t>(i);
    if (layer <= r.Layers)
      r.LayerAreasMM2[static_cast<size_t>(layer - 1)] = static_cast<double>(litPixels_[i]) * pixelMM2;
  }
  r.PeelArea = PeelOf(r.LayerAreasMM2);

  r.Islands = islandsOf(islandList_, islandCount_, islandLayers_, pl);
  r.Specks = islandsOf(speckList_, speckCount_, speckLayers_, pl);
  r.LitLevel = o_.litLevel;
  r.OverhangAngleDeg = o_.overhangAngleDeg;
  r.HeldSharePct = o_.heldSharePct;
  r.OverhangMinMM2 = o_.overhangMM2;
  r.DrainMM = o_.drainMM;
  r.FilmCellPixels = static_cast<int64_t>(cavities_.cell()) * drainFactor_;
  r.WeaklyHeld = holdsOf(weakList_, weakCount_, weakLayers_, false, pl);
  r.Overhangs = holdsOf(overhangList_, overhangCount_, overhangLayers_, true, pl);
  r.FilmCups = filmCupsOf(pl);
  r.Drawn = pl;

  const double cellMM3 = static_cast<double>(r.CellPixels) * r.CellPixels * pixelMM2 * pl.layerMM;
  auto cavities = [&](std::vector<Cavity> list, int64_t count, int64_t cells) {
    keepLargest(list, true);
    std::sort(list.begin(), list.end(), [](const Cavity& a, const Cavity& b) { return larger(a, b); });
    CavityList out;
    out.Count = count;
    out.VolumeMM3 = static_cast<double>(cells) * cellMM3;
    for (const Cavity& c : list) {
      const double px = std::min((c.lowX + 0.5) * r.CellPixels, static_cast<double>(o_.width));
      const double py = std::min((c.lowY + 0.5) * r.CellPixels, static_cast<double>(o_.height));
      const auto [x, y] = pl.ToModel(px, py);
      const double tx = std::min((c.highX + 0.5) * r.CellPixels, static_cast<double>(o_.width));
      const double ty = std::min((c.highY + 0.5) * r.CellPixels, static_cast<double>(o_.height));
      const auto [topX, topY] = pl.ToModel(tx, ty);
      out.Cavities.push_back({static_cast<double>(c.cells) * cellMM3, c.lowLayer, c.highLayer, x, y,
                              pl.LayerZ(c.lowLayer), topX, topY, pl.LayerZ(c.highLayer + 1)});
    }
    return out;
  };
  r.ResinTraps = cavities(traps_, trapCount_, trapCells_);
  r.SuctionCups = cavities(cups_, cupCount_, cupCells_);
  return r;
}

LayerLook::LayerLook(Collector* risk, int64_t layer, const image::Image& img, const png::UniformRows* known,
                     const png::Window* window, png::RowSource* rows)
    : risk_(risk), layer_(layer), img_(img), known_(known), window_(window), rows_(rows) {
  // Outside a window the layer is its known colour, which the reader counts as unlit: a window on a
  // lit colour cannot be looked at (the writers never make one).
  const bool readable = !window || (known && !(risk && risk->Lit(RGBA{known->R, known->G, known->B, 255})));
  if (!risk || !readable) return;
  try {
    reader_.emplace(Collector::Reader(img, known, window, risk->LitLevel(), rows));
    rowRead_ = [this](int64_t y) { reader_->Through(y); };
  } catch (const std::exception&) {
    reader_.reset();
  }
}

void LayerLook::Done() noexcept {
  if (done_ || !risk_) return;
  done_ = true;
  if (reader_) {
    risk_->AddRead(layer_, *reader_);
    return;
  }
  try {
    if (!window_ && !rows_)
      risk_->AddImage(layer_, img_, known_);
    else
      risk_->Missing(layer_);
  } catch (const std::exception&) {
  }
}

}  // namespace qv::renderer::risk
