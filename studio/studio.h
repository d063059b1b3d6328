// The desktop application quorvex-studio: its QML engine with both plug-ins and its own types
// registered, the main window loaded from Qt resources.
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
};

// What the command line asks for: model files and plate folders or archives, by path or URL.
// Anything else is reported in *error and left out.
StudioOptions ParseArguments(const QStringList& arguments, QString* error);

// Registers Netlib, Exportlib and the application's types (module "Quorvex.Studio" 1.0). Once.
void RegisterTypes();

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
};

// main(): the application object, the window, the event loop.
int Run(int argc, char** argv);

}  // namespace qv::studio
