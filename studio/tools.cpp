/*
 * Serves the QML side with file checks, temporary work folders and slicing by the separate
 * quorvex-slice program. sliceOffline starts one process at a time, readSlicerOutput turns its
 * output into layer progress, and offlineFinished reports the result. The object tracks the work
 * folders it creates and deletes those left at its end.
 */
#include "studio/tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace qv::studio {

StudioTools::StudioTools(QList<QUrl> models, QUrl plate, QObject* parent)
    : QObject(parent), models_(std::move(models)), plate_(std::move(plate)) {}

StudioTools::~StudioTools() {
  if (slicer_ && slicer_->state() != QProcess::NotRunning) {
    // The slicer is stopped before the folders are deleted, since it could still be writing into
    // one; the wait is limited to five seconds.
    slicer_->kill();
    slicer_->waitForFinished(5000);
  }
  for (const QString& dir : std::as_const(workFolders_)) QDir(dir).removeRecursively();
}

QUrl StudioTools::newWorkFolder() {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quorvex-studio-XXXXXX"));
  if (!dir.isValid()) return {};
  // The folder must outlive this local object; from here on removeWorkFolder or the destructor
  // deletes it.
  dir.setAutoRemove(false);
  workFolders_.insert(dir.path());
  return QUrl::fromLocalFile(dir.path());
}

bool StudioTools::removeWorkFolder(const QUrl& folder) {
  const QString path = folder.toLocalFile();
  // Only a path recorded by newWorkFolder passes, so no other folder can be deleted through this
  // call.
  if (!workFolders_.remove(path)) return false;
  return QDir(path).removeRecursively();
}

bool StudioTools::exists(const QUrl& url) const {
  return url.isLocalFile() && QFileInfo::exists(url.toLocalFile());
}

QString StudioTools::baseName(const QUrl& url) const {
  return QFileInfo(url.isLocalFile() ? url.toLocalFile() : url.path()).completeBaseName();
}

bool StudioTools::isModel(const QUrl& url) const {
  // Goes by the suffix alone, in either case; whether the file exists is not checked.
  const QString suffix = QFileInfo(url.path()).suffix().toLower();
  return url.isLocalFile() && (suffix == QLatin1String("stl") || suffix == QLatin1String("obj"));
}

bool StudioTools::isPlate(const QUrl& url) const {
  if (!url.isLocalFile()) return false;
  const QFileInfo info(url.toLocalFile());
  return info.isDir() || info.suffix().compare(QLatin1String("quorvex"), Qt::CaseInsensitive) == 0;
}

QString StudioTools::slicerPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvex-slice");
}

bool StudioTools::canSliceOffline() const {
  return QFileInfo(slicerPath()).isExecutable();
}

// Returning true means only that the start was requested; the outcome arrives later through
// offlineFinished. False means nothing was started and no signal follows.
bool StudioTools::sliceOffline(const QUrl& model, const QUrl& output, const QVariantMap& options) {
  if (offlineRunning() || !canSliceOffline() || !model.isLocalFile() || !output.isLocalFile()) return false;
  // Arguments go to the program as a list: no shell sees the paths.
  QStringList args{model.toLocalFile(), QStringLiteral("-o"), output.toLocalFile()};
  auto number = [&](const char* key, const char* flag) {
    const double v = options.value(QLatin1String(key)).toDouble();
    // A missing, zero or negative option leaves its flag out. With width 3840, "--width" and
    // "3840" are added as two arguments.
    if (v > 0) args << QLatin1String(flag) << QString::number(v, 'g', 10);
  };
  number("width", "--width");
  number("height", "--height");
  number("pixelUm", "--pixel-um");
  number("layerUm", "--layer-um");
  if (QFileInfo(model.path()).suffix().compare(QLatin1String("obj"), Qt::CaseInsensitive) == 0)
    args << QStringLiteral("--format") << QStringLiteral("obj");

  delete slicer_;
  slicer_ = new QProcess(this);
  slicer_->setProcessChannelMode(QProcess::MergedChannels);
  output_ = output;
  pending_.clear();
  lastLine_.clear();
  layer_ = 0;
  layerCount_ = 0;
  connect(slicer_, &QProcess::readyRead, this, &StudioTools::readSlicerOutput);
  connect(slicer_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
          [this](int code, QProcess::ExitStatus status) {
            // Output still unread is taken in first, because on failure the last complete line
            // becomes the message. With the channels merged, that line may come from standard
            // error.
            readSlicerOutput();
            const bool ok = status == QProcess::NormalExit && code == 0;
            QString message =
                ok ? QStringLiteral("Sliced into %1").arg(output_.toLocalFile())
                   : (lastLine_.isEmpty() ? QStringLiteral("quorvex-slice failed (status %1)").arg(code)
                                          : lastLine_);
            emit offlineChanged();
            emit offlineFinished(ok, message, ok ? output_ : QUrl());
          });
  connect(slicer_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    // A process that fails to start never emits finished, so it is reported here. Other errors,
    // such as a crash, are left to the finished handler, which avoids reporting twice.
    if (e != QProcess::FailedToStart) return;
    emit offlineChanged();
    emit offlineFinished(false, QStringLiteral("quorvex-slice could not be started"), QUrl());
  });
  slicer_->start(slicerPath(), args);
  emit offlineChanged();
  return true;
}

void StudioTools::stopOffline() {
  // This only asks the program to exit; the end is still reported by the finished handler.
  if (offlineRunning()) slicer_->terminate();
}

void StudioTools::readSlicerOutput() {
  if (!slicer_) return;
  // Output arrives in arbitrary pieces, so an unfinished line waits here for the next read:
  // "12/34" followed by "0\r" yields layer 12 of 340, not 12 of 34.
  pending_ += slicer_->readAll();
  // Bars are redrawn with carriage returns; plain lines end with line ends. Both end a record.
  static const QRegularExpression progress(QStringLiteral("(\\d+)\\s*/\\s*(\\d+)"));
  int end;
  while ((end = pending_.indexOf('\n')) >= 0 || (end = pending_.indexOf('\r')) >= 0) {
    const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
    pending_.remove(0, end + 1);
    // Blank lines are skipped so that lastLine_ keeps the last line with text for the failure
    // message.
    if (line.isEmpty()) continue;
    lastLine_ = line;
    const auto m = progress.match(line);
    if (m.hasMatch()) {
      layer_ = m.captured(1).toInt();
      layerCount_ = m.captured(2).toInt();
      emit offlineChanged();
    }
  }
  if (pending_.size() > 65536) pending_.clear();  // no line end in sight: not a progress line
}

}  // namespace qv::studio
