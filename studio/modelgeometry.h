// ModelGeometry: a model's triangles as a Qt 3D geometry (positions and flat normals), so that what
// the 3D view shows is what the agent will slice. It shows the mesh the plate model hands it
// (`mesh`), or reads a file of its own (`source`) with the slicing job's reader.
#pragma once

#include <QMatrix4x4>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QVector3D>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>

#include "studio/mesh.h"

namespace qv::studio {

class ModelGeometry : public Qt3DRender::QGeometry {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  // A MeshPtr (as PlateModel's "mesh" role gives it); replaces what `source` read.
  Q_PROPERTY(QVariant mesh READ meshValue WRITE setMesh NOTIFY statusChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString errorString READ errorString NOTIFY statusChanged)
  Q_PROPERTY(int triangleCount READ triangleCount NOTIFY statusChanged)
  Q_PROPERTY(QVector3D minExtent READ minExtent NOTIFY statusChanged)
  Q_PROPERTY(QVector3D maxExtent READ maxExtent NOTIFY statusChanged)

 public:
  enum Status { Null, Loading, Ready, Error };
  Q_ENUM(Status)

  explicit ModelGeometry(Qt3DCore::QNode* parent = nullptr);
  ~ModelGeometry() override;

  QUrl source() const { return source_; }
  // Reads the model on a worker thread; status goes Loading, then Ready or Error.
  void setSource(const QUrl& source);
  QVariant meshValue() const { return QVariant::fromValue(mesh_); }
  void setMesh(const QVariant& mesh);
  Status status() const { return status_; }
  QString errorString() const { return error_; }
  int triangleCount() const { return mesh_ ? int(mesh_->triangles()) : 0; }
  QVector3D minExtent() const { return mesh_ ? mesh_->min : QVector3D(); }
  QVector3D maxExtent() const { return mesh_ ? mesh_->max : QVector3D(); }

  // The exact bounds of the model's vertices under `matrix`: {min: vector3d, max: vector3d}; empty
  // before the model is ready.
  Q_INVOKABLE QVariantMap boundsUnder(const QMatrix4x4& matrix) const;
  // Where the ray origin + t × direction (world space) first meets the model placed by `matrix`:
  // the smallest t ≥ 0, or −1 when it misses.
  Q_INVOKABLE double hit(const QVector3D& origin, const QVector3D& direction, const QMatrix4x4& matrix) const;

 signals:
  void sourceChanged();
  void statusChanged();

 private:
  void show(quint64 generation, MeshRead read);

  QUrl source_;
  Status status_ = Null;
  QString error_;
  MeshPtr mesh_;
  Qt3DRender::QBuffer* buffer_ = nullptr;
  quint64 generation_ = 0;  // loads overtaken by a newer source are dropped
};

}  // namespace qv::studio
