// The triangles of one model as the application holds them: read by the slicing job's own reader,
// shared (read-only) by the plate's records, their undo history and the 3D view.
#pragma once

#include <QMatrix4x4>
#include <QMetaType>
#include <QString>
#include <QVector3D>
#include <memory>
#include <vector>

namespace qv::studio {

struct Mesh {
  std::vector<float> positions;  // nine floats per triangle: its three corners
  QVector3D min, max;            // the bounds of the corners

  size_t triangles() const { return positions.size() / 9; }
  QVector3D centre() const { return (min + max) * 0.5f; }
  QVector3D corner(size_t triangle, int k) const {
    const float* p = &positions[triangle * 9 + size_t(k) * 3];
    return {p[0], p[1], p[2]};
  }
};
using MeshPtr = std::shared_ptr<const Mesh>;

struct MeshRead {
  MeshPtr mesh;
  QString error;  // why there is no mesh, in the reader's words
};

// Reads an STL or OBJ file (by its ending) with the slicing job's reader: what the job would refuse
// is refused here in the same words.
MeshRead ReadMesh(const QString& path);

// Bounds of the mesh's corners under `matrix`.
struct Box {
  QVector3D min, max;
  QVector3D size() const { return max - min; }
};
Box BoundsUnder(const Mesh& mesh, const QMatrix4x4& matrix);

// Where the ray origin + t × direction first meets the mesh placed by `matrix`: the smallest t ≥ 0
// and the triangle hit, or t = −1.
struct Hit {
  double t = -1;
  size_t triangle = 0;
};
Hit HitMesh(const Mesh& mesh, const QMatrix4x4& matrix, const QVector3D& origin, const QVector3D& direction);

}  // namespace qv::studio

Q_DECLARE_METATYPE(qv::studio::MeshPtr)
