/*
 * Keeps the chosen printer and resin profile in step with the list of the last search. The list
 * comes in through take, goes on to chooseByName and from there to setIndex, where the profile is
 * found by its title and the pair is stored by remember. The wanted names live in QSettings
 * between runs and steer the choice after a search; the indexes are only positions in the current
 * list.
 */
#include "studio/printerchoice.h"

#include <QJsonObject>
#include <QSettings>

namespace qv::studio {

PrinterChoice::PrinterChoice(QObject* parent) : QObject(parent) {
  QSettings settings;
  wantedPrinter_ = settings.value(QStringLiteral("printer/name")).toString();
  wantedProfile_ = settings.value(QStringLiteral("printer/profile")).toString();
}

QVariantMap PrinterChoice::printer() const {
  return index_ >= 0 && index_ < printers_.size() ? printers_[index_].toMap() : QVariantMap();
}

QVariantList PrinterChoice::profiles() const {
  return printer().value(QStringLiteral("profiles_array")).toList();
}

QVariantMap PrinterChoice::profile() const {
  const QVariantList list = profiles();
  return profileIndex_ >= 0 && profileIndex_ < list.size() ? list[profileIndex_].toMap() : QVariantMap();
}

void PrinterChoice::setIndex(int index) {
  // Out of range becomes -1, no printer: with 3 printers, 3 gives -1. The profile falls back to
  // the first one when no title equals wantedProfile_.
  if (index < -1 || index >= printers_.size()) index = -1;
  if (index == index_) return;
  index_ = index;
  profileIndex_ = 0;
  const QVariantList list = profiles();
  for (int k = 0; k < list.size(); ++k) {
    if (list[k].toMap().value(QStringLiteral("Title")).toString() == wantedProfile_) profileIndex_ = k;
  }
  remember();
  emit changed();
}

void PrinterChoice::setProfileIndex(int index) {
  if (index < 0 || index >= profiles().size() || index == profileIndex_) return;
  profileIndex_ = index;
  remember();
  emit changed();
}

void PrinterChoice::remember() {
  const QVariantMap p = printer();
  // Without a printer nothing is stored, so an empty search leaves the saved names for the next
  // one.
  if (p.isEmpty()) return;
  wantedPrinter_ = p.value(QStringLiteral("name")).toString();
  wantedProfile_ = profile().value(QStringLiteral("Title")).toString();
  QSettings settings;
  settings.setValue(QStringLiteral("printer/name"), wantedPrinter_);
  settings.setValue(QStringLiteral("printer/profile"), wantedProfile_);
}

void PrinterChoice::chooseByName() {
  int chosen = printers_.isEmpty() ? -1 : 0;
  for (int k = 0; k < printers_.size(); ++k) {
    if (printers_[k].toMap().value(QStringLiteral("name")).toString() == wantedPrinter_) chosen = k;
  }
  const QString profileWanted = wantedProfile_;
  // setIndex returns early for an unchanged index; -2 equals no index that it can arrive at, since
  // anything below -1 becomes -1 there.
  index_ = -2;  // chosen afresh, so that the profile is looked for again
  setIndex(chosen);
  wantedProfile_ = profileWanted.isEmpty() ? wantedProfile_ : profileWanted;
}

void PrinterChoice::take(const QJsonArray& found) {
  QVariantList list;
  for (const QJsonValue& v : found) {
    const QVariantMap p = v.toObject().toVariantMap();
    if (p.value(QStringLiteral("ip")).toString() == QLatin1String("Not Discovered")) continue;
    list << p;
  }
  printers_ = list;
  searched_ = true;
  chooseByName();
  emit changed();
}

void PrinterChoice::prefer(const QString& printerName, const QString& profileTitle) {
  if (!printerName.isEmpty()) wantedPrinter_ = printerName;
  if (!profileTitle.isEmpty()) wantedProfile_ = profileTitle;
  if (!printers_.isEmpty()) chooseByName();
}

}  // namespace qv::studio
