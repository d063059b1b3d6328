// The preview's small software 3D rasterizer: look-at and perspective matrices, clipping against the
// near and far planes, back-face culling, depth-tested triangle filling with perspective-correct
// interpolation of position and normal, and a Phong shader. It draws into a non-premultiplied RGBA
// colour buffer with a 32-bit float depth buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "format/tri/tri.h"
#include "renderer/image/image.h"

namespace qv::slicer::preview {

// Memory for the large working arrays of one preview (position table, per-corner normals, set-up
// triangles). Blocks of 2 MiB and more are aligned to 2 MiB and asked to be backed by huge pages:
// they are touched in scattered order, and with 4 KiB pages most of the preview's time went into
// page faults and address translation.
void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes);

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLarge(p, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

using format::tri::VectorW;
using format::tri::Vertex;

// A 4 × 4 matrix of 32-bit floats, row-major; vectors are columns (M × v).
struct Mat4 {
  float m[4][4] = {};

  static Mat4 Identity();
  Mat4 Mul(const Mat4& b) const;
  VectorW MulVectorW(const VectorW& v) const {
    auto row = [&](int i) { return m[i][0] * v.X + m[i][1] * v.Y + m[i][2] * v.Z + m[i][3] * v.W; };
    return {row(0), row(1), row(2), row(3)};
  }
};

// The camera matrix looking from eye at center with up roughly upwards (right-handed, the eye looks
// down its −Z axis).
Mat4 LookAt(const Vertex& eye, const Vertex& center, const Vertex& up);
// Perspective projection: vertical field of view in degrees, width / height, near and far distances
// (both positive). Points between the planes map to depths −1 … 1.
Mat4 Perspective(float fovyDegrees, float aspect, float near, float far);

// Phong lighting with one directional light, all colours 0 … 1.
struct Phong {
  Vertex Light;           // unit vector towards the light
  Vertex Eye;             // camera position, for the specular term
  float Color[4] = {};    // object colour (R, G, B, A)
  float Ambient = 0.2f;   // grey
  float Diffuse = 0.8f;   // grey
  float Specular = 1.0f;  // white
  float SpecularPower = 32;

  // The colour of a surface point with unit normal n, each channel clamped to 1.
  void Shade(const Vertex& position, const Vertex& n, float out[4]) const;
};

// Unit vertex normals of the corners of a mesh (corner k of triangle i is corner 3 × i + k), kept
// once for all the corners that share one.
struct CornerNormals {
  LargeVector<uint32_t> Index;  // per corner, into Table
  std::vector<Vertex> Table;

  const Vertex& Of(size_t corner) const { return Table[Index[corner]]; }
};

// A mesh ready for drawing: triangles counter-clockwise seen from the front, and their normals.
struct ShadedMesh {
  format::tri::Tris Triangles;
  CornerNormals Normals;
  // Which shader draws each triangle (an index into Draw's shaders); empty: the first for all.
  std::vector<uint8_t> Tones;
};

// Colour buffer (non-premultiplied RGBA, cleared to transparent) and depth buffer (cleared to the
// largest float) of one drawing.
struct Context {
  int64_t Width = 0, Height = 0;
  std::vector<uint8_t> Color;  // Width × Height × 4
  std::vector<float> Depth;    // Width × Height

  Context(int64_t width, int64_t height);

  // Draws the mesh with depth test ("less") and depth writes, culling back faces (counter-clockwise
  // faces are front faces), on up to `threads` threads; the picture is that of drawing the
  // triangles one after another in mesh order. Stops early once `stop` is set (checked before each
  // triangle); returns false then.
  bool Draw(const ShadedMesh& mesh, const Mat4& matrix, const Phong& shader, const std::atomic<bool>& stop,
            unsigned threads);
  // The same with a shader for each of the mesh's tones (a tone beyond the list takes the last).
  bool Draw(const ShadedMesh& mesh, const Mat4& matrix, const std::vector<Phong>& shaders,
            const std::atomic<bool>& stop, unsigned threads);

  // The colour buffer as an NRGBA image, taken out of the context (which is left empty).
  renderer::image::Image TakeImage();
};

}  // namespace qv::slicer::preview
