/*
 * Gives the layer viewer one way to read a plate, whether it lies in a folder or in a zip archive,
 * and turns its numbered PNG files into images. PlateFile::setSource opens the plate, counts its
 * layers, loads its records and registers it under the object's key if it has a layer. layerSource
 * puts that key and a layer number into an image URL, which PlateImageProvider takes apart again
 * and passes to layerImage. The register is shared between the PlateFile objects and the image
 * provider, so registerLock is held around each access to it.
 */
#include "studio/platefile.h"

#include <zip.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

namespace qv::studio {

namespace {

// Holds nothing but the path, which stays as constructed, and each read opens its own QFile, so
// calls share no changing state and need no lock.
class FolderPlate : public PlateSource {
 public:
  explicit FolderPlate(QString path) : dir_(std::move(path)) {}
  QByteArray read(const QString& name, qint64 maxBytes, QString* error) override {
    QFile f(QDir(dir_).filePath(name));
    if (!f.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("%1: %2").arg(name, f.errorString());
      return {};
    }
    // The size is checked before readAll, so an oversized file is refused without being loaded
    // into memory.
    if (f.size() > maxBytes) {
      *error = QStringLiteral("%1 is larger than %2 bytes").arg(name).arg(maxBytes);
      return {};
    }
    return f.readAll();
  }
  QStringList names() override { return QDir(dir_).entryList(QDir::Files); }

 private:
  QString dir_;
};

// libzip's archive handle is not for several threads at once: every access takes the lock.
class ArchivePlate : public PlateSource {
 public:
  explicit ArchivePlate(zip_t* zip) : zip_(zip) {}
  // The object owns the handle it was given; zip_discard closes it without writing anything back
  // to the archive.
  ~ArchivePlate() override { zip_discard(zip_); }
  QByteArray read(const QString& name, qint64 maxBytes, QString* error) override {
    std::lock_guard lock(mu_);
    const QByteArray utf8 = name.toUtf8();
    zip_stat_t st;
    zip_stat_init(&st);
    // The size is only meaningful when its valid bit is set. It decides both the limit check and
    // the buffer length below.
    if (zip_stat(zip_, utf8.constData(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      *error = QStringLiteral("%1 is not in the archive").arg(name);
      return {};
    }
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
    // The buffer starts uninitialized, so a short read must fail here; otherwise its tail would
    // hold arbitrary bytes.
    if (got < 0 || quint64(got) != st.size) {
      *error = QStringLiteral("%1 is damaged in the archive").arg(name);
      return {};
    }
    return bytes;
  }
  QStringList names() override {
    std::lock_guard lock(mu_);
    QStringList out;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* entry = zip_get_name(zip_, zip_uint64_t(i), 0);
      // Folder entries in a zip end with a slash and are left out, as QDir::Files leaves them out
      // for a folder plate.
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
// Callers hold registerLock while they use the result. The entries are weak, so being registered
// does not keep a plate open; the owning PlateFile does.
QHash<QString, std::weak_ptr<PlateSource>>& plates() {
  static QHash<QString, std::weak_ptr<PlateSource>> list;
  return list;
}

QString jsonText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  // Ten significant digits keep larger numbers readable: 1234567 stays "1234567", where Qt's
  // default of six would give "1.23457e+06".
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 10);
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (v.isNull() || v.isUndefined()) return {};
  return QString::fromUtf8((v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject()))
                               .toJson(QJsonDocument::Compact));
}

// A JSON object's value by key, without regard to case (as the plate files are read elsewhere).
QJsonValue valueOf(const QJsonObject& o, const QString& key) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.key().compare(key, Qt::CaseInsensitive) == 0) return it.value();
  }
  return {};
}

}  // namespace

std::unique_ptr<PlateSource> PlateSource::open(const QString& path, QString* error) {
  const QFileInfo info(path);
  if (info.isDir()) return std::make_unique<FolderPlate>(path);
  if (!info.isFile()) {
    *error = QStringLiteral("%1: no such plate folder or archive").arg(path);
    return nullptr;
  }
  int code = 0;
  zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    *error =
        QStringLiteral("%1 is not a plate archive: %2").arg(path, QString::fromUtf8(zip_error_strerror(&e)));
    // The error text belongs to e, so it is copied into *error before this call releases it.
    zip_error_fini(&e);
    return nullptr;
  }
  return std::make_unique<ArchivePlate>(zip);
}

// The Id128 form is plain hexadecimal digits, so the key never contains the slash at which
// requestImage splits an id.
PlateFile::PlateFile(QObject* parent) : QObject(parent), key_(QUuid::createUuid().toString(QUuid::Id128)) {}

PlateFile::~PlateFile() {
  std::lock_guard lock(registerLock);
  plates().remove(key_);
}

// State from the former source is cleared first, so a failed open leaves no old layers or records
// behind. An empty URL just closes the plate, and changed is emitted in every case.
void PlateFile::setSource(const QUrl& source) {
  source_ = source;
  plate_.reset();
  error_.clear();
  layerCount_ = 0;
  name_.clear();
  records_.clear();
  info_ = {};
  {
    std::lock_guard lock(registerLock);
    plates().remove(key_);
  }
  if (!source.isEmpty()) {
    const QString path = source.toLocalFile();
    std::unique_ptr<PlateSource> plate = source.isLocalFile() ? PlateSource::open(path, &error_) : nullptr;
    if (!source.isLocalFile()) error_ = QStringLiteral("not a local file: %1").arg(source.toString());
    if (plate) {
      // Layers are 1.png … n.png without a gap; advanced plates' sub-images (L-1.png) are not layers.
      static const QRegularExpression layerName(QStringLiteral("^([1-9][0-9]{0,8})\\.png$"));
      QSet<int> numbers;
      for (const QString& n : plate->names()) {
        const auto m = layerName.match(n);
        // The pattern allows at most nine digits, so the number always fits an int. Files 1.png,
        // 2.png and 4.png give a layer count of 2, because counting stops at the gap.
        if (m.hasMatch()) numbers.insert(m.captured(1).toInt());
      }
      while (numbers.contains(layerCount_ + 1)) ++layerCount_;
      // This text is not shown to the user: a plate without plate.json or info.json still opens,
      // with empty records or statistics.
      QString why;
      const QByteArray plateJson = plate->read(QStringLiteral("plate.json"), kMaxRecordBytes, &why);
      const QJsonObject record = QJsonDocument::fromJson(plateJson).object();
      for (auto it = record.begin(); it != record.end(); ++it)
        records_.append(
            QVariantMap{{QStringLiteral("key"), it.key()}, {QStringLiteral("value"), jsonText(it.value())}});
      info_ = QJsonDocument::fromJson(plate->read(QStringLiteral("info.json"), kMaxRecordBytes, &why));
      // The name the printer shows; a plate sliced offline carries its model's file name instead.
      name_ = jsonText(valueOf(record, QStringLiteral("Path")));
      if (name_.isEmpty() || name_.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive) ||
          name_.endsWith(QLatin1String(".obj"), Qt::CaseInsensitive))
        name_ = QFileInfo(path).completeBaseName();
      // Only a plate with layers is kept and registered, so ready() implies a layerCount of at
      // least 1.
      if (layerCount_ == 0) {
        error_ = QStringLiteral("%1 holds no layer images (1.png, 2.png, …)").arg(path);
      } else {
        plate_ = std::move(plate);
        std::lock_guard lock(registerLock);
        plates().insert(key_, plate_);
      }
    }
  }
  emit changed();
}

QUrl PlateFile::layerSource(int layer) const {
  if (!plate_ || layer < 1 || layer > layerCount_) return {};
  return QUrl(QStringLiteral("image://plate/%1/%2").arg(key_).arg(layer));
}

QVariantMap PlateFile::layerInfo(int layer) const {
  if (layer < 1) return {};
  // info.json is a list of layer entries, or an object that holds one under "Layers".
  QJsonArray layers =
      info_.isArray() ? info_.array() : valueOf(info_.object(), QStringLiteral("Layers")).toArray();
  // Layers count from 1 and the array from 0, so layer 1 is entry 0, and a layer past the end of
  // the list gives an empty map.
  if (layer > layers.size()) return {};
  return layers.at(layer - 1).toObject().toVariantMap();
}

QImage PlateFile::layerImage(const QString& key, int layer, QString* error) {
  std::shared_ptr<PlateSource> plate;
  {
    std::lock_guard lock(registerLock);
    // The lock covers only the lookup. The shared pointer obtained here keeps the plate alive
    // through the slow read and decode, even if its PlateFile is closed meanwhile.
    plate = plates().value(key).lock();
  }
  if (!plate) {
    *error = QStringLiteral("the plate is closed");
    return {};
  }
  QByteArray bytes = plate->read(QStringLiteral("%1.png").arg(layer), kMaxLayerBytes, error);
  if (bytes.isEmpty()) return {};
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  const QSize size = reader.size();
  // The size comes from the image header, before any pixels are decoded. The product is taken in
  // 64 bits, since 50000 × 50000 would overflow an int.
  if (!size.isValid() || qint64(size.width()) * size.height() > kMaxLayerPixels) {
    *error = QStringLiteral("layer %1 is not a usable PNG image").arg(layer);
    return {};
  }
  QImage image = reader.read();
  if (image.isNull()) *error = QStringLiteral("layer %1: %2").arg(layer).arg(reader.errorString());
  return image;
}

QImage PlateImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  // An id "ab12/7" splits into key "ab12" and layer 7. An id without a slash gives a null image.
  const int slash = id.lastIndexOf(QLatin1Char('/'));
  QString error;
  QImage image =
      slash > 0 ? PlateFile::layerImage(id.left(slash), id.mid(slash + 1).toInt(), &error) : QImage();
  if (image.isNull()) qWarning().noquote() << "Layer viewer:" << (error.isEmpty() ? id : error);
  if (size) *size = image.size();
  return image;
}

}  // namespace qv::studio
