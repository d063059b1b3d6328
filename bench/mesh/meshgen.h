// Synthetic meshes for the mesh benchmarks: a closed torus of 2 × rings × sides triangles, outward
// facing, written as binary STL, ASCII STL or OBJ.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "format/tri/tri.h"

namespace qv::bench {

struct Torus {
  std::vector<format::tri::Vertex> verts;
  std::vector<std::array<uint32_t, 3>> faces;  // counter-clockwise seen from outside
};

// Major radius R, minor radius r (mm), centred at (cx, cy, cz) with its axis along Z.
inline Torus MakeTorus(int rings, int sides, float R, float r, float cx = 0, float cy = 0, float cz = 0) {
  Torus t;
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
inline format::tri::Tris ToTris(const Torus& t) {
  format::tri::Tris out;
  out.reserve(t.faces.size());
  for (const auto& f : t.faces)
    out.push_back(format::tri::LowestFirst(t.verts[f[0]], t.verts[f[1]], t.verts[f[2]]));
  return out;
}

inline void appendFloat(std::string& s, float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 6);
  s.append(buf, r.ptr);
}

inline bool WriteBinarySTL(const Torus& t, const std::string& path) {
  std::string s(80, ' ');
  uint32_t n = static_cast<uint32_t>(t.faces.size());
  s.append(reinterpret_cast<const char*>(&n), 4);
  for (const auto& f : t.faces) {
    float rec[12] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      rec[3 + 3 * k] = t.verts[f[k]].X;
      rec[4 + 3 * k] = t.verts[f[k]].Y;
      rec[5 + 3 * k] = t.verts[f[k]].Z;
    }
    s.append(reinterpret_cast<const char*>(rec), sizeof rec);
    s.append(2, '\0');
  }
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  bool ok = std::fwrite(s.data(), 1, s.size(), fp) == s.size();
  return std::fclose(fp) == 0 && ok;
}

inline bool WriteAsciiSTL(const Torus& t, const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  std::string s = "solid torus\n";
  for (const auto& f : t.faces) {
    s += "  facet normal 0.000000e+00 0.000000e+00 0.000000e+00\n    outer loop\n";
    for (int k = 0; k < 3; ++k) {
      const auto& v = t.verts[f[k]];
      s += "      vertex ";
      appendFloat(s, v.X);
      s += ' ';
      appendFloat(s, v.Y);
      s += ' ';
      appendFloat(s, v.Z);
      s += '\n';
    }
    s += "    endloop\n  endfacet\n";
    if (s.size() > (1 << 20)) {
      std::fwrite(s.data(), 1, s.size(), fp);
      s.clear();
    }
  }
  s += "endsolid torus\n";
  bool ok = std::fwrite(s.data(), 1, s.size(), fp) == s.size();
  return std::fclose(fp) == 0 && ok;
}

inline bool WriteOBJ(const Torus& t, const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  std::string s = "# torus\no torus\n";
  for (const auto& v : t.verts) {
    s += "v ";
    appendFloat(s, v.X);
    s += ' ';
    appendFloat(s, v.Y);
    s += ' ';
    appendFloat(s, v.Z);
    s += '\n';
  }
  for (const auto& f : t.faces) {
    s += "f " + std::to_string(f[0] + 1) + " " + std::to_string(f[1] + 1) + " " + std::to_string(f[2] + 1) +
         "\n";
    if (s.size() > (1 << 20)) {
      std::fwrite(s.data(), 1, s.size(), fp);
      s.clear();
    }
  }
  bool ok = std::fwrite(s.data(), 1, s.size(), fp) == s.size();
  return std::fclose(fp) == 0 && ok;
}

}  // namespace qv::bench
