// Synthetic meshes for the mesh benchmarks: a closed torus of 2 × rings × sides triangles, outward
// facing; tools/meshgen writes it as binary STL, ASCII STL or OBJ.
#pragma once

#include <cmath>
#include <vector>

#include "format/tri/tri.h"
#include "tools/meshgen/meshgen.h"

namespace qv::bench {

// Major radius R, minor radius r (mm), centred at (cx, cy, cz) with its axis along Z.
inline meshgen::Mesh MakeTorus(int rings, int sides, float R, float r, float cx = 0, float cy = 0,
                               float cz = 0) {
  meshgen::Mesh t;
  for (int i = 0; i < rings; ++i) {
    double u = 2 * M_PI * i / rings;
    for (int j = 0; j < sides; ++j) {
      double v = 2 * M_PI * (j + 0.5) / sides;
      double w = R + r * std::cos(v);
      t.verts.push_back({static_cast<float>(cx + w * std::cos(u)), static_cast<float>(cy + w * std::sin(u)),
                         static_cast<float>(cz + r * std::sin(v))});
    }
  }
  auto id = [&](int i, int j) { return static_cast<uint32_t>((i % rings) * sides + (j % sides)); };
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < sides; ++j) {
      t.faces.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
      t.faces.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  }
  return t;
}

// The triangles of a mesh, lowest vertex first as the readers store them.
inline format::tri::Tris ToTris(const meshgen::Mesh& t) {
  auto v = [&](uint32_t k) { return format::tri::Vertex{t.verts[k].x, t.verts[k].y, t.verts[k].z}; };
  format::tri::Tris out;
  out.reserve(t.faces.size());
  for (const auto& f : t.faces) out.push_back(format::tri::LowestFirst(v(f[0]), v(f[1]), v(f[2])));
  return out;
}

}  // namespace qv::bench
