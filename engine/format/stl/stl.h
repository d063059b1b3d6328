// The STL slicer record and its reading half: binary and ASCII STL files into the slicer's triangle
// list, and the model's bounds and layer count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bounds.h"
#include "core/error.h"
#include "format/options.h"
#include "format/point/point.h"
#include "format/reader.h"
#include "format/record.h"
#include "format/tri/tri.h"

namespace qv::format::stl {

// The STL reader record: reads the file the options name, as a job's steps once did one after
// another (Load, Parse) and measures it (Info). Jobs read models through model::Read instead, which
// does all of it in one pass.
struct STL : ReaderRecord {
  using ReaderRecord::ReaderRecord;

  // Sets the pixel sizes (mm per pixel) from the resolutions (microns) and opens path for Parse.
  Error Load(const std::string& path, double xRes, double yRes);
  // Reads every triangle of the loaded file, which must be at its start (a fresh Load). The heights
  // (first layer, model top) do not filter: every triangle is kept. Fails on an I/O error, an ASCII
  // vertex line outside any facet, a coordinate that is not a finite number (naming the file, and the
  // line of an ASCII file) or a mesh of more than 4,294,967,295 triangles. A binary file that
  // ends before its triangle count keeps its complete records and logs the truncation.
  Error Parse(float startLevel, float endLevel);
  // Measures the file named by the options: stores fresh bounds in Results.Boundry and the layer
  // count in Results.LayerCount, and returns the bounds. Problems are logged; the bounds then keep
  // their sentinels (an unreadable file) or the layer count is 0 (bounds that are not finite).
  std::shared_ptr<base::Boundries> Info();
};

// Reads the whole model from `r`, opened at the start of `file` (the name is for messages): the
// binary-or-ASCII verdict, every triangle and the bounds as Info measures them, in one pass. A binary
// file must hold exactly the records its header announces, all with finite coordinates; an ASCII
// file fails as Parse fails.
Result<tri::Model> Read(Reader& r, const std::string& file);

// Binary-or-ASCII decision from the start of a file; consumes its first 5 bytes. Binary when the
// file's size is exactly that of the records its header announces. Otherwise ASCII only when it starts
// with "solid" (in any case, after an optional byte-order mark and white space) and none of the 4,096
// bytes after the first five, less their first 1,000 when there are more, has its high bit set.
bool isBinary(Reader& r);

}  // namespace qv::format::stl
