/*
 * Turns two neighbouring layer images into runs of lit pixels, has the renderer's IslandFinder
 * compare them, and hands islands, weakly held regions and overhangs on as variant maps sorted by
 * size. RiskRulesOf sets the thresholds for that from a report, falling back to the check's
 * defaults and the plate record's sizes. ReportMarks indexes the same report when it is built and
 * then only answers queries: it thins out the weak regions and overhangs found on a layer by
 * matching pixel counts, and picks suction cups by layer range.
 */
#include "studio/layerrisks.h"

#include <QObject>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "renderer/risk/collector.h"
#include "renderer/risk/runs.h"
#include "studio/layerpicture.h"

namespace qv::studio {

namespace {

// Entries read from one list of a report: a report is the job's, but it is read as outside input.
constexpr int kMaxEntries = 100000;
// At most 16 × 2^20 = 16 777 216 runs are kept of one layer, which bounds the memory a picture of
// alternating lit and dark pixels can take.
constexpr size_t kMaxSpans = size_t(16) << 20;

// A finite number of the map, or `fallback`.
double numberOf(const QVariantMap& m, const char* key, double fallback) {
  // A missing key or a text that is no number leaves `ok` false. Infinity and NaN fall back too:
  // NaN would slip through the callers' std::clamp and make their integer casts undefined.
  bool ok = false;
  const double v = m.value(QLatin1String(key)).toDouble(&ok);
  return ok && std::isfinite(v) ? v : fallback;
}

// The lit pixels of a layer file as runs, at full resolution, material from `level`; bounded by
// `maxSpans`.
Result<renderer::risk::LitRuns> litRuns(const QByteArray& png, int level, size_t maxSpans) {
  LayerPictureLimits limits;
  std::unique_ptr<renderer::risk::LitRunsBuilder> builder;
  int width = 0, y = 0;
  size_t spans = 0;
  // Level 0 would count the black background as lit, so 1 is the least.
  const uchar lit = uchar(std::clamp(level, 1, 255));
  const QString why = ReadPngRows(
      png, limits,
      [&](int w, int h) {
        width = w;
        // The builder needs the picture's size, so it can only be made here; the row callback and
        // Take() below use it unchecked and rely on this having run first.
        builder = std::make_unique<renderer::risk::LitRunsBuilder>(w, h);
        return QString();
      },
      [&](const uchar* row) {
        // With lit = 128 the row 0, 200, 200, 90, 255 gives the runs [1, 3) and [4, 5). Counting
        // stops one past `maxSpans`, which is how the check after the read tells too many runs
        // from exactly the limit.
        for (int x = 0; x < width && spans <= maxSpans;) {
          while (x < width && row[x] < lit) ++x;
          const int x0 = x;
          while (x < width && row[x] >= lit) ++x;
          // Dark pixels at the end of a row leave x0 == x == width, which is no run.
          if (x > x0) {
            builder->Add(y, x0, x);
            ++spans;
          }
        }
        ++y;
      });
  if (!why.isEmpty()) return Error(why.toStdString());
  if (spans > maxSpans) return Error("it is too finely detailed to look for islands");
  return builder->Take();
}

// x1 and y1 lie one past the box, hence no + 1 in the sizes. `pixels` is the region's own count,
// not the area of the box.
QVariantMap boxOf(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int64_t pixels) {
  return QVariantMap{{QStringLiteral("x"), x0},
                     {QStringLiteral("y"), y0},
                     {QStringLiteral("width"), x1 - x0},
                     {QStringLiteral("height"), y1 - y0},
                     {QStringLiteral("pixels"), qint64(pixels)}};
}

// Where a report's placement draws model points; false when it does not say.
bool placementOf(const QVariantMap& report, renderer::risk::Placement& pl) {
  // Without a placement the map is empty, every number reads as 0 and the result is false. `pl` is
  // written either way, so its values count only when this returns true; the layer height is not
  // part of that test and callers check it themselves.
  const QVariantMap m = report.value(QStringLiteral("placement")).toMap();
  pl.pixelX = numberOf(m, "pixel_x_mm", 0);
  pl.pixelY = numberOf(m, "pixel_y_mm", 0);
  pl.offsetX = numberOf(m, "origin_x_px", 0);
  pl.offsetY = numberOf(m, "origin_y_px", 0);
  pl.rotate = uint8_t(numberOf(m, "rotate", 0) != 0);
  pl.mirror = uint8_t(std::clamp(numberOf(m, "mirror", 0), 0.0, 3.0));
  pl.width = qint64(std::clamp(numberOf(m, "width_px", 0), 0.0, 1e6));
  pl.height = qint64(std::clamp(numberOf(m, "height_px", 0), 0.0, 1e6));
  pl.layerMM = numberOf(m, "layer_mm", 0);
  return pl.pixelX > 0 && pl.pixelY > 0 && pl.width > 0 && pl.height > 0;
}

}  // namespace

LayerRiskRules RiskRulesOf(const QVariantMap& report, double pixelXUm, double pixelYUm, double layerUm) {
  renderer::risk::CollectorOptions o;  // the check's defaults
  LayerRiskRules r;
  r.litLevel = int(std::clamp(numberOf(report, "lit_level", r.litLevel), 1.0, 255.0));
  o.speckPixels = qint64(std::clamp(numberOf(report, "speck_pixels", double(o.speckPixels)), 1.0, 1e12));
  o.heldSharePct = numberOf(report, "held_share_pct", o.heldSharePct);
  o.overhangAngleDeg = numberOf(report, "overhang_angle_deg", o.overhangAngleDeg);
  o.overhangMM2 = numberOf(report, "overhang_min_mm2", o.overhangMM2);
  // The pitch and layer height the layers were drawn with: the report's, else the plate record's.
  renderer::risk::Placement pl;
  const bool placed = placementOf(report, pl);
  // The record's microns become millimetres: 50 µm gives 0.05. A record without a Y pitch is taken
  // to have square pixels.
  o.pixelXMM = placed ? pl.pixelX : pixelXUm / 1000;
  o.pixelYMM = placed ? pl.pixelY : (pixelYUm > 0 ? pixelYUm : pixelXUm) / 1000;
  o.layerMM = placed && pl.layerMM > 0 ? pl.layerMM : layerUm / 1000;
  r.holds = renderer::risk::HoldRulesOf(o);
  const bool sized = std::isfinite(o.pixelXMM) && std::isfinite(o.pixelYMM) && std::isfinite(o.layerMM) &&
                     o.pixelXMM > 0 && o.pixelYMM > 0 && o.layerMM > 0;
  // An overhang size in mm² cannot be turned into pixels without a pitch and a layer height; the
  // largest int64 puts the threshold out of reach. This must follow HoldRulesOf, which fills
  // `holds` anew.
  if (!sized) r.holds.overhangPixels = std::numeric_limits<int64_t>::max();
  return r;
}

// The layer itself is decoded first, so an unreadable first layer is still reported. An empty
// `below` means that nothing lies beneath; a caller must keep a failed read of the lower layer
// apart from that, as PlateFile::findIslands does.
LayerRisks FindLayerRisks(const QByteArray& below, const QByteArray& layer, const LayerRiskRules& rules) {
  LayerRisks out;
  auto current = litRuns(layer, rules.litLevel, kMaxSpans);
  if (!current.ok()) {
    out.error = QString::fromStdString(current.err.message());
    return out;
  }
  if (below.isEmpty()) return out;  // the first layer rests on the build plate
  auto under = litRuns(below, rules.litLevel, kMaxSpans);
  if (!under.ok()) {
    out.error = QString::fromStdString(under.err.message());
    return out;
  }
  if (under.value.width != current.value.width || under.value.height != current.value.height) {
    out.error = QObject::tr("the layer below has another size");
    return out;
  }
  // The order matters: the lower layer goes in first and its result is dropped, then the layer to
  // judge. Both run lists are moved away here, so their sizes had to be compared before.
  renderer::risk::IslandFinder finder(rules.holds);
  finder.Add(0, std::move(under.value));
  renderer::risk::LayerIslands found = finder.Add(1, std::move(current.value));
  std::sort(found.islands.begin(), found.islands.end(),
            [](const auto& a, const auto& b) { return a.pixels > b.pixels; });
  for (const auto& r : found.islands) out.islands.append(boxOf(r.x0, r.y0, r.x1, r.y1, r.pixels));
  auto larger = [](const renderer::risk::Hold& a, const renderer::risk::Hold& b) {
    return a.region.pixels > b.region.pixels;
  };
  std::sort(found.weak.begin(), found.weak.end(), larger);
  for (const auto& h : found.weak) {
    QVariantMap m = boxOf(h.region.x0, h.region.y0, h.region.x1, h.region.y1, h.region.pixels);
    // 30 supported pixels of a region of 120 give 25.
    m[QStringLiteral("heldPct")] =
        h.region.pixels > 0 ? 100.0 * double(h.support) / double(h.region.pixels) : 0.0;
    out.weak.append(m);
  }
  std::sort(found.overhangs.begin(), found.overhangs.end(), larger);
  for (const auto& h : found.overhangs) {
    // The box is that of the overhanging pixels, but `pixels` counts the whole region, since
    // ReportMarks::keep matches regions by that number.
    QVariantMap m = boxOf(h.ox0, h.oy0, h.ox1, h.oy1, h.region.pixels);
    m[QStringLiteral("overhangPixels")] = qint64(h.overhang);
    out.overhangs.append(m);
  }
  return out;
}

LayerIslands FindLayerIslands(const QByteArray& below, const QByteArray& layer, int speckPixels) {
  LayerRiskRules rules;
  rules.holds.speckPixels = speckPixels;
  LayerRisks found = FindLayerRisks(below, layer, rules);
  return {std::move(found.islands), std::move(found.error)};
}

ReportMarks::ReportMarks(const QVariantMap& report) : known_(!report.isEmpty()) {
  weak_ = listed(report.value(QStringLiteral("weakly_held")).toMap());
  over_ = listed(report.value(QStringLiteral("overhangs")).toMap());
  renderer::risk::Placement pl;
  const bool placed = placementOf(report, pl);
  const QVariantList cups =
      report.value(QStringLiteral("film_suction_cups")).toMap().value(QStringLiteral("cups")).toList();
  // Cups past kMaxEntries are ignored.
  for (int i = 0; i < cups.size() && i < kMaxEntries; ++i) {
    const QVariantMap c = cups[i].toMap();
    const double from = numberOf(c, "lowest_layer", 0), to = numberOf(c, "highest_layer", 0);
    // A missing layer number reads as 0 and drops the cup. The upper bound of 1e9 makes both casts
    // to int below fit, as `from` is no larger than `to`.
    if (from < 1 || to < from || to > 1e9) continue;
    QVariantMap cup{
        {QStringLiteral("fromLayer"), int(from)},
        {QStringLiteral("toLayer"), int(to)},
        {QStringLiteral("volumeMm3"), numberOf(c, "volume_mm3", 0)},
        {QStringLiteral("sealedAreaMm2"), numberOf(c, "sealed_area_mm2", 0)},
        {QStringLiteral("sealedLayer"), int(std::clamp(numberOf(c, "sealed_layer", 0), 0.0, 1e9))}};
    // NAN as the fallback tells a missing coordinate from a real 0.
    const double x = numberOf(c, "x_mm", NAN), y = numberOf(c, "y_mm", NAN);
    if (placed && std::isfinite(x) && std::isfinite(y)) {
      const auto [px, py] = pl.ToPixel(x, y);
      const double area = std::max(numberOf(c, "sealed_area_mm2", 0), 0.0);
      // The radius of a disc of the sealed area, in mm, divided by the geometric mean of the two
      // pitches: 12.566 mm² gives 2 mm, which is 40 pixels at 0.05 mm.
      const double radius = std::sqrt(area / M_PI) / std::sqrt(pl.pixelX * pl.pixelY);
      if (std::isfinite(px) && std::isfinite(py) && std::isfinite(radius)) {
        cup[QStringLiteral("x")] = px;
        cup[QStringLiteral("y")] = py;
        // A tiny or zero area still gets a disc of 6 pixels.
        cup[QStringLiteral("radius")] = std::clamp(radius, 6.0, 1e6);
      }
    }
    cups_.append(cup);
  }
}

ReportMarks::Listed ReportMarks::listed(const QVariantMap& list) {
  Listed l;
  const QVariantList layers = list.value(QStringLiteral("layers")).toList();
  for (int i = 0; i < layers.size() && i < kMaxEntries; ++i) l.layers.insert(layers[i].toInt());
  const QVariantList regions = list.value(QStringLiteral("regions")).toList();
  for (int i = 0; i < regions.size() && i < kMaxEntries; ++i) {
    const QVariantMap r = regions[i].toMap();
    // A region without a size is stored as −1, which equals no real pixel count, so it never
    // matches in keep().
    l.pixels.emplace(int(numberOf(r, "layer", 0)), qint64(numberOf(r, "pixels", -1)));
  }
  return l;
}

// If the regions found have 500, 300 and 300 pixels and the report names one of 300, only the
// first 300 is kept. If it names just one of 900, nothing matches and all three are returned. The
// order of `found` is preserved.
QVariantList ReportMarks::keep(const Listed& l, int layer, const QVariantList& found) const {
  if (!known_) return found;
  if (!l.layers.count(layer)) return {};
  auto [first, last] = l.pixels.equal_range(layer);
  std::multiset<qint64> named;
  for (auto it = first; it != last; ++it) named.insert(it->second);
  QVariantList kept;
  for (const QVariant& v : found) {
    const auto it = named.find(v.toMap().value(QStringLiteral("pixels")).toLongLong());
    if (it == named.end()) continue;
    // Erasing by iterator uses up one entry, so two regions of equal size need two entries in the
    // report; erasing by value would remove both at once.
    named.erase(it);
    kept.append(v);
  }
  return kept.isEmpty() ? found : kept;
}

QVariantList ReportMarks::cupsOn(int layer) const {
  QVariantList out;
  for (const QVariant& v : cups_) {
    const QVariantMap c = v.toMap();
    if (c.value(QStringLiteral("fromLayer")).toInt() <= layer &&
        layer <= c.value(QStringLiteral("toLayer")).toInt())
      out.append(v);
  }
  return out;
}

}  // namespace qv::studio
