/*
 * Reads a printer's machine.json and profiles.json over HTTP and turns the first into display
 * sizes. fetch starts both requests through get, which bounds them, and the handler of the first
 * gives its text to parse. parse and fail are the two places that set ready_ and error_, and both
 * emit changed. The profiles only fill profilesJson_, without a signal, and a failure there is
 * silent.
 */
#include "studio/printerinfo.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace qv::studio {

namespace {

// A key of the machine record, matched without regard to case as the agent reads it.
QJsonValue valueOf(const QJsonObject& o, const char* key) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.key().compare(QLatin1String(key), Qt::CaseInsensitive) == 0) return it.value();
  }
  return {};
}

}  // namespace

PrinterInfo::PrinterInfo(QObject* parent) : QObject(parent) {}

// The sizes read before stay as they were, so they count only while ready_ is true.
void PrinterInfo::fail(const QString& why) {
  ready_ = false;
  error_ = why;
  emit changed();
}

void PrinterInfo::fetch(const QString& ip, const QString& port) {
  if (reply_) reply_->abort();
  machineJson_.clear();
  bool portOk = false;
  const int portNumber = port.toInt(&portOk);
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(ip, QUrl::StrictMode);
  url.setPort(portOk ? portNumber : -1);
  url.setPath(QStringLiteral("/json/db/machine.json"));
  if (!portOk || portNumber < 1 || portNumber > 65535 || !url.isValid() || url.host().isEmpty()) {
    fail(QStringLiteral("no printer address"));
    return;
  }
  QNetworkReply* reply = reply_ = get(url);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (reply != reply_) return;  // replaced by a later fetch
    if (reply->error() != QNetworkReply::NoError) {
      fail(QStringLiteral("the printer's settings could not be read: %1").arg(reply->errorString()));
      return;
    }
    const QByteArray bytes = reply->readAll();
    // The text is kept only once parse has accepted it, so a machineJson_ that is not empty names
    // a usable display.
    if (parse(bytes)) machineJson_ = bytes;
  });
  profilesJson_.clear();
  if (profilesReply_) profilesReply_->abort();
  url.setPath(QStringLiteral("/json/db/profiles.json"));
  QNetworkReply* profiles = profilesReply_ = get(url);
  connect(profiles, &QNetworkReply::finished, this, [this, profiles] {
    profiles->deleteLater();
    if (profiles != profilesReply_ || profiles->error() != QNetworkReply::NoError) return;
    const QByteArray bytes = profiles->readAll();
    if (QJsonDocument::fromJson(bytes).isArray()) profilesJson_ = bytes;
  });
}

QNetworkReply* PrinterInfo::get(const QUrl& url) {
  QNetworkReply* reply = manager_.get(QNetworkRequest(url));
  // A printer answers with a small record; anything else is cut short.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kMaxReply) reply->abort();
  });
  // The reply is the timer's context object, so a reply deleted earlier takes the timer with it.
  QTimer::singleShot(kTimeoutMs, reply, [reply] { reply->abort(); });
  return reply;
}

bool PrinterInfo::parse(const QByteArray& machineJson) {
  const QJsonObject m = QJsonDocument::fromJson(machineJson).object();
  const double w = valueOf(m, "ProjectorWidth").toDouble();
  const double h = valueOf(m, "ProjectorHeight").toDouble();
  const double x = valueOf(m, "XYRes").toDouble();
  double y = valueOf(m, "YRes").toDouble();
  if (y <= 0) y = x;
  // Values outside these bounds are refused before a size changes. A YRes that is absent or 0 has
  // taken the value of XYRes by now. A width of 2560 pixels at an XYRes of 50 makes plateWidth
  // 2560 * 50 / 1000 = 128 mm.
  if (!(w >= 1 && w <= 65535 && h >= 1 && h <= 65535 && x > 0 && x <= 10000 && y > 0 && y <= 10000)) {
    fail(QStringLiteral("the printer's settings name no usable display"));
    return false;
  }
  name_ = valueOf(m, "Name").toString();
  width_ = int(w);
  height_ = int(h);
  xRes_ = x;
  yRes_ = y;
  const double z = valueOf(m, "ZAxisHeight").toDouble();  // microns
  // 200000 microns give 200 mm; a missing, negative or huge height gives 0, unknown, and does not
  // fail the record.
  buildHeight_ = z > 0 && z < 1e7 ? z / 1000.0 : 0;
  ready_ = true;
  error_.clear();
  emit changed();
  return true;
}

}  // namespace qv::studio
