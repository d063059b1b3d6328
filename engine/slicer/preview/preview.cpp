#include "slicer/preview/preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "format/options.h"
#include "format/stl/stl.h"
#include "mlog/mlog.h"
#include "pool/pool.h"
#include "renderer/img/img.h"

namespace qv::slicer::preview {

std::atomic<bool> Terminate{false};

namespace {

constexpr const char* module = "3D Preview";

using format::tri::Tri;
using format::tri::Tris;
using renderer::image::Image;

bool finite(const Tri& t) {
  return !t.V0.IsDegenerate() && !t.V1.IsDegenerate() && !t.V2.IsDegenerate();
}

// The raw float bits of a position, −0 counted as +0: equal positions, equal keys.
struct Key {
  uint32_t X, Y, Z;
  friend bool operator==(const Key&, const Key&) = default;
};

Key keyOf(const Vertex& p) {
  return {std::bit_cast<uint32_t>(p.X + 0.0f), std::bit_cast<uint32_t>(p.Y + 0.0f),
          std::bit_cast<uint32_t>(p.Z + 0.0f)};
}

uint64_t hashOf(const Key& k) {
  uint64_t h = (uint64_t{k.X} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{k.Y} * 0xC2B2AE3D27D4EB4Full) ^
               (uint64_t{k.Z} * 0x165667B19E3779F9ull);
  return h ^ (h >> 29);
}

// Numbers the distinct positions in the order they are met: open addressing with the key in the
// slot (one memory access per look-up), grown when it is 70 % full.
class PositionGroups {
 public:
  explicit PositionGroups(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, Slot{});
  }

  uint32_t Count() const { return count_; }

  void Prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  // The group of the position, a new one (Count() − 1 afterwards) when it was not met before.
  uint32_t Find(const Key& k, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.G == 0) {
        s = {k, ++count_};
        if (count_ * 10ull > slots_.size() * 7) grow();
        return count_ - 1;
      }
      if (s.K == k) return s.G - 1;
    }
  }

 private:
  struct Slot {
    Key K{};
    uint32_t G = 0;  // group + 1; 0: free
  };

  void grow() {
    LargeVector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.G == 0) continue;
      size_t i = hashOf(s.K) & mask;
      while (slots_[i].G != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  LargeVector<Slot> slots_;
  uint32_t count_ = 0;
};

// Groups with more corners than this are smoothed per direction cell rather than per corner, so a
// point shared by a huge number of faces (the tip of a fine cone) costs little.
constexpr uint32_t largeGroup = 64;

// Cell of a unit normal on a coarse grid (quarter steps per axis).
constexpr uint32_t cellCount = 9 * 9 * 9;
uint32_t directionCell(const Vertex& n) {
  auto q = [](float c) { return static_cast<uint32_t>(std::clamp(std::lround((c + 1) * 4), 0l, 8l)); };
  return (q(n.X) * 9 + q(n.Y)) * 9 + q(n.Z);
}

Vertex unitOr(const Vertex& v, const Vertex& fallback) {
  const float len = v.Length();
  return len > 0 ? v.DivScalar(len) : fallback;
}

}  // namespace

Vertex Light() {
  return Vertex{-0.75f, 1, 1}.Normalize();
}

Result<Tris> LoadMesh(const std::string& stlPath) {
  format::Options o;
  o.File = stlPath;
  format::stl::STL stl(o);
  if (Error e = stl.Load(stlPath, 0, 0)) return e;
  if (Error e = stl.Parse(0, 0)) return e;
  return std::move(stl.Tris);
}

namespace {

using Corner = std::pair<uint32_t, uint32_t>;  // (group, corner)

// Exact smoothing of one group's corners (a group whose faces are not all close together); each
// corner's normal is appended to the table.
void smoothGroup(const Corner* begin, const Corner* end, const Tris& tris, float threshold,
                 CornerNormals& out) {
  std::vector<Vertex> face(static_cast<size_t>(end - begin));
  for (size_t j = 0; j < face.size(); ++j) face[j] = tris[begin[j].second / 3].Normal();
  auto put = [&](const Corner& c, const Vertex& n) {
    out.Index[c.second] = static_cast<uint32_t>(out.Table.size());
    out.Table.push_back(n);
  };
  if (face.size() <= largeGroup) {
    for (size_t i = 0; i < face.size(); ++i) {
      Vertex sum;
      for (const Vertex& f : face) {
        if (f.Dot(face[i]) >= threshold) sum = sum.Add(f);
      }
      put(begin[i], unitOr(sum, face[i]));
    }
    return;
  }
  // A large group: sum the face normals per direction cell, smooth cell against cell by their mean
  // directions, and give every corner its cell's result.
  std::vector<int32_t> cellIndex(cellCount, -1);
  std::vector<Vertex> sums;  // sum of the unit normals per cell met
  for (const Vertex& f : face) {
    const uint32_t c = directionCell(f);
    if (cellIndex[c] < 0) {
      cellIndex[c] = static_cast<int32_t>(sums.size());
      sums.emplace_back();
    }
    sums[cellIndex[c]] = sums[cellIndex[c]].Add(f);
  }
  std::vector<Vertex> smoothed(sums.size());
  for (size_t a = 0; a < sums.size(); ++a) {
    const Vertex mean = unitOr(sums[a], Vertex{});
    Vertex sum;
    for (const Vertex& s : sums) {
      if (unitOr(s, Vertex{}).Dot(mean) >= threshold) sum = sum.Add(s);
    }
    smoothed[a] = unitOr(sum, mean);
  }
  for (size_t i = 0; i < face.size(); ++i) put(begin[i], smoothed[cellIndex[directionCell(face[i])]]);
}

}  // namespace

CornerNormals SmoothNormals(const Tris& tris, float radians) {
  const size_t n = tris.size() * 3;
  const float threshold = std::cos(radians);
  // Faces all within half the angle of a group's first face are pairwise within the angle: every
  // corner of such a group gets the normalised sum of all of them, without comparing pairs.
  const float halfThreshold = std::cos(radians / 2);
  struct Group {
    Vertex First, Sum;
    bool HasFirst = false, Close = true;
  };
  LargeVector<Group> groups;
  groups.reserve(n / 6 + 16);  // a closed mesh has about one point per six corners
  CornerNormals out;
  out.Index.resize(n);  // the group of each corner first, then its entry in the table
  PositionGroups table(n / 6 + 16);
  auto corner = [&](size_t i) -> const Vertex& { return tris[i / 3].GetVertex(static_cast<int64_t>(i % 3)); };
  constexpr size_t ahead = 32;  // look-ups whose slots are fetched before they are needed
  for (size_t t = 0; t < tris.size(); ++t) {
    const Vertex f = tris[t].Normal();
    for (size_t i = 3 * t; i < 3 * t + 3; ++i) {
      if (i + ahead < n) table.Prefetch(hashOf(keyOf(corner(i + ahead))));
      const Key k = keyOf(corner(i));
      const uint32_t g = table.Find(k, hashOf(k));
      if (g == groups.size()) groups.emplace_back();
      out.Index[i] = g;
      if (f.LengthSquared() == 0) continue;  // a degenerate face takes no part
      Group& gr = groups[g];
      if (!gr.HasFirst) {
        gr.First = f;
        gr.HasFirst = true;
      } else if (f.Dot(gr.First) < halfThreshold) {
        gr.Close = false;
      }
      gr.Sum = gr.Sum.Add(f);
    }
  }

  // Entry 0: the zero normal of degenerate faces; entry 1 + g: the normal of close group g.
  out.Table.resize(groups.size() + 1);
  for (size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].Close) out.Table[g + 1] = unitOr(groups[g].Sum, Vertex{});
  }
  std::vector<Corner> rough;
  for (size_t t = 0; t < tris.size(); ++t) {
    const bool degenerate = tris[t].Normal().LengthSquared() == 0;
    for (size_t i = 3 * t; i < 3 * t + 3; ++i) {
      const uint32_t g = out.Index[i];
      if (degenerate) {
        out.Index[i] = 0;
      } else if (groups[g].Close) {
        out.Index[i] = g + 1;
      } else {
        rough.emplace_back(g, static_cast<uint32_t>(i));
      }
    }
  }
  std::sort(rough.begin(), rough.end());
  for (size_t a = 0; a < rough.size();) {
    size_t b = a;
    while (b < rough.size() && rough[b].first == rough[a].first) ++b;
    smoothGroup(rough.data() + a, rough.data() + b, tris, threshold, out);
    a = b;
  }
  return out;
}

ShadedMesh Prepare(Tris tris) {
  ShadedMesh mesh;
  tris.erase(std::remove_if(tris.begin(), tris.end(), [](const Tri& t) { return !finite(t); }), tris.end());
  if (tris.empty()) return mesh;
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const Tri& t : tris) {
    for (const Vertex* v : {&t.V0, &t.V1, &t.V2}) {
      lo[0] = std::min<double>(lo[0], v->X), hi[0] = std::max<double>(hi[0], v->X);
      lo[1] = std::min<double>(lo[1], v->Y), hi[1] = std::max<double>(hi[1], v->Y);
      lo[2] = std::min<double>(lo[2], v->Z), hi[2] = std::max<double>(hi[2], v->Z);
    }
  }
  // In 64 bits: extents of coordinates near the float limit do not overflow. A model without extent
  // (all points equal) keeps its size instead of dividing by zero; it draws nothing.
  double extent = 0, mid[3];
  for (int a = 0; a < 3; ++a) {
    extent = std::max(extent, hi[a] - lo[a]);
    mid[a] = lo[a] + (hi[a] - lo[a]) / 2;
  }
  const double s = extent > 0 ? 2 / extent : 1;
  for (Tri& t : tris) {
    for (Vertex* v : {&t.V0, &t.V1, &t.V2}) {
      *v = {static_cast<float>((v->X - mid[0]) * s), static_cast<float>((v->Y - mid[1]) * s),
            static_cast<float>((v->Z - mid[2]) * s)};
    }
  }
  mesh.Normals = SmoothNormals(tris, smoothingAngle);
  mesh.Triangles = std::move(tris);
  return mesh;
}

float FitView(const Tris& tris) {
  const Mat4 view = LookAt(eye, center, up);
  const Vertex x{view.m[0][0], view.m[0][1], view.m[0][2]};
  const Vertex y{view.m[1][0], view.m[1][1], view.m[1][2]};
  const Vertex z{view.m[2][0], view.m[2][1], view.m[2][2]};
  const double d = eye.Distance(center);
  const double fy = 1 / std::tan(fovy * M_PI / 360), fx = fy * Height / Width;
  // A point p of the model scaled by s about the centre lies s·(p·z) nearer to the eye than the
  // centre and projects to (fx·s·(p·x), fy·s·(p·y)) / (d − s·(p·z)). Each bound below is the
  // largest s that keeps it inside the view's margin (and before the near plane).
  constexpr double margin = 0.98;
  double s = 1;
  for (const Tri& t : tris) {
    for (const Vertex& p : {t.V0, t.V1, t.V2}) {
      const double b = p.Dot(z);
      for (const double edge : {fx * std::fabs(p.Dot(x)), fy * std::fabs(p.Dot(y))}) {
        const double den = edge + margin * b;
        if (den > 0) s = std::min(s, margin * d / den);
      }
      if (b > 0) s = std::min(s, (d - near) * margin / b);
    }
  }
  return static_cast<float>(s);
}

Image Draw(Tris tris, unsigned threads, const std::vector<Tint>& tints) {
  // Each triangle's tone (0 the model, k the k-th tint), kept beside the triangles with finite
  // coordinates that Prepare keeps.
  std::vector<uint8_t> tones;
  if (!tints.empty()) {
    tones.reserve(tris.size());
    size_t kept = 0;
    for (size_t i = 0; i < tris.size(); ++i) {
      if (!finite(tris[i])) continue;
      uint8_t tone = 0;
      for (size_t k = 0; k < tints.size() && k < 255; ++k)
        if (i >= tints[k].From) tone = static_cast<uint8_t>(k + 1);
      tris[kept++] = tris[i];
      tones.push_back(tone);
    }
    tris.resize(kept);
  }
  ShadedMesh mesh = Prepare(std::move(tris));
  mesh.Tones = std::move(tones);
  if (const float s = FitView(mesh.Triangles); s < 1) {
    for (Tri& t : mesh.Triangles) {
      for (Vertex* p : {&t.V0, &t.V1, &t.V2}) *p = center.Add(p->Sub(center).MulScalar(s));
    }
  }
  const Mat4 matrix = Perspective(fovy, static_cast<float>(Width) / static_cast<float>(Height), near, far)
                          .Mul(LookAt(eye, center, up));
  std::vector<Phong> shaders;
  auto add = [&](renderer::RGBA c) {
    Phong& shader = shaders.emplace_back();
    shader.Light = Light();
    shader.Eye = eye;
    shader.Color[0] = c.R / 255.0f;
    shader.Color[1] = c.G / 255.0f;
    shader.Color[2] = c.B / 255.0f;
    shader.Color[3] = c.A / 255.0f;
  };
  add(color);
  for (const Tint& t : tints) add(t.Color);
  Context ctx(scale * Width, scale * Height);
  if (!ctx.Draw(mesh, matrix, shaders, Terminate, threads)) return Image();
  return ctx.TakeImage();
}

TrimBox FindTrimBox(const Image& img) {
  TrimBox b;
  auto alpha = [&](int64_t x, int64_t y) { return img.row(y)[x * 4 + 3] != 0; };
  auto rowHas = [&](int64_t y) {
    for (int64_t x = 0; x < img.width; ++x) {
      if (alpha(x, y)) return true;
    }
    return false;
  };
  auto colHas = [&](int64_t x) {
    for (int64_t y = 0; y < img.height; ++y) {
      if (alpha(x, y)) return true;
    }
    return false;
  };
  for (int64_t y = 0; y < img.height; ++y) {
    if (rowHas(y)) {
      b.Top = y;
      break;
    }
  }
  for (int64_t y = img.height - 1; y >= 0; --y) {
    if (rowHas(y)) {
      b.Bottom = y;
      break;
    }
  }
  for (int64_t x = 0; x < img.width; ++x) {
    if (colHas(x)) {
      b.Left = x;
      break;
    }
  }
  for (int64_t x = img.width - 1; x >= 0; --x) {
    if (colHas(x)) {
      b.Right = x;
      break;
    }
  }
  return b;
}

Result<Image> CropAndShrink(const Image& img, const TrimBox& box) {
  const int64_t x0 = std::min(box.Left, box.Right), x1 = std::max(box.Left, box.Right);
  const int64_t y0 = std::min(box.Top, box.Bottom), y1 = std::max(box.Top, box.Bottom);
  const int64_t w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0)
    return Error("nothing to show: the cropped picture is " + std::to_string(w) + " x " + std::to_string(h) +
                 " pixels");
  int64_t ow, oh;
  if (static_cast<float>(w) / static_cast<float>(h) >
      static_cast<float>(Width) / static_cast<float>(Height)) {
    ow = Width;
    oh = std::max<int64_t>(1, std::llround(static_cast<double>(Width) * h / w));
  } else {
    oh = Height;
    ow = std::max<int64_t>(1, std::llround(static_cast<double>(Height) * w / h));
  }
  return Resize(img, x0, y0, w, h, ow, oh);
}

namespace {

// The input pixels that make one output pixel along one axis, with their weights (summing to 1).
struct Taps {
  std::vector<int64_t> first;   // per output pixel: its first input pixel
  std::vector<int64_t> offset;  // per output pixel: where its weights start in `weight`; one more at the end
  std::vector<float> weight;
};

// A tent over the input pixel centres, as wide as one output pixel on either side when shrinking
// (so every input pixel counts, and the supersampled edges are smoothed) and one input pixel when
// enlarging (a linear interpolation). Each output pixel's weights are divided by their sum in double
// precision, so a uniform input comes out unchanged whatever the ratio of the sizes.
Taps tentTaps(int64_t in, int64_t out) {
  Taps t;
  t.first.resize(static_cast<size_t>(out));
  t.offset.reserve(static_cast<size_t>(out) + 1);
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double radius = std::max(scale, 1.0);
  std::vector<double> w;
  for (int64_t i = 0; i < out; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale - 0.5;  // in input pixel indices
    int64_t lo = static_cast<int64_t>(std::floor(centre - radius)) + 1;
    int64_t hi = static_cast<int64_t>(std::ceil(centre + radius)) - 1;
    lo = std::clamp<int64_t>(lo, 0, in - 1);
    hi = std::clamp<int64_t>(hi, lo, in - 1);
    w.clear();
    double sum = 0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double v = std::max(0.0, 1 - std::fabs(static_cast<double>(j) - centre) / radius);
      w.push_back(v);
      sum += v;
    }
    if (!(sum > 0)) {  // the centre lies beyond the input's last pixel: take the nearest one
      std::fill(w.begin(), w.end(), 0.0);
      const int64_t nearest = std::clamp<int64_t>(std::llround(centre), lo, hi);
      w[static_cast<size_t>(nearest - lo)] = 1;
      sum = 1;
    }
    t.first[static_cast<size_t>(i)] = lo;
    t.offset.push_back(static_cast<int64_t>(t.weight.size()));
    for (double v : w) t.weight.push_back(static_cast<float>(v / sum));
  }
  t.offset.push_back(static_cast<int64_t>(t.weight.size()));
  return t;
}

uint8_t toByte(float v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

}  // namespace

Image Resize(const Image& img, int64_t x0, int64_t y0, int64_t w, int64_t h, int64_t ow, int64_t oh) {
  Image out =
      renderer::image::New(renderer::image::Model::NRGBA, std::max<int64_t>(ow, 0), std::max<int64_t>(oh, 0));
  if (out.empty() || w <= 0 || h <= 0) return out;
  const Taps across = tentTaps(w, ow), down = tentTaps(h, oh);
  // Colours are weighed by their alpha (premultiplied while filtering), so the transparent
  // background does not darken the model's edges; rows are filtered first, then columns.
  std::vector<float> rows(static_cast<size_t>(ow * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = img.row(y0 + y) + x0 * 4;
    float* dst = rows.data() + y * ow * 4;
    for (int64_t i = 0; i < ow; ++i, dst += 4) {
      float r = 0, g = 0, b = 0, a = 0;
      const int64_t first = across.first[static_cast<size_t>(i)];
      for (int64_t k = across.offset[static_cast<size_t>(i)]; k < across.offset[static_cast<size_t>(i) + 1];
           ++k) {
        const uint8_t* p = src + (first + k - across.offset[static_cast<size_t>(i)]) * 4;
        const float wa = across.weight[static_cast<size_t>(k)] * p[3];
        r += wa * p[0], g += wa * p[1], b += wa * p[2], a += wa;
      }
      dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = a;
    }
  }
  for (int64_t j = 0; j < oh; ++j) {
    uint8_t* dst = out.row(j);
    const int64_t first = down.first[static_cast<size_t>(j)];
    const int64_t k0 = down.offset[static_cast<size_t>(j)], k1 = down.offset[static_cast<size_t>(j) + 1];
    for (int64_t i = 0; i < ow; ++i, dst += 4) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int64_t k = k0; k < k1; ++k) {
        const float wk = down.weight[static_cast<size_t>(k)];
        const float* p = rows.data() + ((first + k - k0) * ow + i) * 4;
        r += wk * p[0], g += wk * p[1], b += wk * p[2], a += wk * p[3];
      }
      if (a <= 0) continue;  // transparent: stays (0, 0, 0, 0)
      dst[0] = toByte(r / a), dst[1] = toByte(g / a), dst[2] = toByte(b / a), dst[3] = toByte(a);
    }
  }
  return out;
}

namespace {

// Render's steps after the reading; `name` says which model a warning is about.
void renderMesh(Tris mesh, const std::string& outputPath, const std::string& name,
                const std::vector<Tint>& tints = {}) {
  const auto threads = static_cast<unsigned>(pool::Processors());
  const Image big = Draw(std::move(mesh), threads, tints);
  if (big.empty()) {
    mlog::StdLogger("3D preview generator has been failed and terminated: drawing was stopped");
    return;
  }
  auto small = CropAndShrink(big, FindTrimBox(big));
  if (!small.ok()) {
    // An empty model, one without area, or one entirely outside the view.
    mlog::Add(module, mlog::Level::Warning,
              "3D preview has not been generated: the model shows nothing in the view", name);
    return;
  }
  // Through a temporary name: a plate never carries a half-written picture.
  const std::string tmp = outputPath + ".tmp";
  Error e = renderer::img::SavePNG(tmp, small.value);
  if (!e && std::rename(tmp.c_str(), outputPath.c_str()) != 0) {
    e = Error("rename " + tmp + " " + outputPath + ": " + std::strerror(errno));
  }
  if (e) {
    std::remove(tmp.c_str());
    mlog::Add(module, mlog::Level::Warning, "Saving the 3D preview has been failed", e);
  }
}

// Runs a step of Render with its failures caught: the picture never fails a job.
template <class Step>
void guarded(Step&& step) {
  Terminate = false;
  try {
    step();
  } catch (const std::exception& e) {
    mlog::StdLogger(std::string("3D preview generator has been failed and terminated ") + e.what());
  } catch (...) {
    mlog::StdLogger("3D preview generator has been failed and terminated");
  }
}

}  // namespace

void Render(Tris mesh, const std::string& outputPath, const std::vector<Tint>& tints) {
  guarded([&] { renderMesh(std::move(mesh), outputPath, outputPath, tints); });
}

void Render(const std::string& stlPath, const std::string& outputPath) {
  guarded([&] {
    auto tris = LoadMesh(stlPath);
    if (!tris.ok()) {
      mlog::Add(module, mlog::Level::Error, "Loading STL file for 3D preview has been failed", tris.err);
      return;
    }
    renderMesh(std::move(tris.value), outputPath, stlPath);
  });
}

bool PreviewWanted(bool generate, const std::string& type, const std::string& folder) {
#if defined(__arm__)
  // 32-bit ARM boards are too slow for it.
  (void)generate, (void)type, (void)folder;
  return false;
#else
  if (type != "stl" || !generate) return false;
  struct stat st;
  return ::lstat((folder + "/3d.png").c_str(), &st) != 0;
#endif
}

void generate3DPreview(bool generate, const std::string& type, const std::string& folder, Tris mesh,
                       const std::vector<Tint>& tints) {
  if (!PreviewWanted(generate, type, folder)) return;
  mlog::Add("Upload", mlog::Level::Notice, "Generating plate 3D preview");
  Render(std::move(mesh), folder + "/3d.png", tints);
}

}  // namespace qv::slicer::preview
