// A small drawing surface for whole-layer images made of simple shapes: an RGBA image of the layer
// size with the layer canvas on it (anti-aliased, composited, round caps and joins) and a pen colour.
// The infill pass draws its hexagon lattice with it.
#pragma once

#include <cstdint>
#include <memory>

#include "renderer/canvas.h"
#include "renderer/color.h"
#include "renderer/image/image.h"

namespace qv::renderer::blackout {

struct Image {
  std::unique_ptr<Canvas> canvas;  // draws on Dest
  image::Image Dest;               // RGBA, 8 bits per channel, rectangle at (0, 0)

  // Sets the line width to `size` and strokes (x0, y0) → (x1, y1) in the pen colour; the path is
  // empty afterwards. Coordinates are pixels, x to the right, y downwards.
  void Line(double size, double x0, double y0, double x1, double y1);
};

// A width × height image with every pixel set to `blank` (replaced, not blended); the fill and
// stroke colour is `fill` with alpha 255, the line width 0. Sizes below 1 give an empty image on
// which Line draws nothing.
Image NewColor(int64_t width, int64_t height, RGBA fill, RGBA blank);

}  // namespace qv::renderer::blackout
