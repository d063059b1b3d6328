// The slicing half of the STL record: the shared mesh slicing driver with the STL reader,
// placement and log module.
#include "format/stl/stl.h"
#include "renderer/placement.h"

namespace qv::format::stl {

driver::Format STL::format() {
  driver::Format f;
  f.module = "STL";
  f.load = [this](const std::string& path, double xRes, double yRes) { return Load(path, xRes, yRes); };
  f.parse = [this](float startLevel, float endLevel) { return Parse(startLevel, endLevel); };
  f.info = [this] { Info(); };
  f.fileClose = [this] { FileClose(); };
  f.offsetCalc = &renderer::OffsetCalcSTL;
  return f;
}

}  // namespace qv::format::stl
