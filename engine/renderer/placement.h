// Placement of a model on the build area: the pixel offsets that map model millimetres to pixels as
// (x / xPixelSize + XOffset, YOffset − y / yPixelSize).
#pragma once

#include <cstdint>
#include <utility>

#include "renderer/bounds.h"

namespace qv::renderer {

// positionMode is the options' AutoCenter: 2 puts the model's origin at the bottom-left corner,
// 1 at the image centre, anything else centres the model's bounding box. rotate is the options'
// ImageRotate: any non-zero value places the model for the rasterizer's quarter turn, so it lands
// where it would unrotated, turned with the image. Returns (XOffset, YOffset).
std::pair<float, float> OffsetCalcSTL(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                      int64_t pHeight, int64_t pWidth, const Boundries& bounds,
                                      uint8_t rotate);
std::pair<float, float> OffsetCalcOBJ(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                      int64_t pHeight, int64_t pWidth, const Boundries& bounds,
                                      uint8_t rotate);

}  // namespace qv::renderer
