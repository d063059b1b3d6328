// Netlib: the QML object that runs the local quorvex-agent and talks to it over HTTP.
//
// It starts the agent that ships beside the application, asks it for printers, sends it slicing
// requests, polls the slicing progress every second and stops the agent again. Every action returns
// at once; its outcome arrives as property changes and signals on the owning thread's event loop.
#pragma once

#include <QByteArray>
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

  // Setters store the value and always emit the change signal, also for an unchanged value.
  void setDiscoveryInProgress(bool discoveryInProgress);
  void setSlicingInProgress(bool slicingInProgress);
  void setLayerID(const QString& layerID);
  void setLayerCount(const QString& layerCount);
  void setSlicingDone(bool slicingDone);
  void setAgentIsTerminated(bool terminated);

  // Asks the agent to end its process (GET /terminate); the outcome lands in agentIsTerminated.
  void terminateAgent();

  // The started agent process (not running when no executable was found).
  const QProcess* agentProcess() const { return agent_; }

  // Asks the agent for the printers on the network; the answer comes as discoveryResultChanged.
  Q_INVOKABLE void agentDiscover();
  // Slices <folder>/<exportName> as STL for the printer quorvexIP:quorvexPort with the given profile
  // and plate name; progress comes as layerID/layerCount, the outcome as slicingDone.
  Q_INVOKABLE bool agentSlice(const QUrl& folder, const QString& exportName, const QString& quorvexIP,
                              const QString& quorvexPort, const QString& profileID, const QString& name);
  // Slices several models, each with its own profile, into one advanced plate. Returns false and
  // sends nothing when the two lists differ in length.
  Q_INVOKABLE bool mutliItemSlice(const QUrl& folder, const QList<QString>& exportNames,
                                  const QString& quorvexIP, const QString& quorvexPort,
                                  const QList<QString>& profileIDs, const QString& name);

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
  QString agentUrl(const char* path) const;
  void postForm(const char* path, const QByteArray& body);
  // The reply whose finish is being handled: the sender, else the current reply.
  QNetworkReply* finishedReply();
  void releaseReply(QNetworkReply* reply);
  void relayAgentOutput(QByteArray& pending, const QByteArray& chunk);

  QNetworkAccessManager* manager_ = nullptr;
  QNetworkRequest request_;
  QPointer<QNetworkReply> currentReply_;
  QList<QPointer<QNetworkReply>> progressReplies_;  // progress polls still out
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
};

// Registration of the QML type "Netlib" 1.0 under the module URI "Quorvex.SliceBridge".
class NetLibrary {
 public:
  static constexpr const char* uri = "Quorvex.SliceBridge";
  // Registers the type once; later calls do nothing.
  static void registerNetLibraryQML();
};
