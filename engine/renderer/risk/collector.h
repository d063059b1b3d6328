// The print-risk collector of one slicing job. Layer workers finish in any order; each hands over
// its layer's lit runs and, on its own thread, makes what needs no other layer (the layer's regions,
// its cavity grids, its lit area); the collector then looks at the layers in layer order: what holds
// each region against the layer below, cavities on the coarse grids. It keeps only what it must: the
// previous layer's runs (and grid runs), and the layers that arrived before a layer still being
// drawn or looked at.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "renderer/image/image.h"
#include "renderer/png/png.h"
#include "renderer/risk/cavities.h"
#include "renderer/risk/islands.h"
#include "renderer/risk/report.h"
#include "renderer/risk/runs.h"

namespace qv::renderer::risk {

// Where a support tip of the plate's own supports touches the model (model millimetres: x, y, and z
// of the contact), and the radius of its contact. The regions it holds are held by design.
struct Tip {
  double x = 0, y = 0, z = 0;
  double radius = 0.2;
};

struct CollectorOptions {
  int32_t width = 0, height = 0;  // the layer images' size in pixels
  int64_t firstLayer = 1;         // the first layer handed over; it rests on the build plate
  int64_t speckPixels = 4;        // unsupported regions smaller than this are specks
  int32_t cellPixels = 4;         // the cavity grid's cell side in pixels
  uint8_t litLevel = HalfLit;     // pixels whose brightest channel reaches this are material (LitLevelOf)
  // The geometry of a layer: pixel pitch and layer height in millimetres.
  double pixelXMM = 0.05, pixelYMM = 0.05, layerMM = 0.05;
  // Regions resting on less than this share of their area are weakly held (0: none is).
  double heldSharePct = 25;
  // New material may reach layerMM × tan(overhangAngleDeg) past the layer below (the angle counted
  // from the vertical); a region with at least overhangMM2 beyond that is an overhang.
  double overhangAngleDeg = 75;
  double overhangMM2 = 1;
  // An opening drains a film-side cup from this width on; narrower channels and holes seal it.
  // 0: any opening drains.
  double drainMM = 1;
  // The plate's designed support tips (none: no supports of ours); mapped onto layers by Place.
  std::vector<Tip> tips;
  // Layers that arrived before a gap was filled are held up to these bounds; beyond them the
  // missing layer is given up (looked at as empty, the report marked incomplete).
  size_t maxWaitingLayers = 256;
  size_t maxWaitingBytes = size_t{512} << 20;
  // While layers are being looked at, a worker handing over a layer that is not the next one waits
  // while the layers queued hold more than this: the check then keeps pace instead of piling up.
  size_t maxQueuedBytes = size_t{48} << 20;
};

// How the collector judges what holds a region (speck size, held share, the overhang band in pixels
// and the overhang size): also for a reader that looks at a layer and the one below on its own.
HoldRules HoldRulesOf(const CollectorOptions& o);

class Collector {
 public:
  explicit Collector(CollectorOptions o);

  // Layer `layer`'s lit runs, from any thread and in any order. A layer handed over twice, or after
  // it was given up, is ignored.
  void Add(int64_t layer, LitRuns runs);
  // Layer `layer` as the printer gets it: its finished image, read for lit runs. With `known`, the
  // pixels the writer knows to be of one colour (see png::UniformRows) are not read when that colour
  // is unlit. An image that cannot be read makes the layer missing. Never throws.
  void AddImage(int64_t layer, const image::Image& img, const png::UniformRows* known = nullptr);
  // The same with a reader that has read some rows already (see Reader); it reads the rest now.
  void AddRead(int64_t layer, LitRowReader& reader) noexcept;
  // Layer `layer` held as colour runs (a layer the pipeline has as runs, see png::RunImage), read for
  // its lit runs. Never throws.
  void AddRuns(int64_t layer, const png::RunImage& runs) noexcept;
  // A reader for AddRead of a finished layer image, `known` as for AddImage, pixels lit from `level`.
  // With `window`, img holds that window of the layer (see png::Window).
  // With `rows`, img holds no pixels and the rows come from there (see LitRowReader).
  static LitRowReader Reader(const image::Image& img, const png::UniformRows* known,
                             const png::Window* window = nullptr, uint8_t level = HalfLit,
                             png::RowSource* rows = nullptr);
  // Whether a pixel of this colour is material for this job (see CollectorOptions::litLevel).
  bool Lit(RGBA c) const { return risk::Lit(c, o_.litLevel); }
  uint8_t LitLevel() const { return o_.litLevel; }
  // Maps the designed support tips onto layers and pixels once the slicer has placed the model;
  // until then (or without it) no region is held by design. Call it before the layers come.
  void Place(const Placement& placement);
  // Layer `layer` has no image (drawing it failed): it is looked at as empty, and the report says so.
  void Missing(int64_t layer);
  // After the last layer (every worker done): layers up to lastLayer that never came are missing.
  // Converts pixels and cells to millimetres with the placement.
  Report Finish(int64_t lastLayer, const Placement& placement);

  // Bytes held now (waiting layers, the previous layer, the grid's runs): what the job pays.
  size_t Bytes() const;
  // The most bytes and layers held at once so far.
  size_t PeakBytes() const;
  size_t PeakWaitingLayers() const;

 private:
  // A layer ready to be looked at: what its worker made of it.
  struct Prepared {
    LitRuns runs;
    PlaneRegions regions;
    EmptyGrid cells, drain;
    int64_t pixels = 0;
    uint64_t digest = 0;
    bool made = true;  // false: only the runs (a repeat of the layer below, or early), see look
    size_t Bytes() const { return runs.Bytes() + regions.Bytes() + cells.Bytes() + drain.Bytes(); }
  };
  // The tips of each layer, in pixels.
  using TipTable = std::map<int64_t, std::vector<TipPoint>>;

  Prepared prepare(LitRuns runs) const;
  void deliver(int64_t layer, std::optional<Prepared> layerData);
  void drainLocked(std::unique_lock<std::mutex>& lk, int64_t through);
  void look(int64_t layer, std::optional<Prepared> layerData, const TipTable* tips);
  void keep(int64_t layer, const LayerIslands& found);
  void collectCavities();
  size_t heldLocked() const;
  IslandList islandsOf(const std::vector<Region>& list, int64_t count, const std::vector<int64_t>& layers,
                       const Placement& pl) const;
  HoldList holdsOf(const std::vector<Hold>& list, int64_t count, const std::vector<int64_t>& layers,
                   bool overhang, const Placement& pl) const;
  FilmCupList filmCupsOf(const Placement& pl) const;

  const CollectorOptions o_;
  int32_t drainFactor_ = 1;  // the film-side cups' grid: fine cells per side of its cells
  int32_t drainKX_ = 0, drainKY_ = 0;
  mutable std::mutex mu_;
  std::condition_variable idle_, room_;
  std::shared_ptr<const TipTable> tips_;
  std::map<int64_t, uint64_t> digests_;  // of the layers handed over and not yet looked at, and the last few
  bool draining_ = false;
  bool finished_ = false;
  int64_t next_;  // the next layer to look at (every layer below it is taken)
  std::map<int64_t, std::optional<Prepared>> waiting_;
  size_t waitingBytes_ = 0;
  size_t lookingBytes_ = 0;  // the layer being looked at
  size_t finderBytes_ = 0;   // what the finders keep between layers
  size_t peakBytes_ = 0, peakWaiting_ = 0;
  int64_t givenUp_ = 0;  // gaps not waited for any longer

  // Touched only by the thread that drains, one at a time.
  IslandFinder islands_;
  CavityFinder cavities_, films_;
  std::vector<Region> islandList_, speckList_;
  int64_t islandCount_ = 0, speckCount_ = 0;
  std::vector<int64_t> islandLayers_, speckLayers_;
  std::vector<Hold> weakList_, overhangList_;  // the first weakly held ones; the largest overhangs
  int64_t weakCount_ = 0, overhangCount_ = 0;
  std::vector<int64_t> weakLayers_, overhangLayers_;
  std::vector<Cavity> traps_, cups_;  // the largest ones
  int64_t trapCount_ = 0, cupCount_ = 0, trapCells_ = 0, cupCells_ = 0;
  std::vector<FilmCup> filmCups_;  // the largest ones
  int64_t filmCount_ = 0, filmCells_ = 0;
  std::vector<int64_t> litPixels_;  // per layer from firstLayer
  std::vector<int64_t> missing_;
  int64_t missingCount_ = 0;
  std::string broken_;     // set when looking at a layer failed; nothing more is looked at
  bool lastSeen_ = false;  // the last layer looked at was drawn
  uint64_t lastDigest_ = 0;
  int64_t lastPixels_ = 0;
};

// The look at one finished layer, as the layer pipeline hands it over: made before the layer is
// written, offered the rows its writer reads (in increasing order, so that both go over the layer's
// memory once while it is in the cache), and done once the layer is written, when it reads whatever
// rows were not offered and hands the layer to the collector. With `window`, img holds that window
// of the layer and every pixel outside it is the known colour; `known` as for Collector::AddImage. No
// collector: nothing is looked at. The check never changes the layer nor fails it.
class LayerLook {
 public:
  // With `rows`, img holds no pixels and its rows come from there (a layer drawn in bands).
  LayerLook(Collector* risk, int64_t layer, const image::Image& img, const png::UniformRows* known,
            const png::Window* window = nullptr, png::RowSource* rows = nullptr);
  LayerLook(const LayerLook&) = delete;
  LayerLook& operator=(const LayerLook&) = delete;

  // The rows to offer, or none when the layer is not read row by row.
  const std::function<void(int64_t y)>* RowRead() const { return reader_ ? &rowRead_ : nullptr; }
  // Hands the layer over (once; the image must be unchanged until then). Never throws.
  void Done() noexcept;

 private:
  Collector* risk_;
  int64_t layer_;
  const image::Image& img_;
  const png::UniformRows* known_;
  const png::Window* window_;
  png::RowSource* rows_;
  std::optional<LitRowReader> reader_;
  std::function<void(int64_t)> rowRead_;
  bool done_ = false;
};

}  // namespace qv::renderer::risk
