/*
 * Opens a sliced plate, a folder or a zip archive, behind one PlateSource interface and offers its
 * records, layer images and print risks to the user interface. PlateFile::setSource counts the
 * layers, reads the records and registers the plate under a fresh key; layerSource puts that key
 * into image URLs, and PlateImageProvider uses it to find the plate again. Risk searches run on
 * worker threads with copies of the state, and the same key tells whether their results still
 * belong to the open plate. The register is shared, so it is touched only under registerLock.
 */
#include "studio/platefile.h"

#include <unistd.h>
#include <zip.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <limits>

#include "output/names.h"
#include "studio/files.h"

namespace qv::studio {

namespace {

// The name of a plate's layer file, as the slicer names it.
QString layerName(int64_t layer) {
  return QString::fromStdString(output::LayerFileName(layer));
}

// Keeps nothing but the path and opens the file anew on each call, so it needs no lock of its own.
class FolderPlate : public PlateSource {
 public:
  explicit FolderPlate(QString path) : dir_(std::move(path)) {}
  QByteArray read(const QString& name, qint64 maxBytes, QString* error) override {
    return ReadRegularFile(QDir(dir_).filePath(name), maxBytes, error);
  }
  QByteArray head(const QString& name, qint64 n, QString* error) override {
    return ReadFileHead(QDir(dir_).filePath(name), n, error);
  }
  QStringList names() override { return QDir(dir_).entryList(QDir::Files); }

 private:
  QString dir_;
};

// libzip's archive handle is not for several threads at once: every access takes the lock.
class ArchivePlate : public PlateSource {
 public:
  explicit ArchivePlate(zip_t* zip) : zip_(zip) {}
  // Owns the archive handle; discarding closes it without writing anything.
  ~ArchivePlate() override { zip_discard(zip_); }
  QByteArray read(const QString& name, qint64 maxBytes, QString* error) override {
    std::lock_guard lock(mu_);
    const QByteArray utf8 = name.toUtf8();
    zip_stat_t st;
    zip_stat_init(&st);
    // The size must be known, since the buffer is allocated from it.
    if (zip_stat(zip_, utf8.constData(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      *error = QStringLiteral("%1 is not in the archive").arg(name);
      return {};
    }
    // The stated size is checked before any memory is allocated for the entry.
    if (st.size > quint64(maxBytes)) {
      *error = QStringLiteral("%1 is larger than %2 bytes").arg(name).arg(maxBytes);
      return {};
    }
    zip_file_t* f = zip_fopen(zip_, utf8.constData(), 0);
    if (!f) {
      *error = QStringLiteral("%1 cannot be read: %2").arg(name, QString::fromUtf8(zip_strerror(zip_)));
      return {};
    }
    QByteArray bytes(int(st.size), Qt::Uninitialized);
    const zip_int64_t got = zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    // An error and a short read are treated alike: a partly filled buffer is never returned.
    if (got < 0 || quint64(got) != st.size) {
      *error = QStringLiteral("%1 is damaged in the archive").arg(name);
      return {};
    }
    return bytes;
  }
  QByteArray head(const QString& name, qint64 n, QString* error) override {
    std::lock_guard lock(mu_);
    zip_file_t* f = zip_fopen(zip_, name.toUtf8().constData(), 0);
    if (!f) {
      *error = QStringLiteral("%1 is not in the archive").arg(name);
      return {};
    }
    QByteArray bytes(int(n), Qt::Uninitialized);
    const zip_int64_t got = zip_fread(f, bytes.data(), zip_uint64_t(n));
    zip_fclose(f);
    // An entry shorter than `n` gives fewer bytes and a failed read gives none, in both cases
    // without an error text, so callers must judge the bytes themselves.
    bytes.truncate(got < 0 ? 0 : int(got));
    return bytes;
  }
  QStringList names() override {
    std::lock_guard lock(mu_);
    QStringList out;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* entry = zip_get_name(zip_, zip_uint64_t(i), 0);
      // Folder entries end with a slash and are left out.
      if (entry && !QByteArray(entry).endsWith('/')) out << QString::fromUtf8(entry);
    }
    return out;
  }

 private:
  std::mutex mu_;
  zip_t* zip_;
};

// The plates that Image elements may ask for, by key.
std::mutex registerLock;
// Weak pointers, so that the register does not keep a closed plate open. Callers must hold
// registerLock while they use the returned table.
QHash<QString, std::weak_ptr<PlateSource>>& plates() {
  static QHash<QString, std::weak_ptr<PlateSource>> list;
  return list;
}

// Missing and null values become an empty string, which callers take as "not there". Numbers keep
// ten significant digits without trailing zeros, so 0.05 reads "0.05"; lists and objects come out
// as compact JSON.
QString jsonText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 10);
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (v.isNull() || v.isUndefined()) return {};
  return QString::fromUtf8((v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject()))
                               .toJson(QJsonDocument::Compact));
}

// A JSON object's value by key, without regard to case (as the plate files are read elsewhere).
QJsonValue valueOf(const QJsonObject& o, const QString& key) {
  // Of keys that differ only in case, the first in the object's order wins. A key that is absent
  // gives a null value, which reads as 0, false or an empty list in the conversions used here.
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.key().compare(key, Qt::CaseInsensitive) == 0) return it.value();
  }
  return {};
}

}  // namespace

std::unique_ptr<PlateSource> PlateSource::open(const QString& path, QString* error) {
  const QFileInfo info(path);
  if (info.isDir()) return std::make_unique<FolderPlate>(path);
  if (!info.exists()) {
    *error = QStringLiteral("%1: no such plate folder or archive").arg(path);
    return nullptr;
  }
  // A FIFO or a device named like an archive is refused before libzip would wait on it or read it.
  const int fd = OpenRegularFile(path, std::numeric_limits<qint64>::max(), error);
  if (fd < 0) return nullptr;
  int code = 0;
  // On success the archive takes over the descriptor and closes it itself; only on failure is it
  // still ours to close.
  zip_t* zip = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!zip) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    *error =
        QStringLiteral("%1 is not a plate archive: %2").arg(path, QString::fromUtf8(zip_error_strerror(&e)));
    // The error text belongs to `e`, so it has been copied into the message before this frees it.
    zip_error_fini(&e);
    return nullptr;
  }
  return std::make_unique<ArchivePlate>(zip);
}

namespace {

QString number(double v, int decimals) {
  // The C locale gives a decimal point whatever the system's language.
  return QLocale::c().toString(v, 'f', decimals);
}

QString duration(qint64 seconds) {
  if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
  // Minutes are rounded to the nearest: 90 s gives "2 min" and 5400 s gives "1 h 30 min".
  const qint64 h = seconds / 3600, m = (seconds % 3600 + 30) / 60;
  return h > 0 ? QStringLiteral("%1 h %2 min").arg(h).arg(m) : QStringLiteral("%1 min").arg(m);
}

QString listText(const QJsonArray& a, const QString& unit = {}) {
  QStringList items;
  for (const QJsonValue& v : a) items << jsonText(v) + unit;
  return items.join(QStringLiteral(", "));
}

// The plate record in words: known fields by name, with units, in the order a user reads them;
// then every other field as it is.
QVariantList describeRecord(const QJsonObject& record) {
  QVariantList rows;
  QSet<QString> shown;
  // Reading a field through this marks it as dealt with even when no row follows, so that a known
  // field that is empty or zero does not turn up again in the loop at the end. Known fields must
  // therefore be read here and not with valueOf.
  auto value = [&](const char* key) {
    shown.insert(QString::fromLatin1(key).toLower());
    return valueOf(record, QString::fromLatin1(key));
  };
  auto row = [&](const char* key, const QString& name, const QString& text) {
    rows.append(QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("value"), text}});
  };
  if (const QJsonValue v = value("Path"); !jsonText(v).isEmpty())
    row("Path", QObject::tr("Name"), jsonText(v));
  if (const QJsonValue v = value("LayersCount"); v.isDouble())
    row("LayersCount", QObject::tr("Layers"), jsonText(v));
  const QJsonValue z = value("ZRes");
  if (z.toDouble() > 0)
    row("ZRes", QObject::tr("Layer height"), number(z.toDouble(), 1) + QStringLiteral(" µm"));
  const double xRes = value("XRes").toDouble(), yRes = value("YRes").toDouble();
  // A record without a Y pitch shows the X pitch for both.
  if (xRes > 0 || yRes > 0)
    row("XRes", QObject::tr("Pixel size"),
        QStringLiteral("%1 × %2 µm").arg(number(xRes, 1), number(yRes > 0 ? yRes : xRes, 1)));
  // The number is shown as millilitres of resin, whatever its key suggests; summarize passes the
  // same field on as resinMl.
  if (const QJsonValue v = value("TotalSolidArea"); v.isDouble())
    row("TotalSolidArea", QObject::tr("Resin"), number(v.toDouble(), 2) + QStringLiteral(" ml"));
  const qint64 estimate = qint64(value("PrintEst").toDouble());
  // This row appears in any case, so that a missing estimate is said outright; the islands and
  // risks rows below do the same.
  row("PrintEst", QObject::tr("Estimated print time"),
      estimate > 0 ? duration(estimate) : QObject::tr("not estimated"));
  if (const qint64 took = qint64(value("PrintTime").toDouble()); took > 0)
    row("PrintTime", QObject::tr("Last print took"), duration(took));
  const QJsonArray islands = value("OverHangs").toArray();
  row("OverHangs", QObject::tr("Islands start at layers"),
      islands.isEmpty() ? QObject::tr("none") : listText(islands));
  row("Risky", QObject::tr("Print risks"),
      value("Risky").toBool() ? QObject::tr("yes") : QObject::tr("none found"));
  if (const QJsonArray cures = value("CureTimes").toArray(); !cures.isEmpty())
    row("CureTimes", QObject::tr("Cure times"), listText(cures, QStringLiteral(" s")));
  if (const QString stops = jsonText(value("StopLayers")); !stops.isEmpty())
    row("StopLayers", QObject::tr("Pauses at layers"), stops);
  const double b[6] = {value("Xmin").toDouble(), value("Xmax").toDouble(), value("Ymin").toDouble(),
                       value("Ymax").toDouble(), value("Zmin").toDouble(), value("Zmax").toDouble()};
  // Bounds that are missing read as 0 and fail this test, so neither row appears. Xmin −10 and
  // Xmax 15 give a width of 25.0 mm.
  if (b[1] > b[0] && b[3] > b[2]) {
    row("Xmin", QObject::tr("Size"),
        QStringLiteral("%1 × %2 × %3 mm")
            .arg(number(b[1] - b[0], 1), number(b[3] - b[2], 1), number(b[5] - b[4], 1)));
    row("Xmax", QObject::tr("Place"),
        QStringLiteral("X %1 … %2, Y %3 … %4 mm")
            .arg(number(b[0], 1), number(b[1], 1), number(b[2], 1), number(b[3], 1)));
  }
  // A date in year 1 counts as not set. The others are shown in local time.
  if (const QDateTime made = QDateTime::fromString(jsonText(value("CreatedDate")), Qt::ISODateWithMs);
      made.isValid() && made.date().year() > 1)
    row("CreatedDate", QObject::tr("Sliced"),
        QLocale::c().toString(made.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm")));
  if (const QJsonValue v = value("ProfileID"); v.toDouble() != 0)
    row("ProfileID", QObject::tr("Profile"), jsonText(v));
  for (const char* key : {"Ymin", "Ymax", "Zmin", "Zmax", "YRes"}) value(key);
  // What is left goes out under its own key, so fields unknown to this code still reach the user.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (shown.contains(it.key().toLower())) continue;
    rows.append(QVariantMap{{QStringLiteral("key"), it.key()},
                            {QStringLiteral("name"), it.key()},
                            {QStringLiteral("value"), jsonText(it.value())}});
  }
  return rows;
}

// `layers` comes from the image files counted, not from the record. `resinMl` and `size` are
// present only when the record gives them, so a reader must test for the keys.
QVariantMap summarize(const QJsonObject& record, int layerCount) {
  QVariantList islands;
  for (const QJsonValue& v : valueOf(record, QStringLiteral("OverHangs")).toArray()) islands << v.toInt();
  const double b[6] = {
      valueOf(record, QStringLiteral("Xmin")).toDouble(), valueOf(record, QStringLiteral("Xmax")).toDouble(),
      valueOf(record, QStringLiteral("Ymin")).toDouble(), valueOf(record, QStringLiteral("Ymax")).toDouble(),
      valueOf(record, QStringLiteral("Zmin")).toDouble(), valueOf(record, QStringLiteral("Zmax")).toDouble()};
  QVariantMap m{{QStringLiteral("layers"), layerCount},
                {QStringLiteral("islandLayers"), islands},
                {QStringLiteral("risky"), valueOf(record, QStringLiteral("Risky")).toBool()},
                {QStringLiteral("printSeconds"), valueOf(record, QStringLiteral("PrintEst")).toDouble()}};
  const QJsonValue resin = valueOf(record, QStringLiteral("TotalSolidArea"));
  if (resin.isDouble()) m.insert(QStringLiteral("resinMl"), resin.toDouble());
  if (b[1] > b[0] && b[3] > b[2])
    m.insert(QStringLiteral("size"),
             QStringLiteral("%1 × %2 × %3 mm")
                 .arg(number(b[1] - b[0], 1), number(b[3] - b[2], 1), number(b[5] - b[4], 1)));
  return m;
}

}  // namespace

PlateFile::PlateFile(QObject* parent) : QObject(parent) {}

PlateFile::~PlateFile() {
  // Once the key is gone no new image request finds the plate. Work already under way holds its
  // own shared pointer and can finish.
  std::lock_guard lock(registerLock);
  plates().remove(key_);
}

LayerPictureLimits PlateFile::pictureLimits() {
  return {};
}

// Needs source_ and layerCount_ to be set. Read errors in `why` are not passed on: a missing or
// malformed record parses to an empty object, and the plate still opens with its layers.
void PlateFile::readRecords(PlateSource& plate) {
  QString why;
  const QByteArray plateJson = plate.read(QStringLiteral("plate.json"), kMaxRecordBytes, &why);
  const QJsonObject record = QJsonDocument::fromJson(plateJson).object();
  records_ = describeRecord(record);
  summary_ = summarize(record, layerCount_);
  info_ = QJsonDocument::fromJson(plate.read(QStringLiteral("info.json"), kMaxRecordBytes, &why));
  // The name the printer shows; a plate sliced offline carries its model's file name instead.
  name_ = jsonText(valueOf(record, QStringLiteral("Path")));
  // A record that says "tower.STL" in a plate named "job.v2.quorvex" gives the name "job.v2": only
  // the last ending is cut off.
  if (name_.isEmpty() || name_.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive) ||
      name_.endsWith(QLatin1String(".obj"), Qt::CaseInsensitive))
    name_ = QFileInfo(source_.toLocalFile()).completeBaseName();
  // The rows were built from the raw record, so the Path row is brought in line with the name
  // chosen above. Without a Path in the record there is no such row.
  for (QVariant& row : records_) {
    QVariantMap m = row.toMap();
    if (m.value(QStringLiteral("key")) != QLatin1String("Path")) continue;
    m[QStringLiteral("value")] = name_;
    row = m;
  }
  pixelXUm_ = valueOf(record, QStringLiteral("XRes")).toDouble();
  pixelYUm_ = valueOf(record, QStringLiteral("YRes")).toDouble();
  layerUm_ = valueOf(record, QStringLiteral("ZRes")).toDouble();
  // The layers' size from the first layer's header.
  const QByteArray first = plate.head(layerName(1), 64, &why);
  if (!PngSize(first, &layerWidth_, &layerHeight_)) layerWidth_ = layerHeight_ = 0;
}

// Everything is reset before the new plate is opened, so a failed open leaves an empty plate with
// an error and nothing of the old one.
void PlateFile::setSource(const QUrl& source) {
  source_ = source;
  plate_.reset();
  error_.clear();
  layerCount_ = 0;
  layerWidth_ = layerHeight_ = 0;
  name_.clear();
  records_.clear();
  summary_.clear();
  info_ = {};
  pixelXUm_ = pixelYUm_ = layerUm_ = 0;
  {
    // The lock is held for this block only: registerLock is not recursive and is taken again when
    // the new plate is registered.
    std::lock_guard lock(registerLock);
    plates().remove(key_);
  }
  // The key is new even when the same path is opened again. Image URLs therefore change, so a
  // picture cached by URL is not shown for the new plate, and late results of the old one can be
  // told apart.
  key_ = QUuid::createUuid().toString(QUuid::Id128);
  if (!source.isEmpty()) {
    const QString path = source.toLocalFile();
    std::unique_ptr<PlateSource> plate = source.isLocalFile() ? PlateSource::open(path, &error_) : nullptr;
    if (!source.isLocalFile()) error_ = QStringLiteral("not a local file: %1").arg(source.toString());
    if (plate) {
      // Layers are 1.png … n.png without a gap; advanced plates' sub-images (L-1.png) are not layers.
      QSet<int> numbers;
      // Names come in any order, so the numbers are collected first and then counted up from 1:
      // files 1, 2, 3 and 5 make three layers.
      for (const QString& n : plate->names()) {
        const int64_t number = output::LayerNumberOf(n.toStdString());
        // Zero or less is no layer, and larger numbers would not fit the int they are stored in.
        if (number > 0 && number <= std::numeric_limits<int>::max()) numbers.insert(static_cast<int>(number));
      }
      while (numbers.contains(layerCount_ + 1)) ++layerCount_;
      if (layerCount_ == 0) {
        error_ = QStringLiteral("%1 holds no layer images (1.png, 2.png, …)").arg(path);
      } else {
        // Comes after the count, which the summary includes, and before the plate is moved into
        // plate_ and made known to image requests.
        readRecords(*plate);
        plate_ = std::move(plate);
        std::lock_guard lock(registerLock);
        plates().insert(key_, plate_);
      }
    }
  }
  // The rules depend on the pitch just read, and are worked out again after a failed open too, so
  // that those of the old plate do not linger.
  updateRules();
  emit changed();
}

void PlateFile::setReport(const QVariantMap& report) {
  if (report == report_) return;
  report_ = report;
  // A new object replaces the old one instead of changing it, so a worker that still holds the old
  // marks reads them undisturbed.
  marks_ = std::make_shared<const ReportMarks>(report_);
  updateRules();
}

void PlateFile::updateRules() {
  rules_ = RiskRulesOf(report_, pixelXUm_, pixelYUm_, layerUm_);
  emit reportChanged();
}

QUrl PlateFile::layerSource(int layer) const {
  if (!plate_ || layer < 1 || layer > layerCount_) return {};
  // The part after "plate/" is what requestImage receives and splits again.
  return QUrl(QStringLiteral("image://plate/%1/%2").arg(key_).arg(layer));
}

QVariantMap PlateFile::layerInfo(int layer) const {
  if (layer < 1) return {};
  // info.json is a list of layer entries, or an object that holds one under "Layers".
  QJsonArray layers =
      info_.isArray() ? info_.array() : valueOf(info_.object(), QStringLiteral("Layers")).toArray();
  if (layer > layers.size()) return {};
  // Layers count from 1, the list from 0.
  return layers.at(layer - 1).toObject().toVariantMap();
}

// Answers with islandsFound and then risksFound, also when there is no such layer. The search
// itself runs on a worker thread.
void PlateFile::findIslands(int layer) {
  std::shared_ptr<PlateSource> plate = plate_;
  if (!plate || layer < 1 || layer > layerCount_) {
    emit islandsFound(layer, {}, tr("there is no such layer"));
    emit risksFound(layer, {}, tr("there is no such layer"));
    return;
  }
  // All that the worker needs is copied here, on the calling thread, so a new source or report
  // cannot change it midway. The shared pointer keeps the plate readable even if it is closed
  // meanwhile.
  QPointer<PlateFile> self(this);
  const QString key = key_;
  const LayerRiskRules rules = rules_;
  std::shared_ptr<const ReportMarks> marks = marks_;
  QThreadPool::globalInstance()->start(QRunnable::create([self, key, plate, layer, rules, marks] {
    QString why;
    const QByteArray current = plate->read(layerName(layer), kMaxLayerBytes, &why);
    // The lower layer is read only if the first read went well, so `why` keeps the first failure.
    // For layer 1 the empty array tells FindLayerRisks that the layer rests on the build plate.
    const QByteArray below =
        layer > 1 && why.isEmpty() ? plate->read(layerName(layer - 1), kMaxLayerBytes, &why) : QByteArray();
    LayerRisks found = why.isEmpty() ? FindLayerRisks(below, current, rules) : LayerRisks{{}, {}, {}, why};
    // The report narrows the weak regions and overhangs but not the islands, which go out as
    // found. The cups come from the report alone and are given even if the images could not be
    // read.
    const QVariantMap others{{QStringLiteral("weak"), marks->weakOn(layer, found.weak)},
                             {QStringLiteral("overhangs"), marks->overhangsOn(layer, found.overhangs)},
                             {QStringLiteral("cups"), marks->cupsOn(layer)}};
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, key, layer, found = std::move(found), others] {
          // Dropped when the plate was closed or replaced meanwhile.
          if (!self || self->key_ != key) return;
          emit self->islandsFound(layer, found.islands, found.error);
          // A receiver of the first signal may have closed or deleted the plate, so both
          // conditions are tested again.
          if (self && self->key_ == key) emit self->risksFound(layer, others, found.error);
        },
        Qt::QueuedConnection);
  }));
}

QImage PlateFile::layerImage(const QString& key, int layer, QString* error, int* factor) {
  std::shared_ptr<PlateSource> plate;
  {
    // The lock covers only the lookup; reading and decoding happen outside it. The pointer
    // obtained keeps the plate open until the picture is done.
    std::lock_guard lock(registerLock);
    plate = plates().value(key).lock();
  }
  if (!plate) {
    *error = QStringLiteral("the plate is closed");
    return {};
  }
  const QByteArray bytes = plate->read(layerName(layer), kMaxLayerBytes, error);
  if (bytes.isEmpty()) {
    // No bytes and no error means that the file was there but empty.
    if (error->isEmpty()) *error = QStringLiteral("layer %1 is an empty file").arg(layer);
    return {};
  }
  LayerPicture picture = DecodeLayerPicture(bytes, pictureLimits());
  if (!picture.error.isEmpty()) {
    *error = QStringLiteral("layer %1 is not a usable PNG image: %2").arg(layer).arg(picture.error);
    return {};
  }
  // The factor is optional; PlateImageProvider does not ask for it.
  if (factor) *factor = picture.factor;
  return picture.image;
}

QImage PlateImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  // The id has the form key/layer, as layerSource builds it. An id without a slash, or with
  // nothing before it, gives a null image, and the warning then shows the id itself.
  const int slash = id.lastIndexOf(QLatin1Char('/'));
  QString error;
  QImage image =
      slash > 0 ? PlateFile::layerImage(id.left(slash), id.mid(slash + 1).toInt(), &error) : QImage();
  if (image.isNull()) qWarning().noquote() << "Layer viewer:" << (error.isEmpty() ? id : error);
  // Reports the size of the picture as delivered, 0 × 0 for a null image.
  if (size) *size = image.size();
  return image;
}

}  // namespace qv::studio
