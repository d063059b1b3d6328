// ModelGeometry: an STL or OBJ model read by the slicer's own readers into a Qt 3D geometry, so that
// what the 3D view shows is what the agent will slice.
#pragma once

#include <QByteArray>
#include <QMatrix4x4>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector3D>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>
#include <vector>

namespace qv::studio {

class ModelGeometry : public Qt3DRender::QGeometry {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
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
  Status status() const { return status_; }
  QString errorString() const { return error_; }
  int triangleCount() const { return int(positions_.size() / 9); }
  QVector3D minExtent() const { return min_; }
  QVector3D maxExtent() const { return max_; }

  // The exact bounds of the model's vertices under `matrix`: {min: vector3d, max: vector3d}; empty
  // before the model is ready.
  Q_INVOKABLE QVariantMap boundsUnder(const QMatrix4x4& matrix) const;
  // Where the ray origin + t × direction (world space) first meets the model placed by `matrix`:
  // the smallest t ≥ 0, or −1 when it misses.
  Q_INVOKABLE double hit(const QVector3D& origin, const QVector3D& direction, const QMatrix4x4& matrix) const;

  // The triangles of one file: nine floats per triangle (three corners), or why they cannot be read.
  struct Mesh {
    std::vector<float> positions;
    QString error;
  };
  static Mesh read(const QString& path);

 signals:
  void sourceChanged();
  void statusChanged();

 private:
  void finish(quint64 generation, Mesh mesh);

  QUrl source_;
  Status status_ = Null;
  QString error_;
  std::vector<float> positions_;
  QVector3D min_, max_;
  Qt3DRender::QBuffer* buffer_ = nullptr;
  quint64 generation_ = 0;  // loads overtaken by a newer source are dropped
};

}  // namespace qv::studio
