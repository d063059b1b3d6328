/*
 * Starts the desktop application and holds it together: Run answers --version and --help first,
 * then builds the QApplication, turns the arguments into StudioOptions and hands them to a Studio,
 * whose constructor registers the QML types, sets the import path and loads main.qml. Run enters
 * the event loop only if that gave a window. SIGTERM and SIGINT reach the loop through a socket
 * pair held in signalPipe. The application object must exist before ModuleFolders and Studio are
 * used.
 */
#include "studio/studio.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QSurfaceFormat>
#include <QtQml>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdio>
#include <cstring>

#include "quorvex/version.h"
#include "studio/modelgeometry.h"
#include "studio/platefile.h"
#include "studio/platemodel.h"
#include "studio/printerchoice.h"
#include "studio/printerinfo.h"
#include "studio/slicejob.h"
#include "studio/supportplan.h"
#include "studio/tools.h"

// Stands outside any namespace because Q_INIT_RESOURCE declares an external function, which would
// otherwise get the namespace's name and not link.
static void initStudioResources() {
  Q_INIT_RESOURCE(studio);
}

namespace qv::studio {

namespace {

constexpr const char* kUri = "Quorvex.Studio";

QUrl toUrl(const QString& argument) {
  const QUrl url(argument);
  if (url.isLocalFile()) return url;
  return QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath());
}

// SIGTERM and SIGINT (a session that ends, Ctrl+C in a terminal) end the event loop, so that the
// window closes as usual and Netlib stops the agent it started. The handler only writes a byte.
int signalPipe[2] = {-1, -1};

// Calls only write, which is async-signal-safe. Qt functions may not run in a signal handler, so
// the quitting is left to the notifier.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

void quitOnSignals(QCoreApplication& app) {
  // The pair must be open before the handlers are installed, since they write to it. If it can't
  // be made, both signals keep the action they had.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
    app.quit();
  });
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

// A folder whose name ends in .stl is not a file and so counts as a plate. Only the first plate is
// taken: with a.quorvex b.quorvex, the second finds options.plate filled and is refused.
StudioOptions ParseArguments(const QStringList& arguments, QString* error) {
  StudioOptions options;
  QStringList refused;
  for (const QString& a : arguments) {
    const QUrl url = toUrl(a);
    const QFileInfo info(url.toLocalFile());
    const QString suffix = info.suffix().toLower();
    if (info.isFile() && (suffix == QLatin1String("stl") || suffix == QLatin1String("obj"))) {
      options.models << url;
    } else if ((info.isDir() || (info.isFile() && (suffix == QLatin1String("quorvex") ||
                                                   suffix == QLatin1String("qvplate")))) &&
               options.plate.isEmpty()) {
      options.plate = url;
    } else {
      refused << a;
    }
  }
  // *error is written only when something was refused, so the caller passes an empty string and
  // tests it afterwards.
  if (error && !refused.isEmpty())
    *error = QStringLiteral("not a model (STL, OBJ) or plate (folder, .quorvex, .qvplate): %1")
                 .arg(refused.join(QStringLiteral(", ")));
  return options;
}

void RegisterTypes() {
  // The static's initialiser runs once per process, however many Studio objects are made.
  static const bool done = [] {
    initStudioResources();
    qmlRegisterType<ModelGeometry>(kUri, 1, 0, "ModelGeometry");
    qmlRegisterType<PlateFile>(kUri, 1, 0, "PlateFile");
    qmlRegisterType<PrinterInfo>(kUri, 1, 0, "PrinterInfo");
    qmlRegisterType<PrinterChoice>(kUri, 1, 0, "PrinterChoice");
    qmlRegisterType<PlateModel>(kUri, 1, 0, "PlateModel");
    qmlRegisterType<SliceJob>(kUri, 1, 0, "SliceJob");
    qmlRegisterType<SupportPlan>(kUri, 1, 0, "SupportPlan");
    qRegisterMetaType<MeshPtr>();
    qmlRegisterUncreatableType<StudioTools>(kUri, 1, 0, "StudioTools",
                                            QStringLiteral("the context property studio"));
    return true;
  }();
  Q_UNUSED(done);
}

QStringList ModuleFolders() {
  const QString dir = QCoreApplication::applicationDirPath();
  QStringList folders;
  for (const QString& candidate :
       {dir + QStringLiteral("/../qml"), dir + QStringLiteral("/" QV_STUDIO_INSTALLED_QML)}) {
    // Cleaning turns /opt/q/bin/../qml into /opt/q/qml, so that two spellings of one folder are
    // seen as a duplicate.
    const QString folder = QDir::cleanPath(candidate);
    if (QFileInfo(folder + QStringLiteral("/Quorvex/SliceBridge/qmldir")).isFile() &&
        !folders.contains(folder))
      folders << folder;
  }
  return folders;
}

bool AnswersWithoutDisplay(int argc, char** argv, int* exitCode) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quorvex-studio %s\n", QV_VERSION);
      *exitCode = 0;
      return true;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: quorvex-studio [MODEL.stl|MODEL.obj ...] [PLATE folder|PLATE.quorvex|PLATE.qvplate]\n"
          "Place 3D models on a resin printer's plate, slice them and send the plate to the printer.\n"
          "Models are opened on the plate; a plate folder or .quorvex archive opens in the layer viewer;\n"
          "a .qvplate file (saved with Save plate…) opens its models where they were laid out.\n"
          "The slicing agent quorvex-agent beside the application is started on port 18383.\n"
          "\n"
          "  -h, --help     print this text and exit\n"
          "  --version      print the version and exit\n");
      *exitCode = 0;
      return true;
    }
  }
  return false;
}

Studio::Studio(const StudioOptions& options)
    : tools_(std::make_unique<StudioTools>(options.models, options.plate)),
      engine_(std::make_unique<QQmlApplicationEngine>()) {
  RegisterTypes();
  // addImportPath puts a folder before those added earlier: the options' folders end up first.
  const QStringList own = ModuleFolders();
  // Both lists are walked backwards to keep their order: with own folders C, D and options A, B,
  // the calls go D, C, B, A and the search goes A, B, C, D.
  for (auto it = own.rbegin(); it != own.rend(); ++it) engine_->addImportPath(*it);
  for (auto it = options.importPaths.rbegin(); it != options.importPaths.rend(); ++it)
    engine_->addImportPath(*it);
  // Connected before load, which reports QML errors through this signal. At most 8 different
  // messages are kept, so a repeated warning can't fill error_.
  QObject::connect(engine_.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& warnings) {
    for (const QQmlError& w : warnings) {
      if (loadErrors_.size() < 8 && !loadErrors_.contains(w.toString())) loadErrors_ << w.toString();
    }
  });
  // One per engine: the tests start the application more than once in a process.
  engine_->rootContext()->setContextProperty(QStringLiteral("studio"), tools_.get());
  // The engine owns the provider and deletes it.
  engine_->addImageProvider(QStringLiteral("plate"), new PlateImageProvider);
  engine_->load(QUrl(QStringLiteral("qrc:/studio/main.qml")));
  const auto roots = engine_->rootObjects();
  window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
  if (!window_) {
    error_ = QStringLiteral("the main window could not be loaded");
    if (!loadErrors_.isEmpty()) error_ += QStringLiteral(": ") + loadErrors_.join(QStringLiteral("; "));
  }
}

Studio::~Studio() {
  // The engine (and with it Netlib, which stops the agent) goes before the tools it refers to.
  engine_.reset();
}

int Run(int argc, char** argv) {
  int exitCode = 0;
  if (AnswersWithoutDisplay(argc, argv, &exitCode)) return exitCode;
  // Has to be set before the QApplication is constructed.
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Quorvex"));
  QApplication::setApplicationName(QStringLiteral("Quorvex Studio"));
  QString error;
  const StudioOptions options = ParseArguments(QApplication::arguments().mid(1), &error);
  if (!error.isEmpty()) qWarning().noquote() << "quorvex-studio:" << error;
  quitOnSignals(app);
  // Declared after app, so it is destroyed first, while the application object still exists.
  Studio studio(options);
  if (!studio.window()) {
    qCritical().noquote() << "quorvex-studio:" << studio.error();
    return 1;
  }
  return app.exec();
}

}  // namespace qv::studio
