#include "slicebridge/netlib.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>
#include <QtQml>
#include <utility>

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=utf-8";

// What discovery yields when the agent cannot be reached or fails: one placeholder printer, so
// that the user interface always has something to show.
constexpr const char* kNotDiscovered =
    R"({"printers_array":[{"name":"Not Discovered","ip":"Not Discovered",)"
    R"("port":"Not Discovered","profiles_array":[{"Title":"Not Discovered",)"
    R"("ProfileID":0,"Depth":0}]}]})";

}  // namespace

Netlib::Netlib(QObject* parent) : QObject(parent) {
  init(defaultAgentPath(), {});
}

Netlib::Netlib(const QString& agentPath, const QString& port, QObject* parent)
    : QObject(parent), port_(port) {
  init(agentPath, {port});
}

Netlib::~Netlib() {
  terminateAgent();
  if (agent_->state() != QProcess::NotRunning) {
    agent_->terminate();
    if (!agent_->waitForFinished(30000)) {
      agent_->kill();
      agent_->waitForFinished();
    }
  }
}

QString Netlib::getOsName() {
#if defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("osx");
#elif defined(Q_OS_WIN)
  return QStringLiteral("windows");
#else
  return QStringLiteral("unknown");
#endif
}

QString Netlib::defaultAgentPath() {
  const QString os = getOsName();
  const QString dir = QCoreApplication::applicationDirPath();
  if (os == QLatin1String("linux") || os == QLatin1String("osx"))
    return dir + QStringLiteral("/quorvex-agent");
  if (os == QLatin1String("windows")) return dir + QStringLiteral("/quorvex-agent.exe");
  return {};
}

void Netlib::init(const QString& agentPath, const QStringList& agentArguments) {
  manager_ = new QNetworkAccessManager(this);
  connect(this, &Netlib::slicingInProgressChanged, this, &Netlib::handleSlicingInProgressChanged);
  progressTimer_ = new QTimer(this);
  connect(progressTimer_, &QTimer::timeout, this, &Netlib::getSlicerProgress);
  agent_ = new QProcess(this);
  // The agent's output is drained as it comes, so that it never piles up in the process buffers.
  connect(agent_, &QProcess::readyReadStandardOutput, this, &Netlib::agentLogReady);
  connect(agent_, &QProcess::readyReadStandardError, this, &Netlib::agentLogReady);

  if (agentPath.isEmpty()) return;
  const QFileInfo info(agentPath);
  if (!info.exists() || !info.isFile()) return;
  agent_->start(agentPath, agentArguments, QIODevice::ReadWrite);
  setAgentIsTerminated(false);
}

void Netlib::setDiscoveryInProgress(bool discoveryInProgress) {
  discoveryInProgress_ = discoveryInProgress;
  emit discoveryInProgressChanged(discoveryInProgress_);
}

void Netlib::setSlicingInProgress(bool slicingInProgress) {
  slicingInProgress_ = slicingInProgress;
  emit slicingInProgressChanged(slicingInProgress_);
}

void Netlib::setLayerID(const QString& layerID) {
  layerID_ = layerID;
  emit layerIDChanged(layerID_);
}

void Netlib::setLayerCount(const QString& layerCount) {
  layerCount_ = layerCount;
  emit layerCountChanged(layerCount_);
}

void Netlib::setSlicingDone(bool slicingDone) {
  slicingDone_ = slicingDone;
  emit slicingDoneChanged(slicingDone_);
}

void Netlib::setAgentIsTerminated(bool terminated) {
  agentIsTerminated_ = terminated;
  emit agentIsTerminatedChanged(agentIsTerminated_);
}

QString Netlib::agentUrl(const char* path) const {
  return QStringLiteral("http://") + host_ + QLatin1Char(':') + port_ + QLatin1String(path);
}

QByteArray Netlib::formEncode(const QList<QPair<QString, QString>>& fields) {
  QByteArray body;
  for (const auto& [name, value] : fields) {
    if (!body.isEmpty()) body += '&';
    body += name.toUtf8().toPercentEncoding("/");
    body += '=';
    body += value.toUtf8().toPercentEncoding("/");
  }
  return body;
}

QNetworkReply* Netlib::finishedReply() {
  if (auto* reply = qobject_cast<QNetworkReply*>(sender())) return reply;
  return currentReply_.data();
}

void Netlib::releaseReply(QNetworkReply* reply) {
  if (!reply) return;
  if (currentReply_ == reply) currentReply_.clear();
  reply->deleteLater();
}

void Netlib::agentDiscover() {
  request_.setUrl(QUrl(agentUrl("/printer-details")));
  request_.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  currentReply_ = manager_->get(request_);
  connect(currentReply_.data(), &QNetworkReply::finished, this, &Netlib::discoveryFinished);
  setDiscoveryInProgress(true);
}

void Netlib::discoveryFinished() {
  // Each finish reads its own reply: an action started meanwhile has replaced the current reply,
  // and reading that one would report the other request's outcome.
  QNetworkReply* reply = finishedReply();
  QJsonArray printers;
  if (!reply || reply->error() != QNetworkReply::NoError) {
    printers = QJsonDocument::fromJson(kNotDiscovered).object().value("printers_array").toArray();
  } else {
    printers = QJsonDocument::fromJson(reply->readAll()).object().value("printers_array").toArray();
  }
  emit discoveryResultChanged(printers);
  setDiscoveryInProgress(false);
  releaseReply(reply);
}

void Netlib::postForm(const char* path, const QByteArray& body) {
  request_.setUrl(QUrl(agentUrl(path)));
  request_.setHeader(QNetworkRequest::ContentTypeHeader, kFormType);
  currentReply_ = manager_->post(request_, body);
  connect(currentReply_.data(), &QNetworkReply::finished, this, &Netlib::slicerFinished);
  setSlicingInProgress(true);
}

bool Netlib::agentSlice(const QUrl& folder, const QString& exportName, const QString& quorvexIP,
                        const QString& quorvexPort, const QString& profileID, const QString& name) {
  const QByteArray body = formEncode({
      {QStringLiteral("stl"), folder.toLocalFile() + QLatin1Char('/') + exportName},
      {QStringLiteral("printer"), quorvexIP + QLatin1Char(':') + quorvexPort},
      {QStringLiteral("profile"), profileID},
      {QStringLiteral("name"), name},
  });
  postForm("/slice", body);
  return true;
}

bool Netlib::mutliItemSlice(const QUrl& folder, const QList<QString>& exportNames, const QString& quorvexIP,
                            const QString& quorvexPort, const QList<QString>& profileIDs,
                            const QString& name) {
  if (exportNames.size() != profileIDs.size()) return false;
  QList<QPair<QString, QString>> fields{
      {QStringLiteral("count"), QString::number(exportNames.size())},
      {QStringLiteral("printer"), quorvexIP + QLatin1Char(':') + quorvexPort},
      {QStringLiteral("name"), name},
  };
  const QString dir = folder.toLocalFile() + QLatin1Char('/');
  for (int i = 0; i < exportNames.size(); ++i) {
    const QString n = QString::number(i + 1);
    fields.append({QStringLiteral("stls_") + n, dir + exportNames[i]});
    fields.append({QStringLiteral("profiles_") + n, profileIDs[i]});
  }
  postForm("/advanced-slice", formEncode(fields));
  return true;
}

void Netlib::slicerFinished() {
  QNetworkReply* reply = finishedReply();
  const bool ok = reply && reply->error() == QNetworkReply::NoError;
  setSlicingInProgress(false);
  setSlicingDone(ok);
  releaseReply(reply);
}

void Netlib::relayAgentOutput(QByteArray& pending, const QByteArray& chunk) {
  pending += chunk;
  int end;
  while ((end = pending.indexOf('\n')) >= 0) {
    qInfo().noquote() << "quorvex-agent:" << QString::fromUtf8(pending.left(end));
    pending.remove(0, end + 1);
  }
}

void Netlib::agentLogReady() {
  relayAgentOutput(agentStdout_, agent_->readAllStandardOutput());
  relayAgentOutput(agentStderr_, agent_->readAllStandardError());
}

void Netlib::handleSlicingInProgressChanged(bool slicingInProgress) {
  if (slicingInProgress) {
    progressTimer_->start(1000);
    return;
  }
  progressTimer_->stop();
  // Polls still out would report a layer after the job's end; they are dropped.
  const auto outstanding = std::exchange(progressReplies_, {});
  for (const auto& reply : outstanding) {
    if (reply) reply->abort();
  }
  setLayerID(QString());
}

void Netlib::getSlicerProgress() {
  QNetworkRequest request(QUrl(agentUrl("/slice")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  QNetworkReply* reply = manager_->get(request);
  progressReplies_.append(reply);
  connect(reply, &QNetworkReply::finished, this, &Netlib::getSlicerProgressFinished);
}

void Netlib::getSlicerProgressFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  progressReplies_.removeAll(reply);
  if (reply->error() == QNetworkReply::NoError) {
    const QJsonObject progress = QJsonDocument::fromJson(reply->readAll()).object();
    for (auto it = progress.begin(); it != progress.end(); ++it) {
      if (it.key() == QLatin1String("layerID")) setLayerID(it.value().toVariant().toString());
      if (it.key() == QLatin1String("layerCount")) setLayerCount(it.value().toVariant().toString());
    }
  }
  reply->deleteLater();
}

void Netlib::terminateAgent() {
  request_.setUrl(QUrl(agentUrl("/terminate")));
  request_.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  currentReply_ = manager_->get(request_);
  connect(currentReply_.data(), &QNetworkReply::finished, this, &Netlib::handleAgentTermination);
}

void Netlib::handleAgentTermination() {
  QNetworkReply* reply = finishedReply();
  // The agent ends without answering, so the reply normally fails: one false notification first.
  if (!reply || reply->error() != QNetworkReply::NoError) setAgentIsTerminated(false);
  setAgentIsTerminated(true);
  releaseReply(reply);
}

void NetLibrary::registerNetLibraryQML() {
  static const int typeId = qmlRegisterType<Netlib>(uri, 1, 0, "Netlib");
  Q_UNUSED(typeId);
}
