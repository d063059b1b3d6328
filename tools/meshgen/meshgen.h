// Closed, outward-facing triangle meshes that look like real prints, generated from a few numbers:
// a spur gear with a bore and lightening holes, a twisted vase and an organic blob. They serve as the
// sample model, as benchmark models and as test fixtures; because they are generated, the exact
// cross-section area of the tessellated surface at any height is known too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::meshgen {

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

// Indexed triangles, counter-clockwise seen from outside the solid.
struct Mesh {
  std::vector<Vec3> verts;
  std::vector<std::array<uint32_t, 3>> faces;

  uint32_t Add(double x, double y, double z);
  // Adds triangle (a, b, c), turned around when its normal points against `out`.
  void Tri(uint32_t a, uint32_t b, uint32_t c, const std::array<double, 3>& out);
  // Adds the quad a-b-c-d (in order around its edge) as two triangles facing `out`.
  void Quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const std::array<double, 3>& out);
  // Moves the mesh so that its lowest point lies at z = 0 and it is centred on the Z axis.
  void PlaceOnBed();
  // Appends the box [x0, x1] × [y0, y1] × [z0, z1], facing out, or facing in for the walls of a
  // cavity inside another solid.
  void AddBox(double x0, double y0, double z0, double x1, double y1, double z1, bool inward = false);
  // Appends a sphere of radius r around (cx, cy, cz): `rings` bands from pole to pole of `around` quads.
  void AddSphere(double cx, double cy, double cz, double r, int rings = 32, int around = 48);
  // Bounds as {xmin, xmax, ymin, ymax, zmin, zmax}.
  std::array<float, 6> Bounds() const;
};

// A spur gear lying flat: `teeth` teeth between the root and tip radius, a round bore, a hub and a
// rim joined by five spokes (five sector-shaped lightening holes), `thickness` mm high.
// `detail` angular steps per tooth (at least 8) sets the triangle count (about 300 × teeth × detail / 16).
Mesh Gear(int teeth = 20, double tipRadius = 20, double thickness = 8, int detail = 16);

// A closed box from (0, 0, 0) to (sx, sy, sz), its faces pointing outwards (12 triangles).
Mesh Box(double sx, double sy, double sz);

// A vase with a six-lobed, twisted, bulging wall of 1.6 mm and a 2 mm floor, `height` mm tall.
// The surface is `around` × `rows` quads inside and out (about 4 × around × rows triangles).
Mesh Vase(double height = 40, int around = 180, int rows = 80);

// An organic, lumpy blob `height` mm tall: a star-shaped deformed sphere of `around` ×
// `rows` quads (about 2 × around × rows triangles), resting on its lowest point.
Mesh Blob(double height = 50, int around = 1000, int rows = 500);

// The generators by name ("gear", "vase", "blob") with a target triangle count (0: the default
// size), and "slab": a 130 × 80 mm box (`height` mm high, 30 by default; the triangle count is
// ignored), which hollowed with a lattice is a tall fine lattice. Fails on an unknown name.
Result<Mesh> Make(const std::string& kind, uint64_t triangles, double height);

// Shapes with known print risks, for the risk report's tests and by hand. Sizes are whole numbers of
// 50 µm pixels. By name:
// - "upside-down-t": a 20 × 4 × 2 mm bar on a 3 × 3 mm post, 12 mm high: its ends overhang, but the
//   bar's first layer joins the post (no island);
// - "ball-over-cube": a 10 mm cube and a ball of radius 5 mm floating 5 mm above it (one island, at
//   the ball's first layer, z = 15 mm);
// - "two-columns": two 4 × 4 × 10 mm columns 6 mm apart (no island);
// - "cube-with-speck": a 10 mm cube and beside it, from z = 5 to 6 mm, a 0.05 × 0.1 mm speck
//   (1 × 2 pixels of 50 µm: a speck, not an island);
// - "solid-cube": a 20 mm cube (to be hollowed when sliced);
// - "shelled-cube": a 20 mm cube with a closed 16 mm cube of nothing inside (a resin trap of 4,096 mm³);
// - "drained-shell": the same with a 2 × 2 mm hole from the bottom into the cavity (a suction cup of
//   4,104 mm³ while it prints on the plate);
// - "open-cup": a 20 × 20 × 10 mm box with a 16 × 16 × 8 mm pocket open at the top (neither; an
//   upright cup, sealed against the film while its pocket prints);
// - "ledge-on-column": a 20 × 20 × 2 mm ledge at z = 10 mm on a 4 × 4 mm column in its middle
//   (weakly held: 16 of 400 mm² below it; an overhang all round);
// - "bridge": two 3 × 3 × 10 mm posts 12 mm apart and a flat 18 × 3 × 1 mm bridge on them (an
//   overhang: its middle; held on a third of its area, not weakly);
// - "slope-10", "slope-45": a 2 × 20 mm post growing a 20 mm wide wedge whose underside rises at
//   10° (and 45°) from the horizontal up to its flat top at z = 2 mm (the 10° underside overhangs at
//   every layer; the 45° one grows within what each layer holds);
// - "ball-on-stick": a ball of radius 5 mm on a 0.5 × 0.5 mm stick 10 mm high (weakly held where the
//   ball starts);
// - "sphere-hole-top", "sphere-hole-side", "sphere-hole-bottom": a hollow sphere of radius 10 mm with
//   a 2 mm wall and a 3 mm hole through the top, the side (facing +x) or the bottom, resting on the
//   plate (sealed against the film up to the top, up to the hole, and by the plate from below);
// - "sphere-vent-side": the same with a 0.4 mm vent in its side, too small to drain.
// Each is a closed, outward-facing surface per part; parts may overlap.
Result<Mesh> RiskShape(const std::string& name);
// The names above, in that order.
std::vector<std::string> RiskShapeNames();

// Shapes that need supports, for the support tests and by hand. By name:
// - "ledge": a 20 × 4 × 20 mm wall with a 20 × 9 × 2 mm ledge sticking out 8 mm at z = 10 mm;
// - "ramp-10", "ramp-45": a 10 mm wide block whose underside rises from the plate at 10° (over
//   20 mm, 6 mm high) or 45° (over 10 mm, 14 mm high) from horizontal, standing on its lowest edge;
// - "solid-ball": a ball of radius 10 mm resting on its lowest point (to be hollowed when sliced).
// Each is a closed, outward-facing surface per part; parts may overlap.
Result<Mesh> SupportShape(const std::string& name);
// The names above, in that order.
std::vector<std::string> SupportShapeNames();

// Writers: binary STL, ASCII STL, and OBJ (one "v" line per vertex, one "f" per triangle).
Error WriteBinarySTL(const Mesh& m, const std::string& path);
Error WriteAsciiSTL(const Mesh& m, const std::string& path);
Error WriteOBJ(const Mesh& m, const std::string& path);
// Reads a binary STL back (vertices are not merged).
Result<Mesh> ReadBinarySTL(const std::string& path);

// The exact area (mm²) of the cross-section of the closed mesh at height z: the signed area enclosed
// by the cut segments, each oriented by its triangle's facing, so holes count negative. A vertex
// exactly at z counts as above.
double CrossSectionArea(const Mesh& m, double z);

}  // namespace qv::meshgen
