// A slicing job with automatic supports and drain holes, proved by the job's own print-risk check:
// the model is read, raised and given its supports, and sliced; where the check still finds an
// island on the model, points go there, and where it finds a resin trap or a suction cup, a drain
// hole and a vent are drilled; then the model is sliced again, a few rounds at most. The report says
// what was made and what remains.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/error.h"
#include "format/options.h"
#include "model/model.h"
#include "plate/plate.h"
#include "renderer/risk/report.h"
#include "slicer/job.h"
#include "slicer/monitor.h"
#include "support/support.h"

namespace qv::slicer {

// The rounds of one job: the analysis of its model, the points, supports and holes so far.
class SupportRounds {
 public:
  // For the model of a job printed with the options' layer height and pixel size. Fails for
  // settings that cannot make supports or a model without triangles.
  static Result<SupportRounds> Start(const support::Request& request, const format::Options& o,
                                     format::tri::Tris model, unsigned threads);

  // The model of this round: the raised model and its supports, and its bounds.
  format::tri::Model Model() const;
  // The holes of this round, as the layers take them (see Additions::Cuts).
  Additions::Polygons CutsAt(double z) const;
  // The supports' cross-section at height z (see Additions::NotModel).
  Additions::Polygons SupportAt(double z, int counter);
  // After a round's check: adds points at the islands it found on the model and holes for the
  // cavities it found; true when something was added (another round is worth it).
  bool Mend(const renderer::risk::Report& r);
  // What the rounds made, for the report (`rounds`: the slicings made).
  renderer::risk::SupportsMade Supports(int64_t rounds) const;
  renderer::risk::DrainsMade Drains() const;

  const support::Analysis& Analysis() const { return analysis_; }
  const std::vector<support::SupportPoint>& Points() const { return points_; }
  const support::Structure& Structure() const { return structure_; }
  const std::vector<support::Hole>& Holes() const { return holes_; }

 private:
  void rebuild();
  // Whether (x, y, z) lies inside the model's mesh (a hollowed plate's cavities are inside it).
  bool insideModel(double x, double y, double z) const;
  // A pocket of `volumeMM3` between support parts at (x, y, z), filled in the next round; false when
  // the point lies in the model, the pocket is larger than a ball fills, or it is filled already.
  bool fillPocket(double x, double y, double z, double volumeMM3);
  double fillerRadius() const { return std::max(0.25, 4 * pixelMM_); }
  // The supports' cross-section at height z as SupportAt gives it, cut by the counter's cutter.
  Additions::Polygons sectionAt(double z, int counter);

  support::Request request_;
  support::Analysis analysis_;
  std::vector<support::SupportPoint> points_;  // in the raised model's place
  support::Structure structure_;
  format::tri::Tris supportMesh_;                // the structure's mesh, sorted
  std::vector<support::LayerCutter> cutters_;    // one per counter: each asks in increasing z
  std::map<double, Additions::Polygons> asked_;  // heights one counter has had and the other not yet
  double last_[2] = {};                          // the height each counter asked for last
  std::vector<support::Hole> holes_;
  std::vector<support::Vec3> fillers_;  // pockets between support parts, filled with balls
  double drained_ = 0;                  // mm³ of the cavities given holes
  double pixelMM_ = 0;
  bool on_ = false;  // the model is supported
};

// Slices the job's model (read from options.File when the job hands none over) as SliceIntoPlate
// does, with the supports and drain holes `request` asks for (see above), into plate.Dir(). The
// monitor's LastRisk is the report of the last round, with what the supports and holes made. Before
// each round after the first, the layer files of the one before are removed and `beforeRound`, when
// given, runs with the job of the next round (a caller whose job sends the layers to an output of its
// own makes it afresh there); its failure ends the job. The job's additions are the rounds' own.
// Fails as SliceIntoPlate does, and for settings that cannot make supports (logged under "Slicer").
// Never throws.
Result<plate::PlateStruct> SliceSupported(MonitorStruct& monitor, const format::Options& options,
                                          plate::PlateStruct plate, const support::Request& request,
                                          Job job = {},
                                          const std::function<Error(Job&)>& beforeRound = nullptr);

}  // namespace qv::slicer
