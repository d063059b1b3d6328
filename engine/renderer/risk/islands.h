// Islands: material of a layer that rests on nothing in the layer below. Unless a support is put under
// it, such a region cures onto the film or floats away. Each layer's lit runs are joined into
// regions (8-connected, by union-find over the runs) and tested against the runs of the layer below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/risk/runs.h"

namespace qv::renderer::risk {

// A lit region of one layer: its size and bounding box (pixels [x0, x1) × [y0, y1)).
struct Region {
  int64_t layer = 0;
  int64_t pixels = 0;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The regions of one layer that start something unsupported.
struct LayerIslands {
  std::vector<Region> islands;  // at least the speck size
  std::vector<Region> specks;   // smaller, resting on nothing
};

// Walks the layers in order, keeping only the previous layer's runs.
//
// A region resting on nothing is an island when it has at least `speckPixels` pixels and a speck
// otherwise. A speck is too small to hold what grows on it, so a region that rests only on specks
// (or on what grew from them while it stayed below the speck size) is not supported either: the
// tip of a cone pointing down is reported as an island at the first layer where it reaches the
// speck size, after a speck at its very tip, not lost because its tip was small.
class IslandFinder {
 public:
  explicit IslandFinder(int64_t speckPixels = 4) : speckPixels_(speckPixels) {}

  // The islands and specks that `layer` starts. The first layer given rests on the build plate.
  LayerIslands Add(int64_t layer, LitRuns runs);
  // The layer before the next one is unknown (it was never drawn): the next layer is not checked.
  void Gap();
  // Bytes held between layers.
  size_t Bytes() const {
    return prev_.Bytes() + weak_.capacity() + parent_.capacity() * sizeof(uint32_t) + support_.capacity();
  }

 private:
  int64_t speckPixels_;
  bool checkNext_ = false;     // false for the first layer and after a gap
  LitRuns prev_;               // the previous layer
  std::vector<uint8_t> weak_;  // per span of prev_: part of a speck or of what grows on one
  // Scratch, kept between layers.
  std::vector<uint32_t> parent_;
  std::vector<uint8_t> support_;
};

}  // namespace qv::renderer::risk
