/*
 * Loads a model into a flat list of corners with its bounds, and answers two questions about it
 * under any matrix: the box it fills and where a ray first meets it. ReadMesh returns either a
 * mesh or an error text; the other two functions only read the mesh, going through all its
 * triangles on every call.
 */
#include "studio/mesh.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <limits>

#include "model/model.h"

namespace qv::studio {

MeshRead ReadMesh(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return {nullptr, QStringLiteral("%1: no such file").arg(path)};
  // Any ending other than obj, in upper or lower case, is read as STL.
  const bool obj = info.suffix().compare(QLatin1String("obj"), Qt::CaseInsensitive) == 0;
  auto model = model::Read(QFile::encodeName(path).toStdString(), obj ? "obj" : "stl");
  if (!model.ok()) return {nullptr, QString::fromStdString(model.err.message())};
  const auto& tris = model.value.Triangles;
  // An empty mesh is refused because its bounds would stay at the infinities set below.
  if (tris.empty()) return {nullptr, QStringLiteral("%1 holds no triangle").arg(info.fileName())};
  auto mesh = std::make_shared<Mesh>();
  mesh->positions.reserve(tris.size() * 9);
  const float inf = std::numeric_limits<float>::infinity();
  // The bounds start inside out, so that the first corner sets both ends.
  mesh->min = QVector3D(inf, inf, inf);
  mesh->max = QVector3D(-inf, -inf, -inf);
  for (const auto& t : tris) {
    for (const auto* v : {&t.V0, &t.V1, &t.V2}) {
      mesh->positions.insert(mesh->positions.end(), {v->X, v->Y, v->Z});
      const QVector3D p(v->X, v->Y, v->Z);
      for (int k = 0; k < 3; ++k) {
        mesh->min[k] = std::min(mesh->min[k], p[k]);
        mesh->max[k] = std::max(mesh->max[k], p[k]);
      }
    }
  }
  return {std::move(mesh), {}};
}

Box BoundsUnder(const Mesh& mesh, const QMatrix4x4& matrix) {
  const float inf = std::numeric_limits<float>::infinity();
  Box b{{inf, inf, inf}, {-inf, -inf, -inf}};
  const auto& p = mesh.positions;
  for (size_t i = 0; i + 2 < p.size(); i += 3) {
    // Mapping each corner gives the tight box; turning the mesh's own box would give one that is
    // too large. A mesh without corners returns the inverted infinite box.
    const QVector3D v = matrix.map(QVector3D(p[i], p[i + 1], p[i + 2]));
    for (int k = 0; k < 3; ++k) {
      b.min[k] = std::min(b.min[k], v[k]);
      b.max[k] = std::max(b.max[k], v[k]);
    }
  }
  return b;
}

Hit HitMesh(const Mesh& mesh, const QMatrix4x4& matrix, const QVector3D& origin, const QVector3D& direction) {
  bool invertible = false;
  const QMatrix4x4 inverse = matrix.inverted(&invertible);
  // A matrix that flattens the model, such as scale 0, counts as a miss.
  if (!invertible) return {};
  // The ray in the model's own coordinates; t keeps its meaning under the affine map.
  const QVector3D o = inverse.map(origin);
  // The direction takes no translation and is not normalised, so t stays in units of the caller's
  // `direction`.
  const QVector3D d = inverse.mapVector(direction);
  Hit best;
  for (size_t t = 0; t < mesh.triangles(); ++t) {
    const QVector3D a = mesh.corner(t, 0);
    const QVector3D e1 = mesh.corner(t, 1) - a, e2 = mesh.corner(t, 2) - a;
    // Moller-Trumbore, either side of the triangle.
    const QVector3D p = QVector3D::crossProduct(d, e2);
    const float det = QVector3D::dotProduct(e1, p);
    // A determinant near zero means the ray runs parallel to the triangle, or the triangle has no
    // area.
    if (std::fabs(det) < 1e-12f) continue;
    const float inv = 1.0f / det;
    const QVector3D s = o - a;
    const float u = QVector3D::dotProduct(s, p) * inv;
    if (u < 0 || u > 1) continue;
    const QVector3D q = QVector3D::crossProduct(s, e1);
    const float v = QVector3D::dotProduct(d, q) * inv;
    if (v < 0 || u + v > 1) continue;
    const float at = QVector3D::dotProduct(e2, q) * inv;
    if (at >= 0 && (best.t < 0 || at < best.t)) best = {at, t};
  }
  return best;
}

}  // namespace qv::studio
