#include "renderer/poly/poly.h"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qv::renderer::poly {

namespace {
constexpr double kScale = 100000;  // grid steps per pixel
constexpr float kFar = 1e12f;      // pixels; keeps grid coordinates well inside Clipper's range

// X × 100000 in 32-bit float, truncated toward zero.
ClipperLib::cInt toGrid(float v) {
  return static_cast<ClipperLib::cInt>(std::clamp(v, -kFar, kFar) * 100000.0f);
}
}  // namespace

std::vector<std::vector<Point>> Offset(const std::vector<Point>& pts, bool filled, double offset) {
  ClipperLib::ClipperOffset co(2.0, 0.25);
  ClipperLib::Path path;
  path.reserve(pts.size());
  for (const Point& p : pts)
    if (std::isfinite(p.X) && std::isfinite(p.Y))
      path.emplace_back(toGrid(p.X), toGrid(p.Y));  // drop broken vertices
  ClipperLib::Paths out;
  try {
    co.AddPath(path, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
    co.Execute(out, filled ? offset * kScale : -(offset * kScale));
  } catch (const std::exception&) {
    return {};  // Clipper refuses the input: nothing is left of the contour
  }

  std::vector<std::vector<Point>> result;
  for (const auto& p : out) {
    if (!ClipperLib::Orientation(p)) continue;  // an enclosed hole: the outline around it covers it
    std::vector<Point> c;
    c.reserve(p.size());
    for (const auto& q : p)
      c.push_back({static_cast<float>(q.X) / 100000.0f, static_cast<float>(q.Y) / 100000.0f});
    result.push_back(std::move(c));
  }
  return result;
}

}  // namespace qv::renderer::poly
