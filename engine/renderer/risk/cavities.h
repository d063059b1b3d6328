// Cavities: empty space enclosed by material. A cavity that the resin around the model cannot reach
// keeps liquid resin inside (a resin trap: it drips out or cracks the print later); one that opens
// only towards the build plate is sealed by the plate while it prints and pulls against every peel
// (a suction cup).
//
// The layers are looked at on a coarser grid: a cell of `cell` × `cell` pixels of one layer is
// material when at least half of its pixels are lit. The empty cells form regions, 6-connected
// (cells sharing a side in a layer, or the same cell in the next layer). The walk goes up the layers
// keeping only the previous layer's empty runs of cells; a region that no longer reaches the current
// layer is complete and is judged then: reaching the side of the display or still open at the top
// layer, it is the vat's resin; reaching down into the first layer and nothing else, a suction cup;
// otherwise a resin trap.
#pragma once

#include <cstdint>
#include <vector>

#include "renderer/risk/runs.h"

namespace qv::renderer::risk {

struct Cavity {
  bool sealed = true;  // a resin trap; false: a suction cup, open only through the first layer
  int64_t cells = 0;   // grid cells: cell × cell pixels by one layer each
  int64_t lowLayer = 0, highLayer = 0;
  int32_t lowX = 0, lowY = 0;    // a cell of the lowest layer, near the middle of the cavity's floor
  int32_t highX = 0, highY = 0;  // a cell of the highest layer, in the middle of its longest run
};

class CavityFinder {
 public:
  // A grid over a width × height display; `cell` is clamped to 1 … 256 pixels.
  CavityFinder(int32_t width, int32_t height, int32_t cell = 4);

  // The next layer (layers come one after another, the first one resting on the build plate).
  void Add(int64_t layer, const LitRuns& lit);
  // After the last layer: what is still open there is open to the vat.
  void Finish();
  // The cavities completed since the last call.
  std::vector<Cavity> Take();

  int32_t cell() const { return cell_; }
  int32_t columns() const { return gw_; }
  int32_t rows() const { return gh_; }
  // Bytes held between layers.
  size_t Bytes() const;

 private:
  struct Run {
    int32_t x0 = 0, x1 = 0;  // cells [x0, x1) of one grid row
    uint32_t id = 0;         // the region (an index into regions_) for the previous layer's runs
  };
  struct Stats {
    int64_t cells = 0;
    int64_t lowLayer = 0, highLayer = 0;
    int64_t floorCells = 0;  // cells of the lowest layer
    int32_t lowX = 0, lowY = 0;
    int32_t highX = 0, highY = 0;
    int32_t topRun = 0;  // the longest run of cells of the highest layer
    bool open = false;   // reaches the side of the display
    bool plate = false;  // reaches into the first layer
    void Merge(const Stats& o);
  };

  // The empty cell runs of one layer into runs/rowStart (one row of the grid after another).
  void emptyCells(const LitRuns& lit, std::vector<Run>& runs, std::vector<uint32_t>& rowStart);
  // The steps of Add: joining the layer's empty runs into regions, and marking where new regions
  // have their floor (agg: each region's statistics at its root).
  void uniteRegions(uint32_t P);
  void markFloors(int64_t layer, uint32_t P, std::vector<Stats>& agg);

  int32_t width_, height_, cell_, gw_, gh_;
  bool first_ = true;
  std::vector<Run> prev_;
  std::vector<uint32_t> prevRowStart_;
  std::vector<Stats> regions_;  // of the previous layer's runs
  std::vector<Cavity> done_;
  // Scratch, kept between layers.
  std::vector<Run> cur_;
  std::vector<uint32_t> curRowStart_;
  std::vector<std::pair<int32_t, int32_t>> events_;
  std::vector<Span> solid_;
  std::vector<uint32_t> parent_;
};

}  // namespace qv::renderer::risk
