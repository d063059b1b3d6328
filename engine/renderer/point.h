// A vertex of a layer contour, in pixels (x to the right, y downwards, origin at the top left).
#pragma once

namespace qv::renderer {

struct Point {
  float X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace qv::renderer
