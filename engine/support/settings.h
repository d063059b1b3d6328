// The sizes of automatic supports and drain holes. Every length is in millimetres; the defaults print
// on an ordinary masked-light printer with 35-50 µm pixels and 50 µm layers.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace qv::support {

struct Settings {
  // Where points go.
  double Density = 1;           // scales the spacings below: 2 puts points twice as close
  double IslandSpacingMM = 3;   // between points on islands and on wide overhangs
  double OutlineSpacingMM = 2;  // between points along the outline of a narrow overhang
  double SelfSupportDeg = 35;   // a wall leaning less than this from vertical holds itself up
  double MinFeatureMM = 0.2;    // narrower regions are left to the speck rule
  double CoverRadiusMM = 1.5;   // how far a point holds the layer it touches

  // The supports.
  double TipDiameterMM = 0.4;     // the contact with the model
  double TipPenetrationMM = 0.5;  // how deep the tip reaches into the model
  double HeadLengthMM = 1.2;      // the cone from the tip to the pillar
  double MaxTiltDeg = 45;         // of the head from vertical
  double PillarDiameterMM = 1;    // at the top; pillars widen towards the plate
  double PillarWidening = 0.01;   // extra radius per millimetre of pillar, up to the pillar's radius
  double FootDiameterMM = 2.4;    // where a pillar stands on the plate (a 45° cone up to the pillar)
  double BridgeMaxMM = 5;         // the longest 45° bridge, measured across
  double BraceHeightMM = 15;      // pillars taller than this are braced to a neighbour
  double BraceDiameterMM = 0.7;
  double ClearanceMM = 0.3;    // kept between supports and the model
  double BaseThicknessMM = 1;  // the raft under the pillars, with 45° walls
  double BaseMarginMM = 1;     // how far the raft reaches beyond the pillars
  double BaseMergeMM = 10;     // feet nearer than this stand on one raft
  double ElevationMM = 5;      // the model's bottom above the plate; 0: on the plate
  int Segments = 16;           // sides of the round parts

  // Drain holes.
  double DrainDiameterMM = 2.5;
  double VentDiameterMM = 1.5;

  // How often the layers are checked again for islands and traps that remain.
  int MaxRounds = 3;

  // Spacings as the density makes them.
  double IslandSpacing() const { return IslandSpacingMM / Density; }
  double OutlineSpacing() const { return OutlineSpacingMM / Density; }
};

// Why these settings cannot make supports (a size that is not a positive number, a density or an
// elevation out of range), naming the setting; empty when they can.
Error Check(const Settings& s);

}  // namespace qv::support
