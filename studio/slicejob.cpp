/*
 * Carries one plate job at a time from the scene to a sent or sliced plate. exportScene writes STL
 * files into the temporary folder work_; then send hands them to the agent through Netlib, or
 * runSlicer starts quorvex-slice as a child process, and their signals move phase_ and the layer
 * counts on. finish drops work_, so JobResult has to gather the result from plate record and risk
 * report before it. A sent plate whose answer held no risks may be sliced once more by checkSent,
 * in a folder that then belongs to checked_.
 */
#include "studio/slicejob.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <map>

#include "studio/files.h"
#include "studio/platefile.h"
#include "studio/platemodel.h"

namespace qv::studio {

namespace {

// 64 MiB, 67108864 bytes: the most that resultOf reads of a report.
constexpr qint64 kMaxReport = qint64(64) << 20;

// A missing key, or a value that is no map, gives an empty map, so that nested lookups can go on
// without checks and end in zeros and empty lists.
QVariantMap valueOf(const QVariantMap& m, const char* key) {
  return m.value(QLatin1String(key)).toMap();
}

// A plate record's key without regard to case, as the plate files are read elsewhere.
QVariant recordValue(const QVariantMap& record, const char* key) {
  // The first match in key order wins. No match gives an invalid QVariant, by which JobResult
  // tells a key that is absent from one that holds 0.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key().compare(QLatin1String(key), Qt::CaseInsensitive) == 0) return it.value();
  }
  return {};
}

// The check's other findings, each in words with links to the layers where they start: weakly
// held regions, overhangs and suction cups sealed against the film.
QVariantList findings(const QVariantMap& risks) {
  QVariantList out;
  auto layers = [](const QVariantList& list) {
    QVariantList links;
    for (const QVariant& v : list) {
      // Only the links are capped, the count in the text is not: 200 regions read as 200 and carry
      // 60 links at most.
      if (links.size() >= 60) break;
      links << QVariantMap{{QStringLiteral("layer"), v.toInt()},
                           {QStringLiteral("text"), QString::number(v.toInt())}};
    }
    return links;
  };
  const QVariantMap weak = valueOf(risks, "weakly_held"), over = valueOf(risks, "overhangs"),
                    cups = valueOf(risks, "film_suction_cups");
  // A count of 0, or a report without this section, adds no entry, so an empty list means that
  // there is nothing to show.
  if (const int n = weak.value(QStringLiteral("count")).toInt(); n > 0)
    out << QVariantMap{
        {QStringLiteral("text"),
         QObject::tr("%n weakly held region(s), resting on little of the layer below:", nullptr, n)},
        {QStringLiteral("links"), layers(weak.value(QStringLiteral("layers")).toList())}};
  if (const int n = over.value(QStringLiteral("count")).toInt(); n > 0)
    out << QVariantMap{{QStringLiteral("text"),
                        QObject::tr("%n overhang(s) reaching far out past the layer below:", nullptr, n)},
                       {QStringLiteral("links"), layers(over.value(QStringLiteral("layers")).toList())}};
  if (const int n = cups.value(QStringLiteral("count")).toInt(); n > 0) {
    QVariantList links;
    for (const QVariant& v : cups.value(QStringLiteral("cups")).toList()) {
      if (links.size() >= 30) break;
      const QVariantMap c = v.toMap();
      // A cup spans layers: the link leads to its lowest one and the text names both ends, 12–40
      // for a cup from layer 12 to layer 40.
      links << QVariantMap{
          {QStringLiteral("layer"), c.value(QStringLiteral("lowest_layer")).toInt()},
          {QStringLiteral("text"), QStringLiteral("%1–%2")
                                       .arg(c.value(QStringLiteral("lowest_layer")).toInt())
                                       .arg(c.value(QStringLiteral("highest_layer")).toInt())}};
    }
    out << QVariantMap{
        {QStringLiteral("text"),
         QObject::tr(
             "%n suction cup(s) sealed against the film (%1 mm³): each peel pulls on them; vent them:",
             nullptr, n)
             .arg(QString::number(cups.value(QStringLiteral("volume_mm3")).toDouble(), 'f', 0))},
        {QStringLiteral("links"), links}};
  }
  return out;
}

}  // namespace

// Later sources overrule earlier ones: first the plate record, then the estimate inside the
// report, then the report itself. Most keys are set only when a source names them, so a reader
// must take an absent key as unknown and not as zero. Both maps may be empty.
QVariantMap JobResult(const QVariantMap& plateRecord, const QVariantMap& risks) {
  QVariantMap r;
  if (const QVariant v = recordValue(plateRecord, "LayersCount"); v.isValid())
    r[QStringLiteral("layers")] = v.toInt();
  if (const QVariant v = recordValue(plateRecord, "TotalSolidArea"); v.isValid())
    r[QStringLiteral("resinMl")] = v.toDouble();
  if (const double est = recordValue(plateRecord, "PrintEst").toDouble(); est > 0)
    r[QStringLiteral("printSeconds")] = est;
  // The print estimate, as quorvex-slice writes it beside the risks (and the agent, once it says).
  const QVariantMap estimate = valueOf(risks, "estimate");
  // The estimate replaces PrintEst: with a PrintEst of 3600 and a print_seconds of 4000 the result
  // holds 4000. A zero or missing estimate leaves the record's value.
  if (estimate.value(QStringLiteral("print_seconds")).toDouble() > 0)
    r[QStringLiteral("printSeconds")] = estimate.value(QStringLiteral("print_seconds")).toDouble();
  // Presence is tested here and not the value, so a cost of 0 is still passed on, with its
  // currency beside it.
  if (estimate.contains(QStringLiteral("cost"))) {
    r[QStringLiteral("cost")] = estimate.value(QStringLiteral("cost")).toDouble();
    r[QStringLiteral("currency")] = estimate.value(QStringLiteral("currency")).toString();
  }
  if (estimate.contains(QStringLiteral("resin_g")))
    r[QStringLiteral("resinGrams")] = estimate.value(QStringLiteral("resin_g")).toDouble();
  // The other way round from the print time: the record's figure wins, and the estimate only fills
  // the gap.
  if (!r.contains(QStringLiteral("resinMl")) && estimate.contains(QStringLiteral("resin_ml")))
    r[QStringLiteral("resinMl")] = estimate.value(QStringLiteral("resin_ml")).toDouble();
  if (!risks.isEmpty()) {
    if (risks.contains(QStringLiteral("layers")))
      r[QStringLiteral("layers")] = risks.value(QStringLiteral("layers")).toInt();
    // A report that says nothing about completeness counts as complete.
    r[QStringLiteral("complete")] = risks.value(QStringLiteral("complete"), true).toBool();
    // Islands by the layer they start at, the regions of a layer together.
    const QVariantMap islands = valueOf(risks, "islands");
    // Regions are summed per layer, and std::map keeps the layers ascending. Two regions on layer
    // 12 of 0.5 and 0.7 mm² and one on layer 30 of 1.0 mm² become {12: 2, 1.2} and {30: 1, 1.0}.
    std::map<int, std::pair<int, double>> byLayer;
    for (const QVariant& v : islands.value(QStringLiteral("regions")).toList()) {
      const QVariantMap region = v.toMap();
      auto& [regions, area] = byLayer[region.value(QStringLiteral("layer")).toInt()];
      ++regions;
      area += region.value(QStringLiteral("area_mm2")).toDouble();
    }
    // The layers list may name layers without a region entry. try_emplace adds those with 0
    // regions and leaves the sums made above alone; plain assignment would wipe them.
    for (const QVariant& v : islands.value(QStringLiteral("layers")).toList())
      byLayer.try_emplace(v.toInt(), 0, 0.0);
    QVariantList list;
    for (const auto& [layer, what] : byLayer) {
      // The map is ascending, so the cut keeps the 500 lowest layers.
      if (list.size() >= 500) break;
      list.append(QVariantMap{{QStringLiteral("layer"), layer},
                              {QStringLiteral("regions"), what.first},
                              {QStringLiteral("areaMm2"), what.second}});
    }
    r[QStringLiteral("islands")] = list;
    // The report's own count goes first, as the list is capped and holds one entry per layer. Only
    // without a count does the length of the list stand in for it.
    r[QStringLiteral("islandCount")] = islands.value(QStringLiteral("count"), list.size()).toInt();
    const QVariantMap traps = valueOf(risks, "resin_traps");
    QVariantList cavities;
    for (const QVariant& v : traps.value(QStringLiteral("cavities")).toList()) {
      if (cavities.size() >= 200) break;
      const QVariantMap c = v.toMap();
      cavities.append(
          QVariantMap{{QStringLiteral("fromLayer"), c.value(QStringLiteral("lowest_layer")).toInt()},
                      {QStringLiteral("toLayer"), c.value(QStringLiteral("highest_layer")).toInt()},
                      {QStringLiteral("volumeMm3"), c.value(QStringLiteral("volume_mm3")).toDouble()}});
    }
    r[QStringLiteral("traps")] = cavities;
    // As with the islands, the count can be larger than the capped list of cavities.
    r[QStringLiteral("trapCount")] = traps.value(QStringLiteral("count"), cavities.size()).toInt();
    r[QStringLiteral("trapVolumeMm3")] = traps.value(QStringLiteral("volume_mm3")).toDouble();
    r[QStringLiteral("findings")] = findings(risks);
    // The report itself, for the layer viewer: it reads the plate's layers as the check did and
    // marks what the check found on the layer shown.
    r[QStringLiteral("report")] = risks;
  } else {
    // Without a report the plate record still names the layers where islands start.
    QVariantList list;
    // The record gives layer numbers only, so regions is 0 here and areaMm2 is left out.
    for (const QVariant& v : recordValue(plateRecord, "OverHangs").toList()) {
      if (list.size() >= 500) break;
      list.append(QVariantMap{{QStringLiteral("layer"), v.toInt()}, {QStringLiteral("regions"), 0}});
    }
    // The keys are set only when the record has the entry: an empty list then says that no islands
    // were found, while a result without the key says that nothing is known.
    if (recordValue(plateRecord, "OverHangs").isValid()) {
      r[QStringLiteral("islands")] = list;
      r[QStringLiteral("islandCount")] = list.size();
    }
  }
  return r;
}

SliceJob::SliceJob(QObject* parent) : QObject(parent) {}

// Both processes are ended here, while the members still exist. As a child object slicer_ would
// otherwise go in QObject's destructor, after work_ and the files in it are gone. The wait is at
// most 5 seconds for each.
SliceJob::~SliceJob() {
  stopChecking();
  if (slicer_ && slicer_->state() != QProcess::NotRunning) {
    slicer_->kill();
    slicer_->waitForFinished(5000);
  }
}

void SliceJob::setPrinterInfo(PrinterInfo* info) {
  if (info == printerInfo_) return;
  printerInfo_ = info;
  emit wiringChanged();
}

void SliceJob::setChoice(PrinterChoice* choice) {
  if (choice == choice_) return;
  choice_ = choice;
  emit wiringChanged();
}

// Builds the part of a request that sending, slicing here and exporting share. What is unknown is
// left out rather than set to zero; send, sliceHere and runSlicer read the gaps as missing and
// refuse or drop the option.
QVariantMap SliceJob::plateRequest(const QVariant& entities) const {
  QVariantMap r{{QStringLiteral("entities"), entities}};
  if (plate_) r[QStringLiteral("name")] = plate_->name();
  if (choice_) {
    r[QStringLiteral("printer")] = choice_->printer();
    const QVariant id = choice_->profile().value(QStringLiteral("ProfileID"));
    if (id.isValid()) r[QStringLiteral("profile")] = id.toString();
    const double depth = choice_->profile().value(QStringLiteral("Depth")).toDouble();
    if (depth > 0) r[QStringLiteral("layerUm")] = depth;
  }
  // The sizes count only while ready() is true, since PrinterInfo keeps the old ones after a
  // failed read.
  if (printerInfo_ && printerInfo_->ready()) {
    r[QStringLiteral("width")] = printerInfo_->displayWidth();
    r[QStringLiteral("height")] = printerInfo_->displayHeight();
    r[QStringLiteral("pixelUm")] = printerInfo_->pixelWidthUm();
  }
  return r;
}

// The per-model form needs the perModel setting, more than one model, a printer with profiles and
// exactly one entity in each for every plate entry. If one of these fails, the plate goes out
// whole with the one chosen profile.
bool SliceJob::sendPlate(const QVariant& entities, const QVariantList& each) {
  QVariantMap r = plateRequest(entities);
  // A resin per model: one advanced plate of the models, each with the profile chosen for it.
  const QVariantList profiles = choice_ ? choice_->profiles() : QVariantList();
  if (plate_ && plate_->settings().value(QStringLiteral("perModel")).toBool() && plate_->count() > 1 &&
      !profiles.isEmpty() && each.size() == plate_->count()) {
    QVariantList ids;
    for (int i = 0; i < plate_->count(); ++i) {
      // The stored index may come from another printer's longer list, so it is clamped: with 3
      // profiles, 5 becomes 2 and -1 becomes 0. Without the clamp profiles[k] could reach past the
      // list.
      const int k = std::clamp(plate_->entry(i).value(QStringLiteral("profileIndex")).toInt(), 0,
                               int(profiles.size()) - 1);
      ids << profiles[k].toMap().value(QStringLiteral("ProfileID")).toString();
    }
    // models and profiles run in parallel: entry i of one belongs to entry i of the other, and
    // exportScene names the files in the same order.
    r[QStringLiteral("models")] = each;
    r[QStringLiteral("profiles")] = ids;
  }
  return send(r);
}

bool SliceJob::slicePlateHere(const QVariant& entities, const QUrl& output) {
  QVariantMap r = plateRequest(entities);
  r[QStringLiteral("output")] = output;
  return sliceHere(r);
}

// The request still carries the display of the chosen printer, but exportForPrinter passes on only
// the id, so the library's entry decides the size.
bool SliceJob::exportPlateFor(const QVariant& entities, const QString& printerId, const QUrl& output) {
  QVariantMap r = plateRequest(entities);
  r[QStringLiteral("output")] = output;
  r[QStringLiteral("printerId")] = printerId;
  return exportForPrinter(r);
}

// Drops a running check without a result. Callers reset checked_ after this and not before, so
// that the process has ended before its folder is deleted.
void SliceJob::stopChecking() {
  if (!checker_) return;
  // Disconnected first, because the kill below makes the process emit finished, and checked would
  // then write the outcome of an abandoned check into the result.
  disconnect(checker_, nullptr, this, nullptr);
  if (checker_->state() != QProcess::NotRunning) {
    checker_->kill();
    checker_->waitForFinished(5000);
  }
  delete checker_;
  checker_ = nullptr;
}

void SliceJob::setNetlib(QObject* netlib) {
  if (netlib == netlib_) return;
  // A replaced Netlib may still be working; its late signals must not move this job.
  if (netlib_) disconnect(netlib_, nullptr, this, nullptr);
  netlib_ = netlib;
  if (netlib) {
    // The end is taken once Netlib has set every property of it.
    connect(netlib, SIGNAL(slicingInProgressChanged(bool)), this, SLOT(netlibBusyChanged(bool)),
            Qt::QueuedConnection);
    // Whichever of the three changes, netlibProgress reads them all again, so their order does not
    // matter.
    connect(netlib, SIGNAL(layerIDChanged(QString)), this, SLOT(netlibProgress()));
    connect(netlib, SIGNAL(layerCountChanged(QString)), this, SLOT(netlibProgress()));
    connect(netlib, SIGNAL(jobStateChanged(QString)), this, SLOT(netlibProgress()));
  }
  emit wiringChanged();
}

void SliceJob::setExporter(QObject* exporter) {
  if (exporter == exporter_) return;
  exporter_ = exporter;
  emit wiringChanged();
}

void SliceJob::setPlate(PlateModel* plate) {
  if (plate == plate_) return;
  if (plate_) disconnect(plate_, nullptr, this, nullptr);
  plate_ = plate;
  // An edit makes the last outcome stale: the phase goes back to Idle, unless a job is running.
  if (plate) connect(plate, &PlateModel::edited, this, &SliceJob::forgetOutcome);
  emit wiringChanged();
}

// Relies on the order of the Phase enum: the values from Exporting to SlicingHere have to be
// exactly the working phases. A phase added in between counts as busy and blocks new jobs.
bool SliceJob::busy() const {
  return phase_ >= Exporting && phase_ <= SlicingHere;
}

// A fraction from 0 to 1, or -1 when there is no measure. A progressbarVal of 45 gives 0.45 and
// layer 30 of 120 gives 0.25. Slicing without a layer count yet gives -1, which also keeps the
// division from zero.
double SliceJob::progress() const {
  if (phase_ == Exporting && exporter_) return exporter_->property("progressbarVal").toDouble() / 100.0;
  if ((phase_ == Slicing || phase_ == SlicingHere) && layerCount_ > 0) return double(layer_) / layerCount_;
  if (phase_ == Packing || phase_ == Uploading) return 1;
  return -1;
}

// The one place where phase_ changes. phaseChanged comes only with a new phase, progressChanged
// with each call, since the layer and the text move on within a phase.
void SliceJob::setPhase(Phase phase, const QString& text) {
  const bool changed = phase != phase_;
  phase_ = phase;
  text_ = text;
  if (changed) emit phaseChanged();
  emit progressChanged();
}

// Ends the job as Failed and returns false, so that a caller can leave with the reason in one
// statement.
bool SliceJob::refuse(const QString& why) {
  finish(Failed, why);
  return false;
}

// Only a finished job has an outcome to forget. The result itself stays, since just the phase and
// its text are reset.
void SliceJob::forgetOutcome() {
  if (busy() || phase_ == Idle) return;
  setPhase(Idle);
}

QString SliceJob::slicerPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvex-slice");
}

bool SliceJob::canSliceOffline() const {
  return QFileInfo(slicerPath()).isExecutable();
}

// Writes the scene into a fresh folder and adds the file names to names, in the order of the
// models. When it returns false, finish has already been called with the reason, so the caller
// only has to leave.
bool SliceJob::exportScene(const QVariantMap& request, QStringList* names) {
  work_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quorvex-studio-XXXXXX"));
  if (!work_->isValid()) return refuse(tr("No temporary folder could be made: %1").arg(work_->errorString()));
  if (!exporter_) return refuse(tr("The scene cannot be exported (no exporter)."));
  const QUrl folder = QUrl::fromLocalFile(work_->path());
  setPhase(Exporting, tr("Exporting the scene…"));
  const QVariantList models = request.value(QStringLiteral("models")).toList();
  QList<QPair<QString, QVariant>> files;
  // One file for the whole scene, or model-1.stl, model-2.stl and so on for a resin per model.
  // checkSent looks for scene.stl to tell the two apart.
  if (models.isEmpty()) {
    files.append({QStringLiteral("scene.stl"), request.value(QStringLiteral("entities"))});
  } else {
    for (int i = 0; i < models.size(); ++i)
      files.append({QStringLiteral("model-%1.stl").arg(i + 1), models[i]});
  }
  for (const auto& [name, entities] : files) {
    // Stays false when the exporter has no matching exportStl, so a call that cannot be made
    // counts as a failed export.
    bool ok = false;
    // Exportlib lets events through while it writes: Stop can come meanwhile.
    QMetaObject::invokeMethod(exporter_, "exportStl", Q_RETURN_ARG(bool, ok), Q_ARG(QUrl, folder),
                              Q_ARG(QString, name), Q_ARG(QVariant, entities));
    // Looked at before ok, so that an export which fails because it was cancelled ends as Stopped
    // and not as Failed.
    if (stopAsked_) {
      finish(Stopped, tr("Stopped while the scene was exported; nothing was sent."));
      return false;
    }
    if (!ok) return refuse(tr("The scene could not be exported into %1.").arg(work_->path()));
    *names << name;
  }
  return true;
}

// True means that the agent took the request; the outcome follows later through finished. The
// checks that need no files come before exportScene, so a refused plate is not exported first.
bool SliceJob::send(const QVariantMap& request) {
  if (busy()) return false;
  stopChecking();
  // The folder of the last sent plate goes here, and with it the archive that the previous result
  // may still point to.
  checked_.reset();
  // A stop left over from the last job would end the new one right after its first exported file.
  stopAsked_ = false;
  layer_ = layerCount_ = 0;
  if (!plate_ || !netlib_) return refuse(tr("There is no plate or no slicing agent."));
  // One message for all problems: with 3 of them it quotes the first and says that there are 2
  // more.
  if (const QStringList problems = plate_->sendProblems(); !problems.isEmpty())
    return refuse(problems.size() == 1
                      ? tr("Not sent: %1").arg(problems.first())
                      : tr("Not sent: %1 (and %n more problem(s))", nullptr, int(problems.size() - 1))
                            .arg(problems.first()));
  const QVariantMap printer = request.value(QStringLiteral("printer")).toMap();
  const QString ip = printer.value(QStringLiteral("ip")).toString(),
                port = printer.value(QStringLiteral("port")).toString();
  if (ip.isEmpty() || port.isEmpty()) return refuse(tr("Not sent: choose a printer first."));
  // A plate with a resin per model carries its ids in profiles, so the single profile may be
  // missing then.
  if (request.value(QStringLiteral("profile")).toString().isEmpty() &&
      !request.contains(QStringLiteral("models")))
    return refuse(tr("Not sent: the printer lists no resin profile to slice with."));
  // Kept in members, because netlibBusyChanged needs them when the agent has finished and the
  // request is long gone.
  printerName_ = printer.value(QStringLiteral("name")).toString();
  plateName_ = request.value(QStringLiteral("name")).toString();
  profileId_ = request.value(QStringLiteral("profile")).toString();
  QStringList names;
  if (!exportScene(request, &names)) return false;
  // The plate prints where it is laid out: the scene's origin is the plate's centre.
  netlib_->setProperty("keepPositions", true);
  // The agent's form fields for the same settings quorvex-slice takes as options.
  QVariantMap fields;
  const QStringList hollow = hollowArguments();
  // hollowArguments gives pairs of option and value, and this loop relies on it: an option without
  // a value would shift all that follow. --hollow-wall with 2 becomes the field hollow_wall = 2.
  for (int i = 0; i + 1 < hollow.size(); i += 2)
    fields[hollow[i].mid(2).replace(QLatin1Char('-'), QLatin1Char('_'))] = hollow[i + 1];
  const QVariantMap supports = supportFields();
  for (auto it = supports.begin(); it != supports.end(); ++it) fields[it.key()] = it.value();
  // The agent keeps the archive it sent, so that the layer viewer can open the plate at its findings.
  fields[QStringLiteral("keep")] = QStringLiteral("1");
  netlib_->setProperty("sliceFields", fields);
  const QUrl folder = QUrl::fromLocalFile(work_->path());
  bool ok = false;
  // Several files go with one profile id each. Both methods are looked up by name and argument
  // types at run time, so a mismatch shows only as ok staying false.
  if (names.size() > 1) {
    QList<QString> ids;
    for (const QVariant& v : request.value(QStringLiteral("profiles")).toList()) ids << v.toString();
    QMetaObject::invokeMethod(netlib_, "mutliItemSlice", Q_RETURN_ARG(bool, ok), Q_ARG(QUrl, folder),
                              Q_ARG(QList<QString>, names), Q_ARG(QString, ip), Q_ARG(QString, port),
                              Q_ARG(QList<QString>, ids), Q_ARG(QString, plateName_));
  } else {
    QMetaObject::invokeMethod(netlib_, "agentSlice", Q_RETURN_ARG(bool, ok), Q_ARG(QUrl, folder),
                              Q_ARG(QString, names.first()), Q_ARG(QString, ip), Q_ARG(QString, port),
                              Q_ARG(QString, request.value(QStringLiteral("profile")).toString()),
                              Q_ARG(QString, plateName_));
  }
  if (!ok) {
    QString why;
    QMetaObject::invokeMethod(netlib_, "lastError", Q_RETURN_ARG(QString, why));
    return refuse(tr("Not sent: %1").arg(why.isEmpty() ? tr("the slicing request could not be made") : why));
  }
  // Until this is set, netlibProgress and netlibBusyChanged ignore Netlib. It comes after the call
  // has succeeded, so a refused request cannot be finished a second time.
  sending_ = true;
  setPhase(Preparing, tr("Preparing the slice…"));
  return true;
}

void SliceJob::netlibProgress() {
  // Layers can still arrive after a stop was asked for; they must not turn Stopping back into
  // Slicing.
  if (!sending_ || !netlib_ || phase_ == Stopping) return;
  const QString id = netlib_->property("layerID").toString();
  const QString state = netlib_->property("jobState").toString();
  layer_ = id.toInt();
  layerCount_ = netlib_->property("layerCount").toString().toInt();
  // The agent's word on the job; an agent that does not report it is slicing once layers come.
  Phase next = phase_;
  if (state == QLatin1String("preparing"))
    next = Preparing;
  else if (state == QLatin1String("slicing") || (state.isEmpty() && !id.isEmpty() && layer_ > 0))
    next = Slicing;
  else if (state == QLatin1String("packing"))
    next = Packing;
  else if (state == QLatin1String("uploading"))
    next = Uploading;
  // A state that is not known here keeps both the phase and its text.
  const QString text = next == Preparing   ? tr("Preparing the slice…")
                       : next == Slicing   ? tr("Slicing layer %1 of %2…").arg(layer_).arg(layerCount_)
                       : next == Packing   ? tr("Packing the plate…")
                       : next == Uploading ? tr("Sending the plate to %1…").arg(printerName_)
                                           : text_;
  setPhase(next, text);
}

void SliceJob::netlibBusyChanged(bool busy) {
  // Only the change to not busy ends a job, and only one that send started.
  if (busy || !sending_ || !netlib_) return;
  // Cleared at once, so that a repeated signal cannot take the same end twice.
  sending_ = false;
  const bool done = netlib_->property("slicingDone").toBool();
  bool tooLate = false;
  QString why;
  QVariantMap answer;
  // Each query leaves its default when Netlib has no such method: not too late, no reason, an
  // empty answer.
  QMetaObject::invokeMethod(netlib_, "stoppedTooLate", Q_RETURN_ARG(bool, tooLate));
  QMetaObject::invokeMethod(netlib_, "lastError", Q_RETURN_ARG(QString, why));
  QMetaObject::invokeMethod(netlib_, "lastResult", Q_RETURN_ARG(QVariantMap, answer));
  const QString printer = printerName_.isEmpty() ? tr("the printer") : printerName_;
  // Asked before stopAsked_: a stop that came after the plate had gone out still ends as Sent,
  // since the printer holds the plate.
  if (done) {
    QVariantMap result = JobResult(valueOf(answer, "plate"), valueOf(answer, "risks"));
    // The last layer count seen while slicing fills in when neither record nor report names one.
    if (!result.contains(QStringLiteral("layers")) && layerCount_ > 0)
      result[QStringLiteral("layers")] = layerCount_;
    result[QStringLiteral("kind")] = QStringLiteral("sent");
    result[QStringLiteral("name")] = plateName_;
    result[QStringLiteral("printer")] = printer;
    // This comes before checkSent, as both want the folder work_. When an archive is taken, the
    // folder moves to checked_ with it, and checkSent then finds none and returns false.
    const QString kept = takeKeptArchive(answer.value(QStringLiteral("archive")).toString());
    if (!kept.isEmpty()) result[QStringLiteral("plate")] = QUrl::fromLocalFile(kept);
    // What the agent did not say of the plate is found by slicing it here as it was sent.
    const bool check = !answer.contains(QStringLiteral("risks")) && checkSent(profileId_);
    result[QStringLiteral("checking")] = check;
    takeResult(result);
    const QString text =
        tooLate ? tr("The plate “%1” had already been sent to %2 when Stop came.").arg(plateName_, printer)
                : tr("Sent “%1” to %2.").arg(plateName_, printer);
    if (check) {
      setPhase(Sent, text);  // the exported scene stays for the check
      emit finished(true);
    } else {
      finish(Sent, text);
    }
    return;
  }
  if (stopAsked_) {
    finish(Stopped, tr("Slicing was stopped; nothing was sent to %1.").arg(printer));
    return;
  }
  finish(Failed, tr("Slicing failed: %1").arg(why.isEmpty() ? tr("the agent gave no reason") : why));
}

void SliceJob::finish(Phase phase, const QString& text) {
  // Deletes the exported files. What a result still needs has to be read, or its folder moved to
  // checked_, before finish is called.
  work_.reset();
  setPhase(phase, text);
  // Emitted last, so that a listener already sees the final phase and text.
  emit finished(phase == Sent || phase == Sliced);
}

void SliceJob::takeResult(QVariantMap result) {
  result_ = std::move(result);
  emit resultChanged();
}

// Only asks for the stop; the job ends later where its work ends: in exportScene, slicedHere or
// netlibBusyChanged. These read stopAsked_ to tell a stop from a failure.
void SliceJob::stop() {
  if (!busy()) return;
  stopAsked_ = true;
  // The export is running further up the call stack and lets events through. The phase stays
  // Exporting until exportScene gets control back and finishes the job.
  if (phase_ == Exporting && exporter_) {
    exporter_->setProperty("exportCanceled", true);
    return;
  }
  if (phase_ == SlicingHere && slicer_) {
    // terminate asks the process to end, and slicedHere takes that end like any other.
    slicer_->terminate();
    setPhase(Stopping, tr("Stopping…"));
    return;
  }
  if (netlib_) {
    bool stopping = false;
    QMetaObject::invokeMethod(netlib_, "stopSlicing", Q_RETURN_ARG(bool, stopping));
    setPhase(Stopping, tr("Stopping…"));
  }
}

bool SliceJob::sliceHere(const QVariantMap& request) {
  QStringList args;
  // Only values above zero become options, so a size that plateRequest left out is not passed as
  // 0. Up to 10 significant digits are kept: 18.5 stays 18.5.
  auto number = [&](const char* key, const char* flag) {
    const double v = request.value(QLatin1String(key)).toDouble();
    if (v > 0) args << QLatin1String(flag) << QString::number(v, 'g', 10);
  };
  number("width", "--width");
  number("height", "--height");
  number("pixelUm", "--pixel-um");
  number("layerUm", "--layer-um");
  // Tells slicedHere that the output is a plate it can open and read a record from;
  // exportForPrinter sets the opposite.
  printerFile_ = false;
  return runSlicer(request, args);
}

bool SliceJob::exportForPrinter(const QVariantMap& request) {
  const QString id = request.value(QStringLiteral("printerId")).toString();
  // 1 to 81 characters, with a lower-case letter or a digit first. The id becomes an argument of
  // its own, and one that started with a dash, such as -o, could be read as an option.
  static const QRegularExpression plain(QStringLiteral("^[a-z0-9][a-z0-9._-]{0,80}$"));
  if (!plain.match(id).hasMatch()) return refuse(tr("Not exported: choose a printer of the library."));
  printerFile_ = true;
  return runSlicer(request, {QStringLiteral("--printer"), id});
}

// Asks the slicer once and keeps the answer. An empty list is not kept as an answer, so the next
// call asks again. The call blocks until the slicer ends, for up to 20 seconds.
QVariantList SliceJob::printerLibrary() {
  if (!library_.isEmpty() || !canSliceOffline()) return library_;
  QProcess list;
  list.start(slicerPath(), {QStringLiteral("--printers")});
  if (!list.waitForFinished(20000) || list.exitCode() != 0) return {};
  // "ID  name  format  W x H  X x Y um, H mm high", one printer a line.
  static const QRegularExpression line(
      QStringLiteral("^(\\S+)\\s{2,}(.+?)\\s{2,}(goo|sl1s|sl1|quorvex)\\s+(.*)$"));
  // At most 65536 bytes are looked at, and lines of another form are skipped. Columns are parted
  // by two or more spaces, so a name may hold single ones.
  for (const QByteArray& l : list.readAllStandardOutput().left(1 << 16).split('\n')) {
    const auto m = line.match(QString::fromUtf8(l).trimmed());
    if (!m.hasMatch()) continue;
    library_.append(QVariantMap{{QStringLiteral("id"), m.captured(1)},
                                {QStringLiteral("name"), m.captured(2)},
                                {QStringLiteral("format"), m.captured(3)},
                                {QStringLiteral("display"), m.captured(4)}});
  }
  return library_;
}

// The common part of sliceHere and exportForPrinter, which differ only in the options in more and
// in printerFile_. True means that the process was asked to start; the outcome comes through
// finished.
bool SliceJob::runSlicer(const QVariantMap& request, const QStringList& more) {
  if (busy()) return false;
  stopChecking();
  checked_.reset();
  stopAsked_ = false;
  layer_ = layerCount_ = 0;
  if (!canSliceOffline()) return refuse(tr("quorvex-slice is not beside the application."));
  if (!plate_) return refuse(tr("There is no plate."));
  QStringList problems = plate_->sendProblems();
  if (!problems.isEmpty()) return refuse(tr("Not sliced: %1").arg(problems.first()));
  output_ = request.value(QStringLiteral("output")).toUrl();
  // An absent output gives an empty URL, which is not a local file and is refused here too.
  if (!output_.isLocalFile()) return refuse(tr("Not sliced: choose where the plate goes."));
  plateName_ = request.value(QStringLiteral("name")).toString();
  QVariantMap sceneOnly = request;
  // Without models exportScene writes the single scene.stl, the one input that is passed on below.
  sceneOnly.remove(QStringLiteral("models"));
  QStringList names;
  if (!exportScene(sceneOnly, &names)) return false;
  // Arguments go to the program as a list: no shell sees the paths. The plate prints where it is laid
  // out, as a sent one does: the scene's origin is the display's centre.
  QStringList args{QDir(work_->path()).filePath(names.first()),
                   QStringLiteral("-o"),
                   output_.toLocalFile(),
                   QStringLiteral("--report"),
                   QDir(work_->path()).filePath(QStringLiteral("report.json")),
                   QStringLiteral("--keep-position")};
  args << more;
  args << hollowArguments() << supportArguments(work_->path());
  delete slicer_;
  slicer_ = new QProcess(this);
  // Error messages arrive in the same stream as the progress, so the last line can serve
  // slicedHere as the reason for a failure.
  slicer_->setProcessChannelMode(QProcess::MergedChannels);
  pending_.clear();
  lastLine_.clear();
  connect(slicer_, &QProcess::readyRead, this, &SliceJob::readSlicerOutput);
  connect(slicer_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &SliceJob::slicedHere);
  // A process that fails to start emits no finished signal, so the job has to be ended here. After
  // a crash finished does come, and slicedHere handles it; ending the job here as well would
  // report it twice.
  connect(slicer_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart)
      finish(Failed, tr("quorvex-slice could not be started: %1").arg(slicer_->errorString()));
  });
  // Set before the start, since readSlicerOutput takes progress only in this phase.
  setPhase(SlicingHere, tr("Slicing here…"));
  slicer_->start(slicerPath(), args);
  return true;
}

// Gives option and value pairs, which send relies on. An unknown or empty setting gives no options
// at all, while none is passed on as such. A shell with a wall of 2 gives --hollow shell
// --hollow-wall 2.
QStringList SliceJob::hollowArguments() const {
  const QVariantMap settings = plate_ ? plate_->settings() : QVariantMap();
  const QString hollow = settings.value(QStringLiteral("hollow")).toString();
  if (hollow != QLatin1String("none") && hollow != QLatin1String("lattice") &&
      hollow != QLatin1String("shell"))
    return {};
  QStringList args{QStringLiteral("--hollow"), hollow};
  if (hollow != QLatin1String("none"))
    args << QStringLiteral("--hollow-wall")
         << QString::number(settings.value(QStringLiteral("hollowWall")).toInt());
  return args;
}

// The support settings under the agent's field names. supportArguments turns the same map into
// options, so a sent plate and one sliced here follow the same settings.
QVariantMap SliceJob::supportFields() const {
  const QVariantMap settings = plate_ ? plate_->settings() : QVariantMap();
  QVariantMap fields;
  const QLocale c = QLocale::c();
  if (settings.value(QStringLiteral("supports")).toBool()) {
    fields[QStringLiteral("supports")] = QStringLiteral("1");
    // Written in the C locale, so that 0.4 does not become 0,4 where the user's language has a
    // decimal comma.
    for (const char* key : {"supportDensity", "elevationMm", "supportTipMm"})
      fields[QLatin1String(key)] = c.toString(settings.value(QLatin1String(key)).toDouble(), 'g', 10);
    // plate_ is not null here: without a plate the settings are empty and supports is false.
    const QByteArray points = plate_->supportPointsJson();
    if (!points.isEmpty()) fields[QStringLiteral("supportPoints")] = QString::fromUtf8(points);
  }
  if (settings.value(QStringLiteral("drainHoles")).toBool())
    fields[QStringLiteral("drainHoles")] = QStringLiteral("1");
  return fields;
}

// Besides giving the options it writes the support points into folder, which therefore has to last
// as long as the process that reads them.
QStringList SliceJob::supportArguments(const QString& folder) const {
  const QVariantMap fields = supportFields();
  QStringList args;
  if (fields.contains(QStringLiteral("supports"))) {
    args << QStringLiteral("--supports") << QStringLiteral("--support-density")
         << fields.value(QStringLiteral("supportDensity")).toString() << QStringLiteral("--elevation-mm")
         << fields.value(QStringLiteral("elevationMm")).toString() << QStringLiteral("--support-tip-mm")
         << fields.value(QStringLiteral("supportTipMm")).toString();
    if (fields.contains(QStringLiteral("supportPoints"))) {
      const QString path = QDir(folder).filePath(QStringLiteral("support-points.json"));
      QFile f(path);
      const QByteArray bytes = fields.value(QStringLiteral("supportPoints")).toString().toUtf8();
      // A list that cannot be written is not silently replaced by found points: the slicer says so.
      if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
      args << QStringLiteral("--support-points") << path;
    }
  }
  // Stands outside the block above, because drain holes do not depend on supports.
  if (fields.contains(QStringLiteral("drainHoles"))) args << QStringLiteral("--drain-holes");
  return args;
}

QString SliceJob::takeKeptArchive(const QString& path) {
  if (path.isEmpty() || !work_) return {};
  // Only an archive that the agent kept in this user's private temporary folder is taken: a file of
  // ours named kept-….quorvex in a folder of ours named quorvex-<uid> (a program answering on the
  // agent's port could name any file).
  const QFileInfo file(path);
  const QFileInfo folder(file.absolutePath());
  // The effective user id is both the owner asked for and part of the folder's name: for 1000 the
  // folder has to be quorvex-1000.
  const uint uid = ::geteuid();
  if (!file.isAbsolute() || file.isSymLink() || !file.isFile() || file.ownerId() != uid ||
      !file.fileName().startsWith(QLatin1String("kept-")) ||
      !file.fileName().endsWith(QLatin1String(".quorvex")) || folder.isSymLink() || !folder.isDir() ||
      folder.ownerId() != uid || folder.fileName() != QStringLiteral("quorvex-%1").arg(uid))
    return {};
  // It moves into the job's own folder, which goes with the result.
  const QString into = QDir(work_->path()).filePath(QStringLiteral("sent.quorvex"));
  if (!QFile::rename(path, into)) {
    // An archive that cannot be moved is removed, so that it does not stay behind; the result then
    // has no plate to open.
    QFile::remove(path);
    return {};
  }
  // work_ is empty from here on, so the reset in finish no longer deletes the folder. It lasts
  // until the next job resets checked_.
  checked_ = std::move(work_);
  return into;
}

// Slices the exported scene again with the printer's own settings to get the findings. False means
// that no check was started; work_ then stays with the caller.
bool SliceJob::checkSent(const QString& profileId) {
  if (!printerInfo_ || printerInfo_->machineJson().isEmpty() || !canSliceOffline() || !work_) return false;
  const QDir dir(work_->path());
  if (!QFileInfo(dir.filePath(QStringLiteral("scene.stl"))).isFile()) return false;  // an advanced plate
  auto write = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir.filePath(QLatin1String(name)));
    // A short write counts as a failure, so the slicer does not get a cut file.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  };
  QStringList args{dir.filePath(QStringLiteral("scene.stl")),
                   QStringLiteral("-o"),
                   dir.filePath(QStringLiteral("sent.quorvex")),
                   QStringLiteral("--report"),
                   dir.filePath(QStringLiteral("report.json")),
                   QStringLiteral("--quiet"),
                   QStringLiteral("--keep-position"),  // where the agent put it
                   QStringLiteral("--machine"),
                   dir.filePath(QStringLiteral("machine.json"))};
  // The machine record is required, the profiles are not: without them, or with an id that is not
  // a whole number, the check runs without a profile.
  if (!write("machine.json", printerInfo_->machineJson())) return false;
  bool numeric = false;
  profileId.toLongLong(&numeric);
  if (!printerInfo_->profilesJson().isEmpty() && numeric &&
      write("profiles.json", printerInfo_->profilesJson()))
    args << QStringLiteral("--profiles") << dir.filePath(QStringLiteral("profiles.json"))
         << QStringLiteral("--profile-id") << profileId;
  args << hollowArguments() << supportArguments(dir.path());
  // The folder changes hands before the process starts, so that finish cannot delete the files
  // being read. dir holds only the path and stays usable.
  checked_ = std::move(work_);
  checker_ = new QProcess(this);
  checker_->setProcessChannelMode(QProcess::MergedChannels);
  connect(checker_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &SliceJob::checked);
  connect(checker_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    // No finished signal follows a failed start, so checked is called by hand; otherwise the
    // result would stay marked as checking.
    if (e == QProcess::FailedToStart) checked(-1, QProcess::CrashExit);
  });
  checker_->start(slicerPath(), args);
  return true;
}

void SliceJob::checked(int code, QProcess::ExitStatus status) {
  if (!checker_ || !checked_) return;
  // Only the end of the output is needed, for the last line that explains a failure.
  const QByteArray said = checker_->readAll().right(4096);
  // This runs inside a signal of the process, so it is deleted later and not here. checker_ is
  // cleared before resultChanged goes out, so a job started by a listener does not find it in
  // stopChecking.
  checker_->deleteLater();
  checker_ = nullptr;
  QVariantMap result = result_;
  result[QStringLiteral("checking")] = false;
  const QDir dir(checked_->path());
  if (status == QProcess::NormalExit && code == 0) {
    const QVariantMap found =
        resultOf(dir.filePath(QStringLiteral("sent.quorvex")), dir.filePath(QStringLiteral("report.json")));
    // Findings are laid over the result of the sent plate; name, printer and kind stay, as
    // JobResult sets none of them.
    for (auto it = found.begin(); it != found.end(); ++it) {
      // The agent's layer count stays: it is the plate the printer holds.
      if (it.key() != QLatin1String("layers") || !result.contains(it.key()))
        result.insert(it.key(), it.value());
    }
    result[QStringLiteral("plate")] = QUrl::fromLocalFile(dir.filePath(QStringLiteral("sent.quorvex")));
    result[QStringLiteral("checkedHere")] = true;
  } else {
    const QStringList lines = QString::fromUtf8(said).trimmed().split(QLatin1Char('\n'));
    // A failed check only adds its reason. The phase stays Sent, since the plate is on the printer
    // either way.
    result[QStringLiteral("checkError")] = lines.isEmpty() ? QString() : lines.last();
  }
  takeResult(result);
}

// Reads what there is: an empty plate path, a file that does not open or broken JSON leaves an
// empty map, which JobResult accepts. So a missing report costs the findings but does not fail the
// job.
QVariantMap SliceJob::resultOf(const QString& plate, const QString& report) const {
  QString error;
  QVariantMap record;
  if (auto source = plate.isEmpty() ? nullptr : PlateSource::open(plate, &error))
    record = QJsonDocument::fromJson(
                 source->read(QStringLiteral("plate.json"), PlateFile::kMaxRecordBytes, &error))
                 .object()
                 .toVariantMap();
  const QVariantMap risks =
      QJsonDocument::fromJson(ReadRegularFile(report, kMaxReport, &error)).object().toVariantMap();
  return JobResult(record, risks);
}

void SliceJob::readSlicerOutput() {
  if (!slicer_) return;
  // Output comes in pieces that may end in the middle of a number. With 12/3 now and 40 next,
  // parsing at once would show layer 12 of 3; the rest waits in pending_ for its line end.
  pending_ += slicer_->readAll();
  // Bars are redrawn with carriage returns; plain lines end with line ends. Both end a record.
  static const QRegularExpression progress(QStringLiteral("(\\d+)\\s*/\\s*(\\d+)"));
  int end;
  while ((end = pending_.indexOf('\n')) >= 0 || (end = pending_.indexOf('\r')) >= 0) {
    const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
    pending_.remove(0, end + 1);
    if (line.isEmpty()) continue;
    // Kept for slicedHere, which shows the last line as the reason when the slicer fails.
    lastLine_ = line;
    const auto m = progress.match(line);
    // Once a stop was asked for the phase is Stopping, and late progress must not replace it.
    if (m.hasMatch() && phase_ == SlicingHere) {
      layer_ = m.captured(1).toInt();
      layerCount_ = m.captured(2).toInt();
      setPhase(SlicingHere, tr("Slicing here: layer %1 of %2…").arg(layer_).arg(layerCount_));
    }
  }
  if (pending_.size() > 65536) pending_.clear();  // no line end in sight: not a progress line
}

void SliceJob::slicedHere(int code, QProcess::ExitStatus status) {
  // Takes what the process wrote just before it ended, which is where the reason for a failure
  // stands.
  readSlicerOutput();
  // Tested before the exit status, because a terminated process does not end normally and would be
  // reported as failed.
  if (stopAsked_) {
    finish(Stopped, tr("Slicing was stopped."));
    return;
  }
  if (status != QProcess::NormalExit || code != 0) {
    QString why = lastLine_;
    // The message already says what failed, so the program's own prefix goes: quorvex-slice: no
    // layers becomes no layers.
    why.remove(QRegularExpression(QStringLiteral("^quorvex-slice: ")));
    finish(Failed, tr("Slicing here failed: %1")
                       .arg(why.isEmpty() ? tr("quorvex-slice ended with status %1").arg(code) : why));
    return;
  }
  // The plate record and the print-risk report of the new plate.
  QVariantMap result = work_ ? resultOf(printerFile_ ? QString() : output_.toLocalFile(),
                                        QDir(work_->path()).filePath(QStringLiteral("report.json")))
                             : QVariantMap();
  // The kind and the key tell a reader what the output is: a plate sits under plate, a file in the
  // printer's own format under file, whose result comes from the report alone.
  result[QStringLiteral("kind")] = printerFile_ ? QStringLiteral("exported") : QStringLiteral("sliced");
  result[QStringLiteral("name")] = plateName_;
  if (printerFile_)
    result[QStringLiteral("file")] = output_;
  else
    result[QStringLiteral("plate")] = output_;
  // Comes before finish, so that a listener to finished already finds the new result.
  takeResult(result);
  finish(Sliced, printerFile_ ? tr("Exported the printer's file %1.").arg(output_.toLocalFile())
                              : tr("Sliced into %1.").arg(output_.toLocalFile()));
}

}  // namespace qv::studio
