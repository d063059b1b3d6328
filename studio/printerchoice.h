// PrinterChoice: the printers the agent found, the one chosen and its resin profile; the last choice
// is remembered between runs and a plate file can name one.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

namespace qv::studio {

class PrinterChoice : public QObject {
  Q_OBJECT
  // {name, ip, port, profiles_array} as the agent lists them; "Not Discovered" placeholders left out.
  Q_PROPERTY(QVariantList printers READ printers NOTIFY changed)
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY changed)
  Q_PROPERTY(QVariantMap printer READ printer NOTIFY changed)  // empty when none is chosen
  Q_PROPERTY(QVariantList profiles READ profiles NOTIFY changed)
  Q_PROPERTY(int profileIndex READ profileIndex WRITE setProfileIndex NOTIFY changed)
  Q_PROPERTY(QVariantMap profile READ profile NOTIFY changed)  // {Title, ProfileID, Depth}
  // A search has answered at least once.
  Q_PROPERTY(bool searched READ searched NOTIFY changed)

 public:
  explicit PrinterChoice(QObject* parent = nullptr);

  QVariantList printers() const { return printers_; }
  int index() const { return index_; }
  void setIndex(int index);
  QVariantMap printer() const;
  QVariantList profiles() const;
  int profileIndex() const { return profileIndex_; }
  void setProfileIndex(int index);
  QVariantMap profile() const;
  bool searched() const { return searched_; }

  // Takes a discovery's answer; the printer and profile chosen before are chosen again when listed.
  Q_INVOKABLE void take(const QJsonArray& found);
  // Chooses the printer and profile of these names (from a plate file) when they are listed; else
  // keeps them to choose when a search lists them.
  Q_INVOKABLE void prefer(const QString& printerName, const QString& profileTitle);

 signals:
  void changed();

 private:
  void remember();
  void chooseByName();

  QVariantList printers_;
  int index_ = -1;
  int profileIndex_ = 0;
  bool searched_ = false;
  QString wantedPrinter_, wantedProfile_;
};

}  // namespace qv::studio
