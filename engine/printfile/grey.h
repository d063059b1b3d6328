// A finished layer as a printer's file holds it: one grey value per pixel, read row by row as runs of
// equal values. The printer files (GOO, SL1) are written from these runs, so a layer that is mostly
// one colour costs its runs, not its pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"
#include "renderer/color.h"
#include "renderer/image/image.h"
#include "renderer/png/png.h"

namespace qv::printfile {

// The grey value a printer exposes for a pixel of this colour: its brightest channel (white on black
// layers are grey already; a tinted fill exposes as bright as its strongest channel).
inline uint8_t Grey(renderer::RGBA c) {
  const uint8_t rg = c.R > c.G ? c.R : c.G;
  return rg > c.B ? rg : c.B;
}

// Columns up to `End` (exclusive) of one row hold `Value`; the run before ends where this one starts.
struct GreyRun {
  uint32_t End = 0;
  uint8_t Value = 0;
  friend bool operator==(const GreyRun&, const GreyRun&) = default;
};

// The pixels of one layer: `Pixels` holds part or all of it, and every other pixel is `Blank`.
struct LayerPixels {
  const renderer::image::Image* Pixels = nullptr;  // any pixel kind; none: the whole layer is Blank
  int64_t Width = 0, Height = 0;                   // the layer's size
  int64_t X = 0, Y = 0;                            // where Pixels' pixel (0, 0) lies in the layer
  renderer::RGBA Blank;                            // the colour of every pixel outside Pixels
  // Rows and columns the writer knows to hold one colour (see png::UniformRows); they are not read.
  const renderer::png::UniformRows* Uniform = nullptr;
};

// Calls `row` for every row of the layer, top to bottom, with the row's runs: left to right, covering
// columns 0 to Width, two runs side by side of different values. Fails (calling nothing) when the
// layer's size is not 1 … 2^31 − 1 a side or the held pixels do not lie inside the layer.
using RowSink = std::function<void(int64_t y, std::span<const GreyRun> runs)>;
Error ForEachGreyRow(const LayerPixels& layer, const RowSink& row);

// The same for a layer given as runs of colours (see png::RunImage).
Error ForEachGreyRow(const renderer::png::RunImage& layer, const RowSink& row);

// The runs of one row of grey values (helper for tests and small images).
std::vector<GreyRun> RunsOfRow(std::span<const uint8_t> grey);

}  // namespace qv::printfile
