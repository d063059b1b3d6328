// StudioTools: what the application's QML needs from the desktop : the
// models named on the command line, temporary work folders for exported scenes, file names, and
// the offline slicer quorvex-slice that ships beside the application. Set on the QML engine as the
// context property "studio".
#pragma once

#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace qv::studio {

class StudioTools : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<QUrl> startupModels READ startupModels CONSTANT)
  Q_PROPERTY(QUrl startupPlate READ startupPlate CONSTANT)
  Q_PROPERTY(bool offlineRunning READ offlineRunning NOTIFY offlineChanged)
  Q_PROPERTY(int offlineLayer READ offlineLayer NOTIFY offlineChanged)
  Q_PROPERTY(int offlineLayerCount READ offlineLayerCount NOTIFY offlineChanged)
  Q_PROPERTY(bool canSliceOffline READ canSliceOffline CONSTANT)

 public:
  StudioTools(QList<QUrl> models, QUrl plate, QObject* parent = nullptr);
  ~StudioTools() override;

  QList<QUrl> startupModels() const { return models_; }
  QUrl startupPlate() const { return plate_; }

  // A new empty folder in the system's temporary folder, for one export; removeWorkFolder removes
  // it with its files. Only folders made here can be removed, and all of them go when the
  // application ends.
  Q_INVOKABLE QUrl newWorkFolder();
  Q_INVOKABLE bool removeWorkFolder(const QUrl& folder);
  Q_INVOKABLE bool exists(const QUrl& url) const;

  // "vase" for file:///…/vase.stl.
  Q_INVOKABLE QString baseName(const QUrl& url) const;
  // STL or OBJ by the file's ending.
  Q_INVOKABLE bool isModel(const QUrl& url) const;
  // A plate folder or a .quorvex archive.
  Q_INVOKABLE bool isPlate(const QUrl& url) const;
  Q_INVOKABLE QString localPath(const QUrl& url) const { return url.toLocalFile(); }

  // Offline slicing with quorvex-slice beside the application: `model` into `output` (a folder or
  // a file ending in .quorvex). options: width, height (pixels), pixelUm, layerUm (numbers; 0 or
  // missing for the tool's defaults). Progress comes as offlineLayer/offlineLayerCount, the outcome
  // as offlineFinished. False when the tool is missing or a job runs.
  Q_INVOKABLE bool sliceOffline(const QUrl& model, const QUrl& output, const QVariantMap& options);
  Q_INVOKABLE void stopOffline();
  bool offlineRunning() const { return slicer_ && slicer_->state() != QProcess::NotRunning; }
  int offlineLayer() const { return layer_; }
  int offlineLayerCount() const { return layerCount_; }
  bool canSliceOffline() const;
  static QString slicerPath();

 signals:
  void offlineChanged();
  void offlineFinished(bool ok, const QString& message, const QUrl& plate);

 private:
  void readSlicerOutput();

  QList<QUrl> models_;
  QUrl plate_;
  QSet<QString> workFolders_;
  QProcess* slicer_ = nullptr;
  QUrl output_;
  QByteArray pending_;
  QString lastLine_;
  int layer_ = 0, layerCount_ = 0;
};

}  // namespace qv::studio
