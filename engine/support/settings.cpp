/*
 * Turns down support settings that could not give usable geometry and names the first one at
 * fault. The checks run in order: sizes that must be above 0, sizes that may be 0, then ranges and
 * relations between settings. The later comparisons of lengths and the density rely on the two
 * lists before them, which have already refused NaN and infinity.
 */
#include "support/settings.h"

#include <cmath>
#include <utility>
#include <vector>

#include "mlog/mlog.h"

namespace qv::support {

Error Check(const Settings& s) {
  const std::vector<std::pair<const char*, double>> positive = {
      {"support density", s.Density},
      {"island spacing", s.IslandSpacingMM},
      {"outline spacing", s.OutlineSpacingMM},
      {"support tip", s.TipDiameterMM},
      {"head length", s.HeadLengthMM},
      {"pillar diameter", s.PillarDiameterMM},
      {"drain hole diameter", s.DrainDiameterMM},
      {"vent diameter", s.VentDiameterMM},
  };
  // The negated `!(v > 0)` also refuses NaN, which `v <= 0` would let through; infinity passes it
  // and needs isfinite.
  for (const auto& [name, v] : positive)
    if (!(v > 0) || !std::isfinite(v))
      return Error("the " + std::string(name) + " must be a positive number");
  const std::vector<std::pair<const char*, double>> notNegative = {
      {"elevation", s.ElevationMM},           {"tip penetration", s.TipPenetrationMM},
      {"pillar widening", s.PillarWidening},  {"foot diameter", s.FootDiameterMM},
      {"bridge length", s.BridgeMaxMM},       {"brace height", s.BraceHeightMM},
      {"brace diameter", s.BraceDiameterMM},  {"clearance", s.ClearanceMM},
      {"base thickness", s.BaseThicknessMM},  {"base margin", s.BaseMarginMM},
      {"base merge distance", s.BaseMergeMM}, {"minimum feature", s.MinFeatureMM},
      {"cover radius", s.CoverRadiusMM},
  };
  for (const auto& [name, v] : notNegative)
    if (!(v >= 0) || !std::isfinite(v)) return Error("the " + std::string(name) + " must be 0 or more");
  // The spacings are divided by the density, so a 3 mm island spacing becomes 30 mm at 0.1 and 0.3
  // mm at 10.
  if (s.Density < 0.1 || s.Density > 10) return Error("the support density must be between 0.1 and 10");
  if (s.TipDiameterMM > s.PillarDiameterMM)
    return Error("the support tip (" + mlog::ToText(s.TipDiameterMM) +
                 " mm) cannot be wider than the pillar (" + mlog::ToText(s.PillarDiameterMM) + " mm)");
  // The angles are in neither list above, so it is the negated ranges that turn NaN away here.
  if (!(s.SelfSupportDeg >= 0 && s.SelfSupportDeg < 90) || !(s.MaxTiltDeg >= 0 && s.MaxTiltDeg <= 80))
    return Error("the self-supporting angle must be below 90° and the tilt at most 80°");
  // A raised model needs room under it for the base, a foot and a tip.
  const double least = s.BaseThicknessMM + s.HeadLengthMM + 0.5 * s.PillarDiameterMM;
  // With the default sizes least is 1 + 1.2 + 0.5 = 2.7 mm: 2 mm is refused and 5 mm passes. An
  // elevation of 0 skips the test, as the model then stands on the plate.
  if (s.ElevationMM > 0 && s.ElevationMM < least)
    return Error("an elevation of " + mlog::ToText(s.ElevationMM) +
                 " mm leaves no room for supports: use 0 or at least " + mlog::ToText(least) + " mm");
  if (s.ElevationMM > 200) return Error("an elevation above 200 mm is not printable");
  if (s.Segments < 6 || s.Segments > 64) return Error("round parts need 6 to 64 sides");
  if (s.MaxRounds < 1 || s.MaxRounds > 10) return Error("the rounds of checking must be 1 to 10");
  return Error();
}

}  // namespace qv::support
