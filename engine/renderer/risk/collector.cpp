#include "renderer/risk/collector.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qv::renderer::risk {

namespace {

// Keeps the largest cavities: past twice the limit the list is cut back to the limit.
void keepLargest(std::vector<Cavity>& list, bool final) {
  if (list.size() <= (final ? Report::MaxListed : 2 * Report::MaxListed)) return;
  auto larger = [](const Cavity& a, const Cavity& b) { return a.cells > b.cells; };
  std::nth_element(list.begin(), list.begin() + Report::MaxListed, list.end(), larger);
  list.resize(Report::MaxListed);
}

}  // namespace

Collector::Collector(CollectorOptions o)
    : o_(o),
      next_(std::max<int64_t>(o.firstLayer, 1)),
      islands_(o.speckPixels),
      cavities_(o.width, o.height, o.cellPixels) {}

void Collector::Add(int64_t layer, LitRuns runs) {
  deliver(layer, std::move(runs));
}

LitRowReader Collector::Reader(const image::Image& img, const png::UniformRows* known,
                               const png::Window* window) {
  // The reader holds the box to the pixels it has.
  constexpr int64_t all = int64_t{1} << 40;
  Box box{0, 0, all, all};
  if (known && !Lit(RGBA{known->R, known->G, known->B, 255})) {
    box.Y0 = known->From, box.Y1 = known->To;
    if (known->Right > known->Left) box.X0 = known->Left, box.X1 = known->Right;
  }
  return LitRowReader(img, &box, window);
}

void Collector::AddImage(int64_t layer, const image::Image& img, const png::UniformRows* known) {
  // Building the reader allocates nothing but for an image of an unusual kind.
  try {
    LitRowReader reader = Reader(img, known);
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
    Add(layer, LitRunsOf(runs));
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

void Collector::deliver(int64_t layer, std::optional<LitRuns> runs) {
  std::unique_lock lk(mu_);
  if (finished_ || layer < next_ || waiting_.count(layer)) return;
  const size_t bytes = runs ? runs->Bytes() : 0;
  waiting_.emplace(layer, std::move(runs));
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
  for (;;) {
    std::optional<LitRuns> runs;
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
      look(layer, std::move(runs));
      finder = islands_.Bytes() + cavities_.Bytes();
    } catch (const std::exception& e) {
      broken_ = std::string("the risk check stopped at layer ") + std::to_string(layer) + ": " + e.what();
    }
    lk.lock();
    lookingBytes_ = 0;
    finderBytes_ = finder;
    peakBytes_ = std::max(peakBytes_, heldLocked());
  }
  draining_ = false;
  idle_.notify_all();
}

void Collector::look(int64_t layer, std::optional<LitRuns> runs) {
  if (!broken_.empty()) return;
  if (runs && (runs->width != o_.width || runs->height != o_.height)) runs.reset();
  if (!runs) {
    ++missingCount_;
    if (missing_.size() < Report::MaxListed) missing_.push_back(layer);
    litPixels_.push_back(0);
    islands_.Gap();
    cavities_.Add(layer, LitRuns::Empty(o_.width, o_.height));
  } else {
    litPixels_.push_back(runs->Pixels());
    cavities_.Add(layer, *runs);
    keep(layer, islands_.Add(layer, std::move(*runs)));
  }
  collectCavities();
}

void Collector::keep(int64_t layer, const LayerIslands& found) {
  auto add = [&](const std::vector<Region>& from, std::vector<Region>& list, int64_t& count,
                 std::vector<int64_t>& layers) {
    if (from.empty()) return;
    count += static_cast<int64_t>(from.size());
    layers.push_back(layer);
    for (const Region& r : from)
      if (list.size() < Report::MaxListed) list.push_back(r);
  };
  add(found.islands, islandList_, islandCount_, islandLayers_);
  add(found.specks, speckList_, speckCount_, speckLayers_);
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

  auto regions = [&](const std::vector<Region>& list, int64_t count, const std::vector<int64_t>& layers) {
    IslandList out;
    out.Count = count;
    out.Layers = layers;
    for (const Region& g : list) {
      const auto [x, y] = pl.ToModel((g.x0 + g.x1) / 2.0, (g.y0 + g.y1) / 2.0);
      out.Regions.push_back(
          {g.layer, g.pixels, static_cast<double>(g.pixels) * pixelMM2, x, y, pl.LayerZ(g.layer)});
    }
    return out;
  };
  r.Islands = regions(islandList_, islandCount_, islandLayers_);
  r.Specks = regions(speckList_, speckCount_, speckLayers_);

  const double cellMM3 = static_cast<double>(r.CellPixels) * r.CellPixels * pixelMM2 * pl.layerMM;
  auto cavities = [&](std::vector<Cavity> list, int64_t count, int64_t cells) {
    keepLargest(list, true);
    std::sort(list.begin(), list.end(), [](const Cavity& a, const Cavity& b) { return a.cells > b.cells; });
    CavityList out;
    out.Count = count;
    out.VolumeMM3 = static_cast<double>(cells) * cellMM3;
    for (const Cavity& c : list) {
      const double px = std::min((c.lowX + 0.5) * r.CellPixels, static_cast<double>(o_.width));
      const double py = std::min((c.lowY + 0.5) * r.CellPixels, static_cast<double>(o_.height));
      const auto [x, y] = pl.ToModel(px, py);
      out.Cavities.push_back(
          {static_cast<double>(c.cells) * cellMM3, c.lowLayer, c.highLayer, x, y, pl.LayerZ(c.lowLayer)});
    }
    return out;
  };
  r.ResinTraps = cavities(traps_, trapCount_, trapCells_);
  r.SuctionCups = cavities(cups_, cupCount_, cupCells_);
  return r;
}

LayerLook::LayerLook(Collector* risk, int64_t layer, const image::Image& img, const png::UniformRows* known,
                     const png::Window* window)
    : risk_(risk), layer_(layer), img_(img), known_(known), window_(window) {
  // Outside a window the layer is its known colour, which the reader counts as unlit: a window on a
  // lit colour cannot be looked at (the writers never make one).
  const bool readable = !window || (known && !Lit(RGBA{known->R, known->G, known->B, 255}));
  if (!risk || !readable) return;
  try {
    reader_.emplace(Collector::Reader(img, known, window));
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
    if (!window_)
      risk_->AddImage(layer_, img_, known_);
    else
      risk_->Missing(layer_);
  } catch (const std::exception&) {
  }
}

}  // namespace qv::renderer::risk
