// The QML extension plug-in of the module Quorvex.SliceBridge: `import Quorvex.SliceBridge 1.0`.
#include <QQmlExtensionPlugin>

#include "slicebridge/netlib.h"

class SliceBridgePlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

 public:
  void registerTypes(const char* uri) override {
    if (qstrcmp(uri, NetLibrary::uri) != 0) {
      qWarning("Quorvex.SliceBridge: loaded as module %s", uri);
      return;
    }
    NetLibrary::registerNetLibraryQML();
  }
};

#include "plugin.moc"
