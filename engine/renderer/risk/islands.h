// What holds each region of a layer. Each layer's lit runs are joined into regions (8-connected, by
// union-find over the runs) and tested against the runs of the layer below:
//  - islands: material that rests on nothing in the layer below; unless a support is put under it,
//    it cures onto the film or floats away;
//  - weakly held regions: material that rests on the layer below, but on less than a set share of
//    its own pixels (a 20 × 20 mm ledge on a 4 × 4 mm column, a ball on a thin stick): the peel
//    tears it off its hold;
//  - overhangs: new material that reaches farther past the layer below than a layer can grow
//    outward on its own (layer height × tan of the overhang angle): it cures as a flap hanging in
//    the resin (a flat bridge between two posts, a shallow slope).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "renderer/risk/runs.h"

namespace qv::renderer::risk {

// A lit region of one layer: its size and bounding box (pixels [x0, x1) × [y0, y1)).
struct Region {
  int64_t layer = 0;
  int64_t pixels = 0;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A region that rests on the layer below, with what holds it: the lit pixels right below it
// (support) and its pixels beyond the band around the layer below (overhang, within the box
// [ox0, ox1) × [oy0, oy1)).
struct Hold {
  Region region;
  int64_t support = 0;
  int64_t overhang = 0;
  int32_t ox0 = 0, oy0 = 0, ox1 = 0, oy1 = 0;
};

// The findings of one layer.
struct LayerIslands {
  std::vector<Region> islands;  // at least the speck size
  std::vector<Region> specks;   // smaller, resting on nothing
  std::vector<Hold> weak;       // resting on less than the held share of their pixels
  std::vector<Hold> overhangs;  // with at least the overhang size beyond the band
};

// The regions of one layer within its plane: for every span its region, numbered 0, 1, … in the
// order of their first spans, and each region's size and box. It needs nothing of other layers, so
// the layer's worker makes it.
struct PlaneRegions {
  struct Info {
    int64_t pixels = 0;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  std::vector<uint32_t> of;  // per span of the layer's runs
  std::vector<Info> info;    // per region

  size_t Bytes() const { return of.capacity() * sizeof(uint32_t) + info.capacity() * sizeof(Info); }
};
PlaneRegions RegionsOf(const LitRuns& runs);

// How regions are judged. Bands are in pixels along x and along y (the layer height × tan of the
// overhang angle over the pixel pitch); zero bands make every pixel of new material past the layer
// below an overhang.
struct HoldRules {
  int64_t speckPixels = 4;
  double heldPercent = 25;  // weakly held below this share (percent of its pixels); 0: none is
  double bandX = 0, bandY = 0;
  int64_t overhangPixels = INT64_MAX;  // overhangs from this many pixels are reported
};

// A support tip under the model, where the plate's own supports were designed to hold it: a region
// of its layer that comes within `r` pixels of (x, y) is held by design, neither weak nor an
// overhang.
struct TipPoint {
  double x = 0, y = 0, r = 0;
};

// Walks the layers in order, keeping only the previous layer's runs and regions.
//
// A region resting on nothing is an island when it has at least `speckPixels` pixels and a speck
// otherwise. A speck is too small to hold what grows on it, so a region that rests only on specks
// (or on what grew from them while it stayed below the speck size) is not supported either: the
// tip of a cone pointing down is reported as an island at the first layer where it reaches the
// speck size, after a speck at its very tip, not lost because its tip was small. A small region
// that grows on a speck continues it and is not counted again.
//
// A region with firm support (some of it rests on material that is neither a speck nor grew from
// one) is weakly held when its support is less than heldPercent of its pixels (regions smaller than
// the speck size are left alone), and an overhang when at least overhangPixels of its pixels lie
// past the band around the layer below.
class IslandFinder {
 public:
  explicit IslandFinder(int64_t speckPixels = 4) { rules_.speckPixels = speckPixels; }
  explicit IslandFinder(const HoldRules& rules) : rules_(rules) {}

  // What `layer` starts. The first layer given rests on the build plate. `regions` are
  // RegionsOf(runs); `tips` the support tips that hold the layer by design.
  LayerIslands Add(int64_t layer, LitRuns runs);
  LayerIslands Add(int64_t layer, LitRuns runs, PlaneRegions regions, std::span<const TipPoint> tips = {});
  // Whether `runs` repeats the last layer given pixel for pixel (and that one was checked): such a
  // layer starts nothing, and the finder needs nothing of it.
  bool Repeats(const LitRuns& runs) const { return checkNext_ && runs == prev_; }
  // The layer before the next one is unknown (it was never drawn): the next layer is not checked.
  void Gap();
  // Bytes held between layers.
  size_t Bytes() const {
    return prev_.Bytes() + prevRegions_.Bytes() + weak_.capacity() + support_.capacity() * sizeof(Support) +
           fresh_.capacity() * sizeof(Fresh);
  }

 private:
  struct Support {
    int64_t pixels = 0;
    uint8_t kind = 0;  // none, on specks only, firm
    bool designed = false;
    int64_t overhang = 0;
    int32_t ox0 = 0, oy0 = 0, ox1 = 0, oy1 = 0;
  };
  // New material of a row: pixels [x0, x1) of row y, not lit in the layer below, of region `region`.
  struct Fresh {
    int32_t y = 0, x0 = 0, x1 = 0;
    uint32_t region = 0;
  };
  void supportOf(const LitRuns& runs, const PlaneRegions& regions);
  void overhangsOf();
  int64_t pastBand(int32_t y, int32_t x0, int32_t x1, int32_t& lo, int32_t& hi);
  void heldByTips(const LitRuns& runs, const PlaneRegions& regions, std::span<const TipPoint> tips);

  HoldRules rules_;
  bool checkNext_ = false;      // false for the first layer and after a gap
  LitRuns prev_;                // the previous layer
  PlaneRegions prevRegions_;    // its regions
  std::vector<uint8_t> weak_;   // per region of prev_: a speck or what grows on one
  std::vector<int32_t> reach_;  // per row offset from the layer below: how far its band reaches along x
  // Scratch, kept between layers.
  std::vector<Support> support_;
  std::vector<Fresh> fresh_;
  std::vector<Span> left_, next_;
};

}  // namespace qv::renderer::risk
