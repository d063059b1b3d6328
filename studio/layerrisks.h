// What the layer viewer marks on the layer shown, found as the slicing job's print-risk check finds
// it: islands, weakly held regions and overhangs from the layer and the one below (read at the lit
// level the profile gave, judged by the check's rules), and the film-side suction cups the check's
// report lists, placed on the layer where the report's placement draws them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <map>
#include <set>

#include "renderer/risk/islands.h"
#include "renderer/risk/report.h"

namespace qv::studio {

// How a layer's material is read and what holds its regions is judged.
struct LayerRiskRules {
  int litLevel = 128;               // a pixel whose brightest channel reaches this is material
  renderer::risk::HoldRules holds;  // speck size, held share, overhang band and size
};

// The rules of a plate's print-risk report (its JSON as a map; empty: the check's defaults), with the
// pixel pitch and layer height of the report's placement, else of the plate record (microns; 0:
// unknown). Without a pitch or a layer height no overhang is judged.
LayerRiskRules RiskRulesOf(const QVariantMap& report, double pixelXUm, double pixelYUm, double layerUm);

// The regions of one layer that rest badly on the layer below, in the layer's pixels, each {x, y,
// width, height, pixels}, largest first: islands (resting on nothing; the first layer rests on the
// plate), weakly held regions (with heldPct, the share of them lit right below) and overhangs (the
// box of the pixels past the band, with overhangPixels).
struct LayerRisks {
  QVariantList islands, weak, overhangs;
  QString error;
};
LayerRisks FindLayerRisks(const QByteArray& below, const QByteArray& layer, const LayerRiskRules& rules);

// The islands alone, read at half intensity (white-on-black profiles), specks of fewer than
// `speckPixels` pixels left out.
struct LayerIslands {
  QVariantList islands;  // {x, y, width, height, pixels}, largest first
  QString error;
};
LayerIslands FindLayerIslands(const QByteArray& below, const QByteArray& layer, int speckPixels = 4);

// What a plate's report lists, by layer: which layers start weakly held regions and overhangs (and
// the sizes of the regions it names there), and its film-side suction cups.
class ReportMarks {
 public:
  ReportMarks() = default;
  explicit ReportMarks(const QVariantMap& report);

  bool known() const { return known_; }
  // Of the regions found on `layer`, those the report names there (by their size in pixels): a layer
  // whose list does not hold it has none, so that a region held by design (a support tip of the
  // plate's own) is not marked; where the report names no region of a listed layer (its list was cut
  // short) or none of those found, all. Without a report, all.
  QVariantList weakOn(int layer, const QVariantList& found) const { return keep(weak_, layer, found); }
  QVariantList overhangsOn(int layer, const QVariantList& found) const { return keep(over_, layer, found); }
  // The cups sealed against the film while `layer` prints: {fromLayer, toLayer, volumeMm3,
  // sealedAreaMm2, sealedLayer} and, where the report's placement tells, x, y (the middle of the cup's
  // floor, in the layer's pixels) and radius (of a disc of its largest sealed area, in pixels).
  QVariantList cupsOn(int layer) const;

 private:
  struct Listed {
    std::set<int> layers;
    std::multimap<int, qint64> pixels;  // the regions named: layer → pixels
  };
  static Listed listed(const QVariantMap& list);
  QVariantList keep(const Listed& l, int layer, const QVariantList& found) const;

  bool known_ = false;
  Listed weak_, over_;
  QVariantList cups_;
};

}  // namespace qv::studio
