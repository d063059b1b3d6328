#include "studio/modelgeometry.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <cmath>
#include <limits>

#include "model/model.h"

namespace qv::studio {

ModelGeometry::ModelGeometry(Qt3DCore::QNode* parent) : Qt3DRender::QGeometry(parent) {}

ModelGeometry::~ModelGeometry() = default;

ModelGeometry::Mesh ModelGeometry::read(const QString& path) {
  // The slicing job's own reader: what it refuses (a truncated or damaged file, a header that
  // announces more triangles than the file holds) is refused here in the same words.
  const QFileInfo info(path);
  if (!info.exists()) return {{}, QStringLiteral("%1: no such file").arg(path)};
  const bool obj = info.suffix().compare(QLatin1String("obj"), Qt::CaseInsensitive) == 0;
  auto model = model::Read(QFile::encodeName(path).toStdString(), obj ? "obj" : "stl");
  Mesh mesh;
  if (!model.ok()) {
    mesh.error = QString::fromStdString(model.err.message());
    return mesh;
  }
  const auto& tris = model.value.Triangles;
  if (tris.empty()) {
    mesh.error = QStringLiteral("%1 holds no triangle").arg(info.fileName());
    return mesh;
  }
  mesh.positions.reserve(tris.size() * 9);
  for (const auto& t : tris) {
    for (const auto* v : {&t.V0, &t.V1, &t.V2})
      mesh.positions.insert(mesh.positions.end(), {v->X, v->Y, v->Z});
  }
  return mesh;
}

void ModelGeometry::setSource(const QUrl& source) {
  if (source == source_) return;
  source_ = source;
  emit sourceChanged();
  const quint64 generation = ++generation_;
  status_ = Loading;
  error_.clear();
  emit statusChanged();
  if (!source.isLocalFile()) {
    finish(generation, {{}, QStringLiteral("not a local file: %1").arg(source.toString())});
    return;
  }
  const QString path = source.toLocalFile();
  QPointer<ModelGeometry> self(this);
  QThreadPool::globalInstance()->start(QRunnable::create([self, generation, path] {
    Mesh mesh = read(path);
    // Delivered on the application's thread, and dropped when the geometry is gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, generation, mesh = std::move(mesh)]() mutable {
          if (self) self->finish(generation, std::move(mesh));
        },
        Qt::QueuedConnection);
  }));
}

void ModelGeometry::finish(quint64 generation, Mesh mesh) {
  if (generation != generation_) return;
  for (Qt3DRender::QAttribute* a : attributes()) {
    removeAttribute(a);
    delete a;
  }
  delete buffer_;
  buffer_ = nullptr;
  positions_.clear();
  if (!mesh.error.isEmpty()) {
    status_ = Error;
    error_ = mesh.error;
    emit statusChanged();
    return;
  }
  positions_ = std::move(mesh.positions);
  const float inf = std::numeric_limits<float>::infinity();
  min_ = QVector3D(inf, inf, inf);
  max_ = QVector3D(-inf, -inf, -inf);
  // Interleaved position and flat normal per corner.
  const size_t corners = positions_.size() / 3;
  QByteArray bytes(int(corners * 6 * sizeof(float)), Qt::Uninitialized);
  auto* out = reinterpret_cast<float*>(bytes.data());
  for (size_t t = 0; t < corners / 3; ++t) {
    const float* p = &positions_[t * 9];
    const QVector3D a(p[0], p[1], p[2]), b(p[3], p[4], p[5]), c(p[6], p[7], p[8]);
    const QVector3D n = QVector3D::crossProduct(b - a, c - a).normalized();
    for (const QVector3D& v : {a, b, c}) {
      for (int k = 0; k < 3; ++k) {
        min_[k] = std::min(min_[k], v[k]);
        max_[k] = std::max(max_[k], v[k]);
      }
      *out++ = v.x(), *out++ = v.y(), *out++ = v.z();
      *out++ = n.x(), *out++ = n.y(), *out++ = n.z();
    }
  }
  auto* buffer = buffer_ = new Qt3DRender::QBuffer(this);
  buffer->setData(bytes);
  auto attribute = [&](const QString& name, uint offset) {
    auto* a = new Qt3DRender::QAttribute(this);
    a->setName(name);
    a->setAttributeType(Qt3DRender::QAttribute::VertexAttribute);
    a->setVertexBaseType(Qt3DRender::QAttribute::Float);
    a->setVertexSize(3);
    a->setBuffer(buffer);
    a->setByteOffset(offset);
    a->setByteStride(6 * sizeof(float));
    a->setCount(uint(corners));
    addAttribute(a);
  };
  attribute(Qt3DRender::QAttribute::defaultPositionAttributeName(), 0);
  attribute(Qt3DRender::QAttribute::defaultNormalAttributeName(), 3 * sizeof(float));
  status_ = Ready;
  emit statusChanged();
}

QVariantMap ModelGeometry::boundsUnder(const QMatrix4x4& matrix) const {
  if (status_ != Ready || positions_.empty()) return {};
  const float inf = std::numeric_limits<float>::infinity();
  QVector3D lo(inf, inf, inf), hi(-inf, -inf, -inf);
  for (size_t i = 0; i + 2 < positions_.size(); i += 3) {
    const QVector3D v = matrix.map(QVector3D(positions_[i], positions_[i + 1], positions_[i + 2]));
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], v[k]);
      hi[k] = std::max(hi[k], v[k]);
    }
  }
  return {{QStringLiteral("min"), lo}, {QStringLiteral("max"), hi}};
}

}  // namespace qv::studio

namespace qv::studio {

double ModelGeometry::hit(const QVector3D& origin, const QVector3D& direction,
                          const QMatrix4x4& matrix) const {
  if (status_ != Ready) return -1;
  bool invertible = false;
  const QMatrix4x4 inverse = matrix.inverted(&invertible);
  if (!invertible) return -1;
  // The ray in the model's own coordinates; t keeps its meaning under the affine map.
  const QVector3D o = inverse.map(origin);
  const QVector3D d = inverse.mapVector(direction);
  double best = -1;
  for (size_t i = 0; i + 8 < positions_.size(); i += 9) {
    const QVector3D a(positions_[i], positions_[i + 1], positions_[i + 2]);
    const QVector3D e1 = QVector3D(positions_[i + 3], positions_[i + 4], positions_[i + 5]) - a;
    const QVector3D e2 = QVector3D(positions_[i + 6], positions_[i + 7], positions_[i + 8]) - a;
    // Moller-Trumbore, either side of the triangle.
    const QVector3D p = QVector3D::crossProduct(d, e2);
    const float det = QVector3D::dotProduct(e1, p);
    if (std::fabs(det) < 1e-12f) continue;
    const float inv = 1.0f / det;
    const QVector3D s = o - a;
    const float u = QVector3D::dotProduct(s, p) * inv;
    if (u < 0 || u > 1) continue;
    const QVector3D q = QVector3D::crossProduct(s, e1);
    const float v = QVector3D::dotProduct(d, q) * inv;
    if (v < 0 || u + v > 1) continue;
    const float t = QVector3D::dotProduct(e2, q) * inv;
    if (t >= 0 && (best < 0 || t < best)) best = t;
  }
  return best;
}

}  // namespace qv::studio
