// PlateFile: a plate opened for the layer viewer, from its folder or from a .quorvex archive, and
// the image provider that draws its layers ("image://plate/<plate>/<layer>").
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

namespace qv::studio {

// Read access to the files of one plate, in a folder or in an archive; safe from any thread.
class PlateSource {
 public:
  virtual ~PlateSource() = default;
  // The file's bytes, or an error text when it is missing, unreadable or larger than maxBytes.
  virtual QByteArray read(const QString& name, qint64 maxBytes, QString* error) = 0;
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
  // The plate record (plate.json) as {key, value} rows, in the file's order.
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)

 public:
  explicit PlateFile(QObject* parent = nullptr);
  ~PlateFile() override;

  QUrl source() const { return source_; }
  void setSource(const QUrl& source);
  bool ready() const { return bool(plate_); }
  QString errorString() const { return error_; }
  int layerCount() const { return layerCount_; }
  QString name() const { return name_; }
  QVariantList records() const { return records_; }

  // The image source of layer n (1 … layerCount) for an Image element.
  Q_INVOKABLE QUrl layerSource(int layer) const;
  // Layer n's statistics from info.json: TotalSolidArea, AreaCount, LargestArea, SmallestArea, MinX,
  // MinY, MaxX, MaxY; empty when the plate has none for it.
  Q_INVOKABLE QVariantMap layerInfo(int layer) const;

  // Largest files read: a layer image, and plate.json or info.json.
  static constexpr qint64 kMaxLayerBytes = qint64(256) << 20;
  static constexpr qint64 kMaxRecordBytes = qint64(64) << 20;
  // Largest layer image decoded (pixels): 16K displays and some room.
  static constexpr qint64 kMaxLayerPixels = qint64(20000) * 20000;

  // Layer n of the plate registered under `key`, decoded; a null image and *error when it cannot be.
  static QImage layerImage(const QString& key, int layer, QString* error);

 signals:
  void changed();

 private:
  QUrl source_;
  QString error_;
  QString key_;  // this plate's name in the image provider's register
  std::shared_ptr<PlateSource> plate_;
  int layerCount_ = 0;
  QString name_;
  QVariantList records_;
  QJsonDocument info_;
};

class PlateImageProvider : public QQuickImageProvider {
 public:
  PlateImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace qv::studio
