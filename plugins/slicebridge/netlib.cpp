#include "slicebridge/netlib.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTimer>
#include <QVariant>
#include <QtQml>
#include <utility>

#if defined(Q_OS_LINUX)
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=utf-8";

// What discovery yields when the agent cannot be reached or fails: one placeholder printer, so
// that the user interface always has something to show.
constexpr const char* kNotDiscovered =
    R"({"printers_array":[{"name":"Not Discovered","ip":"Not Discovered",)"
    R"("port":"Not Discovered","profiles_array":[{"Title":"Not Discovered",)"
    R"("ProfileID":0,"Depth":0}]}]})";

// The agent process. On Linux it is asked to end (SIGTERM) when the application dies without
// stopping it (killed, crashed): an agent left behind would hold the port, and the next start of
// the application could not start its own.
class AgentProcess : public QProcess {
 public:
  using QProcess::QProcess;

 protected:
  void setupChildProcess() override {
#if defined(Q_OS_LINUX)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  }
};

// Why Netlib aborted a reply, kept on the reply for its finish handler.
constexpr const char* kAbortReason = "qv_abortReason";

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
  agent_ = new AgentProcess(this);
  // The agent's output is drained as it comes, so that it never piles up in the process buffers.
  connect(agent_, &QProcess::readyReadStandardOutput, this, &Netlib::agentLogReady);
  connect(agent_, &QProcess::readyReadStandardError, this, &Netlib::agentLogReady);
  // An agent that ends unasked (it crashed, or could not listen because another process holds its
  // port) is reported, so that the application can say so and start it again.
  connect(agent_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &Netlib::agentEnded);
  connect(agent_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) agentEnded(-1, QProcess::CrashExit);
  });

  if (agentPath.isEmpty()) return;
  const QFileInfo info(agentPath);
  if (!info.exists() || !info.isFile()) return;
  agentPath_ = agentPath;
  agentArguments_ = agentArguments;
  agent_->start(agentPath, agentArguments, QIODevice::ReadWrite);
  setAgentIsTerminated(false);
}

bool Netlib::startAgent() {
  if (agentPath_.isEmpty()) {
    lastError_ = QStringLiteral("There is no slicing agent beside the application.");
    return false;
  }
  if (agent_->state() != QProcess::NotRunning) return true;
  terminateRequested_ = false;
  lastError_.clear();
  agent_->start(agentPath_, agentArguments_, QIODevice::ReadWrite);
  setAgentIsTerminated(false);
  return true;
}

void Netlib::agentEnded(int exitCode, QProcess::ExitStatus status) {
  // An end that was asked for is reported by handleAgentTermination.
  if (terminateRequested_) return;
  if (status == QProcess::CrashExit) {
    lastError_ = exitCode < 0
                     ? QStringLiteral("The slicing agent could not be started: %1").arg(agent_->errorString())
                     : QStringLiteral("The slicing agent has stopped unexpectedly.");
  } else {
    lastError_ = QStringLiteral("The slicing agent has exited with status %1%2.")
                     .arg(exitCode)
                     .arg(exitCode != 0 ? QStringLiteral(" (is another program using port %1?)").arg(port_)
                                        : QString());
  }
  qWarning().noquote() << "Netlib:" << lastError_;
  setAgentIsTerminated(true);
}

// Setters emit only when the value changes: a binding or handler that reacts to a change must not
// see one that is none (a progress poll repeating the same layer, a job state that stays).
template <class T, class Signal>
void Netlib::store(T& member, const T& value, Signal signal) {
  if (member == value) return;
  member = value;
  emit(this->*signal)(member);
}

void Netlib::setDiscoveryInProgress(bool discoveryInProgress) {
  store(discoveryInProgress_, discoveryInProgress, &Netlib::discoveryInProgressChanged);
}

void Netlib::setSlicingInProgress(bool slicingInProgress) {
  store(slicingInProgress_, slicingInProgress, &Netlib::slicingInProgressChanged);
}

void Netlib::setLayerID(const QString& layerID) {
  store(layerID_, layerID, &Netlib::layerIDChanged);
}

void Netlib::setLayerCount(const QString& layerCount) {
  store(layerCount_, layerCount, &Netlib::layerCountChanged);
}

void Netlib::setSlicingDone(bool slicingDone) {
  store(slicingDone_, slicingDone, &Netlib::slicingDoneChanged);
}

void Netlib::setAgentIsTerminated(bool terminated) {
  store(agentIsTerminated_, terminated, &Netlib::agentIsTerminatedChanged);
}

void Netlib::setJobState(const QString& state) {
  store(jobState_, state, &Netlib::jobStateChanged);
}

void Netlib::setJobMessage(const QString& message) {
  store(jobMessage_, message, &Netlib::jobMessageChanged);
}

void Netlib::setKeepPositions(bool keep) {
  store(keepPositions_, keep, &Netlib::keepPositionsChanged);
}

void Netlib::setSliceFields(const QVariantMap& fields) {
  store(sliceFields_, fields, &Netlib::sliceFieldsChanged);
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

void Netlib::limitReply(QNetworkReply* reply, qint64 maxBytes, int timeoutMs) {
  // The body is left unread until the reply finishes. The network thread stops reading when the
  // read buffer is (nearly) full, one mebibyte past the limit: more than any one chunk it reads, so
  // that a body too long always shows as more than the limit, and memory stays bounded.
  reply->setReadBufferSize(maxBytes + (1 << 20));
  auto tooLarge = [reply, maxBytes] {
    reply->setProperty(kAbortReason,
                       QStringLiteral("The agent's reply is larger than %1 bytes.").arg(maxBytes));
    reply->abort();
  };
  connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes, tooLarge] {
    if (reply->isRunning() && reply->bytesAvailable() > maxBytes) tooLarge();
  });
  connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes, tooLarge] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (reply->isRunning() && length.isValid() && length.toLongLong() > maxBytes) tooLarge();
  });
  if (timeoutMs <= 0) return;
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, reply, [reply, timeoutMs] {
    if (!reply->isRunning()) return;
    reply->setProperty(
        kAbortReason,
        QStringLiteral("The slicing agent did not answer within %1 s.").arg(timeoutMs / 1000.0));
    reply->abort();
  });
  timer->start(timeoutMs);
}

QString Netlib::failureOf(QNetworkReply* reply) {
  if (!reply) return QStringLiteral("The slicing agent did not answer.");
  const QString reason = reply->property(kAbortReason).toString();
  if (!reason.isEmpty()) return reason;
  if (reply->error() == QNetworkReply::NoError) return {};
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status != 0) {
    // The agent's error replies carry the cause in words: {"message": ...}; the body was bounded by
    // limitReply. A reply without one says no more than its status.
    const QString message = QJsonDocument::fromJson(reply->readAll())
                                .object()
                                .value(QStringLiteral("message"))
                                .toString()
                                .trimmed();
    if (message.isEmpty() || message == QLatin1String("Internal Server Error"))
      return QStringLiteral("The slicing agent failed without saying why (HTTP status %1).").arg(status);
    return message;
  }
  if (reply->error() == QNetworkReply::ConnectionRefusedError)
    return QStringLiteral("The slicing agent is not running.");
  return QStringLiteral("The slicing agent could not be reached: %1").arg(reply->errorString());
}

bool Netlib::agentComingUp(const QNetworkReply* reply, const QElapsedTimer& since) const {
  return reply && reply->error() == QNetworkReply::ConnectionRefusedError && !agentPath_.isEmpty() &&
         agent_->state() != QProcess::NotRunning && since.isValid() &&
         since.elapsed() < timeouts_.agentStartMs;
}

void Netlib::agentDiscover() {
  discoverySince_.start();
  sendDiscovery();
  setDiscoveryInProgress(true);
}

void Netlib::sendDiscovery() {
  request_.setUrl(QUrl(agentUrl("/printer-details")));
  request_.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  currentReply_ = manager_->get(request_);
  limitReply(currentReply_.data(), kMaxDiscoveryReply, timeouts_.discoveryMs);
  connect(currentReply_.data(), &QNetworkReply::finished, this, &Netlib::discoveryFinished);
}

void Netlib::discoveryFinished() {
  // Each finish reads its own reply: an action started meanwhile has replaced the current reply,
  // and reading that one would report the other request's outcome.
  QNetworkReply* reply = finishedReply();
  // Right after start-up the agent may not listen yet: its refusal is not the answer.
  if (agentComingUp(reply, discoverySince_)) {
    releaseReply(reply);
    QTimer::singleShot(100, this, &Netlib::sendDiscovery);
    return;
  }
  QJsonArray printers;
  if (!reply || reply->error() != QNetworkReply::NoError) {
    lastError_ = failureOf(reply);
    printers = QJsonDocument::fromJson(kNotDiscovered).object().value("printers_array").toArray();
  } else {
    lastError_.clear();
    printers = QJsonDocument::fromJson(reply->readAll()).object().value("printers_array").toArray();
  }
  emit discoveryResultChanged(printers);
  setDiscoveryInProgress(false);
  releaseReply(reply);
}

void Netlib::postForm(const char* path, QByteArray body) {
  if (keepPositions_) body += "&position=keep";
  static const QRegularExpression fieldName(QStringLiteral("^[A-Za-z0-9_]{1,64}$"));
  QList<QPair<QString, QString>> more;
  for (auto it = sliceFields_.begin(); it != sliceFields_.end(); ++it) {
    if (fieldName.match(it.key()).hasMatch()) more.append({it.key(), it.value().toString()});
  }
  if (!more.isEmpty()) body += '&' + formEncode(more);
  lastResult_.clear();
  slicePath_ = path;
  sliceBody_ = body;
  stopRequested_ = false;
  stoppedTooLate_ = false;
  lastError_.clear();
  setJobState(QString());
  setJobMessage(QString());
  sliceSince_.start();
  lastAnswer_.start();
  sendSlice();
  setSlicingInProgress(true);
}

void Netlib::sendSlice() {
  request_.setUrl(QUrl(agentUrl(slicePath_.constData())));
  request_.setHeader(QNetworkRequest::ContentTypeHeader, kFormType);
  currentReply_ = manager_->post(request_, sliceBody_);
  sliceReply_ = currentReply_;
  // No time-out of its own: a slice may take hours. Unanswered progress polls end it instead.
  limitReply(currentReply_.data(), kMaxSliceReply, 0);
  connect(currentReply_.data(), &QNetworkReply::finished, this, &Netlib::slicerFinished);
}

bool Netlib::stopSlicing() {
  if (!sliceReply_ || !sliceReply_->isRunning()) return false;
  stopRequested_ = true;
  sliceReply_->setProperty(kAbortReason, QStringLiteral("Slicing was stopped."));
  sliceReply_->abort();
  return true;
}

bool Netlib::agentSlice(const QUrl& folder, const QString& exportName, const QString& quorvexIP,
                        const QString& quorvexPort, const QString& profileID, const QString& name) {
  // A folder that is not a local file URL has no local path: the agent would get "/<name>".
  if (!folder.isLocalFile() || folder.toLocalFile().isEmpty()) {
    lastError_ = QStringLiteral("The folder is not a local folder: %1").arg(folder.toString());
    qWarning().noquote() << "Netlib:" << lastError_;
    return false;
  }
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
  if (!folder.isLocalFile() || folder.toLocalFile().isEmpty()) {
    lastError_ = QStringLiteral("The folder is not a local folder: %1").arg(folder.toString());
    qWarning().noquote() << "Netlib:" << lastError_;
    return false;
  }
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
  if (agentComingUp(reply, sliceSince_)) {
    releaseReply(reply);
    QTimer::singleShot(100, this, &Netlib::sendSlice);
    return;
  }
  const bool ok = reply && reply->error() == QNetworkReply::NoError;
  lastError_ = ok ? QString() : failureOf(reply);
  if (ok) lastResult_ = QJsonDocument::fromJson(reply->readAll()).object().toVariantMap();
  // A reply cut here (too long, an agent gone silent) comes from an agent that has nothing more to say.
  const bool cut = !reply || !reply->property(kAbortReason).toString().isEmpty();
  if (reply == sliceReply_) sliceReply_.clear();
  releaseReply(reply);
  // A stopped job may have reached the printer before the agent saw the stop: an agent that reports
  // the job's state is asked how it ended before the job is given up.
  if (!ok && stopRequested_ && stateReported_) {
    settleSince_.start();
    progressReplies_.removeAll(nullptr);
    for (const auto& poll : std::exchange(progressReplies_, {})) {
      if (poll) poll->abort();  // asked before the stop: its state may be stale
    }
    getSlicerProgress();
    return;
  }
  if (cut) {
    closingOk_ = ok;
    closeJob();
    return;
  }
  // The agent's last figures of the job (its layer count, its word on a failure) are read once more
  // before the job ends: a job shorter than the polling period would end without them.
  for (const auto& poll : std::exchange(progressReplies_, {})) {
    if (poll) poll->abort();
  }
  closing_ = true;
  closingOk_ = ok;
  // Sent from the event loop: this may run inside the slicing reply's abort.
  QTimer::singleShot(0, this, [this] {
    closingPoll_ = sendPoll();
    if (!closingPoll_) closeJob();
  });
}

void Netlib::closeJob() {
  closing_ = false;
  if (!closingOk_ && lastError_.startsWith(QLatin1String("The slicing agent failed without saying why")) &&
      !jobMessage_.isEmpty())
    lastError_ = jobMessage_;
  if (!closingOk_) qWarning().noquote() << "Netlib: slicing failed:" << lastError_;
  endJob(closingOk_);
}

void Netlib::endJob(bool ok) {
  stopRequested_ = false;
  // The outcome first: whoever sees slicingInProgress turn false reads the job's slicingDone.
  setSlicingDone(ok);
  setSlicingInProgress(false);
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
  if (settling() && settleSince_.elapsed() > timeouts_.stopSettleMs) {
    endJob(false);  // the agent did not say how the stopped job ended
    return;
  }
  // A job whose agent has stopped answering would never end: it is ended as failed. The abort
  // also closes the connection, and an agent that is only slow stops the job on its side.
  if (sliceReply_ && sliceReply_->isRunning() && lastAnswer_.isValid() &&
      lastAnswer_.elapsed() > timeouts_.progressSilenceMs) {
    sliceReply_->setProperty(kAbortReason, QStringLiteral("The slicing agent stopped answering for %1 s.")
                                               .arg(timeouts_.progressSilenceMs / 1000.0));
    sliceReply_->abort();
    return;
  }
  if (closing_) return;  // the closing poll is out
  sendPoll();
}

QNetworkReply* Netlib::sendPoll() {
  // One poll at a time: ticks of an agent that is slow to answer do not pile up requests.
  progressReplies_.removeAll(nullptr);
  if (!progressReplies_.isEmpty()) return nullptr;
  QNetworkRequest request(QUrl(agentUrl("/slice")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  QNetworkReply* reply = manager_->get(request);
  progressReplies_.append(reply);
  limitReply(reply, kMaxProgressReply, timeouts_.pollMs);
  connect(reply, &QNetworkReply::finished, this, &Netlib::getSlicerProgressFinished);
  return reply;
}

void Netlib::getSlicerProgressFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  progressReplies_.removeAll(reply);
  if (reply->error() == QNetworkReply::NoError) {
    lastAnswer_.start();
    const QJsonObject progress = QJsonDocument::fromJson(reply->readAll()).object();
    for (auto it = progress.begin(); it != progress.end(); ++it) {
      const QString value = it.value().toVariant().toString();
      if (it.key() == QLatin1String("layerID")) setLayerID(value);
      if (it.key() == QLatin1String("layerCount")) setLayerCount(value);
      if (it.key() == QLatin1String("message")) setJobMessage(value);
      if (it.key() == QLatin1String("state")) {
        stateReported_ = true;
        setJobState(value);
      }
    }
    if (settling() && progress.contains(QLatin1String("state"))) settle(jobState_);
  }
  reply->deleteLater();
  if (closing_ && reply == closingPoll_) closeJob();
}

void Netlib::settle(const QString& state) {
  static const QStringList ended = {QStringLiteral("sent"), QStringLiteral("failed"),
                                    QStringLiteral("stopped"), QStringLiteral("idle")};
  if (!ended.contains(state)) return;  // still packing or uploading: asked again at the next tick
  stoppedTooLate_ = state == QLatin1String("sent");
  lastError_ = stoppedTooLate_ ? QString() : QStringLiteral("Slicing was stopped.");
  endJob(stoppedTooLate_);
}

void Netlib::terminateAgent() {
  request_.setUrl(QUrl(agentUrl("/terminate")));
  request_.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  terminateRequested_ = true;
  currentReply_ = manager_->get(request_);
  limitReply(currentReply_.data(), kMaxProgressReply, timeouts_.pollMs);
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
