#include "tools/meshgen/meshgen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>

namespace qv::meshgen {

namespace {

constexpr double pi = 3.14159265358979323846;

using V3 = std::array<double, 3>;

// Widens to double before subtracting, so that the difference is not rounded to float again.
V3 sub(const Vec3& a, const Vec3& b) {
  return {double(a.x) - b.x, double(a.y) - b.y, double(a.z) - b.z};
}

// For edges taken counter-clockwise the result points at the viewer, and its length is twice the
// triangle's area.
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const V3& a, const V3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Owns the stream: the destructor closes it on early returns. A failed open leaves fp null, which
// callers test before doing anything else.
struct File {
  std::FILE* fp = nullptr;
  explicit File(const std::string& path, const char* mode) : fp(std::fopen(path.c_str(), mode)) {}
  ~File() {
    if (fp) std::fclose(fp);
  }
  // Closes and reports whether every write and the close succeeded.
  bool Close() {
    // The error flag has to be read before fclose ends the stream. In the next line fclose stands
    // left of && so that it runs even after a failed write, and clearing fp keeps the destructor
    // from closing twice.
    bool ok = std::ferror(fp) == 0;
    ok = std::fclose(fp) == 0 && ok;
    fp = nullptr;
    return ok;
  }
};

Error writeFailed(const std::string& path) {
  return Error("cannot write " + path + ": " + std::strerror(errno));
}

// Emits the lowest byte first whatever the host's byte order, as binary STL requires: 300 becomes
// 2C 01 00 00.
void putU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Stores the float's bit pattern, not its converted value: 1.0 is 0x3F800000 and is written as 00
// 00 80 3F.
void putF32(std::string& s, float f) {
  putU32(s, std::bit_cast<uint32_t>(f));
}

// Reverses putU32. The casts keep the shift by 24 in unsigned arithmetic, where a high top byte
// cannot overflow an int.
uint32_t getU32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A closed band of quads between rings of `around` vertices: ring r starts at index first[r].
void band(Mesh& m, uint32_t lower, uint32_t upper, int around, double outSign) {
  // The modulo joins the last column to the first. Both rings need the same number of
  // consecutively numbered vertices, with equal offsets at equal angles.
  for (int i = 0; i < around; ++i) {
    uint32_t a = lower + i, b = lower + (i + 1) % around, c = upper + (i + 1) % around, d = upper + i;
    // The reference stays valid because Quad appends only faces, never vertices.
    const Vec3& p = m.verts[a];
    // Outward is measured from the z axis, so the rings must still surround it; bands are
    // therefore laid before the mesh is moved.
    m.Quad(a, b, c, d, {outSign * p.x, outSign * p.y, 0});
  }
}

// A fan from a centre vertex to a ring, facing up (+1) or down (-1).
void fan(Mesh& m, uint32_t centre, uint32_t ring, int around, double up) {
  for (int i = 0; i < around; ++i) m.Tri(centre, ring + i, ring + (i + 1) % around, {0, 0, up});
}

}  // namespace

// Returns the new vertex's index for use in faces. Equal positions are not merged, so surfaces
// share an edge only when they reuse the same indices.
uint32_t Mesh::Add(double x, double y, double z) {
  verts.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
  return static_cast<uint32_t>(verts.size() - 1);
}

// Swaps two corners if the computed normal points away from `out`. For (0,0,0), (0,1,0), (1,0,0)
// the normal is -z, so with `out` = +z the last two change places. Only the side `out` lies on
// matters, not its length; a zero dot product keeps the given order.
void Mesh::Tri(uint32_t a, uint32_t b, uint32_t c, const std::array<double, 3>& out) {
  V3 n = cross(sub(verts[b], verts[a]), sub(verts[c], verts[a]));
  if (dot(n, out) < 0) std::swap(b, c);
  faces.push_back({a, b, c});
}

// Corners must follow the perimeter, in either direction. The quad is split along a-c and each
// half is oriented on its own, so a quad that is not flat folds along that diagonal.
void Mesh::Quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const std::array<double, 3>& out) {
  Tri(a, b, c, out);
  Tri(a, c, d, out);
}

// Returns min and max pairs in the order x, y, z. An empty mesh keeps the starting values, with
// each minimum at +infinity and each maximum at -infinity.
std::array<float, 6> Mesh::Bounds() const {
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::array<float, 6> b{inf, -inf, inf, -inf, inf, -inf};
  for (const auto& v : verts) {
    b[0] = std::min(b[0], v.x), b[1] = std::max(b[1], v.x);
    b[2] = std::min(b[2], v.y), b[3] = std::max(b[3], v.y);
    b[4] = std::min(b[4], v.z), b[5] = std::max(b[5], v.z);
  }
  return b;
}

// Centres the bounding box on x = y = 0 and puts the lowest point at z = 0. Faces hold indices, so
// they need no change.
void Mesh::PlaceOnBed() {
  if (verts.empty()) return;
  auto b = Bounds();
  const double cx = (double(b[0]) + b[1]) / 2, cy = (double(b[2]) + b[3]) / 2, z0 = b[4];
  for (auto& v : verts) {
    v.x = static_cast<float>(v.x - cx);
    v.y = static_cast<float>(v.y - cy);
    v.z = static_cast<float>(v.z - z0);
  }
}

// Places rings - 1 circles between two pole vertices, giving 2 * around * (rings - 1) triangles.
// The smallest case, 3 and 3, has 8 vertices and 12 triangles. Vertices are appended, so a mesh
// may already hold other bodies.
void Mesh::AddSphere(double cx, double cy, double cz, double r, int rings, int around) {
  rings = std::max(rings, 3);
  around = std::max(around, 3);
  const uint32_t south = Add(cx, cy, cz - r);
  std::vector<uint32_t> ring;
  for (int j = 1; j < rings; ++j) {
    const double p = pi * j / rings;  // polar angle from the south pole
    ring.push_back(static_cast<uint32_t>(verts.size()));
    for (int i = 0; i < around; ++i) {
      const double a = 2 * pi * i / around;
      Add(cx + r * std::sin(p) * std::cos(a), cy + r * std::sin(p) * std::sin(a), cz - r * std::cos(p));
    }
  }
  const uint32_t north = Add(cx, cy, cz + r);
  // Directions are taken from the sphere's own centre, since it need not lie at the origin.
  auto outward = [&](uint32_t v) {
    return std::array<double, 3>{verts[v].x - cx, verts[v].y - cy, verts[v].z - cz};
  };
  fan(*this, south, ring.front(), around, -1);
  // Only neighbouring circles are joined here; the fans before and after close the two ends at the
  // poles.
  for (size_t j = 0; j + 1 < ring.size(); ++j)
    for (int i = 0; i < around; ++i) {
      const uint32_t a = ring[j] + i, b = ring[j] + (i + 1) % around, c = ring[j + 1] + (i + 1) % around,
                     d = ring[j + 1] + i;
      Tri(a, b, c, outward(a));
      Tri(a, c, d, outward(a));
    }
  fan(*this, north, ring.back(), around, 1);
}

namespace {

// The four corners of the rectangle [x0, x1] × [y0, y1] at height z, counter-clockwise from above.
std::array<uint32_t, 4> rect(Mesh& m, double x0, double y0, double x1, double y1, double z) {
  // Braced initialisers run left to right, so the corners get consecutive indices in this order.
  // The helpers below pair corners of two rectangles by position and rely on it.
  return {m.Add(x0, y0, z), m.Add(x1, y0, z), m.Add(x1, y1, z), m.Add(x0, y1, z)};
}

// The walls between two rectangles of the same outline at different heights, facing away from the
// outline's middle (or towards it).
void walls(Mesh& m, const std::array<uint32_t, 4>& lo, const std::array<uint32_t, 4>& hi, bool inward) {
  // Corners 0 and 2 are opposite each other, so their midpoint is the middle of the outline.
  const Vec3 &a = m.verts[lo[0]], &c = m.verts[lo[2]];
  const double mx = (double(a.x) + c.x) / 2, my = (double(a.y) + c.y) / 2;
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) % 4;
    const Vec3 &p = m.verts[lo[k]], &q = m.verts[lo[n]];
    const double s = inward ? -1 : 1;
    // The direction runs from the outline's middle to the middle of this wall. With an outline
    // from 0 to 20, the first wall has its middle at (10, 0) and the outline at (10, 10), giving
    // (0, -10).
    m.Quad(lo[k], lo[n], hi[n], hi[k],
           {s * ((double(p.x) + q.x) / 2 - mx), s * ((double(p.y) + q.y) / 2 - my), 0});
  }
}

// The flat ring between an outer and an inner rectangle at one height, facing `up` (+1) or down (−1).
void frame(Mesh& m, const std::array<uint32_t, 4>& outer, const std::array<uint32_t, 4>& inner, double up) {
  // Four trapezoids link corner k of one rectangle to corner k of the other, leaving the inner
  // rectangle open.
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) % 4;
    m.Quad(outer[k], outer[n], inner[n], inner[k], {0, 0, up});
  }
}

// A prism along y from y0 to y1 over a convex outline in the x-z plane (points in order around it).
void prismXZ(Mesh& m, const std::vector<std::array<double, 2>>& outline, double y0, double y1) {
  const size_t n = outline.size();
  double cx = 0, cz = 0;
  for (const auto& p : outline) cx += p[0] / double(n), cz += p[1] / double(n);
  std::vector<uint32_t> front, back;
  for (const auto& p : outline) front.push_back(m.Add(p[0], y0, p[1])), back.push_back(m.Add(p[0], y1, p[1]));
  for (size_t k = 0; k < n; ++k) {
    const size_t j = (k + 1) % n;
    const double mx = (outline[k][0] + outline[j][0]) / 2 - cx, mz = (outline[k][1] + outline[j][1]) / 2 - cz;
    m.Quad(front[k], front[j], back[j], back[k], {mx, 0, mz});
  }
  for (size_t k = 1; k + 1 < n; ++k) {
    m.Tri(front[0], front[k], front[k + 1], {0, -1, 0});
    m.Tri(back[0], back[k], back[k + 1], {0, 1, 0});
  }
}

// A hollow sphere (outer radius R, inner r, around (cx, cy, cz)) with a round hole of radius `hole`
// through its wall, the hole facing `facing`: 0 up, 1 along +x, 2 down.
void hollowSphere(Mesh& m, double cx, double cy, double cz, double R, double r, double hole, int facing) {
  constexpr int rings = 48, around = 64;
  // Built with the hole facing up, then turned: a proper rotation keeps the faces facing out.
  auto turn = [facing](double x, double y, double z) -> V3 {
    if (facing == 1) return {z, y, -x};
    if (facing == 2) return {x, -y, -z};
    return {x, y, z};
  };
  auto add = [&](double x, double y, double z) {
    const V3 p = turn(x, y, z);
    return m.Add(cx + p[0], cy + p[1], cz + p[2]);
  };
  // A surface from the hole's rim (polar angle asin(hole / radius)) down to the far pole: its rings.
  auto surface = [&](double radius) {
    const double from = std::asin(std::min(hole / radius, 1.0));
    std::vector<uint32_t> ring;
    for (int k = 0; k < rings; ++k) {
      const double t = from + (pi - from) * k / rings;
      ring.push_back(static_cast<uint32_t>(m.verts.size()));
      for (int i = 0; i < around; ++i) {
        const double a = 2 * pi * i / around;
        add(radius * std::sin(t) * std::cos(a), radius * std::sin(t) * std::sin(a), radius * std::cos(t));
      }
    }
    ring.push_back(add(0, 0, -radius));  // the pole
    return ring;
  };
  auto sheet = [&](const std::vector<uint32_t>& ring, double sign) {
    auto out = [&](uint32_t v) {
      return V3{sign * (m.verts[v].x - cx), sign * (m.verts[v].y - cy), sign * (m.verts[v].z - cz)};
    };
    for (size_t k = 0; k + 2 < ring.size(); ++k)
      for (int i = 0; i < around; ++i) {
        const uint32_t a = ring[k] + i, b = ring[k] + (i + 1) % around, c = ring[k + 1] + (i + 1) % around,
                       d = ring[k + 1] + i;
        m.Quad(a, b, c, d, out(a));
      }
    const uint32_t pole = ring.back(), last = ring[ring.size() - 2];
    for (int i = 0; i < around; ++i) m.Tri(pole, last + i, last + (i + 1) % around, out(pole));
  };
  const auto outer = surface(R), inner = surface(r);
  sheet(outer, 1);
  sheet(inner, -1);
  // The hole's wall joins the two rims, facing the hole's axis.
  for (int i = 0; i < around; ++i) {
    const uint32_t a = outer[0] + i, b = outer[0] + (i + 1) % around, c = inner[0] + (i + 1) % around,
                   d = inner[0] + i;
    const double ang = 2 * pi * (i + 0.5) / around;
    const V3 in = turn(-std::cos(ang), -std::sin(ang), 0);
    m.Quad(a, b, c, d, in);
  }
}

}  // namespace

// With `inward` set, the faces point to the box's middle and it acts as a cavity in a surrounding
// body. Each box gets its own eight vertices and is not merged with bodies it overlaps.
void Mesh::AddBox(double x0, double y0, double z0, double x1, double y1, double z1, bool inward) {
  const auto lo = rect(*this, x0, y0, x1, y1, z0), hi = rect(*this, x0, y0, x1, y1, z1);
  const double s = inward ? -1 : 1;
  walls(*this, lo, hi, inward);
  Quad(lo[0], lo[1], lo[2], lo[3], {0, 0, -s});
  Quad(hi[0], hi[1], hi[2], hi[3], {0, 0, s});
}

std::vector<std::string> RiskShapeNames() {
  return {"upside-down-t",      "ball-over-cube",  "two-columns",   "cube-with-speck", "solid-cube",
          "shelled-cube",       "drained-shell",   "open-cup",      "ledge-on-column", "bridge",
          "slope-10",           "slope-45",        "ball-on-stick", "sphere-hole-top", "sphere-hole-side",
          "sphere-hole-bottom", "sphere-vent-side"};
}

Result<Mesh> RiskShape(const std::string& name) {
  Mesh m;
  if (name == "upside-down-t") {
    m.AddBox(8.5, 8.5, 0, 11.5, 11.5, 10.5);  // the post reaches into the bar
    m.AddBox(0, 8, 10, 20, 12, 12);
  } else if (name == "ball-over-cube") {
    m.AddBox(0, 0, 0, 10, 10, 10);
    m.AddSphere(5, 5, 20, 5);
  } else if (name == "two-columns") {
    m.AddBox(0, 0, 0, 4, 4, 10);
    m.AddBox(10, 0, 0, 14, 4, 10);
  } else if (name == "cube-with-speck") {
    m.AddBox(0, 0, 0, 10, 10, 10);
    m.AddBox(11.95, 5, 5, 12, 5.1, 6);
  } else if (name == "solid-cube") {
    m.AddBox(0, 0, 0, 20, 20, 20);
  } else if (name == "shelled-cube") {
    m.AddBox(0, 0, 0, 20, 20, 20);
    m.AddBox(2, 2, 2, 18, 18, 18, true);
  } else if (name == "drained-shell") {
    // The outer box and the cavity each have a square hole in their bottom face, joined by a shaft.
    const auto ob = rect(m, 0, 0, 20, 20, 0), ot = rect(m, 0, 0, 20, 20, 20);
    const auto ib = rect(m, 2, 2, 18, 18, 2), it = rect(m, 2, 2, 18, 18, 18);
    const auto hb = rect(m, 9, 9, 11, 11, 0), ht = rect(m, 9, 9, 11, 11, 2);
    walls(m, ob, ot, false);
    m.Quad(ot[0], ot[1], ot[2], ot[3], {0, 0, 1});
    frame(m, ob, hb, -1);
    walls(m, ib, it, true);
    m.Quad(it[0], it[1], it[2], it[3], {0, 0, -1});
    frame(m, ib, ht, 1);
    walls(m, hb, ht, true);
  } else if (name == "open-cup") {
    const auto ob = rect(m, 0, 0, 20, 20, 0), ot = rect(m, 0, 0, 20, 20, 10);
    const auto ib = rect(m, 2, 2, 18, 18, 2), it = rect(m, 2, 2, 18, 18, 10);
    walls(m, ob, ot, false);
    m.Quad(ob[0], ob[1], ob[2], ob[3], {0, 0, -1});
    walls(m, ib, it, true);
    m.Quad(ib[0], ib[1], ib[2], ib[3], {0, 0, 1});
    frame(m, ot, it, 1);  // the rim
  } else if (name == "ledge-on-column") {
    m.AddBox(8, 8, 0, 12, 12, 10.5);  // the column reaches into the ledge
    m.AddBox(0, 0, 10, 20, 20, 12);
  } else if (name == "bridge") {
    m.AddBox(0, 0, 0, 3, 3, 10.5);
    m.AddBox(15, 0, 0, 18, 3, 10.5);
    m.AddBox(0, 0, 10, 18, 3, 11);
  } else if (name == "slope-10" || name == "slope-45") {
    // A 2 mm post and, grown out of it, a 20 mm wide wedge whose underside rises at the angle.
    const double run = 2 / std::tan((name == "slope-10" ? 10 : 45) * pi / 180);
    prismXZ(m, {{0, 0}, {2, 0}, {2 + run, 2}, {0, 2}}, 0, 20);
  } else if (name == "ball-on-stick") {
    m.AddBox(4.75, 4.75, 0, 5.25, 5.25, 10.3);  // reaches into the ball
    m.AddSphere(5, 5, 15, 5);
  } else if (name == "sphere-hole-top" || name == "sphere-hole-side" || name == "sphere-hole-bottom") {
    const int facing = name == "sphere-hole-top" ? 0 : name == "sphere-hole-side" ? 1 : 2;
    hollowSphere(m, 10, 10, 0, 10, 8, 1.5, facing);
  } else if (name == "sphere-vent-side") {
    hollowSphere(m, 10, 10, 0, 10, 8, 0.2, 1);
  } else {
    return Error("unknown risk shape \"" + name + "\"");
  }
  // Spheres are built around z = 0: rest them on the plate.
  if (name.starts_with("sphere-")) {
    const float z0 = m.Bounds()[4];
    for (auto& v : m.verts) v.z -= z0;
  }
  return m;
}

std::vector<std::string> SupportShapeNames() {
  return {"ledge", "ramp-10", "ramp-45", "solid-ball"};
}

namespace {

// A block of `width` mm along y whose side (in x and z) is the quadrilateral (0, 0), (run, rise),
// (run, top), (0, top): its underside rises from the origin at atan(rise / run).
void addSlopedBlock(Mesh& m, double run, double rise, double top, double width) {
  uint32_t a[4], b[4];
  const double xs[4] = {0, run, run, 0}, zs[4] = {0, rise, top, top};
  for (int i = 0; i < 4; ++i) {
    a[i] = m.Add(xs[i], 0, zs[i]);
    b[i] = m.Add(xs[i], width, zs[i]);
  }
  m.Quad(a[0], a[1], a[2], a[3], {0, -1, 0});
  m.Quad(b[0], b[1], b[2], b[3], {0, 1, 0});
  m.Quad(a[0], a[1], b[1], b[0], {rise, 0, -run});  // the underside
  m.Quad(a[1], a[2], b[2], b[1], {1, 0, 0});
  m.Quad(a[2], a[3], b[3], b[2], {0, 0, 1});
  m.Quad(a[3], a[0], b[0], b[3], {-1, 0, 0});
}

}  // namespace

Result<Mesh> SupportShape(const std::string& name) {
  Mesh m;
  if (name == "ledge") {
    m.AddBox(0, 0, 0, 20, 4, 20);
    m.AddBox(0, 3, 10, 20, 12, 12);  // reaches 1 mm into the wall
  } else if (name == "ramp-10") {
    addSlopedBlock(m, 20, 20 * std::tan(10 * pi / 180), 6, 10);
  } else if (name == "ramp-45") {
    addSlopedBlock(m, 10, 10, 14, 10);
  } else if (name == "solid-ball") {
    m.AddSphere(0, 0, 10, 10, 48, 72);
  } else {
    return Error("unknown support shape \"" + name + "\"");
  }
  return m;
}

// Lays a polar grid of cells, decides which are solid, and gives each solid cell a top, a bottom
// and walls towards empty neighbours. The smallest accepted values are 6 teeth and a detail of 8.
Mesh Gear(int teeth, double tipRadius, double thickness, int detail) {
  teeth = std::max(teeth, 6);
  detail = std::max(detail, 8);
  const int spokes = 5;
  // Angular steps: a whole number per tooth and per spoke period, so every edge lies on the grid.
  const int around = teeth * detail * spokes / std::gcd(teeth * detail, spokes);
  // Divides exactly, because `around` is a multiple of both teeth and spokes. 20 teeth at detail
  // 16 give 320 steps, 16 per tooth and 64 per spoke; 6 teeth at detail 8 give 240 steps and 40
  // per tooth.
  const int perTooth = around / teeth;
  const double root = tipRadius * 0.85, rimIn = tipRadius * 0.68, hub = tipRadius * 0.32,
               bore = tipRadius * 0.15;
  // Tooth outline: the outermost ring climbs from half height at the flanks to the tip.
  auto tooth = [&](int i) { return (i % perTooth) < perTooth / 2; };  // cell i carries a tooth
  auto outer = [&](int i) {
    // The integer half matches the one in `tooth`. With 16 steps, node 0 sits at half height, node
    // 2 reaches the tip and node 8 is back at half height.
    double t = double(i % perTooth) / (perTooth / 2);  // 0 … 1 across the tooth, above 1 in the gap
    // Gap nodes get a radius because the grid is filled completely, but no face uses them.
    if (t > 1) return root + 0.3 * (tipRadius - root);
    double edge = std::min(t, 1 - t) * 4;  // 0 at the flanks, 1 a quarter in
    return root + (tipRadius - root) * (0.5 + 0.5 * std::min(edge, 1.0));
  };
  auto radius = [&](int k, int i) {
    switch (k) {
      case 0:
        return bore;
      case 1:
        return hub;
      case 2:
        return rimIn;
      case 3:
        return root;
      default:
        return outer(i);
    }
  };
  const int rings = 4;  // cells between radius k and k+1
  // Each spoke fills about 30 % of its period: with 64 cells, 64 * 3 / 10 = 19.
  const int spokeCells = around / spokes * 3 / 10;
  // Ring 0 is the hub, 1 the spokes, 2 the rim and 3 the teeth. A ring outside that range counts
  // as empty, which produces the walls of the bore and of the tooth tips.
  auto solid = [&](int i, int k) {
    if (k < 0 || k >= rings) return false;
    // Neighbour queries pass -1 and `around`; adding `around` before the second modulo brings the
    // negative one back into range.
    i = (i % around + around) % around;
    if (k == 1) return (i % (around / spokes)) < spokeCells;
    if (k == 3) return tooth(i);
    return true;
  };

  Mesh m;
  // Grid nodes (i, k) at the bottom and the top.
  std::vector<uint32_t> node(size_t(around) * (rings + 1) * 2);
  // Wraps i so that the last cell reuses the nodes at angle 0. It returns a reference because the
  // first loop fills the table and the second reads it.
  auto id = [&](int i, int k, int top) -> uint32_t& {
    return node[(size_t(i % around) * (rings + 1) + k) * 2 + top];
  };
  for (int i = 0; i < around; ++i) {
    double a = 2 * pi * i / around;
    for (int k = 0; k <= rings; ++k) {
      double r = radius(k, i);
      id(i, k, 0) = m.Add(r * std::cos(a), r * std::sin(a), 0);
      id(i, k, 1) = m.Add(r * std::cos(a), r * std::sin(a), thickness);
    }
  }
  for (int i = 0; i < around; ++i) {
    const double amid = 2 * pi * (i + 0.5) / around, a1 = 2 * pi * (i + 1) / around, a0 = 2 * pi * i / around;
    const V3 radial{std::cos(amid), std::sin(amid), 0};
    for (int k = 0; k < rings; ++k) {
      if (!solid(i, k)) continue;
      m.Quad(id(i, k, 1), id(i + 1, k, 1), id(i + 1, k + 1, 1), id(i, k + 1, 1), {0, 0, 1});
      m.Quad(id(i, k, 0), id(i + 1, k, 0), id(i + 1, k + 1, 0), id(i, k + 1, 0), {0, 0, -1});
      // Walls appear only where the neighbour is empty; between two solid cells they would be
      // faces inside the material.
      if (!solid(i, k + 1))
        m.Quad(id(i, k + 1, 0), id(i + 1, k + 1, 0), id(i + 1, k + 1, 1), id(i, k + 1, 1), radial);
      if (!solid(i, k - 1))
        m.Quad(id(i, k, 0), id(i + 1, k, 0), id(i + 1, k, 1), id(i, k, 1), {-radial[0], -radial[1], 0});
      if (!solid(i + 1, k))
        m.Quad(id(i + 1, k, 0), id(i + 1, k + 1, 0), id(i + 1, k + 1, 1), id(i + 1, k, 1),
               {-std::sin(a1), std::cos(a1), 0});
      if (!solid(i - 1, k))
        m.Quad(id(i, k, 0), id(i, k + 1, 0), id(i, k + 1, 1), id(i, k, 1), {std::sin(a0), -std::cos(a0), 0});
    }
  }
  m.PlaceOnBed();
  return m;
}

Mesh Box(double sx, double sy, double sz) {
  Mesh m;
  uint32_t v[8];
  // The bits of i choose the corner: bit 0 is x, bit 1 is y, bit 2 is z. Corner 5 (binary 101) is
  // (sx, 0, sz), and the quads below list 0, 1, 3, 2 to walk around a side instead of crossing it.
  for (int i = 0; i < 8; ++i) v[i] = m.Add((i & 1) * sx, (i >> 1 & 1) * sy, (i >> 2 & 1) * sz);
  m.Quad(v[0], v[1], v[3], v[2], {0, 0, -1});
  m.Quad(v[4], v[5], v[7], v[6], {0, 0, 1});
  m.Quad(v[0], v[1], v[5], v[4], {0, -1, 0});
  m.Quad(v[2], v[3], v[7], v[6], {0, 1, 0});
  m.Quad(v[0], v[2], v[6], v[4], {-1, 0, 0});
  m.Quad(v[1], v[3], v[7], v[5], {1, 0, 0});
  return m;
}

// Joins an outer and an inner surface at the lip, with a floor 2 mm thick. The total is 4 * around
// * (rows + 1) triangles, so 180 by 80 gives 58320.
Mesh Vase(double height, int around, int rows) {
  around = std::max(around, 12);
  rows = std::max(rows, 4);
  const double wall = 1.6, floor = 2.0, base = height * 0.3, lobes = 6, lobeDepth = 0.07, twist = pi / 3;
  // Outer radius at angle a and relative height t: a bulging body, a waist and a flared lip.
  auto outer = [&](double a, double t) {
    double profile = base * (0.72 + 0.38 * std::sin(pi * (0.1 + 0.95 * t)) + 0.18 * std::pow(t, 6));
    // The six lobes repeat every 60 degrees, and the twist is also 60 degrees over the full
    // height, so top and bottom lobes line up again.
    return profile * (1 + lobeDepth * std::cos(lobes * (a + twist * t)));
  };
  Mesh m;
  // Appends one ring and returns its first index. The inset is taken along the radius, so the wall
  // is not exactly that thick where the surface slopes.
  auto ring = [&](double z, double inset) {
    uint32_t first = static_cast<uint32_t>(m.verts.size());
    for (int i = 0; i < around; ++i) {
      double a = 2 * pi * i / around, r = outer(a, z / height) - inset;
      m.Add(r * std::cos(a), r * std::sin(a), z);
    }
    return first;
  };
  std::vector<uint32_t> out, in;
  for (int j = 0; j <= rows; ++j) out.push_back(ring(height * j / rows, 0));
  // Inner rings start at the floor but still end at full height, which keeps the lip flat. For
  // height 40 and 80 rows, the steps are 0.475 mm inside and 0.5 mm outside.
  for (int j = 0; j <= rows; ++j) in.push_back(ring(floor + (height - floor) * j / rows, wall));
  const uint32_t bottom = m.Add(0, 0, 0), floorCentre = m.Add(0, 0, floor);
  for (int j = 0; j < rows; ++j) band(m, out[j], out[j + 1], around, 1);
  for (int j = 0; j < rows; ++j) band(m, in[j], in[j + 1], around, -1);
  fan(m, bottom, out[0], around, -1);
  fan(m, floorCentre, in[0], around, 1);
  for (int i = 0; i < around; ++i) {  // the lip joins the outer and the inner top ring
    uint32_t a = out[rows] + i, b = out[rows] + (i + 1) % around, c = in[rows] + (i + 1) % around,
             d = in[rows] + i;
    m.Quad(a, b, c, d, {0, 0, 1});
  }
  m.PlaceOnBed();
  return m;
}

// Gives every direction from the origin one radius, so the surface cannot fold over itself. It has
// 2 * around * (rows - 1) triangles, 9800 for 100 by 50.
Mesh Blob(double height, int around, int rows) {
  around = std::max(around, 8);
  rows = std::max(rows, 4);
  const double R = height / 2;
  // Radius in direction (azimuth a, polar angle p): a sphere with lumps and a ridge, always > 0.55 R.
  auto radius = [&](double a, double p) {
    double s = std::sin(p);
    return R * (0.8 + 0.11 * std::sin(5 * a) * s * s + 0.06 * std::cos(3 * a + 4 * p) +
                0.05 * std::sin(7 * p) * std::cos(2 * a) + 0.04 * std::cos(p));
  };
  Mesh m;
  // One of the lumps still varies with azimuth at the pole, so the single vertex uses azimuth 0:
  // 0.8 + 0.06 - 0.04 = 0.82 R below the origin.
  const uint32_t south = m.Add(0, 0, -radius(0, pi));
  std::vector<uint32_t> ring;
  for (int j = 1; j < rows; ++j) {
    double p = pi - pi * j / rows;  // from the south pole up
    ring.push_back(static_cast<uint32_t>(m.verts.size()));
    for (int i = 0; i < around; ++i) {
      double a = 2 * pi * i / around, r = radius(a, p);
      m.Add(r * std::sin(p) * std::cos(a), r * std::sin(p) * std::sin(a), r * std::cos(p));
    }
  }
  const uint32_t north = m.Add(0, 0, radius(0, 0));
  fan(m, south, ring.front(), around, -1);
  for (size_t j = 0; j + 1 < ring.size(); ++j) {
    for (int i = 0; i < around; ++i) {
      uint32_t a = ring[j] + i, b = ring[j] + (i + 1) % around, c = ring[j + 1] + (i + 1) % around,
               d = ring[j + 1] + i;
      const Vec3& p = m.verts[a];
      const Vec3& q = m.verts[c];
      // The sum of two opposite corners points from the origin through the quad's middle, which is
      // outward because the surface surrounds the origin.
      m.Quad(a, b, c, d, {double(p.x) + q.x, double(p.y) + q.y, double(p.z) + q.z});
    }
  }
  fan(m, north, ring.back(), around, 1);
  m.PlaceOnBed();
  // After PlaceOnBed the lowest point is 0, so the upper z bound is the real height. Scaling all
  // axes alike about the origin keeps the blob centred and on the bed.
  const float scale = static_cast<float>(height / m.Bounds()[5]);  // the lumps change the height
  for (auto& v : m.verts) v = {v.x * scale, v.y * scale, v.z * scale};
  return m;
}

Result<Mesh> Make(const std::string& kind, uint64_t triangles, double height) {
  // Each generator's triangle count grows linearly (gear) or with the square (the others) of its
  // resolution, so one default-sized mesh tells how far to scale.
  std::function<Mesh(double)> gen;
  double power = 2;
  if (kind == "gear") {
    double tip = height > 0 ? height * 2.5 : 20;
    gen = [tip, height](double f) {
      return Gear(20, tip, height > 0 ? height : 8, int(std::lround(16 * f)));
    };
    power = 1;
  } else if (kind == "vase") {
    double h = height > 0 ? height : 40;
    gen = [h](double f) { return Vase(h, int(std::lround(180 * f)), int(std::lround(80 * f))); };
  } else if (kind == "blob") {
    double h = height > 0 ? height : 50;
    gen = [h](double f) { return Blob(h, int(std::lround(100 * f)), int(std::lround(50 * f))); };
  } else if (kind == "slab") {
    // A plain box of 130 × 80 mm, `height` mm high (30 by default): hollowed with a lattice, the
    // benchmark of a tall fine lattice. Its 12 triangles are all it has.
    return Box(130, 80, height > 0 ? height : 30);
  } else {
    return Error("unknown model kind \"" + kind + "\" (gear, vase, blob or slab)");
  }
  Mesh m = gen(1);
  if (triangles == 0) return m;
  double f = std::pow(double(triangles) / double(m.faces.size()), 1 / power);
  return gen(f);
}

// Writes 80 header bytes, a 4-byte count and 50 bytes per triangle: twelve floats and two zero
// bytes.
Error WriteBinarySTL(const Mesh& m, const std::string& path) {
  File f(path, "wb");
  if (!f.fp) return writeFailed(path);
  std::string s = "binary STL written by quorvex-meshgen";
  s.resize(80, ' ');
  putU32(s, static_cast<uint32_t>(m.faces.size()));
  for (const auto& t : m.faces) {
    V3 n = cross(sub(m.verts[t[1]], m.verts[t[0]]), sub(m.verts[t[2]], m.verts[t[0]]));
    double len = std::sqrt(dot(n, n));
    // A triangle without area has no direction, so it gets a zero normal instead of a division by
    // zero.
    for (int k = 0; k < 3; ++k) putF32(s, len > 0 ? float(n[k] / len) : 0.0f);
    for (uint32_t v : t) {
      putF32(s, m.verts[v].x);
      putF32(s, m.verts[v].y);
      putF32(s, m.verts[v].z);
    }
    s.append(2, '\0');
    // Flushes at about 1 MiB so that a large mesh is not held twice in memory; the remainder is
    // written after the loop.
    if (s.size() >= (1 << 20)) {
      std::fwrite(s.data(), 1, s.size(), f.fp);
      s.clear();
    }
  }
  std::fwrite(s.data(), 1, s.size(), f.fp);
  // The fwrite results are not tested one by one, because a failed write sets the stream's error
  // flag and Close reports it.
  if (!f.Close()) return writeFailed(path);
  return Error();
}

Error WriteAsciiSTL(const Mesh& m, const std::string& path) {
  File f(path, "wb");
  if (!f.fp) return writeFailed(path);
  std::fputs("solid quorvex\n", f.fp);
  for (const auto& t : m.faces) {
    // The normal is left at zero, so readers must derive the direction from the corner order.
    std::fputs(" facet normal 0 0 0\n  outer loop\n", f.fp);
    for (uint32_t v : t) {
      // Nine significant digits are enough to restore each finite float exactly.
      std::fprintf(f.fp, "   vertex %.9g %.9g %.9g\n", m.verts[v].x, m.verts[v].y, m.verts[v].z);
    }
    std::fputs("  endloop\n endfacet\n", f.fp);
  }
  std::fputs("endsolid quorvex\n", f.fp);
  if (!f.Close()) return writeFailed(path);
  return Error();
}

Error WriteOBJ(const Mesh& m, const std::string& path) {
  File f(path, "wb");
  if (!f.fp) return writeFailed(path);
  std::fputs("# written by quorvex-meshgen\n", f.fp);
  for (const auto& v : m.verts) std::fprintf(f.fp, "v %.9g %.9g %.9g\n", v.x, v.y, v.z);
  // OBJ numbers vertices from 1, while faces store indices from 0.
  for (const auto& t : m.faces) std::fprintf(f.fp, "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
  if (!f.Close()) return writeFailed(path);
  return Error();
}

// Takes the triangle count from the file and ignores the stored normals and any bytes after the
// last counted record.
Result<Mesh> ReadBinarySTL(const std::string& path) {
  File f(path, "rb");
  if (!f.fp) return Error("cannot open " + path + ": " + std::strerror(errno));
  unsigned char head[84];
  if (std::fread(head, 1, 84, f.fp) != 84) return Error(path + ": not a binary STL file (too short)");
  const uint32_t count = getU32(head + 80);
  Mesh m;
  std::vector<unsigned char> rec(50);
  for (uint32_t n = 0; n < count; ++n) {
    if (std::fread(rec.data(), 1, 50, f.fp) != 50) {
      return Error(path + ": truncated after " + std::to_string(n) + " of " + std::to_string(count) +
                   " triangles");
    }
    std::array<uint32_t, 3> t;
    for (int k = 0; k < 3; ++k) {
      // Skips the 12-byte normal; the corners then start at bytes 12, 24 and 36.
      const unsigned char* p = rec.data() + 12 + 12 * k;
      // Every corner becomes a new vertex, so a 12-triangle box comes back with 36 vertices and no
      // shared indices.
      t[k] = m.Add(std::bit_cast<float>(getU32(p)), std::bit_cast<float>(getU32(p + 4)),
                   std::bit_cast<float>(getU32(p + 8)));
    }
    m.faces.push_back(t);
  }
  return m;
}

// Inward surfaces subtract: the shelled cube at z = 10 gives 400 - 256 = 144. Overlapping bodies
// each count in full.
double CrossSectionArea(const Mesh& m, double z) {
  // Walking each facet counter-clockwise, the cut enters it on an upward edge and leaves on a
  // downward one; the segment from the downward to the upward crossing runs counter-clockwise
  // around solid material, so the shoelace sum over all segments is the enclosed area.
  double twice = 0;
  for (const auto& t : m.faces) {
    double ux = 0, uy = 0, dx = 0, dy = 0;
    int crossings = 0;
    for (int k = 0; k < 3; ++k) {
      const Vec3& p = m.verts[t[k]];
      const Vec3& q = m.verts[t[(k + 1) % 3]];
      // A corner exactly at z counts as above, so a facet is crossed twice or not at all. A box
      // from 0 to 10 therefore yields its full area at z = 10 and 0 at z = 0.
      const bool pAbove = p.z >= z, qAbove = q.z >= z;
      if (pAbove == qAbove) continue;
      // The ends lie on different sides here, so their heights differ and the divisor is not zero.
      const double s = (z - p.z) / (double(q.z) - p.z);
      const double x = p.x + s * (double(q.x) - p.x), y = p.y + s * (double(q.y) - p.y);
      if (qAbove) {
        ux = x, uy = y;
      } else {
        dx = x, dy = y;
      }
      ++crossings;
    }
    if (crossings == 2) twice += dx * uy - ux * dy;
  }
  return twice / 2;
}

}  // namespace qv::meshgen
