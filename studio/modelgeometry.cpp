/*
 * Feeds a mesh to Qt 3D as one vertex buffer of positions and flat normals. Both ways in,
 * setSource with its read on a worker thread and setMesh with a mesh already in memory, end in
 * show(), which alone swaps the buffer and sets the final status. Each new request raises
 * generation_, and show() drops a result that carries an older number.
 */
#include "studio/modelgeometry.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>

namespace qv::studio {

ModelGeometry::ModelGeometry(Qt3DCore::QNode* parent) : Qt3DRender::QGeometry(parent) {}

ModelGeometry::~ModelGeometry() = default;

void ModelGeometry::setSource(const QUrl& source) {
  // Setting the same URL again does nothing, even if its load failed or the file has changed
  // since.
  if (source == source_) return;
  source_ = source;
  emit sourceChanged();
  const quint64 generation = ++generation_;
  status_ = Loading;
  error_.clear();
  emit statusChanged();
  if (!source.isLocalFile()) {
    show(generation, {nullptr, QStringLiteral("not a local file: %1").arg(source.toString())});
    return;
  }
  const QString path = source.toLocalFile();
  // The worker merely carries this guarded pointer; it is tested and followed on the application's
  // thread.
  QPointer<ModelGeometry> self(this);
  QThreadPool::globalInstance()->start(QRunnable::create([self, generation, path] {
    MeshRead read = ReadMesh(path);
    // Delivered on the application's thread, and dropped when the geometry is gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, generation, read = std::move(read)]() mutable {
          if (self) self->show(generation, std::move(read));
        },
        Qt::QueuedConnection);
  }));
}

void ModelGeometry::setMesh(const QVariant& mesh) {
  MeshPtr m = mesh.value<MeshPtr>();
  if (m == mesh_ && status_ != Null) return;
  // Raising the generation makes a file still being read arrive too late to replace this mesh.
  show(++generation_, {std::move(m), {}});
}

void ModelGeometry::show(quint64 generation, MeshRead read) {
  if (generation != generation_) return;
  // The attributes refer to the buffer, so they are taken out and deleted before it.
  for (Qt3DRender::QAttribute* a : attributes()) {
    removeAttribute(a);
    delete a;
  }
  delete buffer_;
  buffer_ = nullptr;
  mesh_.reset();
  if (!read.mesh) {
    // No mesh and no error text means that the mesh was cleared, not that a load failed.
    status_ = read.error.isEmpty() ? Null : Error;
    error_ = read.error;
    emit statusChanged();
    return;
  }
  mesh_ = std::move(read.mesh);
  error_.clear();
  // Interleaved position and flat normal per corner.
  const size_t corners = mesh_->triangles() * 3;
  // Six floats per corner make 72 bytes per triangle.
  QByteArray bytes(int(corners * 6 * sizeof(float)), Qt::Uninitialized);
  auto* out = reinterpret_cast<float*>(bytes.data());
  for (size_t t = 0; t < mesh_->triangles(); ++t) {
    const QVector3D a = mesh_->corner(t, 0), b = mesh_->corner(t, 1), c = mesh_->corner(t, 2);
    // Corners are not shared between triangles, since each carries its own triangle's normal. The
    // order a, b, c decides which side it points to; a triangle without area gets a zero normal.
    const QVector3D n = QVector3D::crossProduct(b - a, c - a).normalized();
    for (const QVector3D& v : {a, b, c}) {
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
    // One corner to the next is 24 bytes; the normal starts 12 bytes in.
    a->setByteStride(6 * sizeof(float));
    a->setCount(uint(corners));
    addAttribute(a);
  };
  attribute(Qt3DRender::QAttribute::defaultPositionAttributeName(), 0);
  attribute(Qt3DRender::QAttribute::defaultNormalAttributeName(), 3 * sizeof(float));
  // Ready is announced last, when the mesh and its attributes are all in place.
  status_ = Ready;
  emit statusChanged();
}

QVariantMap ModelGeometry::boundsUnder(const QMatrix4x4& matrix) const {
  if (status_ != Ready || !mesh_) return {};
  const Box b = BoundsUnder(*mesh_, matrix);
  return {{QStringLiteral("min"), b.min}, {QStringLiteral("max"), b.max}};
}

double ModelGeometry::hit(const QVector3D& origin, const QVector3D& direction,
                          const QMatrix4x4& matrix) const {
  if (status_ != Ready || !mesh_) return -1;
  return HitMesh(*mesh_, matrix, origin, direction).t;
}

}  // namespace qv::studio
