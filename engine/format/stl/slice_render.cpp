// The slicing half of the STL record: the shared mesh slicing driver with the STL reader,
// placement and log module.
#include "format/stl/stl.h"
#include "renderer/placement.h"

namespace qv::format::stl {

namespace {
driver::Format formatOf(STL& rec) {
  driver::Format f;
  f.module = "STL";
  f.load = [&rec](const std::string& path, double xRes, double yRes) { return rec.Load(path, xRes, yRes); };
  f.parse = [&rec](float startLevel, float endLevel) { return rec.Parse(startLevel, endLevel); };
  f.info = [&rec] { rec.Info(); };
  f.fileClose = [&rec] { rec.FileClose(); };
  f.offsetCalc = &renderer::OffsetCalcSTL;
  return f;
}
}  // namespace

std::pair<bool, int64_t> STL::SliceRender() {
  return driver::SliceRender(Options, Tris, triCount, job, formatOf(*this));
}

Error STL::Process() {
  return driver::Process(Options, Tris, triCount, formatOf(*this));
}

}  // namespace qv::format::stl
