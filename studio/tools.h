// StudioTools: what the application's QML needs from the desktop: the models and plate named on the
// command line and file names. Set on the QML engine as the context property "studio".
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace qv::studio {

class StudioTools : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<QUrl> startupModels READ startupModels CONSTANT)
  Q_PROPERTY(QUrl startupPlate READ startupPlate CONSTANT)

 public:
  StudioTools(QList<QUrl> models, QUrl plate, QObject* parent = nullptr);

  QList<QUrl> startupModels() const { return models_; }
  QUrl startupPlate() const { return plate_; }

  Q_INVOKABLE bool exists(const QUrl& url) const;
  // "vase" for file:///…/vase.stl.
  Q_INVOKABLE QString baseName(const QUrl& url) const;
  // STL or OBJ by the file's ending.
  Q_INVOKABLE bool isModel(const QUrl& url) const;
  // A plate folder or a .quorvex archive (for the layer viewer).
  Q_INVOKABLE bool isPlate(const QUrl& url) const;
  // A plate file of the application (.qvplate).
  Q_INVOKABLE bool isPlateFile(const QUrl& url) const;
  Q_INVOKABLE QString localPath(const QUrl& url) const { return url.toLocalFile(); }

 private:
  QList<QUrl> models_;
  QUrl plate_;
};

}  // namespace qv::studio
