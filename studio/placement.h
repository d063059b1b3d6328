// Where a model stands on the plate, and finding room for models: the plate's centre is X = Y = 0,
// X to the right and Y away from the viewer, Z up from the plate, in millimetres.
#pragma once

#include <QMatrix4x4>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QVector3D>
#include <vector>

#include "studio/mesh.h"

namespace qv::studio {

struct Placement {
  double x = 0, y = 0;                                 // where the middle of the model's own bounds stands
  double lift = 0;                                     // height of its lowest point above the plate
  double rotationX = 0, rotationY = 0, rotationZ = 0;  // degrees, turned about Z, then X, then Y
  double scale = 1;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The turn of a placement as a quaternion, and the angles of a quaternion.
QQuaternion Turn(const Placement& p);
void SetTurn(Placement& p, const QQuaternion& q);

// The matrix that places `mesh` as `p` says: scaled and turned about the middle of its bounds, that
// middle moved to (x, y) and the lowest point to the height `lift`.
QMatrix4x4 PlacementMatrix(const Placement& p, const Mesh& mesh);

// A rectangle's centre for a footprint of `size` that keeps `gap` from every rectangle of `taken`:
// the free place nearest the plate's centre where it lies wholly on the plate, else the nearest one
// off the plate. `plate` is the plate's size (its centre at the origin).
QPointF FreeSpot(const QSizeF& size, const std::vector<QRectF>& taken, const QSizeF& plate, double gap);

// Centres for footprints of the given sizes, none overlapping: the largest placed first, each as
// near the plate's centre as room allows.
std::vector<QPointF> Arrange(const std::vector<QSizeF>& sizes, const QSizeF& plate, double gap);

}  // namespace qv::studio
