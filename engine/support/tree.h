// The supports as a mesh: for every point a cone tip into the model, then a pillar straight down to
// the base where the way is clear, else a short 45° bridge to a neighbouring pillar or to a place
// from where the way down is clear, else down to the model itself, landing on it with a tip. Tall
// pillars are braced to a neighbour; the pillars stand on a raft with sloping walls (on the plate
// itself when the model stands on the plate).
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "format/tri/tri.h"
#include "setting/record.h"
#include "support/columns.h"
#include "support/drain.h"
#include "support/points.h"
#include "support/settings.h"
#include "support/shapes.h"

namespace qv::support {

// Where a tip touches the model: its contact point, the direction the tip comes from (a unit vector
// pointing away from the model) and the contact's radius.
struct Contact {
  Vec3 At, Direction;
  double Radius = 0;
};

// What the supports are made of.
struct Tally {
  int64_t Points = 0;           // points given a support
  int64_t Pillars = 0;          // pillars standing on the base (or the plate)
  int64_t Bridges = 0;          // 45° bridges
  int64_t Landings = 0;         // supports standing on the model
  int64_t Braces = 0;           // braces between tall pillars
  int64_t Dropped = 0;          // points that no support could reach
  double SupportVolumeMM3 = 0;  // tips, pillars, bridges, braces and feet
  double BaseVolumeMM3 = 0;     // the raft

  static constexpr auto Fields() {
    return std::tuple{setting::Field("points", &Tally::Points),
                      setting::Field("pillars", &Tally::Pillars),
                      setting::Field("bridges", &Tally::Bridges),
                      setting::Field("landings", &Tally::Landings),
                      setting::Field("braces", &Tally::Braces),
                      setting::Field("dropped", &Tally::Dropped),
                      setting::Field("support_volume_mm3", &Tally::SupportVolumeMM3),
                      setting::Field("base_volume_mm3", &Tally::BaseVolumeMM3)};
  }
};

struct Structure {
  format::tri::Tris Mesh;  // every part: closed, outward-facing solids that may overlap
  Tally Count;
  std::vector<Contact> Contacts;        // one per supported point, on the model or under it
  std::vector<SupportPoint> Unreached;  // the dropped points
};

// Builds the supports of `points` under a model whose columns are `model`, raised so that the plate
// is at z = 0 (with an elevation, the model's bottom is at Settings::ElevationMM and the raft on the
// plate; without, the pillars stand on the plate). No part comes near the bores of `holes`: the
// holes are drilled through every layer, supports included.
Structure Build(const ColumnMap& model, const std::vector<SupportPoint>& points, const Settings& s,
                const std::vector<Hole>& holes = {});

}  // namespace qv::support
