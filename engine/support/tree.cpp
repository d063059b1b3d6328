#include "support/tree.h"

#include "support/parts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

namespace qv::support {

namespace {

constexpr double degrees = M_PI / 180;

struct Pillar {
  double x = 0, y = 0;
  double top = 0, bottom = 0;  // the pillar's axis runs from top down to bottom (the ground)
  int bridges = 0;             // heads that reach it by a bridge
  int64_t group = 0;           // its parts (see Parts)
  bool grounded = true;        // stands on the base or the plate (not on the model)
  double base = 0;             // its radius where it stands
};

// Heads that share one pillar at most, besides its own.
constexpr int maxBridgesOnPillar = 3;

struct Builder {
  const ColumnMap& m;
  const Settings& s;
  Structure out;
  std::vector<Pillar> pillars;
  double ground = 0;  // where pillars stand: the raft's top, or the plate
  double rTip = 0, rPillar = 0, rFoot = 0, rBridge = 0, clear = 0, pen = 0, head = 0, footHeight = 0;
  double mergeReach = 0;  // heads nearer to a pillar than this share it
  double gap = 0;         // kept between parts that do not join
  int seg = 16;
  Parts parts;
  int64_t nextGroup = 0;
  std::vector<Hole> holes;
  bool graze = false;     // heads may touch the model beside their point
  bool placing_ = false;  // a head from headAt_ to headEnd_ is being placed (see headFree)
  Vec3 headAt_, headEnd_;

  Builder(const ColumnMap& map, const Settings& settings) : m(map), s(settings) {
    rTip = 0.5 * s.TipDiameterMM;
    rPillar = std::max(0.5 * s.PillarDiameterMM, rTip);
    rFoot = std::max(0.5 * s.FootDiameterMM, rPillar);
    rBridge = rPillar;
    clear = std::max(0.0, s.ClearanceMM);
    pen = std::max(0.0, s.TipPenetrationMM);
    head = std::max(s.HeadLengthMM, 0.1);
    footHeight = rFoot - rPillar;  // a 45° cone
    mergeReach = 3 * rPillar;
    gap = std::max(clear, 0.3);  // two cells of the print-risk check's grid at 35-50 µm pixels
    seg = std::clamp(s.Segments, 6, 64);
    ground = s.ElevationMM > 0 ? s.BaseThicknessMM : 0;
  }

  // The direction the head leaves the point in: along the surface's normal, turned towards straight
  // down until it leans no more than the tilt allowed.
  Vec3 headDirection(const SupportPoint& p) const {
    Vec3 d = Vec3{p.NX, p.NY, p.NZ}.Unit();
    const double maxTilt = std::clamp(s.MaxTiltDeg, 0.0, 80.0) * degrees;
    if (!(d.z < -1e-6)) return {0, 0, -1};
    if (-d.z < std::cos(maxTilt)) {
      const Vec3 flat = Vec3{d.x, d.y, 0}.Unit();
      d = flat * std::sin(maxTilt) + Vec3{0, 0, -std::cos(maxTilt)};
    }
    return d;
  }

  // Whether a round part of radius r along a → b keeps clear of the model (samples every 0.25 mm).
  bool segmentClear(const Vec3& a, const Vec3& b, double r) const {
    const double len = (b - a).Length();
    const int n = std::max(1, static_cast<int>(std::ceil(len / 0.25)));
    for (int i = 0; i <= n; ++i) {
      const Vec3 p = a + (b - a) * (static_cast<double>(i) / n);
      if (m.Blocked(p.x, p.y, p.z - r, p.z + r, r)) return false;
    }
    return true;
  }

  // The head from the point p along d: clear of the model beyond its own tip.
  // Whether a round part a–b of radius r keeps clear of the holes' bores.
  bool clearOfHoles(const Vec3& a, const Vec3& b, double r) const {
    for (const Hole& h : holes)
      if (SegmentDistance(a, b, h.From(), h.To()) < r + h.RadiusMM + gap) return false;
    return true;
  }

  bool headClear(const Vec3& p, const Vec3& d) const {
    if (!clearOfHoles(p + d * std::min(head, rTip), p + d * head, rPillar)) return false;
    if (graze) return true;
    const double from = std::min(head, rPillar + clear);
    const int n = 4;
    for (int i = 0; i <= n; ++i) {
      const double t = from + (head - from) * i / n;
      const double r = rTip + (rPillar - rTip) * t / head;
      const Vec3 q = p + d * t;
      if (m.Blocked(q.x, q.y, q.z - r, q.z + r, r)) return false;
    }
    return true;
  }

  bool columnClear(double x, double y, double top) const {
    return top > ground && !m.Blocked(x, y, ground, top, rPillar + clear);
  }

  // Whether a new part a–b of radius r keeps clear of the parts made so far, but for the groups it
  // joins by design.
  bool partClear(const Vec3& a, const Vec3& b, double r, int64_t joinsA = -1, int64_t joinsB = -1) const {
    return parts.Clear(a, b, r, gap, joinsA, joinsB) && clearOfHoles(a, b, r);
  }

  void addHead(const Vec3& p, const Vec3& d, int64_t group) {
    AddSolid(out.Mesh, p - d * pen, d, {{0, rTip}, {pen, rTip}, {pen + head, rPillar}}, seg);
    parts.Add(p, p + d * head, rPillar, group);
    out.Contacts.push_back({p, d, rTip});
  }

  // Where a head meets a bridge or a landing at h, or a bridge a new pillar: a ball around the joint
  // a little larger than the parts, so that their ends, leaning each its own way, lie inside one
  // solid (no pocket is left between them, and no lower end hangs beside the other part).
  void addKnot(const Vec3& h, int64_t group) {
    const double r = 1.05 * rPillar;
    std::vector<Ring> rings;
    constexpr int bands = 8;
    for (int k = 0; k <= bands; ++k) {
      const double a = M_PI * k / bands;
      rings.push_back({r * (1 - std::cos(a)), r * std::sin(a)});
    }
    AddSolid(out.Mesh, h + Vec3{0, 0, -r}, {0, 0, 1}, rings, seg);
    parts.Add(h, h, r, group);
  }

  // A pillar from (x, y, top) down to the ground, widening, on a 45° foot. Returns its group.
  int64_t addPillar(double x, double y, double top) {
    const double len = top - ground;
    const double rBottom = rPillar + std::min(rPillar, len * std::max(0.0, s.PillarWidening));
    const double foot = std::max(0.0, rFoot - rBottom);
    // Feet stand on the plate only: on the raft, neighbouring feet would leave narrow pockets between
    // them that the film seals at every peel. Beside the model they are left out where they would
    // touch it.
    const bool footFits =
        foot > 0 && !(s.ElevationMM > 0) && !m.Blocked(x, y, ground, ground + foot, rFoot + clear);
    if (footFits && len > foot) {
      AddRod(out.Mesh, {x, y, ground}, {x, y, ground + foot}, rFoot, rBottom, seg);
      AddRod(out.Mesh, {x, y, ground + foot}, {x, y, top}, rBottom, rPillar, seg);
    } else if (footFits) {
      AddRod(out.Mesh, {x, y, ground}, {x, y, top}, rFoot, rPillar, seg);
    } else {
      AddRod(out.Mesh, {x, y, ground}, {x, y, top}, rBottom, rPillar, seg);
    }
    const int64_t group = nextGroup++;
    parts.Add({x, y, ground}, {x, y, top}, rBottom, group);
    pillars.push_back({x, y, top, ground, 0, group, true, footFits ? rFoot : rBottom});
    ++out.Count.Pillars;
    return group;
  }

  // Whether a pillar from (x, y, top) to the ground keeps clear of the model and of the other parts.
  bool pillarClear(double x, double y, double top) const {
    return columnClear(x, y, top) && partClear({x, y, ground + footHeight}, {x, y, top}, rPillar);
  }

  // The top of a pillar under the head's end h: a little above it, inside the head, so that the two
  // overlap whichever way the head leans.
  double pillarTop(const Vec3& h) const { return h.z + 0.5 * rPillar; }

  // A 45° bridge from h down to the nearest pillar within `reach` that can take one more. Returns the
  // pillar's group, or −1.
  int64_t bridgeToPillar(const Vec3& h, double reach) {
    size_t best = pillars.size();
    double bestLen = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < pillars.size(); ++i) {
      const Pillar& q = pillars[i];
      if (q.bridges >= maxBridgesOnPillar) continue;
      const double across = std::hypot(q.x - h.x, q.y - h.y);
      if (across < 1e-6 || across > reach || across >= bestLen) continue;
      const double zj = h.z - across;  // 45° down
      if (zj > q.top - rPillar || zj < q.bottom + footHeight + rPillar) continue;
      const Vec3 j{q.x, q.y, zj};
      if (!segmentClear(h, j, rBridge + 0.5 * clear) || !partClear(h, j, rBridge, q.group) ||
          !headFree(q.group))
        continue;
      best = i, bestLen = across;
    }
    if (best == pillars.size()) return -1;
    Pillar& q = pillars[best];
    const Vec3 j{q.x, q.y, h.z - bestLen};
    AddRod(out.Mesh, h, j, rBridge, rBridge, seg);
    parts.Add(h, j, rBridge, q.group);
    ++q.bridges;
    ++out.Count.Bridges;
    return q.group;
  }

  // A 45° bridge from h to a place nearby from where the way down is clear, and a pillar there;
  // reaching at most half as far as a bridge to a pillar. Returns the new pillar's group, or −1.
  int64_t bridgeToClearing(const Vec3& h) {
    constexpr int directions = 16;
    for (double t = 0.5; t <= 0.5 * s.BridgeMaxMM + 1e-9; t += 0.5) {
      const Vec3 b = h + Vec3{0, 0, -t};
      if (b.z < ground + footHeight + 2 * rPillar) return -1;
      for (int k = 0; k < directions; ++k) {
        const double a = 2 * M_PI * k / directions;
        const Vec3 e{h.x + t * std::cos(a), h.y + t * std::sin(a), b.z};
        if (!pillarClear(e.x, e.y, e.z) || !segmentClear(h, e, rBridge + 0.5 * clear) ||
            !partClear(h, e, rBridge))
          continue;
        AddRod(out.Mesh, h, e, rBridge, rBridge, seg);
        const int64_t group = addPillar(e.x, e.y, e.z + 0.5 * rPillar);
        parts.Add(h, e, rBridge, group);
        addKnot(e, group);
        ++out.Count.Bridges;
        return group;
      }
    }
    return -1;
  }

  // Down onto the model below the head's end, landing on it with a tip. Returns the landing's group,
  // or −1.
  int64_t landOnModel(const Vec3& h) {
    const double below = m.TopBelow(h.x, h.y, h.z, 0);
    if (!std::isfinite(below) || below >= h.z) return -1;
    const double gap = h.z - below;
    const double cone = std::min(head, gap);
    // The pillar's way down to where the landing cone begins, and the cone's, narrowing.
    if (m.Blocked(h.x, h.y, below + cone, h.z, rPillar + clear)) return -1;
    if (m.Blocked(h.x, h.y, below + 0.5 * cone, below + cone, 0.5 * (rTip + rPillar))) return -1;
    const Vec3 foot{h.x, h.y, below};
    if (!partClear(foot, h, rPillar)) return -1;
    const double rTop = rTip + (rPillar - rTip) * cone / head;
    AddSolid(out.Mesh, {h.x, h.y, below - pen}, {0, 0, 1}, {{0, rTip}, {pen, rTip}, {pen + cone, rTop}}, seg);
    if (gap > cone)
      AddRod(out.Mesh, {h.x, h.y, below + cone}, {h.x, h.y, pillarTop(h)}, rPillar, rPillar, seg);
    const int64_t group = nextGroup++;
    parts.Add(foot, h, rPillar, group);
    // Heads near it may bridge to it as to a pillar.
    pillars.push_back({h.x, h.y, pillarTop(h), below + cone, 0, group, false});
    out.Contacts.push_back({foot, {0, 0, 1}, rTip});
    ++out.Count.Landings;
    return group;
  }

  // The point moved `by` mm along the surface in direction k of 8, onto the model's underside near
  // its own height there; none where the model has no such underside.
  std::optional<SupportPoint> slid(const SupportPoint& p, double by, int k) const {
    const double a = 2 * M_PI * k / 8;
    SupportPoint q = p;
    q.X += by * std::cos(a), q.Y += by * std::sin(a);
    const Interval* best = nullptr;
    for (const Interval& in : m.At(q.X, q.Y))
      if (std::abs(in.Bottom - p.Z) <= by &&
          (!best || std::abs(in.Bottom - p.Z) < std::abs(best->Bottom - p.Z)))
        best = &in;
    if (!best) return std::nullopt;
    q.Z = best->Bottom;
    return q;
  }

  // The head of point p and what carries it; false when nothing can. A point too near a wall for
  // its head (beside a post, in the corner under a ledge) moves away from it along the surface.
  bool support(const SupportPoint& p, bool straightOnly) {
    if (place(p, straightOnly)) return true;
    // What the print-risk check found unsupported is held where it is: a point moved away would leave
    // it as it was (a sliver along a wall, where a head cannot pass without touching the wall).
    if (p.From == Source::Check) {
      // A longer head reaches out of a groove or a corner.
      if (straightOnly) return false;  // tried again at its place when every way counts
      const double length = head;
      bool placed = false;
      graze = true;
      for (double f : {1.0, 1.5, 2.0, 3.0})
        if (head = length * f; (placed = place(p, false))) break;
      graze = false;
      head = length;
      if (placed) return true;
    }
    for (double by : {0.35, 0.7, 1.05})
      for (int k = 0; k < 8; ++k)
        if (auto q = slid(p, by, k); q && place(*q, straightOnly)) return true;
    return false;
  }

  // The directions for the head of a point at `at` that keep clear of the model, best first: along
  // the surface's normal, straight down, then leaning away from what is in the way.
  std::vector<Vec3> headWays(const SupportPoint& p, const Vec3& at) const {
    std::vector<Vec3> ways;
    const Vec3 first = headDirection(p), down{0, 0, -1};
    if (headClear(at, first)) ways.push_back(first);
    if ((first - down).Length() > 1e-6 && headClear(at, down)) ways.push_back(down);
    if (!ways.empty() && !graze) return ways;
    const double maxTilt = std::clamp(s.MaxTiltDeg, 0.0, 80.0) * degrees;
    for (double tilt : {0.5 * maxTilt, maxTilt})
      for (int k = 0; k < 8; ++k) {
        const double a = 2 * M_PI * k / 8;
        const Vec3 d{std::sin(tilt) * std::cos(a), std::sin(tilt) * std::sin(a), -std::cos(tilt)};
        if (headClear(at, d)) ways.push_back(d);
      }
    return ways;
  }

  // Whether the head being placed keeps clear of the parts made so far, but for the group it joins
  // (−1: a new one). Heads that nearly meet other parts leave slits between them; the tip's end on
  // the model is left out (tips stand where their points are).
  bool headFree(int64_t joins) const {
    if (!placing_ || graze) return true;
    const Vec3 d = (headEnd_ - headAt_) * (1 / head);
    const double from = std::min(head, rTip + gap);
    return parts.Clear(headAt_ + d * from, headEnd_, 0.5 * (rTip + rPillar), gap, joins);
  }

  bool place(const SupportPoint& p, bool straightOnly) {
    const Vec3 at{p.X, p.Y, p.Z};
    const std::vector<Vec3> ways = headWays(p, at);
    placing_ = true;
    struct Placing {
      bool& on;
      ~Placing() { on = false; }
    } placing{placing_};
    for (const Vec3& d : ways) {
      const Vec3 h = at + d * head;
      headAt_ = at, headEnd_ = h;
      if (!columnClear(h.x, h.y, h.z)) continue;
      // A head right beside a pillar shares it rather than standing beside it on a pillar of its own;
      // over a long way down, one within a bridge's reach does (a bridge costs less than a pillar).
      const double reach =
          h.z - ground > 3 * s.BridgeMaxMM ? std::max(mergeReach, s.BridgeMaxMM) : mergeReach;
      if (const int64_t group = bridgeToPillar(h, reach); group >= 0) {
        addHead(at, d, group);
        addKnot(h, group);
        return true;
      }
      if (!headFree(-1) || !pillarClear(h.x, h.y, pillarTop(h))) continue;
      addHead(at, d, addPillar(h.x, h.y, pillarTop(h)));
      return true;
    }
    if (straightOnly) return false;
    for (const Vec3& d : ways) {
      const Vec3 h = at + d * head;
      headAt_ = at, headEnd_ = h;
      int64_t group = bridgeToPillar(h, s.BridgeMaxMM);
      if (group < 0 && headFree(-1)) group = bridgeToClearing(h);
      if (group < 0 && headFree(-1)) group = landOnModel(h);
      if (group < 0) continue;
      addHead(at, d, group);
      addKnot(h, group);
      return true;
    }
    return false;
  }

  void brace() {
    std::vector<size_t> tall;
    for (size_t i = 0; i < pillars.size(); ++i)
      if (pillars[i].grounded && pillars[i].top - pillars[i].bottom > s.BraceHeightMM) tall.push_back(i);
    std::set<std::pair<size_t, size_t>> done;
    const double r = 0.5 * s.BraceDiameterMM;
    for (size_t i : tall) {
      size_t best = pillars.size();
      double bestAcross = 10;  // braces longer than this would sag
      for (size_t j : tall) {
        if (j == i) continue;
        const double across = std::hypot(pillars[j].x - pillars[i].x, pillars[j].y - pillars[i].y);
        // Pillars nearer than a few of their widths hold each other already.
        if (across >= 6 * rPillar && across < bestAcross) best = j, bestAcross = across;
      }
      if (best == pillars.size() || !done.insert(std::minmax(i, best)).second) continue;
      const Pillar &a = pillars[i], &b = pillars[best];
      const double top = std::min(a.top, b.top) - rPillar;
      bool fromA = true;
      // A brace every half the brace height at most: each rises at 45° across to the other pillar.
      const double pitch = std::max(bestAcross, 0.5 * s.BraceHeightMM);
      for (double z = std::max(a.bottom, b.bottom) + footHeight + 2 * rPillar; z + bestAcross <= top;
           z += pitch, fromA = !fromA) {
        const Pillar &lo = fromA ? a : b, &hi = fromA ? b : a;
        const Vec3 p{lo.x, lo.y, z}, q{hi.x, hi.y, z + bestAcross};
        if (!segmentClear(p, q, r + 0.5 * clear) || !partClear(p, q, r, a.group, b.group)) continue;
        AddRod(out.Mesh, p, q, r, r, seg);
        parts.Add(p, q, r, a.group);
        ++out.Count.Braces;
      }
    }
  }

  // The raft: the feet nearer than BaseMergeMM to each other stand on one convex slab whose walls
  // slope at 45°.
  void raft() {
    std::vector<Pillar> feet;
    for (const Pillar& p : pillars)
      if (p.grounded) feet.push_back(p);
    const size_t n = feet.size();
    if (n == 0 || !(s.ElevationMM > 0) || !(s.BaseThicknessMM > 0)) return;
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (std::hypot(feet[i].x - feet[j].x, feet[i].y - feet[j].y) <= s.BaseMergeMM)
          parent[root(i)] = root(j);
    std::vector<std::vector<std::pair<double, double>>> groups(n);
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; k < 12; ++k) {
        const double a = 2 * M_PI * k / 12, reach = feet[i].base + std::max(0.0, s.BaseMarginMM);
        groups[root(i)].emplace_back(feet[i].x + reach * std::cos(a), feet[i].y + reach * std::sin(a));
      }
    for (auto& g : groups) {
      if (g.empty()) continue;
      const auto top = ConvexHull(std::move(g));
      if (top.size() < 3) continue;
      AddPrism(out.Mesh, GrowConvex(top, s.BaseThicknessMM), top, 0, s.BaseThicknessMM);
    }
  }
};

}  // namespace

Structure Build(const ColumnMap& model, const std::vector<SupportPoint>& points, const Settings& s,
                const std::vector<Hole>& holes) {
  Builder b(model, s);
  b.holes = holes;
  // Points whose way down is clear first: their pillars are there for the others to bridge to.
  std::vector<uint8_t> done(points.size(), 0);
  for (size_t i = 0; i < points.size(); ++i) done[i] = b.support(points[i], true);
  for (size_t i = 0; i < points.size(); ++i) {
    if (done[i]) continue;
    if (!b.support(points[i], false)) b.out.Unreached.push_back(points[i]);
  }
  b.out.Count.Points = static_cast<int64_t>(points.size() - b.out.Unreached.size());
  b.out.Count.Dropped = static_cast<int64_t>(b.out.Unreached.size());
  b.brace();
  const size_t supportEnd = b.out.Mesh.size();
  b.raft();
  b.out.Count.SupportVolumeMM3 = Volume(b.out.Mesh, 0, supportEnd);
  b.out.Count.BaseVolumeMM3 = Volume(b.out.Mesh, supportEnd);
  return std::move(b.out);
}

}  // namespace qv::support
