// Placement of a model on the build area: the pixel offsets that map model millimetres to pixels as
// (x / xPixelSize + XOffset, YOffset − y / yPixelSize).
#pragma once

#include <cstdint>
#include <utility>

#include "renderer/bounds.h"

namespace qv::renderer {

// positionMode is the options' AutoCenter: 2 puts the model's origin at the bottom-left corner,
// 1 at the image centre, anything else centres the model's bounding box (rotate = 1 for a rotated
// image). Returns (XOffset, YOffset).
std::pair<float, float> OffsetCalcSTL(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                      int64_t pHeight, int64_t pWidth, const Boundries& bounds,
                                      uint8_t rotate);
std::pair<float, float> OffsetCalcOBJ(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                      int64_t pHeight, int64_t pWidth, const Boundries& bounds,
                                      uint8_t rotate);

}  // namespace qv::renderer
