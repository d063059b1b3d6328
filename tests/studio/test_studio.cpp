// quorvex-studio as a user meets it: the real application (its QML from the resources, both
// plug-ins, the agent that Netlib starts on 18383) in a private network of its own, on a display
// server of its own, with the printer simulator as the printer. The window is grabbed at the main
// steps; the pictures are kept in QV_SHOTS_DIR.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QProcess>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "studio/platefile.h"
#include "studio/slicejob.h"
#include "studio/studio.h"
#include "tests/agent/printer_sim.h"
#include "tests/agent/private_net.h"
#include "tests/printfile/goo_reader.h"
#include "tools/meshgen/meshgen.h"

namespace {

// Xvfb on a display number it picks itself; stopped with the test.
class DisplayServer {
 public:
  bool Start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and then a line end, once it accepts clients.
    std::string number;
    char c;
    while (pid_ > 0 && number.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~DisplayServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

QString shotsDir() {
  QDir().mkpath(QV_SHOTS_DIR);
  return QV_SHOTS_DIR;
}

// QQuickWindow::grabWindow blocks the GUI thread until the render thread has drawn a frame, and the
// 3D view's Scene3D renderer can wait for work of that blocked GUI thread: the test hung now and
// then. grabToImage draws the picture within an ordinary frame while the event loop keeps running.
QImage grab(QQuickWindow* window, const QString& name) {
  QImage image;
  // The pointer rests on the status line, where it opens no tool tip.
  QTest::mouseMove(window, QPoint(window->width() - 4, window->height() - 4));
  const QSharedPointer<QQuickItemGrabResult> result = window->contentItem()->grabToImage();
  if (!result) return image;
  bool ready = false;
  QObject::connect(result.data(), &QQuickItemGrabResult::ready, [&ready] { ready = true; });
  if (!QTest::qWaitFor([&ready] { return ready; }, 60000)) return image;
  image = result->image().convertToFormat(QImage::Format_RGB32);
  image.save(shotsDir() + "/" + name);
  return image;
}

QRect rectOf(QQuickItem* item) {
  const QPointF topLeft = item->mapToScene(QPointF(0, 0));
  return QRect(topLeft.toPoint(), QSize(int(item->width()), int(item->height())));
}

// Pixels of the models' orange inside `area`: lit or shaded, red well above blue.
int modelPixels(const QImage& image, const QRect& area) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 110 && c.red() - c.blue() > 70 && c.green() > c.blue() && c.red() > c.green()) ++n;
    }
  }
  return n;
}

// Pixels of the supports' pale blue inside `area`: lit or shaded, blue well above red.
int supportPixels(const QImage& image, const QRect& area) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.blue() > 90 && c.blue() - c.red() > 30 && c.green() > c.red()) ++n;
    }
  }
  return n;
}

// Pixels of the progress bar's blue fill inside `area`.
int progressPixels(const QImage& image, const QRect& area) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.blue() > 150 && c.blue() - c.red() > 60) ++n;
    }
  }
  return n;
}

// Calls `function` of a QML object or of a C++ object's invokables, converting the arguments to the
// types the function takes.
QVariant call(QObject* object, const char* function, const QVariant& a = {}, const QVariant& b = {},
              const QVariant& c = {}) {
  QVariantList args;
  for (const QVariant* v : {&a, &b, &c})
    if (v->isValid()) args << *v;
  const QMetaObject* mo = object->metaObject();
  for (int i = 0; i < mo->methodCount(); ++i) {
    const QMetaMethod m = mo->method(i);
    if (m.name() != function || m.parameterCount() != args.size()) continue;
    QVariantList converted = args;
    QGenericArgument g[3];
    for (int k = 0; k < args.size(); ++k) {
      const int type = m.parameterType(k);
      if (type != QMetaType::QVariant) converted[k].convert(type);
      g[k] = type == QMetaType::QVariant
                 ? QGenericArgument("QVariant", &converted[k])
                 : QGenericArgument(m.parameterTypes()[k].constData(), converted[k].constData());
    }
    const int returnType = m.returnType();
    QVariant result = returnType == QMetaType::Void || returnType == QMetaType::QVariant
                          ? QVariant()
                          : QVariant(returnType, nullptr);
    QGenericReturnArgument r = returnType == QMetaType::Void ? QGenericReturnArgument()
                               : returnType == QMetaType::QVariant
                                   ? QGenericReturnArgument("QVariant", &result)
                                   : QGenericReturnArgument(m.typeName(), result.data());
    if (!m.invoke(object, Qt::DirectConnection, r, g[0], g[1], g[2])) break;
    return result;
  }
  qWarning() << "no function" << function << "taking" << args.size() << "arguments";
  return {};
}

// What the application is started with in these tests: the build tree's module folders, as the
// build tree's executable finds them beside it.
qv::studio::StudioOptions options(QList<QUrl> models, QUrl plate = {}) {
  qv::studio::StudioOptions o;
  o.models = std::move(models);
  o.plate = std::move(plate);
  o.importPaths = QStringList{QV_QML_DIR};
  return o;
}

// The whole screen of the display server, as ImageMagick's import grabs it.
QImage screen() {
  QProcess import;
  import.start("import", {"-window", "root", "png:-"});
  if (!import.waitForFinished(60000) || import.exitCode() != 0) return {};
  return QImage::fromData(import.readAllStandardOutput(), "PNG").convertToFormat(QImage::Format_RGB32);
}

bool copyTree(const QString& from, const QString& to) {
  QDir().mkpath(to);
  const QDir source(from);
  for (const QFileInfo& e : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString target = to + "/" + e.fileName();
    if (e.isDir() ? !copyTree(e.filePath(), target) : !QFile::copy(e.filePath(), target)) return false;
  }
  return true;
}

// The first item of that name among the window's objects, or among its items (what a Repeater made
// is an item of the scene but no child object of it).
QQuickItem* findItem(QQuickItem* under, const QString& name) {
  for (QQuickItem* child : under->childItems()) {
    if (child->objectName() == name && child->isVisible()) return child;
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

QQuickItem* item(QObject* root, const char* name) {
  if (auto* found = root->findChild<QQuickItem*>(QString::fromLatin1(name))) return found;
  auto* window = qobject_cast<QQuickWindow*>(root);
  return window ? findItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
}

void click(QQuickWindow* window, QQuickItem* target) {
  QTest::mouseClick(window, Qt::LeftButton, {},
                    target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
}

using qv::studio::SliceJob;

// The application started for one test, and its main objects.
struct Running {
  qv::studio::Studio studio;
  QQuickWindow* window = nullptr;
  QObject *root = nullptr, *plate = nullptr, *job = nullptr, *choice = nullptr, *netlib = nullptr,
          *viewer = nullptr, *tabs = nullptr;

  explicit Running(const qv::studio::StudioOptions& o) : studio(o) {
    window = studio.window();
    if (!window || !QTest::qWaitForWindowExposed(window)) {
      window = nullptr;
      return;
    }
    root = studio.root();
    for (auto [member, name] : {std::pair{&plate, "plate"},
                                {&job, "job"},
                                {&choice, "choice"},
                                {&netlib, "netlib"},
                                {&viewer, "viewer"},
                                {&tabs, "tabs"}})
      *member = root->property(name).value<QObject*>();
  }
  // The printer found, its display read (128 x 80 mm), and `models` models read.
  bool waitForPrinterAndModels(int models, bool firstResin = true) {
    if (!QTest::qWaitFor([&] { return choice->property("printers").toList().size() == 1; }, 30000))
      return false;
    // The first resin (50 um layers), whatever an earlier test left remembered.
    if (firstResin) choice->setProperty("profileIndex", 0);
    return QTest::qWaitFor([&] { return plate->property("plateWidth").toDouble() == 128.0; }, 10000) &&
           QTest::qWaitFor([&] { return plate->property("readyCount").toInt() == models; }, 30000);
  }
  QStringList warnings() const { return plate->property("warnings").toStringList(); }
  int phase() const { return job->property("phase").toInt(); }
  bool busy() const { return job->property("busy").toBool(); }
  QVector3D lowest(int row) const;
  // The window has the keyboard, and no field of it.
  void activate() {
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window)) qWarning("the window is not active; keys may not reach it");
    window->contentItem()->forceActiveFocus();
  }
};

QVector3D Running::lowest(int row) const {
  QVariantMap b;
  QMetaObject::invokeMethod(plate, "bounds", Q_RETURN_ARG(QVariantMap, b), Q_ARG(int, row));
  return b["min"].value<QVector3D>();
}

// Layer n of a plate folder or archive, as its PNG file holds it.
QImage layerOf(const QString& plate, int layer) {
  QString why;
  auto source = qv::studio::PlateSource::open(plate, &why);
  if (!source) return {};
  return QImage::fromData(source->read(QString("%1.png").arg(layer), 1 << 28, &why), "PNG")
      .convertToFormat(QImage::Format_RGB32);
}

// The box of a layer's lit pixels (at least half lit).
QRect litBox(const QImage& layer) {
  QRect box;
  for (int y = 0; y < layer.height(); ++y)
    for (int x = 0; x < layer.width(); ++x)
      if (qRed(layer.pixel(x, y)) >= 128) box |= QRect(x, y, 1, 1);
  return box;
}

// The box of the lit pixels of layer n of a GOO file.
QRect gooLitBox(const QString& path, int layer) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = f.readAll();
  qv::tests::goo::File goo;
  std::string problem;
  if (!qv::tests::goo::Read({reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())}, true,
                            goo, problem) ||
      layer < 1 || size_t(layer) > goo.layers.size()) {
    qWarning() << "GOO file" << path << "layer" << layer << ":" << problem.c_str();
    return {};
  }
  const std::vector<uint8_t>& pixels = goo.layers[size_t(layer - 1)].pixels;
  const auto x = goo.header.numbers.find("X resolution");
  const int width = x == goo.header.numbers.end() ? 0 : int(x->second);
  QRect box;
  for (size_t i = 0; width > 0 && i < pixels.size(); ++i)
    if (pixels[i] >= 128) box |= QRect(int(i % size_t(width)), int(i / size_t(width)), 1, 1);
  return box;
}

// The viewer shows layer n at a zoom of 1 exactly as `expected` holds it (inside the part of the
// view it shows); the window is grabbed as `shot`.
bool shownLayerIs(Running& app, int layer, const QImage& expected, const QString& shot) {
  // A plate just opened fits its first layer to the view once it is shown: that comes first.
  if (!QTest::qWaitFor([&] { return !app.viewer->property("fitPending").toBool(); }, 10000)) return false;
  app.viewer->setProperty("layerNumber", layer);
  app.viewer->setProperty("zoom", 1.0);
  app.viewer->setProperty("markIslands", false);  // the frames and rings drawn over it are not its pixels
  QQuickItem* image = item(app.root, "layerImage");
  if (expected.isNull()) {
    qWarning() << "layer" << layer << "of the plate cannot be read";
    return false;
  }
  if (!QTest::qWaitFor(
          [&] { return image->property("status").toInt() == 1 && image->width() == expected.width(); },
          10000)) {
    qWarning() << "layer" << layer << "is not shown: status" << image->property("status").toInt() << "width"
               << image->width();
    return false;
  }
  QTest::qWait(300);
  const QImage grabbed = grab(app.window, shot);
  QQuickItem* viewport = image->parentItem()->parentItem();
  const QRect shown = rectOf(image).intersected(rectOf(viewport)).intersected(grabbed.rect());
  if (shown.width() < 300 || shown.height() < 300) {
    qWarning() << "too little of layer" << layer << "is in view:" << shown;
    return false;
  }
  const QPoint origin = rectOf(image).topLeft();
  int lit = 0, differ = 0;
  for (int y = shown.top(); y <= shown.bottom(); ++y) {
    for (int x = shown.left(); x <= shown.right(); ++x) {
      const QRgb a = grabbed.pixel(x, y), b = expected.pixel(x - origin.x(), y - origin.y());
      if (qRed(b) > 0) ++lit;
      if (qAbs(qRed(a) - qRed(b)) > 1 || qAbs(qGreen(a) - qGreen(b)) > 1 || qAbs(qBlue(a) - qBlue(b)) > 1)
        ++differ;
    }
  }
  if (lit < 200 || differ > 0)
    qWarning() << "layer" << layer << ":" << lit << "lit pixels shown," << differ << "differ";
  return lit >= 200 && differ == 0;
}

}  // namespace

class TestStudio : public QObject {
  Q_OBJECT

  QTemporaryDir work_;
  std::unique_ptr<qv::test::PrinterFolder> printer_;
  std::unique_ptr<qv::test::PrinterSim> sim_;
  QString vase_, ball_;

  static QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Where the printer keeps a plate it received.
  QString storedPlate(const QJsonObject& plate) const {
    return QString::fromStdString(printer_->path) + "/plates/" + QString::number(plate["ID"].toInt()) +
           "/plate.quorvex";
  }

  QJsonArray receivedPlates() {
    httplib::Client client("127.0.0.1", sim_->port);
    auto res = client.Get("/plates");
    return res && res->status == 200 ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array()
                                     : QJsonArray();
  }

 private slots:
  void initTestCase() {
    QVERIFY(work_.isValid());
    // The sample printer with a display of 1280 x 800 pixels of 100 um: a 128 x 80 mm plate.
    printer_ = std::make_unique<qv::test::PrinterFolder>();
    printer_->Write("machine.json", R"({"Name":"Studio Sim","ProjectorWidth":1280,"ProjectorHeight":800,)"
                                    R"("XYRes":100,"YRes":100,"ZAxisHeight":160000,"PreviewGenerate":1})");
    printer_->Write("profiles.json",
                    R"([{"ProfileID":1,"Title":"Grey 50um","Depth":50,"CureTime":8,"IgnoreMask":1},)"
                    R"({"ProfileID":2,"Title":"Clear 100um","Depth":100,"CureTime":12,"IgnoreMask":1},)"
                    R"({"ProfileID":3,"Title":"Dimmed 50um","Depth":50,"CureTime":8,"IgnoreMask":1,)"
                    R"("PixelDiming":2,"DimAmount":60,"DimWall":10}])");
    sim_ = std::make_unique<qv::test::PrinterSim>(printer_->path);
    QVERIFY2(sim_->ok(), sim_->why.c_str());
    // The agent reads network.json in its working folder, the application's.
    qv::test::PrinterFolder::WriteFile((work_.path() + "/network.json").toStdString(),
                                       "[\"" + sim_->Address() + "\"]");
    QVERIFY(QDir::setCurrent(work_.path()));
    vase_ = work_.filePath("vase.stl");
    QVERIFY(!qv::meshgen::WriteBinarySTL(qv::meshgen::Vase(), vase_.toStdString()));
    ball_ = work_.filePath("ball-over-cube.stl");
    auto shape = qv::meshgen::RiskShape("ball-over-cube");
    QVERIFY(shape.ok());
    QVERIFY(!qv::meshgen::WriteBinarySTL(shape.value, ball_.toStdString()));
  }

  // The executable itself, where the QML modules are also installed: built and installed module
  // folders on one machine, and the installed layout (application, agent and modules below one
  // prefix). It shows its window with the model, and ends cleanly on SIGTERM.
  void executableStarts_data() {
    QTest::addColumn<bool>("installed");
    QTest::newRow("build tree, modules also installed") << false;
    QTest::newRow("installed layout") << true;
  }

  void executableStarts() {
    QFETCH(bool, installed);
    QTemporaryDir prefix;
    const QString qml = prefix.filePath("usr/bin/" QV_STUDIO_INSTALLED_QML);
    QVERIFY(copyTree(QV_QML_DIR, qml));
    QString exe = QV_STUDIO_EXE;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (installed) {
      // A copy, not a link: the application looks for its agent and modules beside its real path.
      exe = prefix.filePath("usr/bin/quorvex-studio");
      QVERIFY(QFile::copy(QV_STUDIO_EXE, exe));
      QVERIFY(QFile::link(QV_AGENT_EXE, prefix.filePath("usr/bin/quorvex-agent")));
    } else {
      env.insert("QML2_IMPORT_PATH", qml);
    }
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(exe, {vase_});
    QVERIFY(app.waitForStarted());
    bool shown = false;
    for (QElapsedTimer since; !since.isValid() || since.elapsed() < 120000;) {
      if (!since.isValid()) since.start();
      if (app.state() == QProcess::NotRunning) break;
      const QImage shot = screen();
      if (!shot.isNull() && modelPixels(shot, shot.rect()) > 2000) {
        shown = true;
        shot.save(shotsDir() + (installed ? "/00-installed-start.png" : "/00-build-tree-start.png"));
        break;
      }
      QTest::qWait(250);
    }
    const QString log = QString::fromUtf8(app.readAllStandardError());
    if (app.state() != QProcess::NotRunning) ::kill(pid_t(app.processId()), SIGTERM);
    QVERIFY(app.waitForFinished(60000));
    QVERIFY2(shown, qPrintable("the window did not show the model: " + log.right(2000)));
    QVERIFY2(!log.contains("already been used"), qPrintable(log.right(2000)));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
  }

  // Sliced and sent as the button does: the progress bar follows the layers, the result panel tells
  // the whole result, and the printer receives the plate where the layout put the model.
  void placeSliceAndSend() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY2(app.window, qPrintable(app.studio.error()));
    QVERIFY(app.waitForPrinterAndModels(1));
    QCOMPARE(app.choice->property("printers").toList()[0].toMap()["name"].toString(), QString("Studio Sim"));
    QCOMPARE(app.plate->property("plateHeight").toDouble(), 80.0);
    QQuickItem* view = item(app.root, "scene3d");
    QVERIFY(view);

    // The vase is drawn: pixels of its colour in the 3D view.
    QTRY_VERIFY_WITH_TIMEOUT(modelPixels(app.window->grabWindow(), rectOf(view)) > 2000, 20000);
    const QImage placed = grab(app.window, "01-vase-on-plate.png");
    QVERIFY(modelPixels(placed, rectOf(view)) > 2000);
    QVERIFY(app.warnings().isEmpty());

    // Scaled to four times its size it no longer fits: the window says so; undone, it fits again.
    QVERIFY(call(app.plate, "setPlacement", 0, QVariantMap{{"scale", 4}}).toBool());
    QTRY_VERIFY(!app.warnings().isEmpty());
    QVERIFY2(app.warnings()[0].contains("larger than the plate"), qPrintable(app.warnings()[0]));
    grab(app.window, "02-too-large.png");
    call(app.plate, "undo");
    QTRY_VERIFY(app.warnings().isEmpty());

    // Moved with the arrow keys, the move undone with the keyboard.
    app.activate();
    const float x0 = app.lowest(0).x();
    for (int i = 0; i < 5; ++i) QTest::keyClick(app.window, Qt::Key_Right);
    QTRY_VERIFY(qAbs(app.lowest(0).x() - (x0 + 5)) < 1e-3);
    QTest::keyClick(app.window, Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(qAbs(app.lowest(0).x() - (x0 + 4)) < 1e-3);
    QVERIFY(qAbs(app.lowest(0).z()) < 1e-3);  // standing on the plate

    QQuickItem* send = item(app.root, "sendButton");
    QVERIFY(send && send->isEnabled());
    QCOMPARE(item(app.root, "plateName")->property("text").toString(), QString("vase"));
    click(app.window, send);
    QTRY_VERIFY_WITH_TIMEOUT(app.phase() != SliceJob::Idle, 20000);
    QQuickItem* bar = item(app.root, "sliceProgress");
    QTRY_VERIFY_WITH_TIMEOUT(app.netlib->property("layerID").toInt() > 0 || !app.busy(), 120000);
    if (app.busy()) {
      const QImage slicing = grab(app.window, "03-slicing.png");
      QVERIFY(bar->isVisible());
      if (app.busy()) QVERIFY2(progressPixels(slicing, rectOf(bar)) > 20, "the progress bar shows no fill");
      QVERIFY(modelPixels(slicing, rectOf(view)) > 2000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sent));
    QCOMPARE(item(app.root, "statusText")->property("text").toString(),
             QString("Sent “vase” to Studio Sim."));
    // The result panel: the plate's name, printer and layers.
    QQuickItem* result = item(app.root, "resultPanel");
    QTRY_VERIFY(result->isVisible());
    QCOMPARE(item(app.root, "resultLayers")->property("text").toString(), QString("800"));
    QTest::qWait(200);
    grab(app.window, "04a-sent-looking-through.png");

    // What the printer received: the plate of the vase, 40 mm in 50 um layers.
    const QJsonArray plates = receivedPlates();
    QCOMPARE(plates.size(), 1);
    QCOMPARE(plates[0].toObject()["Path"].toString(), QString("vase"));
    QCOMPARE(plates[0].toObject()["LayersCount"].toInt(), 800);
    QVERIFY(plates[0].toObject()["Valid"].toBool());
    // The agent's answer says what the check found and hands over the archive it sent, so nothing is
    // sliced here again; the archive is the plate the result's links open. Of the exported scene, only
    // the folder holding it stays, until the next job or the application's end.
    QVERIFY(!app.job->property("checking").toBool());
    const QVariantMap checked = app.job->property("result").toMap();
    QCOMPARE(checked["islandCount"].toInt(), 0);
    QVERIFY2(checked["plate"].toUrl().isLocalFile(),
             qPrintable(QJsonDocument(QJsonObject::fromVariantMap(checked)).toJson(QJsonDocument::Compact)));
    QVERIFY(!checked.contains("checkedHere"));
    QCOMPARE(fileBytes(checked["plate"].toUrl().toLocalFile()), fileBytes(storedPlate(plates[0].toObject())));
    QTest::qWait(200);
    grab(app.window, "04-sent-result-panel.png");
    QVERIFY(QDir(QDir::tempPath()).entryList({"quorvex-studio-*"}, QDir::Dirs).size() <= 1);

    // The plate the printer stored, in the layer viewer.
    call(app.root, "openLayers", QUrl::fromLocalFile(storedPlate(plates[0].toObject())));
    QObject* plate = app.viewer->property("plate").value<QObject*>();
    QTRY_VERIFY(plate->property("ready").toBool());
    QCOMPARE(plate->property("layerCount").toInt(), 800);
  }

  // The plate is printed as laid out: the vase moved 30 mm right and 15 mm away from the viewer
  // lies 300 columns right and 150 rows up of where it lies in the middle (100 um pixels).
  void positionsKept() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QVERIFY(call(app.plate, "centre", 0).toBool());
    QList<QRect> lit;
    for (const QPointF& at : {QPointF(0, 0), QPointF(30, 15)}) {
      const QVariantMap b = call(app.plate, "bounds", 0).toMap();
      const QVector3D middle = (b["min"].value<QVector3D>() + b["max"].value<QVector3D>()) / 2;
      const QVariantMap place = call(app.plate, "entry", 0).toMap();
      QVERIFY(call(app.plate, "setPlacement", 0,
                   QVariantMap{{"x", place["x"].toDouble() + at.x() - middle.x()},
                               {"y", place["y"].toDouble() + at.y() - middle.y()}})
                  .toBool());
      const int before = receivedPlates().size();
      QVERIFY(call(app.root, "send").toBool());
      QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
      QCOMPARE(app.phase(), int(SliceJob::Sent));
      const QJsonArray plates = receivedPlates();
      QCOMPARE(plates.size(), before + 1);
      lit << litBox(layerOf(storedPlate(plates.last().toObject()), 400));
      // An agent that keeps positions reports its jobs' states too (Netlib reads the state once more
      // at every job's end); an older one centres every plate.
      if (app.netlib->property("jobState").toString().isEmpty())
        QSKIP("this agent neither reports job states nor keeps positions yet");
    }
    grab(app.window, "05-moved-and-sent.png");
    QVERIFY(!lit[0].isEmpty() && !lit[1].isEmpty());
    // In the middle, the model's box is the display's middle (1280 x 800), to a pixel.
    QVERIFY2(qAbs(lit[0].center().x() - 640) <= 2 && qAbs(lit[0].center().y() - 400) <= 2,
             qPrintable(QString("lit box %1,%2 %3x%4")
                            .arg(lit[0].x())
                            .arg(lit[0].y())
                            .arg(lit[0].width())
                            .arg(lit[0].height())));
    const QPoint moved = lit[1].center() - lit[0].center();
    QVERIFY2(qAbs(moved.x() - 300) <= 1 && qAbs(moved.y() + 150) <= 1,
             qPrintable(QString("moved by %1, %2 pixels").arg(moved.x()).arg(moved.y())));
  }

  // "A resin profile per model": each model exported on its own and sliced with its own profile into
  // one advanced plate, laid out as the plate shows it.
  void aResinPerModel() {
    Running app(options({QUrl::fromLocalFile(vase_), QUrl::fromLocalFile(ball_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(2));
    QVERIFY(call(app.plate, "setSetting", "perModel", true).toBool());
    QVERIFY(call(app.plate, "setPlacement", 1, QVariantMap{{"profileIndex", 1}}).toBool());
    const int before = receivedPlates().size();
    QVERIFY(call(app.root, "send").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QVERIFY2(app.phase() == int(SliceJob::Sent),
             qPrintable(item(app.root, "statusText")->property("text").toString()));
    const QJsonArray plates = receivedPlates();
    QCOMPARE(plates.size(), before + 1);
    const QJsonObject received = plates.last().toObject();
    QCOMPARE(received["Path"].toString(), QString("vase + 1 more"));
    QVERIFY(received["LayersCount"].toInt() > 0);
    QVERIFY(received["Valid"].toBool());
  }

  // A plate that cannot print is refused, with the reason, before anything is exported or sent.
  void tallModelRefused() {
    // What earlier applications exported is gone with them.
    QCOMPARE(QDir(QDir::tempPath()).entryList({"quorvex-studio-*"}, QDir::Dirs).size(), 0);
    const QString tall = work_.filePath("tall.stl");
    QVERIFY(!qv::meshgen::WriteBinarySTL(qv::meshgen::Box(10, 10, 169), tall.toStdString()));
    Running app(options({QUrl::fromLocalFile(tall)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QTRY_VERIFY(!app.warnings().isEmpty());
    const int before = receivedPlates().size();
    QVERIFY(!call(app.root, "send").toBool());
    QCOMPARE(app.phase(), int(SliceJob::Failed));
    const QString said = item(app.root, "statusText")->property("text").toString();
    QCOMPARE(said, QString("Not sent: “tall” reaches 169.0 mm high; the printer builds up to 160 mm."));
    QCOMPARE(receivedPlates().size(), before);
    QCOMPARE(QDir(QDir::tempPath()).entryList({"quorvex-studio-*"}, QDir::Dirs).size(), 0);
    grab(app.window, "06-too-tall-refused.png");
  }

  // The result panel lists the island of a ball floating over a cube — after a send (the agent's
  // report, and the archive it kept) and after a slice made here; its link opens the layer viewer at that
  // layer with the island framed.
  void islandsInTheResult() {
    Running app(options({QUrl::fromLocalFile(ball_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QVERIFY(call(app.root, "send").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy() && !app.job->property("checking").toBool(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sent));
    const QVariantMap sent = app.job->property("result").toMap();
    QCOMPARE(sent["islandCount"].toInt(), 1);
    QCOMPARE(sent["islands"].toList().value(0).toMap()["layer"].toInt(), 301);
    QQuickItem* sentLink = nullptr;
    QTRY_VERIFY((sentLink = item(app.root, "islandLink")) && sentLink->isEnabled());
    QTest::qWait(300);
    grab(app.window, "07-result-panel-after-a-send.png");
    click(app.window, sentLink);
    QTRY_COMPARE(app.tabs->property("currentIndex").toInt(), 1);
    QCOMPARE(app.viewer->property("layerNumber").toInt(), 301);
    QTRY_COMPARE(app.viewer->property("islands").toList().size(), 1);
    app.tabs->setProperty("currentIndex", 0);

    const QString out = work_.filePath("ball-over-cube.quorvex");
    QVERIFY(call(app.root, "sliceHere", QUrl::fromLocalFile(out)).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sliced));
    const QVariantMap result = app.job->property("result").toMap();
    QCOMPARE(result["islandCount"].toInt(), 1);
    QCOMPARE(result["islands"].toList().size(), 1);
    const int layer = result["islands"].toList()[0].toMap()["layer"].toInt();
    QCOMPARE(layer, 301);  // the ball's first layer: z = 15 mm in 50 um layers
    QVERIFY(item(app.root, "resultIslands")->property("text").toString().contains("1 island"));
    QVERIFY(result["printSeconds"].toDouble() > 0);  // the print estimate

    // The slice opened the plate in the layer viewer; the plate tab again, and the panel's link.
    app.tabs->setProperty("currentIndex", 0);
    QTRY_VERIFY(item(app.root, "resultPanel")->isVisible());
    QTest::qWait(300);
    grab(app.window, "07-result-panel-sliced-here.png");
    QQuickItem* link = nullptr;
    QTRY_VERIFY((link = item(app.root, "islandLink")) && link->isVisible() && link->isEnabled());
    QCOMPARE(link->property("text").toString(), QString("301"));
    click(app.window, link);
    QTRY_COMPARE(app.tabs->property("currentIndex").toInt(), 1);
    QCOMPARE(app.viewer->property("layerNumber").toInt(), 301);
    QTRY_COMPARE(app.viewer->property("islands").toList().size(), 1);
    QTRY_VERIFY(item(app.root, "islandMark") != nullptr);
    QVERIFY(item(app.root, "layerIslands")->property("text").toString().contains("1 island"));
    QTRY_COMPARE(item(app.root, "layerImage")->property("status").toInt(), 1);  // Image.Ready
    QTest::qWait(300);
    grab(app.window, "08-layer-viewer-at-island.png");
  }

  // The layer viewer reads the layers as the job's check did: under a resin profile that dims the
  // inside of solids to 102 of 255 a post standing on a 30 mm slab rests on the slab's dimmed inside
  // (read at the fixed half level, it was marked an island the check did not find).
  void viewerReadsAsTheCheck() {
    const QString slab = work_.filePath("post-on-slab.stl");
    qv::meshgen::Mesh mesh;
    mesh.AddBox(-15, -15, 0, 15, 15, 3);
    mesh.AddBox(-1, -1, 3, 1, 1, 6);
    QVERIFY(!qv::meshgen::WriteBinarySTL(mesh, slab.toStdString()));
    Running app(options({QUrl::fromLocalFile(slab)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    app.choice->setProperty("profileIndex", 2);
    QVERIFY(call(app.root, "send").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy() && !app.job->property("checking").toBool(), 600000);
    QVERIFY2(app.phase() == int(SliceJob::Sent),
             qPrintable(item(app.root, "statusText")->property("text").toString()));
    const QVariantMap result = app.job->property("result").toMap();
    QCOMPARE(result["islandCount"].toInt(), 0);
    const int level = result["report"].toMap()["lit_level"].toInt();
    QVERIFY2(level > 0 && level < 128, qPrintable(QString::number(level)));
    call(app.root, "showLayer", 61);  // the post's first layer, on the slab's last
    QTRY_COMPARE(app.tabs->property("currentIndex").toInt(), 1);
    QTRY_COMPARE(app.viewer->property("lookedAt").toInt(), 61);
    QCOMPARE(app.viewer->property("islandsError").toString(), QString());
    QCOMPARE(app.viewer->property("islands").toList().size(), 0);
    QObject* plate = app.viewer->property("plate").value<QObject*>();
    QCOMPARE(plate->property("litLevel").toInt(), level);
    QVERIFY(item(app.root, "layerLitLevel")->property("text").toString().contains(QString::number(level)));
  }

  // The check's other findings are marked on the layer shown: the ledge on a thin column framed as
  // weakly held and overhanging where it starts, the upright cup ringed at the middle of its floor on
  // the layers it is sealed against the film.
  void viewerMarksTheOtherFindings() {
    const QString ledge = work_.filePath("ledge-on-column.stl"), cup = work_.filePath("open-cup.stl");
    for (const auto& [name, path] : {std::pair{"ledge-on-column", ledge}, {"open-cup", cup}}) {
      auto shape = qv::meshgen::RiskShape(name);
      QVERIFY(shape.ok());
      QVERIFY(!qv::meshgen::WriteBinarySTL(shape.value, path.toStdString()));
    }
    Running app(options({QUrl::fromLocalFile(ledge), QUrl::fromLocalFile(cup)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(2));
    QVERIFY(call(app.root, "sliceHere", QUrl::fromLocalFile(work_.filePath("findings.quorvex"))).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QVERIFY2(app.phase() == int(SliceJob::Sliced),
             qPrintable(item(app.root, "statusText")->property("text").toString()));
    // The ledge starts at z = 10 mm: layer 201 of 50 um; 200 x 200 pixels of 100 um.
    call(app.root, "showLayer", 201);
    QTRY_COMPARE(app.viewer->property("lookedAt").toInt(), 201);
    const QVariantList weak = app.viewer->property("weak").toList();
    QCOMPARE(weak.size(), 1);
    QCOMPARE(weak[0].toMap()["width"].toInt(), 200);
    QVERIFY(app.viewer->property("overhangs").toList().size() >= 1);
    QTRY_VERIFY(item(app.root, "weakMark") != nullptr && item(app.root, "overhangMark") != nullptr);
    QVERIFY(item(app.root, "layerWeak")->property("text").toString().contains("1 weakly held region"));
    QTest::qWait(300);
    grab(app.window, "18-layer-viewer-weakly-held.png");
    // The cup's pocket prints from z = 2 to 10 mm; its floor's middle is the cup's middle on the plate.
    call(app.root, "showLayer", 120);
    QTRY_COMPARE(app.viewer->property("lookedAt").toInt(), 120);
    const QVariantList cups = app.viewer->property("cups").toList();
    QCOMPARE(cups.size(), 1);
    const QVariantMap b = call(app.plate, "bounds", 1).toMap();
    const QVector3D middle = (b["min"].value<QVector3D>() + b["max"].value<QVector3D>()) / 2;
    const QPointF expected(640 + middle.x() / 0.1, 400 - middle.y() / 0.1);
    const QPointF ringed(cups[0].toMap()["x"].toDouble(), cups[0].toMap()["y"].toDouble());
    QVERIFY2(qAbs(ringed.x() - expected.x()) <= 6 && qAbs(ringed.y() - expected.y()) <= 6,
             qPrintable(QString("ringed at %1, %2; the cup's middle at %3, %4")
                            .arg(ringed.x())
                            .arg(ringed.y())
                            .arg(expected.x())
                            .arg(expected.y())));
    QTRY_VERIFY(item(app.root, "cupMark") != nullptr);
    QVERIFY(item(app.root, "layerCups")->property("text").toString().contains("sealed against the film"));
    QTest::qWait(300);
    grab(app.window, "19-layer-viewer-film-side-cup.png");
  }

  // Supports in the 3D view: turned on in the panel, they stand under the ball and the cube in their
  // own colour, the plate the elevation below the models. While points are edited, a click under
  // the ball adds one (a step of the history). Sliced here with the user's points, no island is left.
  void supportsInTheView() {
    Running app(options({QUrl::fromLocalFile(ball_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QObject* plan = app.root->property("supportPlan").value<QObject*>();
    QObject* scene = app.root->property("scene").value<QObject*>();
    QQuickItem* view = item(app.root, "scene3d");
    QVERIFY(plan && scene && view);
    click(app.window, item(app.root, "supportsBox"));
    QTRY_VERIFY(app.plate->property("settings").toMap()["supports"].toBool());
    QTRY_VERIFY_WITH_TIMEOUT(plan->property("active").toBool() && !plan->property("busy").toBool(), 60000);
    QCOMPARE(plan->property("lift").toDouble(), 5.0);
    const int found = plan->property("points").toList().size();
    QVERIFY(found > 1);
    QVERIFY(item(app.root, "supportSummary")->property("text").toString().contains("pillar"));
    QTRY_VERIFY_WITH_TIMEOUT(supportPixels(grab(app.window, "10-supports.png"), rectOf(view)) > 300, 20000);

    // Seen from a little below, a click on the ball's underside beside its lowest point.
    scene->setProperty("pitch", -5);
    scene->setProperty("target", QVector3D(0, 0, 15));
    scene->setProperty("distance", 90);
    QVERIFY(item(app.root, "editPointsButton")->isEnabled());
    scene->setProperty("editingPoints", true);  // the panel's button, below the fold of its list
    QTest::qWait(300);
    const QVariantMap bounds = call(app.plate, "bounds", 0).toMap();
    const QVector3D low = bounds["min"].value<QVector3D>(), high = bounds["max"].value<QVector3D>();
    // A spot of the ball's underside (5 mm radius, its middle 20 mm up) that faces the viewer and
    // lies away from every point.
    const QVector3D ball((low.x() + high.x()) / 2, (low.y() + high.y()) / 2, low.z() + 20);
    const QVariantList points = plan->property("points").toList();
    QVector3D aside;
    bool have = false;
    for (int polar = 20; polar <= 60 && !have; polar += 5)
      for (int around = -150; around <= -30 && !have; around += 10) {
        const double t = qDegreesToRadians(double(polar)), a = qDegreesToRadians(double(around));
        const QVector3D n(float(std::sin(t) * std::cos(a)), float(std::sin(t) * std::sin(a)),
                          float(-std::cos(t)));
        aside = ball + n * 5;
        have = std::all_of(points.begin(), points.end(),
                           [&](const QVariant& p) { return (p.value<QVector3D>() - aside).length() > 2; });
      }
    QVERIFY(have);
    const QPointF at = call(scene, "screenPoint", aside).toPointF();
    QTest::mouseClick(app.window, Qt::LeftButton, {}, view->mapToScene(at).toPoint());
    QTRY_VERIFY2(app.plate->property("pointsByHand").toBool(),
                 qPrintable(item(app.root, "statusText")->property("text").toString()));
    QCOMPARE(call(app.plate, "supportPoints").toList().size(), found + 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        !plan->property("busy").toBool() && plan->property("points").toList().size() == found + 1, 60000);
    QTest::qWait(300);
    grab(app.window, "11-support-point-added.png");
    QCOMPARE(app.plate->property("undoText").toString(), QString("Add a support point"));

    const QString out = work_.filePath("ball-supported.quorvex");
    QVERIFY(call(app.root, "sliceHere", QUrl::fromLocalFile(out)).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sliced));
    QCOMPARE(app.job->property("result").toMap()["islandCount"].toInt(), 0);
    // Raised by the elevation: the plate is 5 mm higher than the ball and cube (25 mm).
    QCOMPARE(app.job->property("result").toMap()["layers"].toInt(), 600);
  }

  // "Export for printer…": the scene sliced here into a printer's own file, for a printer of the
  // library, with the print estimate in the result panel.
  void exportForPrinter() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    const QVariantList library = call(app.job, "printerLibrary").toList();
    QVERIFY2(library.size() >= 10, qPrintable(QString::number(library.size())));
    QVERIFY(std::any_of(library.begin(), library.end(), [](const QVariant& p) {
      return p.toMap()["id"] == "elegoo-mars-4-dlp" && p.toMap()["format"] == "goo";
    }));
    const QString out = work_.filePath("vase.goo");
    QVERIFY(call(app.root, "exportForPrinter", "elegoo-mars-4-dlp", QUrl::fromLocalFile(out)).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sliced));
    QFile goo(out);
    QVERIFY(goo.open(QIODevice::ReadOnly));
    QCOMPARE(goo.read(4), QByteArray("V3.0"));
    const QVariantMap result = app.job->property("result").toMap();
    QCOMPARE(result["kind"].toString(), QString("exported"));
    QCOMPARE(result["layers"].toInt(), 800);
    QVERIFY(result["printSeconds"].toDouble() > 0);
    QTRY_VERIFY(item(app.root, "resultPanel")->isVisible());
    QVERIFY(item(app.root, "resultTime")->property("text").toString().contains("min"));
    QTest::qWait(300);
    grab(app.window, "16-exported-for-printer.png");
  }

  // "Slice here…" and "Export for printer…" print the plate as it is laid out, as a send does: a
  // block moved 30 mm right and 15 mm away from the viewer lies 300 columns right and 150 rows up of
  // where it lies in the middle (100 um pixels), and in the GOO file for a display mirrored along X
  // (51.875 um pixels) 578 columns left and 289 rows up.
  void layoutKeptHere() {
    const QString block = work_.filePath("block.stl");
    QVERIFY(!qv::meshgen::WriteBinarySTL(qv::meshgen::Box(10, 10, 5), block.toStdString()));
    Running app(options({QUrl::fromLocalFile(block)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QVERIFY(call(app.plate, "centre", 0).toBool());
    QList<QRect> plate, goo;
    for (const QPointF& at : {QPointF(0, 0), QPointF(30, 15)}) {
      const QVariantMap place = call(app.plate, "entry", 0).toMap();
      const QVariantMap b = call(app.plate, "bounds", 0).toMap();
      const QVector3D middle = (b["min"].value<QVector3D>() + b["max"].value<QVector3D>()) / 2;
      QVERIFY(call(app.plate, "setPlacement", 0,
                   QVariantMap{{"x", place["x"].toDouble() + at.x() - middle.x()},
                               {"y", place["y"].toDouble() + at.y() - middle.y()}})
                  .toBool());
      const QString name = QString("block-%1").arg(plate.size());
      QVERIFY(call(app.root, "sliceHere", QUrl::fromLocalFile(work_.filePath(name + ".quorvex"))).toBool());
      QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
      QVERIFY2(app.phase() == int(SliceJob::Sliced),
               qPrintable(item(app.root, "statusText")->property("text").toString()));
      plate << litBox(layerOf(work_.filePath(name + ".quorvex"), 50));
      const QString file = work_.filePath(name + ".goo");
      QVERIFY(call(app.root, "exportForPrinter", "elegoo-mars-4-dlp", QUrl::fromLocalFile(file)).toBool());
      QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
      QVERIFY2(app.phase() == int(SliceJob::Sliced),
               qPrintable(item(app.root, "statusText")->property("text").toString()));
      goo << gooLitBox(file, 50);
    }
    for (const QList<QRect>* boxes : {&plate, &goo})
      QVERIFY(!(*boxes)[0].isEmpty() && !(*boxes)[1].isEmpty());
    QVERIFY2(qAbs(plate[0].center().x() - 640) <= 2 && qAbs(plate[0].center().y() - 400) <= 2,
             qPrintable(QString("lit box at %1, %2").arg(plate[0].center().x()).arg(plate[0].center().y())));
    const QPoint moved = plate[1].center() - plate[0].center();
    QVERIFY2(qAbs(moved.x() - 300) <= 1 && qAbs(moved.y() + 150) <= 1,
             qPrintable(QString("plate: moved by %1, %2 pixels").arg(moved.x()).arg(moved.y())));
    const QPoint printed = goo[1].center() - goo[0].center();
    QVERIFY2(qAbs(printed.x() + 578) <= 1 && qAbs(printed.y() + 289) <= 1,
             qPrintable(QString("GOO file: moved by %1, %2 pixels").arg(printed.x()).arg(printed.y())));
  }

  // Models added stand where they overlap nothing; piled up they are said to overlap; Arrange lays
  // them out apart, all on the plate.
  void arrange() {
    Running app(
        options({QUrl::fromLocalFile(vase_), QUrl::fromLocalFile(vase_), QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(3));
    auto boxes = [&] {
      QList<QRectF> list;
      for (int i = 0; i < 3; ++i) {
        const QVariantMap b = call(app.plate, "bounds", i).toMap();
        const QVector3D lo = b["min"].value<QVector3D>(), hi = b["max"].value<QVector3D>();
        list << QRectF(lo.x(), lo.y(), hi.x() - lo.x(), hi.y() - lo.y());
      }
      return list;
    };
    auto apart = [&] {
      const QList<QRectF> b = boxes();
      for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
          if (b[i].intersects(b[j])) return false;
      return true;
    };
    QVERIFY(apart());
    QVERIFY(app.warnings().isEmpty());
    for (int i = 0; i < 3; ++i) QVERIFY(call(app.plate, "centre", i).toBool());
    QTRY_VERIFY(app.warnings().join(" ").contains("overlap"));
    click(app.window, item(app.root, "arrangeButton"));
    QTRY_VERIFY(app.warnings().isEmpty());
    QVERIFY(apart());
    for (const QRectF& r : boxes())
      QVERIFY(r.left() >= -64 && r.right() <= 64 && r.top() >= -40 && r.bottom() <= 40);
    QTest::qWait(300);
    grab(app.window, "09-plate-after-arrange.png");
    // One step of the history: undone, they are piled up again.
    QVERIFY(call(app.plate, "undo").toBool());
    QTRY_VERIFY(app.warnings().join(" ").contains("overlap"));
  }

  // The handles beside the number fields: the red arrow moves the selected model along X, the ring
  // turns it about Z; each drag is one step of the history.
  void handles() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QObject* scene = app.root->property("scene").value<QObject*>();
    auto* view = qobject_cast<QQuickItem*>(scene);
    QObject* handles = scene->property("handles").value<QObject*>();
    call(scene, "topView");
    QTRY_VERIFY(handles->property("shown").toBool());
    auto at = [&](double dx, double dy) {
      const QVector3D c = handles->property("centre").value<QVector3D>();
      const QPointF p = call(scene, "screenPoint", QVector3D(c.x() + dx, c.y() + dy, c.z())).toPointF();
      return view->mapToScene(p).toPoint();
    };
    auto drag = [&](QPoint from, QPoint to) {
      QTest::mousePress(app.window, Qt::LeftButton, {}, from);
      for (int i = 1; i <= 8; ++i) QTest::mouseMove(app.window, from + (to - from) * i / 8);
      QTest::mouseRelease(app.window, Qt::LeftButton, {}, to);
    };
    const double ring = handles->property("ring").toDouble(), arrow = handles->property("arrow").toDouble();
    const QVariantMap start = call(app.plate, "entry", 0).toMap();
    drag(at(ring + arrow / 2, 0), at(ring + arrow / 2 + 10, 0));
    QTRY_VERIFY(qAbs(call(app.plate, "entry", 0).toMap()["x"].toDouble() - (start["x"].toDouble() + 10)) <
                0.5);
    QCOMPARE(call(app.plate, "entry", 0).toMap()["y"], start["y"]);
    QCOMPARE(app.plate->property("undoText").toString(), QString("Move “vase”"));
    // A quarter turn along the ring: from its point towards −Y to its point towards +X.
    drag(at(0, -ring), at(ring, 0));
    const double turned = call(app.plate, "entry", 0).toMap()["rotationZ"].toDouble();
    QVERIFY2(qAbs(turned - 90) < 2, qPrintable(QString::number(turned)));
    QCOMPARE(app.plate->property("undoText").toString(), QString("Turn or scale “vase”"));
    grab(app.window, "17-handles.png");
    QVERIFY(call(app.plate, "undo").toBool());
    QCOMPARE(call(app.plate, "entry", 0).toMap()["rotationZ"].toDouble(), 0.0);
  }

  // A number typed into a field: the arrow keys edit the field while it has the keyboard (they do not
  // move the model); Enter applies the value and gives the keyboard back to the plate, so the first
  // Ctrl+Z undoes the value and the arrow keys move the model again.
  void fieldsAndKeys() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    app.activate();
    const QVariantMap start = call(app.plate, "entry", 0).toMap();
    QQuickItem* field = item(app.root, "fieldX");
    QVERIFY(field);
    click(app.window, field);
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(app.window, Qt::Key_A, Qt::ControlModifier);
    for (Qt::Key k : {Qt::Key_1, Qt::Key_2}) QTest::keyClick(app.window, k);
    for (Qt::Key k : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right}) QTest::keyClick(app.window, k);
    QCOMPARE(call(app.plate, "entry", 0).toMap()["y"], start["y"]);
    QCOMPARE(call(app.plate, "entry", 0).toMap()["x"], start["x"]);
    QTest::keyClick(app.window, Qt::Key_Return);
    QTRY_COMPARE(call(app.plate, "entry", 0).toMap()["x"].toDouble(), 12.0);
    QVERIFY(!field->hasActiveFocus());
    QTest::keyClick(app.window, Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(call(app.plate, "entry", 0).toMap()["x"], start["x"]);
    QTest::keyClick(app.window, Qt::Key_Up);
    QTRY_COMPARE(call(app.plate, "entry", 0).toMap()["y"].toDouble(), start["y"].toDouble() + 1);
    // A scale of 0 typed is refused in words; the field shows the scale kept.
    QQuickItem* scale = item(app.root, "fieldScale");
    click(app.window, scale);
    QTest::keyClick(app.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(app.window, Qt::Key_0);
    QTest::keyClick(app.window, Qt::Key_Return);
    QTRY_VERIFY(item(app.root, "statusText")->property("text").toString().contains("scale must lie between"));
    QCOMPARE(call(app.plate, "entry", 0).toMap()["scale"].toDouble(), 1.0);
    QTRY_COMPARE(scale->property("text").toString(), QString("100"));
  }

  // Delete is a step of the history like any other: undone, the model is back where it was, shown
  // at once; redone, it is gone again.
  void undoDelete() {
    Running app(options({QUrl::fromLocalFile(vase_), QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(2));
    const QVariantMap second = call(app.plate, "entry", 1).toMap();
    app.plate->setProperty("selected", 1);
    app.activate();
    QTest::keyClick(app.window, Qt::Key_Delete);
    QTRY_COMPARE(app.plate->property("count").toInt(), 1);
    QTest::keyClick(app.window, Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(app.plate->property("count").toInt(), 2);
    const QVariantMap back = call(app.plate, "entry", 1).toMap();
    QCOMPARE(back["x"], second["x"]);
    QCOMPARE(back["y"], second["y"]);
    QCOMPARE(back["status"].toInt(), 1);  // read already: PlateModel.Ready
    QTest::keyClick(app.window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(app.plate->property("count").toInt(), 1);
  }

  // A plate saved and opened again holds its models by path, their placement, the settings and the
  // printer and resin.
  void saveAndReopen() {
    const QString& ball = ball_;
    const QString file = work_.filePath("two.qvplate");
    QVariantList saved;
    {
      Running app(options({QUrl::fromLocalFile(vase_), QUrl::fromLocalFile(ball)}));
      QVERIFY(app.window && app.waitForPrinterAndModels(2));
      QVERIFY(call(app.plate, "setPlacement", 0,
                   QVariantMap{{"x", -20}, {"y", 10}, {"rotationZ", 30}, {"scale", 1.2}})
                  .toBool());
      QVERIFY(call(app.plate, "setPlacement", 1, QVariantMap{{"x", 35}, {"y", -12}, {"lift", 2}}).toBool());
      QVERIFY(call(app.plate, "setSetting", "hollow", "lattice").toBool());
      QVERIFY(call(app.plate, "setSetting", "hollowWall", 30).toBool());
      app.choice->setProperty("profileIndex", 1);
      QVERIFY(call(app.root, "savePlateFile", QUrl::fromLocalFile(file)).toBool());
      QVERIFY(!app.plate->property("modified").toBool());
      for (int i = 0; i < 2; ++i) saved << call(app.plate, "entry", i);
    }
    QVERIFY(QFileInfo(file).size() < 4096);
    {
      Running app(options({}, QUrl::fromLocalFile(file)));
      QVERIFY(app.window && app.waitForPrinterAndModels(2, false));
      for (int i = 0; i < 2; ++i) {
        const QVariantMap e = call(app.plate, "entry", i).toMap(), s = saved[i].toMap();
        for (const char* key : {"name", "source", "x", "y", "lift", "rotationZ", "scale"})
          QCOMPARE(e[key], s[key]);
      }
      const QVariantMap settings = app.plate->property("settings").toMap();
      QCOMPARE(settings["hollow"].toString(), QString("lattice"));
      QCOMPARE(settings["hollowWall"].toInt(), 30);
      QTRY_COMPARE(app.choice->property("profile").toMap()["Title"].toString(), QString("Clear 100um"));
      QVERIFY(!app.plate->property("modified").toBool());
      QVERIFY(app.window->title().startsWith("two — "));
      QTest::qWait(300);
      grab(app.window, "10-plate-reopened.png");
    }
  }

  // Closing the window while a job runs asks first. The window is closed right after the job
  // starts, before the event loop could have ended it: the job runs whatever the machine's speed.
  void quitDuringAJobAsks() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    QVERIFY(call(app.root, "send").toBool());
    QVERIFY(app.busy());
    QVERIFY(!app.window->close());  // refused: the dialog asks
    QObject* dialog = app.root->findChild<QObject*>("quitDialog");
    QVERIFY(dialog && (dialog->property("opened").toBool() || dialog->property("visible").toBool()));
    QVERIFY(dialog->property("busy").toBool());
    QVERIFY(app.window->isVisible());
    QTest::qWait(300);
    grab(app.window, "11-quit-during-a-job.png");
    // "Stop and quit": the job is stopped (or has ended meanwhile) and the window closes.
    QQuickItem* quit = nullptr;
    QTRY_VERIFY((quit = item(app.root, "quitAnyway")) != nullptr);
    click(app.window, quit);
    QTRY_VERIFY_WITH_TIMEOUT(!app.window->isVisible(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 60000);
  }

  // A plate sliced here opens in the layer viewer; the layer drawn at a zoom of 1 is the PNG file,
  // pixel for pixel; a second plate opened shows its own layer, not the first plate's.
  void layerViewerShowsThePng() {
    Running app(options({QUrl::fromLocalFile(vase_)}));
    QVERIFY(app.window && app.waitForPrinterAndModels(1));
    const QString out = work_.filePath("offline-plate");
    QVERIFY(call(app.root, "sliceHere", QUrl::fromLocalFile(out)).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sliced));
    QObject* plate = app.viewer->property("plate").value<QObject*>();
    QTRY_VERIFY(plate->property("ready").toBool());
    QCOMPARE(plate->property("layerCount").toInt(), 800);
    QCOMPARE(app.tabs->property("currentIndex").toInt(), 1);
    QTRY_VERIFY(!app.viewer->property("fitPending").toBool());
    QVERIFY(shownLayerIs(app, 400, layerOf(out, 400), "12-layer-viewer.png"));
    // 1:1 zooms about the middle of the view: from the fitted layer, the middle of the layer stays
    // in the middle.
    call(app.viewer, "fit");
    click(app.window, item(app.root, "oneToOne"));
    QTRY_COMPARE(app.viewer->property("zoom").toDouble(), 1.0);
    QQuickItem* layerImage = item(app.root, "layerImage");
    const QRect onScreen = rectOf(layerImage), viewport = rectOf(layerImage->parentItem()->parentItem());
    QVERIFY2(qAbs(onScreen.center().x() - viewport.center().x()) <= 2 &&
                 qAbs(onScreen.center().y() - viewport.center().y()) <= 2,
             qPrintable(QString("layer middle %1,%2, view middle %3,%4")
                            .arg(onScreen.center().x())
                            .arg(onScreen.center().y())
                            .arg(viewport.center().x())
                            .arg(viewport.center().y())));
    QVERIFY(item(app.root, "layerArea")->property("text").toString().contains("mm²"));

    // A second plate (the ball over the cube, sliced here too), then the first again: each shows
    // its own first layer, though the viewer showed the other plate's first layer just before.
    QVERIFY(shownLayerIs(app, 1, layerOf(out, 1), "13-first-plate-layer-1.png"));
    call(app.plate, "clear");
    QVERIFY(call(app.root, "addModel", QUrl::fromLocalFile(ball_)).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(app.plate->property("readyCount").toInt(), 1, 30000);
    const QString other = work_.filePath("second-plate.quorvex");
    QVERIFY(call(app.root, "sliceHere", QUrl::fromLocalFile(other)).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!app.busy(), 600000);
    QCOMPARE(app.phase(), int(SliceJob::Sliced));
    QTRY_VERIFY(plate->property("ready").toBool() && plate->property("layerCount").toInt() != 800);
    QVERIFY(shownLayerIs(app, 1, layerOf(other, 1), "14-second-plate-layer-1.png"));
    call(app.root, "openLayers", QUrl::fromLocalFile(out));
    QTRY_COMPARE(plate->property("layerCount").toInt(), 800);
    QVERIFY(shownLayerIs(app, 1, layerOf(out, 1), "15-first-plate-again-layer-1.png"));
  }

  // A plate that is not one, or has a broken layer, is reported in the viewer; nothing crashes.
  void viewerRefusesBadPlates_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("not an archive") << "not an archive";
    QTest::newRow("folder without layers") << "empty folder";
    QTest::newRow("layer that is no image") << "garbage layer";
  }

  void viewerRefusesBadPlates() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path = dir.path();
    if (kind == "not an archive") {
      path = dir.filePath("broken.quorvex");
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("PK\x03\x04 this is not a zip archive");
    }
    if (kind == "garbage layer") {
      QFile f(dir.filePath("1.png"));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("\x89PNG\r\n\x1a\n garbage");
    }
    Running app(options({}, QUrl::fromLocalFile(path)));
    QVERIFY(app.window);
    QObject* plate = app.viewer->property("plate").value<QObject*>();
    if (kind == "garbage layer") {
      QTRY_VERIFY(plate->property("ready").toBool());
      QTRY_COMPARE(item(app.root, "layerImage")->property("status").toInt(), 3);  // Image.Error
    } else {
      QVERIFY(!plate->property("ready").toBool());
      QVERIFY(!plate->property("errorString").toString().isEmpty());
    }
  }
};

// A test that aborts (a failed wait, the watchdog) takes the processes it started with it: the
// simulator, the agent, quorvex-slice and Xvfb are in its process group.
void endGroup(int signal) {
  ::signal(SIGTERM, SIG_IGN);
  ::kill(-::getpgrp(), SIGTERM);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

int main(int argc, char** argv) {
  ::setpgid(0, 0);
  for (int s : {SIGABRT, SIGTERM, SIGSEGV, SIGINT}) ::signal(s, endGroup);
  // The agent that Netlib starts listens on 18383: in a network of its own it can always have it,
  // and nothing the test starts can reach another host.
  if (const std::string why = qv::test::EnterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "test_studio: no private network: %s\n", why.c_str());
    return 1;
  }
  DisplayServer x;
  if (!x.Start()) {
    std::fprintf(stderr, "test_studio: Xvfb did not start\n");
    return 1;
  }
  QTemporaryDir home;
  qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());  // the window settings of the test
  qputenv("TMPDIR", home.filePath("tmp").toUtf8());              // work folders, checked for leftovers
  QDir().mkpath(home.filePath("tmp"));
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Quorvex");
  QApplication::setApplicationName("Quorvex Studio Test");
  TestStudio test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_studio.moc"
