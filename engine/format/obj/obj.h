// The OBJ slicer record and its reading half: vertex positions and faces of a Wavefront OBJ file into
// the slicer's triangle list, and the model's bounds and layer count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bounds.h"
#include "core/error.h"
#include "format/options.h"
#include "format/reader.h"
#include "format/record.h"
#include "format/tri/tri.h"

namespace qv::format::obj {

// The OBJ reader record: reads the file the options name, as a job's steps once did one after
// another (Load, Parse) and measures it (Info). Jobs read models through model::Read instead, which
// does all of it in one pass.
struct OBJ : ReaderRecord {
  using ReaderRecord::ReaderRecord;

  // Sets the pixel sizes (mm per pixel) from the resolutions (microns) and opens path for Parse.
  Error Load(const std::string& path, double xRes, double yRes);
  // Reads every vertex and face of the loaded file. A face of n vertices becomes the fan of n − 2
  // triangles (1, k, k+1); references may be relative (−1 is the last vertex read so far). Fails,
  // naming the line and the file, on a vertex with fewer than three coordinates or a coordinate that is
  // not a finite number, a face with fewer than three references, a reference that names no vertex
  // read so far, an I/O error, or a mesh of more than 4,294,967,295 triangles. A UTF-8 byte-order mark
  // before the first line is skipped. The heights do not filter.
  Error Parse(float startLevel, float endLevel);
  // Measures the file named by the options (every vertex that Parse reads): stores fresh bounds in
  // Results.Boundry and the layer count in Results.LayerCount, and returns the bounds.
  std::shared_ptr<base::Boundries> Info();
};

// Reads the whole model from `r`, opened at the start of `file` (the name is for messages): every
// triangle and the bounds of every vertex statement (as Info measures them), in one pass. Fails as
// Parse fails.
Result<tri::Model> Read(Reader& r, const std::string& file);

}  // namespace qv::format::obj
