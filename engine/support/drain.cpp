#include "support/drain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace qv::support {

namespace {

// How far a bore reaches past the surface it leaves through: the columns tell where the surface is
// to a cell or so.
constexpr double beyond = 0.6;
constexpr double reachIn = 1;      // and at most into the cavity
constexpr double longest = 60;     // the longest bore looked for sideways
constexpr double flatness = 0.05;  // mm of height: a surface flat enough to drill upright through

struct Bore {
  Vec3 from, to;
  double wall = std::numeric_limits<double>::infinity();  // the thickness drilled through
  // Upright bores: the surface it leaves through is flat around it (within `flatness`). Through a
  // curved one (the bottom of a ball) its rim would begin as slivers too thin to hold or support.
  bool flat = true;
};

// Upright, from a cavity's floor down (dir −1) or from its ceiling up (+1) through the model, past
// the surface all round the bore.
std::optional<Bore> upright(const ColumnMap& m, double x, double y, double z, int dir, double r) {
  const double probe = 0.05;
  const Interval* wall = m.Holding(x, y, z + dir * probe);
  if (!wall) return std::nullopt;
  double out = dir < 0 ? wall->Bottom : wall->Top;
  const double centre = out;
  double farthest = 0;  // from the centre's surface, around the rim and a little beyond it
  for (double reach : {r, r + 0.5})
    for (int k = 0; k < 8; ++k) {
      const double a = 2 * M_PI * k / 8;
      const Interval* rim = m.Holding(x + reach * std::cos(a), y + reach * std::sin(a), z + dir * probe);
      if (!rim) {
        farthest = std::numeric_limits<double>::infinity();
        continue;
      }
      const double at = dir < 0 ? rim->Bottom : rim->Top;
      farthest = std::max(farthest, std::abs(at - centre));
      if (reach == r) out = dir < 0 ? std::min(out, at) : std::max(out, at);
    }
  Bore b;
  b.flat = farthest <= flatness;
  b.from = {x, y, z - dir * std::min(r, reachIn)};
  b.to = {x, y, out + dir * beyond};
  b.wall = std::abs(out - z);
  return b;
}

// How far from (x, y) along (dx, dy) at height z the model ends, past some material (the cavity's
// own emptiness at the start does not count); none within `longest`.
std::optional<double> exitAlong(const ColumnMap& m, double x, double y, double z, double dx, double dy) {
  const double step = 0.5 * m.Cell();
  bool material = false;
  for (double t = 0; t <= longest; t += step) {
    const bool in = m.Holding(x + dx * t, y + dy * t, z) != nullptr;
    if (in) material = true;
    if (!in && material) return t;
  }
  return std::nullopt;
}

// Level, at height z from (x, y), radius r: in each of 16 directions the way to the outside past
// the model at every height the bore spans.
std::optional<Bore> level(const ColumnMap& m, double x, double y, double z, double r) {
  std::optional<Bore> best;
  for (int k = 0; k < 16; ++k) {
    const double a = 2 * M_PI * k / 16, dx = std::cos(a), dy = std::sin(a);
    std::optional<double> far;
    for (double h : {-0.9 * r, 0.0, 0.9 * r}) {
      const auto t = exitAlong(m, x, y, z + h, dx, dy);
      if (!t) {
        far.reset();
        break;
      }
      far = std::max(far.value_or(0.0), *t);
    }
    if (far && (!best || *far < best->wall))
      best = Bore{{x, y, z}, {x + dx * (*far + beyond), y + dy * (*far + beyond), z}, *far};
  }
  return best;
}

double distanceToSegment(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 d = b - a;
  const double l2 = d.Dot(d);
  const double t = l2 > 0 ? std::clamp((p - a).Dot(d) / l2, 0.0, 1.0) : 0;
  return (a + d * t - p).Length();
}

}  // namespace

std::vector<Hole> PlaceHoles(const std::vector<Cavity>& cavities, const ColumnMap& model, const Settings& s,
                             bool onPlate) {
  std::vector<Hole> holes;
  const double rDrain = 0.5 * s.DrainDiameterMM, rVent = 0.5 * s.VentDiameterMM;
  for (const Cavity& c : cavities) {
    const double height = std::max(0.0, c.HighZ - c.LowZ);
    if (c.Trap) {
      // Down through the floor, or sideways just above it, whichever wall is thinner.
      std::optional<Bore> down = onPlate ? std::nullopt : upright(model, c.LowX, c.LowY, c.LowZ, -1, rDrain);
      const double z = height > 2 * rDrain ? c.LowZ + rDrain : c.LowZ + 0.5 * height;
      std::optional<Bore> side = level(model, c.LowX, c.LowY, z, rDrain);
      // A flat floor takes the hole when it is the thinner wall; a curved one only when no side does.
      const bool downFirst = down && (!side || (down->flat && down->wall <= side->wall));
      const std::optional<Bore>& pick = downFirst ? down : side ? side : down;
      if (pick) holes.push_back(Hole::Between(pick->from, pick->to, rDrain, false));
    }
    // The vent: up through the ceiling, or sideways just below it.
    std::optional<Bore> up = upright(model, c.HighX, c.HighY, c.HighZ, +1, rVent);
    const double z = height > 2 * rVent ? c.HighZ - rVent : c.HighZ - 0.5 * height;
    std::optional<Bore> side = level(model, c.HighX, c.HighY, z, rVent);
    // (The top's slivers at a vent's rim end the material there: nothing rests on them.)
    const bool upFirst = up && (!side || up->wall <= side->wall);
    const std::optional<Bore>& pick = upFirst ? up : side ? side : up;
    if (pick) holes.push_back(Hole::Between(pick->from, pick->to, rVent, true));
  }
  return holes;
}

Path HoleSection(const Hole& h, double z, int segments) {
  const Vec3 a = h.From(), b = h.To();
  const double r = h.RadiusMM;
  if (!(r > 0)) return {};
  if (std::abs(a.x - b.x) < 1e-9 && std::abs(a.y - b.y) < 1e-9) {
    if (z < std::min(a.z, b.z) || z > std::max(a.z, b.z)) return {};
    return Circle(a.x, a.y, r, segments);
  }
  if (std::abs(a.z - b.z) > 1e-9) return {};  // only upright and level bores are drilled
  const double dz = z - a.z;
  if (std::abs(dz) >= r) return {};
  const double w = std::sqrt(r * r - dz * dz);
  const Vec3 u = Vec3{b.x - a.x, b.y - a.y, 0}.Unit();
  const Vec3 p{-u.y * w, u.x * w, 0};
  Path out;
  for (const Vec3& q : {a - p, b - p, b + p, a + p}) out.emplace_back(ToGrid(q.x), ToGrid(q.y));
  return out;
}

void AddHoleMark(format::tri::Tris& out, const Hole& h, int segments) {
  const Vec3 a = h.From(), b = h.To();
  const Vec3 d = (b - a).Unit();
  if (!(h.RadiusMM > 0) || d.Length() == 0) return;
  // The bore ends `beyond` past the surface it leaves through.
  AddRod(out, b - d * (beyond + 0.4), b - d * (beyond - 0.08), h.RadiusMM, h.RadiusMM, segments);
}

bool NearHole(const Hole& h, double x, double y, double z, double margin) {
  return distanceToSegment({x, y, z}, h.From(), h.To()) < h.RadiusMM + margin;
}

}  // namespace qv::support
