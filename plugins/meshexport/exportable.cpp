#include "meshexport/exportable.h"

#include <QMatrix4x4>
#include <QVector4D>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QBufferDataGenerator>
#include <Qt3DRender/QGeometryFactory>
#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cstring>

using Qt3DRender::QAttribute;

namespace {

// The bytes of an attribute's buffer. Qt3DExtras meshes (cuboid, sphere, ...) keep their data
// behind the buffer's data generator and leave data() empty in the front end; those bytes are
// generated here, or such meshes would export as zeros.
QByteArray bufferBytes(const QAttribute* attribute) {
  Qt3DRender::QBuffer* buffer = attribute->buffer();
  if (!buffer) return {};
  QByteArray bytes = buffer->data();
  if (bytes.isEmpty()) {
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const Qt3DRender::QBufferDataGeneratorPtr generator = buffer->dataGenerator();
    if (generator) bytes = (*generator)();
    QT_WARNING_POP
  }
  return bytes;
}

template <class T>
T readAt(const char* data, quint64 element) {
  T v;
  std::memcpy(&v, data + element * sizeof(T), sizeof(T));
  return v;
}

void appendFloat(QByteArray& out, float f) {
  const quint32 le = qToLittleEndian(std::bit_cast<quint32>(f));
  out.append(reinterpret_cast<const char*>(&le), 4);
}

void appendVector(QByteArray& out, const QVector3D& v) {
  appendFloat(out, v.x());
  appendFloat(out, v.y());
  appendFloat(out, v.z());
}

bool writeBlock(QFile& file, QByteArray& block) {
  const bool ok = file.write(block) == block.size() && file.flush();
  block.clear();
  return ok;
}

}  // namespace

Exportable::Exportable(Qt3DRender::QGeometryRenderer* r, QObject* parent) : QObject(parent), renderer(r) {
  setupAtts();
  setupTriangleCount();
}

Exportable::~Exportable() = default;

void Exportable::setupAtts() {
  Qt3DRender::QGeometry* geometry = renderer ? renderer->geometry() : nullptr;
  if (!geometry && renderer) {
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const Qt3DRender::QGeometryFactoryPtr factory = renderer->geometryFactory();
    if (factory) {
      factoryGeometry_.reset((*factory)());
      geometry = factoryGeometry_.get();
    }
    QT_WARNING_POP
  }
  if (!geometry) return;

  attributes = geometry->attributes();
  for (QAttribute* attribute : attributes) {
    if (attribute->name() == QAttribute::defaultPositionAttributeName()) {
      positionAttribute = attribute;
      positionOffset = attribute->byteOffset();
      positionStride = attribute->byteStride();
      positionType = attribute->vertexBaseType();
      positionData = nullptr;
      if (positionType == QAttribute::Float || positionType == QAttribute::Double) {
        positionElementSize = positionType == QAttribute::Float ? 4 : 8;
        // Stride 0 is tightly packed in Qt 3D and OpenGL: one vertex after the other. A vertex of
        // fewer than three components is read as three all the same.
        if (positionStride == 0)
          positionStride = positionElementSize * std::max<uint>(attribute->vertexSize(), 3);
        positionBytes_ = bufferBytes(attribute);
        positionData = positionBytes_.constData();
      }
    } else if (attribute->name() == QAttribute::defaultNormalAttributeName()) {
      normalAttribute = attribute;
    } else if (attribute->attributeType() == QAttribute::IndexAttribute) {
      indexAttribute = attribute;
      indexOffset = attribute->byteOffset();
      indexType = attribute->vertexBaseType();
      indexData = nullptr;
      if (indexType == QAttribute::UnsignedShort || indexType == QAttribute::UnsignedInt) {
        indexElementSize = indexType == QAttribute::UnsignedShort ? 2 : 4;
        indexBytes_ = bufferBytes(attribute);
        indexData = indexBytes_.constData();
      }
    }
  }
}

void Exportable::takeMatrices() {
  matrices.clear();
  for (const Qt3DCore::QTransform* t : transforms) matrices.append(t ? t->matrix() : QMatrix4x4());
}

void Exportable::setupTriangleCount() {
  triangleCount = indexAttribute ? indexAttribute->count() / 3 : 0;
}

quint32 Exportable::indexAt(quint64 position) const {
  if (!indexData) return 0;
  const quint64 element = indexOffset / indexElementSize + position;
  if (indexType == QAttribute::UnsignedShort) return qFromLittleEndian(readAt<quint16>(indexData, element));
  return qFromLittleEndian(readAt<quint32>(indexData, element));
}

QVector3D Exportable::vertexAt(quint32 index) const {
  if (!positionData) return {};
  const quint64 offset = positionOffset / positionElementSize;
  const quint64 stride = positionStride / positionElementSize;
  if (positionType == QAttribute::Float)
    return vertexCoordOnBuffer_float(positionData, offset, stride, index);
  return vertexCoordOnBuffer_double(positionData, offset, stride, index);
}

QString Exportable::checkBuffers() const {
  if (triangleCount == 0) return {};
  if (indexData) {
    const quint64 end = (indexOffset / indexElementSize + 3 * triangleCount) * indexElementSize;
    if (end > quint64(indexBytes_.size())) {
      return QStringLiteral("%1 indices need %2 bytes, the index buffer holds %3")
          .arg(3 * triangleCount)
          .arg(end)
          .arg(indexBytes_.size());
    }
  }
  if (positionData) {
    quint32 maxIndex = 0;
    for (quint64 i = 0; i < 3 * triangleCount; ++i) maxIndex = std::max(maxIndex, indexAt(i));
    const quint64 end =
        (positionOffset / positionElementSize + positionStride / positionElementSize * maxIndex + 3) *
        positionElementSize;
    if (end > quint64(positionBytes_.size())) {
      return QStringLiteral("vertex %1 needs %2 bytes, the position buffer holds %3")
          .arg(maxIndex)
          .arg(end)
          .arg(positionBytes_.size());
    }
  }
  return {};
}

QVector3D Exportable::vertexCoordOnBuffer_float(const char* data, quint64 offset, quint64 stride,
                                                quint64 index) {
  if (!data) return {};
  const quint64 at = offset + stride * index;
  return QVector3D(qFromLittleEndian(readAt<float>(data, at)), qFromLittleEndian(readAt<float>(data, at + 1)),
                   qFromLittleEndian(readAt<float>(data, at + 2)));
}

QVector3D Exportable::vertexCoordOnBuffer_double(const char* data, quint64 offset, quint64 stride,
                                                 quint64 index) {
  if (!data) return {};
  const quint64 at = offset + stride * index;
  return QVector3D(float(qFromLittleEndian(readAt<double>(data, at))),
                   float(qFromLittleEndian(readAt<double>(data, at + 1))),
                   float(qFromLittleEndian(readAt<double>(data, at + 2))));
}

bool Exportable::writeTrianglesToFile(QFile& file, quint64 period) {
  writeFailed = false;
  if (triangleCount == 0) {
    writeFailed = !file.flush();
    return !writeFailed;
  }
  if (canceled) return false;

  // The matrices were taken before the export began (takeMatrices): events are processed during the
  // export, and the scene may change or delete its transforms meanwhile.
  QByteArray block;
  block.reserve(int(std::min(triangleCount, period) * 50));
  for (quint64 i = 0; !canceled; ++i) {
    emit trianglesExportedChanged();
    QVector4D v[3];
    for (int k = 0; k < 3; ++k) v[k] = QVector4D(vertexAt(indexAt(3 * i + k)), 1.0f);
    for (const QMatrix4x4& m : matrices) {
      for (QVector4D& p : v) p = m * p;
    }
    const QVector3D a = v[0].toVector3D(), b = v[1].toVector3D(), c = v[2].toVector3D();
    appendVector(block, QVector3D::crossProduct(b - a, c - a).normalized());
    appendVector(block, a);
    appendVector(block, b);
    appendVector(block, c);
    block.append("aa", 2);
    if (i % period == 0 && !writeBlock(file, block)) {
      writeFailed = true;
      return false;
    }
    if (i + 1 == triangleCount) {
      writeFailed = !writeBlock(file, block);
      return !writeFailed;
    }
  }
  return false;
}

void Exportable::handleExportCanceledChanged(bool cancel) {
  canceled = cancel;
}
