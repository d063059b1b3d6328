// PrinterInfo: the display of the chosen printer (size in pixels, pixel pitch, build height), read
// from the printer's own machine.json, so that the 3D view shows the plate at its true size.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkReply;

namespace qv::studio {

class PrinterInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString errorString READ errorString NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(int displayWidth READ displayWidth NOTIFY changed)    // pixels
  Q_PROPERTY(int displayHeight READ displayHeight NOTIFY changed)  // pixels
  Q_PROPERTY(double pixelWidthUm READ pixelWidthUm NOTIFY changed)
  Q_PROPERTY(double pixelHeightUm READ pixelHeightUm NOTIFY changed)
  Q_PROPERTY(double plateWidth READ plateWidth NOTIFY changed)    // millimetres
  Q_PROPERTY(double plateHeight READ plateHeight NOTIFY changed)  // millimetres
  Q_PROPERTY(double buildHeight READ buildHeight NOTIFY changed)  // millimetres; 0 when unknown

 public:
  explicit PrinterInfo(QObject* parent = nullptr);

  bool ready() const { return ready_; }
  QString errorString() const { return error_; }
  QString name() const { return name_; }
  int displayWidth() const { return width_; }
  int displayHeight() const { return height_; }
  double pixelWidthUm() const { return xRes_; }
  double pixelHeightUm() const { return yRes_; }
  double plateWidth() const { return width_ * xRes_ / 1000.0; }
  double plateHeight() const { return height_ * yRes_ / 1000.0; }
  double buildHeight() const { return buildHeight_; }

  // Asks the printer at ip:port for its machine settings (and its resin profiles, kept for slicing
  // here); `changed` follows. A second call replaces the first.
  Q_INVOKABLE void fetch(const QString& ip, const QString& port);
  // The printer's own records as it sent them (empty until read): what quorvex-slice slices with to
  // look through a plate that was sent.
  QByteArray machineJson() const { return machineJson_; }
  QByteArray profilesJson() const { return profilesJson_; }
  // Reads a machine.json text; false (and errorString) when it names no usable display.
  Q_INVOKABLE bool parse(const QByteArray& machineJson);

  static constexpr qint64 kMaxReply = 1 << 20;
  static constexpr int kTimeoutMs = 5000;

 signals:
  void changed();

 private:
  void fail(const QString& why);
  // GET of a small record of the printer, bounded in size and time.
  QNetworkReply* get(const QUrl& url);

  QNetworkAccessManager manager_;
  QPointer<QNetworkReply> reply_, profilesReply_;
  QByteArray machineJson_, profilesJson_;
  bool ready_ = false;
  QString error_;
  QString name_;
  int width_ = 0, height_ = 0;
  double xRes_ = 0, yRes_ = 0;
  double buildHeight_ = 0;
};

}  // namespace qv::studio
