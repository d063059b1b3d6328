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
#include <vector>

class Exportable : public QObject {
  Q_OBJECT

 public:
  // Reads the renderer's geometry (setupAtts) and counts its triangles (setupTriangleCount).
  explicit Exportable(Qt3DRender::QGeometryRenderer* renderer, QObject* parent = nullptr);
  ~Exportable() override;

  Qt3DRender::QGeometryRenderer* renderer = nullptr;
  // Triangles, TriangleStrip, TriangleFan, TrianglesAdjacency or TriangleStripAdjacency.
  Qt3DRender::QGeometryRenderer::PrimitiveType primitiveType = Qt3DRender::QGeometryRenderer::Triangles;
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

  // Index attribute: offset in bytes, element size 1, 2 or 4 (unsigned 8, 16 or 32-bit). A mesh
  // without one draws its vertices in order, from the renderer's first vertex on.
  Qt3DRender::QAttribute* indexAttribute = nullptr;
  quint64 indexOffset = 0;
  quint64 indexElementSize = 0;
  Qt3DRender::QAttribute::VertexBaseType indexType = Qt3DRender::QAttribute::UnsignedShort;
  const char* indexData = nullptr;  // null for an unsupported element type

  quint64 triangleCount = 0;
  bool canceled = false;
  // Why the mesh cannot be read (no positions, a type of value it cannot hold); empty when it can.
  QString problem;
  bool writeFailed = false;  // the last writeTrianglesToFile stopped on a failed write

  void setupAtts();
  void setupTriangleCount();
  // Copies the matrices of `transforms` into `matrices`; call before the export processes events.
  void takeMatrices();
  // Empty when the mesh can be read and every index and vertex its triangles name lies inside its
  // buffers; otherwise why not.
  QString checkBuffers() const;

  // Whether Exportlib exports renderers of this primitive type: every kind of triangle list.
  static bool isTriangleType(Qt3DRender::QGeometryRenderer::PrimitiveType type);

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
  // The vertex number of corner k (0, 1, 2 of triangle 0, then of triangle 1, ...).
  quint32 cornerAt(quint64 k) const;
  QVector3D vertexAt(quint32 index) const;
  // How many vertex numbers the renderer draws: the indices, or else the vertices.
  quint64 drawnCount() const;
  // The vertex number at drawn position i: the index there, or the first vertex + i.
  quint32 drawnAt(quint64 i) const;

  // Geometry made by the renderer's geometry factory, owned here.
  std::unique_ptr<Qt3DRender::QGeometry> factoryGeometry_;
  // The buffers' bytes; kept so that the data pointers stay valid whatever the scene does.
  QByteArray positionBytes_;
  QByteArray indexBytes_;
  // Strips, fans, adjacency lists and restarted lists are assembled into plain corners here; a plain
  // triangle list reads its indices (or vertices) directly.
  std::vector<quint32> corners_;
  bool assembled_ = false;
};
