// The application's own pieces without a display: models read for the 3D view, plates opened for
// the layer viewer, a printer's display read from its machine record. Bad input gives a clear error
// and nothing else.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QCuboidMesh>
#include "quorvex/version.h"

#include "meshexport/exportlib.h"
#include "slicebridge/netlib.h"
#include "studio/layerpicture.h"
#include "studio/layerrisks.h"
#include "studio/modelgeometry.h"
#include "studio/platefile.h"
#include "studio/platemodel.h"
#include "studio/printerinfo.h"
#include "studio/slicejob.h"
#include "studio/studio.h"
#include "studio/supportplan.h"
#include "tests/plugins/slicebridge/scripted_agent.h"

using qv::studio::ModelGeometry;
using qv::studio::PlateFile;
using qv::studio::PlateModel;
using qv::studio::SliceJob;
using qv::studio::SupportPlan;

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

// A PNG file written chunk by chunk: a `width` × `height` image of 8-bit samples, `channels` per
// pixel, every sample `value`, rows unfiltered. Its pixels are never held: a huge image costs its
// compressed size. `cutRows` > 0 ends the image data after that many rows.
QByteArray flatPng(quint32 width, quint32 height, int channels, uchar value, quint32 cutRows = 0) {
  auto chunk = [](QByteArray& out, const char* type, const QByteArray& body) {
    QByteArray c(type, 4);
    c += body;
    char be[4];
    qToBigEndian<quint32>(quint32(body.size()), be);
    out.append(be, 4);
    out += c;
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(c.constData()), uInt(c.size()))),
                          be);
    out.append(be, 4);
  };
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  QByteArray ihdr(13, '\0');
  qToBigEndian<quint32>(width, ihdr.data());
  qToBigEndian<quint32>(height, ihdr.data() + 4);
  ihdr[8] = 8;
  ihdr[9] = char(channels == 1 ? 0 : channels == 2 ? 4 : channels == 3 ? 2 : 6);
  chunk(out, "IHDR", ihdr);
  z_stream zs = {};
  deflateInit(&zs, Z_BEST_SPEED);
  QByteArray row(int(1 + width * quint32(channels)), char(value));
  row[0] = 0;
  QByteArray idat(1 << 16, Qt::Uninitialized);
  const quint32 rows = cutRows > 0 ? cutRows : height;
  for (quint32 y = 0; y <= rows; ++y) {
    const bool last = y == rows;
    zs.next_in = reinterpret_cast<Bytef*>(row.data());
    zs.avail_in = last ? 0 : uInt(row.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(idat.data());
      zs.avail_out = uInt(idat.size());
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      const int n = idat.size() - int(zs.avail_out);
      if (n > 0) chunk(out, "IDAT", idat.left(n));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  chunk(out, "IEND", {});
  return out;
}

// Boxes of a layer and their grey level.
using GreyBoxes = QList<QPair<QRect, int>>;

QByteArray pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A picture of noise in colour: every filter kind, pixel by pixel different.
QImage noise(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  quint32 seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      image.setPixel(x, y, seed | 0xff000000u);
    }
  return image;
}

}  // namespace

namespace {

// A box from (0, 0, 0) to (x, y, z) as ASCII STL.
QByteArray boxStl(double x, double y, double z) {
  QByteArray cube = cubeStl();
  QByteArray out;
  for (const QByteArray& line : cube.split('\n')) {
    const QList<QByteArray> f = line.trimmed().split(' ');
    if (f.size() == 4 && f[0] == "vertex") {
      out += "vertex " + QByteArray::number(f[1].toDouble() * x) + " " +
             QByteArray::number(f[2].toDouble() * y) + " " + QByteArray::number(f[3].toDouble() * z) + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

QRectF footprint(const PlateModel& plate, int row) {
  const QVariantMap b = plate.bounds(row);
  const QVector3D lo = b["min"].value<QVector3D>(), hi = b["max"].value<QVector3D>();
  return QRectF(lo.x(), lo.y(), hi.x() - lo.x(), hi.y() - lo.y());
}

}  // namespace

class TestStudioParts : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  // A plate of 100 x 60 mm, 50 mm high, with boxes of these sizes added and read.
  bool plateOf(PlateModel& plate, const QList<QVector3D>& boxes) {
    plate.setPlateWidth(100);
    plate.setPlateHeight(60);
    plate.setBuildHeight(50);
    for (int i = 0; i < boxes.size(); ++i) {
      const QString path =
          dir_.filePath(QString("box-%1x%2x%3.stl").arg(boxes[i].x()).arg(boxes[i].y()).arg(boxes[i].z()));
      writeFile(path, boxStl(boxes[i].x(), boxes[i].y(), boxes[i].z()));
      if (plate.addModel(QUrl::fromLocalFile(path)) < 0) return false;
    }
    return QTest::qWaitFor([&] { return plate.readyCount() == boxes.size(); }, 10000);
  }

 private slots:
  // The job's work folders are counted in a temporary folder of this test's own: other programs
  // (the application's end-to-end test among them) make theirs in the system's at the same time.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(QDir(dir_.path()).mkpath("tmp"));
    qputenv("TMPDIR", QFile::encodeName(dir_.filePath("tmp")));
    QCOMPARE(QDir::tempPath(), dir_.filePath("tmp"));
  }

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
    // The record's fields by name, with units.
    QMap<QString, QString> named;
    for (const QVariant& row : file.records())
      named[row.toMap()["name"].toString()] = row.toMap()["value"].toString();
    QCOMPARE(named.value("Layers"), QString("2"));
    QCOMPARE(named.value("Pixel size"), QString("35.0 × 35.0 µm"));
    QCOMPARE(named.value("Islands start at layers"), QString("none"));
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

  // Layers are decoded a row at a time into the brightest channel of each pixel: the same pixels as
  // Qt's own decoder for every kind of PNG file.
  void layerPicturesMatchQt_data() {
    QTest::addColumn<QImage>("image");
    const QImage colour = noise(37, 23);
    QTest::newRow("RGBA, 8 bits") << colour;
    QTest::newRow("RGB, 8 bits") << colour.convertToFormat(QImage::Format_RGB888);
    QTest::newRow("grey, 8 bits") << colour.convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("grey, 16 bits") << colour.convertToFormat(QImage::Format_Grayscale16);
    QTest::newRow("RGBA, 16 bits") << colour.convertToFormat(QImage::Format_RGBA64);
    QTest::newRow("palette") << colour.convertToFormat(QImage::Format_Indexed8);
    QTest::newRow("one bit") << colour.convertToFormat(QImage::Format_Mono);
  }

  void layerPicturesMatchQt() {
    QFETCH(QImage, image);
    const QByteArray bytes = pngOf(image);
    const qv::studio::LayerPicture picture = qv::studio::DecodeLayerPicture(bytes);
    QVERIFY2(picture.error.isEmpty(), qPrintable(picture.error));
    QCOMPARE(picture.factor, 1);
    const QImage expected = QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.image.size(), expected.size());
    for (int y = 0; y < expected.height(); ++y)
      for (int x = 0; x < expected.width(); ++x) {
        const QRgb c = expected.pixel(x, y);
        QCOMPARE(int(picture.image.constScanLine(y)[x]), std::max({qRed(c), qGreen(c), qBlue(c)}));
      }
  }

  // A layer larger than the picture shown is reduced by a whole factor, each pixel the mean of its
  // block; what no printer could show, or what is damaged, is refused in words.
  void layerPictureBounds_data() {
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<int>("maxPixels");
    QTest::addColumn<int>("factor");  // 0: refused
    QTest::addColumn<QString>("error");
    QTest::newRow("within the limits") << flatPng(400, 300, 3, 200) << 120000 << 1 << "";
    QTest::newRow("reduced by 5") << flatPng(400, 300, 3, 200) << 5000 << 5 << "";
    QTest::newRow("20000 x 3500 RGBA: within the default limits")
        << flatPng(20000, 3500, 4, 255) << 0 << 2 << "";
    QTest::newRow("wider than any display")
        << flatPng(100000, 2, 1, 9) << 0 << 0 << "larger than any printer";
    QTest::newRow("rows missing") << flatPng(64, 64, 3, 9, 40) << 0 << 0 << "cut short: 40 of its 64 rows";
    QByteArray broken = flatPng(16, 16, 3, 9);
    broken[40] = char(broken[40] ^ 0x55);  // inside the first image data chunk
    QTest::newRow("damaged checksum") << broken << 0 << 0 << "checksum";
    QTest::newRow("not a PNG") << QByteArray("GIF89a....") << 0 << 0 << "not a PNG";
  }

  void layerPictureBounds() {
    QFETCH(QByteArray, png);
    QFETCH(int, maxPixels);
    QFETCH(int, factor);
    QFETCH(QString, error);
    qv::studio::LayerPictureLimits limits;
    if (maxPixels > 0) limits.maxPixels = maxPixels;
    const qv::studio::LayerPicture picture = qv::studio::DecodeLayerPicture(png, limits);
    if (factor == 0) {
      QVERIFY2(picture.error.contains(error), qPrintable(picture.error));
      QVERIFY(picture.image.isNull());
      return;
    }
    QVERIFY2(picture.error.isEmpty(), qPrintable(picture.error));
    QCOMPARE(picture.factor, factor);
    QCOMPARE(picture.image.width(), (picture.width + factor - 1) / factor);
    QVERIFY(qint64(picture.image.width()) * picture.image.height() <= limits.maxPixels);
    const int value = picture.image.constScanLine(picture.image.height() - 1)[picture.image.width() - 1];
    QCOMPARE(value, picture.width == 20000 ? 255 : 200);
  }

  // A plate folder whose files are not regular files, or an archive that is not one: refused at once,
  // without waiting on a FIFO or reading a device without end.
  void hostilePlateFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("plate.json is a FIFO") << "fifo record";
    QTest::newRow("plate.json is /dev/zero") << "device record";
    QTest::newRow("a layer is /dev/zero") << "device layer";
    QTest::newRow("the archive is a FIFO") << "fifo archive";
  }

  void hostilePlateFiles() {
    QFETCH(QString, kind);
    QTemporaryDir plate;
    writeFile(plate.filePath("1.png"), png(8, 4, qRgb(255, 255, 255)));
    writeFile(plate.filePath("2.png"), png(8, 4, qRgb(255, 255, 255)));
    QString path = plate.path();
    if (kind == "fifo record") QCOMPARE(::mkfifo(QFile::encodeName(plate.filePath("plate.json")), 0600), 0);
    if (kind == "device record") QVERIFY(QFile::link("/dev/zero", plate.filePath("plate.json")));
    if (kind == "device layer") {
      QVERIFY(QFile::remove(plate.filePath("2.png")));
      QVERIFY(QFile::link("/dev/zero", plate.filePath("2.png")));
    }
    if (kind == "fifo archive") {
      path = plate.filePath("plate.quorvex");
      QCOMPARE(::mkfifo(QFile::encodeName(path), 0600), 0);
    }
    PlateFile file;
    file.setSource(QUrl::fromLocalFile(path));
    if (kind == "fifo archive") {
      QVERIFY(!file.ready());
      QVERIFY2(file.errorString().contains("not a regular file"), qPrintable(file.errorString()));
      return;
    }
    QVERIFY2(file.ready(), qPrintable(file.errorString()));
    const QString key = file.layerSource(1).toString().section('/', 3, 3);
    QString why;
    if (kind == "device layer") {
      QCOMPARE(file.layerCount(), 2);
      QVERIFY(PlateFile::layerImage(key, 2, &why).isNull());
      QVERIFY2(why.contains("not a regular file"), qPrintable(why));
      return;
    }
    QCOMPARE(file.layerCount(), 2);
    QVERIFY(!PlateFile::layerImage(key, 1, &why).isNull());
    QCOMPARE(file.layerWidth(), 8);
  }

  // The islands the viewer marks are the print-risk check's: regions of the layer that rest on
  // nothing lit in the layer below; the first layer stands on the plate, specks are left out.
  void layerIslands_data() {
    QTest::addColumn<QList<QRect>>("below");  // empty list and `first`: the first layer
    QTest::addColumn<QList<QRect>>("layer");
    QTest::addColumn<QList<QRect>>("islands");
    QTest::addColumn<bool>("first");
    const QRect post(10, 10, 20, 20), ball(50, 12, 15, 9);
    QTest::newRow("a ball beside the post it does not touch")
        << QList<QRect>{post} << QList<QRect>{post, ball} << QList<QRect>{ball} << false;
    QTest::newRow("everything rests on the layer below")
        << QList<QRect>{post} << QList<QRect>{post.adjusted(2, 2, -2, -2)} << QList<QRect>{} << false;
    QTest::newRow("a speck of 3 pixels")
        << QList<QRect>{post} << QList<QRect>{post, QRect(60, 60, 3, 1)} << QList<QRect>{} << false;
    QTest::newRow("the first layer") << QList<QRect>{} << QList<QRect>{post, ball} << QList<QRect>{} << true;
    QTest::newRow("corner to corner is one region")
        << QList<QRect>{post} << QList<QRect>{post, QRect(30, 30, 6, 6)} << QList<QRect>{} << false;
  }

  void layerIslands() {
    QFETCH(QList<QRect>, below);
    QFETCH(QList<QRect>, layer);
    QFETCH(QList<QRect>, islands);
    QFETCH(bool, first);
    auto draw = [](const QList<QRect>& rects) {
      QImage image(96, 64, QImage::Format_RGB888);
      image.fill(Qt::black);
      for (const QRect& r : rects)
        for (int y = r.top(); y <= r.bottom(); ++y)
          for (int x = r.left(); x <= r.right(); ++x) image.setPixel(x, y, qRgb(255, 255, 255));
      return pngOf(image);
    };
    const auto found = qv::studio::FindLayerIslands(first ? QByteArray() : draw(below), draw(layer));
    QVERIFY2(found.error.isEmpty(), qPrintable(found.error));
    QList<QRect> got;
    for (const QVariant& v : found.islands) {
      const QVariantMap m = v.toMap();
      got << QRect(m["x"].toInt(), m["y"].toInt(), m["width"].toInt(), m["height"].toInt());
    }
    QCOMPARE(got, islands);
  }

  // The viewer reads a layer as the plate's check read it and judges what holds each region by the
  // check's rules: under a profile that dims solids, the dimmed inside of a slab is material (read at
  // the fixed half level a post standing on it was an island); a ledge on a thin column is weakly held
  // and overhangs; without the plate's pixel size and layer height no overhang is judged.
  void layerRisks_data() {
    QTest::addColumn<QVariantMap>("report");
    QTest::addColumn<double>("pixelUm");   // the plate record's pixel size and layer height
    QTest::addColumn<GreyBoxes>("below");  // boxes and their grey level
    QTest::addColumn<QList<QRect>>("layer");
    QTest::addColumn<QList<QRect>>("islands");
    QTest::addColumn<QList<QRect>>("weak");
    QTest::addColumn<QList<QRect>>("overhangs");
    const QRect slab(10, 10, 60, 40), inside = slab.adjusted(4, 4, -4, -4), post(38, 28, 4, 4);
    const GreyBoxes dimmed{{slab, 255}, {inside, 102}};
    QTest::newRow("post on a dimmed slab, read at the report's level")
        << QVariantMap{{"lit_level", 52}} << 50.0 << dimmed << QList<QRect>{post} << QList<QRect>{}
        << QList<QRect>{} << QList<QRect>{};
    QTest::newRow("the same read at half intensity, without a report")
        << QVariantMap{} << 50.0 << dimmed << QList<QRect>{post} << QList<QRect>{post} << QList<QRect>{}
        << QList<QRect>{};
    const QRect column(48, 28, 4, 4), ledge(40, 20, 20, 20);
    const QVariantMap rules{{"held_share_pct", 25}, {"overhang_angle_deg", 75}, {"overhang_min_mm2", 0.1}};
    QTest::newRow("a ledge on a thin column")
        << rules << 50.0 << GreyBoxes{{column, 255}} << QList<QRect>{ledge} << QList<QRect>{}
        << QList<QRect>{ledge} << QList<QRect>{ledge};
    QTest::newRow("no pixel size known: no overhang")
        << rules << 0.0 << GreyBoxes{{column, 255}} << QList<QRect>{ledge} << QList<QRect>{}
        << QList<QRect>{ledge} << QList<QRect>{};
    // Rows more than 0.19 mm (3.7 pixels) past the layer below overhang.
    QTest::newRow("held on half its area: not weakly, but overhanging")
        << rules << 50.0 << GreyBoxes{{QRect(40, 20, 20, 10), 255}} << QList<QRect>{QRect(40, 20, 20, 20)}
        << QList<QRect>{} << QList<QRect>{} << QList<QRect>{QRect(40, 33, 20, 7)};
  }

  void layerRisks() {
    QFETCH(QVariantMap, report);
    QFETCH(double, pixelUm);
    QFETCH(GreyBoxes, below);
    QFETCH(QList<QRect>, layer);
    QFETCH(QList<QRect>, islands);
    QFETCH(QList<QRect>, weak);
    QFETCH(QList<QRect>, overhangs);
    auto draw = [](const GreyBoxes& boxes) {
      QImage image(96, 64, QImage::Format_RGB888);
      image.fill(Qt::black);
      for (const auto& [r, level] : boxes)
        for (int y = r.top(); y <= r.bottom(); ++y)
          for (int x = r.left(); x <= r.right(); ++x) image.setPixel(x, y, qRgb(level, level, level));
      return pngOf(image);
    };
    GreyBoxes lit;
    for (const QRect& r : layer) lit.append({r, 255});
    const auto found = qv::studio::FindLayerRisks(draw(below), draw(lit),
                                                  qv::studio::RiskRulesOf(report, pixelUm, pixelUm, pixelUm));
    QVERIFY2(found.error.isEmpty(), qPrintable(found.error));
    auto boxes = [](const QVariantList& list) {
      QList<QRect> out;
      for (const QVariant& v : list) {
        const QVariantMap m = v.toMap();
        out << QRect(m["x"].toInt(), m["y"].toInt(), m["width"].toInt(), m["height"].toInt());
      }
      return out;
    };
    QCOMPARE(boxes(found.islands), islands);
    QCOMPARE(boxes(found.weak), weak);
    QCOMPARE(boxes(found.overhangs), overhangs);
    if (!weak.isEmpty()) QCOMPARE(found.weak[0].toMap()["heldPct"].toDouble(), 4.0);  // 16 of 400 pixels
  }

  // What the report names decides which of the regions found are marked (a region held by a support
  // tip of the plate's own is not), and its film-side cups are placed where its placement draws them.
  void reportMarks() {
    const QVariantMap ledge{{"x", 40}, {"y", 20}, {"width", 20}, {"height", 20}, {"pixels", 400}},
        small{{"x", 4}, {"y", 4}, {"width", 6}, {"height", 6}, {"pixels", 36}};
    const QVariantList found{ledge, small};
    auto parse = [](const char* json) { return QJsonDocument::fromJson(json).object().toVariantMap(); };
    const qv::studio::ReportMarks none;
    QCOMPARE(none.weakOn(7, found).size(), 2);  // no report: everything found
    const qv::studio::ReportMarks marks(parse(R"({
        "weakly_held": {"count": 3, "layers": [7, 9, 12], "regions": [{"layer": 7, "pixels": 400}, {"layer": 9, "pixels": 5}]},
        "overhangs": {"count": 0, "layers": [], "regions": []},
        "film_suction_cups": {"count": 2, "cups": [
          {"lowest_layer": 5, "highest_layer": 30, "volume_mm3": 120, "sealed_area_mm2": 3.14159265, "sealed_layer": 30,
           "x_mm": 2, "y_mm": -1, "z_mm": 0.25},
          {"lowest_layer": 40, "highest_layer": 41, "x_mm": "garbage"}]},
        "placement": {"pixel_x_mm": 0.1, "pixel_y_mm": 0.1, "origin_x_px": 64, "origin_y_px": 40, "rotate": 0,
                      "mirror": 0, "width_px": 128, "height_px": 80, "layer_mm": 0.05, "z0_mm": 0}})"));
    QCOMPARE(marks.weakOn(7, found), QVariantList{ledge});  // the one named there
    QCOMPARE(marks.weakOn(8, found), QVariantList{});       // the report found none there
    QCOMPARE(marks.weakOn(9, found).size(), 2);             // named, but none of these: all of them
    QCOMPARE(marks.weakOn(12, found).size(), 2);            // the list was cut short before it
    QCOMPARE(marks.overhangsOn(7, found), QVariantList{});
    QCOMPARE(marks.cupsOn(4).size(), 0);
    const QVariantList cups = marks.cupsOn(30);
    QCOMPARE(cups.size(), 1);
    const QVariantMap cup = cups[0].toMap();
    QCOMPARE(cup["fromLayer"].toInt(), 5);
    QCOMPARE(cup["x"].toDouble(), 84.0);                  // 2 mm right of the middle in 0.1 mm pixels
    QCOMPARE(cup["y"].toDouble(), 50.0);                  // 1 mm towards the viewer: rows grow downwards
    QVERIFY(qAbs(cup["radius"].toDouble() - 10) < 1e-6);  // a disc of π mm²
    const QVariantList unplaced = marks.cupsOn(40);
    QCOMPARE(unplaced.size(), 1);
    QVERIFY(!unplaced[0].toMap().contains("x"));  // listed, but the report does not say where
  }

  // A plate opened with its job's report is read at the report's lit level: the post on the dimmed
  // slab is no island then, and the viewer is told the level.
  void plateReadAsTheReportSays() {
    QTemporaryDir dir;
    QImage slab(96, 64, QImage::Format_RGB888);
    slab.fill(Qt::black);
    for (int y = 10; y < 50; ++y)
      for (int x = 10; x < 70; ++x)
        slab.setPixel(x, y, x < 14 || x >= 66 || y < 14 || y >= 46 ? 0xffffff : 0x666666);
    QImage post(96, 64, QImage::Format_RGB888);
    post.fill(Qt::black);
    for (int y = 28; y < 32; ++y)
      for (int x = 38; x < 42; ++x) post.setPixel(x, y, 0xffffff);
    writeFile(dir.filePath("1.png"), pngOf(slab));
    writeFile(dir.filePath("2.png"), pngOf(post));
    writeFile(dir.filePath("plate.json"), R"({"LayersCount":2,"XRes":50,"YRes":50,"ZRes":50})");
    PlateFile file;
    QSignalSpy islands(&file, &PlateFile::islandsFound), others(&file, &PlateFile::risksFound);
    file.setSource(QUrl::fromLocalFile(dir.path()));
    QCOMPARE(file.litLevel(), 128);
    file.findIslands(2);
    QTRY_COMPARE(others.size(), 1);
    QCOMPARE(islands.last()[1].toList().size(), 1);
    file.setReport(QVariantMap{{"lit_level", 52}});
    QCOMPARE(file.litLevel(), 52);
    file.findIslands(2);
    QTRY_COMPARE(others.size(), 2);
    QCOMPARE(islands.last()[1].toList().size(), 0);
    QVERIFY(islands.last()[2].toString().isEmpty());
  }

  // Every plate opened gets layer sources of its own (the viewer showed the previous plate's layer).
  void newPlateNewSources() {
    QTemporaryDir a, b;
    writeFile(a.filePath("1.png"), png(8, 4, qRgb(255, 255, 255)));
    writeFile(b.filePath("1.png"), png(6, 6, qRgb(0, 0, 0)));
    PlateFile file;
    file.setSource(QUrl::fromLocalFile(a.path()));
    const QUrl first = file.layerSource(1);
    file.setSource(QUrl::fromLocalFile(b.path()));
    QVERIFY(file.layerSource(1) != first);
    QString why;
    QCOMPARE(PlateFile::layerImage(file.layerSource(1).toString().section('/', 3, 3), 1, &why).size(),
             QSize(6, 6));
    QVERIFY(PlateFile::layerImage(first.toString().section('/', 3, 3), 1, &why).isNull());
  }

  // Every change of the plate is a step of its history, a delete as any other; a change that changes
  // nothing (a field left with its value) makes no step, so the first Undo after it undoes the
  // change before; a drag is one step; a value that would make no model is refused in words.
  void plateHistory() {
    PlateModel plate;
    QVERIFY(plateOf(plate, {{10, 10, 10}, {20, 10, 5}}));
    QCOMPARE(plate.undoText(), QString("Add “box-20x10x5”"));
    const QVariantMap first = plate.entry(0);
    QVERIFY(plate.moveBy(0, 5, 0));
    QVERIFY(plate.setPlacement(0, {{"x", plate.entry(0)["x"]}}));  // the same value
    QCOMPARE(plate.undoText(), QString("Move “box-10x10x10”"));
    QVERIFY(plate.remove(0));
    QCOMPARE(plate.count(), 1);
    QVERIFY(plate.undo());  // the delete
    QCOMPARE(plate.count(), 2);
    QCOMPARE(plate.entry(0)["x"].toDouble(), first["x"].toDouble() + 5);
    QCOMPARE(plate.entry(0)["status"].toInt(), int(PlateModel::Ready));  // its mesh was kept
    QVERIFY(plate.undo());                                               // the move
    QCOMPARE(plate.entry(0)["x"], first["x"]);
    QVERIFY(plate.redo());
    QVERIFY(plate.redo());
    QCOMPARE(plate.count(), 1);
    QVERIFY(!plate.canRedo());
    QVERIFY(plate.undo());

    // A drag of many moves is one step.
    const double x = plate.entry(1)["x"].toDouble();
    plate.beginDrag();
    for (int i = 1; i <= 10; ++i) QVERIFY(plate.setPlacement(1, {{"x", x + i}}));
    plate.endDrag();
    QCOMPARE(plate.entry(1)["x"].toDouble(), x + 10);
    QVERIFY(plate.undo());
    QCOMPARE(plate.entry(1)["x"].toDouble(), x);

    // Refused: no step, the plate unchanged, the reason in words.
    const QString before = plate.undoText();
    for (const QVariant& scale : {QVariant(-1), QVariant(0), QVariant("abc"), QVariant(1e9)}) {
      QVERIFY(!plate.setPlacement(1, {{"scale", scale}}));
      QVERIFY(!plate.lastMessage().isEmpty());
    }
    QVERIFY(!plate.setPlacement(1, {{"lift", -2}}));
    QCOMPARE(plate.undoText(), before);
    QCOMPARE(plate.entry(1)["scale"].toDouble(), 1.0);
  }

  // Models added stand where they overlap nothing; Arrange lays out piled-up models apart on the
  // plate; the plate's checks say what would not print, and only that is refused.
  void platePlacement() {
    PlateModel plate;
    QVERIFY(plateOf(plate, {{20, 20, 10}, {20, 20, 10}, {30, 15, 10}}));
    auto apart = [&] {
      for (int i = 0; i < plate.count(); ++i)
        for (int j = i + 1; j < plate.count(); ++j)
          if (footprint(plate, i).intersects(footprint(plate, j))) return false;
      return true;
    };
    QVERIFY(apart());
    QVERIFY(plate.sendProblems().isEmpty());
    for (int i = 0; i < 3; ++i) QVERIFY(plate.centre(i));
    QVERIFY(!apart());
    QVERIFY(plate.warnings().join(' ').contains("overlap"));
    QVERIFY(plate.sendProblems().isEmpty());  // overlapping models print, as one piece
    QVERIFY(plate.arrange());
    QVERIFY(apart());
    for (int i = 0; i < 3; ++i) QVERIFY(QRectF(-50, -30, 100, 60).contains(footprint(plate, i)));

    // What cannot print: off the plate, larger than it, taller than the printer builds.
    struct Case {
      QVariantMap change;
      QString said;
    } cases[] = {{{{"x", 45}}, "sticks out over the edge of the plate by"},
                 {{{"scale", 4}}, "is larger than the plate"},
                 {{{"rotationX", 90}, {"scale", 3}}, "the printer builds up to 50 mm"},
                 {{{"lift", 45}}, "the printer builds up to 50 mm"}};
    for (const Case& c : cases) {
      QVERIFY(plate.setPlacement(0, c.change));
      QVERIFY2(!plate.sendProblems().isEmpty() && plate.sendProblems().join(' ').contains(c.said),
               qPrintable(plate.sendProblems().join(" / ")));
      QVERIFY(plate.undo());
      QVERIFY(plate.sendProblems().isEmpty());
    }
    PlateModel empty;
    QCOMPARE(empty.sendProblems(), QStringList{"There is no model on the plate."});
  }

  // Lay flat turns the face under the ray onto the plate: a box tipped over stands on the face
  // pointed at, its height that box side again.
  void layFlat() {
    PlateModel plate;
    QVERIFY(plateOf(plate, {{10, 20, 30}}));
    QVERIFY(plate.setPlacement(0, {{"rotationX", 35}, {"rotationY", 20}}));
    const QVariantMap b = plate.bounds(0);
    const QVector3D top = b["max"].value<QVector3D>(), low = b["min"].value<QVector3D>();
    // Straight down onto the tipped box from above its middle: the face met is turned down.
    const QVector3D middle = (top + low) / 2;
    QVERIFY(plate.layFlat(0, QVector3D(middle.x(), middle.y(), top.z() + 10), QVector3D(0, 0, -1)));
    const QVariantMap flat = plate.bounds(0);
    const QVector3D size = flat["max"].value<QVector3D>() - flat["min"].value<QVector3D>();
    QVERIFY(qAbs(flat["min"].value<QVector3D>().z()) < 1e-3);
    const float h = size.z();
    QVERIFY2(qAbs(h - 10) < 0.01 || qAbs(h - 20) < 0.01 || qAbs(h - 30) < 0.01,
             qPrintable(QString::number(h)));
    QCOMPARE(plate.undoText(), QString("Lay “box-10x20x30” flat"));
    QVERIFY(!plate.layFlat(0, QVector3D(500, 500, 100), QVector3D(0, 0, -1)));  // no face there
  }

  // A plate file keeps the models by path, their placement and the settings; a file that is not
  // one, or holds values that make no plate, is refused and the plate stays as it was; a model file
  // that has gone is shown as unreadable.
  void plateFiles() {
    const QString file = dir_.filePath("plate.qvplate");
    {
      PlateModel plate;
      QVERIFY(plateOf(plate, {{10, 10, 10}, {20, 10, 5}}));
      QVERIFY(
          plate.setPlacement(1, {{"x", 12.5}, {"y", -7}, {"rotationZ", 30}, {"scale", 1.5}, {"lift", 2}}));
      QVERIFY(plate.setSetting("hollow", "shell"));
      QVERIFY(plate.setSetting("hollowWall", 24));
      QVERIFY(!plate.setSetting("hollow", "sponge"));
      plate.setName("Two boxes");
      QVERIFY(plate.save(QUrl::fromLocalFile(file), {{"printer", "Sim"}, {"profile", "Grey"}}));
      QVERIFY(!plate.modified());
    }
    PlateModel plate;
    const QVariantMap kept = plate.open(QUrl::fromLocalFile(file));
    QVERIFY2(kept["opened"].toBool(), qPrintable(plate.lastMessage()));
    QCOMPARE(kept["printer"].toString(), QString("Sim"));
    QCOMPARE(kept["profile"].toString(), QString("Grey"));
    QTRY_COMPARE(plate.readyCount(), 2);
    QCOMPARE(plate.name(), QString("Two boxes"));
    const QVariantMap e = plate.entry(1);
    QCOMPARE(e["x"].toDouble(), 12.5);
    QCOMPARE(e["y"].toDouble(), -7.0);
    QCOMPARE(e["rotationZ"].toDouble(), 30.0);
    QCOMPARE(e["scale"].toDouble(), 1.5);
    QCOMPARE(e["lift"].toDouble(), 2.0);
    QCOMPARE(plate.settings()["hollow"].toString(), QString("shell"));
    QCOMPARE(plate.settings()["hollowWall"].toInt(), 24);
    QVERIFY(!plate.canUndo());

    // Refused, the plate unchanged.
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray text = in.readAll();
    const QString bad = dir_.filePath("bad.qvplate");
    const QList<QPair<QByteArray, QString>> refusals = {
        {"not json at all", "cannot be opened"},
        {R"({"kind":"something else","models":[]})", "not a plate file"},
        {QByteArray(text).replace("\"scale\": 1.5", "\"scale\": -1.5"), "not usable"},
        {QByteArray(text).replace("\"x\": 12.5", "\"x\": 1e300"), "not a usable number"},
    };
    for (const auto& [content, said] : refusals) {
      writeFile(bad, content);
      QVERIFY(plate.open(QUrl::fromLocalFile(bad)).isEmpty());
      QVERIFY2(plate.lastMessage().contains(said), qPrintable(plate.lastMessage()));
      QCOMPARE(plate.count(), 2);
    }
    QCOMPARE(::mkfifo(QFile::encodeName(dir_.filePath("fifo.qvplate")), 0600), 0);
    QVERIFY(plate.open(QUrl::fromLocalFile(dir_.filePath("fifo.qvplate"))).isEmpty());
    QVERIFY2(plate.lastMessage().contains("not a regular file"), qPrintable(plate.lastMessage()));

    // A model that has gone: the plate opens, the model says why it is not shown.
    QVERIFY(QFile::remove(dir_.filePath("box-20x10x5.stl")));
    QVERIFY(plate.open(QUrl::fromLocalFile(file))["opened"].toBool());
    QTRY_VERIFY(!plate.loading());
    QCOMPARE(plate.entry(1)["status"].toInt(), int(PlateModel::Error));
    QVERIFY(plate.sendProblems().join(' ').contains("cannot be read"));
  }

  // The result of a job in words and numbers, from the plate record and the print-risk report.
  void jobResults() {
    const QVariantMap record = QJsonDocument::fromJson(R"({"LayersCount":520,"TotalSolidArea":26.959484,
        "OverHangs":[3,4,5],"PrintEst":9660})")
                                   .object()
                                   .toVariantMap();
    const QVariantMap risks = QJsonDocument::fromJson(R"({"layers":520,"complete":true,
        "islands":{"count":3,"layers":[3,40],"regions":[{"layer":3,"area_mm2":1.5},{"layer":3,"area_mm2":0.5},
        {"layer":40,"area_mm2":2}]},
        "resin_traps":{"count":1,"volume_mm3":2310,"cavities":[{"lowest_layer":31,"highest_layer":389,"volume_mm3":2310}]},
        "weakly_held":{"count":1,"layers":[41]},"overhangs":{"count":3,"layers":[12,13,41]},
        "film_suction_cups":{"count":1,"volume_mm3":2310,"cups":[{"lowest_layer":31,"highest_layer":389}]},
        "estimate":{"print_seconds":9660,"resin_ml":26.96,"resin_g":29.66,"cost":1.35,"currency":"€"}})")
                                  .object()
                                  .toVariantMap();
    const QVariantMap r = qv::studio::JobResult(record, risks);
    QCOMPARE(r["layers"].toInt(), 520);
    QCOMPARE(r["resinMl"].toDouble(), 26.959484);
    QCOMPARE(r["printSeconds"].toDouble(), 9660.0);
    QCOMPARE(r["cost"].toDouble(), 1.35);
    QCOMPARE(r["currency"].toString(), QString("€"));
    QCOMPARE(r["islandCount"].toInt(), 3);
    const QVariantList islands = r["islands"].toList();
    QCOMPARE(islands.size(), 2);
    QCOMPARE(islands[0].toMap()["layer"].toInt(), 3);
    QCOMPARE(islands[0].toMap()["regions"].toInt(), 2);
    QCOMPARE(islands[0].toMap()["areaMm2"].toDouble(), 2.0);
    QCOMPARE(r["trapCount"].toInt(), 1);
    QCOMPARE(r["traps"].toList()[0].toMap()["fromLayer"].toInt(), 31);
    // The other findings in words, with the layers they start at.
    const QVariantList found = r["findings"].toList();
    QCOMPARE(found.size(), 3);
    QVERIFY(found[0].toMap()["text"].toString().contains("1 weakly held region"));
    QCOMPARE(found[1].toMap()["links"].toList().size(), 3);
    QCOMPARE(found[2].toMap()["links"].toList()[0].toMap()["text"].toString(), QString("31–389"));
    // Without a report the record's island layers still come through.
    const QVariantMap fromRecord = qv::studio::JobResult(record, {});
    QCOMPARE(fromRecord["islandCount"].toInt(), 3);
    QCOMPARE(fromRecord["islands"].toList().size(), 3);
  }

  // The slicing job against an agent that plays its part: a plate that cannot print is refused
  // before anything is exported or asked; a failure is said in the agent's words; a stop that comes
  // after the plate reached the printer ends as sent, and says so.
  void sliceJob_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("plate that cannot print") << "refused";
    QTest::newRow("failure in words") << "failure";
    QTest::newRow("stopped after the upload") << "too late";
    QTest::newRow("sent") << "sent";
  }

  void sliceJob() {
    QFETCH(QString, kind);
    qv::test::ScriptedAgent agent;
    agent.holdSlices = kind == "too late";
    if (kind == "failure") {
      agent.status = 500;
      agent.sliceReply = R"({"message":"the model (155.36 x 90 mm) does not fit on the display"})";
    }
    agent.setProgress(R"({"layerCount":"200","layerID":"10","message":"","state":"slicing"})");
    Netlib netlib(QString(), agent.port());
    Exportlib exporter;
    PlateModel plate;
    QVERIFY(plateOf(plate, {{10, 10, kind == "refused" ? 70.0f : 10.0f}}));
    QVERIFY(plate.setSetting("hollow", "lattice"));
    QVERIFY(plate.setSetting("hollowWall", 30));
    if (kind == "sent") {
      QVERIFY(plate.setSetting("supports", true));
      QVERIFY(plate.setSetting("elevationMm", 4));
      QVERIFY(plate.setSetting("drainHoles", true));
    }
    Qt3DCore::QEntity scene;
    auto* box = new Qt3DCore::QEntity(&scene);
    box->addComponent(new Qt3DExtras::QCuboidMesh(box));
    box->addComponent(new Qt3DCore::QTransform(box));
    SliceJob job;
    job.setNetlib(&netlib);
    job.setExporter(&exporter);
    job.setPlate(&plate);
    const QVariantMap request{{"entities", QVariant::fromValue(box)},
                              {"printer", QVariantMap{{"name", "Sim"}, {"ip", "127.0.0.1"}, {"port", "1"}}},
                              {"profile", "1"},
                              {"name", "box"}};
    if (kind == "refused") {
      QVERIFY(!job.send(request));
      QCOMPARE(job.phase(), SliceJob::Failed);
      QCOMPARE(job.text(),
               QString("Not sent: “box-10x10x70” reaches 70.0 mm high; the printer builds up to 50 mm."));
      QVERIFY(agent.seen().empty());
      return;
    }
    QVERIFY2(job.send(request), qPrintable(job.text()));
    QVERIFY(job.busy());
    if (kind == "too late") {
      QTRY_COMPARE_WITH_TIMEOUT(job.phase(), SliceJob::Slicing, 5000);
      QVERIFY(job.text().startsWith("Slicing layer 10 of 200"));
      agent.setProgress(R"({"layerCount":"200","layerID":"200","message":"","state":"uploading"})");
      QTRY_COMPARE_WITH_TIMEOUT(job.phase(), SliceJob::Uploading, 5000);
      job.stop();
      QCOMPARE(job.phase(), SliceJob::Stopping);
      agent.setProgress(R"({"layerCount":"200","layerID":"200","message":"","state":"sent"})");
    }
    QTRY_VERIFY_WITH_TIMEOUT(!job.busy(), 10000);
    if (kind == "failure") {
      QCOMPARE(job.phase(), SliceJob::Failed);
      QCOMPARE(job.text(), QString("Slicing failed: the model (155.36 x 90 mm) does not fit on the display"));
    } else {
      QCOMPARE(job.phase(), SliceJob::Sent);
      QCOMPARE(job.text(), kind == "too late"
                               ? QString("The plate “box” had already been sent to Sim when Stop came.")
                               : QString("Sent “box” to Sim."));
      QCOMPARE(job.result()["layers"].toInt(), 200);
      // Laid out as the plate shows it, hollowed as the plate's settings say.
      const auto fields = agent.seen("/slice", "POST")[0].fields;
      QCOMPARE(fields.at("position"), std::string("keep"));
      QCOMPARE(fields.at("hollow"), std::string("lattice"));
      QCOMPARE(fields.at("hollow_wall"), std::string("30"));
      // Supported and drained as the plate says; the slicer finds the points.
      if (kind == "sent") {
        QCOMPARE(fields.at("supports"), std::string("1"));
        QCOMPARE(fields.at("elevationMm"), std::string("4"));
        QCOMPARE(fields.at("supportDensity"), std::string("1"));
        QCOMPARE(fields.at("drainHoles"), std::string("1"));
        QCOMPARE(fields.count("supportPoints"), size_t(0));
      }
    }
    agent.release();
    // The exported scene is gone.
    const QStringList left = QDir(QDir::tempPath()).entryList({"quorvex-studio-*"}, QDir::Dirs);
    QVERIFY2(left.isEmpty(),
             qPrintable(left.join(' ') + ": " +
                        QDir(QDir::tempPath() + "/" + left.value(0)).entryList(QDir::Files).join(' ')));
  }

  // The supports shown for the plate are the slicer's: points on the model's underside, a structure
  // that raises it by the elevation. A click under the model adds a point, one on a point takes it
  // away; the points become the user's, go with the model when it moves, are undone and redone,
  // saved with the plate and sent to the slicer; sizes the slicer cannot make are refused.
  void supportPoints() {
    PlateModel plate;
    QVERIFY(plateOf(plate, {{20, 10, 5}}));
    SupportPlan plan;
    plan.setPlate(&plate);
    QVERIFY(plate.setSetting("supports", true));
    QTRY_VERIFY_WITH_TIMEOUT(!plan.busy() && plan.active(), 20000);
    QCOMPARE(plan.lift(), 5.0);
    const auto mesh = plan.mesh().value<qv::studio::MeshPtr>();
    QVERIFY(mesh && mesh->triangles() > 0);
    QVERIFY(mesh->min.z() >= -5.0001f && mesh->max.z() > 0);  // from the plate up into the model
    QVERIFY(plan.count().Pillars > 0 && plan.count().BaseVolumeMM3 > 0);
    const QVariantList found = plan.points();
    QVERIFY(found.size() >= 8);
    for (const QVariant& p : found) QVERIFY(std::fabs(p.value<QVector3D>().z()) < 0.05f);  // the bottom
    QVERIFY2(plan.summary().contains("support point"), qPrintable(plan.summary()));

    // A spot of the bottom away from every point.
    QVector3D free;
    bool have = false;
    for (float x = -9; x <= 9 && !have; x += 0.25f)
      for (float y = -4; y <= 4 && !have; y += 0.25f) {
        have = std::all_of(found.begin(), found.end(), [&](const QVariant& p) {
          return (p.value<QVector3D>() - QVector3D(x, y, 0)).length() > 1.5f;
        });
        if (have) free = {x, y, 0};
      }
    QVERIFY(have);
    const QVector3D up(0, 0, 1);
    QVERIFY2(plan.toggleAt(free - QVector3D(0, 0, 20), up), qPrintable(plan.lastMessage()));
    QVERIFY(plate.pointsByHand());
    QCOMPARE(plate.supportPoints().size(), found.size() + 1);
    QTRY_VERIFY_WITH_TIMEOUT(!plan.busy() && plan.points().size() == found.size() + 1, 20000);
    QVERIFY(plan.summary().contains("(yours)"));
    // On a point: taken away.
    const QVector3D first = found[0].value<QVector3D>();
    QVERIFY(plan.toggleAt(first - QVector3D(0.3f, 0, 20), up));
    QCOMPARE(plate.supportPoints().size(), found.size());
    // The top looks up: no point there.
    QVERIFY(!plan.toggleAt({0, 0, 40}, -up));
    QVERIFY2(plan.lastMessage().contains("looks down"), qPrintable(plan.lastMessage()));
    QVERIFY(plate.undo());
    QCOMPARE(plate.supportPoints().size(), found.size() + 1);
    QVERIFY(plate.undo());
    QVERIFY(!plate.pointsByHand());
    QVERIFY(plate.supportPoints().isEmpty());
    QVERIFY(plate.redo());
    QCOMPARE(plate.supportPoints().size(), found.size() + 1);

    // They go with the model.
    const QVariantMap before = plate.supportPoints().last().toMap();
    QVERIFY(plate.setPlacement(0, {{"x", 10}}));
    const QVariantMap after = plate.supportPoints().last().toMap();
    QCOMPARE(after["x"].toDouble(), before["x"].toDouble() + 10);
    QCOMPARE(after["z"].toDouble(), before["z"].toDouble());
    QCOMPARE(after["nz"].toDouble(), -1.0);
    const QJsonArray json = QJsonDocument::fromJson(plate.supportPointsJson()).array();
    QCOMPARE(json.size(), found.size() + 1);
    QCOMPARE(json.last().toObject()["x_mm"].toDouble(), after["x"].toDouble());

    // Saved with the plate.
    const QString file = dir_.filePath("points.qvplate");
    QVERIFY(plate.save(QUrl::fromLocalFile(file), {}));
    PlateModel opened;
    QVERIFY(opened.open(QUrl::fromLocalFile(file))["opened"].toBool());
    QTRY_COMPARE(opened.readyCount(), 1);
    QVERIFY(opened.pointsByHand());
    QCOMPARE(opened.supportPoints(), plate.supportPoints());
    QCOMPARE(opened.settings()["supports"].toBool(), true);

    // Found again by the slicer.
    QVERIFY(plate.findSupportPoints());
    QVERIFY(!plate.pointsByHand());
    QVERIFY(plate.supportPointsJson().isEmpty());

    // Sizes the slicer could not make.
    QVERIFY(!plate.setSetting("elevationMm", 1));
    QVERIFY2(plate.lastMessage().contains("leaves no room"), qPrintable(plate.lastMessage()));
    QVERIFY(!plate.setSetting("supportDensity", 0));
    QVERIFY(!plate.setSetting("supportTipMm", "wide"));
    QCOMPARE(plate.settings()["elevationMm"].toDouble(), 5.0);
    // Off: nothing shown.
    QVERIFY(plate.setSetting("supports", false));
    QTRY_VERIFY_WITH_TIMEOUT(!plan.busy() && !plan.active(), 20000);
    QVERIFY(plan.points().isEmpty());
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
