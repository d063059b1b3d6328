// The source look-up: measures a model file (bounds and layer count) with the reader that the
// extension of a given name selects, before a job decides how to slice it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/bounds.h"

namespace qv::format::source {

// Measures `file` for layers of `depth` microns. The extension of `path` (from the last dot of its
// last element, any case) picks the reader: ".stl" or ".obj". Another extension logs "Extention could
// not detected." (module "Slicer", Error) and gives (0, none). A file that cannot be read gives its
// reader's result: bounds that keep their sentinels and 0 layers.
std::pair<int64_t, std::shared_ptr<base::Boundries>> Info(const std::string& file, const std::string& path,
                                                          double depth);

}  // namespace qv::format::source
