/*
 * Turns print-risk findings into results a user can read, and joins the reports of two models that
 * share one plate. Placement converts points between a layer image and the model. Merge adds
 * counts, unites layer lists, sorts and trims the detailed entries, and recomputes the peel
 * figures through PeelOf when both reports still carry their areas per layer. Summary then builds
 * one line from a report, with a small helper for each kind of finding and Amount for most
 * measured numbers. Nothing is shared between calls, but the text helpers rely on the order of
 * entries that the merge helpers keep.
 */
#include "renderer/risk/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::renderer::risk {

// Undoes the steps of ToPixel in reverse order: mirroring first, then rotation, then the origin
// and pitch. Changing the order in one of the two methods breaks the round trip. With an origin at
// pixel 1000 and a pitch of 0.05 mm, px 1200 gives x = 10 mm.
std::pair<double, double> Placement::ToModel(double px, double py) const {
  if (mirror == 1 || mirror == 3) px = static_cast<double>(width) - px;
  if (mirror == 2 || mirror == 3) py = static_cast<double>(height) - py;
  if (rotate != 0) {  // drawn at (−y, x): undo
    const double x = py, y = -px;
    px = x, py = y;
  }
  // Image y grows downwards while model y grows upwards, hence the swapped subtraction for y.
  return {(px - offsetX) * pixelX, (offsetY - py) * pixelY};
}

std::pair<double, double> Placement::ToPixel(double x, double y) const {
  double px = x / pixelX + offsetX, py = offsetY - y / pixelY;
  if (rotate != 0) {  // drawn at (−y, x)
    const double rx = -py, ry = px;
    px = rx, py = ry;
  }
  // Mirroring comes last because it acts on the finished image, so it uses the image size: in a
  // width of 100, px 30 becomes 70.
  if (mirror == 1 || mirror == 3) px = static_cast<double>(width) - px;
  if (mirror == 2 || mirror == 3) py = static_cast<double>(height) - py;
  return {px, py};
}

// Ties go to the lower layer: the first layer of the largest area or jump is named.
Peel PeelOf(const std::vector<double>& areas) {
  // An empty list, or one whose areas are all zero, leaves the layer numbers at 0. Layers count
  // from 1, so 0 means that there is no such layer, and Summary relies on that.
  Peel p;
  for (size_t i = 0; i < areas.size(); ++i) {
    const int64_t layer = static_cast<int64_t>(i) + 1;
    if (areas[i] > p.LargestAreaMM2) p.LargestAreaMM2 = areas[i], p.LargestAreaLayer = layer;
    if (i == 0) continue;
    const double jump = areas[i] - areas[i - 1];
    // Magnitudes are compared but the sign is kept, so a negative jump means that the area shrank.
    // Areas 5, 9, 3 give jumps of +4 and −6: the result is −6 at layer 3, from 9 to 3.
    if (std::fabs(jump) > std::fabs(p.LargestJumpMM2)) {
      p.LargestJumpMM2 = jump;
      p.LargestJumpLayer = layer;
      p.JumpFromMM2 = areas[i - 1];
      p.JumpToMM2 = areas[i];
    }
  }
  return p;
}

namespace {

// Both inputs must be sorted, as set_union requires. The limit cuts from the end, so the lowest
// layers are kept.
std::vector<int64_t> unite(const std::vector<int64_t>& a, const std::vector<int64_t>& b, size_t limit) {
  std::vector<int64_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  // set_union drops values common to both lists but keeps repeats within one of them; this removes
  // those too.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

IslandList mergeIslands(const IslandList& a, const IslandList& b) {
  IslandList out;
  // The counts add up in full even when the entries are trimmed below. Two islands in the same
  // layer count as 2, while that layer is listed once.
  out.Count = a.Count + b.Count;
  out.Layers = unite(a.Layers, b.Layers, SIZE_MAX);
  out.Regions = a.Regions;
  out.Regions.insert(out.Regions.end(), b.Regions.begin(), b.Regions.end());
  std::stable_sort(out.Regions.begin(), out.Regions.end(),
                   [](const IslandEntry& x, const IslandEntry& y) { return x.Layer < y.Layer; });
  // Trimming must follow the sort, so that the entries of the highest layers are the ones dropped.
  // If each input holds its own first entries, the result holds the first of both together.
  if (out.Regions.size() > Report::MaxListed) out.Regions.resize(Report::MaxListed);
  return out;
}

HoldList mergeHolds(const HoldList& a, const HoldList& b, bool largest) {
  HoldList out;
  out.Count = a.Count + b.Count;
  out.Layers = unite(a.Layers, b.Layers, SIZE_MAX);
  out.Regions = a.Regions;
  out.Regions.insert(out.Regions.end(), b.Regions.begin(), b.Regions.end());
  // Overhangs keep the largest entries, not the lowest, so they are ranked by area before the cut.
  // Without this step a big overhang high up could lose its place to tiny ones near the plate.
  if (largest && out.Regions.size() > Report::MaxListed) {
    std::stable_sort(out.Regions.begin(), out.Regions.end(), [](const HoldEntry& x, const HoldEntry& y) {
      return x.OverhangMM2 > y.OverhangMM2 || (x.OverhangMM2 == y.OverhangMM2 && x.Layer < y.Layer);
    });
    out.Regions.resize(Report::MaxListed);
  }
  // Puts the entries back in layer order after the ranking above. overhanging needs this order to
  // name the lower layer among equal areas.
  std::stable_sort(out.Regions.begin(), out.Regions.end(),
                   [](const HoldEntry& x, const HoldEntry& y) { return x.Layer < y.Layer; });
  if (out.Regions.size() > Report::MaxListed) out.Regions.resize(Report::MaxListed);
  return out;
}

// Cavity lists (traps, plate-side and film-side cups) side by side: the largest first, ties to the
// lower layer.
template <class List, class Entry>
List mergeLargest(const List& a, const List& b, std::vector<Entry> List::*entries) {
  // The member pointer picks the vector to merge, so one body serves both CavityList and
  // FilmCupList. The text helpers take the front entry as the largest, which this sort ensures.
  List out;
  out.Count = a.Count + b.Count;
  out.VolumeMM3 = a.VolumeMM3 + b.VolumeMM3;
  std::vector<Entry>& list = out.*entries;
  list = a.*entries;
  list.insert(list.end(), (b.*entries).begin(), (b.*entries).end());
  std::stable_sort(list.begin(), list.end(), [](const Entry& x, const Entry& y) {
    return x.VolumeMM3 > y.VolumeMM3 || (x.VolumeMM3 == y.VolumeMM3 && x.LowestLayer < y.LowestLayer);
  });
  if (list.size() > Report::MaxListed) list.resize(Report::MaxListed);
  return out;
}

// True only when there is one area for each layer. The areas are not stored in the JSON, so a
// report read back from it has none unless they are filled in again. Merge also relies on this
// check to keep its indexes in range.
bool hasAreas(const Report& r) {
  return static_cast<int64_t>(r.LayerAreasMM2.size()) == r.Layers;
}

}  // namespace

namespace {

SupportsMade mergeSupports(const SupportsMade& a, const SupportsMade& b) {
  SupportsMade out;
  // Amounts of work and material add up, while the elevation and the rounds take the larger value,
  // since they describe the plate as a whole.
  out.Enabled = a.Enabled || b.Enabled;
  out.ElevationMM = std::max(a.ElevationMM, b.ElevationMM);
  out.Points = a.Points + b.Points, out.Pillars = a.Pillars + b.Pillars, out.Bridges = a.Bridges + b.Bridges;
  out.Landings = a.Landings + b.Landings, out.Braces = a.Braces + b.Braces;
  out.Unreached = a.Unreached + b.Unreached;
  out.SupportVolumeMM3 = a.SupportVolumeMM3 + b.SupportVolumeMM3;
  out.BaseVolumeMM3 = a.BaseVolumeMM3 + b.BaseVolumeMM3;
  out.Rounds = std::max(a.Rounds, b.Rounds);
  out.Seconds = a.Seconds + b.Seconds;
  return out;
}

DrainsMade mergeDrains(const DrainsMade& a, const DrainsMade& b) {
  DrainsMade out;
  out.Enabled = a.Enabled || b.Enabled;
  out.Holes = a.Holes + b.Holes, out.Vents = a.Vents + b.Vents;
  out.DrainedMM3 = a.DrainedMM3 + b.DrainedMM3;
  // Bores are all kept, without the MaxListed cut of the other lists.
  out.Bores = a.Bores;
  out.Bores.insert(out.Bores.end(), b.Bores.begin(), b.Bores.end());
  return out;
}

}  // namespace

Report Merge(const Report& a, const Report& b) {
  Report out;
  out.Supports = mergeSupports(a.Supports, b.Supports);
  out.Drains = mergeDrains(a.Drains, b.Drains);
  out.Layers = std::max(a.Layers, b.Layers);
  out.Complete = a.Complete && b.Complete;
  out.MissingLayers = unite(a.MissingLayers, b.MissingLayers, Report::MaxListed);
  // When either text is empty, plain joining yields just the other one; the separator is needed
  // only between two texts.
  out.Problem = a.Problem.empty() || b.Problem.empty() ? a.Problem + b.Problem : a.Problem + "; " + b.Problem;
  // The rules of judgement here and below come from a alone and those of b are dropped, so the
  // merged findings read correctly only if both reports were judged alike.
  out.SpeckPixels = a.SpeckPixels;
  out.CellPixels = a.CellPixels;
  out.Islands = mergeIslands(a.Islands, b.Islands);
  out.Specks = mergeIslands(a.Specks, b.Specks);
  out.ResinTraps = mergeLargest(a.ResinTraps, b.ResinTraps, &CavityList::Cavities);
  out.SuctionCups = mergeLargest(a.SuctionCups, b.SuctionCups, &CavityList::Cavities);
  out.LitLevel = a.LitLevel;
  out.OverhangAngleDeg = a.OverhangAngleDeg;
  out.HeldSharePct = a.HeldSharePct;
  out.OverhangMinMM2 = a.OverhangMinMM2;
  out.DrainMM = a.DrainMM;
  out.FilmCellPixels = a.FilmCellPixels;
  out.WeaklyHeld = mergeHolds(a.WeaklyHeld, b.WeaklyHeld, false);
  out.Overhangs = mergeHolds(a.Overhangs, b.Overhangs, true);
  out.FilmCups = mergeLargest(a.FilmCups, b.FilmCups, &FilmCupList::Cups);
  out.Drawn = a.Drawn;  // the models of one plate are drawn alike, each at its own place
  if (hasAreas(a) && hasAreas(b)) {
    // Each layer of the plate exposes both models' layers at once.
    out.LayerAreasMM2.assign(static_cast<size_t>(out.Layers), 0);
    // The lists may differ in length: above the top of the shorter model only the taller one adds
    // area.
    for (size_t i = 0; i < a.LayerAreasMM2.size(); ++i) out.LayerAreasMM2[i] += a.LayerAreasMM2[i];
    for (size_t i = 0; i < b.LayerAreasMM2.size(); ++i) out.LayerAreasMM2[i] += b.LayerAreasMM2[i];
    out.PeelArea = PeelOf(out.LayerAreasMM2);
  } else {
    // Without the areas of each layer only the larger figures are known.
    const Peel& big = a.PeelArea.LargestAreaMM2 >= b.PeelArea.LargestAreaMM2 ? a.PeelArea : b.PeelArea;
    const Peel& jump = std::fabs(a.PeelArea.LargestJumpMM2) >= std::fabs(b.PeelArea.LargestJumpMM2)
                           ? a.PeelArea
                           : b.PeelArea;
    // The largest area and the largest jump may come from different reports, so the whole record
    // is copied first and its four jump fields are then overwritten. These are figures of one
    // model, not sums for the plate.
    out.PeelArea = big;
    out.PeelArea.LargestJumpMM2 = jump.LargestJumpMM2;
    out.PeelArea.LargestJumpLayer = jump.LargestJumpLayer;
    out.PeelArea.JumpFromMM2 = jump.JumpFromMM2;
    out.PeelArea.JumpToMM2 = jump.JumpToMM2;
  }
  return out;
}

std::string Amount(double v) {
  if (!std::isfinite(v)) return "?";
  if (v < 0) {
    std::string s = "-";  // appended to, not prepended: GCC 12 warns wrongly about "-" + a temporary
    return s += Amount(-v);
  }
  char buf[64];
  if (v == 0) return "0";
  if (v < 10) {
    // Chooses the decimals that leave two significant digits: 3.14159 gives 1 and prints 3.1,
    // 0.0234 gives 3 and prints 0.023. The cap of 6 means that smaller values lose digits.
    const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(v))), 0, 6);
    const double scale = std::pow(10.0, decimals);
    // A value just below 10 can round up to it: 9.97 would print as 10.0, so it falls through to
    // the whole-number form and prints as 10.
    if (std::round(v * scale) / scale < 10) {
      std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
      return buf;
    }
  }
  // Rounding first sends halves away from zero, so 12.5 gives 13; formatting alone may round a
  // half to the even digit.
  std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
  std::string digits = buf, out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains, except at the front: 2310
    // becomes 2,310.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "layer 5", "layers 5, 9, 12", or the first eight and how many more.
std::string layerList(const std::vector<int64_t>& layers) {
  constexpr size_t shown = 8;
  std::string s = layers.size() == 1 ? "layer " : "layers ";
  for (size_t i = 0; i < layers.size() && i < shown; ++i) s += (i ? ", " : "") + std::to_string(layers[i]);
  if (layers.size() > shown) s += " and " + std::to_string(layers.size() - shown) + " more";
  return s;
}

std::string layerRange(int64_t lo, int64_t hi) {
  return lo == hi ? "layer " + std::to_string(lo) : "layers " + std::to_string(lo) + "–" + std::to_string(hi);
}

std::string regions(const IslandList& l, const std::string& one, const std::string& many) {
  // Both sizes are checked because several regions can share one layer; those read as "3 islands
  // starting at layer 5".
  if (l.Count == 1 && l.Layers.size() == 1) return "1 " + one + " at " + layerList(l.Layers);
  return plural(l.Count, one, many) + " starting at " + layerList(l.Layers);
}

std::string cavities(const CavityList& l, const std::string& one, const std::string& many, bool liquid) {
  char litres[64] = "";
  if (liquid)
    std::snprintf(litres, sizeof litres, " (%.2f ml of liquid resin sealed in)", l.VolumeMM3 / 1000);
  const std::string ml = litres;
  // A count without listed entries is possible, and front() on an empty vector is undefined, so
  // only the total is told.
  if (l.Cavities.empty()) return plural(l.Count, one, many) + " of " + Amount(l.VolumeMM3) + " mm³" + ml;
  const CavityEntry& big = l.Cavities.front();
  if (l.Count == 1)
    return "1 " + one + " of " + Amount(big.VolumeMM3) + " mm³ at " +
           layerRange(big.LowestLayer, big.HighestLayer) + ml;
  return plural(l.Count, one, many) + " of " + Amount(l.VolumeMM3) + " mm³ in all" + ml + ", the largest " +
         Amount(big.VolumeMM3) + " mm³ at " + layerRange(big.LowestLayer, big.HighestLayer);
}

std::string weakly(const HoldList& l) {
  if (l.Count == 1 && l.Regions.size() == 1) {
    const HoldEntry& e = l.Regions.front();
    return "1 weakly held region at layer " + std::to_string(e.Layer) + " (" + Amount(e.AreaMM2) +
           " mm² resting on " + Amount(e.HeldPct) + " % of it)";
  }
  // Borrows the island wording by passing the count and layers in an IslandList with no entries,
  // which regions does not read.
  return regions(IslandList{l.Count, l.Layers, {}}, "weakly held region", "weakly held regions");
}

std::string overhanging(const HoldList& l) {
  // The front entry is not the largest here, unlike in the cavity lists, so the whole list is
  // searched.
  const HoldEntry* big = nullptr;  // the largest; ties: the lower layer (the list is in layer order)
  for (const HoldEntry& e : l.Regions)
    if (!big || e.OverhangMM2 > big->OverhangMM2) big = &e;
  if (!big) return plural(l.Count, "overhang", "overhangs");
  const std::string largest = Amount(big->OverhangMM2) + " mm² at layer " + std::to_string(big->Layer);
  if (l.Count == 1) return "1 overhang of " + largest;
  return regions(IslandList{l.Count, l.Layers, {}}, "overhang", "overhangs") + ", the largest " + largest;
}

std::string filmCups(const FilmCupList& l) {
  const std::string one = "film-side suction cup", many = "film-side suction cups";
  if (l.Cups.empty()) return plural(l.Count, one, many) + " of " + Amount(l.VolumeMM3) + " mm³";
  const FilmCupEntry& big = l.Cups.front();
  const std::string where = " mm³ at " + layerRange(big.LowestLayer, big.HighestLayer) + " (sealed over " +
                            Amount(big.SealedAreaMM2) + " mm² at layer " + std::to_string(big.SealedLayer) +
                            ")";
  if (l.Count == 1) return "1 " + one + " of " + Amount(big.VolumeMM3) + where;
  return plural(l.Count, one, many) + " of " + Amount(l.VolumeMM3) + " mm³ in all, the largest " +
         Amount(big.VolumeMM3) + where;
}

}  // namespace

std::string Summary(const Report& r, bool hollowed) {
  std::vector<std::string> parts;
  // Islands are mentioned even when there are none; the other findings appear only when present.
  parts.push_back(r.Islands.Count == 0 ? "no islands" : regions(r.Islands, "island", "islands"));
  if (r.Specks.Count > 0) parts.push_back(regions(r.Specks, "speck", "specks"));
  // Only resin traps can get the millilitre note; suction cups pass false.
  if (r.ResinTraps.Count > 0) parts.push_back(cavities(r.ResinTraps, "resin trap", "resin traps", hollowed));
  if (r.SuctionCups.Count > 0) parts.push_back(cavities(r.SuctionCups, "suction cup", "suction cups", false));
  if (r.PeelArea.LargestAreaLayer > 0)
    parts.push_back("largest area " + Amount(r.PeelArea.LargestAreaMM2) + " mm² at layer " +
                    std::to_string(r.PeelArea.LargestAreaLayer));
  if (r.WeaklyHeld.Count > 0) parts.push_back(weakly(r.WeaklyHeld));
  if (r.Overhangs.Count > 0) parts.push_back(overhanging(r.Overhangs));
  if (r.FilmCups.Count > 0) parts.push_back(filmCups(r.FilmCups));
  if (!r.Complete) parts.push_back("incomplete: " + (r.Problem.empty() ? "layers missing" : r.Problem));
  if (r.Supports.Enabled) {
    const SupportsMade& m = r.Supports;
    std::string s = "supports: " + plural(m.Points, "point", "points") + ", " +
                    plural(m.Pillars, "pillar", "pillars") + ", " + Amount(m.SupportVolumeMM3) +
                    " mm³ of supports and " + Amount(m.BaseVolumeMM3) + " mm³ of base";
    if (m.Unreached > 0) s += " (" + plural(m.Unreached, "point", "points") + " no support could reach)";
    // The rounds are told only when islands are left despite the supports.
    if (r.Islands.Count > 0)
      s += "; " + std::string(r.Islands.Count == 1 ? "the island remains" : "the islands remain") +
           " after " + plural(m.Rounds, "round", "rounds") + " of supports";
    parts.push_back(s);
  }
  if (r.Drains.Enabled) {
    const DrainsMade& d = r.Drains;
    char ml[64];
    // 1000 mm³ make one millilitre, so 8190 mm³ prints as 8.19 ml.
    std::snprintf(ml, sizeof ml, "%.2f ml", d.DrainedMM3 / 1000);
    if (d.Holes + d.Vents == 0)
      parts.push_back("no drain holes needed");
    else
      parts.push_back(plural(d.Holes, "drain hole", "drain holes") + " and " +
                      plural(d.Vents, "vent", "vents") + ": " + ml + " of liquid resin drains");
  }
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "; ") + p;
  return s;
}

}  // namespace qv::renderer::risk
