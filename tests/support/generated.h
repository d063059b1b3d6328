// The triangles of a generated model as the slicer's readers give them (lowest vertex first), for
// the tests of supports.
#pragma once

#include <cstddef>

#include "format/tri/tri.h"
#include "tools/meshgen/meshgen.h"

namespace qv::testing {

inline format::tri::Tris TrisOf(const meshgen::Mesh& m) {
  format::tri::Tris out;
  out.reserve(m.faces.size());
  for (const auto& f : m.faces) {
    auto v = [&](size_t k) {
      const auto& p = m.verts[f[k]];
      return format::tri::Vertex{p.x, p.y, p.z};
    };
    out.push_back(format::tri::LowestFirst(v(0), v(1), v(2)));
  }
  return out;
}

}  // namespace qv::testing
