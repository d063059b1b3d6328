// Netlib: the QML object that runs the local quorvex-agent and talks to it over HTTP.
//
// It starts the agent that ships beside the application, asks it for printers, sends it slicing
// requests, polls the slicing progress every second and stops the agent again. Every action returns
// at once; its outcome arrives as property changes and signals on the owning thread's event loop.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

// How long Netlib waits for the agent. Outside input never blocks the application for longer.
struct NetlibTimeouts {
  // A discovery that has not finished by then yields the "Not Discovered" placeholder. The agent's
  // own search takes about 5 s, and a printer that does not answer costs it up to 10 s per request.
  int discoveryMs = 30000;
  // A slicing job whose progress polls have gone unanswered this long ends as failed; a job whose
  // agent keeps answering is never cut, however long it slices.
  int progressSilenceMs = 20000;
  // One progress poll is given this long before it counts as unanswered.
  int pollMs = 5000;
  // A request refused while the agent Netlib started is still coming up is sent again until this
  // long after it was first sent.
  int agentStartMs = 10000;
  // A stopped job waits this long at most for the agent to say how it ended (stopped, or sent
  // because the plate had reached the printer before the stop).
  int stopSettleMs = 20000;
};

class Netlib : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool discoveryInProgress READ discoveryInProgress WRITE setDiscoveryInProgress NOTIFY
                 discoveryInProgressChanged)
  Q_PROPERTY(bool slicingInProgress READ slicingInProgress WRITE setSlicingInProgress NOTIFY
                 slicingInProgressChanged)
  Q_PROPERTY(QString layerID READ layerID WRITE setLayerID NOTIFY layerIDChanged)
  Q_PROPERTY(QString layerCount READ layerCount WRITE setLayerCount NOTIFY layerCountChanged)
  Q_PROPERTY(bool slicingDone READ slicingDone WRITE setSlicingDone NOTIFY slicingDoneChanged)
  Q_PROPERTY(bool agentIsTerminated READ agentIsTerminated WRITE setAgentIsTerminated NOTIFY
                 agentIsTerminatedChanged)
  // The agent's word on the job, from its progress: "idle", "preparing", "slicing", "packing",
  // "uploading", "sent", "failed" or "stopped" (empty until an agent that reports it answered), and
  // the cause of the last job's failure.
  Q_PROPERTY(QString jobState READ jobState WRITE setJobState NOTIFY jobStateChanged)
  Q_PROPERTY(QString jobMessage READ jobMessage WRITE setJobMessage NOTIFY jobMessageChanged)
  // Slicing requests ask the agent to keep the models where the scene has them (form field
  // "position" = "keep": the scene's origin is the display's centre) instead of centring them.
  Q_PROPERTY(bool keepPositions READ keepPositions WRITE setKeepPositions NOTIFY keepPositionsChanged)
  // More form fields for the slicing requests (for instance "hollow" and "hollow_wall"), sent after
  // the others in name order. Names are letters, digits and "_"; others are not sent.
  Q_PROPERTY(QVariantMap sliceFields READ sliceFields WRITE setSliceFields NOTIFY sliceFieldsChanged)

 public:
  // The QML constructor: starts <application directory>/quorvex-agent with no arguments, so that it
  // listens on the default port 18383.
  explicit Netlib(QObject* parent = nullptr);
  // Starts `agentPath` (nothing when empty or not a regular file) with `port` as its only argument
  // and talks to 127.0.0.1:<port>. For hosts and tests that run the agent elsewhere.
  Netlib(const QString& agentPath, const QString& port, QObject* parent = nullptr);
  // Sends GET /terminate, asks the agent to end, waits up to 30 s and kills it if it still runs.
  ~Netlib() override;

  // "linux", "osx" or "windows": the system this library was built for.
  static QString getOsName();
  // The agent executable beside the application, or empty text on an unknown system.
  static QString defaultAgentPath();

  bool discoveryInProgress() const { return discoveryInProgress_; }
  bool slicingInProgress() const { return slicingInProgress_; }
  QString layerID() const { return layerID_; }
  QString layerCount() const { return layerCount_; }
  bool slicingDone() const { return slicingDone_; }
  bool agentIsTerminated() const { return agentIsTerminated_; }
  QString jobState() const { return jobState_; }
  QString jobMessage() const { return jobMessage_; }
  bool keepPositions() const { return keepPositions_; }
  QVariantMap sliceFields() const { return sliceFields_; }

  // Setters store the value and emit the change signal when the value changed.
  void setDiscoveryInProgress(bool discoveryInProgress);
  void setSlicingInProgress(bool slicingInProgress);
  void setLayerID(const QString& layerID);
  void setLayerCount(const QString& layerCount);
  void setSlicingDone(bool slicingDone);
  void setAgentIsTerminated(bool terminated);
  void setJobState(const QString& state);
  void setJobMessage(const QString& message);
  void setKeepPositions(bool keep);
  void setSliceFields(const QVariantMap& fields);

  // Asks the agent to end its process (GET /terminate); the outcome lands in agentIsTerminated.
  void terminateAgent();

  // The started agent process (not running when no executable was found).
  const QProcess* agentProcess() const { return agent_; }

  // Asks the agent for the printers on the network; the answer comes as discoveryResultChanged.
  Q_INVOKABLE void agentDiscover();
  // Slices <folder>/<exportName> as STL for the printer quorvexIP:quorvexPort with the given profile
  // and plate name; progress comes as layerID/layerCount (and jobState). The job has ended when
  // slicingInProgress turns false; slicingDone is its outcome by then (it changes, and so signals,
  // only when the outcome differs from the last job's).
  Q_INVOKABLE bool agentSlice(const QUrl& folder, const QString& exportName, const QString& quorvexIP,
                              const QString& quorvexPort, const QString& profileID, const QString& name);
  // Slices several models, each with its own profile, into one advanced plate. Returns false and
  // sends nothing when the two lists differ in length.
  Q_INVOKABLE bool mutliItemSlice(const QUrl& folder, const QList<QString>& exportNames,
                                  const QString& quorvexIP, const QString& quorvexPort,
                                  const QList<QString>& profileIDs, const QString& name);
  // Both slicing calls return false and send nothing when `folder` is not a local file URL: the
  // agent would be handed a path outside the folder meant.

  // Stops the running slicing job: its request is aborted, and the agent stops a job whose client
  // has gone. The job then ends with slicingDone false, unless the agent says the plate had been
  // sent by then (jobState "sent": the job ends with slicingDone true and stoppedTooLate() true).
  // Returns false when no job is out.
  Q_INVOKABLE bool stopSlicing();
  // Starts the agent again after it has ended (agentIsTerminated true); true when it runs or was
  // started. False when there is no agent executable to start.
  Q_INVOKABLE bool startAgent();
  // Why the last action failed, in words ("" after a success): the agent's own message, a time-out,
  // a stopped job, an agent that has exited.
  Q_INVOKABLE QString lastError() const { return lastError_; }
  // The last job was asked to stop after its plate had reached the printer.
  Q_INVOKABLE bool stoppedTooLate() const { return stoppedTooLate_; }
  // The JSON object the agent answered the last successful slicing request with (what it says of
  // the plate it sent); empty when the reply had no body.
  Q_INVOKABLE QVariantMap lastResult() const { return lastResult_; }

  // For hosts and tests that need other bounds than the defaults.
  void setTimeouts(const NetlibTimeouts& timeouts) { timeouts_ = timeouts; }
  const NetlibTimeouts& timeouts() const { return timeouts_; }

  // Largest reply bodies read from the agent; a longer reply is aborted and counts as failed.
  static constexpr qint64 kMaxDiscoveryReply = 4 << 20;
  static constexpr qint64 kMaxSliceReply = 1 << 20;
  static constexpr qint64 kMaxProgressReply = 64 << 10;

  // application/x-www-form-urlencoded body: every byte of a name or value outside letters, digits
  // and "-._~/" is percent-encoded (UTF-8), so that the agent decodes the exact texts.
  static QByteArray formEncode(const QList<QPair<QString, QString>>& fields);

 signals:
  void discoveryInProgressChanged(bool discoveryInProgress);
  void discoveryResultChanged(QJsonArray jsonArray);
  void slicingInProgressChanged(bool slicingInProgress);
  void layerIDChanged(QString layerID);
  void layerCountChanged(QString layerCount);
  void slicingDoneChanged(bool slicingDone);
  void agentIsTerminatedChanged(bool terminated);
  void jobStateChanged(QString jobState);
  void jobMessageChanged(QString jobMessage);
  void keepPositionsChanged(bool keepPositions);
  void sliceFieldsChanged(QVariantMap sliceFields);

 private slots:
  void discoveryFinished();
  void slicerFinished();
  void agentLogReady();
  void handleSlicingInProgressChanged(bool slicingInProgress);
  void getSlicerProgress();
  void getSlicerProgressFinished();
  void handleAgentTermination();

 private:
  void init(const QString& agentPath, const QStringList& agentArguments);
  template <class T, class Signal>
  void store(T& member, const T& value, Signal signal);
  QString agentUrl(const char* path) const;
  void sendDiscovery();
  void postForm(const char* path, QByteArray body);
  // A stopped job that waits for the agent's last word ends once `state` is an end.
  void settle(const QString& state);
  void sendSlice();
  // Bounds a reply: aborted when its body grows past maxBytes or (timeoutMs > 0) when it has not
  // finished in time; failureOf then tells why.
  void limitReply(QNetworkReply* reply, qint64 maxBytes, int timeoutMs);
  static QString failureOf(QNetworkReply* reply);
  // A refused connection while the agent this object started is still coming up: worth a retry.
  bool agentComingUp(const QNetworkReply* reply, const QElapsedTimer& since) const;
  void agentEnded(int exitCode, QProcess::ExitStatus status);
  // The reply whose finish is being handled: the sender, else the current reply.
  QNetworkReply* finishedReply();
  void releaseReply(QNetworkReply* reply);
  void relayAgentOutput(QByteArray& pending, const QByteArray& chunk);
  // Ends the job out: progress polling stops, slicingDone tells the outcome.
  void endJob(bool ok);
  // The slicing reply has come: one more poll, then the job ends (closeJob).
  void closeJob();
  QNetworkReply* sendPoll();
  // A stopped job waits for the agent's last word on it (was the plate sent?).
  bool settling() const { return stopRequested_ && !sliceReply_; }

  QNetworkAccessManager* manager_ = nullptr;
  QNetworkRequest request_;
  QPointer<QNetworkReply> currentReply_;
  QPointer<QNetworkReply> sliceReply_;              // the slicing request still out
  QList<QPointer<QNetworkReply>> progressReplies_;  // progress polls still out (at most one)
  bool discoveryInProgress_ = false;
  bool slicingInProgress_ = false;
  QProcess* agent_ = nullptr;
  QString host_ = QStringLiteral("127.0.0.1");
  QString port_ = QStringLiteral("18383");
  QTimer* progressTimer_ = nullptr;
  QString layerID_;
  QString layerCount_;
  bool slicingDone_ = false;
  bool agentIsTerminated_ = false;
  QByteArray agentStdout_;  // partial output lines of the agent
  QByteArray agentStderr_;

  QString agentPath_;  // the executable this object starts; empty when there is none
  QStringList agentArguments_;
  bool terminateRequested_ = false;  // the agent's end was asked for (terminateAgent)
  NetlibTimeouts timeouts_;
  QString lastError_;
  QString jobState_;
  QString jobMessage_;
  bool keepPositions_ = false;
  QVariantMap sliceFields_;
  QVariantMap lastResult_;
  bool stateReported_ = false;  // the agent's progress carries "state"
  bool stopRequested_ = false;  // stopSlicing was called for the job out
  bool stoppedTooLate_ = false;
  bool closing_ = false;  // the job's reply has come; its closing poll is out
  bool closingOk_ = false;
  QNetworkReply* closingPoll_ = nullptr;  // compared only, never followed
  QElapsedTimer settleSince_;             // when a stopped job began to wait for the agent's last word
  QElapsedTimer discoverySince_;          // when the discovery out was first sent
  QElapsedTimer sliceSince_;              // when the slicing request out was first sent
  QElapsedTimer lastAnswer_;              // the last answered progress poll, or the job's start
  QByteArray slicePath_;                  // the slicing request out, kept for a retry
  QByteArray sliceBody_;
};

// Registration of the QML type "Netlib" 1.0 under the module URI "Quorvex.SliceBridge".
class NetLibrary {
 public:
  static constexpr const char* uri = "Quorvex.SliceBridge";
  // Registers the type once; later calls do nothing.
  static void registerNetLibraryQML();
};
