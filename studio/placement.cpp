/*
 * Turns a placement into a matrix and searches for free places on the plate. PlacementMatrix
 * measures the turned and scaled mesh to stand it at the right height; Arrange calls FreeSpot once
 * per footprint, adding each result to the occupied rectangles that the next search must avoid.
 */
#include "studio/placement.h"

#include <QQuaternion>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::studio {

QQuaternion Turn(const Placement& p) {
  return QQuaternion::fromEulerAngles(float(p.rotationX), float(p.rotationY), float(p.rotationZ));
}

void SetTurn(Placement& p, const QQuaternion& q) {
  const QVector3D angles = q.normalized().toEulerAngles();
  // Angles within a hair of a whole or half degree are taken as that: a face laid flat reads 90°,
  // not 89.99999°.
  auto tidy = [](float a) {
    // Rounds to half degrees: 89.9999 gives 90 and is within 0.001, so 90 is taken; 44.7 would
    // give 44.5 and stays as it is.
    const double r = std::round(double(a) * 2) / 2;
    // −0.0 compares equal to 0.0, so a negative zero becomes a plain one.
    return std::fabs(r - a) < 1e-3 ? (r == -0.0 ? 0.0 : r) : double(a);
  };
  p.rotationX = tidy(angles.x());
  p.rotationY = tidy(angles.y());
  p.rotationZ = tidy(angles.z());
}

QMatrix4x4 PlacementMatrix(const Placement& p, const Mesh& mesh) {
  QMatrix4x4 shape;
  // Each call multiplies on the right, so a corner is first moved to the centre, then scaled, then
  // turned.
  shape.rotate(Turn(p));
  shape.scale(float(p.scale));
  shape.translate(-mesh.centre());
  const Box b = BoundsUnder(mesh, shape);
  QMatrix4x4 m;
  // The lowest point is known only after the turn. A 20 mm cube reaches down to −10, so with a
  // lift of 5 it is raised by 15.
  m.translate(float(p.x), float(p.y), float(p.lift) - b.min.z());
  return m * shape;
}

namespace {

bool clear(const QRectF& r, const std::vector<QRectF>& taken, double gap) {
  // Only one of the two rectangles is grown, so the gap counts once; edges that just touch do not
  // intersect, and a distance of exactly `gap` is free.
  const QRectF grown = r.adjusted(-gap, -gap, gap, gap);
  return std::none_of(taken.begin(), taken.end(), [&](const QRectF& t) { return grown.intersects(t); });
}

}  // namespace

QPointF FreeSpot(const QSizeF& size, const std::vector<QRectF>& taken, const QSizeF& plate, double gap) {
  // Candidates on a grid over three plates' width and height, nearest the centre first. The step
  // follows the plate so that the search stays a few ten thousand places.
  const double step = std::max(0.5, std::max(plate.width(), plate.height()) / 160.0);
  const int nx = int(std::ceil(1.5 * plate.width() / step)), ny = int(std::ceil(1.5 * plate.height() / step));
  struct Candidate {
    double x, y, distance;
    bool onPlate;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(size_t(2 * nx + 1) * size_t(2 * ny + 1));
  for (int i = -nx; i <= nx; ++i) {
    for (int j = -ny; j <= ny; ++j) {
      const double x = i * step, y = j * step;
      // The slack lets a footprint exactly as wide as the plate count as on it despite rounding.
      const bool on = std::fabs(x) + size.width() / 2 <= plate.width() / 2 + 1e-9 &&
                      std::fabs(y) + size.height() / 2 <= plate.height() / 2 + 1e-9;
      candidates.push_back({x, y, std::hypot(x, y), on});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.onPlate != b.onPlate ? a.onPlate : a.distance < b.distance;
  });
  for (const Candidate& c : candidates) {
    const QRectF r(c.x - size.width() / 2, c.y - size.height() / 2, size.width(), size.height());
    if (clear(r, taken, gap)) return {c.x, c.y};
  }
  // Nothing free within three plates: beside everything, to the right.
  double right = plate.width() / 2;
  for (const QRectF& t : taken) right = std::max(right, t.right());
  return {right + gap + size.width() / 2, 0};
}

std::vector<QPointF> Arrange(const std::vector<QSizeF>& sizes, const QSizeF& plate, double gap) {
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Equal areas keep the order given. Only the indices are sorted, so the centres come back in the
  // order of `sizes`.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return sizes[a].width() * sizes[a].height() > sizes[b].width() * sizes[b].height();
  });
  std::vector<QPointF> centres(sizes.size());
  std::vector<QRectF> taken;
  for (size_t i : order) {
    const QPointF c = FreeSpot(sizes[i], taken, plate, gap);
    centres[i] = c;
    taken.emplace_back(c.x() - sizes[i].width() / 2, c.y() - sizes[i].height() / 2, sizes[i].width(),
                       sizes[i].height());
  }
  return centres;
}

}  // namespace qv::studio
