// SliceJob: one slicing job of the application, from the check of the plate to its outcome: the
// scene exported (Exportlib), sliced and sent by the agent (Netlib) or sliced here by quorvex-slice,
// its progress, Stop, and the whole result in words and numbers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>
#include <memory>

#include "studio/platemodel.h"
#include "studio/printerchoice.h"
#include "studio/printerinfo.h"

namespace qv::studio {

class SliceJob : public QObject {
  Q_OBJECT
  // The application's Netlib and Exportlib objects, and its plate.
  Q_PROPERTY(QObject* netlib READ netlib WRITE setNetlib NOTIFY wiringChanged)
  Q_PROPERTY(QObject* exporter READ exporter WRITE setExporter NOTIFY wiringChanged)
  Q_PROPERTY(qv::studio::PlateModel* plate READ plate WRITE setPlate NOTIFY wiringChanged)
  // The chosen printer's records, to look through a sent plate here when the agent does not say
  // what it found.
  Q_PROPERTY(qv::studio::PrinterInfo* printerInfo READ printerInfo WRITE setPrinterInfo NOTIFY wiringChanged)
  // The printer and resin chosen.
  Q_PROPERTY(qv::studio::PrinterChoice* choice READ choice WRITE setChoice NOTIFY wiringChanged)
  // A sent plate is being sliced here to tell its islands and traps.
  Q_PROPERTY(bool checking READ checking NOTIFY resultChanged)
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY phaseChanged)
  // What is happening, or how the last job ended, in words.
  Q_PROPERTY(QString text READ text NOTIFY progressChanged)
  Q_PROPERTY(int layer READ layer NOTIFY progressChanged)
  Q_PROPERTY(int layerCount READ layerCount NOTIFY progressChanged)
  // 0 … 1, or −1 while the share done is not known.
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  // The last job's result: see result().
  Q_PROPERTY(QVariantMap result READ result NOTIFY resultChanged)
  Q_PROPERTY(bool canSliceOffline READ canSliceOffline CONSTANT)

 public:
  enum Phase {
    Idle,
    Exporting,
    Preparing,  // the agent fetches the printer's settings
    Slicing,
    Packing,
    Uploading,
    Stopping,
    SlicingHere,  // quorvex-slice runs
    Sent,
    Sliced,  // sliced here into a plate or a printer's file
    Failed,
    Stopped,
  };
  Q_ENUM(Phase)

  explicit SliceJob(QObject* parent = nullptr);
  ~SliceJob() override;

  QObject* netlib() const { return netlib_; }
  void setNetlib(QObject* netlib);
  QObject* exporter() const { return exporter_; }
  void setExporter(QObject* exporter);
  PlateModel* plate() const { return plate_; }
  void setPlate(PlateModel* plate);
  PrinterInfo* printerInfo() const { return printerInfo_; }
  PrinterChoice* choice() const { return choice_; }
  void setChoice(PrinterChoice* choice);
  void setPrinterInfo(PrinterInfo* info);
  bool checking() const { return checker_ && checker_->state() != QProcess::NotRunning; }

  Phase phase() const { return phase_; }
  bool busy() const;
  QString text() const { return text_; }
  int layer() const { return layer_; }
  int layerCount() const { return layerCount_; }
  double progress() const;
  // {kind: "sent" | "sliced", name, printer, layers, resinMl, printSeconds, islandCount,
  //  islands: [{layer, regions, areaMm2}], trapCount, trapVolumeMm3, traps: [{fromLayer, toLayer,
  //  volumeMm3}], plate (the plate's URL when it is here), complete (the risk check saw every layer),
  //  findings (the other findings in words, with links), report (the print-risk report as given)}
  // — what is known; empty before the first job.
  QVariantMap result() const { return result_; }
  bool canSliceOffline() const;

  // Slices the plate and sends it to a printer. request: entities (the scene's mesh entities), or
  // models (one entity per model) with profiles (one identifier each) for an advanced plate;
  // printer {name, ip, port}; profile (identifier); name (the plate's name). The plate's problems
  // (PlateModel::sendProblems) refuse the job before anything is exported.
  Q_INVOKABLE bool send(const QVariantMap& request);
  // Slices the scene here with quorvex-slice into output (a folder or a .quorvex file). request:
  // entities, output, width, height (pixels), pixelUm, layerUm (0 or missing: the tool's defaults).
  Q_INVOKABLE bool sliceHere(const QVariantMap& request);
  // Slices the scene here into a printer's own file (output: a .goo, .sl1 or .sl1s file) for a
  // printer of the library (printerId), with that printer's display and default profile.
  Q_INVOKABLE bool exportForPrinter(const QVariantMap& request);
  // The printers of the library that quorvex-slice knows: {id, name, format (file ending)}.
  Q_INVOKABLE QVariantList printerLibrary();
  // The same for the plate as it is, with the printer and resin chosen: `entities` are the scene's
  // mesh entities, `each` one entity per model (for a resin per model).
  Q_INVOKABLE bool sendPlate(const QVariant& entities, const QVariantList& each);
  Q_INVOKABLE bool slicePlateHere(const QVariant& entities, const QUrl& output);
  Q_INVOKABLE bool exportPlateFor(const QVariant& entities, const QString& printerId, const QUrl& output);
  Q_INVOKABLE void stop();
  // The plate changed: the last job's words no longer describe it (its result stays).
  Q_INVOKABLE void forgetOutcome();

  static QString slicerPath();

 signals:
  void wiringChanged();
  void phaseChanged();
  void progressChanged();
  void resultChanged();
  // A job ended (sent, sliced, failed or stopped).
  void finished(bool ok);

 private slots:
  void netlibBusyChanged(bool busy);
  void netlibProgress();

 private:
  void setPhase(Phase phase, const QString& text = {});
  bool refuse(const QString& why);
  bool exportScene(const QVariantMap& request, QStringList* names);
  void finish(Phase phase, const QString& text);
  void readSlicerOutput();
  void slicedHere(int code, QProcess::ExitStatus status);
  // Runs quorvex-slice on the exported scene with `args` after the model, the output and the report.
  bool runSlicer(const QVariantMap& request, const QStringList& args);
  void takeResult(QVariantMap result);
  // The plate's hollowing as quorvex-slice's options ("--hollow", "lattice", "--hollow-wall", "40");
  // none when the profile decides.
  QStringList hollowArguments() const;
  // The plate's supports and drain holes as the agent's form fields ("supports", "supportDensity",
  // "elevationMm", "supportTipMm", "supportPoints", "drainHoles"); none when neither is asked for.
  QVariantMap supportFields() const;
  // The same as quorvex-slice's options; the user's points go into a file of `folder`.
  QStringList supportArguments(const QString& folder) const;
  // A request for the plate as it is, with the printer and resin chosen.
  QVariantMap plateRequest(const QVariant& entities) const;
  // Slices the plate just sent here, with the printer's own records, for the result the agent did
  // not give; false when it cannot (no records, no quorvex-slice, several models).
  // The archive the agent kept at `path` (its reply's "archive"), moved into the job's folder; empty
  // when there is none or it is not one the agent keeps.
  QString takeKeptArchive(const QString& path);
  bool checkSent(const QString& profileId);
  void checked(int code, QProcess::ExitStatus status);
  void stopChecking();
  // The plate record and print-risk report of a plate made here.
  QVariantMap resultOf(const QString& plate, const QString& report) const;

  QPointer<QObject> netlib_, exporter_;
  QPointer<PlateModel> plate_;
  QPointer<PrinterInfo> printerInfo_;
  QPointer<PrinterChoice> choice_;
  QProcess* checker_ = nullptr;
  std::unique_ptr<QTemporaryDir> checked_;  // the folder of the sent plate sliced here
  QString profileId_;
  Phase phase_ = Idle;
  QString text_;
  int layer_ = 0, layerCount_ = 0;
  QVariantMap result_;
  std::unique_ptr<QTemporaryDir> work_;  // the exported scene of the job out
  bool stopAsked_ = false;
  bool sending_ = false;  // a job of the agent is out
  QString plateName_, printerName_;
  QProcess* slicer_ = nullptr;
  QUrl output_;
  bool printerFile_ = false;  // the output is a printer's file, not a plate to look through
  QVariantList library_;
  QByteArray pending_;
  QString lastLine_;
};

// The result of a job from the plate record (plate.json) and the print-risk report (the JSON of
// quorvex-slice --report, or what the agent answers); either may be empty.
QVariantMap JobResult(const QVariantMap& plateRecord, const QVariantMap& risks);

}  // namespace qv::studio
