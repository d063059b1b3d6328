// The print-time estimate against times worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "printers/estimate.h"

namespace qv::printers {
namespace {

// A lifting printer: 5 bottom layers of 30 s with 7 mm lifts at 80 mm/min, normal layers of 2.5 s
// with 5 mm lifts at 100 mm/min, retracts at 150 mm/min, and waits around every layer.
Printer liftingPrinter() {
  Printer p;
  p.Entry.ID = "lifter";
  p.Entry.Format = FormatGoo;
  p.Entry.Bottom.LiftSpeed = 80;
  p.Entry.Bottom.RetractSpeed = 150;
  p.Entry.Normal.LiftSpeed = 100;
  p.Entry.Normal.RetractSpeed = 150;
  profile::Struct& d = p.Entry.Profile;
  d.CureTime = 2.5f, d.SupportCureTime = 30, d.SupportLayerNumber = 5;
  d.WaitHeight = 5, d.SupportWaitHeight = 7;
  return p;
}

profile::Struct waits(profile::Struct p) {
  p.SupportWaitBeforePrint = 3, p.SupportWaitAfterPrint = 3, p.SupportTopWait = 0;
  p.WaitBeforePrint = 2.5f, p.WaitAfterPrint = 1, p.TopWait = 0;
  return p;
}

double seconds(const Plan& plan, size_t layers, float area = 10) {
  const std::vector<float> areas(layers, area);
  return EstimatePrint(plan, {areas, 0, 1.1, 0, "€"}).Seconds;
}

TEST(Estimate, LiftingPrinterTimesWorkedOutByHand) {
  const Printer p = liftingPrinter();
  // The printer's own profile: a bottom layer is 30 s of light, a 7 mm lift at 80 mm/min (5.25 s) and
  // the retract at 150 mm/min (2.8 s): 38.05 s; a normal layer 2.5 s, 3 s up and 2 s down: 7.5 s.
  EXPECT_NEAR(seconds(PlanFor(p.Entry.Profile, &p, 50, 0), 100), 5 * 38.05 + 95 * 7.5, 1e-6);
  // A profile with waits (bottom 3 s before and after the light, normal 2.5 s and 1 s): 44.05 s and
  // 11 s a layer; 1000 layers take 3 h 6 min.
  const Plan withWaits = PlanFor(waits(p.Entry.Profile), &p, 50, 0);
  EXPECT_NEAR(seconds(withWaits, 1000), 5 * 44.05 + 995 * 11, 1e-6);
  EXPECT_EQ(DescribeDuration(seconds(withWaits, 1000)), "3 h 6 min");
  // A profile's own exposure and lift height win over the printer's; its zeros do not.
  profile::Struct own;
  own.CureTime = 4, own.WaitHeight = 10;
  const Plan mixed = PlanFor(own, &p, 50, 0);
  EXPECT_DOUBLE_EQ(mixed.Normal.Exposure, 4);
  EXPECT_DOUBLE_EQ(mixed.Normal.LiftDistance, 10);
  EXPECT_DOUBLE_EQ(mixed.Bottom.Exposure, 30);
  EXPECT_EQ(mixed.BottomLayers, 5);
  // 4 s of light, 10 mm up at 100 mm/min (6 s) and down at 150 mm/min (4 s).
  EXPECT_NEAR(LayerSeconds(mixed, 6, 0), 14, 1e-9);
}

TEST(Estimate, NoPrinterEntryLiftsAt60AndRetractsAt150) {
  profile::Struct p;
  p.CureTime = 2, p.WaitHeight = 6, p.SupportLayerNumber = 0;
  // 2 s of light, 6 mm up at 60 mm/min (6 s), 6 mm down at 150 mm/min (2.4 s).
  EXPECT_NEAR(seconds(PlanFor(p, nullptr, 50, 0), 10), 10 * 10.4, 1e-9);
}

// Prusa's SL1: three first layers, a fade over 10 layers, a fast or slow tilt by area and the
// tower's 0.25 s for 50 um. PrusaSlicer 2.5 writes printTime = 907 into the SL1 file of a 60-layer
// model of small layers with a 6 s exposure and 35 s first exposure; by hand: 60 × 5.25 s of moves,
// 3 × 35 s, the fade 35 − 29k/11 for k = 1 … 10 (205 s) and 47 × 6 s.
TEST(Estimate, TiltingPrinterMatchesTheHandWorkedSl1Time) {
  Printer sl1;
  sl1.Entry.Format = FormatSl1;
  sl1.Entry.FadeLayers = 10;
  sl1.Entry.FixedBottomLayers = 3;
  sl1.Entry.Tilt = {5, 8, 50, 5};
  profile::Struct p;
  p.CureTime = 6, p.SupportCureTime = 35, p.SupportLayerNumber = 8;  // the printer keeps its three
  const double display = 120.96 * 68.04;
  const Plan plan = PlanFor(p, &sl1, 50, display);
  EXPECT_EQ(plan.BottomLayers, 3);
  EXPECT_NEAR(seconds(plan, 60), 907, 1e-6);
  EXPECT_NEAR(StepOf(plan, 4).Exposure, 35 - 29.0 / 11, 1e-9);
  EXPECT_DOUBLE_EQ(StepOf(plan, 14).Exposure, 6);
  // A layer lit over more than half the display tilts slowly: 8 s instead of 5 s.
  EXPECT_NEAR(LayerSeconds(plan, 20, display * 0.6) - LayerSeconds(plan, 20, display * 0.4), 3, 1e-9);
}

TEST(Estimate, ResinWeightAndCostAndTheSummaryText) {
  const Plan plan = PlanFor({}, nullptr, 50, 0);
  const Estimate e = EstimatePrint(plan, {{}, 26.96, 1.1, 50, "€"});
  EXPECT_NEAR(e.Grams, 29.656, 1e-9);
  EXPECT_NEAR(e.Cost, 1.348, 1e-9);
  Estimate shown = e;
  shown.Seconds = 2 * 3600 + 41 * 60 + 10;
  EXPECT_EQ(Describe(shown), "2 h 41 min, 26.96 ml, 1.35 €");
  shown.Cost = 0;
  shown.Seconds = 41 * 60;
  EXPECT_EQ(Describe(shown), "41 min, 26.96 ml");
  const std::pair<double, const char*> durations[] = {
      {0, "0 s"}, {35.2, "35 s"}, {59.6, "1 min"}, {3599, "1 h 0 min"}, {-1, "unknown time"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(DescribeDuration(s), text) << s;
}

}  // namespace
}  // namespace qv::printers
