#include "slicer/layers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/trace.h"
#include "format/layers.h"
#include "format/slice/slice.h"
#include "mlog/mlog.h"
#include "output/folder.h"
#include "pool/pool.h"
#include "renderer/infill/infill.h"
#include "renderer/pipeline.h"
#include "renderer/placement.h"
#include "slicer/settings.h"

namespace qv::slicer {

namespace tri = format::tri;

namespace {

void recordFailure(Workers::State& s, Error e) {
  std::lock_guard lk(s.mu);
  if (!s.failed.load()) {
    s.failure = std::move(e);
    s.failed = true;
  }
}

// Logs a failure of the job under the model's module and records it.
void failJob(Workers& workers, const char* module, const std::string& what) {
  try {
    mlog::Add(module, mlog::Level::Error, "Slicing failed:", what);
    workers.Fail(Error(what));
  } catch (...) {
    workers.Fail(Error("slicing failed"));
  }
}

// One started worker, counted by its job until the ticket is destroyed (whatever ends the worker).
class Ticket {
 public:
  explicit Ticket(std::shared_ptr<Workers::State> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->mu);
    ++s_->running;
  }
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->running;
    }
    s_->idle.notify_all();
  }

  Workers::State& state() const { return *s_; }

 private:
  std::shared_ptr<Workers::State> s_;
};

// One layer of the layer loop; the mesh and the job's layer settings are shared, read-only while
// workers run.
struct LayerTask {
  const tri::Tris* tris = nullptr;
  const renderer::LayerSettings* settings = nullptr;
  // A hollowed plate's layers are drawn with `draw` (no corrections: they come after hollowing) and go
  // to the hollowing stage, which hands them on through `settings`.
  renderer::infill::Stage* hollow = nullptr;
  const renderer::LayerSettings* draw = nullptr;
  const char* module = "";
  Placement place;
  int64_t n = 0;
  float z = 0;
  uint32_t startTri = 0, endTri = 0;
  const Additions* adds = nullptr;  // the job's additions (drilled holes)
  tri::Vertex origin;               // where the moved mesh's 0 lies in the model
};

// Cuts the layer and renders it: a new drawer with the job's settings, every contour through
// segmentDraw, then one Render, or for a hollowed plate the drawing's runs to the hollowing stage.
Error renderLayerWork(const LayerTask& t) {
  renderer::LayerDrawer d = t.settings->Drawer(t.n);
  core::trace::Span cutting("cut", t.n);
  auto cut = format::slice::SliceLayer(
      *t.tris, [&](format::point::Points&& contour, bool fill) { segmentDraw(d, t.place, contour, fill); },
      t.n, t.z, t.startTri, t.endTri);
  cutting.End();
  if (!cut.ok()) return cut.err;
  // Drilled holes go in here, after the contours; a hollowed plate's go in after hollowing.
  if (!t.hollow && t.adds && t.adds->Cuts) {
    for (const auto& hole : t.adds->Cuts(static_cast<double>(t.z) + t.origin.Z)) {
      if (hole.size() < 3) continue;
      for (const auto& [x, y] : hole)
        savePoint(d, t.place, static_cast<float>(x - t.origin.X), static_cast<float>(y - t.origin.Y));
      d.CloseCut();
    }
  }
  if (!t.hollow) return d.Render(t.n, *t.settings);
  core::trace::Span drawing("draw", t.n);
  renderer::LayerFrame frame = d.Draw(t.n, *t.draw);
  renderer::png::RunImage runs = renderer::RunsOf(frame);
  renderer::Release(frame);
  drawing.End();
  core::trace::Span hollowing("hollow", t.n);
  return t.hollow->Add(t.n, std::move(runs), d.Statistics());
}

// One layer: any failure is caught here, logged with the layer number and fails the job.
void runLayer(const LayerTask& t, Workers::State& state) {
  std::string what;
  try {
    if (Error e = renderLayerWork(t)) what = e.message();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  if (!what.empty()) {
    try {
      mlog::Add(t.module, mlog::Level::Error, "Layer", t.n, "failed:", what);
      recordFailure(state, Error("layer " + std::to_string(t.n) + ": " + what));
    } catch (...) {
      recordFailure(state, Error("layer failed"));
    }
  }
}

// A worker with no layer left to draw hands on layers the hollowing stage holds; a failure fails the
// job as the stage's failures do at its end (Finish).
void helpHollowing(renderer::infill::Stage& stage, const char* module, Workers::State& state) {
  std::string what;
  try {
    if (Error e = stage.Help()) what = e.message();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  if (what.empty()) return;
  try {
    mlog::Add(module, mlog::Level::Error, "Slicing failed:", "hollowing failed: " + what);
    recordFailure(state, Error("hollowing failed: " + what));
  } catch (...) {
    recordFailure(state, Error("hollowing failed"));
  }
}

// The layer workers of one run: a few long-lived threads that take the layers in order from a short
// queue which the layer loop keeps filled ahead, so a worker goes on with the next layer as soon as
// it has written one (no thread is started and nothing passes through the loop between layers).
struct Crew {
  std::optional<renderer::FrameBudget> budget;      // what the frames in flight may hold
  renderer::LayerSettings settings;                 // the job's, for every layer the crew renders
  std::optional<output::PlateFolder> folder;        // the output when the options name none
  renderer::LayerSettings draw;                     // a hollowed plate's drawing: no corrections, no look
  std::unique_ptr<renderer::infill::Stage> hollow;  // a hollowed plate's hollowing stage
  const char* module = "";                          // the model's module, for the log
  std::mutex mu;
  std::condition_variable changed;  // a layer was queued or taken, or the queue was closed
  std::deque<LayerTask> queue;
  bool closed = false;  // no more layers come; the workers leave once the queue is empty

  // Queues a layer; waits while the queue is full. False when the wait was cut by `stop`.
  template <class Stop>
  bool push(LayerTask t, size_t limit, Stop stop) {
    core::trace::Span waiting("wait queue room");
    std::unique_lock lk(mu);
    while (queue.size() >= limit) {
      if (stop()) return false;
      changed.wait_for(lk, std::chrono::milliseconds(20));  // a kill is a flag: poll it
    }
    queue.push_back(std::move(t));
    lk.unlock();
    changed.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    changed.notify_all();
  }
};

// A crew worker. It takes a worker slot before it takes a layer, and the check for a stop (a kill or
// a failure) and the taking are one step under the queue's lock: the layers started are always the
// first ones of the queue, and none starts after a stop. The ticket is given back when it leaves.
void crewWorker(std::shared_ptr<Crew> crew, const format::Control* c, Ticket ticket) {
  for (;;) {
    c->PauseEnforce();
    LayerTask t;
    {
      core::trace::Span starving("wait layer");
      std::unique_lock lk(crew->mu);
      crew->changed.wait(lk, [&] { return crew->closed || !crew->queue.empty(); });
      if (c->KillKey.load() || ticket.state().failed.load()) crew->queue.clear();
      if (crew->queue.empty()) break;  // closed (or stopped) and drained
      t = std::move(crew->queue.front());
      crew->queue.pop_front();
    }
    crew->changed.notify_all();  // room for the loop
    core::trace::Span layer("layer", t.n);
    runLayer(t, ticket.state());
  }
  // No layer is left to draw: the worker helps the hollowing stage hand on the layers it holds.
  if (crew->hollow && !c->KillKey.load() && !ticket.state().failed.load())
    helpHollowing(*crew->hollow, crew->module, ticket.state());
}

// Closes the crew's queue on every exit from the layer loop; the workers finish the layers they have
// started (the job's tickets count them).
struct CrewClose {
  Crew& crew;
  ~CrewClose() { crew.close(); }
};

// Runs on every exit from SliceRender: clears Running, logs "<module> Converted".
struct Done {
  format::Control& c;
  const char* module;
  ~Done() {
    try {
      c.Running = false;
      mlog::Add(module, mlog::Level::Debug, std::string(module) + " Converted");
    } catch (...) {
      c.Running = false;
    }
  }
};

// Checks the settings that every layer depends on before any work is done.
Error checkSettings(const format::Options& o) {
  if (!(o.Thickness > 0) || !std::isfinite(o.Thickness))
    return Error("layer height must be a positive number of microns, not " + std::to_string(o.Thickness));
  if (!(o.XRes > 0) || !std::isfinite(o.XRes) || !(o.YRes > 0) || !std::isfinite(o.YRes))
    return Error("pixel size must be a positive number of microns, not " + std::to_string(o.XRes) + " x " +
                 std::to_string(o.YRes));
  return format::CheckDisplay(o.PWidth, o.PHeight);
}

// The layer heights of a model: layer k (from 0) is cut at first + k × step, computed in double
// precision from its index (heights summed in 32 bits drift by whole layers on tall models), for the
// `count` layers of LayerCountFor, whose rule puts every one of these heights inside the model.
// Heights are relative to the model's cutting origin.
struct Heights {
  double first = 0, step = 0;
  int64_t count = 0;
  double at(int64_t k) const { return first + static_cast<double>(k) * step; }
};

// The pixels whose centres lie inside the polygons (pixel coordinates; a polygon inside another is a
// hole in it, as the union of shapes gives them), row by row, clipped to a width × height layer.
std::vector<renderer::infill::CutSpan> spansOf(const Additions::Polygons& polys, int64_t width,
                                               int64_t height) {
  std::vector<renderer::infill::CutSpan> spans;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& poly : polys)
    for (const auto& p : poly) lo = std::min(lo, p.second), hi = std::max(hi, p.second);
  if (!(lo <= hi)) return spans;
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(lo - 0.5)));
  const int64_t y1 = std::min<int64_t>(height - 1, static_cast<int64_t>(std::floor(hi - 0.5)));
  if (y0 > y1) return spans;
  // Every edge's crossings of the pixel rows' centres, row by row: inside between odd and even ones.
  std::vector<std::vector<double>> rows(static_cast<size_t>(y1 - y0 + 1));
  for (const auto& poly : polys) {
    if (poly.size() < 3) continue;
    for (size_t i = 0; i < poly.size(); ++i) {
      const auto& a = poly[i];
      const auto& b = poly[(i + 1) % poly.size()];
      if (a.second == b.second) continue;
      const double ylo = std::min(a.second, b.second), yhi = std::max(a.second, b.second);
      // Rows whose centre y + 0.5 lies in [ylo, yhi) cross the edge.
      const int64_t r0 = std::max(y0, static_cast<int64_t>(std::ceil(ylo - 0.5)));
      const int64_t r1 = std::min(y1, static_cast<int64_t>(std::ceil(yhi - 0.5)) - 1);
      for (int64_t y = r0; y <= r1; ++y) {
        const double yc = static_cast<double>(y) + 0.5;
        rows[static_cast<size_t>(y - y0)].push_back(a.first + (yc - a.second) * (b.first - a.first) /
                                                                  (b.second - a.second));
      }
    }
  }
  for (int64_t y = y0; y <= y1; ++y) {
    std::vector<double>& xs = rows[static_cast<size_t>(y - y0)];
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(xs[i] - 0.5)));
      const int64_t b = std::min<int64_t>(width, static_cast<int64_t>(std::ceil(xs[i + 1] - 0.5)));
      if (a >= b) continue;
      // A row's spans come left to right; spans that meet are one.
      if (!spans.empty() && spans.back().Y == y && a <= spans.back().B)
        spans.back().B = std::max(spans.back().B, b);
      else
        spans.push_back({y, a, b});
    }
  }
  return spans;
}

// The spans of polygons in model millimetres, placed, turned and mirrored as the layers draw the
// model (its offsets are known once the model is placed, before any layer is drawn).
std::vector<renderer::infill::CutSpan> spansAt(Additions::Polygons polys, const format::Options& o,
                                               const format::Results& r) {
  for (auto& poly : polys)
    for (auto& [x, y] : poly) {
      double px = x / r.XPixelSize + r.XOffset, py = r.YOffset - y / r.YPixelSize;
      if (o.ImageRotate != 0) std::tie(px, py) = std::pair{-py, px};
      if (o.ImageMirror == 1 || o.ImageMirror == 3) px = static_cast<double>(o.PWidth) - px;
      if (o.ImageMirror == 2 || o.ImageMirror == 3) py = static_cast<double>(o.PHeight) - py;
      x = px, y = py;
    }
  return spansOf(polys, o.PWidth, o.PHeight);
}

// Starts the crew's workers and queues one task per layer. Returns false when it stopped early (a
// kill or a failure); workers may still be running then.
bool queueLayers(Slicer& job, const char* module, const Placement& place, const Heights& h,
                 const tri::Vertex& origin, const std::shared_ptr<Crew>& crew, size_t count) {
  const format::Options& o = job.Options;
  format::Control& c = job.Control;
  Workers& workers = job.Crew;
  const tri::Tris& tris = job.Model.Triangles;
  for (size_t i = 0; i < count; ++i) {
    auto ticket = std::make_shared<Ticket>(workers.state());
    pool::Run([crew, cp = &c, ticket] { crewWorker(crew, cp, std::move(*ticket)); });
  }
  auto stopped = [&] { return c.KillKey.load() || workers.Failed(); };
  int64_t numbered = 0;
  std::pair<uint32_t, uint32_t> window{0, 0};
  float previous = -std::numeric_limits<float>::infinity();
  for (int64_t k = 0; k < h.count; ++k) {
    if (stopped()) return false;
    const float z = static_cast<float>(h.at(k));
    if (!(z > previous)) {
      failJob(workers, module,
              "layer height " + std::to_string(h.step) + " mm is too small for heights near " +
                  std::to_string(z) + " mm: the layers would not advance");
      return false;
    }
    previous = z;
    ++numbered;
    if (numbered >= o.StartLayer) {
      // One layer: wait out a pause, move the window and queue the layer.
      c.PauseEnforce();
      if (c.KillKey.load()) return false;
      core::trace::Span windowing("window", numbered);
      window = format::slice::SameHeight(tris, z, window.first, window.second);
      windowing.End();
      LayerTask t{&tris, &crew->settings, crew->hollow.get(), &crew->draw, module, place, numbered,
                  z,     window.first,    window.second,      job.Adds,    origin};
      if (!crew->push(std::move(t), 2 * count, stopped)) return false;
    }
  }
  return true;
}

// The layer loop over the heights: moves the triangle window and queues one task per layer for the
// crew. Returns false when it stopped early (a kill or a failure); workers may still be running then.
bool renderLayers(Slicer& job, const char* module, const Placement& place, const Heights& h,
                  const tri::Vertex& origin) {
  const format::Options& o = job.Options;
  Workers& workers = job.Crew;
  // The job's layer workers (one per processor it may run on, unless it asks for another number),
  // each with two layers queued ahead.
  const int64_t cores = std::max<int64_t>(static_cast<int64_t>(pool::Processors()), 1);
  const size_t count =
      static_cast<size_t>(o.Engine.Workers > 0 ? std::min<int64_t>(o.Engine.Workers, 1024) : cores);
  auto crew = std::make_shared<Crew>();
  crew->module = module;
  crew->settings = LayerSettingsFor(o, job.Results, job.Sinks);
  if (const int64_t budget = FrameBudgetOf(o); budget > 0) {
    crew->budget.emplace(static_cast<size_t>(budget), count,
                         static_cast<size_t>(std::max<int64_t>(o.Engine.BandBytes, 0)));
    crew->settings.Budget = &*crew->budget;
  }
  if (!crew->settings.Output)
    crew->settings.Output = &crew->folder.emplace(job.Sinks.Folder, job.Sinks.Spool);
  if (o.Hatching != 0) {  // (an unknown type is logged and hollows nothing)
    renderer::infill::StagePlate plate = StagePlateOf(o, job.Results, job.Control);
    // Holes drilled after hollowing, and the supports that hollowing must not take for the model:
    // each layer's, at its cut height, drawn where the layers draw the model.
    if (const Additions* adds = job.Adds) {
      auto height = [h, origin](int64_t n) { return h.at(n - 1) + origin.Z; };
      const format::Results& r = job.Results;
      if (adds->Cuts)
        plate.Cuts = [adds, height, &o, &r](int64_t n) { return spansAt(adds->Cuts(height(n)), o, r); };
      if (adds->NotModel)
        plate.NotModel = [adds, height, &o, &r](int64_t n, int counter) {
          return spansAt(adds->NotModel(height(n), counter), o, r);
        };
    }
    auto stage = renderer::infill::Stage::Make(plate, HollowingOf(o), crew->settings);
    if (!stage.ok()) {
      failJob(workers, module, stage.err.message());
      return false;
    }
    crew->hollow = std::move(stage.value);
    crew->draw = crew->settings;
    crew->draw.Corrections = {};
    crew->draw.Risk = nullptr;
  }
  CrewClose closing{*crew};
  if (!queueLayers(job, module, place, h, origin, crew, count)) return false;
  crew->close();
  // Every layer is drawn once the workers are done; the hollowing stage hands on what waits in it.
  workers.Wait();
  if (crew->hollow && !workers.Failed()) {
    core::trace::Span finishing("hollow finish");
    if (Error e = crew->hollow->Finish(h.count); e && !job.Control.KillKey.load()) {
      failJob(workers, module, "hollowing failed: " + e.message());
      return false;
    }
  }
  return true;
}

// The origin one axis of a model is cut from: 0 for a model near the world's origin, else its own
// near end. Float coordinates far from 0 are too coarse for the contour tolerances (0.0001 mm is below
// a float's resolution beyond ~1,000 mm), so a far model is moved next to 0 first (exactly: a float
// minus another within a factor of two of it is exact). Placement adds the origin back.
float cuttingOrigin(float lo, float hi) {
  constexpr float nearOrigin = 256;
  if (lo > nearOrigin) return lo;
  if (hi < -nearOrigin) return hi;
  return 0;
}

void moveMesh(format::tri::Tris& tris, const format::tri::Vertex& origin) {
  if (origin == format::tri::Vertex{}) return;
  for (format::tri::Tri& t : tris) {
    t.V0 = t.V0.Sub(origin);
    t.V1 = t.V1.Sub(origin);
    t.V2 = t.V2.Sub(origin);
  }
}

// Fails when any part of the model's footprint lands outside the layer image, after placement and the
// drawer's own rotation and mirroring: such a print would come out cut.
Error checkFit(const format::Options& o, const base::Boundries& b, const Placement& place,
               const format::tri::Vertex& origin) {
  renderer::LayerDrawer d;
  d.ImageRotate = o.ImageRotate;
  d.ImageMirror = o.ImageMirror;
  for (float x : {b.Xmin, b.Xmax})
    for (float y : {b.Ymin, b.Ymax}) savePoint(d, place, x - origin.X, y - origin.Y);
  d.CloseArea(true);
  d.rotateArea();
  d.mirrorArea(static_cast<float>(o.PWidth), static_cast<float>(o.PHeight));
  constexpr double slack = 0.05;  // pixels: rounding of the placement, not a visible loss
  bool inside = true;
  for (const renderer::Polygon& pl : d.Areas.Polygon)
    for (const renderer::Point& p : pl.Points)
      inside =
          inside && p.X >= -slack && p.X <= o.PWidth + slack && p.Y >= -slack && p.Y <= o.PHeight + slack;
  if (inside) return Error();
  const double w = static_cast<double>(b.Xmax) - b.Xmin, depth = static_cast<double>(b.Ymax) - b.Ymin;
  const double xp = 0.001 * o.XRes, yp = 0.001 * o.YRes;
  return Error("the model (" + mlog::ToText(w) + " x " + mlog::ToText(depth) +
               " mm) does not fit on the display (" + mlog::ToText(o.PWidth * xp) + " x " +
               mlog::ToText(o.PHeight * yp) + " mm, " + std::to_string(o.PWidth) + " x " +
               std::to_string(o.PHeight) + " pixels): part of it would lie outside the layer image" +
               (o.AutoCenter == 1 || o.AutoCenter == 2 ? " where it is placed" : ""));
}

// The settings and the model's bounds checked (the model's own bounds when the options hold none),
// the bounds lifted to zero and offset as the options ask, and the layer count stored. Returns why
// the model cannot be sliced.
Error prepareBounds(const format::Options& o, format::Results& r, const model::Model& model,
                    const char* module) {
  if (Error e = checkSettings(o)) return e;
  if (!r.Boundry || !(r.Boundry->Zmin < r.Boundry->Zmax)) {
    mlog::Add(module, mlog::Level::Notice, "Boundry backward compatibility being used.");
    r.Boundry = std::make_shared<base::Boundries>(model.Bounds);
  }
  base::Boundries& b = *r.Boundry;
  if (Error e = format::CheckBounds(b)) return e;
  // The sentinels of a model in which nothing could be measured.
  if (b.Zmin > b.Zmax) return Error("the model has no measurable triangle: " + o.File);
  if (o.SliceFromZero)
    mlog::Add(module, mlog::Level::Notice, "Slicing file from zero not from minimum Z height.");
  b = format::LayerBounds(o, b);
  auto count = format::LayerCountFor(b, o.Thickness);
  if (!count.ok()) return count.err;
  if (Error e = format::CheckModelSize(b, o.Thickness)) return e;
  r.LayerCount = count.value;
  return Error();
}

// SliceRender's steps; false for a kill or a failure (recorded in the workers).
bool sliceModel(Slicer& job, const char* module) {
  const format::Options& o = job.Options;
  format::Results& r = job.Results;
  Workers& workers = job.Crew;
  tri::Tris& tris = job.Model.Triangles;
  if (Error e = prepareBounds(o, r, job.Model, module)) {
    failJob(workers, module, e.message());
    return false;
  }
  if (job.Control.KillKey.load()) return false;
  const base::Boundries& b = *r.Boundry;
  const double T = o.Thickness;

  // Cut near 0 (see cuttingOrigin); the placement maps the moved model where the model itself goes.
  const tri::Vertex origin{cuttingOrigin(b.Xmin, b.Xmax), cuttingOrigin(b.Ymin, b.Ymax),
                           cuttingOrigin(b.Zmin, b.Zmax)};
  const double xp = 0.001 * o.XRes, yp = 0.001 * o.YRes;
  auto moved = [&](std::pair<float, float> offsets) {
    return Placement{static_cast<float>(xp), static_cast<float>(yp),
                     static_cast<float>(offsets.first + origin.X / xp),
                     static_cast<float>(offsets.second - origin.Y / yp)};
  };
  const auto offsets = renderer::OffsetCalcSTL({o.AutoCenter, xp, yp, o.PWidth, o.PHeight, b, o.ImageRotate});
  if (Error e = checkFit(o, b, moved(offsets), origin)) {
    failJob(workers, module, e.message());
    return false;
  }

  Heights heights;
  heights.step = T / 1000;
  heights.first = static_cast<double>(b.Zmin) - origin.Z + T / 2000;
  heights.count = r.LayerCount;
  if (heights.count <= 0) {
    failJob(workers, module,
            "nothing to slice: the model (" + std::to_string(b.Zmax - b.Zmin) +
                " mm above its lowest layer) is thinner than half a layer");
    return false;
  }
  r.XPixelSize = xp;
  r.YPixelSize = yp;
  if (tris.empty()) {
    failJob(workers, module, "the file holds no triangles: " + o.File);
    return false;
  }
  moveMesh(tris, origin);

  mlog::Add(module, mlog::Level::Notice, "Analyzing 3D structures");
  core::trace::Span sorting("sort");
  Error processed = Process(o, r, tris, module);
  sorting.End();
  if (Error e = processed) {
    failJob(workers, module, e.message());
    return false;
  }
  const Placement place = moved({r.XOffset, r.YOffset});
  // The check maps the designed support tips onto its layers before the first one comes.
  if (job.Sinks.Risk) job.Sinks.Risk->Place(RiskPlacement(o, r));

  mlog::Add(module, mlog::Level::Notice, "Rendering Layers");
  const bool ok = renderLayers(job, module, place, heights, origin);
  if (!ok && !workers.Failed()) return false;  // killed: the monitor waits for the workers already started
  workers.Wait();
  return !job.Control.KillKey.load() && !workers.Failed();
}

}  // namespace

void Workers::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->idle.wait(lk, [&] { return state_->running == 0; });
}

void Workers::Reset() {
  std::lock_guard lk(state_->mu);
  state_->failure = Error();
  state_->failed = false;
}

void Workers::Fail(Error e) const {
  recordFailure(*state_, std::move(e));
}

Error Workers::Failure() const {
  std::lock_guard lk(state_->mu);
  return state_->failure;
}

const char* ModuleOf(const std::string& type) {
  if (type == "stl") return "STL";
  if (type == "obj") return "OBJ";
  return "Slicer";
}

void savePoint(renderer::LayerDrawer& drawer, const Placement& p, float x, float y) {
  drawer.AddPoint(x / p.XPixel + p.XOffset, p.YOffset - y / p.YPixel);
}

void segmentDraw(renderer::LayerDrawer& drawer, const Placement& p, const format::point::Points& contour,
                 bool fill) {
  if (contour.size() < 2) return;
  for (const format::point::Point& s : contour) {
    savePoint(drawer, p, s.X1, s.Y1);
    savePoint(drawer, p, s.X2, s.Y2);
  }
  drawer.CloseArea(fill);
}

Error Process(const format::Options& o, format::Results& r, tri::Tris& tris, const char* module) {
  // A triangle with a coordinate that is not a number has no place on any layer; its cut would
  // reach the drawer as a broken vertex. Such triangles are dropped here, reported once.
  const size_t before = tris.size();
  std::erase_if(tris, [](const tri::Tri& t) {
    return t.V0.IsDegenerate() || t.V1.IsDegenerate() || t.V2.IsDegenerate();
  });
  if (tris.size() != before) {
    mlog::Add(module, mlog::Level::Warning, static_cast<int64_t>(before - tris.size()),
              "triangles with coordinates that are not numbers have been left out");
  }
  const uint32_t triCount = static_cast<uint32_t>(tris.size());
  mlog::Add(module, mlog::Level::Notice, "Arrange triangles.");
  format::slice::SortByZ(tris);
  mlog::Add(module, mlog::Level::Notice, "Start removing duplicate triangles.");
  uint32_t cancelled = 0;
  auto kept = format::slice::RemoveDuplicate(tris, &cancelled);
  if (!kept.ok()) return kept.err;
  if (kept.value != triCount) {
    mlog::Add(module, mlog::Level::Error, static_cast<int64_t>(triCount) - static_cast<int64_t>(kept.value),
              "Duplicate Triangles Has Been Removed");
  }
  if (cancelled > 0) {
    mlog::Add(module, mlog::Level::Notice, cancelled,
              "pairs of faces facing each other removed: bodies touching there share them as an inner wall");
  }
  tris.resize(kept.value);
  if (!r.Boundry) return Error("the model's bounds are not known: no placement");
  auto [x, y] = renderer::OffsetCalcSTL(
      {o.AutoCenter, r.XPixelSize, r.YPixelSize, o.PWidth, o.PHeight, *r.Boundry, o.ImageRotate});
  r.XOffset = x;
  r.YOffset = y;
  return Error();
}

std::pair<bool, int64_t> SliceRender(Slicer& job) {
  Workers& workers = job.Crew;
  workers.Wait();  // a model is sliced by one run at a time: never let two runs share its mesh
  workers.Reset();
  const char* module = ModuleOf(job.Options.Type);
  job.Control.Running = true;
  Done done{job.Control, module};
  bool completed = false;
  try {
    completed = sliceModel(job, module);
  } catch (const std::exception& e) {
    failJob(workers, module, e.what());
  } catch (...) {
    failJob(workers, module, "unknown failure");
  }
  if (workers.Failed()) {
    workers.Wait();  // a failed job leaves no worker writing behind it
    completed = false;
  }
  return {completed, job.Results.LayerCount};
}

}  // namespace qv::slicer
