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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>

#include "studio/studio.h"
#include "tests/agent/printer_sim.h"
#include "tests/agent/private_net.h"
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

QVariant call(QObject* object, const char* function, const QVariant& a = {}, const QVariant& b = {},
              const QVariant& c = {}) {
  QVariant result;
  bool ok;
  if (c.isValid()) {
    ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a),
                                   Q_ARG(QVariant, b), Q_ARG(QVariant, c));
  } else if (!b.isValid() && !a.isValid()) {
    ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result));
  } else if (!b.isValid()) {
    ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a));
  } else {
    ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a),
                                   Q_ARG(QVariant, b));
  }
  if (!ok) qWarning() << "no function" << function;
  return result;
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

QQuickItem* item(QObject* root, const char* name) {
  return root->findChild<QQuickItem*>(QString::fromLatin1(name));
}

void click(QQuickWindow* window, QQuickItem* target) {
  QTest::mouseClick(window, Qt::LeftButton, {},
                    target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
}

}  // namespace

class TestStudio : public QObject {
  Q_OBJECT

  QTemporaryDir work_;
  std::unique_ptr<qv::test::PrinterFolder> printer_;
  std::unique_ptr<qv::test::PrinterSim> sim_;
  QString vase_;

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
    printer_->Write("profiles.json", R"([{"ProfileID":1,"Title":"Grey 50um","Depth":50,"IgnoreMask":1},)"
                                     R"({"ProfileID":2,"Title":"Clear 100um","Depth":100,"IgnoreMask":1}])");
    sim_ = std::make_unique<qv::test::PrinterSim>(printer_->path);
    QVERIFY2(sim_->ok(), sim_->why.c_str());
    // The agent reads network.json in its working folder, the application's.
    qv::test::PrinterFolder::WriteFile((work_.path() + "/network.json").toStdString(),
                                       "[\"" + sim_->Address() + "\"]");
    QVERIFY(QDir::setCurrent(work_.path()));
    vase_ = work_.filePath("vase.stl");
    QVERIFY(!qv::meshgen::WriteBinarySTL(qv::meshgen::Vase(), vase_.toStdString()));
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

  void placeSliceAndSend() {
    qv::studio::Studio app(options({QUrl::fromLocalFile(vase_)}));
    QQuickWindow* window = app.window();
    QVERIFY2(window, qPrintable(app.error()));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QObject* root = app.root();

    // Printers found at start-up, the vase read and set on the plate.
    QTRY_COMPARE_WITH_TIMEOUT(root->property("printers").toList().size(), 1, 30000);
    QCOMPARE(root->property("printers").toList()[0].toMap()["name"].toString(), QString("Studio Sim"));
    QTRY_COMPARE_WITH_TIMEOUT(root->property("readyModels").toInt(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(root->property("plateWidth").toDouble(), 128.0, 10000);
    QCOMPARE(root->property("plateHeight").toDouble(), 80.0);
    QObject* scene = root->property("scene").value<QObject*>();
    QQuickItem* view = item(root, "scene3d");
    QVERIFY(scene && view);

    // The vase is drawn: pixels of its colour in the 3D view.
    QTRY_VERIFY_WITH_TIMEOUT(modelPixels(window->grabWindow(), rectOf(view)) > 2000, 20000);
    const QImage placed = grab(window, "01-vase-on-plate.png");
    QVERIFY(modelPixels(placed, rectOf(view)) > 2000);
    QVERIFY(root->property("warnings").toList().isEmpty());

    // Scaled to four times its size it no longer fits: the window says so; undone, it fits again.
    call(root, "setPlacement", 0, QVariantMap{{"scale", 4}}, true);
    QTRY_VERIFY(!root->property("warnings").toList().isEmpty());
    QVERIFY2(root->property("warnings").toList()[0].toString().contains("larger than the plate"),
             qPrintable(root->property("warnings").toList()[0].toString()));
    grab(window, "02-too-large.png");
    call(root, "undo");
    QTRY_VERIFY(root->property("warnings").toList().isEmpty());

    // Moved with the arrow keys, the move undone with the keyboard.
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window)) qWarning("the window is not active; keys may not reach it");
    auto lowest = [&] { return call(root, "modelBounds", 0).toMap()["min"].value<QVector3D>(); };
    const float x0 = lowest().x();
    for (int i = 0; i < 5; ++i) QTest::keyClick(window, Qt::Key_Right);
    QTRY_VERIFY(qAbs(lowest().x() - (x0 + 5)) < 1e-3);
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(qAbs(lowest().x() - (x0 + 4)) < 1e-3);
    // Standing on the plate.
    QVERIFY(qAbs(lowest().z()) < 1e-3);

    // Slice and send, as the button does; the progress bar shows the layers.
    QQuickItem* send = item(root, "sendButton");
    QVERIFY(send && send->isEnabled());
    QQuickItem* plateName = item(root, "plateName");
    QCOMPARE(plateName->property("text").toString(), QString("vase"));
    click(window, send);
    QTRY_COMPARE_WITH_TIMEOUT(root->property("phase").toString(), QString("slicing"), 20000);
    QQuickItem* bar = item(root, "sliceProgress");
    QVERIFY(bar && bar->isVisible());
    QObject* netlib = root->property("netlib").value<QObject*>();
    auto phase = [&] { return root->property("phase").toString(); };
    QTRY_VERIFY_WITH_TIMEOUT(netlib->property("layerID").toInt() > 0 || phase() != "slicing", 120000);
    if (phase() == "slicing") {
      const QImage slicing = grab(window, "03-slicing.png");
      QVERIFY2(progressPixels(slicing, rectOf(bar)) > 20, "the progress bar shows no fill");
      QVERIFY(modelPixels(slicing, rectOf(view)) > 2000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(phase() != "slicing", 600000);
    QCOMPARE(phase(), QString("sent"));
    QCOMPARE(item(root, "statusText")->property("text").toString(), QString("Sent “vase” to Studio Sim."));
    grab(window, "04-sent.png");

    // What the printer received: the plate of the vase, 40 mm in 50 um layers.
    const QJsonArray plates = receivedPlates();
    QCOMPARE(plates.size(), 1);
    QCOMPARE(plates[0].toObject()["Path"].toString(), QString("vase"));
    QCOMPARE(plates[0].toObject()["LayersCount"].toInt(), 800);
    QVERIFY(plates[0].toObject()["Valid"].toBool());
    // The exported scene is gone.
    QCOMPARE(QDir(QDir::tempPath()).entryList({"quorvex-studio-*"}, QDir::Dirs).size(), 0);

    // The plate the printer stored, in the layer viewer.
    call(root, "openPlate",
         QUrl::fromLocalFile(QString::fromStdString(printer_->path) + "/plates/" +
                             QString::number(plates[0].toObject()["ID"].toInt()) + "/plate.quorvex"));
    QObject* viewer = root->property("viewer").value<QObject*>();
    QObject* plate = viewer->property("plate").value<QObject*>();
    QTRY_VERIFY(plate->property("ready").toBool());
    QCOMPARE(plate->property("layerCount").toInt(), 800);
  }

  // A plate sliced offline (quorvex-slice) opens in the layer viewer; the layer drawn at a zoom of
  // 1 is the PNG file, pixel for pixel.
  void layerViewerShowsThePng() {
    qv::studio::Studio app(options({QUrl::fromLocalFile(vase_)}));
    QQuickWindow* window = app.window();
    QVERIFY(window && QTest::qWaitForWindowExposed(window));
    QObject* root = app.root();
    QTRY_COMPARE_WITH_TIMEOUT(root->property("readyModels").toInt(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(root->property("plateWidth").toDouble(), 128.0, 30000);
    const QString out = work_.filePath("offline-plate");
    QVERIFY(call(root, "sliceOffline", QUrl::fromLocalFile(out)).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(root->property("phase").toString() != "offline", 600000);
    QCOMPARE(root->property("phase").toString(), QString("sent"));

    QObject* viewer = root->property("viewer").value<QObject*>();
    QObject* plate = viewer->property("plate").value<QObject*>();
    QTRY_VERIFY(plate->property("ready").toBool());
    QCOMPARE(plate->property("layerCount").toInt(), 800);
    QCOMPARE(root->property("tabs").value<QObject*>()->property("currentIndex").toInt(), 1);
    // The first layer is shown fitted to the view; then the layer and the zoom are chosen.
    QTRY_VERIFY(!viewer->property("fitPending").toBool());
    viewer->setProperty("layerNumber", 400);
    viewer->setProperty("zoom", 1.0);
    QQuickItem* image = item(root, "layerImage");
    QTRY_COMPARE(image->property("status").toInt(), 1);  // Image.Ready
    QTRY_COMPARE(image->width(), 1280.0);
    QVERIFY(item(root, "layerArea")->property("text").toString().contains("mm²"));
    QTest::qWait(200);
    const QImage shot = grab(window, "05-layer-viewer.png");

    const QImage png = QImage(out + "/400.png").convertToFormat(QImage::Format_RGB32);
    QVERIFY(!png.isNull());
    // The part of the layer that the viewer shows (inside the Flickable around its content item),
    // against the same pixels of the file.
    QQuickItem* viewport = image->parentItem()->parentItem();
    const QRect shown = rectOf(image).intersected(rectOf(viewport)).intersected(shot.rect());
    QVERIFY(shown.width() > 300 && shown.height() > 300);
    const QPoint origin = rectOf(image).topLeft();
    int lit = 0, differ = 0;
    for (int y = shown.top(); y <= shown.bottom(); ++y) {
      for (int x = shown.left(); x <= shown.right(); ++x) {
        const QRgb a = shot.pixel(x, y), b = png.pixel(x - origin.x(), y - origin.y());
        if (qRed(b) > 0) ++lit;
        if (qAbs(qRed(a) - qRed(b)) > 1 || qAbs(qGreen(a) - qGreen(b)) > 1 || qAbs(qBlue(a) - qBlue(b)) > 1)
          ++differ;
      }
    }
    QVERIFY2(lit > 1000, "the compared part of the layer holds too little of the model");
    QCOMPARE(differ, 0);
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
    qv::studio::Studio app(options({}, QUrl::fromLocalFile(path)));
    QVERIFY(app.window() && QTest::qWaitForWindowExposed(app.window()));
    QObject* viewer = app.root()->property("viewer").value<QObject*>();
    QObject* plate = viewer->property("plate").value<QObject*>();
    if (kind == "garbage layer") {
      QTRY_VERIFY(plate->property("ready").toBool());
      QTRY_COMPARE(item(app.root(), "layerImage")->property("status").toInt(), 3);  // Image.Error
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
