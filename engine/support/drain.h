// Drain holes: a cavity whose resin cannot get out (a resin trap) gets a hole from its lowest point
// through the nearest wall to the outside, so the liquid resin drains, and a vent at its highest
// point, so air comes in; a cavity open only towards the build plate (a suction cup) gets the vent.
// The holes are drilled into the layers as they are drawn (the cavities of a hollowed plate exist
// only there), so a hole is a straight bore, upright or level, whose cross-section any layer can ask
// for.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "setting/record.h"
#include "support/columns.h"
#include "support/sections.h"
#include "support/settings.h"
#include "support/shapes.h"

namespace qv::support {

// A cavity as the print-risk check finds it, in model millimetres.
struct Cavity {
  bool Trap = true;  // sealed; false: open only towards the build plate (a suction cup)
  double VolumeMM3 = 0;
  double LowX = 0, LowY = 0, LowZ = 0;     // the middle of its floor (the floor's height)
  double HighX = 0, HighY = 0, HighZ = 0;  // the middle of its ceiling (the ceiling's height)
};

// A straight bore of RadiusMM from the From point (inside the cavity) to the To point (outside the
// model), upright or level.
struct Hole {
  double FromX = 0, FromY = 0, FromZ = 0;
  double ToX = 0, ToY = 0, ToZ = 0;
  double RadiusMM = 0;
  bool Vent = false;  // at the cavity's top

  Vec3 From() const { return {FromX, FromY, FromZ}; }
  Vec3 To() const { return {ToX, ToY, ToZ}; }
  static Hole Between(const Vec3& from, const Vec3& to, double radius, bool vent) {
    return {from.x, from.y, from.z, to.x, to.y, to.z, radius, vent};
  }
  static constexpr auto Fields() {
    return std::tuple{setting::Field("from_x_mm", &Hole::FromX),    setting::Field("from_y_mm", &Hole::FromY),
                      setting::Field("from_z_mm", &Hole::FromZ),    setting::Field("to_x_mm", &Hole::ToX),
                      setting::Field("to_y_mm", &Hole::ToY),        setting::Field("to_z_mm", &Hole::ToZ),
                      setting::Field("radius_mm", &Hole::RadiusMM), setting::Field("vent", &Hole::Vent)};
  }
};

// The holes for the cavities of a model whose columns are `model` (the mesh as it is printed, so a
// cavity made by hollowing shows as solid there). A hole leaves the cavity downwards or sideways,
// whichever wall is thinner; never downwards when the model stands on the plate (the plate would
// seal it). A vent leaves upwards or sideways.
std::vector<Hole> PlaceHoles(const std::vector<Cavity>& cavities, const ColumnMap& model, const Settings& s,
                             bool onPlate);

// The hole's cross-section at height z (counter-clockwise), empty where the plane misses it.
Path HoleSection(const Hole& h, double z, int segments = 32);

// A mark where the hole comes out of the model, for pictures of the plate (it is not sliced): a short
// dark plug of the bore, flush with the surface and sunk a little into the wall.
void AddHoleMark(format::tri::Tris& out, const Hole& h, int segments = 24);

// Whether the hole's bore comes within `margin` of the point (x, y) at height z.
bool NearHole(const Hole& h, double x, double y, double z, double margin);

}  // namespace qv::support
