// Placement of a model on the build area: the pixel offsets that map model millimetres to pixels as
// (x / xPixelSize + XOffset, YOffset − y / yPixelSize).
#pragma once

#include <cstdint>
#include <utility>

#include "base/bounds.h"

namespace qv::renderer {

// What placing a model on a display takes.
struct Placing {
  uint8_t PositionMode = 0;               // the options' AutoCenter (see OffsetCalcSTL)
  double XPixelSize = 0, YPixelSize = 0;  // millimetres per pixel
  int64_t Width = 0, Height = 0;          // the display, in pixels
  base::Boundries Bounds;                 // the model's, in millimetres
  uint8_t Rotate = 0;                     // the options' ImageRotate
};

// PositionMode 2 puts the model's origin at the bottom-left corner, 1 at the image centre, anything
// else centres the model's bounding box. Any non-zero Rotate places the model for the rasterizer's
// quarter turn, so it lands where it would unrotated, turned with the image. Returns (XOffset,
// YOffset). Every model is placed by it, whatever its file format.
std::pair<float, float> OffsetCalcSTL(const Placing& p);

}  // namespace qv::renderer
