// The source look-up: measures a model file (bounds and layer count) with the reader that the
// extension of a given name selects, before a job decides how to slice it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/bounds.h"
#include "core/error.h"
#include "format/tri/tri.h"

namespace qv::format::source {

// Measures `file` for layers of `depth` microns. The extension of `path` (from the last dot of its
// last element, any case) picks the reader: ".stl" or ".obj". Another extension logs "Extention could
// not detected." (module "Slicer", Error) and gives (0, none). A file that cannot be read gives its
// reader's result: bounds that keep their sentinels and 0 layers.
std::pair<int64_t, std::shared_ptr<base::Boundries>> Info(const std::string& file, const std::string& path,
                                                          double depth);

// Reads the model of a slicing job in one pass over the file: `type` ("stl" or "obj") picks the
// reader, which gives the triangles and the bounds (and, for STL, decides binary or ASCII). Fails with
// a message naming the file when it cannot be read, is not a regular file, is empty, or its reader
// refuses it (a truncated or damaged binary STL file, a line that cannot be read); another type
// fails with "File type is not defined".
Result<tri::Model> Read(const std::string& file, const std::string& type);

}  // namespace qv::format::source
