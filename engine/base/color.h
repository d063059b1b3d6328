// An RGBA colour with 8 bits per channel: the fill and background colours of layer images, from the
// resin profile to the rasterizer.
#pragma once

#include <cstdint>

namespace qv::base {

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

}  // namespace qv::base
