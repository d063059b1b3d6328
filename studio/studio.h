// The desktop application quorvex-studio: its QML engine with its own types registered and the two
// plug-ins' module folders on the import path, the main window loaded from Qt resources.
#pragma once

#include <QList>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>
#include <QUrl>
#include <memory>

namespace qv::studio {

class StudioTools;

struct StudioOptions {
  QList<QUrl> models;  // opened at start
  QUrl plate;          // opened in the layer viewer at start
  // Folders searched first for the QML modules Quorvex.SliceBridge and Quorvex.MeshExport, before
  // the application's own (ModuleFolders) and Qt's.
  QStringList importPaths;
};

// What the command line asks for: model files and plate folders or archives, by path or URL.
// Anything else is reported in *error and left out.
StudioOptions ParseArguments(const QStringList& arguments, QString* error);

// Registers the application's own types (module "Quorvex.Studio" 1.0). Once. Netlib and Exportlib
// are registered by their modules' plug-ins when the QML imports them: a module's types registered
// outside its plug-in would make the engine refuse the module folder as soon as it finds it.
void RegisterTypes();

// The folders holding the plug-ins' module folders that belong to this application: <build>/qml
// beside the build tree's agent/ folder, or the installed import folder seen from the installed
// application. Only folders that hold Quorvex/SliceBridge/qmldir are named.
QStringList ModuleFolders();

// What --help and --version print; handled before any display is opened. Returns true (and sets
// *exitCode) when the arguments asked for one of them.
bool AnswersWithoutDisplay(int argc, char** argv, int* exitCode);

class Studio {
 public:
  // Loads the main window; window() is null and error() says why when it could not be loaded.
  explicit Studio(const StudioOptions& options);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  QQmlApplicationEngine& engine() { return *engine_; }
  QQuickWindow* window() const { return window_; }
  QObject* root() const { return window_; }
  QString error() const { return error_; }

 private:
  std::unique_ptr<StudioTools> tools_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  QString error_;
  QStringList loadErrors_;  // what the engine said while the window was loaded
};

// main(): the application object, the window, the event loop.
int Run(int argc, char** argv);

}  // namespace qv::studio
