// The QML extension plug-in of the module Quorvex.MeshExport: `import Quorvex.MeshExport 1.0`.
#include <QQmlExtensionPlugin>

#include "meshexport/exportlib.h"

class MeshExportPlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

 public:
  void registerTypes(const char* uri) override {
    if (qstrcmp(uri, ExportLibrary::uri) != 0) {
      qWarning("Quorvex.MeshExport: loaded as module %s", uri);
      return;
    }
    ExportLibrary::registerExportLibraryQML();
  }
};

#include "plugin.moc"
