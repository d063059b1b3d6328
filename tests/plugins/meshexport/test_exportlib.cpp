// Exportlib: binary STL files written from Qt 3D entities built here.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QCuboidMesh>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>
#include <Qt3DRender/QGeometryRenderer>
#include <QtEndian>
#include <QtQml>
#include <QtTest>
#include <bit>
#include <memory>
#include <vector>

#include "meshexport/exportlib.h"

using Qt3DCore::QEntity;
using Qt3DRender::QAttribute;
using EntityList = QVector<QEntity*>;

// Builds small Qt 3D scenes, exports them through Exportlib::exportStl into a temporary folder and
// checks the file that results. Most tests take the same path: addMesh turns a MeshSpec into an
// entity, the entity goes into a QVariant, and readFile, countOf and trianglesOf take the STL file
// apart again. The test functions share one folder, so a file left by one is still there for the
// next. Tests of refusals check that nothing was created or that an earlier file kept its bytes.
// The metatype declarations let the data tables carry these types through QFETCH.
Q_DECLARE_METATYPE(QAttribute::VertexBaseType)
Q_DECLARE_METATYPE(Qt3DRender::QGeometryRenderer::PrimitiveType)
Q_DECLARE_METATYPE(std::vector<quint32>)
Q_DECLARE_METATYPE(std::vector<QVector3D>)

namespace {

// A hand-made triangle mesh. Vertex positions sit after `lead` unused elements and each vertex is
// followed by `pad` unused elements, so that byte offset and stride matter; the indices sit after
// `indexLead` unused indices.
struct MeshSpec {
  // Flat list of coordinates, three for each vertex, so the vertex count is the size divided by 3.
  std::vector<double> xyz;
  std::vector<quint32> indices;
  // Float is stored in 4 bytes; any other type makes addMesh write 8-byte doubles.
  QAttribute::VertexBaseType positionType = QAttribute::Float;
  // Sets both the declared type and the stored width. A type that is neither UnsignedByte nor
  // UnsignedInt is stored in 2 bytes, which lets a test declare Float over 16-bit data.
  QAttribute::VertexBaseType indexType = QAttribute::UnsignedShort;
  int lead = 0;
  int pad = 0;
  int indexLead = 0;
  // A value above the real number makes the attribute claim more indices than its buffer holds.
  uint indexCount = 0;  // 0: the number of indices
  Qt3DRender::QGeometryRenderer::PrimitiveType primitive = Qt3DRender::QGeometryRenderer::Triangles;
  bool indexed = true;  // false: no index attribute, the vertices are drawn in order
};

// Appends the bytes of v in host order, as mesh buffers need them. Expected STL bytes must go
// through qToLittleEndian first, since the file format is little-endian on any host.
template <class T>
void put(QByteArray& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Returns an entity with a geometry renderer and an identity transform. The parts are parented to
// the entity directly or through its geometry, so deleting the entity, or the root above it, frees
// them too.
QEntity* addMesh(QEntity* parent, const MeshSpec& s) {
  auto* entity = new QEntity(parent);
  auto* geometry = new Qt3DRender::QGeometry(entity);

  const bool isFloat = s.positionType == QAttribute::Float;
  // Element size in bytes. With lead 1 and pad 2, floats give offset 4 and stride 20, doubles
  // offset 8 and stride 40.
  const int elem = isFloat ? 4 : 8;
  QByteArray positions;
  auto putElem = [&](double v) { isFloat ? put(positions, float(v)) : put(positions, v); };
  // The fillers -7 and -9 do not occur as coordinates in the test meshes, so a reader that ignores
  // offset or stride yields visibly wrong corners.
  for (int i = 0; i < s.lead; ++i) putElem(-7);
  for (size_t v = 0; v < s.xyz.size(); v += 3) {
    for (int k = 0; k < 3; ++k) putElem(s.xyz[v + k]);
    for (int i = 0; i < s.pad; ++i) putElem(-9);
  }
  auto* positionBuffer = new Qt3DRender::QBuffer(geometry);
  positionBuffer->setData(positions);
  auto* position = new QAttribute(geometry);
  position->setName(QAttribute::defaultPositionAttributeName());
  position->setAttributeType(QAttribute::VertexAttribute);
  position->setVertexBaseType(s.positionType);
  position->setVertexSize(3);
  position->setBuffer(positionBuffer);
  position->setByteOffset(s.lead * elem);
  position->setByteStride((3 + s.pad) * elem);
  position->setCount(uint(s.xyz.size() / 3));
  // The position attribute is added before the indices, and tests that alter it rely on that by
  // taking attributes()[0].
  geometry->addAttribute(position);

  if (s.indexed) {
    QByteArray indices;
    const int size = s.indexType == QAttribute::UnsignedByte  ? 1
                     : s.indexType == QAttribute::UnsignedInt ? 4
                                                              : 2;
    auto putIndex = [&](quint32 i) {
      if (size == 1) put(indices, quint8(i));
      if (size == 2) put(indices, quint16(i));
      if (size == 4) put(indices, i);
    };
    // 99 is beyond the vertices of the test meshes, so reading from the start of the buffer
    // instead of the byte offset cannot give a valid triangle.
    for (int i = 0; i < s.indexLead; ++i) putIndex(99);
    for (quint32 i : s.indices) putIndex(i);
    auto* indexBuffer = new Qt3DRender::QBuffer(geometry);
    indexBuffer->setData(indices);
    auto* index = new QAttribute(geometry);
    index->setAttributeType(QAttribute::IndexAttribute);
    index->setVertexBaseType(s.indexType);
    index->setBuffer(indexBuffer);
    index->setByteOffset(s.indexLead * size);
    // Zero falls back to the true count. A nonzero value goes in unchecked, so that it can
    // disagree with the buffer.
    index->setCount(s.indexCount ? s.indexCount : uint(s.indices.size()));
    geometry->addAttribute(index);
  }

  auto* renderer = new Qt3DRender::QGeometryRenderer(entity);
  renderer->setGeometry(geometry);
  renderer->setPrimitiveType(s.primitive);
  entity->addComponent(renderer);
  entity->addComponent(new Qt3DCore::QTransform(entity));
  return entity;
}

// Gives the first renderer, or null if the entity has none, as value(0) returns a default for an
// empty vector.
Qt3DRender::QGeometryRenderer* rendererOf(QEntity* e) {
  return e->componentsOfType<Qt3DRender::QGeometryRenderer>().value(0);
}

// Null when the entity has no transform, as for a plain QEntity to which none was added.
Qt3DCore::QTransform* transformOf(QEntity* e) {
  return e->componentsOfType<Qt3DCore::QTransform>().value(0);
}

// One 50-byte STL record: the normal and three corners of 12 bytes each, then the 2 attribute
// bytes, kept raw.
struct Triangle {
  QVector3D normal, a, b, c;
  QByteArray attribute;
};

// Reads 4 little-endian bytes as an integer and reinterprets the bits, so the result does not
// depend on the host's byte order or on the alignment of `at`.
float floatAt(const QByteArray& b, int at) {
  return std::bit_cast<float>(qFromLittleEndian<quint32>(b.constData() + at));
}

QVector3D vectorAt(const QByteArray& b, int at) {
  return QVector3D(floatAt(b, at), floatAt(b, at + 4), floatAt(b, at + 8));
}

// The triangle count the file claims, stored right after the 80-byte header. It needs at least 84
// bytes and may differ from the number of records present, as after a canceled export.
quint32 countOf(const QByteArray& stl) {
  return qFromLittleEndian<quint32>(stl.constData() + 80);
}

// Goes by the size of the data, not by the stored count: records start at byte 84 (80 header, 4
// count), and a tail shorter than 50 bytes is ignored.
std::vector<Triangle> trianglesOf(const QByteArray& stl) {
  std::vector<Triangle> out;
  for (int at = 84; at + 50 <= stl.size(); at += 50) {
    out.push_back({vectorAt(stl, at), vectorAt(stl, at + 12), vectorAt(stl, at + 24), vectorAt(stl, at + 36),
                   stl.mid(at + 48, 2)});
  }
  return out;
}

// A file that cannot be opened gives an empty array, the same as an empty file, so tests that care
// about existence ask QFile::exists.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Eight times ten letters: exactly the 80 bytes that precede the count in a binary STL file.
const QByteArray kHeader = "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij";

// Three triangles over four vertices; the last has two equal vertices and so no area.
const std::vector<double> kQuadXYZ{0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4.5};
// Triangle (0,1,2) lies in the plane z = 0 and (0,1,3) in y = 0, so their normals are axis-aligned
// and exact. (2,1,1) has no area but is still expected in the file.
const std::vector<quint32> kQuadIndices{0, 1, 2, 0, 1, 3, 2, 1, 1};

}  // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name.
class TestExportlib : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object and is removed with it. Rows that expect no file need a name
  // no other test writes, because earlier output stays here.
  QTemporaryDir dir_;
  QUrl folder() const { return QUrl::fromLocalFile(dir_.path()); }
  QString path(const QString& name) const { return dir_.filePath(name); }

 private slots:
  void exactBytes_data() {
    QTest::addColumn<QAttribute::VertexBaseType>("positionType");
    QTest::addColumn<QAttribute::VertexBaseType>("indexType");
    QTest::newRow("float, 16-bit") << QAttribute::Float << QAttribute::UnsignedShort;
    QTest::newRow("float, 32-bit") << QAttribute::Float << QAttribute::UnsignedInt;
    QTest::newRow("double, 16-bit") << QAttribute::Double << QAttribute::UnsignedShort;
    QTest::newRow("double, 32-bit") << QAttribute::Double << QAttribute::UnsignedInt;
  }

  void exactBytes() {
    QFETCH(QAttribute::VertexBaseType, positionType);
    QFETCH(QAttribute::VertexBaseType, indexType);
    QEntity root;
    // Lead, pad and index lead are all nonzero, so a wrong offset or stride shows in the bytes.
    // With 16-bit indices the first real index is at byte 6.
    MeshSpec spec{kQuadXYZ, kQuadIndices, positionType, indexType, /*lead*/ 1, /*pad*/ 2, /*indexLead*/ 3};
    QEntity* mesh = addMesh(&root, spec);

    QByteArray expected = kHeader;
    put(expected, qToLittleEndian(quint32(3)));
    // Appends one record: 12 floats in file order, then the two attribute bytes, 50 bytes in all.
    // The comparison is by bytes, so even a negative zero in a normal would fail.
    auto record = [&](std::initializer_list<float> values) {
      for (float f : values) put(expected, qToLittleEndian(std::bit_cast<quint32>(f)));
      expected.append("aa");
    };
    record({0, 0, 1, /*A*/ 0, 0, 0, /*B*/ 2, 0, 0, /*C*/ 0, 3, 0});
    // The edges (2,0,0) and (0,0,4.5) have the cross product (0,-9,0), which normalizes to
    // (0,-1,0).
    record({0, -1, 0, /*A*/ 0, 0, 0, /*B*/ 2, 0, 0, /*C*/ 0, 0, 4.5});
    // Two equal corners make the cross product zero, and the normal must be written as zeros
    // rather than NaN.
    record({0, 0, 0, /*A*/ 0, 3, 0, /*B*/ 2, 0, 0, /*C*/ 2, 0, 0});

    Exportlib lib;
    // The name is given without a suffix and the file is looked up as exact.stl; names that
    // already end in .stl are used as they are.
    QVERIFY(lib.exportStl(folder(), "exact", QVariant::fromValue(EntityList{mesh})));
    QCOMPARE(readFile(path("exact.stl")), expected);
    QCOMPARE(lib.total, 3u);
    QCOMPARE(lib.count, 3u);
  }

  // Qt3DExtras meshes keep their data behind the buffers' data generators.
  void cuboidAndHandMadeMesh() {
    QEntity root;
    auto* cuboid = new QEntity(&root);
    auto* mesh = new Qt3DExtras::QCuboidMesh(cuboid);
    mesh->setXExtent(2);
    mesh->setYExtent(4);
    mesh->setZExtent(6);
    cuboid->addComponent(mesh);
    cuboid->addComponent(new Qt3DCore::QTransform(cuboid));
    std::vector<quint32> six;
    // Six copies of the first triangle (0,1,2), so the hand-made mesh adds 6 records to the
    // cuboid's 12.
    for (int i = 0; i < 6; ++i) six.insert(six.end(), kQuadIndices.begin(), kQuadIndices.begin() + 3);
    QEntity* hand = addMesh(&root, MeshSpec{kQuadXYZ, six});

    Exportlib lib;
    QVERIFY(lib.exportStl(folder(), "scene.stl", QVariant::fromValue(EntityList{cuboid, hand})));
    const QByteArray stl = readFile(path("scene.stl"));
    // 84 bytes of header and count plus 18 records of 50 bytes make 984.
    QCOMPARE(stl.size(), 984);
    QCOMPARE(stl.left(80), kHeader);
    QCOMPARE(countOf(stl), 18u);

    // Starts the box inside out, so that the first corner replaces both limits.
    QVector3D lo(1e9, 1e9, 1e9), hi(-1e9, -1e9, -1e9);
    const auto tris = trianglesOf(stl);
    // The cuboid comes first in the list, so records 0 to 11 are its six faces of two triangles
    // each.
    for (int t = 0; t < 12; ++t) {
      for (const QVector3D& p : {tris[t].a, tris[t].b, tris[t].c}) {
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], p[k]);
          hi[k] = std::max(hi[k], p[k]);
        }
      }
      QCOMPARE(tris[t].normal.length(), 1.0f);
      QCOMPARE(tris[t].attribute, QByteArray("aa"));
    }
    // The cuboid is centred on the origin, so extents 2, 4 and 6 reach half as far each way: 1, 2
    // and 3.
    QCOMPARE(lo, QVector3D(-1, -2, -3));
    QCOMPARE(hi, QVector3D(1, 2, 3));
    // Record 12 is the first of the second entity, which shows that meshes are written in list
    // order.
    QCOMPARE(tris[12].b, QVector3D(2, 0, 0));
  }

  // The entity's own transform acts first, then its parent's, then the root's.
  void transformsFromEntityToRoot() {
    QEntity grandparent;
    grandparent.addComponent(new Qt3DCore::QTransform(&grandparent));
    transformOf(&grandparent)->setTranslation({0, 5, 0});
    auto* parent = new QEntity(&grandparent);
    auto* parentTransform = new Qt3DCore::QTransform(parent);
    parentTransform->setTranslation({10, 0, 0});
    parent->addComponent(parentTransform);
    QEntity* child = addMesh(parent, MeshSpec{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}});
    // The scale makes the order visible: (1,0,0) doubles to (2,0,0), then moves by 10 and by 5 to
    // (12,5,0). Scaling after the parent's move would give x = 22.
    transformOf(child)->setScale(2);

    Exportlib lib;
    QVERIFY(lib.exportStl(folder(), "moved.stl", QVariant::fromValue(EntityList{child})));
    const auto tris = trianglesOf(readFile(path("moved.stl")));
    QCOMPARE(tris.size(), size_t(1));
    QCOMPARE(tris[0].a, QVector3D(12, 5, 0));
    QCOMPARE(tris[0].b, QVector3D(10, 7, 0));
    QCOMPARE(tris[0].c, QVector3D(10, 5, 2));
  }

  void cancelFromProgressHandler() {
    QEntity root;
    std::vector<quint32> many;
    for (int i = 0; i < 40000; ++i) many.insert(many.end(), {0, 1, 2});
    QEntity* big = addMesh(&root, MeshSpec{kQuadXYZ, many, QAttribute::Float, QAttribute::UnsignedInt});
    const QVariant scene = QVariant::fromValue(EntityList{big});

    Exportlib lib;
    int updates = 0;
    // The second update comes at 35714 triangles: the blocks of triangle 0 and triangles 1-17857
    // are on disk, the rest is dropped.
    connect(&lib, &Exportlib::progressbarValChanged, &lib, [&](float) {
      // Sender and receiver share a thread, so this runs inside exportStl, and the cancel takes
      // effect during that same call.
      if (++updates == 2) lib.setExportCanceled(true);
    });
    QVERIFY(!lib.exportStl(folder(), "big.stl", scene));
    QCOMPARE(updates, 2);
    QCOMPARE(lib.progressbarVal(), float(35714.0 / 40000.0 * 100.0));
    QVERIFY(!lib.stlExportInProgress());
    QByteArray stl = readFile(path("big.stl"));
    // The header holds the full count although the export stopped early, so the count alone does
    // not tell that a file is complete.
    QCOMPARE(countOf(stl), 40000u);
    QCOMPARE(stl.size(), 84 + (1 + 17857) * 50);

    // The next export starts uncanceled.
    updates = 10;
    QVERIFY(lib.exportStl(folder(), "big.stl", scene));
    QVERIFY(!lib.exportCanceled());
    QCOMPARE(readFile(path("big.stl")).size(), 84 + 40000 * 50);
  }

  void whatIsExported_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("scene");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("ok");
    // An empty list asks for nothing and gets an empty file.
    QTest::newRow("empty list") << "empty"
                                << "empty.stl"
                                << "empty" << 0 << true;
    // Something that is no list, or entities of which none can be exported, would give a file that
    // prints nothing: refused, and no file is made.
    QTest::newRow("no list at all") << "none.STL"
                                    << "none.STL"
                                    << "invalid" << 0 << false;
    QTest::newRow("variant list") << "list"
                                  << "list.stl"
                                  << "variant list" << 3 << true;
    QTest::newRow("no transform, lines, points") << "skipped"
                                                 << "skipped.stl"
                                                 << "unfit" << 0 << false;
    QTest::newRow("one entity, not in a list") << "single"
                                               << "single.stl"
                                               << "single" << 3 << true;
    QTest::newRow("an object that is no entity") << "other"
                                                 << "other.stl"
                                                 << "no entity" << 0 << false;
  }

  void whatIsExported() {
    QFETCH(QString, name);
    QFETCH(QString, file);
    QFETCH(QString, scene);
    QFETCH(int, count);
    QFETCH(bool, ok);
    QEntity root;
    QEntity* mesh = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
    QVariant v;
    if (scene == "empty") v = QVariant::fromValue(EntityList{});
    // Wrapped as a plain QObject pointer, so the export has to find out by itself that the object
    // is an entity.
    if (scene == "single") v = QVariant::fromValue(static_cast<QObject*>(mesh));
    if (scene == "no entity") v = QVariant::fromValue(static_cast<QObject*>(transformOf(mesh)));
    // The root has neither renderer nor transform. It is passed over without failing the export,
    // and the count stays at the mesh's 3 triangles.
    if (scene == "variant list") v = QVariantList{QVariant::fromValue(mesh), QVariant::fromValue(&root)};
    if (scene == "unfit") {
      // Three entities, each unfit for one reason: no transform, lines, points. Since none is left
      // to write, the export is refused. A scene of "invalid" matches no branch and leaves v an
      // invalid QVariant.
      QEntity* bare = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
      bare->removeComponent(transformOf(bare));
      QEntity* lines = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
      lines->componentsOfType<Qt3DRender::QGeometryRenderer>()[0]->setPrimitiveType(
          Qt3DRender::QGeometryRenderer::Lines);
      QEntity* points = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
      points->componentsOfType<Qt3DRender::QGeometryRenderer>()[0]->setPrimitiveType(
          Qt3DRender::QGeometryRenderer::Points);
      v = QVariant::fromValue(EntityList{bare, lines, points});
    }

    Exportlib lib;
    QCOMPARE(lib.exportStl(folder(), name, v), ok);
    if (!ok) {
      QVERIFY(!QFile::exists(path(file)));
      return;
    }
    const QByteArray stl = readFile(path(file));
    QCOMPARE(stl.size(), 84 + 50 * count);
    QCOMPARE(countOf(stl), quint32(count));
  }

  // Every way Qt 3D can hold triangles: strips and fans (with restart indices), adjacency lists,
  // meshes without indices, 8-bit indices. Each case lists the corners expected in the file.
  void triangleKinds_data() {
    using R = Qt3DRender::QGeometryRenderer;
    QTest::addColumn<R::PrimitiveType>("primitive");
    QTest::addColumn<bool>("indexed");
    QTest::addColumn<QAttribute::VertexBaseType>("indexType");
    QTest::addColumn<std::vector<quint32>>("indices");
    QTest::addColumn<int>("restart");  // -1: no primitive restart
    QTest::addColumn<int>("vertexCount");
    QTest::addColumn<std::vector<quint32>>("corners");
    const auto u16 = QAttribute::UnsignedShort;
    using V = std::vector<quint32>;
    // Every second triangle of a strip has its first two corners swapped to keep the winding:
    // (1,2,3) is written as 2,1,3.
    QTest::newRow("strip") << R::TriangleStrip << true << u16 << V{0, 1, 2, 3} << -1 << 0
                           << V{0, 1, 2, 2, 1, 3};
    // Index 7 ends the first strip. The alternation starts over after it, so 1,2,4 is written
    // unswapped.
    QTest::newRow("strip, 32-bit, restart") << R::TriangleStrip << true << QAttribute::UnsignedInt
                                            << V{0, 1, 2, 7, 1, 2, 4} << 7 << 0 << V{0, 1, 2, 1, 2, 4};
    // Of the six triangles, the four with a repeated index only join the strips and are left out.
    // The last, (3,4,1), is at odd position 5 and so becomes 4,3,1.
    QTest::newRow("strip joined by repeated indices")
        << R::TriangleStrip << true << u16 << V{0, 1, 2, 2, 3, 3, 4, 1} << -1 << 0 << V{0, 1, 2, 4, 3, 1};
    // The first index is the hub of each triangle: 4 with (0,1), then (1,3), then (3,2).
    QTest::newRow("fan") << R::TriangleFan << true << u16 << V{4, 0, 1, 3, 2} << -1 << 0
                         << V{4, 0, 1, 4, 1, 3, 4, 3, 2};
    // Every second index names a neighbour vertex and is skipped, so positions 0, 2 and 4 give the
    // corners 0,1,2.
    QTest::newRow("adjacency list") << R::TrianglesAdjacency << true << u16 << V{0, 4, 1, 4, 2, 4} << -1 << 0
                                    << V{0, 1, 2};
    QTest::newRow("strip with adjacency") << R::TriangleStripAdjacency << true << u16
                                          << V{0, 4, 1, 4, 2, 4, 3, 4} << -1 << 0 << V{0, 1, 2, 2, 1, 3};
    QTest::newRow("8-bit indices") << R::Triangles << true << QAttribute::UnsignedByte << V{0, 1, 2, 2, 1, 3}
                                   << -1 << 0 << V{0, 1, 2, 2, 1, 3};
    // The restart at 9 drops the unfinished 0,1 and a new triangle begins at 2; the single 4 at
    // the end is left over.
    QTest::newRow("list with restart")
        << R::Triangles << true << u16 << V{0, 1, 9, 2, 1, 3, 4} << 9 << 0 << V{2, 1, 3};
    QTest::newRow("no indices, vertexCount 3")
        << R::Triangles << false << u16 << V{} << -1 << 3 << V{0, 1, 2};
    QTest::newRow("no indices, all vertices") << R::Triangles << false << u16 << V{} << -1 << 0
                                              << V{0, 1, 2};  // 5 vertices: one triangle and two left over
    QTest::newRow("no indices, strip")
        << R::TriangleStrip << false << u16 << V{} << -1 << 4 << V{0, 1, 2, 2, 1, 3};
    QTest::newRow("no indices, fan") << R::TriangleFan << false << u16 << V{} << -1 << 0
                                     << V{0, 1, 2, 0, 2, 3, 0, 3, 4};
  }

  void triangleKinds() {
    QFETCH(Qt3DRender::QGeometryRenderer::PrimitiveType, primitive);
    QFETCH(bool, indexed);
    QFETCH(QAttribute::VertexBaseType, indexType);
    QFETCH(std::vector<quint32>, indices);
    QFETCH(int, restart);
    QFETCH(int, vertexCount);
    QFETCH(std::vector<quint32>, corners);
    // Five distinct vertices, so that every corner in the file tells which vertex it came from.
    const std::vector<double> xyz{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0.5, 0.5, 1};
    QEntity root;
    // Lead 2 and pad 1 with doubles put the first vertex at byte 16 and the next 32 bytes further
    // on; one unused index precedes the real ones.
    MeshSpec spec{xyz, indices, QAttribute::Double, indexType, 2, 1, 1};
    spec.primitive = primitive;
    spec.indexed = indexed;
    QEntity* mesh = addMesh(&root, spec);
    if (restart >= 0) {
      rendererOf(mesh)->setPrimitiveRestartEnabled(true);
      rendererOf(mesh)->setRestartIndexValue(restart);
    }
    // Rows without a limit pass 0, for which the export is expected to use all vertices or indices
    // the attributes hold.
    rendererOf(mesh)->setVertexCount(vertexCount);

    Exportlib lib;
    QVERIFY(lib.exportStl(folder(), "kinds", QVariant::fromValue(EntityList{mesh})));
    const QByteArray stl = readFile(path("kinds.stl"));
    QCOMPARE(countOf(stl), quint32(corners.size() / 3));
    QCOMPARE(stl.size(), int(84 + corners.size() / 3 * 50));
    const auto tris = trianglesOf(stl);
    auto vertex = [&](quint32 v) { return QVector3D(xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]); };
    // The size check above ties the number of records to the corners, so corners[3 * t + 2] stays
    // in range.
    for (size_t t = 0; t < tris.size(); ++t) {
      QCOMPARE(tris[t].a, vertex(corners[3 * t]));
      QCOMPARE(tris[t].b, vertex(corners[3 * t + 1]));
      QCOMPARE(tris[t].c, vertex(corners[3 * t + 2]));
    }
  }

  // A mesh that cannot be read makes the whole export fail before the file is touched, also when
  // other meshes of the scene could be written: a scene exported in part prints with parts missing.
  void unreadableMeshKeepsFile_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("indices of a float type") << "float indices";
    QTest::newRow("positions of an integer type") << "int positions";
    QTest::newRow("no position attribute") << "no positions";
    QTest::newRow("no geometry") << "no geometry";
    QTest::newRow("vertexCount past the positions") << "vertex count";
  }

  void unreadableMeshKeepsFile() {
    QFETCH(QString, fault);
    QFile old(path("keep.stl"));
    QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
    old.write("earlier export");
    old.close();
    QEntity root;
    QEntity* good = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
    MeshSpec spec{kQuadXYZ, kQuadIndices};
    if (fault == "float indices") spec.indexType = QAttribute::Float;
    // Without indices the vertex count applies to the positions themselves, of which there are
    // only 4 against the 3000000 asked for below.
    if (fault == "vertex count") spec.indexed = false;
    QEntity* bad = addMesh(&root, spec);
    Qt3DRender::QGeometry* geometry = rendererOf(bad)->geometry();
    if (fault == "int positions") geometry->attributes()[0]->setVertexBaseType(QAttribute::Int);
    if (fault == "no positions") geometry->removeAttribute(geometry->attributes()[0]);
    if (fault == "no geometry") rendererOf(bad)->setGeometry(nullptr);
    if (fault == "vertex count") rendererOf(bad)->setVertexCount(3000000);

    Exportlib lib;
    // The readable mesh comes first, so an export that wrote as it went would already have
    // replaced the old file before it met the bad one.
    QVERIFY(!lib.exportStl(folder(), "keep", QVariant::fromValue(EntityList{good, bad})));
    QCOMPARE(readFile(path("keep.stl")), QByteArray("earlier export"));
  }

  // The application must not go on to slice a file that was never written.
  void fileFailures_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("device without space") << "full";
    QTest::newRow("folder not a local file") << "remote";
  }

  void fileFailures() {
    QFETCH(QString, where);
    QEntity root;
    QEntity* mesh = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
    // Neither folder exists, and the check further down shows that the export does not create
    // them.
    QUrl url = QUrl::fromLocalFile(path("missing/deeper"));
    if (where == "full") {
      // On Linux /dev/full can be opened, but writes to it fail for lack of space. The link has
      // the name the export will use, so opening succeeds and the failure comes later.
      QVERIFY(QFile::link("/dev/full", path("full.stl")));
      url = folder();
    }
    if (where == "remote") url = QUrl("http://example.com/models");

    Exportlib lib;
    QSignalSpy progress(&lib, &Exportlib::stlExportInProgressChanged);
    QVERIFY(!lib.exportStl(url, where, QVariant::fromValue(EntityList{mesh})));
    QVERIFY(!lib.stlExportInProgress());
    QVERIFY(!QFile::exists(path("missing")));
    // A URL that is not local converts to an empty local path, and joining the file name to that
    // would put the file in the root folder.
    QVERIFY(!QFile::exists("/" + where + ".stl"));
    if (where == "full") QVERIFY(!lib.file.isOpen());
  }

  // A mesh whose indices or vertices lie outside its buffers is refused before the file is touched.
  void brokenMeshKeepsFile_data() {
    QTest::addColumn<std::vector<quint32>>("indices");
    QTest::addColumn<uint>("indexCount");
    // The mesh has 4 vertices, so 3 is the last valid index and 4 points just past the buffer.
    QTest::newRow("vertex past the buffer") << std::vector<quint32>{0, 1, 4} << 0u;
    // The attribute claims 6 indices while the buffer holds 3.
    QTest::newRow("more indices than the buffer holds") << std::vector<quint32>{0, 1, 2} << 6u;
  }

  void brokenMeshKeepsFile() {
    QFETCH(std::vector<quint32>, indices);
    QFETCH(uint, indexCount);
    QFile old(path("keep.stl"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("earlier export");
    old.close();
    QEntity root;
    MeshSpec spec{kQuadXYZ, indices};
    spec.indexCount = indexCount;
    QEntity* mesh = addMesh(&root, spec);

    Exportlib lib;
    QVERIFY(!lib.exportStl(folder(), "keep", QVariant::fromValue(EntityList{mesh})));
    QCOMPARE(readFile(path("keep.stl")), QByteArray("earlier export"));
  }

  // An entity deleted by an event processed during the export (the progress update) is not read
  // again: the second mesh's transforms were taken before the export began.
  void entityDeletedDuringExport() {
    QEntity root;
    std::vector<quint32> many;
    // Enough triangles for progress to be reported while the first mesh is still being written,
    // before the second one's turn.
    for (int i = 0; i < 40000; ++i) many.insert(many.end(), {0, 1, 2});
    QEntity* first = addMesh(&root, MeshSpec{kQuadXYZ, many, QAttribute::Float, QAttribute::UnsignedInt});
    auto* parent = new QEntity(&root);
    parent->addComponent(new Qt3DCore::QTransform(parent));
    transformOf(parent)->setTranslation({0, 0, 7});
    QEntity* second = addMesh(parent, MeshSpec{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}});
    transformOf(second)->setTranslation({5, 0, 0});

    Exportlib lib;
    connect(&lib, &Exportlib::progressbarValChanged, &lib, [&](float) {
      // Takes the second mesh with it, as a child. The pointer is cleared because the handler can
      // run more than once, and deleting null does nothing.
      delete parent;  // as a handler of the processed events might
      parent = nullptr;
    });
    QVERIFY(lib.exportStl(folder(), "gone.stl", QVariant::fromValue(EntityList{first, second})));
    const auto tris = trianglesOf(readFile(path("gone.stl")));
    QCOMPARE(tris.size(), size_t(40001));
    // The last record is the deleted entity's: (1,0,0) moved by 5 in x and by the parent's 7 in z.
    QCOMPARE(tris.back().a, QVector3D(6, 0, 7));
  }

  // Byte stride 0 means tightly packed vertices: each index reads its own vertex.
  void tightlyPackedVertices() {
    QEntity root;
    QEntity* mesh = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
    auto* position = mesh->componentsOfType<Qt3DRender::QGeometryRenderer>()[0]->geometry()->attributes()[0];
    // Taken literally, a stride of 0 would make each index read vertex 0 and all corners equal;
    // here it has to stand for 12 bytes, three floats.
    position->setByteStride(0);
    Exportlib lib;
    QVERIFY(lib.exportStl(folder(), "packed.stl", QVariant::fromValue(EntityList{mesh})));
    const auto tris = trianglesOf(readFile(path("packed.stl")));
    QCOMPARE(tris.size(), size_t(3));
    QCOMPARE(tris[0].a, QVector3D(0, 0, 0));
    QCOMPARE(tris[0].b, QVector3D(2, 0, 0));
    QCOMPARE(tris[0].c, QVector3D(0, 3, 0));
    QCOMPARE(tris[1].c, QVector3D(0, 0, 4.5));
  }

  // A file name that holds a path is refused: nothing is written outside (or inside) the folder.
  void nameWithAPathIsRefused_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("parent folder") << "../escape.stl";
    QTest::newRow("sub-folder") << "sub/x.stl";
    QTest::newRow("absolute") << "/tmp/x.stl";
    QTest::newRow("dots") << "..";
    QTest::newRow("empty") << "";
  }

  void nameWithAPathIsRefused() {
    QFETCH(QString, name);
    QTemporaryDir outer;
    QVERIFY(QDir(outer.path()).mkdir("in"));
    // The sub-folder and the outer folder exist, so a path that got through would really produce a
    // file, and the checks below would find it.
    QVERIFY(QDir(outer.path()).mkdir("in/sub"));
    QEntity root;
    QEntity* mesh = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
    Exportlib lib;
    QVERIFY(!lib.exportStl(QUrl::fromLocalFile(outer.filePath("in")), name,
                           QVariant::fromValue(EntityList{mesh})));
    QVERIFY(!QFile::exists(outer.filePath("escape.stl")));
    QVERIFY(!QFile::exists(outer.filePath("in/sub/x.stl")));
    // The name the export would use if it merely added the suffix to "..".
    QVERIFY(!QFile::exists(outer.filePath("in/...stl")));
  }

  // A control character in the name is refused: a NUL would end the path early, and the STL bytes
  // would land in another file of the folder.
  void nameWithControlCharacterIsRefused_data() {
    QTest::addColumn<QString>("name");
    // The length is given because the literal would otherwise end at the NUL: 11 characters and
    // the NUL make 12, and "part" after it makes 16 in the next row.
    QTest::newRow("NUL") << QString::fromUtf8("victim.json\0", 12);
    QTest::newRow("NUL inside") << QString::fromUtf8("victim.json\0part", 16);
    QTest::newRow("line end") << "victim.json\n";
    QTest::newRow("escape") << "part\x1b.stl";
    QTest::newRow("C1 control") << QString("part") + QChar(0x85);
  }

  void nameWithControlCharacterIsRefused() {
    QFETCH(QString, name);
    QTemporaryDir dir;
    QFile victim(dir.filePath("victim.json"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("{\"settings\": true}");
    victim.close();
    QEntity root;
    QEntity* mesh = addMesh(&root, MeshSpec{kQuadXYZ, kQuadIndices});
    Exportlib lib;
    QVERIFY(!lib.exportStl(QUrl::fromLocalFile(dir.path()), name, QVariant::fromValue(EntityList{mesh})));
    QCOMPARE(readFile(dir.filePath("victim.json")), QByteArray("{\"settings\": true}"));
    // The folder must still hold just the one file, so a file under a cleaned-up or shortened name
    // would fail here too.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"victim.json"});
  }

  // A setter signals a change only.
  void settersEmitOnlyOnChange() {
    Exportlib lib;
    const QMetaObject& mo = Exportlib::staticMetaObject;
    // Starts at propertyOffset to pass over the properties inherited from QObject, and so takes in
    // a property added to Exportlib later. Such a property needs a notify signal and has to be a
    // bool or accept 42.5.
    for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
      const QMetaProperty p = mo.property(i);
      QSignalSpy spy(&lib, p.notifySignal());
      QVERIFY(p.write(&lib, p.read(&lib)));
      QCOMPARE(spy.count(), 0);
      // A value sure to differ: the opposite for a bool, otherwise 42.5, which a float holds
      // exactly, so the second write compares equal.
      const QVariant other =
          p.read(&lib).type() == QVariant::Bool ? QVariant(!p.read(&lib).toBool()) : QVariant(42.5f);
      QVERIFY(p.write(&lib, other));
      QVERIFY(p.write(&lib, other));
      QCOMPARE(spy.count(), 1);
    }
  }

  void registration() {
    ExportLibrary::registerExportLibraryQML();
    const int id = qmlTypeId("Quorvex.MeshExport", 1, 0, "Exportlib");
    QVERIFY(id >= 0);
    // Registering again must be harmless and leave the type with the same id.
    ExportLibrary::registerExportLibraryQML();
    QCOMPARE(qmlTypeId("Quorvex.MeshExport", 1, 0, "Exportlib"), id);
    // The name has to be registered as this exact string, since a lookup by name knows nothing of
    // the EntityList alias.
    QVERIFY(QMetaType::type("QVector<Qt3DCore::QEntity*>") == qMetaTypeId<EntityList>());
  }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because a Q_OBJECT class declared in a .cpp file needs its meta-object code in the same
// translation unit.
QTEST_GUILESS_MAIN(TestExportlib)
#include "test_exportlib.moc"
