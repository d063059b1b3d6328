// Support points: where the model needs holding up, found from its own layers. Walking up the
// layers, the material each layer adds beyond what holds itself (a band of layer height × tan of
// the self-supporting angle around the supported part of the layer below) is unsupported: an island
// (nothing below it at all) gets at least one point and, when larger, a point per IslandSpacing;
// a wide overhang the same; a narrow one points along its outline every OutlineSpacing. Each point
// holds a disc of CoverRadius of its layer, and what is held grows by the band from layer to layer,
// so a point's reach grows with the height above it. Regions narrower than MinFeature are left to
// the print-risk check's speck rule.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "format/tri/tri.h"
#include "setting/record.h"
#include "support/columns.h"
#include "support/sections.h"
#include "support/settings.h"

namespace qv::support {

// Why a point is there.
enum class Source : uint8_t {
  Island = 0,    // a region with nothing below it
  Overhang = 1,  // material beyond what holds itself
  Check = 2,     // an island the print-risk check still found in the sliced layers
  User = 3,      // put there by the user
};

const char* SourceName(Source s);

// A point on the model's surface that a support tip touches.
struct SupportPoint {
  double X = 0, Y = 0, Z = 0;      // millimetres, on the model's surface
  double NX = 0, NY = 0, NZ = -1;  // the surface's outward unit normal there
  Source From = Source::Island;
  int64_t Layer = 0;  // the layer it was found on (0: not from a layer)

  static constexpr auto Fields() {
    return std::tuple{setting::Field("x_mm", &SupportPoint::X),     setting::Field("y_mm", &SupportPoint::Y),
                      setting::Field("z_mm", &SupportPoint::Z),     setting::Field("nx", &SupportPoint::NX),
                      setting::Field("ny", &SupportPoint::NY),      setting::Field("nz", &SupportPoint::NZ),
                      setting::Field("layer", &SupportPoint::Layer)};
  }
};

// How the layers the finder sees are printed.
struct FinderSetup {
  Layering Layers;         // the print's layers (the model already in place above the plate)
  double PixelMM = 0.035;  // the display's pixel: regions that touch by less do not hold each other
  bool OnPlate = false;    // the model stands on the plate: its first layer is held, and only islands
                           // get points
};

// The point on the model's surface under (x, y) at layer k of `layers`: the bottom of the model's
// material there, with that face's outward normal (straight down when the face is near upright or
// no column near holds material at that layer, then at the layer's bottom).
SupportPoint SurfacePoint(const ColumnMap& columns, const format::tri::Tris& mesh, const Layering& layers,
                          double x, double y, int64_t k, Source from);

class PointFinder {
 public:
  // `columns` and `mesh` are the model's (the mesh the columns were built from), for the height and
  // the slope of the surface at each point; both must outlive the finder.
  PointFinder(const Settings& s, const FinderSetup& setup, const ColumnMap& columns,
              const format::tri::Tris& mesh);

  // Layer k's solid cross-section; layers come in order, one after another.
  void Add(int64_t k, Paths section);
  // The points found so far.
  const std::vector<SupportPoint>& Points() const { return points_; }
  std::vector<SupportPoint> Take() { return std::move(points_); }

  // Places one point at (x, y) on layer k's material (its surface below that layer), as Add would.
  void Put(double x, double y, int64_t k, Source from);

 private:
  void islandPoints(const Shape& island, int64_t k, Source from, Paths& held);
  void outlinePoints(const Shape& region, int64_t k, Paths& held);
  bool near(double x, double y, double z, double reach) const;
  void expireCovers(int64_t k);
  void keep(const SupportPoint& p);

  Settings s_;
  FinderSetup setup_;
  const ColumnMap& columns_;
  const format::tri::Tris& mesh_;
  double band_ = 0;  // how far a layer may reach beyond the held part of the one below
  bool started_ = false;
  int64_t last_ = 0;
  Paths below_;  // the layer below
  Paths held_;   // the part of it that is held
  // What the points of recent layers hold, by the layer they were found on, and its union: the
  // material that grows out over it in the layers above is held too.
  std::deque<std::pair<int64_t, Paths>> covers_;
  Paths cover_;
  std::vector<SupportPoint> points_;
  std::unordered_map<int64_t, std::vector<uint32_t>> grid_;  // points by cell of IslandSpacing
};

// The support points of a model whose mesh is sorted (format::slice::SortByZ), cutting its layers
// on up to `threads` tasks.
Result<std::vector<SupportPoint>> FindPoints(const format::tri::Tris& sorted, const ColumnMap& columns,
                                             const Settings& s, const FinderSetup& setup, unsigned threads);

}  // namespace qv::support
