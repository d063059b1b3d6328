#include "renderer/infill/infill.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/trace.h"
#include "mlog/mlog.h"
#include "pool/pool.h"
#include "renderer/correct.h"
#include "renderer/frame.h"
#include "renderer/image/image.h"
#include "renderer/infill/geometry.h"
#include "renderer/layer.h"
#include "renderer/pipeline.h"

namespace qv::renderer::infill {

namespace {

constexpr const char* module = "Infill";

// The caps and the hexagon height a stage works with, each logged when it had to change: caps count
// layers with byte counters (held to 0 … 255), and a lattice finer than minGap clogs.
struct Limits {
  int64_t TopCap = 0, BottomCap = 0, Gap = 0;
};

Limits limitsOf(const Hollowing& h) {
  Limits p{h.TopCap, h.BottomCap, h.Gap};
  for (int64_t* cap : {&p.TopCap, &p.BottomCap}) {
    if (*cap < 0 || *cap > 255) {
      mlog::Add(module, mlog::Level::Warning, "Cap of", *cap, "layers held to",
                std::clamp<int64_t>(*cap, 0, 255));
      *cap = std::clamp<int64_t>(*cap, 0, 255);
    }
  }
  if (p.Gap < minGap) {
    mlog::Add(module, mlog::Level::Warning, "Increase gap to 20 as minimum");
    p.Gap = minGap;
  }
  return p;
}

// The pattern painted over deep pixels: the hexagon lattice (hatching 1) or the background.
Pattern patternOf(uint8_t hatching, const StagePlate& p, const Hollowing& h, int64_t gap) {
  mlog::Add(module, mlog::Level::Warning, "Generating infill structure");
  Pattern pattern = hatching == 1 ? compact(hexagonGenerate(p.Width, p.Height, p.Fill, p.Blank, h.Wall, gap),
                                            p.Width, p.Height)
                                  : blankPattern(p.Width, p.Height, p.Blank);
  mlog::Add(module, mlog::Level::Warning, "Infill structure generated");
  return pattern;
}

// A layer in the stage: as drawn, its statistics, and (in the hatched range) its deep pixels.
struct Held {
  png::RunImage runs;
  base::LayerInfo statistics;
  Depth depth;
};

// A layer ready to be handed on: the pixels to paint (none outside the hatched range) are known.
struct Ready {
  int64_t n = 0;
  Held layer;
  std::vector<Span> paint;
};

}  // namespace

// The layers of one plate on their way through the stage. The counters go through the layers in
// layer order, one thread at a time (whichever added the layer that was next); painting and handing
// on run on every thread that adds layers, and on the workers that help once they have none left to
// add (Help), so the layers counted last are not left to the one thread that counts them.
struct Stage::State {
  StagePlate plate;
  const LayerSettings& settings;
  Limits limits;
  int64_t outerWall = 0;  // the solid wall kept inside the outline, in pixels
  Streaks below, above;   // the counters of the bottom and the top window

  // The pattern is made beside the first layers (which need none: the bottom cap comes first) and
  // taken on its first use.
  pool::Future<Pattern> making;
  std::once_flag made;
  Pattern pattern;
  std::string patternFailure;  // why the pattern could not be made

  std::mutex mu;
  std::condition_variable changed;  // layers were made ready, or the counting thread is done
  bool draining = false;
  int64_t next = 1;                                // the next layer the counters take
  std::map<int64_t, std::optional<Held>> waiting;  // arrived ahead of `next` (none: cannot be used)
  std::map<int64_t, Held> hatch;   // counted, in the hatched range, waiting for its top window
  std::deque<Ready> ready;         // to be painted and handed on
  Error first;                     // the failure of the lowest layer
  int64_t firstLayer = INT64_MAX;  // its layer

  State(const StagePlate& p, const LayerSettings& s, Limits l, int64_t wall, pool::Future<Pattern> pat)
      : plate(p),
        settings(s),
        limits(l),
        outerWall(wall),
        below(p.Width, p.Height, l.BottomCap),
        above(p.Width, p.Height, l.TopCap),
        making(std::move(pat)),
        next(std::max<int64_t>(p.FirstLayer, 1)) {}

  // The pattern, once made (waits for it); none when it could not be made (patternFailure says why).
  const Pattern* madePattern() {
    std::call_once(made, [&] {
      try {
        pattern = making.get();
      } catch (const std::exception& e) {
        patternFailure = std::string("the infill pattern could not be made: ") + e.what();
      } catch (...) {
        patternFailure = "the infill pattern could not be made";
      }
    });
    return patternFailure.empty() ? &pattern : nullptr;
  }

  int64_t T() const { return limits.TopCap; }
  int64_t B() const { return limits.BottomCap; }
  // Layers B + 1 … Count − T − 1 are hatched; the others are solid caps or beyond.
  bool hatched(int64_t n) const { return n > B() && n < plate.Count - T(); }
  bool stopped(const Stage& st) const { return st.Kill.load() || (plate.Stop && plate.Stop->load()); }

  // Layers are handed on on several threads at once: the failure kept is that of the lowest layer,
  // so that the message does not depend on which thread came first.
  void failed(const Error& e, int64_t layer) {
    std::lock_guard lk(mu);
    if (!first || layer < firstLayer) {
      first = e;
      firstLayer = layer;
    }
  }

  // The counters take layer k (none: it never came or cannot be used): a layer of the bottom cap
  // joins the bottom window, every later one the top window; the layer k − T below it then has its
  // top window and is hatched. Layers outside the hatched range are ready at once.
  void count(int64_t k, std::optional<Held> h, std::vector<Ready>& out) {
    if (k <= B()) {
      if (!h) return;
      below.add(h->runs, notModel(k, 0));
      out.push_back({k, std::move(*h), {}});
      return;
    }
    if (h && k >= B() + 2 && k < plate.Count) above.add(h->runs, notModel(k, 1));
    const bool waits = hatched(k);
    if (h && waits) hatch.emplace(k, std::move(*h));
    hatchBelow(k - T(), out);
    if (h && !waits) out.push_back({k, std::move(*h), {}});
  }

  // Layer i, with its top window complete (or as complete as it will be): the bottom window takes
  // it, and the deep pixels whose counters meet both caps are the ones to paint.
  void hatchBelow(int64_t i, std::vector<Ready>& out) {
    auto it = hatch.find(i);
    if (!hatched(i) || it == hatch.end()) return;
    Held h = std::move(it->second);
    hatch.erase(it);
    mlog::Add(module, mlog::Level::Warning, "Hatching layer", i);
    below.add(h.runs, notModel(i, 0));
    std::vector<Span> paint = capped(h.depth.deep, below, above);
    out.push_back({i, std::move(h), std::move(paint)});
  }

  // The pixels of layer n that are not the model's own (for the counters below (0) or above (1)).
  std::vector<CutSpan> notModel(int64_t n, int counter) const {
    return plate.NotModel ? plate.NotModel(n, counter) : std::vector<CutSpan>{};
  }

  // Takes the layers that are next in order, one after another, on the calling thread; the other
  // threads only queue theirs meanwhile. Up to `through`, a layer that has not come is missing.
  void drain(std::unique_lock<std::mutex>& lk, int64_t through) {
    draining = true;
    for (;;) {
      std::optional<Held> h;
      auto it = waiting.begin();
      if (it != waiting.end() && it->first == next) {
        h = std::move(it->second);
        waiting.erase(it);
      } else if (next > through) {
        break;
      } else {
        mlog::Add(module, mlog::Level::Error, "Layer missing", next);
        const std::string what = "layer " + std::to_string(next) + " was not written";
        if (!first || next < firstLayer) first = Error(what), firstLayer = next;
      }
      const int64_t k = next++;
      lk.unlock();
      std::vector<Ready> got;
      {
        core::trace::Span counting("hollow count", k);
        count(k, std::move(h), got);
      }
      lk.lock();
      for (Ready& r : got) {
        ready.push_back(std::move(r));
        changed.notify_one();
      }
    }
    draining = false;
    changed.notify_all();
  }

  // Paints layer r, clears the holes drilled through it, and hands it on: corrected from its pixels
  // when a correction applies, else from its runs. Its statistics lose the material removed.
  Error handOn(Ready r, Stage& st) {
    core::trace::Span handing("hollow hand on", r.n);
    const int64_t n = r.n, width = plate.Width, height = plate.Height;
    base::LayerInfo statistics = r.layer.statistics;
    const std::vector<CutSpan> cuts = plate.Cuts ? plate.Cuts(n) : std::vector<CutSpan>{};
    double removed = 0;
    Error e;
    const Pattern* patternPtr = r.paint.empty() ? nullptr : madePattern();
    if (!r.paint.empty() && !patternPtr) {
      e = Error(patternFailure);
    } else if (Corrects(settings.Corrections, n)) {
      std::vector<uint8_t> pix = image::TakeBuffer(static_cast<size_t>(4 * width * height));
      paintRows(r.layer.runs, pix);
      if (patternPtr) removed = paintPixels(pix, r.paint, *patternPtr, plate.Blank.R);
      removed += cutPixels(pix, width, height, cuts, plate.Blank);
      statistics.TotalSolidArea -= static_cast<float>(removed * plate.PixelArea);
      LayerFrame frame = FrameOf(n, width, height, plate.Fill, plate.Blank, std::move(pix));
      e = FinishLayer(frame, statistics, settings);
      Release(frame);
    } else if (r.paint.empty() && cuts.empty()) {
      e = FinishRuns(n, r.layer.runs, statistics, settings);  // as drawn
    } else if (r.paint.empty()) {
      removed = cutRuns(r.layer.runs, cuts, plate.Blank);
      statistics.TotalSolidArea -= static_cast<float>(removed * plate.PixelArea);
      e = FinishRuns(n, r.layer.runs, statistics, settings);
    } else {
      png::RunImage painted;
      removed = paintRuns(r.layer.runs, r.paint, *patternPtr, plate.Blank.R, painted);
      removed += cutRuns(painted, cuts, plate.Blank);
      statistics.TotalSolidArea -= static_cast<float>(removed * plate.PixelArea);
      e = FinishRuns(n, painted, statistics, settings);
    }
    if (n >= 1 && n <= static_cast<int64_t>(st.Removed.size()))
      st.Removed[static_cast<size_t>(n - 1)] = removed;
    if (!e) return Error();
    mlog::Add(module, mlog::Level::Error, "Error saving layer", n, e);
    return Error("layer " + std::to_string(n) + " not saved: " + e.message());
  }

  // Hands on the ready layers, one at a time, until there are none. Returns the first failure.
  Error handOnReady(Stage& st) {
    Error result;
    for (;;) {
      std::optional<Ready> r;
      {
        std::lock_guard lk(mu);
        if (ready.empty()) break;
        r = std::move(ready.front());
        ready.pop_front();
      }
      if (stopped(st)) continue;  // a stopped job writes no further layer
      const int64_t n = r->n;
      Error e;
      try {
        e = handOn(std::move(*r), st);
      } catch (const std::exception& ex) {
        mlog::Add(module, mlog::Level::Error, "Error saving layer", n, ex.what());
        e = Error("layer " + std::to_string(n) + " not saved: " + ex.what());
      }
      if (e) {
        failed(e, n);
        if (!result) result = e;
      }
    }
    return result;
  }
};

Stage::Stage(std::unique_ptr<State> state) : s_(std::move(state)) {
  Removed.assign(static_cast<size_t>(std::max<int64_t>(s_->plate.Count, 0)), 0.0);
}

Stage::~Stage() = default;

Result<std::unique_ptr<Stage>> Stage::Make(const StagePlate& plate, const Hollowing& h,
                                           const LayerSettings& settings) {
  const uint8_t hatching = HatchingType(h.Type);
  if (hatching == 0) return std::unique_ptr<Stage>();
  const int64_t width = plate.Width, height = plate.Height;
  if (width < 1 || height < 1 || width > (int64_t{1} << 20) || height > (int64_t{1} << 20)) {
    mlog::Add(module, mlog::Level::Error, "Invalid layer size", width, height);
    return Error("infill: invalid layer size " + std::to_string(width) + "x" + std::to_string(height));
  }
  const Limits limits = limitsOf(h);
  pool::Future<Pattern> pattern =
      pool::Async([hatching, plate, h, gap = limits.Gap] { return patternOf(hatching, plate, h, gap); });
  auto state = std::make_unique<State>(plate, settings, limits, h.OuterWall, std::move(pattern));
  return std::unique_ptr<Stage>(new Stage(std::move(state)));
}

Error Stage::Add(int64_t layer, png::RunImage runs, const base::LayerInfo& statistics) {
  State& s = *s_;
  if (s.stopped(*this)) return Error();
  std::optional<Held> h;
  if (runs.width != s.plate.Width || runs.height != s.plate.Height) {
    const Error e(std::to_string(runs.width) + "x" + std::to_string(runs.height) + " pixels, not " +
                  std::to_string(s.plate.Width) + "x" + std::to_string(s.plate.Height));
    mlog::Add(module, mlog::Level::Error, "Layer not loaded", layer, e);
    s.failed(Error("layer " + std::to_string(layer) + " cannot be read: " + e.message()), layer);
  } else {
    h.emplace();
    // A layer's deep pixels depend on the layer alone: found here, beside the other layers.
    if (s.hatched(layer)) {
      core::trace::Span finding("hollow depth", layer);
      h->depth = depthOf(runs, s.outerWall, s.plate.Blank);
    }
    h->runs = std::move(runs);
    h->statistics = statistics;
  }
  {
    std::unique_lock lk(s.mu);
    if (layer < s.next || s.waiting.count(layer)) return Error();  // before the first, or twice
    s.waiting.emplace(layer, std::move(h));
    if (!s.draining) s.drain(lk, INT64_MIN);
  }
  return s.handOnReady(*this);
}

Error Stage::Help() {
  State& s = *s_;
  Error result;
  for (;;) {
    if (Error e = s.handOnReady(*this); e && !result) result = e;
    std::unique_lock lk(s.mu);
    s.changed.wait(lk, [&] { return !s.ready.empty() || !s.draining; });
    if (s.ready.empty()) return result;
  }
}

Error Stage::Finish(int64_t lastLayer) {
  State& s = *s_;
  {
    std::unique_lock lk(s.mu);
    // Adds have all returned: nobody drains but this thread.
    s.drain(lk, lastLayer);
    // Layers whose top window never filled up (the plate ended early) are hatched with what came.
    std::vector<Ready> got;
    while (!s.hatch.empty()) {
      const int64_t i = s.hatch.begin()->first;
      lk.unlock();
      s.hatchBelow(i, got);
      lk.lock();
    }
    for (Ready& r : got) s.ready.push_back(std::move(r));
  }
  (void)s.handOnReady(*this);
  (void)s.madePattern();  // the stage's work is done when Finish returns, the pattern's with it
  if (s.stopped(*this)) return Error("infill stopped");
  std::lock_guard lk(s.mu);
  return s.first;
}

bool Stage::Failed() const {
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->first);
}

bool Hollows(uint8_t hatching) {
  return hatching == 1 || hatching == 2;
}

uint8_t HatchingType(uint8_t hatching) {
  if (hatching == 0 || Hollows(hatching)) return hatching;
  mlog::Add(module, mlog::Level::Warning, "Unknown hatching type", static_cast<int>(hatching),
            "- slicing without hatching");
  return 0;
}

}  // namespace qv::renderer::infill
