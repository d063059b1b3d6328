// An RGBA colour with 8 bits per channel, used for fill and background colours of layer images.
#pragma once

#include <cstdint>

namespace qv::renderer {

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

}  // namespace qv::renderer
