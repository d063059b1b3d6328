/*
 * Turns a profile and an optional printer entry into a timed, priced estimate and its text.
 * PlanFor settles every fallback once, so the later steps read only the finished plan. StepOf
 * derives one layer's settings from it, LayerSeconds turns those into time, and EstimatePrint sums
 * them over the areas it is given. The length of that area list therefore decides how many layers
 * are counted, which is why LayerAreas pads short statistics. Nothing is kept between calls.
 */
#include "printers/estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::printers {

namespace {

// Speeds of a printer without library entry, millimetres per minute: common values of masked-LCD
// printers' stock profiles.
constexpr float genericLiftSpeed = 60, genericRetractSpeed = 150;

// Falls through to b whatever b is, so a nested chain may still end in 0.
double firstPositive(double a, double b) {
  return a > 0 ? a : b;
}

// Seconds for a move of `mm` at `mmPerMin`; a move without a speed takes no time.
double moveSeconds(double mm, double mmPerMin) {
  return mm > 0 && mmPerMin > 0 ? mm / mmPerMin * 60.0 : 0.0;
}

LayerStep stepFrom(double exposure, double lift, double waitBefore, double waitAfter, double waitAfterLift,
                   const Motion& m) {
  LayerStep s;
  s.Exposure = exposure;
  s.WaitBeforeCure = waitBefore;
  s.WaitAfterCure = waitAfter;
  s.WaitAfterLift = waitAfterLift;
  s.LiftDistance = lift;
  s.LiftSpeed = m.LiftSpeed;
  s.SecondLiftDistance = m.SecondLiftDistance;
  s.SecondLiftSpeed = m.SecondLiftSpeed;
  // Without its own distance the first retract mirrors the first lift: a 6 mm lift comes back 6
  // mm.
  s.RetractDistance = m.RetractDistance > 0 ? m.RetractDistance : lift;
  s.RetractSpeed = m.RetractSpeed;
  s.SecondRetractDistance = m.SecondRetractDistance;
  s.SecondRetractSpeed = m.SecondRetractSpeed;
  s.LightPWM = m.LightPWM;
  return s;
}

}  // namespace

Plan PlanFor(const profile::Struct& p, const Printer* printer, double layerUm, double displayAreaMm2) {
  Motion bottom, normal;
  bottom.LiftSpeed = normal.LiftSpeed = genericLiftSpeed;
  bottom.RetractSpeed = normal.RetractSpeed = genericRetractSpeed;
  // An empty profile stands in when there is no printer, so the fallbacks below need no null
  // checks.
  const profile::Struct fallback = printer ? printer->Entry.Profile : profile::Struct{};
  if (printer) {
    // The entry replaces the generic motion as a whole: a speed left at 0 there stays 0, and
    // moveSeconds then counts that move as no time.
    bottom = printer->Entry.Bottom;
    normal = printer->Entry.Normal;
  }
  Plan plan;
  plan.LayerMm = layerUm / 1000.0;
  plan.DisplayAreaMm2 = displayAreaMm2;
  plan.BottomLayers =
      p.SupportLayerNumber > 0 ? p.SupportLayerNumber : std::max<int64_t>(0, fallback.SupportLayerNumber);
  // A fixed count in the entry beats even a count the profile sets.
  if (printer && printer->Entry.FixedBottomLayers > 0) plan.BottomLayers = printer->Entry.FixedBottomLayers;
  plan.FadeLayers = printer ? std::max<int64_t>(0, printer->Entry.FadeLayers) : 0;
  if (printer) plan.Tilt = printer->Entry.Tilt;
  // Exposures, lift heights and the bottom count mean nothing at 0, so the printer's defaults stand in;
  // the waits are the profile's as they are (0 is a wait too).
  const double cure = firstPositive(p.CureTime, fallback.CureTime);
  // The resolved normal exposure is the last resort, so cure must be worked out first: with
  // CureTime 2.5 and no bottom exposure in either profile, the bottom layers get 2.5 s too.
  const double bottomCure = firstPositive(p.SupportCureTime, firstPositive(fallback.SupportCureTime, cure));
  const double lift = firstPositive(p.WaitHeight, fallback.WaitHeight);
  const double bottomLift =
      firstPositive(p.SupportWaitHeight, firstPositive(fallback.SupportWaitHeight, lift));
  plan.Normal = stepFrom(cure, lift, p.WaitBeforePrint, p.WaitAfterPrint, p.TopWait, normal);
  plan.Bottom = stepFrom(bottomCure, bottomLift, p.SupportWaitBeforePrint, p.SupportWaitAfterPrint,
                         p.SupportTopWait, bottom);
  return plan;
}

LayerStep StepOf(const Plan& plan, int64_t layer) {
  if (layer <= plan.BottomLayers) return plan.Bottom;
  LayerStep s = plan.Normal;
  const int64_t k = layer - plan.BottomLayers;  // 1: the first layer after the bottom ones
  if (k <= plan.FadeLayers) {
    // Dividing by FadeLayers + 1 makes the step down to the first normal layer as large as the
    // others. With bottom 30 s, normal 3 s and 2 fade layers, the exposures run 30, 21, 12, 3.
    const double f = static_cast<double>(k) / static_cast<double>(plan.FadeLayers + 1);
    s.Exposure = plan.Bottom.Exposure + (plan.Normal.Exposure - plan.Bottom.Exposure) * f;
  }
  return s;
}

double LayerSeconds(const Plan& plan, int64_t layer, double areaMm2) {
  const LayerStep s = StepOf(plan, layer);
  double t = s.WaitBeforeCure + s.Exposure + s.WaitAfterCure + s.WaitAfterLift;
  t += moveSeconds(s.LiftDistance, s.LiftSpeed) + moveSeconds(s.SecondLiftDistance, s.SecondLiftSpeed);
  t += moveSeconds(s.RetractDistance, s.RetractSpeed) +
       moveSeconds(s.SecondRetractDistance, s.SecondRetractSpeed);
  // A SlowAreaPercent of 0 leaves out the whole tilt time, tower move included. The limit itself
  // still counts as fast: at 40 percent of 10000 mm², only areas above 4000 mm² are slow.
  if (plan.Tilt.SlowAreaPercent > 0) {
    const bool slow = areaMm2 > plan.DisplayAreaMm2 * plan.Tilt.SlowAreaPercent / 100.0;
    t += (slow ? plan.Tilt.SlowSeconds : plan.Tilt.FastSeconds) + plan.Tilt.TowerSecondsPerMm * plan.LayerMm;
  }
  return t;
}

Estimate EstimatePrint(const Plan& plan, const EstimateInput& in) {
  Estimate e;
  for (size_t i = 0; i < in.LayerAreasMm2.size(); ++i)
    e.Seconds += LayerSeconds(plan, static_cast<int64_t>(i) + 1, in.LayerAreasMm2[i]);
  e.Millilitres = in.Millilitres;
  e.Grams = in.Millilitres * in.DensityGPerMl;
  e.Cost = in.PricePerLitre > 0 ? in.Millilitres / 1000.0 * in.PricePerLitre : 0;
  e.Currency = in.Currency;
  return e;
}

std::vector<float> LayerAreas(const std::vector<base::LayerInfo>& statistics, int64_t layers) {
  std::vector<float> areas;
  areas.reserve(statistics.size());
  for (const base::LayerInfo& l : statistics) areas.push_back(l.TotalSolidArea);
  // Only ever lengthens the list; extra statistics are kept. The sign is tested before the cast,
  // since a negative count would turn into a huge size.
  if (layers > 0 && areas.size() < static_cast<size_t>(layers))
    areas.resize(static_cast<size_t>(layers), 0.0f);
  return areas;
}

std::string DescribeDuration(double seconds) {
  char buf[64];
  // The negated comparison also catches NaN, which would pass a plain test for below 0.
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "unknown time";
  // From 59.5 on, "%.0f" could round up to "60 s"; such values go on to be shown as "1 min".
  if (seconds < 59.5) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    return buf;
  }
  // Rounds before splitting into hours, so 3599 s becomes 60 minutes and reads "1 h 0 min", never
  // "60 min".
  const long long minutes = std::llround(seconds / 60.0);
  if (minutes < 60) {
    std::snprintf(buf, sizeof buf, "%lld min", minutes);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%lld h %lld min", minutes / 60, minutes % 60);
  return buf;
}

std::string Describe(const Estimate& e) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s, %.2f ml", DescribeDuration(e.Seconds).c_str(), e.Millilitres);
  std::string s = buf;
  if (e.Cost > 0) {
    std::snprintf(buf, sizeof buf, ", %.2f %s", e.Cost, e.Currency.c_str());
    s += buf;
  }
  return s;
}

}  // namespace qv::printers
