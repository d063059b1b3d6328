/*
 * Answers the QML's questions about files by URL: whether one exists, its name without the ending,
 * and which kind the ending makes it.
 */
#include "studio/tools.h"

#include <QFileInfo>

namespace qv::studio {

StudioTools::StudioTools(QList<QUrl> models, QUrl plate, QObject* parent)
    : QObject(parent), models_(std::move(models)), plate_(std::move(plate)) {}

bool StudioTools::exists(const QUrl& url) const {
  return url.isLocalFile() && QFileInfo::exists(url.toLocalFile());
}

QString StudioTools::baseName(const QUrl& url) const {
  // completeBaseName cuts only the last ending: vase.v2.stl gives vase.v2.
  return QFileInfo(url.isLocalFile() ? url.toLocalFile() : url.path()).completeBaseName();
}

bool StudioTools::isModel(const QUrl& url) const {
  const QString suffix = QFileInfo(url.path()).suffix().toLower();
  return url.isLocalFile() && (suffix == QLatin1String("stl") || suffix == QLatin1String("obj"));
}

bool StudioTools::isPlate(const QUrl& url) const {
  if (!url.isLocalFile()) return false;
  const QFileInfo info(url.toLocalFile());
  // A folder counts whatever its name; for an archive only the ending is looked at, not whether
  // the file exists.
  return info.isDir() || info.suffix().compare(QLatin1String("quorvex"), Qt::CaseInsensitive) == 0;
}

bool StudioTools::isPlateFile(const QUrl& url) const {
  return url.isLocalFile() &&
         QFileInfo(url.toLocalFile()).suffix().compare(QLatin1String("qvplate"), Qt::CaseInsensitive) == 0;
}

}  // namespace qv::studio
