// What a print will take, worked out at slice time: the print time from the exposures, the waits and
// the moves at their speeds, layer by layer; the resin's volume, weight and cost. The same per-layer
// settings fill the printer files (the GOO layer records, the SL1 config.ini), so the file and the
// estimate never disagree about what the printer does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/area.h"
#include "printers/library.h"
#include "profile/profile.h"

namespace qv::printers {

// What the printer does for one layer. Seconds, millimetres, millimetres per minute.
struct LayerStep {
  double Exposure = 0;
  double WaitBeforeCure = 0;  // after the retract, before the light
  double WaitAfterCure = 0;   // before the lift
  double WaitAfterLift = 0;   // before the retract
  double LiftDistance = 0, LiftSpeed = 0;
  double SecondLiftDistance = 0, SecondLiftSpeed = 0;
  double RetractDistance = 0, RetractSpeed = 0;
  double SecondRetractDistance = 0, SecondRetractSpeed = 0;
  int64_t LightPWM = 255;
};

// The plan of a print: the steps of the bottom layers and of the others, how many bottom layers, and
// how the exposure steps down after them.
struct Plan {
  double LayerMm = 0;  // layer height
  int64_t BottomLayers = 0;
  int64_t FadeLayers = 0;  // after the bottom layers the exposure falls evenly over these layers
  LayerStep Bottom, Normal;
  ::qv::printers::Tilt Tilt;
  double DisplayAreaMm2 = 0;  // the display's area, for the tilt's choice of speed
};

// The plan for slicing with `profile` on `printer` (none: a printer without library entry, which
// lifts at 60 and retracts at 150 mm/min). The profile's values win where they are above 0; the
// printer entry's default profile fills the others. Motion speeds and light power come from the
// printer entry. `layerUm` is the layer height the plate is sliced at, `displayAreaMm2` the display's.
Plan PlanFor(const profile::Struct& profile, const Printer* printer, double layerUm, double displayAreaMm2);

// Layer `layer`'s step (counted from 1): the bottom step up to BottomLayers, then the exposure falls
// from the bottom's to the normal one over FadeLayers layers (the moves are the normal ones).
LayerStep StepOf(const Plan& plan, int64_t layer);

// Seconds the printer spends on one layer whose lit area is `areaMm2`: the waits, the exposure, each
// move's distance at its speed (a move without a speed takes no time), and for a tilting vat its
// tilt.
double LayerSeconds(const Plan& plan, int64_t layer, double areaMm2);

// What the estimate says.
struct Estimate {
  double Seconds = 0;
  double Millilitres = 0;
  double Grams = 0;
  double Cost = 0;       // 0 when the resin has no price
  std::string Currency;  // of Cost
};

// How the estimate is worked out besides the plan.
struct EstimateInput {
  std::span<const float> LayerAreasMm2;  // each layer's lit area, layer 1 first
  double Millilitres = 0;                // the plate's resin
  double DensityGPerMl = 1.1;
  double PricePerLitre = 0;  // the profile's ResinPrice: the price of a litre of resin
  std::string Currency = "€";
};

Estimate EstimatePrint(const Plan& plan, const EstimateInput& in);

// The lit area of each of a plate's `layers` layers from its statistics (a layer without statistics
// counts as empty).
std::vector<float> LayerAreas(const std::vector<base::LayerInfo>& statistics, int64_t layers);

// "2 h 41 min, 26.96 ml, 1.35 €" (the cost only when there is one; under an hour "41 min", under a
// minute "35 s").
std::string Describe(const Estimate& e);
// "2 h 41 min"
std::string DescribeDuration(double seconds);

}  // namespace qv::printers
