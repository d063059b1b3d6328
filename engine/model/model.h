// What happens to a mesh before it is sliced: the one reading of a model file, transforms, merging
// several meshes into one job's model, bounds. A slicing job slices a model it is handed (see
// slicer::SliceIntoPlate), so whatever is added to or changed in the model first (supports, drain
// holes, the user's placement) is what every layer, the 3D preview and the print-risk check see.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "core/error.h"
#include "format/tri/tri.h"

namespace qv::model {

// A model in millimetres: every triangle, its lowest vertex first (format::tri::LowestFirst), and its
// bounds. Read gives the bounds the readers measure (every vertex of the file, text numbers in 64-bit
// precision); every operation here that moves vertices sets them from the triangles (BoundsOf).
using Model = format::tri::Model;

// The model type a file's name gives by its extension, in any case: "stl", "obj", or "" for any other.
std::string TypeOf(const std::string& path);

// Reads a model file in one pass: `type` ("stl" or "obj") picks the reader, which gives the
// triangles and the bounds (and, for STL, decides binary or ASCII). Fails with a message naming the
// file when it cannot be read, is not a regular file, is empty, or its reader refuses it (a truncated
// or damaged binary STL file, a line that cannot be read); another type fails with "File type is not
// defined". The one reading function of the engine: jobs, the application and tools read models
// through it.
Result<Model> Read(const std::string& file, const std::string& type);

// The bounds of the triangles' vertices (fresh bounds, see base::Boundries, when there are none).
base::Boundries BoundsOf(const format::tri::Tris& tris);

// An affine map of model space, p' = M p + T (millimetres), computed in 64-bit precision and rounded
// to the model's 32-bit coordinates once.
struct Transform {
  std::array<double, 9> M{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row after row
  std::array<double, 3> T{0, 0, 0};

  static Transform Translation(double x, double y, double z);
  static Transform Scaling(double x, double y, double z);
  // A turn by `degrees` about the X, Y or Z axis through the origin, counter-clockwise looking down
  // the axis towards the origin.
  static Transform RotationX(double degrees);
  static Transform RotationY(double degrees);
  static Transform RotationZ(double degrees);

  // This map followed by `next`.
  Transform Then(const Transform& next) const;
  // The image of a point.
  format::tri::Vertex Apply(const format::tri::Vertex& p) const;
  // Whether the map mirrors (its determinant is negative).
  bool Mirrors() const;
};

// Moves every vertex by the transform. Triangles keep facing outwards (a mirroring map reverses their
// winding back) and their lowest vertex first; the bounds become those of the moved vertices. Fails,
// changing nothing, when a moved coordinate is not a finite number.
Error Apply(Model& model, const Transform& t);

// Several meshes as one job's model: their triangles one after another, in the order given, and the
// union of their bounds. Fails when they hold more than format::tri::maxTris triangles together.
Result<Model> Merge(std::vector<Model> parts);

}  // namespace qv::model
