// Contour offset: grows or shrinks one closed contour by a distance in pixels with mitred corners,
// on an integer grid of 1/100000 pixel.
#pragma once

#include <vector>

#include "renderer/point.h"

namespace qv::renderer::poly {

// Offsets the closed contour `pts` (no repeated closing point) by `offset` pixels: outwards for
// solid material (`filled`), inwards for a hole, whichever way the contour runs. Corners are
// mitred, and squared off where the miter would reach beyond twice the distance. Returns the outer
// outlines of what is left: none when the contour vanished, several when a shrink split it.
std::vector<std::vector<Point>> Offset(const std::vector<Point>& pts, bool filled, double offset);

}  // namespace qv::renderer::poly
