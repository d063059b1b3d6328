/*
 * Turns a model file into a mesh in memory and reshapes that mesh. Read picks the STL or OBJ
 * reader for an opened file; the static makers build Transform values, Then chains them, and the
 * free function Apply carries one out on a whole model; Merge joins several models into one. No
 * state is kept between calls, and failures come back as Error values. Triangles and Bounds have
 * to change together, so code that edits Triangles itself must refresh Bounds with BoundsOf.
 */
#include "model/model.h"

#include <cctype>
#include <cmath>
#include <numbers>
#include <utility>

#include "format/obj/obj.h"
#include "format/reader.h"
#include "format/stl/stl.h"

namespace qv::model {

using format::tri::Tri;
using format::tri::Tris;
using format::tri::Vertex;

std::string TypeOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The dot is looked for after the last slash only, so "/jobs.stl/part" has no type.
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot + 1);
  // tolower is undefined for negative arguments, which a plain char can give for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "stl" || ext == "obj" ? ext : "";
}

Result<Model> Read(const std::string& file, const std::string& type) {
  // The comparison is exact: "STL" is refused here, while TypeOf gives the lower-case form.
  if (type != "stl" && type != "obj") return Error("File type is not defined: \"" + type + "\" (stl or obj)");
  format::Reader r;
  if (Error e = r.Open(file)) return Error("cannot read the model: " + e.message());
  if (r.Size() < 0) return Error("cannot read the model " + file + ": not a regular file");
  if (r.Size() == 0) return Error("the model " + file + " is empty");
  return type == "stl" ? format::stl::Read(r, file) : format::obj::Read(r, file);
}

base::Boundries BoundsOf(const Tris& tris) {
  base::Boundries b;
  for (const Tri& t : tris)
    for (const Vertex* v : {&t.V0, &t.V1, &t.V2}) b.Widen(v->X, v->Y, v->Z);
  return b;
}

Transform Transform::Translation(double x, double y, double z) {
  Transform t;
  t.T = {x, y, z};
  return t;
}

Transform Transform::Scaling(double x, double y, double z) {
  Transform t;
  t.M = {x, 0, 0, 0, y, 0, 0, 0, z};
  return t;
}

namespace {

// cos and sin of a turn, exact for whole quarter turns (a model turned by 90° keeps its coordinates).
std::pair<double, double> cosSin(double degrees) {
  const double quarters = degrees / 90;
  if (quarters == std::floor(quarters)) {
    // The inner fmod keeps the sign of its argument, so 4 is added and the remainder taken again
    // to land in 0 to 3. For -90 degrees, quarters is -1, which becomes 3: cosine 0, sine -1.
    switch (static_cast<int64_t>(std::fmod(std::fmod(quarters, 4) + 4, 4))) {
      case 0:
        return {1, 0};
      case 1:
        return {0, 1};
      case 2:
        return {-1, 0};
      default:
        return {0, -1};
    }
  }
  const double a = degrees * std::numbers::pi / 180;
  return {std::cos(a), std::sin(a)};
}

}  // namespace

Transform Transform::RotationX(double degrees) {
  const auto [c, s] = cosSin(degrees);
  Transform t;
  t.M = {1, 0, 0, 0, c, -s, 0, s, c};
  return t;
}

Transform Transform::RotationY(double degrees) {
  const auto [c, s] = cosSin(degrees);
  Transform t;
  t.M = {c, 0, s, 0, 1, 0, -s, 0, c};
  return t;
}

Transform Transform::RotationZ(double degrees) {
  const auto [c, s] = cosSin(degrees);
  Transform t;
  t.M = {c, -s, 0, s, c, 0, 0, 0, 1};
  return t;
}

Transform Transform::Then(const Transform& n) const {
  // n(this(p)) = n.M (M p + T) + n.T
  Transform out;
  // The matrix of n stands on the left, so this map acts first: Scaling(2, 2,
  // 2).Then(Translation(5, 0, 0)) sends x = 1 to 7, the opposite order sends it to 12.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += n.M[3 * r + k] * M[3 * k + c];
      out.M[3 * r + c] = v;
    }
    double v = n.T[r];
    for (int k = 0; k < 3; ++k) v += n.M[3 * r + k] * T[k];
    out.T[r] = v;
  }
  return out;
}

Vertex Transform::Apply(const Vertex& p) const {
  const double x = p.X, y = p.Y, z = p.Z;
  return {static_cast<float>(M[0] * x + M[1] * y + M[2] * z + T[0]),
          static_cast<float>(M[3] * x + M[4] * y + M[5] * z + T[1]),
          static_cast<float>(M[6] * x + M[7] * y + M[8] * z + T[2])};
}

bool Transform::Mirrors() const {
  // Expanded along the first row. Scaling(-1, 1, 1) gives -1 and mirrors; two negative factors
  // give +1, a half turn. A flattening map has determinant 0 and counts as not mirroring.
  const double det = M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) +
                     M[2] * (M[3] * M[7] - M[4] * M[6]);
  return det < 0;
}

Error Apply(Model& model, const Transform& t) {
  const bool mirrors = t.Mirrors();
  // The moved triangles are gathered apart, so a failure halfway leaves the model as it was; both
  // lists are in memory until the end.
  Tris moved;
  moved.reserve(model.Triangles.size());
  for (size_t i = 0; i < model.Triangles.size(); ++i) {
    const Tri& s = model.Triangles[i];
    const Vertex a = t.Apply(s.V0), b = t.Apply(s.V1), c = t.Apply(s.V2);
    if (a.IsDegenerate() || b.IsDegenerate() || c.IsDegenerate())
      return Error("the transform moves triangle " + std::to_string(i + 1) +
                   " to coordinates that are not finite numbers");
    // A mirror image turns the facet inside out: swapping two corners turns it back.
    moved.push_back(mirrors ? format::tri::LowestFirst(a, c, b) : format::tri::LowestFirst(a, b, c));
  }
  model.Triangles = std::move(moved);
  model.Bounds = BoundsOf(model.Triangles);
  return Error();
}

Result<Model> Merge(std::vector<Model> parts) {
  uint64_t total = 0;
  for (const Model& p : parts) total += p.Triangles.size();
  // Checked on the sum before anything is copied, and for a single part too.
  if (total > format::tri::maxTris)
    return Error("the models hold " + std::to_string(total) + " triangles together, more than " +
                 std::to_string(format::tri::maxTris));
  Model out;
  // A single part is moved out whole and keeps the bounds it came with.
  if (parts.size() == 1) return std::move(parts.front());
  out.Triangles.reserve(total);
  for (Model& p : parts) {
    out.Triangles.insert(out.Triangles.end(), p.Triangles.begin(), p.Triangles.end());
    // Swapping with an empty list releases the memory, which clear() would keep as capacity.
    Tris().swap(p.Triangles);  // each part's memory goes as soon as it is copied
    const base::Boundries& b = p.Bounds;
    // Bounds with Xmin above Xmax enclose nothing and are skipped; otherwise two opposite corners
    // are enough to take in the whole box.
    if (b.Xmin <= b.Xmax) out.Bounds.Widen(b.Xmin, b.Ymin, b.Zmin), out.Bounds.Widen(b.Xmax, b.Ymax, b.Zmax);
  }
  return out;
}

}  // namespace qv::model
