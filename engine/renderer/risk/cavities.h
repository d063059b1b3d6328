// Cavities: empty space enclosed by material. A cavity that the resin around the model cannot reach
// keeps liquid resin inside (a resin trap: it drips out or cracks the print later); one that opens
// only towards the build plate is sealed by the plate while it prints and pulls against every peel
// (a suction cup). And while a layer prints, the space below it that the layer's material encloses
// is sealed by the film: a cup standing open upwards, a hollow sphere with its hole at the top, any
// shell before its roof is printed (a film-side suction cup, which pulls on each peel with the area
// it is sealed over).
//
// The layers are looked at on a coarser grid: a cell of `cell` × `cell` pixels of one layer is
// material when at least half of its pixels are lit. The empty cells form regions, 6-connected
// (cells sharing a side in a layer, or the same cell in the next layer). The walk goes up the layers
// keeping only the previous layer's empty runs of cells; a region that no longer reaches the current
// layer is complete and is judged then: reaching the side of the display or still open at the top
// layer, it is the vat's resin; reaching down into the first layer and nothing else, a suction cup;
// otherwise a resin trap. A region that reaches the current layer without reaching the side of the
// display is sealed against the film at that layer.
#pragma once

#include <cstddef>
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

// A stretch of layers lowLayer … highLayer while which a cavity was sealed against the film.
struct FilmCup {
  int64_t cells = 0;  // its volume when last sealed
  int64_t lowLayer = 0, highLayer = 0;
  int64_t sealedCells = 0, sealedLayer = 0;  // its largest section against the film, and where
  int32_t lowX = 0, lowY = 0;
};

// The empty cells of one layer on a grid of `columns` × `rows` cells: per grid row, its runs of
// empty cells. Made from a layer's lit runs by the layer's worker (it needs no other layer).
struct EmptyGrid {
  int32_t columns = 0, rows = 0;
  std::vector<Span> runs;          // row after row, left to right
  std::vector<uint32_t> rowStart;  // row gy's runs are [rowStart[gy], rowStart[gy + 1])

  size_t Bytes() const { return runs.capacity() * sizeof(Span) + rowStart.capacity() * sizeof(uint32_t); }
};

// The grid of cells of `cell` × `cell` pixels over a layer of lit.width × lit.height pixels; a cell
// is material when at least half of its pixels are lit. `cell` is clamped to 1 … 256.
EmptyGrid EmptyCellsOf(const LitRuns& lit, int32_t cell);

// The empty space in which a drain drains: the grid coarsened `factor` times (a coarse cell is
// material when at least half of its cells are), then opened across (kx, ky) cells in the layer's
// plane — eroded and dilated by a box of 2 kx + 1 by 2 ky + 1 cells — so that channels, holes and
// gaps narrower than that close and count as material, while wider space keeps its shape. Beyond
// the grid's edge lies the vat, empty.
EmptyGrid DrainCellsOf(const EmptyGrid& fine, int32_t factor, int32_t kx, int32_t ky);

class CavityFinder {
 public:
  // A grid over a width × height display; `cell` is clamped to 1 … 256 pixels. (A finder for a grid
  // that is made elsewhere, such as DrainCellsOf's, takes its columns and rows with a cell of 1.)
  CavityFinder(int32_t width, int32_t height, int32_t cell = 4);

  // The next layer (layers come one after another, the first one resting on the build plate).
  void Add(int64_t layer, const LitRuns& lit);
  // The same with the layer's grid made already (EmptyCellsOf with cell()); a grid of another size
  // is taken as a layer with no material.
  void Add(int64_t layer, const EmptyGrid& grid);
  // The next layer's grid is the same as the last one's: a faster Add of it.
  void Repeat(int64_t layer);
  // After the last layer: what is still open there is open to the vat.
  void Finish();
  // The cavities completed since the last call.
  std::vector<Cavity> Take();
  // Whether film-side suction cups are followed (off unless asked), and those completed since the
  // last call.
  void FollowFilmCups(bool on) { film_ = on; }
  std::vector<FilmCup> TakeFilmCups();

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
    // While not open: the first layer it was sealed against the film at, and its largest section.
    int64_t sealedFrom = 0, sealedCells = 0, sealedLayer = 0;
    void Merge(const Stats& o);
  };

  // The steps of Add: joining the layer's empty runs into regions, gathering their statistics (one
  // slot per region, agg_), judging what is complete or has just opened, and marking where new
  // regions have their floor and what is sealed against the film.
  void uniteRegions(uint32_t P);
  uint32_t slotOf(uint32_t node);
  void gather(int64_t layer, uint32_t P);
  void judge(int64_t layer, uint32_t P);
  void markFloors(int64_t layer, uint32_t P);
  void sealFilm(int64_t layer, uint32_t P);
  static FilmCup filmCupOf(const Stats& s, int64_t highLayer);

  int32_t width_, height_, cell_, gw_, gh_;
  bool first_ = true;
  bool film_ = false;
  std::vector<Run> prev_;
  std::vector<uint32_t> prevRowStart_;
  std::vector<Stats> regions_;  // of the previous layer's runs
  std::vector<Cavity> done_;
  std::vector<FilmCup> filmDone_;
  // Scratch, kept between layers.
  std::vector<Run> cur_;
  std::vector<uint32_t> curRowStart_;
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> slot_;  // per run of either layer: its region's slot, at the region's root
  std::vector<Stats> agg_;      // per slot
  std::vector<uint8_t> state_;  // per slot: filled, reaches this layer, judged
};

}  // namespace qv::renderer::risk
