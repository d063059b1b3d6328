#include "slicer/supported.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "core/trace.h"
#include "format/slice/slice.h"
#include "mlog/mlog.h"
#include "output/names.h"
#include "slicer/job.h"
#include "slicer/preview/preview.h"

namespace qv::slicer {

namespace {

constexpr const char* module = "Slicer";

bool samePlace(const support::SupportPoint& a, const support::SupportPoint& b) {
  return std::hypot(a.X - b.X, a.Y - b.Y) < 0.25 && std::abs(a.Z - b.Z) < 0.3;
}

renderer::risk::BoreEntry boreOf(const support::Hole& h) {
  return {h.FromX, h.FromY, h.FromZ, h.ToX, h.ToY, h.ToZ, 2 * h.RadiusMM, h.Vent};
}

// Removes the layer files 1 … count of the plate folder.
void removeLayers(const std::string& folder, int64_t count) {
  for (int64_t n = 1; n <= count; ++n) {
    std::error_code ec;
    std::filesystem::remove(output::LayerPath(folder, n), ec);
  }
}

// What a round tells the job beside its model: the tips, for the print-risk check, and for the
// plate's picture the supports in their own colour and the holes drilled as dark marks (a round that
// drills new holes draws it afresh).
void showInPicture(format::Options& o, Additions& a, const SupportRounds& r, const std::string& folder,
                   bool first) {
  // The print-risk check takes the regions the tips hold for held by design.
  o.SupportTips.clear();
  for (const support::Contact& c : r.Structure().Contacts)
    o.SupportTips.push_back({c.At.x, c.At.y, c.At.z, c.Radius});
  a.PreviewTints = {{r.Analysis().Mesh().size(), preview::supportColor}};
  a.PreviewMarkColor = preview::holeColor;
  const size_t before = a.PreviewMarks.size();
  a.PreviewMarks.clear();
  for (const support::Hole& h : r.Holes()) support::AddHoleMark(a.PreviewMarks, h);
  if (!first && a.PreviewMarks.size() != before) {
    std::error_code ec;
    std::filesystem::remove(folder + "/3d.png", ec);
  }
}

}  // namespace

Result<SupportRounds> SupportRounds::Start(const support::Request& request, const format::Options& o,
                                           format::tri::Tris model, unsigned threads) {
  SupportRounds r;
  r.request_ = request;
  r.on_ = request.Supports;
  support::Settings sizes = request.Sizes;
  // Drain holes alone leave the model where it stands.
  if (!r.on_) sizes.ElevationMM = 0;
  support::Print print;
  print.LayerMM = o.Thickness / 1000;
  print.PixelMM = std::min(o.XRes, o.YRes) / 1000;
  print.Z0 = o.ZOffset;
  r.pixelMM_ = std::max(o.XRes, o.YRes) / 1000;
  core::trace::Span analysing("support analysis");
  auto analysis = support::Analysis::Of(std::move(model), sizes, print);
  analysing.End();
  if (!analysis.ok()) return analysis.err;
  r.analysis_ = std::move(analysis.value);
  if (!r.on_) return r;
  if (request.Points) {
    // Only the points on this model: a plate's list given to each of its models, or one made for the
    // model where it stood before, holds points that no support of this one could reach.
    const base::Boundries b = model::BoundsOf(r.analysis_.Mesh());
    constexpr double margin = 1;
    for (const support::SupportPoint& p : support::Moved(*request.Points, r.analysis_.Lift()))
      if (p.X >= b.Xmin - margin && p.X <= b.Xmax + margin && p.Y >= b.Ymin - margin &&
          p.Y <= b.Ymax + margin && p.Z >= b.Zmin - margin && p.Z <= b.Zmax + margin)
        r.points_.push_back(p);
  } else {
    core::trace::Span finding("support points");
    auto found = r.analysis_.FindPoints(threads);
    if (!found.ok()) return found.err;
    r.points_ = std::move(found.value);
  }
  if (r.points_.empty() && !r.analysis_.OnPlate()) {
    // Nothing to hold a raised model up by (the user took every point away): it stays on the plate.
    sizes.ElevationMM = 0;
    auto onPlate = support::Analysis::Of(r.analysis_.Mesh(), sizes, print);
    if (!onPlate.ok()) return onPlate.err;
    r.analysis_ = std::move(onPlate.value);
  }
  r.rebuild();
  return r;
}

void SupportRounds::rebuild() {
  core::trace::Span building("support build");
  structure_ = on_ ? analysis_.Build(points_, holes_) : support::Structure{};
  // The pockets between support parts, filled.
  const double r = fillerRadius();
  for (const support::Vec3& at : fillers_) {
    std::vector<support::Ring> rings;
    constexpr int bands = 6;
    for (int k = 0; k <= bands; ++k) {
      const double a = M_PI * k / bands;
      rings.push_back({r * (1 - std::cos(a)), r * std::sin(a)});
    }
    support::AddSolid(structure_.Mesh, at - support::Vec3{0, 0, r}, {0, 0, 1}, rings, 12);
    structure_.Count.SupportVolumeMM3 += 4.0 / 3 * M_PI * r * r * r;
  }
  supportMesh_ = structure_.Mesh;
  format::slice::SortByZ(supportMesh_);
  cutters_.assign(2, support::LayerCutter{});
  asked_.clear();
  last_[0] = last_[1] = -std::numeric_limits<double>::infinity();
}

Additions::Polygons SupportRounds::SupportAt(double z, int counter) {
  if (counter < 0 || counter >= static_cast<int>(cutters_.size())) return {};
  // Both counters ask for the same heights, one some layers after the other: each is worked out once,
  // and kept until both have gone past it.
  last_[counter] = z;
  Additions::Polygons out;
  if (auto it = asked_.find(z); it != asked_.end()) {
    out = std::move(it->second);
    asked_.erase(it);
  } else {
    out = sectionAt(z, counter);
    asked_.emplace(z, out);
  }
  asked_.erase(asked_.begin(), asked_.lower_bound(std::min(last_[0], last_[1])));
  return out;
}

Additions::Polygons SupportRounds::sectionAt(double z, int counter) {
  Additions::Polygons out;
  // Grown by two pixels: a support's edge pixels, lit where more than half covered, are its too.
  support::Paths section =
      support::Offset(cutters_[static_cast<size_t>(counter)].At(supportMesh_, z), 2 * pixelMM_);
  // Less the tips where they reach into the model: that is the model's material, and counted as
  // empty it would make the model's bottom or top solid for a cap's depth around every tip (a bump
  // hanging from a hollowed top is an island).
  const double pen = analysis_.Sizes().TipPenetrationMM;
  support::Paths tips;
  for (const support::Contact& c : structure_.Contacts) {
    if (std::abs(c.Direction.z) < 0.1 || z > c.At.z + pen || z < c.At.z - pen) continue;
    const double t = (c.At.z - z) / c.Direction.z;  // along the tip, into the model
    if (t < 0 || t > pen) continue;
    const support::Vec3 at = c.At - c.Direction * t;
    tips.push_back(support::Circle(at.x, at.y, c.Radius / std::abs(c.Direction.z) + 3 * pixelMM_, 16));
  }
  if (!tips.empty()) section = support::Subtract(section, support::Union(tips));
  for (const support::Path& p : section) {
    auto& poly = out.emplace_back();
    for (const auto& q : p) poly.emplace_back(support::ToMM(q.X), support::ToMM(q.Y));
  }
  return out;
}

format::tri::Model SupportRounds::Model() const {
  format::tri::Model m;
  m.Triangles.reserve(analysis_.Mesh().size() + structure_.Mesh.size());
  m.Triangles = analysis_.Mesh();
  m.Triangles.insert(m.Triangles.end(), structure_.Mesh.begin(), structure_.Mesh.end());
  m.Bounds = model::BoundsOf(m.Triangles);
  return m;
}

Additions::Polygons SupportRounds::CutsAt(double z) const {
  support::Paths sections;
  for (const support::Hole& h : holes_) {
    support::Path p = support::HoleSection(h, z);
    if (p.size() >= 3) sections.push_back(std::move(p));
  }
  // One outline where bores meet: the layers take the polygons as a union.
  Additions::Polygons out;
  for (const support::Path& p : sections.size() > 1 ? support::Union(sections) : sections) {
    auto& poly = out.emplace_back();
    for (const auto& q : p) poly.emplace_back(support::ToMM(q.X), support::ToMM(q.Y));
  }
  return out;
}

bool SupportRounds::insideModel(double x, double y, double z) const {
  for (const support::Interval& in : analysis_.Columns().At(x, y))
    if (in.Bottom <= z && z <= in.Top) return true;
  return false;
}

bool SupportRounds::fillPocket(double x, double y, double z, double volumeMM3) {
  // Only a pocket the ball takes in whole: a larger one is a space between parts that a ball at its
  // lowest point would not fill, and could leave hanging.
  const double r = fillerRadius();
  if (!on_ || volumeMM3 > 2.0 / 3 * M_PI * r * r * r || insideModel(x, y, z)) return false;
  const support::Vec3 at{x, y, z};
  // Filled once: a pocket that stays is not filled again and again.
  if (std::any_of(fillers_.begin(), fillers_.end(),
                  [&](const support::Vec3& f) { return (f - at).Length() < fillerRadius(); }))
    return false;
  fillers_.push_back(at);
  return true;
}

bool SupportRounds::Mend(const renderer::risk::Report& r) {
  core::trace::Span mending("support mend");
  bool added = false;
  if (on_) {
    // Pockets that the check finds outside the model lie between support parts (the check's cells
    // close a slit narrower than a cell or two): a ball of support material fills each.
    for (const renderer::risk::CavityList* list : {&r.ResinTraps, &r.SuctionCups})
      for (const renderer::risk::CavityEntry& c : list->Cavities)
        added |= fillPocket(c.XMM, c.YMM, c.ZMM, c.VolumeMM3);
    for (const renderer::risk::FilmCupEntry& c : r.FilmCups.Cups)
      added |= fillPocket(c.XMM, c.YMM, c.ZMM, c.VolumeMM3);
    for (const renderer::risk::IslandEntry& i : r.Islands.Regions) {
      auto p = analysis_.PointNear(i.XMM, i.YMM, i.Layer, i.AreaMM2, holes_);
      if (!p) continue;  // not on the model: in the supports themselves
      if (std::any_of(points_.begin(), points_.end(), [&](const auto& q) { return samePlace(*p, q); }))
        continue;  // a point is there already: its support could not be made
      points_.push_back(*p);
      added = true;
    }
  }
  if (request_.DrainHoles) {
    std::vector<support::Cavity> open;
    auto take = [&](const renderer::risk::CavityList& list, bool trap) {
      for (const renderer::risk::CavityEntry& c : list.Cavities) {
        if (std::any_of(fillers_.begin(), fillers_.end(), [&](const support::Vec3& f) {
              return (f - support::Vec3{c.XMM, c.YMM, c.ZMM}).Length() < fillerRadius();
            }))
          continue;  // a pocket between supports, filled
        support::Cavity k;
        k.Trap = trap;
        k.VolumeMM3 = c.VolumeMM3;
        k.LowX = c.XMM, k.LowY = c.YMM, k.LowZ = c.ZMM;
        k.HighX = c.TopXMM, k.HighY = c.TopYMM, k.HighZ = c.TopZMM;
        // A cavity that stays sealed around a hole made for it is not drilled again.
        const bool drilled = std::any_of(holes_.begin(), holes_.end(), [&](const support::Hole& h) {
          return support::NearHole(h, k.LowX, k.LowY, k.LowZ, 1) ||
                 support::NearHole(h, k.HighX, k.HighY, k.HighZ, 1);
        });
        if (!drilled) open.push_back(k);
      }
    };
    take(r.ResinTraps, true);
    take(r.SuctionCups, false);
    const std::vector<support::Hole> made = analysis_.Holes(open);
    if (!made.empty()) {
      for (const support::Cavity& k : open) drained_ += k.VolumeMM3;
      holes_.insert(holes_.end(), made.begin(), made.end());
      // A tip where a hole comes out would be drilled away.
      const support::Settings& s = analysis_.Sizes();
      if (on_)
        points_ = support::AwayFromHoles(std::move(points_), holes_, 0.5 * s.TipDiameterMM + s.ClearanceMM);
      added = true;
    }
  }
  if (added) rebuild();
  return added;
}

renderer::risk::SupportsMade SupportRounds::Supports(int64_t rounds) const {
  renderer::risk::SupportsMade m;
  if (!on_) return m;
  const support::Tally& t = structure_.Count;
  m.Enabled = true;
  m.ElevationMM = analysis_.OnPlate() ? 0 : analysis_.Sizes().ElevationMM;
  m.Points = t.Points, m.Pillars = t.Pillars, m.Bridges = t.Bridges, m.Landings = t.Landings;
  m.Braces = t.Braces, m.Unreached = t.Dropped;
  m.SupportVolumeMM3 = t.SupportVolumeMM3, m.BaseVolumeMM3 = t.BaseVolumeMM3;
  m.Rounds = rounds;
  return m;
}

renderer::risk::DrainsMade SupportRounds::Drains() const {
  renderer::risk::DrainsMade d;
  if (!request_.DrainHoles) return d;
  d.Enabled = true;
  for (const support::Hole& h : holes_) {
    (h.Vent ? d.Vents : d.Holes) += 1;
    d.Bores.push_back(boreOf(h));
  }
  d.DrainedMM3 = drained_;
  return d;
}

namespace {

Result<plate::PlateStruct> sliceSupported(MonitorStruct& m, const format::Options& asked,
                                          const plate::PlateStruct& plate, const support::Request& request,
                                          Job job, const std::function<Error(Job&)>& beforeRound) {
  Result<model::Model> model =
      job.Model ? Result<model::Model>(std::move(*job.Model)) : model::Read(asked.File, asked.Type);
  job.Model.reset();
  if (!model.ok()) {
    mlog::Add(module, mlog::Level::Error, model.err.message());
    return model.err;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  mlog::Add(module, mlog::Level::Notice, request.Supports ? "Placing supports" : "Looking for drain holes");
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  auto rounds = SupportRounds::Start(request, asked, std::move(model.value.Triangles), threads);
  double making = std::chrono::duration<double>(Clock::now() - began).count();
  if (!rounds.ok()) {
    const std::string why = "cannot support " + asked.File + ": " + rounds.err.message();
    mlog::Add(module, mlog::Level::Error, why);
    return Error(why);
  }
  SupportRounds& r = rounds.value;
  // The job's options with the tips of the round's supports, and the holes of the round being sliced
  // drilled into its layers.
  format::Options o = asked;
  Additions adds;
  adds.Cuts = [&r](double z) { return r.CutsAt(z); };
  if (request.Supports) adds.NotModel = [&r](double z, int counter) { return r.SupportAt(z, counter); };

  const int maxRounds = std::max(1, request.Sizes.MaxRounds);
  int64_t made = 0;
  Result<plate::PlateStruct> sliced;
  for (;;) {
    // The layer files of an earlier round go first: a file left from it would pass for one this
    // round wrote.
    showInPicture(o, adds, r, plate.Dir(), made == 0);
    Job round = job;
    round.Model = r.Model();
    round.Adds = &adds;
    if (made > 0) {
      removeLayers(plate.Dir(), sliced.value.LayersCount);
      if (beforeRound) {
        if (Error e = beforeRound(round)) {
          mlog::Add(module, mlog::Level::Error, "Cannot slice again:", e.message());
          return e;
        }
      }
    }
    ++made;
    sliced = SliceIntoPlate(m, o, plate, std::move(round));
    if (!sliced.ok() || !m.LastRisk) break;  // without the check there is nothing to prove
    if (made >= maxRounds || (job.Control && job.Control->IsKilled())) break;
    began = Clock::now();
    const bool mended = r.Mend(*m.LastRisk);
    making += std::chrono::duration<double>(Clock::now() - began).count();
    if (!mended) break;
    mlog::Add(module, mlog::Level::Notice, "Slicing again with what the print-risk check asked for: round",
              made + 1);
  }
  if (!sliced.ok()) return sliced;
  if (m.LastRisk) {
    m.LastRisk->Supports = r.Supports(made);
    m.LastRisk->Supports.Seconds = making;
    m.LastRisk->Drains = r.Drains();
    mlog::Add(module, mlog::Level::Notice, "Supports and drain holes:", renderer::risk::Summary(*m.LastRisk));
  }
  return sliced;
}

}  // namespace

Result<plate::PlateStruct> SliceSupported(MonitorStruct& monitor, const format::Options& options,
                                          plate::PlateStruct plate, const support::Request& request, Job job,
                                          const std::function<Error(Job&)>& beforeRound) {
  if (!request.Any()) return SliceIntoPlate(monitor, options, std::move(plate), std::move(job));
  try {
    return sliceSupported(monitor, options, plate, request, std::move(job), beforeRound);
  } catch (const std::exception& e) {
    mlog::Add(module, mlog::Level::Error, "Slicing with supports is unsuccessful.", e.what());
    return Error(std::string("slicing failed: ") + e.what());
  } catch (...) {
    mlog::Add(module, mlog::Level::Error, "Slicing with supports is unsuccessful.");
    return Error("slicing failed");
  }
}

}  // namespace qv::slicer
