// The application's own pieces without a display: models read for the 3D view, plates opened for
// the layer viewer, a printer's display read from its machine record. Bad input gives a clear error
// and nothing else.
#include <zip.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "quorvex/version.h"
#include "studio/modelgeometry.h"
#include "studio/platefile.h"
#include "studio/printerinfo.h"
#include "studio/studio.h"

using qv::studio::ModelGeometry;
using qv::studio::PlateFile;

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray png(int width, int height, QRgb fill) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(fill);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A PNG whose header claims a huge image: only the header is valid.
QByteArray hugePngHeader() {
  QByteArray bytes = png(1, 1, 0);
  qToBigEndian<quint32>(100000, bytes.data() + 16);  // IHDR width
  qToBigEndian<quint32>(100000, bytes.data() + 20);  // IHDR height
  return bytes;
}

// A unit cube from (0, 0, 0) to (1, 1, 1) as ASCII STL.
QByteArray cubeStl() {
  const float v[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  QByteArray s = "solid cube\n";
  for (const auto& t : f) {
    s += "facet normal 0 0 0\nouter loop\n";
    for (int k : t)
      s += QByteArray("vertex ") + QByteArray::number(v[k][0]) + " " + QByteArray::number(v[k][1]) + " " +
           QByteArray::number(v[k][2]) + "\n";
    s += "endloop\nendfacet\n";
  }
  return s + "endsolid cube\n";
}

// The same cube as binary STL; `count` overrides the triangle count of the header.
QByteArray cubeBinaryStl(int keepBytes = -1, quint32 count = 12) {
  const float v[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  QByteArray s(80, ' ');
  const quint32 le = qToLittleEndian(count);
  s.append(reinterpret_cast<const char*>(&le), sizeof le);
  for (const auto& t : f) {
    float record[12] = {};
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) record[3 + 3 * c + k] = v[t[c]][k];
    s.append(reinterpret_cast<const char*>(record), sizeof record);
    s.append(2, '\0');
  }
  return keepBytes < 0 ? s : s.left(keepBytes);
}

}  // namespace

class TestStudioParts : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  // What the 3D view shows is read by the slicer's own readers; what they refuse is said in words.
  void modelFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("triangles");  // -1: an error
    QTest::addColumn<QString>("error");
    QTest::newRow("ASCII STL") << "cube.stl" << cubeStl() << 12 << "";
    QTest::newRow("OBJ") << "tri.obj" << QByteArray("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n") << 1 << "";
    QTest::newRow("OBJ face naming no vertex")
        << "bad.obj" << QByteArray("v 0 0 0\nf 1 2 9\n") << -1 << "line 2";
    QTest::newRow("empty file") << "empty.stl" << QByteArray() << -1 << "empty";
    QTest::newRow("binary STL") << "cube-binary.stl" << cubeBinaryStl() << 12 << "";
    // A file cut short keeps its first triangles with the readers that stop at the end: a shredded
    // model that could be sliced and sent. The slicing job's reader refuses it, and so does the view.
    QTest::newRow("binary STL cut short")
        << "cut.stl" << cubeBinaryStl(84 + 5 * 50 + 20) << -1 << "is truncated";
    QTest::newRow("header announcing 20,000,000 triangles")
        << "claims.stl" << cubeBinaryStl(-1, 20000000) << -1 << "announces 20000000 triangles";
    QTest::newRow("not a file") << "missing.stl" << QByteArray("-") << -1 << "no such file";
  }

  void modelFiles() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, triangles);
    QFETCH(QString, error);
    if (content != "-") writeFile(dir_.filePath(name), content);
    ModelGeometry geometry;
    geometry.setSource(QUrl::fromLocalFile(dir_.filePath(name)));
    QTRY_VERIFY(geometry.status() != ModelGeometry::Loading);
    if (triangles < 0) {
      QCOMPARE(geometry.status(), ModelGeometry::Error);
      QVERIFY2(geometry.errorString().contains(error), qPrintable(geometry.errorString()));
      QVERIFY(geometry.attributes().isEmpty());
      if (content == "-") return;
      // quorvex-slice refuses the same file in the same words.
      QProcess slice;
      slice.start(QV_SLICE_EXE, {dir_.filePath(name), "-o", dir_.filePath(name + ".out"), "--quiet"});
      QVERIFY(slice.waitForFinished(60000));
      QCOMPARE(slice.exitCode(), 1);
      const QString said = QString::fromUtf8(slice.readAllStandardError());
      QVERIFY2(said.contains(geometry.errorString()), qPrintable(said + " / " + geometry.errorString()));
      return;
    }
    QCOMPARE(geometry.status(), ModelGeometry::Ready);
    QCOMPARE(geometry.triangleCount(), triangles);
    QCOMPARE(geometry.attributes().size(), 2);  // positions and normals
  }

  // Bounds under a placement, and picking along a ray, on the exact triangles.
  void boundsAndPicking() {
    writeFile(dir_.filePath("cube.stl"), cubeStl());
    ModelGeometry geometry;
    geometry.setSource(QUrl::fromLocalFile(dir_.filePath("cube.stl")));
    QTRY_COMPARE(geometry.status(), ModelGeometry::Ready);
    QMatrix4x4 placed;
    placed.translate(10, 0, 0);
    placed.scale(2);
    const QVariantMap b = geometry.boundsUnder(placed);
    QCOMPARE(b["min"].value<QVector3D>(), QVector3D(10, 0, 0));
    QCOMPARE(b["max"].value<QVector3D>(), QVector3D(12, 2, 2));
    // Straight down onto the placed cube's top (z = 2) from z = 10, and a ray that misses.
    QCOMPARE(geometry.hit({11, 1, 10}, {0, 0, -1}, placed), 8.0);
    QCOMPARE(geometry.hit({20, 1, 10}, {0, 0, -1}, placed), -1.0);
  }

  // Plates from a folder or an archive; gaps, damage and hostile images are reported.
  void plates_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("layers");  // -1: refused
    QTest::newRow("folder") << "folder" << 2;
    QTest::newRow("archive") << "archive" << 2;
    QTest::newRow("layers with a gap") << "gap" << 1;
    QTest::newRow("file that is no archive") << "no archive" << -1;
    QTest::newRow("folder without layers") << "empty" << -1;
  }

  void plates() {
    QFETCH(QString, kind);
    QFETCH(int, layers);
    QTemporaryDir plate;
    const QByteArray plateJson = R"({"Path":"Cube","LayersCount":2,"XRes":35})";
    const QByteArray infoJson =
        R"([{"TotalSolidArea":12.5,"AreaCount":1},{"TotalSolidArea":3,"AreaCount":2}])";
    QString path = plate.path();
    if (kind == "folder" || kind == "gap") {
      writeFile(plate.filePath("1.png"), png(8, 4, qRgb(255, 255, 255)));
      writeFile(plate.filePath(kind == "gap" ? "3.png" : "2.png"), hugePngHeader());
      writeFile(plate.filePath("plate.json"), plateJson);
      writeFile(plate.filePath("info.json"), infoJson);
    }
    if (kind == "archive") {
      path = plate.filePath("cube.quorvex");
      int code = 0;
      zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
      QVERIFY(z);
      const QByteArray files[][2] = {{"1.png", png(8, 4, qRgb(255, 255, 255))},
                                     {"2.png", hugePngHeader()},
                                     {"plate.json", plateJson},
                                     {"info.json", infoJson}};
      for (const auto& [name, bytes] : files) {
        zip_source_t* src = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        QVERIFY(zip_file_add(z, name.constData(), src, ZIP_FL_OVERWRITE) >= 0);
      }
      QVERIFY(zip_close(z) == 0);
    }
    if (kind == "no archive") {
      path = plate.filePath("broken.quorvex");
      writeFile(path, "PK\x03\x04 not really");
    }

    PlateFile file;
    file.setSource(QUrl::fromLocalFile(path));
    if (layers < 0) {
      QVERIFY(!file.ready());
      QVERIFY(!file.errorString().isEmpty());
      QVERIFY(file.layerSource(1).isEmpty());
      return;
    }
    QVERIFY2(file.ready(), qPrintable(file.errorString()));
    QCOMPARE(file.layerCount(), layers);
    QCOMPARE(file.name(), QString("Cube"));
    QCOMPARE(file.records().size(), 3);
    QCOMPARE(file.layerInfo(1)["TotalSolidArea"].toDouble(), 12.5);
    QVERIFY(file.layerInfo(99).isEmpty());
    const QString key = file.layerSource(1).toString().section('/', 3, 3);  // image://plate/<key>/1
    QString why;
    const QImage first = PlateFile::layerImage(key, 1, &why);
    QCOMPARE(first.size(), QSize(8, 4));
    QCOMPARE(first.pixelColor(3, 2), QColor(255, 255, 255));
    if (layers == 2) {
      // A header that claims 100000 x 100000 pixels is refused before anything is decoded.
      QVERIFY(PlateFile::layerImage(key, 2, &why).isNull());
      QVERIFY2(why.contains("not a usable PNG"), qPrintable(why));
    }
  }

  // The plate is drawn at the printer's display size; a record naming no usable display is refused.
  void printerRecords_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<double>("width");  // 0: refused
    QTest::addColumn<double>("height");
    QTest::newRow("sample printer")
        << QByteArray(R"({"ProjectorWidth":3840,"ProjectorHeight":2400,"XYRes":35,"YRes":35})") << 134.4
        << 84.0;
    QTest::newRow("keys in other case, no YRes")
        << QByteArray(R"({"projectorwidth":1000,"PROJECTORHEIGHT":500,"xyres":50})") << 50.0 << 25.0;
    QTest::newRow("no display") << QByteArray(R"({"Name":"Q"})") << 0.0 << 0.0;
    QTest::newRow("absurd sizes") << QByteArray(R"({"ProjectorWidth":1e12,"ProjectorHeight":-5,"XYRes":35})")
                                  << 0.0 << 0.0;
    QTest::newRow("not JSON") << QByteArray("<html>") << 0.0 << 0.0;
  }

  void printerRecords() {
    QFETCH(QByteArray, json);
    QFETCH(double, width);
    QFETCH(double, height);
    qv::studio::PrinterInfo info;
    QCOMPARE(info.parse(json), width > 0);
    QCOMPARE(info.ready(), width > 0);
    if (width > 0) {
      QCOMPARE(info.plateWidth(), width);
      QCOMPARE(info.plateHeight(), height);
    } else {
      QVERIFY(!info.errorString().isEmpty());
    }
  }

  // The command line: models, one plate, and what is neither.
  void arguments() {
    writeFile(dir_.filePath("a.stl"), cubeStl());
    writeFile(dir_.filePath("b.OBJ"), "v 0 0 0\n");
    QString error;
    const auto options = qv::studio::ParseArguments(
        {dir_.filePath("a.stl"), QUrl::fromLocalFile(dir_.filePath("b.OBJ")).toString(), dir_.path(),
         dir_.filePath("notes.txt")},
        &error);
    QCOMPARE(options.models.size(), 2);
    QCOMPARE(options.plate, QUrl::fromLocalFile(dir_.path()));
    QVERIFY(error.contains("notes.txt"));
  }

  // --help and --version answer on a machine without a display (a package check, a terminal over
  // ssh): nothing tries to open one first.
  void answersWithoutDisplay_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("starts");
    QTest::newRow("version") << "--version" << QString("quorvex-studio " QV_VERSION "\n");
    QTest::newRow("help") << "--help"
                          << "Usage: quorvex-studio ";
    QTest::newRow("short help") << "-h"
                                << "Usage: quorvex-studio ";
  }

  void answersWithoutDisplay() {
    QFETCH(QString, argument);
    QFETCH(QString, starts);
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    app.setProcessEnvironment(env);
    app.start(QV_STUDIO_EXE, {argument});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    const QString out = QString::fromUtf8(app.readAllStandardOutput());
    QVERIFY2(out.startsWith(starts), qPrintable(out));
    if (argument == "--version") QCOMPARE(out, starts);
  }
};

QTEST_GUILESS_MAIN(TestStudioParts)
#include "test_studio_parts.moc"
