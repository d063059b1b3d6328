// PlateFile: a plate opened for the layer viewer, from its folder or from a .quorvex archive, and
// the image provider that draws its layers ("image://plate/<key>/<layer>"). Everything a plate holds
// is outside input: files are read only when they are regular files, each within a cap, and layers
// are decoded for display within a bounded size.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QJsonDocument>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <mutex>

#include "studio/layerpicture.h"
#include "studio/layerrisks.h"

namespace qv::studio {

// Read access to the files of one plate, in a folder or in an archive; safe from any thread.
class PlateSource {
 public:
  virtual ~PlateSource() = default;
  // The file's bytes, or an error text when it is missing, not a regular file, unreadable or
  // larger than maxBytes.
  virtual QByteArray read(const QString& name, qint64 maxBytes, QString* error) = 0;
  // Up to n bytes from the start of the file (a header), under the same rules.
  virtual QByteArray head(const QString& name, qint64 n, QString* error) = 0;
  // The names of the plate's files (no folders).
  virtual QStringList names() = 0;

  // A folder, or a .quorvex archive; null with *error set when it cannot be opened.
  static std::unique_ptr<PlateSource> open(const QString& path, QString* error);
};

class PlateFile : public QObject {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString errorString READ errorString NOTIFY changed)
  Q_PROPERTY(int layerCount READ layerCount NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  // The layers' size in pixels (from the first layer's header); 0 when unknown.
  Q_PROPERTY(int layerWidth READ layerWidth NOTIFY changed)
  Q_PROPERTY(int layerHeight READ layerHeight NOTIFY changed)
  // The plate record (plate.json) as {key, name, value} rows: known fields by name with units, in
  // a reading order, then the others as they are.
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)
  // What the plate record says of the whole plate: layers, resinMl, islandLayers (list), risky,
  // printSeconds (0: not estimated), size ("w × d × h mm").
  Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)
  // The print-risk report of the plate (its JSON as a map), when the job that made it gave one: the
  // layers are then read as its check read them, and its findings marked. Empty: the check's
  // defaults (material from half intensity).
  Q_PROPERTY(QVariantMap report READ report WRITE setReport NOTIFY reportChanged)
  // The level from which a pixel is material (its brightest channel, 0 … 255).
  Q_PROPERTY(int litLevel READ litLevel NOTIFY reportChanged)

 public:
  explicit PlateFile(QObject* parent = nullptr);
  ~PlateFile() override;

  QUrl source() const { return source_; }
  void setSource(const QUrl& source);
  bool ready() const { return bool(plate_); }
  QString errorString() const { return error_; }
  int layerCount() const { return layerCount_; }
  QString name() const { return name_; }
  int layerWidth() const { return layerWidth_; }
  int layerHeight() const { return layerHeight_; }
  QVariantList records() const { return records_; }
  QVariantMap summary() const { return summary_; }
  QVariantMap report() const { return report_; }
  void setReport(const QVariantMap& report);
  int litLevel() const { return rules_.litLevel; }

  // The image source of layer n (1 … layerCount) for an Image element; every plate opened gets
  // sources of its own, so that an Image shows the new plate's layer, not the old one's.
  Q_INVOKABLE QUrl layerSource(int layer) const;
  // Layer n's statistics from info.json: TotalSolidArea, AreaCount, LargestArea, SmallestArea, MinX,
  // MinY, MaxX, MaxY; empty when the plate has none for it.
  Q_INVOKABLE QVariantMap layerInfo(int layer) const;
  // Looks for what rests badly on layer n on a worker thread; islandsFound and risksFound follow.
  Q_INVOKABLE void findIslands(int layer);

  // Largest files read: a layer image, and plate.json or info.json.
  static constexpr qint64 kMaxLayerBytes = qint64(256) << 20;
  static constexpr qint64 kMaxRecordBytes = qint64(64) << 20;
  // Largest picture of a layer shown (the layer is reduced by a whole factor beyond it).
  static LayerPictureLimits pictureLimits();

  // Layer n of the plate registered under `key`, decoded for display; a null image and *error when
  // it cannot be. *factor is the reduction.
  static QImage layerImage(const QString& key, int layer, QString* error, int* factor = nullptr);

 signals:
  void changed();
  // `islands` as FindLayerRisks gives them, in layer pixels; `error` when the layer could not be
  // looked at.
  void islandsFound(int layer, const QVariantList& islands, const QString& error);
  // The same look's other findings: {weak, overhangs} as FindLayerRisks gives them (of a plate with
  // a report, those it names: ReportMarks) and cups, the report's film-side suction cups sealed while
  // the layer prints (ReportMarks::cupsOn).
  void risksFound(int layer, const QVariantMap& found, const QString& error);
  void reportChanged();

 private:
  void readRecords(PlateSource& plate);
  void updateRules();

  QUrl source_;
  QString error_;
  QString key_;  // this plate's name in the image provider's register, new for every plate opened
  std::shared_ptr<PlateSource> plate_;
  int layerCount_ = 0;
  int layerWidth_ = 0, layerHeight_ = 0;
  QString name_;
  QVariantList records_;
  QVariantMap summary_;
  QJsonDocument info_;
  double pixelXUm_ = 0, pixelYUm_ = 0, layerUm_ = 0;  // the plate record's
  QVariantMap report_;
  LayerRiskRules rules_;
  std::shared_ptr<const ReportMarks> marks_ = std::make_shared<ReportMarks>();
};

class PlateImageProvider : public QQuickImageProvider {
 public:
  PlateImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace qv::studio
