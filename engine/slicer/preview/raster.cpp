#include "slicer/preview/raster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "core/memory.h"
#include "pool/pool.h"

namespace qv::slicer::preview {

void* AllocateLarge(size_t bytes) {
  if (bytes < HugePage) {
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
  }
  const size_t size = (bytes + HugePage - 1) / HugePage * HugePage;
  void* p = std::aligned_alloc(HugePage, size);
  if (!p) throw std::bad_alloc();
  AdviseHugePages(p, size);  // a hint: without huge pages it works the same, slower
  return p;
}

void FreeLarge(void* p, size_t) {
  std::free(p);
}

Mat4 Mat4::Identity() {
  Mat4 r;
  for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
  return r;
}

Mat4 Mat4::Mul(const Mat4& b) const {
  Mat4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += m[i][k] * b.m[k][j];
      r.m[i][j] = s;
    }
  }
  return r;
}

Mat4 LookAt(const Vertex& eye, const Vertex& center, const Vertex& up) {
  const Vertex z = eye.Sub(center).Normalize();
  const Vertex x = up.Cross(z).Normalize();
  const Vertex y = z.Cross(x);
  Mat4 r;
  const Vertex axes[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    r.m[i][0] = axes[i].X;
    r.m[i][1] = axes[i].Y;
    r.m[i][2] = axes[i].Z;
    r.m[i][3] = -axes[i].Dot(eye);
  }
  r.m[3][3] = 1;
  return r;
}

Mat4 Perspective(float fovyDegrees, float aspect, float near, float far) {
  const float f = 1 / std::tan(fovyDegrees * static_cast<float>(M_PI) / 360);
  Mat4 r;
  r.m[0][0] = f / aspect;
  r.m[1][1] = f;
  r.m[2][2] = (far + near) / (near - far);
  r.m[2][3] = 2 * far * near / (near - far);
  r.m[3][2] = -1;
  return r;
}

void Phong::Shade(const Vertex& position, const Vertex& n, float out[4]) const {
  const float diffuse = std::max(n.Dot(Light), 0.0f);
  float specular = 0;
  if (diffuse > 0 && SpecularPower > 0) {
    const Vertex v = Eye.Sub(position).Normalize();
    const Vertex r = Light.Negate().Reflect(n);
    specular = std::pow(std::max(r.Dot(v), 0.0f), SpecularPower);
  }
  const float light = Ambient + Diffuse * diffuse + Specular * specular;
  for (int c = 0; c < 3; ++c) out[c] = std::min(Color[c] * light, 1.0f);
  out[3] = Color[3];
}

Context::Context(int64_t width, int64_t height)
    : Width(width),
      Height(height),
      Color(static_cast<size_t>(width * height * 4), 0),
      Depth(static_cast<size_t>(width * height), std::numeric_limits<float>::max()) {}

renderer::image::Image Context::TakeImage() {
  renderer::image::Image img;
  img.model = renderer::image::Model::NRGBA;
  img.width = Width;
  img.height = Height;
  img.stride = Width * 4;
  img.pix = std::move(Color);
  Color.clear();
  Width = Height = 0;
  return img;
}

namespace {

constexpr int subBits = 8;  // sub-pixel precision of the fixed-point screen coordinates
constexpr int64_t subOne = int64_t{1} << subBits;
// Farther than this from the buffer a vertex cannot come from a fitted model; such a triangle is
// dropped rather than risking overflow in the edge functions.
constexpr float guardBand = 1 << 20;

// A vertex between the matrix and the screen: clip-space position plus the attributes.
struct ClipVertex {
  VectorW C;
  Vertex P, N;
};

ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, float t) {
  return {a.C.Add(b.C.Sub(a.C).MulScalar(t)), a.P.Lerp(b.P, t), a.N.Lerp(b.N, t)};
}

// Keeps the part of the polygon where dist(v) ≥ 0 (Sutherland–Hodgman); at most 5 vertices here.
template <class Dist>
int clipPolygon(const ClipVertex* in, int n, ClipVertex* out, Dist dist) {
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const ClipVertex& a = in[i];
    const ClipVertex& b = in[(i + 1) % n];
    const float da = dist(a.C), db = dist(b.C);
    if (da >= 0) out[k++] = a;
    if ((da >= 0) != (db >= 0)) out[k++] = lerp(a, b, da / (da - db));
  }
  return k;
}

// A triangle set up for filling: fixed-point screen corners with positive area, its pixel box,
// depths, 1 / w and the attributes.
struct ScreenTri {
  int32_t X[3], Y[3];
  int32_t X0, X1, Y0, Y1;  // pixels whose centres may lie inside, inclusive
  float Z[3], InvW[3];
  Vertex P[3], N[3];
};

// Smallest integer i with i × subOne + subOne / 2 ≥ v (the first pixel centre at or after v).
int64_t firstCentre(int64_t v) {
  int64_t num = v - subOne / 2;
  return num >= 0 ? (num + subOne - 1) / subOne : -((-num) / subOne);
}
// Largest integer i with i × subOne + subOne / 2 ≤ v.
int64_t lastCentre(int64_t v) {
  int64_t num = v - subOne / 2;
  return num >= 0 ? num / subOne : -((-num + subOne - 1) / subOne);
}

// Rounds to the nearest integer, halves away from zero (inline, unlike lround).
int32_t roundToInt(float v) {
  return static_cast<int32_t>(v + (v >= 0 ? 0.5f : -0.5f));
}

// Projects a triangle given by the clip-space positions of its corners a, b, c; false when it is
// culled or covers no pixel centre. The screen triangle takes the corners in the order a, c, b
// (front faces turn clockwise on the y-down screen; swapped, the edge functions are positive
// inside); its positions and normals are left to the caller.
bool setup(const VectorW& a, const VectorW& b, const VectorW& c, int64_t width, int64_t height,
           ScreenTri& t) {
  const VectorW* v[3] = {&a, &c, &b};
  for (int k = 0; k < 3; ++k) {
    const float w = v[k]->W;
    if (!(w > 0)) return false;
    const float iw = 1 / w;
    const float sx = (v[k]->X * iw + 1) * 0.5f * static_cast<float>(width);
    const float sy = (1 - v[k]->Y * iw) * 0.5f * static_cast<float>(height);
    if (!(std::fabs(sx) < guardBand && std::fabs(sy) < guardBand)) return false;
    t.X[k] = roundToInt(sx * subOne);
    t.Y[k] = roundToInt(sy * subOne);
    t.Z[k] = v[k]->Z * iw;
    t.InvW[k] = iw;
  }
  const int64_t area = (int64_t{t.X[1]} - t.X[0]) * (int64_t{t.Y[2]} - t.Y[0]) -
                       (int64_t{t.X[2]} - t.X[0]) * (int64_t{t.Y[1]} - t.Y[0]);
  if (area <= 0) return false;  // back face or degenerate
  const int64_t x0 = std::max<int64_t>(firstCentre(std::min({t.X[0], t.X[1], t.X[2]})), 0);
  const int64_t x1 = std::min<int64_t>(lastCentre(std::max({t.X[0], t.X[1], t.X[2]})), width - 1);
  const int64_t y0 = std::max<int64_t>(firstCentre(std::min({t.Y[0], t.Y[1], t.Y[2]})), 0);
  const int64_t y1 = std::min<int64_t>(lastCentre(std::max({t.Y[0], t.Y[1], t.Y[2]})), height - 1);
  // Most triangles of a fine mesh are smaller than a pixel and hold no pixel centre: they stop here.
  if (x0 > x1 || y0 > y1) return false;
  t.X0 = static_cast<int32_t>(x0), t.X1 = static_cast<int32_t>(x1);
  t.Y0 = static_cast<int32_t>(y0), t.Y1 = static_cast<int32_t>(y1);
  return true;
}

// Fills rows [rowFrom, rowTo) of the buffers with the part of t that lies there.
void fill(const ScreenTri& t, int64_t rowFrom, int64_t rowTo, const Phong& shader, Context& ctx) {
  const int64_t y0 = std::max<int64_t>(t.Y0, rowFrom), y1 = std::min<int64_t>(t.Y1, rowTo - 1);
  if (y0 > y1) return;
  // Edge k runs from corner k+1 to corner k+2; its function is the weight of corner k.
  int64_t ex[3], ey[3], bias[3];
  for (int k = 0; k < 3; ++k) {
    const int a = (k + 1) % 3, b = (k + 2) % 3;
    ex[k] = int64_t{t.X[b]} - t.X[a];
    ey[k] = int64_t{t.Y[b]} - t.Y[a];
    // Top-left rule: pixel centres exactly on a top or left edge belong to this triangle, on
    // other edges to the neighbour, so shared edges are filled exactly once.
    const bool topLeft = (ey[k] == 0 && ex[k] > 0) || ey[k] < 0;
    bias[k] = topLeft ? 0 : -1;
  }
  const int64_t px0 = t.X0 * subOne + subOne / 2, py0 = y0 * subOne + subOne / 2;
  int64_t rowE[3];
  for (int k = 0; k < 3; ++k) {
    const int a = (k + 1) % 3;
    rowE[k] = ex[k] * (py0 - t.Y[a]) - ey[k] * (px0 - t.X[a]) + bias[k];
  }
  const float area = static_cast<float>(rowE[0] - bias[0] + rowE[1] - bias[1] + rowE[2] - bias[2]);
  // The sum of the three edge functions is the same at every point: twice the triangle's area.
  const float inv = 1 / area;
  for (int64_t y = y0; y <= y1; ++y) {
    int64_t e[3] = {rowE[0], rowE[1], rowE[2]};
    uint8_t* color = ctx.Color.data() + (y * ctx.Width + t.X0) * 4;
    float* depth = ctx.Depth.data() + y * ctx.Width + t.X0;
    for (int64_t x = t.X0; x <= t.X1; ++x, color += 4, ++depth) {
      if ((e[0] | e[1] | e[2]) >= 0) {
        const float l0 = static_cast<float>(e[0] - bias[0]) * inv;
        const float l1 = static_cast<float>(e[1] - bias[1]) * inv;
        const float l2 = static_cast<float>(e[2] - bias[2]) * inv;
        const float z = l0 * t.Z[0] + l1 * t.Z[1] + l2 * t.Z[2];
        if (z < *depth) {
          // Perspective-correct weights: linear in screen space over w, renormalised.
          float q0 = l0 * t.InvW[0], q1 = l1 * t.InvW[1], q2 = l2 * t.InvW[2];
          const float s = 1 / (q0 + q1 + q2);
          q0 *= s, q1 *= s, q2 *= s;
          const Vertex p = t.P[0].MulScalar(q0).Add(t.P[1].MulScalar(q1)).Add(t.P[2].MulScalar(q2));
          Vertex n = t.N[0].MulScalar(q0).Add(t.N[1].MulScalar(q1)).Add(t.N[2].MulScalar(q2));
          const float len = n.Length();
          n = len > 0 ? n.DivScalar(len) : Vertex{};
          float c[4];
          shader.Shade(p, n, c);
          *depth = z;
          for (int k = 0; k < 4; ++k) color[k] = static_cast<uint8_t>(std::lround(c[k] * 255));
        }
      }
      for (int k = 0; k < 3; ++k) e[k] -= ey[k] * subOne;
    }
    for (int k = 0; k < 3; ++k) rowE[k] += ex[k] * subOne;
  }
}

// Draws the triangles [from, to) of the mesh into ctx: transform, clip, cull, set up, fill.
void drawRange(const ShadedMesh& mesh, const Mat4& matrix, size_t from, size_t to,
               const std::vector<Phong>& shaders, const std::atomic<bool>& stop, Context& ctx) {
  constexpr int order[3] = {0, 2, 1};  // the screen triangle's corners, see setup
  ClipVertex in[3], a[5], b[5];
  ScreenTri t;
  for (size_t i = from; i < to; ++i) {
    if (stop.load(std::memory_order_relaxed)) return;
    const format::tri::Tri& tri = mesh.Triangles[i];
    const Phong& shader =
        shaders[i < mesh.Tones.size() ? std::min<size_t>(mesh.Tones[i], shaders.size() - 1) : 0];
    const VectorW c[3] = {matrix.MulVectorW(tri.V0.ToVectorW()), matrix.MulVectorW(tri.V1.ToVectorW()),
                          matrix.MulVectorW(tri.V2.ToVectorW())};
    bool inside = true;
    for (const VectorW& v : c) inside = inside && v.Z >= -v.W && v.Z <= v.W;
    if (inside) {
      if (!setup(c[0], c[1], c[2], ctx.Width, ctx.Height, t)) continue;
      for (int k = 0; k < 3; ++k) {
        t.P[k] = tri.GetVertex(order[k]);
        t.N[k] = mesh.Normals.Of(3 * i + order[k]);
      }
      fill(t, 0, ctx.Height, shader, ctx);
      continue;
    }
    // Near plane z ≥ −w, then far plane z ≤ w; the result is a convex polygon drawn as a fan.
    for (int k = 0; k < 3; ++k) in[k] = {c[k], tri.GetVertex(k), mesh.Normals.Of(3 * i + k)};
    int n = clipPolygon(in, 3, a, [](const VectorW& v) { return v.Z + v.W; });
    n = clipPolygon(a, n, b, [](const VectorW& v) { return v.W - v.Z; });
    for (int k = 1; k + 1 < n; ++k) {
      const ClipVertex* fan[3] = {&b[0], &b[k], &b[k + 1]};
      if (!setup(fan[0]->C, fan[1]->C, fan[2]->C, ctx.Width, ctx.Height, t)) continue;
      for (int j = 0; j < 3; ++j) {
        t.P[j] = fan[order[j]]->P;
        t.N[j] = fan[order[j]]->N;
      }
      fill(t, 0, ctx.Height, shader, ctx);
    }
  }
}

// Runs f(i) for i in [0, n) on up to `threads` threads; the first exception is rethrown here.
template <class F>
void parallel(unsigned threads, size_t n, F f) {
  if (threads <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex mu;
  auto work = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    } catch (...) {
      std::lock_guard lk(mu);
      if (!failure) failure = std::current_exception();
      next = n;
    }
  };
  std::vector<pool::Future<void>> helpers;
  const unsigned count = static_cast<unsigned>(std::min<size_t>(threads, n));
  for (unsigned i = 1; i < count; ++i) helpers.push_back(pool::Async(work));
  work();
  for (auto& h : helpers) h.wait();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool Context::Draw(const ShadedMesh& mesh, const Mat4& matrix, const Phong& shader,
                   const std::atomic<bool>& stop, unsigned threads) {
  return Draw(mesh, matrix, std::vector<Phong>{shader}, stop, threads);
}

bool Context::Draw(const ShadedMesh& mesh, const Mat4& matrix, const std::vector<Phong>& shaders,
                   const std::atomic<bool>& stop, unsigned threads) {
  if (shaders.empty()) return false;
  // Each thread draws a contiguous part of the mesh into buffers of its own; the parts are then
  // merged in mesh order, a pixel taking the nearer depth and, at equal depth, the earlier part.
  // That is the picture of drawing every triangle one after another, whatever the thread count.
  const size_t tris = mesh.Triangles.size();
  constexpr size_t minPart = 4096;  // fewer triangles are not worth a thread and its buffers
  constexpr size_t maxParts = 8;    // each part costs a pair of buffers (2.5 MB at 800 × 400)
  const size_t parts = std::clamp<size_t>(tris / minPart, 1, std::clamp<size_t>(threads, 1, maxParts));
  std::vector<Context> extra;
  extra.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p) extra.emplace_back(Width, Height);
  parallel(static_cast<unsigned>(parts), parts, [&](size_t p) {
    drawRange(mesh, matrix, tris * p / parts, tris * (p + 1) / parts, shaders, stop,
              p == 0 ? *this : extra[p - 1]);
  });
  if (stop) return false;
  for (const Context& part : extra) {
    for (size_t i = 0; i < Depth.size(); ++i) {
      if (part.Depth[i] < Depth[i]) {
        Depth[i] = part.Depth[i];
        std::memcpy(&Color[i * 4], &part.Color[i * 4], 4);
      }
    }
  }
  return true;
}

}  // namespace qv::slicer::preview
