// Exportable: one triangle mesh of the scene with the transforms from its entity up to the root,
// written as binary STL records.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMatrix4x4>
#include <QObject>
#include <QString>
#include <QVector3D>
#include <QVector>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QGeometry>
#include <Qt3DRender/QGeometryRenderer>
#include <memory>

class Exportable : public QObject {
  Q_OBJECT

 public:
  // Reads the renderer's geometry (setupAtts) and counts its triangles (setupTriangleCount).
  explicit Exportable(Qt3DRender::QGeometryRenderer* renderer, QObject* parent = nullptr);
  ~Exportable() override;

  Qt3DRender::QGeometryRenderer* renderer = nullptr;
  // The entity's own transform first, then its parent's, grandparent's and so on up to the root.
  // Read only by takeMatrices: the scene may delete them while events are processed.
  QVector<Qt3DCore::QTransform*> transforms;
  // The transforms' matrices, taken by takeMatrices before any event is processed.
  QVector<QMatrix4x4> matrices;
  QVector<Qt3DRender::QAttribute*> attributes;

  // Position attribute: offset and stride in bytes (a byte stride of 0 means tightly packed vertices:
  // element size × vertex size), element size 4 (float) or 8 (double).
  Qt3DRender::QAttribute* positionAttribute = nullptr;
  quint64 positionOffset = 0;
  quint64 positionStride = 0;
  quint64 positionElementSize = 0;
  Qt3DRender::QAttribute::VertexBaseType positionType = Qt3DRender::QAttribute::Float;
  const char* positionData = nullptr;  // null for an unsupported element type

  Qt3DRender::QAttribute* normalAttribute = nullptr;  // recorded, not written

  // Index attribute: offset in bytes, element size 2 (unsigned 16-bit) or 4 (unsigned 32-bit).
  Qt3DRender::QAttribute* indexAttribute = nullptr;
  quint64 indexOffset = 0;
  quint64 indexElementSize = 0;
  Qt3DRender::QAttribute::VertexBaseType indexType = Qt3DRender::QAttribute::UnsignedShort;
  const char* indexData = nullptr;  // null for an unsupported element type

  quint64 triangleCount = 0;
  bool canceled = false;
  bool writeFailed = false;  // the last writeTrianglesToFile stopped on a failed write

  void setupAtts();
  void setupTriangleCount();
  // Copies the matrices of `transforms` into `matrices`; call before the export processes events.
  void takeMatrices();
  // Empty when every index and vertex the triangles name lies inside its buffer; otherwise why not.
  QString checkBuffers() const;

  // The vertex at element position offset + stride × index (all in elements); (0, 0, 0) for null data.
  static QVector3D vertexCoordOnBuffer_float(const char* data, quint64 offset, quint64 stride, quint64 index);
  static QVector3D vertexCoordOnBuffer_double(const char* data, quint64 offset, quint64 stride,
                                              quint64 index);

  // Appends this mesh's triangles to the file in blocks of `period` records (the first block holds
  // one). Returns false when canceled or when a write failed (writeFailed tells which).
  bool writeTrianglesToFile(QFile& file, quint64 period);

 signals:
  void trianglesExportedChanged();

 public slots:
  void handleExportCanceledChanged(bool cancel);

 private:
  quint32 indexAt(quint64 position) const;
  QVector3D vertexAt(quint32 index) const;

  // Geometry made by the renderer's geometry factory, owned here.
  std::unique_ptr<Qt3DRender::QGeometry> factoryGeometry_;
  // The buffers' bytes; kept so that the data pointers stay valid whatever the scene does.
  QByteArray positionBytes_;
  QByteArray indexBytes_;
};
