// The colour of layer images. The rasterizer and its steps name the shared RGBA colour record as
// their own.
#pragma once

#include "base/color.h"

namespace qv::renderer {

using base::RGBA;

}  // namespace qv::renderer
