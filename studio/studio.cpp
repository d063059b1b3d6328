/*
 * Starts the desktop application: it sorts the command line into models and one plate, registers
 * the QML types and loads the main window from the resources. Run creates the QApplication, then a
 * Studio from the parsed options, and enters the event loop only if the window loaded. Studio owns
 * the tools object and the engine, and QML reaches the tools as the context property "studio".
 */
#include "studio/studio.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QSurfaceFormat>
#include <QtQml>

#include "meshexport/exportlib.h"
#include "slicebridge/netlib.h"
#include "studio/modelgeometry.h"
#include "studio/platefile.h"
#include "studio/printerinfo.h"
#include "studio/tools.h"

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initStudioResources() {
  Q_INIT_RESOURCE(studio);
}

namespace qv::studio {

namespace {

constexpr const char* kUri = "Quorvex.Studio";

// A file URL is kept; anything else is taken as a path relative to the working directory, so
// "part.stl" becomes an absolute file URL.
QUrl toUrl(const QString& argument) {
  const QUrl url(argument);
  if (url.isLocalFile()) return url;
  return QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath());
}

}  // namespace

StudioOptions ParseArguments(const QStringList& arguments, QString* error) {
  StudioOptions options;
  QStringList refused;
  for (const QString& a : arguments) {
    const QUrl url = toUrl(a);
    const QFileInfo info(url.toLocalFile());
    const QString suffix = info.suffix().toLower();
    if (info.isFile() && (suffix == QLatin1String("stl") || suffix == QLatin1String("obj"))) {
      // Models accumulate in the order given, but only the first plate is taken; a second one
      // falls through to the refused list.
      options.models << url;
    } else if ((info.isDir() || (info.isFile() && suffix == QLatin1String("quorvex"))) &&
               options.plate.isEmpty()) {
      options.plate = url;
    } else {
      refused << a;
    }
  }
  if (error && !refused.isEmpty())
    *error = QStringLiteral("not a model (STL, OBJ) or plate (folder, .quorvex): %1")
                 .arg(refused.join(QStringLiteral(", ")));
  return options;
}

void RegisterTypes() {
  // The initializer of a function-local static runs once per process, so further Studio objects do
  // not register the types again.
  static const bool done = [] {
    initStudioResources();
    NetLibrary::registerNetLibraryQML();
    ExportLibrary::registerExportLibraryQML();
    qmlRegisterType<ModelGeometry>(kUri, 1, 0, "ModelGeometry");
    qmlRegisterType<PlateFile>(kUri, 1, 0, "PlateFile");
    qmlRegisterType<PrinterInfo>(kUri, 1, 0, "PrinterInfo");
    qmlRegisterUncreatableType<StudioTools>(kUri, 1, 0, "StudioTools",
                                            QStringLiteral("the context property studio"));
    return true;
  }();
  Q_UNUSED(done);
}

Studio::Studio(const StudioOptions& options)
    : tools_(std::make_unique<StudioTools>(options.models, options.plate)),
      engine_(std::make_unique<QQmlApplicationEngine>()) {
  RegisterTypes();
  // One per engine: the tests start the application more than once in a process.
  engine_->rootContext()->setContextProperty(QStringLiteral("studio"), tools_.get());
  // The engine takes ownership of the provider. It and the context property are set before load,
  // because bindings may use them as soon as the QML is created.
  engine_->addImageProvider(QStringLiteral("plate"), new PlateImageProvider);
  engine_->load(QUrl(QStringLiteral("qrc:/studio/main.qml")));
  const auto roots = engine_->rootObjects();
  window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
  if (!window_) error_ = QStringLiteral("the main window could not be loaded");
}

Studio::~Studio() {
  // The engine (and with it Netlib, which stops the agent) goes before the tools it refers to.
  engine_.reset();
}

int Run(int argc, char** argv) {
  // Qt requires this attribute to be set before the application object exists.
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Quorvex"));
  QApplication::setApplicationName(QStringLiteral("Quorvex Studio"));
  QString error;
  const StudioOptions options = ParseArguments(QApplication::arguments().mid(1), &error);
  // Refused arguments are only logged; the application still starts with the rest.
  if (!error.isEmpty()) qWarning().noquote() << "quorvex-studio:" << error;
  Studio studio(options);
  if (!studio.window()) {
    qCritical().noquote() << "quorvex-studio:" << studio.error();
    return 1;
  }
  return app.exec();
}

}  // namespace qv::studio
