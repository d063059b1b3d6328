// Automatic supports and drain holes for one model, as an operation on its mesh before slicing: the
// model is raised above the plate, support points are found from its own layers (or given), the
// supports are built as mesh and merged with the model, and drain holes are placed for the cavities
// the print-risk check finds. Every slicing job (quorvex-slice, the agent, the desktop application)
// goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "format/tri/tri.h"
#include "support/columns.h"
#include "support/drain.h"
#include "support/points.h"
#include "support/sections.h"
#include "support/settings.h"
#include "support/tree.h"

namespace qv::support {

// What a slicing job is asked for.
struct Request {
  bool Supports = false;    // raise the model and support it
  bool DrainHoles = false;  // drill drain holes and vents into its cavities
  Settings Sizes;
  // The points to support, in the model's own place (the user's, from the desktop application);
  // none: found from the model's layers.
  std::optional<std::vector<SupportPoint>> Points;

  bool Any() const { return Supports || DrainHoles; }
};

// How the supported model will be printed: layer height and pixel size (millimetres), and the height
// above the plate where layer 1 begins (the slicer's z offset, which cuts that much off the base).
struct Print {
  double LayerMM = 0.05;
  double PixelMM = 0.035;
  double Z0 = 0;
};

// One model looked at for supports: raised to its elevation, sorted and mapped column by column.
class Analysis {
 public:
  // Takes the model's triangles (lowest vertex first, as the readers give them) in the model's own
  // place; fails for settings that cannot make supports (see Check) or a model without finite
  // triangles.
  static Result<Analysis> Of(format::tri::Tris model, const Settings& s, const Print& p);

  // The height added to the model's z: its bottom goes to the elevation (or onto the plate).
  double Lift() const { return lift_; }
  bool OnPlate() const { return onPlate_; }
  // The raised model, sorted by lowest z.
  const format::tri::Tris& Mesh() const { return sorted_; }
  const ColumnMap& Columns() const { return columns_; }
  const Layering& Layers() const { return layers_; }
  const Settings& Sizes() const { return s_; }

  // The points the model's layers need, on up to `threads` tasks (in the raised model's place).
  Result<std::vector<SupportPoint>> FindPoints(unsigned threads) const;
  // A point on the model's material near (x, y) of layer k, where the print-risk check found an
  // island of about `areaMM2`, away from the holes drilled there; none when the model has no
  // material near there on that layer.
  std::optional<SupportPoint> PointNear(double x, double y, int64_t k, double areaMM2,
                                        const std::vector<Hole>& holes = {}) const;
  // The supports of the points (in the raised model's place).
  Structure Build(const std::vector<SupportPoint>& points, const std::vector<Hole>& holes = {}) const;
  // The drain holes and vents of the cavities (in the raised model's place).
  std::vector<Hole> Holes(const std::vector<Cavity>& cavities) const;

 private:
  Settings s_;
  Print print_;
  double lift_ = 0;
  bool onPlate_ = false;
  format::tri::Tris sorted_;
  ColumnMap columns_;
  Layering layers_;
};

// The most points one model may be given.
inline constexpr size_t maxPoints = 200000;

// Points from their JSON list, as the desktop application keeps them: [{"x_mm": …, "y_mm": …,
// "z_mm": …, "nx": …, "ny": …, "nz": …}, …] (the normal may be left out: straight down). Fails for
// text that is not such a list, more than maxPoints points or a number that is not finite; normals
// are made unit length (a zero one points straight down).
Result<std::vector<SupportPoint>> PointsFromJSON(std::string_view text);
// The points as that list.
Result<std::string> PointsToJSON(const std::vector<SupportPoint>& points);

// Points moved by dz (between the model's own place and the raised one).
std::vector<SupportPoint> Moved(std::vector<SupportPoint> points, double dz);
// The points that lie within `margin` of a hole's bore: a tip there would be drilled away.
std::vector<SupportPoint> AwayFromHoles(std::vector<SupportPoint> points, const std::vector<Hole>& holes,
                                        double margin);

}  // namespace qv::support
