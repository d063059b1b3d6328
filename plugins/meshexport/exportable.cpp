/*
 * Reads one mesh into memory at construction and later writes it as binary STL records. setupAtts
 * finds the attributes and copies their buffer bytes, then setupTriangleCount checks the drawn
 * range and either counts a plain list or assembles other layouts into corners_. After that,
 * cornerAt and vertexAt give any corner of a triangle regardless of layout. A non-empty problem
 * marks the mesh as unreadable and leaves triangleCount at 0. Before writeTrianglesToFile, a
 * caller must run takeMatrices for the transforms to apply, and checkBuffers, because the readers
 * themselves do no bounds checks.
 */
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
  // Copied rather than read through a cast pointer, since the byte address need not be aligned for
  // T. The element argument counts in units of T, not bytes.
  T v;
  std::memcpy(&v, data + element * sizeof(T), sizeof(T));
  return v;
}

void appendFloat(QByteArray& out, float f) {
  // The bits are moved into an integer first so that any byte swap acts on a plain pattern and
  // never passes through a float value.
  const quint32 le = qToLittleEndian(std::bit_cast<quint32>(f));
  out.append(reinterpret_cast<const char*>(&le), 4);
}

void appendVector(QByteArray& out, const QVector3D& v) {
  appendFloat(out, v.x());
  appendFloat(out, v.y());
  appendFloat(out, v.z());
}

bool writeBlock(QFile& file, QByteArray& block) {
  // The flush makes an error held back by QFile's buffering show up at this block instead of at a
  // later one.
  const bool ok = file.write(block) == block.size() && file.flush();
  block.clear();
  return ok;
}

}  // namespace

// The order matters: setupTriangleCount relies on the offsets, bytes and problem text that
// setupAtts leaves behind.
Exportable::Exportable(Qt3DRender::QGeometryRenderer* r, QObject* parent) : QObject(parent), renderer(r) {
  setupAtts();
  setupTriangleCount();
}

Exportable::~Exportable() = default;

bool Exportable::isTriangleType(Qt3DRender::QGeometryRenderer::PrimitiveType type) {
  using R = Qt3DRender::QGeometryRenderer;
  return type == R::Triangles || type == R::TriangleStrip || type == R::TriangleFan ||
         type == R::TrianglesAdjacency || type == R::TriangleStripAdjacency;
}

void Exportable::setupAtts() {
  if (renderer) primitiveType = renderer->primitiveType();
  Qt3DRender::QGeometry* geometry = renderer ? renderer->geometry() : nullptr;
  if (!geometry && renderer) {
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const Qt3DRender::QGeometryFactoryPtr factory = renderer->geometryFactory();
    if (factory) {
      // Kept in a member because the attribute pointers taken from this geometry are still used
      // after this method, for instance by drawnCount.
      factoryGeometry_.reset((*factory)());
      geometry = factoryGeometry_.get();
    }
    QT_WARNING_POP
  }
  if (!geometry) {
    problem = QStringLiteral("the mesh has no geometry");
    return;
  }

  attributes = geometry->attributes();
  for (QAttribute* attribute : attributes) {
    if (attribute->name() == QAttribute::defaultPositionAttributeName()) {
      positionAttribute = attribute;
      positionOffset = attribute->byteOffset();
      positionStride = attribute->byteStride();
      positionType = attribute->vertexBaseType();
      positionData = nullptr;
      if (positionType == QAttribute::Float || positionType == QAttribute::Double) {
        // With stride 0, three floats give 12 bytes, four floats 16, and two doubles 24, because
        // at least three components are counted.
        positionElementSize = positionType == QAttribute::Float ? 4 : 8;
        // Stride 0 is tightly packed in Qt 3D and OpenGL: one vertex after the other. A vertex of
        // fewer than three components is read as three all the same.
        if (positionStride == 0)
          positionStride = positionElementSize * std::max<uint>(attribute->vertexSize(), 3);
        positionBytes_ = bufferBytes(attribute);
        // For an empty buffer this pointer is still not null, so null means only an unsupported
        // type; missing bytes are caught by the size checks. constData does not detach, so the
        // pointer stays good while positionBytes_ is unchanged.
        positionData = positionBytes_.constData();
      }
    } else if (attribute->name() == QAttribute::defaultNormalAttributeName()) {
      normalAttribute = attribute;
    } else if (attribute->attributeType() == QAttribute::IndexAttribute) {
      indexAttribute = attribute;
      indexOffset = attribute->byteOffset();
      indexType = attribute->vertexBaseType();
      indexData = nullptr;
      if (indexType == QAttribute::UnsignedByte || indexType == QAttribute::UnsignedShort ||
          indexType == QAttribute::UnsignedInt) {
        indexElementSize = indexType == QAttribute::UnsignedByte    ? 1
                           : indexType == QAttribute::UnsignedShort ? 2
                                                                    : 4;
        indexBytes_ = bufferBytes(attribute);
        indexData = indexBytes_.constData();
      }
    }
  }
  if (!positionAttribute) {
    problem = QStringLiteral("the mesh has no vertex positions");
  } else if (!positionData) {
    problem = QStringLiteral("vertex positions of value type %1 cannot be read (float or double)")
                  .arg(positionType);
  } else if (indexAttribute && !indexData) {
    problem =
        QStringLiteral("indices of value type %1 cannot be read (unsigned 8, 16 or 32-bit)").arg(indexType);
  }
}

void Exportable::takeMatrices() {
  matrices.clear();
  // A null entry becomes the identity matrix, which leaves the vertices unmoved.
  for (const Qt3DCore::QTransform* t : transforms) matrices.append(t ? t->matrix() : QMatrix4x4());
}

// Indices take precedence, then an explicit vertex count, then whatever remains after the first
// vertex. With 10 vertices and first vertex 4 this gives 6; with first vertex 12 it gives 0
// instead of wrapping around.
quint64 Exportable::drawnCount() const {
  if (indexAttribute) return indexAttribute->count();
  if (renderer && renderer->vertexCount() > 0) return quint64(renderer->vertexCount());
  const quint64 first = renderer ? quint64(std::max(renderer->firstVertex(), 0)) : 0;
  const quint64 count = positionAttribute ? positionAttribute->count() : 0;
  return count > first ? count - first : 0;
}

quint32 Exportable::drawnAt(quint64 i) const {
  if (indexAttribute) return indexAt(i);
  return quint32(quint64(std::max(renderer->firstVertex(), 0)) + i);
}

void Exportable::setupTriangleCount() {
  using R = Qt3DRender::QGeometryRenderer;
  triangleCount = 0;
  corners_.clear();
  assembled_ = false;
  if (!problem.isEmpty()) return;
  const quint64 n = drawnCount();

  // The drawn range must lie in its buffer before anything is assembled from it.
  if (indexAttribute) {
    // Example: 16-bit indices at byte offset 4 with n = 6 need (2 + 6) * 2 = 16 bytes.
    const quint64 end = (indexOffset / indexElementSize + n) * indexElementSize;
    if (end > quint64(indexBytes_.size())) {
      problem = QStringLiteral("%1 indices need %2 bytes, the index buffer holds %3")
                    .arg(n)
                    .arg(end)
                    .arg(indexBytes_.size());
      return;
    }
  } else if (n > 0) {
    const quint64 last = quint64(std::max(renderer->firstVertex(), 0)) + n - 1;
    // The last vertex needs just its three components, not a full stride. For floats with offset
    // 12, stride 24 and last = 9 this is (3 + 6 * 9 + 3) * 4 = 240 bytes.
    const quint64 end =
        (positionOffset / positionElementSize + positionStride / positionElementSize * last + 3) *
        positionElementSize;
    if (end > quint64(positionBytes_.size())) {
      problem = QStringLiteral("%1 vertices need %2 bytes, the position buffer holds %3")
                    .arg(last + 1)
                    .arg(end)
                    .arg(positionBytes_.size());
      return;
    }
  }

  const bool restart = indexAttribute && renderer->primitiveRestartEnabled();
  if (primitiveType == R::Triangles && !restart) {
    // Left-over corners are ignored: 8 drawn vertices make 2 triangles.
    triangleCount = n / 3;
    return;
  }

  // Strips, fans and adjacency lists, each run between restart indices on its own. Strips and fans
  // join their runs with triangles of no area (two equal corners); those are left out.
  assembled_ = true;
  const quint32 restartValue = quint32(renderer->restartIndexValue());
  auto add = [this](quint32 a, quint32 b, quint32 c, bool dropDegenerate) {
    if (dropDegenerate && (a == b || b == c || a == c)) return;
    corners_.insert(corners_.end(), {a, b, c});
  };
  auto assemble = [&](quint64 b, quint64 e) {
    auto s = [&](quint64 i) { return drawnAt(i); };
    switch (primitiveType) {
      case R::TriangleStrip:
        // Every second triangle swaps its first two corners to keep the same winding: 0 1 2 3
        // gives (0, 1, 2) and (2, 1, 3). Parity counts from b, so each run starts afresh. The
        // bound adds to i because e - 3 would wrap for a short run.
        for (quint64 i = b; i + 3 <= e; ++i) {
          if ((i - b) % 2 == 0)
            add(s(i), s(i + 1), s(i + 2), true);
          else
            add(s(i + 1), s(i), s(i + 2), true);
        }
        break;
      case R::TriangleFan:
        // The run's first vertex is shared by its triangles: 0 1 2 3 gives (0, 1, 2) and (0, 2,
        // 3).
        for (quint64 i = b + 1; i + 2 <= e; ++i) add(s(b), s(i), s(i + 1), true);
        break;
      case R::TrianglesAdjacency:
        // Each triangle takes six entries; the corners are at even positions and the adjacent
        // vertices between them are skipped.
        for (quint64 i = b; i + 6 <= e; i += 6) add(s(i), s(i + 2), s(i + 4), false);
        break;
      case R::TriangleStripAdjacency:
        // Below four entries the unsigned e - b - 4 would wrap. Eight entries give (8 - 4) / 2 = 2
        // triangles, (0, 2, 4) and (4, 2, 6), with the same winding swap as a plain strip.
        if (e - b >= 6) {
          for (quint64 t = 0; t < (e - b - 4) / 2; ++t) {
            const quint64 i = b + 2 * t;
            if (t % 2 == 0)
              add(s(i), s(i + 2), s(i + 4), true);
            else
              add(s(i + 2), s(i), s(i + 4), true);
          }
        }
        break;
      default:  // a plain list with restart indices
        // Corners left over at the end of a run are dropped, so they never join with those of the
        // next run.
        for (quint64 i = b; i + 3 <= e; i += 3) add(s(i), s(i + 1), s(i + 2), false);
        break;
    }
  };
  quint64 begin = 0;
  for (quint64 i = 0; i < n; ++i) {
    if (restart && drawnAt(i) == restartValue) {
      // Two restart indices in a row give an empty run, which adds nothing.
      assemble(begin, i);
      begin = i + 1;
    }
  }
  // The last run has no restart index after it; without restarts this call covers the whole range.
  assemble(begin, n);
  triangleCount = quint64(corners_.size()) / 3;
}

quint32 Exportable::indexAt(quint64 position) const {
  if (!indexData) return 0;
  const quint64 element = indexOffset / indexElementSize + position;
  // Through quint8, because a plain char may be signed and would turn index 200 into a huge
  // number.
  if (indexType == QAttribute::UnsignedByte) return quint8(indexData[element]);
  if (indexType == QAttribute::UnsignedShort) return qFromLittleEndian(readAt<quint16>(indexData, element));
  return qFromLittleEndian(readAt<quint32>(indexData, element));
}

// k must be below 3 * triangleCount.
quint32 Exportable::cornerAt(quint64 k) const {
  return assembled_ ? corners_[size_t(k)] : drawnAt(k);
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
  if (!problem.isEmpty()) return problem;
  if (triangleCount == 0) return {};
  if (positionData) {
    quint32 maxIndex = 0;
    // The earlier range check covers the index buffer but not the values in it, which may name any
    // vertex. Checking the largest is enough, since the bytes needed grow with the index.
    for (quint64 i = 0; i < 3 * triangleCount; ++i) maxIndex = std::max(maxIndex, cornerAt(i));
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
  // Narrowed to float, which is what QVector3D and an STL record hold.
  return QVector3D(float(qFromLittleEndian(readAt<double>(data, at))),
                   float(qFromLittleEndian(readAt<double>(data, at + 1))),
                   float(qFromLittleEndian(readAt<double>(data, at + 2))));
}

bool Exportable::writeTrianglesToFile(QFile& file, quint64 period) {
  writeFailed = false;
  if (triangleCount == 0) {
    // Must return here: the loop below ends on the last triangle, which an empty mesh never
    // reaches.
    writeFailed = !file.flush();
    return !writeFailed;
  }
  if (canceled) return false;

  // The matrices were taken before the export began (takeMatrices): events are processed during the
  // export, and the scene may change or delete its transforms meanwhile.
  QByteArray block;
  // A record is 50 bytes: twelve 4-byte floats and a 2-byte attribute field.
  block.reserve(int(std::min(triangleCount, period) * 50));
  for (quint64 i = 0; !canceled; ++i) {
    // Emitted before the triangle is read; a directly connected receiver may process events here,
    // so canceled can change during this call. The current triangle is still finished, and the
    // loop condition then stops the next one.
    emit trianglesExportedChanged();
    QVector4D v[3];
    // w = 1 lets the matrices' translations take effect.
    for (int k = 0; k < 3; ++k) v[k] = QVector4D(vertexAt(cornerAt(3 * i + k)), 1.0f);
    // The entity's own matrix comes first and the root's last, so the result is root * ... *
    // parent * own * p.
    for (const QMatrix4x4& m : matrices) {
      for (QVector4D& p : v) p = m * p;
    }
    const QVector3D a = v[0].toVector3D(), b = v[1].toVector3D(), c = v[2].toVector3D();
    // Computed from the transformed corners, so it follows rotation and scaling. A triangle
    // without area gets a zero normal.
    appendVector(block, QVector3D::crossProduct(b - a, c - a).normalized());
    appendVector(block, a);
    appendVector(block, b);
    appendVector(block, c);
    block.append("aa", 2);
    // With period 4 and 9 triangles, blocks of 1, 4 and 4 records go out at i = 0, 4 and 8. The
    // final write below is then empty and still succeeds.
    if (i % period == 0 && !writeBlock(file, block)) {
      writeFailed = true;
      return false;
    }
    if (i + 1 == triangleCount) {
      writeFailed = !writeBlock(file, block);
      return !writeFailed;
    }
  }
  // Reached on cancel, with writeFailed still false so the caller can tell the two cases apart.
  // Records gathered since the last block are discarded.
  return false;
}

void Exportable::handleExportCanceledChanged(bool cancel) {
  // Just sets the flag that the writing loop polls; passing false allows a new export.
  canceled = cancel;
}
