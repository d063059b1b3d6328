// Netlib against the real quorvex-agent and against a scripted HTTP server.
#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtQml>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/server.h"
#include "slicebridge/netlib.h"
#include "tests/agent/printer_sim.h"
#include "tests/plugins/slicebridge/scripted_agent.h"
#include "tools/meshgen/meshgen.h"

namespace {

// A process on the agent's port that accepts connections and never answers.
class SilentAgent {
 public:
  SilentAgent() { server_.listen(QHostAddress::LocalHost, 0); }
  QString port() const { return QString::number(server_.serverPort()); }
  // Connections taken so far (each request of Netlib opens one or reuses one kept alive).
  int connections() {
    while (server_.hasPendingConnections()) held_.emplace_back(server_.nextPendingConnection());
    return int(held_.size());
  }

 private:
  QTcpServer server_;
  std::vector<std::unique_ptr<QTcpSocket>> held_;
};

// A process on the agent's port that answers every request with a body that never ends. It stops
// by itself after `limit` bytes per reply, so that the test cannot run away either.
class EndlessAgent {
 public:
  explicit EndlessAgent(size_t limit = size_t(512) << 20) : limit_(limit) {
    auto endless = [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        static const std::string chunk = "{\"printers_array\":[" + std::string(64 * 1024, ' ');
        if (offset >= limit_ || !sink.is_writable()) return false;
        if (!sink.write(chunk.data(), chunk.size())) return false;
        sent_ += chunk.size();
        return true;
      });
    };
    svr_.Get("/printer-details", endless);
    svr_.Get("/slice", endless);
    svr_.Post("/slice", endless);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~EndlessAgent() {
    svr_.stop();
    thread_.join();
  }
  QString port() const { return QString::number(port_); }
  size_t sent() const { return sent_; }

 private:
  size_t limit_;
  std::atomic<size_t> sent_{0};
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

QString freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return QString::number(probe.serverPort());
}

// Agent output relayed by Netlib through the application's message handler.
QStringList relayed;
QtMessageHandler previousHandler = nullptr;
void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith("quorvex-agent:")) relayed << text;
  previousHandler(type, context, text);
}

bool agentAnswersLog(const QString& port) {
  httplib::Client client("127.0.0.1", port.toInt());
  client.set_connection_timeout(0, 200000);
  auto res = client.Get("/log");
  return res && res->status == 200;
}

QJsonArray parseArray(const char* text) {
  return QJsonDocument::fromJson(text).array();
}

// The ends of slicing jobs: slicingInProgress turning false, with slicingDone holding the outcome by
// then (slicingDone itself signals only when the outcome differs from the last job's).
class JobEnds {
 public:
  explicit JobEnds(Netlib& net) : spy_(&net, &Netlib::slicingInProgressChanged) {}
  int count() const {
    int n = 0;
    for (const QList<QVariant>& args : spy_) n += args[0].toBool() ? 0 : 1;
    return n;
  }
  bool wait(int ms) {
    const int before = count();
    return QTest::qWaitFor([&] { return count() > before; }, ms);
  }

 private:
  QSignalSpy spy_;
};

// A progress reply of the agent at layer 80 of 80 in `state`.
std::string progressWithState(const std::string& state) {
  return "{\"layerCount\":\"80\",\"layerID\":\"80\",\"message\":\"\",\"state\":\"" + state + "\"}";
}

const char* kNotDiscovered = R"([{"name":"Not Discovered","ip":"Not Discovered","port":"Not Discovered",)"
                             R"("profiles_array":[{"Title":"Not Discovered","ProfileID":0,"Depth":0}]}])";

}  // namespace

using qv::test::ScriptedAgent;

class TestNetlib : public QObject {
  Q_OBJECT
  QTemporaryDir agentTmp;

 private slots:
  void initTestCase() {
    previousHandler = qInstallMessageHandler(captureMessages);
    // The agents started here get a temporary folder of their own: an agent removes what earlier
    // agents left in its temporary folder, and must not touch what other programs keep there.
    QVERIFY(agentTmp.isValid());
    qputenv("TMPDIR", agentTmp.path().toLocal8Bit());
  }
  void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

  // Applications and QML bind to the meta data by name and position.
  void metaDataOrder() {
    const QMetaObject& mo = Netlib::staticMetaObject;
    QStringList methods;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) methods << mo.method(i).methodSignature();
    QCOMPARE(methods, QStringList({
                          "discoveryInProgressChanged(bool)",
                          "discoveryResultChanged(QJsonArray)",
                          "slicingInProgressChanged(bool)",
                          "layerIDChanged(QString)",
                          "layerCountChanged(QString)",
                          "slicingDoneChanged(bool)",
                          "agentIsTerminatedChanged(bool)",
                          // Signals of the properties added later come after the original ones.
                          "jobStateChanged(QString)",
                          "jobMessageChanged(QString)",
                          "keepPositionsChanged(bool)",
                          "sliceFieldsChanged(QVariantMap)",
                          "discoveryFinished()",
                          "slicerFinished()",
                          "agentLogReady()",
                          "handleSlicingInProgressChanged(bool)",
                          "getSlicerProgress()",
                          "getSlicerProgressFinished()",
                          "handleAgentTermination()",
                          "agentDiscover()",
                          "agentSlice(QUrl,QString,QString,QString,QString,QString)",
                          "mutliItemSlice(QUrl,QList<QString>,QString,QString,QList<QString>,QString)",
                          // Added after the original interface, so that every index above stays.
                          "stopSlicing()",
                          "startAgent()",
                          "lastError()",
                          "stoppedTooLate()",
                          "lastResult()",
                      }));
    QStringList properties;
    for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
      const QMetaProperty p = mo.property(i);
      QVERIFY(p.isWritable());
      properties << QString(p.name()) + ":" + p.notifySignal().name();
    }
    QCOMPARE(properties,
             QStringList({"discoveryInProgress:discoveryInProgressChanged",
                          "slicingInProgress:slicingInProgressChanged", "layerID:layerIDChanged",
                          "layerCount:layerCountChanged", "slicingDone:slicingDoneChanged",
                          "agentIsTerminated:agentIsTerminatedChanged", "jobState:jobStateChanged",
                          "jobMessage:jobMessageChanged", "keepPositions:keepPositionsChanged",
                          "sliceFields:sliceFieldsChanged"}));
  }

  // A setter signals a change only: bindings and handlers never see one that is none (a poll that
  // repeats the layer, a state that stays).
  void settersEmitOnlyOnChange() {
    Netlib net(QString(), freePort());
    const QMetaObject& mo = Netlib::staticMetaObject;
    for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
      const QMetaProperty p = mo.property(i);
      if (QByteArray(p.name()) == "slicingInProgress") continue;  // starts polling; covered below
      QSignalSpy spy(&net, p.notifySignal());
      const QVariant same = p.read(&net);
      QVERIFY(p.write(&net, same));
      QCOMPARE(spy.count(), 0);
      const QVariant other = same.type() == QVariant::Bool  ? QVariant(!same.toBool())
                             : same.type() == QVariant::Map ? QVariant(QVariantMap{{"hollow", "shell"}})
                                                            : QVariant(QString("7"));
      QVERIFY(p.write(&net, other));
      QVERIFY(p.write(&net, other));
      QCOMPARE(spy.count(), 1);
      QCOMPARE(spy[0][0], other);
    }
  }

  void registration() {
    NetLibrary::registerNetLibraryQML();
    const int id = qmlTypeId("Quorvex.SliceBridge", 1, 0, "Netlib");
    QVERIFY(id >= 0);
    NetLibrary::registerNetLibraryQML();
    QCOMPARE(qmlTypeId("Quorvex.SliceBridge", 1, 0, "Netlib"), id);
  }

  void discovery_data() {
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QJsonArray>("expected");
    const char* list = R"({"printers_array":[{"name":"Q1","ip":"127.0.0.7","port":"8080",)"
                       R"("profiles_array":[{"Title":"Grey resin","ProfileID":3,"Depth":50}]}]})";
    QTest::newRow("printer list") << true << 200 << list
                                  << QJsonDocument::fromJson(list).object()["printers_array"].toArray();
    QTest::newRow("no printer found") << true << 200 << R"({"printers_array":null})" << QJsonArray();
    QTest::newRow("agent fails") << true << 500 << R"({"message":"Internal Server Error"})"
                                 << parseArray(kNotDiscovered);
    QTest::newRow("no agent") << false << 0 << "" << parseArray(kNotDiscovered);
  }

  void discovery() {
    QFETCH(bool, serverUp);
    QFETCH(int, status);
    QFETCH(QString, reply);
    QFETCH(QJsonArray, expected);
    std::unique_ptr<ScriptedAgent> agent;
    QString port = freePort();
    if (serverUp) {
      agent = std::make_unique<ScriptedAgent>();
      agent->status = status;
      agent->printerDetails = reply.toStdString();
      port = agent->port();
    }
    Netlib net(QString(), port);
    QSignalSpy result(&net, &Netlib::discoveryResultChanged);
    QSignalSpy busy(&net, &Netlib::discoveryInProgressChanged);
    net.agentDiscover();
    QVERIFY(net.discoveryInProgress());
    QVERIFY(result.wait(5000));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result[0][0].value<QJsonArray>(), expected);
    QCOMPARE(busy.count(), 2);
    QVERIFY(!net.discoveryInProgress());
    if (agent) {
      const auto seen = agent->seen("/printer-details");
      QCOMPARE(seen.size(), size_t(1));
      QCOMPARE(seen[0].contentType, std::string("application/json; charset=utf-8"));
    }
  }

  void sliceForm_data() {
    QTest::addColumn<QUrl>("folder");
    QTest::addColumn<QString>("exportName");
    QTest::addColumn<QString>("plate");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stl");
    QTest::newRow("plain, 200") << QUrl("file:///home/user/scene") << "part.stl"
                                << "Plate 1" << 200 << "/home/user/scene/part.stl";
    QTest::newRow("blanks, plus, ampersand, umlauts, 500")
        << QUrl::fromLocalFile("/tmp/my scene/Würfel") << "a+b & c=d %20 ü.stl"
        << "Grün & blau + 100%" << 500 << "/tmp/my scene/Würfel/a+b & c=d %20 ü.stl";
  }

  void sliceForm() {
    QFETCH(QUrl, folder);
    QFETCH(QString, exportName);
    QFETCH(QString, plate);
    QFETCH(int, status);
    QFETCH(QString, stl);
    ScriptedAgent agent;
    agent.status = status;
    Netlib net(QString(), agent.port());
    JobEnds done(net);
    QVERIFY(net.agentSlice(folder, exportName, "127.0.0.5", "8080", "7", plate));
    QVERIFY(net.slicingInProgress());
    QVERIFY(done.wait(5000));
    QVERIFY(!net.slicingInProgress());
    QCOMPARE(net.slicingDone(), status == 200);

    const auto seen = agent.seen("/slice", "POST");
    QCOMPARE(seen.size(), size_t(1));
    QCOMPARE(seen[0].method, std::string("POST"));
    QCOMPARE(seen[0].contentType, std::string("application/x-www-form-urlencoded; charset=utf-8"));
    QCOMPARE(seen[0].keys, (std::vector<std::string>{"stl", "printer", "profile", "name"}));
    // Nothing that the agent takes for a web page's request.
    QVERIFY(!seen[0].fromAPage);
    QCOMPARE(QString::fromStdString(seen[0].fields.at("stl")), stl);
    QCOMPARE(seen[0].fields.at("printer"), std::string("127.0.0.5:8080"));
    QCOMPARE(seen[0].fields.at("profile"), std::string("7"));
    QCOMPARE(QString::fromStdString(seen[0].fields.at("name")), plate);
    if (status == 500) {
      QCOMPARE(seen[0].body,
               std::string("stl=/tmp/my%20scene/W%C3%BCrfel/a%2Bb%20%26%20c%3Dd%20%2520%20%C3%BC.stl"
                           "&printer=127.0.0.5%3A8080&profile=7"
                           "&name=Gr%C3%BCn%20%26%20blau%20%2B%20100%25"));
    }
  }

  void progressWhileSlicing() {
    ScriptedAgent agent;
    agent.holdSlices = true;
    agent.progress = R"({"layerCount":"200","layerID":"50","percentage":"25","running":"1"})";
    Netlib net(QString(), agent.port());
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_COMPARE_WITH_TIMEOUT(net.layerID(), QString("50"), 5000);
    QCOMPARE(net.layerCount(), QString("200"));
    QVERIFY(agent.seen("/slice").size() >= 2);  // the POST and at least one poll

    JobEnds done(net);
    agent.release();
    QVERIFY(done.wait(5000));
    QVERIFY(net.slicingDone());
    QCOMPARE(net.layerID(), QString());
    QCOMPARE(net.layerCount(), QString("200"));
    // Polling has stopped.
    const size_t polls = agent.seen("/slice").size();
    QTest::qWait(1500);
    QCOMPARE(agent.seen("/slice").size(), polls);
  }

  void multiItemSlice() {
    ScriptedAgent agent;
    Netlib net(QString(), agent.port());
    QSignalSpy busy(&net, &Netlib::slicingInProgressChanged);
    QVERIFY(!net.mutliItemSlice(QUrl("file:///tmp/s"), {"a.stl", "b.stl"}, "127.0.0.7", "8080", {"1"}, "p"));
    QTest::qWait(300);
    QVERIFY(agent.seen().empty());
    QCOMPARE(busy.count(), 0);
    QVERIFY(!net.slicingInProgress());

    JobEnds done(net);
    QVERIFY(net.mutliItemSlice(QUrl("file:///tmp/s"), {"a 1.stl", "b+2.stl"}, "127.0.0.7", "8080", {"3", "4"},
                               "two & more"));
    QVERIFY(done.wait(5000));
    QVERIFY(net.slicingDone());
    const auto seen = agent.seen("/advanced-slice");
    QCOMPARE(seen.size(), size_t(1));
    QCOMPARE(seen[0].keys, (std::vector<std::string>{"count", "printer", "name", "stls_1", "profiles_1",
                                                     "stls_2", "profiles_2"}));
    QCOMPARE(seen[0].fields.at("count"), std::string("2"));
    QVERIFY(!seen[0].fromAPage);
    QCOMPARE(seen[0].fields.at("name"), std::string("two & more"));
    QCOMPARE(seen[0].fields.at("stls_1"), std::string("/tmp/s/a 1.stl"));
    QCOMPARE(seen[0].fields.at("profiles_1"), std::string("3"));
    QCOMPARE(seen[0].fields.at("stls_2"), std::string("/tmp/s/b+2.stl"));
    QCOMPARE(seen[0].fields.at("profiles_2"), std::string("4"));
  }

  // A discovery started while a slice is out must not lend its outcome to the slice, nor read the
  // slice's unfinished reply.
  void overlappingActionsKeepTheirOutcome() {
    ScriptedAgent agent;
    agent.holdSlices = true;
    agent.status = 200;
    agent.printerDetails = R"({"printers_array":[{"name":"Q1","ip":"127.0.0.7","port":"8080"}]})";
    Netlib net(QString(), agent.port());
    QSignalSpy result(&net, &Netlib::discoveryResultChanged);
    JobEnds done(net);
    net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate");
    QTRY_COMPARE(agent.seen("/slice").size(), size_t(1));
    net.agentDiscover();
    QVERIFY(result.wait(5000));
    QCOMPARE(result[0][0].value<QJsonArray>().size(), 1);
    QVERIFY(net.slicingInProgress());

    agent.status = 500;
    agent.release();
    QVERIFY(done.wait(5000));
    QVERIFY(!net.slicingDone());
  }

  void realAgent() {
    const QString port = freePort();
    relayed.clear();
    Netlib net(QV_AGENT_PATH, port);
    QVERIFY(!net.agentIsTerminated());
    QVERIFY(const_cast<QProcess*>(net.agentProcess())->waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(agentAnswersLog(port), 10000);

    // Polling runs whenever slicingInProgress is true, also without a slicing request.
    net.setSlicingInProgress(true);
    QTRY_COMPARE_WITH_TIMEOUT(net.layerID(), QString("0"), 5000);
    QCOMPARE(net.layerCount(), QString("0"));
    net.setSlicingInProgress(false);
    QCOMPARE(net.layerID(), QString());

    QSignalSpy terminated(&net, &Netlib::agentIsTerminatedChanged);
    net.terminateAgent();
    QTRY_COMPARE_WITH_TIMEOUT(terminated.count(), 1, 5000);
    QCOMPARE(terminated[0][0].toBool(), true);
    QVERIFY(net.agentIsTerminated());
    auto* process = const_cast<QProcess*>(net.agentProcess());
    QVERIFY(process->state() == QProcess::NotRunning || process->waitForFinished(5000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    // The agent's "Terminating" warning reaches the application's log.
    QTRY_VERIFY(relayed.join('\n').contains("Terminating"));
  }

  // The whole road: Netlib starts the real agent, which finds the simulated printer through its
  // network.json, and slices a model for it; the printer receives the plate.
  void realAgentAndPrinter() {
    qv::test::PrinterFolder printer;
    printer.Write("machine.json", R"({"Name":"Netlib Sim","ProjectorWidth":400,"ProjectorHeight":360,)"
                                  R"("XYRes":50,"YRes":50,"PreviewGenerate":1})");
    printer.Write("profiles.json", R"([{"ProfileID":5,"Title":"Coarse","Depth":400,"IgnoreMask":1}])");
    qv::test::PrinterSim sim(printer.path);
    QVERIFY2(sim.ok(), sim.why.c_str());
    QTemporaryDir work;
    QVERIFY(work.isValid());
    qv::test::PrinterFolder::WriteFile((work.path() + "/network.json").toStdString(),
                                       "[\"" + sim.Address() + "\"]");
    QVERIFY(!qv::meshgen::WriteBinarySTL(qv::meshgen::Vase(12, 96, 24),
                                         (work.path() + "/vase.stl").toStdString()));

    // The agent works in the folder of network.json.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(work.path());
    const QString port = freePort();
    Netlib net(QV_AGENT_PATH, port);
    QVERIFY(const_cast<QProcess*>(net.agentProcess())->waitForStarted(5000));
    QDir::setCurrent(previous);
    QTRY_VERIFY_WITH_TIMEOUT(agentAnswersLog(port), 10000);

    QSignalSpy found(&net, &Netlib::discoveryResultChanged);
    net.agentDiscover();
    QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, 30000);
    const QJsonArray printers = found[0][0].value<QJsonArray>();
    QCOMPARE(printers.size(), 1);
    const QByteArray listed = QJsonDocument(printers).toJson(QJsonDocument::Compact);
    QVERIFY2(listed.contains("Netlib Sim") && listed.contains("Coarse") &&
                 listed.contains(("\"port\":\"" + std::to_string(sim.port) + "\"").c_str()),
             listed.constData());

    QVERIFY(net.agentSlice(QUrl::fromLocalFile(work.path()), "vase.stl", "127.0.0.1",
                           QString::number(sim.port), "5", "From Netlib"));
    QTRY_VERIFY_WITH_TIMEOUT(!net.slicingInProgress(), 120000);
    QVERIFY(net.slicingDone());
    httplib::Client client("127.0.0.1", sim.port);
    auto plates = client.Get("/plates");
    QVERIFY(plates && plates->status == 200);
    const QJsonArray received = QJsonDocument::fromJson(QByteArray::fromStdString(plates->body)).array();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received[0].toObject().value("Path").toString(), QString("From Netlib"));
    QCOMPARE(received[0].toObject().value("LayersCount").toInt(), 30);
    QVERIFY(received[0].toObject().value("Valid").toBool());
  }

  void destructionStopsTheAgent() {
    const QString port = freePort();
    auto net = std::make_unique<Netlib>(QV_AGENT_PATH, port);
    QTRY_VERIFY_WITH_TIMEOUT(agentAnswersLog(port), 10000);
    QElapsedTimer clock;
    clock.start();
    net.reset();
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(!agentAnswersLog(port));
  }

  // An agent that accepts and never answers: discovery ends with the placeholder, a slicing job
  // ends as failed once its progress polls have gone unanswered, and polls do not pile up. A job
  // whose agent keeps answering its polls is never cut.
  void unansweringAgent_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("discovery") << "discovery";
    QTest::newRow("slicing") << "slicing";
    QTest::newRow("long slice that answers") << "answering";
  }

  void unansweringAgent() {
    QFETCH(QString, action);
    SilentAgent silent;
    ScriptedAgent answering;
    answering.holdSlices = true;
    const bool answers = action == "answering";
    Netlib net(QString(), answers ? answering.port() : silent.port());
    net.setTimeouts({.discoveryMs = 1500, .progressSilenceMs = 2500, .pollMs = 1000, .agentStartMs = 0});
    QElapsedTimer clock;
    clock.start();
    if (action == "discovery") {
      QSignalSpy result(&net, &Netlib::discoveryResultChanged);
      net.agentDiscover();
      QVERIFY(result.wait(8000));
      QCOMPARE(result[0][0].value<QJsonArray>(), parseArray(kNotDiscovered));
      QVERIFY(!net.discoveryInProgress());
      QVERIFY2(net.lastError().contains("did not answer"), qPrintable(net.lastError()));
      return;
    }
    JobEnds done(net);
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    if (answers) {
      // Twice the silence limit, every poll answered: still slicing.
      QTest::qWait(5000);
      QVERIFY(net.slicingInProgress());
      QCOMPARE(done.count(), 0);
      answering.release();
      QVERIFY(done.wait(5000));
      QVERIFY(net.slicingDone());
      return;
    }
    QVERIFY(done.wait(10000));
    QVERIFY(!net.slicingDone());
    QVERIFY(!net.slicingInProgress());
    QVERIFY2(net.lastError().contains("stopped answering"), qPrintable(net.lastError()));
    // The slicing request and one poll at a time (each given 1 s) over the 2.5 s: not one poll per tick
    // left hanging.
    QVERIFY2(silent.connections() <= 4, qPrintable(QString::number(silent.connections())));
  }

  // Started right before the agent listens, discovery waits for it instead of giving the
  // placeholder at once.
  void discoveryAtStartUp() {
    qv::test::PrinterFolder printer;
    printer.Write("machine.json", R"({"Name":"Start-up Sim","ProjectorWidth":400,"ProjectorHeight":360,)"
                                  R"("XYRes":50,"YRes":50})");
    qv::test::PrinterSim sim(printer.path);
    QVERIFY2(sim.ok(), sim.why.c_str());
    QTemporaryDir work;
    qv::test::PrinterFolder::WriteFile((work.path() + "/network.json").toStdString(),
                                       "[\"" + sim.Address() + "\"]");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(work.path());
    Netlib net(QV_AGENT_PATH, freePort());
    QDir::setCurrent(previous);
    QSignalSpy found(&net, &Netlib::discoveryResultChanged);
    net.agentDiscover();  // as an application's Component.onCompleted does
    QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, 30000);
    const QByteArray listed = QJsonDocument(found[0][0].value<QJsonArray>()).toJson(QJsonDocument::Compact);
    QVERIFY2(listed.contains("Start-up Sim"), listed.constData());
  }

  // The agent's death is reported and the agent can be started again.
  void agentDeathAndRestart() {
    const QString port = freePort();
    Netlib net(QV_AGENT_PATH, port);
    QTRY_VERIFY_WITH_TIMEOUT(agentAnswersLog(port), 10000);
    QVERIFY(!net.agentIsTerminated());
    QSignalSpy terminated(&net, &Netlib::agentIsTerminatedChanged);
    const_cast<QProcess*>(net.agentProcess())->kill();
    QVERIFY(terminated.wait(5000));
    QVERIFY(net.agentIsTerminated());
    QVERIFY2(net.lastError().contains("stopped"), qPrintable(net.lastError()));

    QVERIFY(net.startAgent());
    QVERIFY(!net.agentIsTerminated());
    QTRY_VERIFY_WITH_TIMEOUT(agentAnswersLog(port), 10000);
  }

  // The application can stop the running job; it ends as failed, and its polling stops.
  void stopSlicing() {
    ScriptedAgent agent;
    agent.holdSlices = true;
    Netlib net(QString(), agent.port());
    QVERIFY(!net.stopSlicing());  // no job
    JobEnds done(net);
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_COMPARE(agent.seen("/slice").size(), size_t(1));
    QVERIFY(net.stopSlicing());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 2000);
    QVERIFY(!net.slicingDone());
    QVERIFY(!net.slicingInProgress());
    QCOMPARE(net.lastError(), QString("Slicing was stopped."));
    agent.release();
  }

  // A failed job says why in the agent's words; a reply without any says its status.
  void failureInWords_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("said");
    QTest::newRow("the cause") << 500
                               << R"({"message":"the model (155.36 x 90 mm) does not fit on the display"})"
                               << "the model (155.36 x 90 mm) does not fit on the display";
    QTest::newRow("a job already running") << 409 << R"({"message":"A slicing job is already running"})"
                                           << "A slicing job is already running";
    QTest::newRow("no cause") << 500 << R"({"message":"Internal Server Error"})"
                              << "The slicing agent failed without saying why (HTTP status 500).";
    QTest::newRow("no body") << 502 << ""
                             << "The slicing agent failed without saying why (HTTP status 502).";
  }

  // A job shorter than the polling period still gets the agent's last figures: the layer count, and
  // the progress's cause of a failure whose reply gave none.
  void closingPoll_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("sliced") << 200 << "";
    QTest::newRow("failed without a reason in the reply")
        << 500 << "the printer refused the plate: disk full";
  }

  void closingPoll() {
    QFETCH(int, status);
    QFETCH(QString, said);
    ScriptedAgent agent;
    agent.status = status;
    agent.sliceReply = R"({"message":"Internal Server Error"})";
    agent.setProgress(
        R"({"layerCount":"812","layerID":"812","message":"the printer refused the plate: disk full",)"
        R"("state":"failed"})");
    Netlib net(QString(), agent.port());
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_VERIFY_WITH_TIMEOUT(!net.slicingInProgress(), 5000);
    QCOMPARE(net.layerCount(), QString("812"));
    QCOMPARE(net.lastError(), said);
  }

  // What the agent answers a successful job with is kept for the application.
  void resultOfASuccess() {
    ScriptedAgent agent;
    agent.sliceReply = R"({"message":"Plate has been uploaded","plate":{"LayersCount":80}})";
    Netlib net(QString(), agent.port());
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_VERIFY_WITH_TIMEOUT(!net.slicingInProgress(), 5000);
    QVERIFY(net.slicingDone());
    QCOMPARE(net.lastResult()["plate"].toMap()["LayersCount"].toInt(), 80);
  }

  void failureInWords() {
    QFETCH(int, status);
    QFETCH(QString, reply);
    QFETCH(QString, said);
    ScriptedAgent agent;
    agent.status = status;
    agent.sliceReply = reply.toStdString();
    Netlib net(QString(), agent.port());
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_VERIFY_WITH_TIMEOUT(!net.slicingInProgress(), 5000);
    QVERIFY(!net.slicingDone());
    QCOMPARE(net.lastError(), said);
  }

  // keepPositions asks the agent to keep the scene's placement: "position" = "keep" on both routes,
  // followed by the extra slicing fields; without them the form is as before.
  void positionField_data() {
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("advanced");
    QTest::newRow("slice, kept") << true << false;
    QTest::newRow("advanced slice, kept") << true << true;
    QTest::newRow("slice, centred") << false << false;
  }

  void positionField() {
    QFETCH(bool, keep);
    QFETCH(bool, advanced);
    ScriptedAgent agent;
    Netlib net(QString(), agent.port());
    net.setKeepPositions(keep);
    net.setSliceFields(
        {{"hollow", "lattice"}, {"hollow_wall", 40}, {"drainHoles", "1"}, {"Bad Name", "x"}, {"a&b", "y"}});
    QVERIFY(advanced ? net.mutliItemSlice(QUrl("file:///tmp"), {"a.stl"}, "127.0.0.7", "8080", {"1"}, "p")
                     : net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_VERIFY_WITH_TIMEOUT(!net.slicingInProgress(), 5000);
    const auto seen = agent.seen(advanced ? "/advanced-slice" : "/slice", "POST");
    QCOMPARE(seen.size(), size_t(1));
    QCOMPARE(seen[0].fields.count("position"), size_t(keep ? 1 : 0));
    if (keep) QCOMPARE(seen[0].fields.at("position"), std::string("keep"));
    // The extra fields come last, in name order; names that are not plain are not sent.
    const std::vector<std::string> tail(seen[0].keys.end() - 3, seen[0].keys.end());
    QCOMPARE(tail, (std::vector<std::string>{"drainHoles", "hollow", "hollow_wall"}));
    QCOMPARE(seen[0].fields.at("hollow"), std::string("lattice"));
    QCOMPARE(seen[0].fields.at("hollow_wall"), std::string("40"));
    QCOMPARE(seen[0].fields.count("Bad Name") + seen[0].fields.count("a&b"), size_t(0));
  }

  // The agent's word on the job reaches the application; a stop that comes after the plate reached
  // the printer ends the job as sent, one in time as stopped. The agent is held at each state until
  // Netlib has seen it: nothing depends on how fast anything runs.
  void stopAndTheAgentsLastWord_data() {
    QTest::addColumn<QString>("last");
    QTest::addColumn<bool>("sent");
    QTest::newRow("stopped in time") << "stopped" << false;
    QTest::newRow("the plate was already sent") << "sent" << true;
  }

  void stopAndTheAgentsLastWord() {
    QFETCH(QString, last);
    QFETCH(bool, sent);
    ScriptedAgent agent;
    agent.holdSlices = true;
    agent.setProgress(R"({"layerCount":"80","layerID":"80","message":"","state":"packing"})");
    Netlib net(QString(), agent.port());
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_COMPARE_WITH_TIMEOUT(net.jobState(), QString("packing"), 5000);
    QVERIFY(net.stopSlicing());
    // The request is gone; the job waits for the agent to say how it ended.
    agent.setProgress(R"({"layerCount":"80","layerID":"80","message":"","state":"uploading"})");
    QTRY_COMPARE_WITH_TIMEOUT(net.jobState(), QString("uploading"), 5000);
    QVERIFY(net.slicingInProgress());
    agent.setProgress(progressWithState(last.toStdString()));
    QTRY_VERIFY_WITH_TIMEOUT(!net.slicingInProgress(), 5000);
    QCOMPARE(net.jobState(), last);
    QCOMPARE(net.slicingDone(), sent);
    QCOMPARE(net.stoppedTooLate(), sent);
    QCOMPARE(net.lastError(), sent ? QString() : QString("Slicing was stopped."));
    agent.release();
  }

  // A failed job's cause as the agent's progress gives it.
  void jobMessageFromProgress() {
    ScriptedAgent agent;
    agent.holdSlices = true;
    agent.setProgress(
        R"({"layerCount":"0","layerID":"0","message":"the printer did not answer","state":"failed"})");
    Netlib net(QString(), agent.port());
    QSignalSpy state(&net, &Netlib::jobStateChanged);
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QTRY_COMPARE_WITH_TIMEOUT(net.jobMessage(), QString("the printer did not answer"), 5000);
    QCOMPARE(net.jobState(), QString("failed"));
    // Polls that repeat the state change nothing.
    const size_t polls = agent.seen("/slice").size();
    QTRY_VERIFY_WITH_TIMEOUT(agent.seen("/slice").size() >= polls + 2, 5000);
    QCOMPARE(state.count(), 1);
    agent.release();
  }

  // A folder that is not a local file URL names no folder: nothing is sent, the call fails.
  void folderMustBeLocal_data() {
    QTest::addColumn<QUrl>("folder");
    QTest::newRow("plain path") << QUrl("/home/me/models");
    QTest::newRow("web address") << QUrl("http://example.com/models");
    QTest::newRow("empty") << QUrl();
  }

  void folderMustBeLocal() {
    QFETCH(QUrl, folder);
    ScriptedAgent agent;
    Netlib net(QString(), agent.port());
    QSignalSpy busy(&net, &Netlib::slicingInProgressChanged);
    QVERIFY(!net.agentSlice(folder, "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QVERIFY(!net.mutliItemSlice(folder, {"a.stl"}, "127.0.0.7", "8080", {"1"}, "plate"));
    QTest::qWait(300);
    QVERIFY(agent.seen().empty());
    QCOMPARE(busy.count(), 0);
    QVERIFY(net.lastError().contains("not a local folder"));
  }

  // Whatever holds the agent's port, a reply that never ends is cut: discovery ends with the
  // placeholder, a slicing job as failed, and the application's memory stays bounded.
  void endlessReplies() {
    EndlessAgent endless;
    Netlib net(QString(), endless.port());
    QSignalSpy result(&net, &Netlib::discoveryResultChanged);
    net.agentDiscover();
    QVERIFY(result.wait(10000));
    QCOMPARE(result[0][0].value<QJsonArray>(), parseArray(kNotDiscovered));
    QVERIFY2(net.lastError().contains("larger than"), qPrintable(net.lastError()));

    JobEnds done(net);
    QVERIFY(net.agentSlice(QUrl("file:///tmp"), "part.stl", "127.0.0.7", "8080", "1", "plate"));
    QVERIFY(done.wait(10000));
    QVERIFY(!net.slicingDone());
    // Each reply was cut soon after its limit (4 MiB, 1 MiB, 64 KiB): what the network thread and
    // the sockets' buffers took meanwhile is some tens of MiB, far from the 512 MiB the server sends
    // to a client that keeps reading.
    QVERIFY2(endless.sent() < (size_t(256) << 20), qPrintable(QString::number(endless.sent())));
  }

  // The agent Netlib started cannot listen (another process holds its port): the application is
  // told that it has exited.
  void agentCannotListen() {
    SilentAgent holder;
    Netlib net(QV_AGENT_PATH, holder.port());
    QTRY_VERIFY_WITH_TIMEOUT(net.agentIsTerminated(), 10000);
    QVERIFY2(net.lastError().contains("exited"), qPrintable(net.lastError()));
  }

  // An application that dies without stopping its agent (killed) does not leave the agent behind.
  void agentEndsWithTheApplication() {
    const QString port = freePort();
    QProcess application;
    application.start(QCoreApplication::applicationFilePath(), {"--run-netlib", port});
    QVERIFY(application.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(agentAnswersLog(port), 15000);
    application.kill();
    QVERIFY(application.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!agentAnswersLog(port), 10000);
  }

  void noAgentBesideTheApplication() {
    // The test program's folder holds no quorvex-agent: nothing is started and nothing reported.
    QCOMPARE(Netlib::defaultAgentPath(), QCoreApplication::applicationDirPath() + "/quorvex-agent");
    QVERIFY(!QFile::exists(Netlib::defaultAgentPath()));
    Netlib net(Netlib::defaultAgentPath(), freePort());
    QCOMPARE(net.agentProcess()->state(), QProcess::NotRunning);
    QVERIFY(!net.agentIsTerminated());
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // "--run-netlib PORT": an application that starts the agent on PORT and runs until it is killed.
  if (argc == 3 && QByteArray(argv[1]) == "--run-netlib") {
    Netlib net(QV_AGENT_PATH, QString::fromLatin1(argv[2]));
    return app.exec();
  }
  TestNetlib test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_netlib.moc"
