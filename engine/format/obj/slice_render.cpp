// The slicing half of the OBJ record: the shared mesh slicing driver with the OBJ reader,
// placement and log module.
#include "format/obj/obj.h"
#include "renderer/placement.h"

namespace qv::format::obj {

namespace {
driver::Format formatOf(OBJ& rec) {
  driver::Format f;
  f.module = "OBJ";
  f.load = [&rec](const std::string& path, double xRes, double yRes) { return rec.Load(path, xRes, yRes); };
  f.parse = [&rec](float startLevel, float endLevel) { return rec.Parse(startLevel, endLevel); };
  f.info = [&rec] { rec.Info(); };
  f.fileClose = [&rec] { rec.FileClose(); };
  f.offsetCalc = &renderer::OffsetCalcOBJ;
  return f;
}
}  // namespace

std::pair<bool, int64_t> OBJ::SliceRender() {
  return driver::SliceRender(Options, Tris, triCount, job, formatOf(*this));
}

Error OBJ::Process() {
  return driver::Process(Options, Tris, triCount, formatOf(*this));
}

}  // namespace qv::format::obj
