// The slicing half of the OBJ record: the shared mesh slicing driver with the OBJ reader,
// placement and log module.
#include "format/obj/obj.h"
#include "renderer/placement.h"

namespace qv::format::obj {

driver::Format OBJ::format() {
  driver::Format f;
  f.module = "OBJ";
  f.load = [this](const std::string& path, double xRes, double yRes) { return Load(path, xRes, yRes); };
  f.parse = [this](float startLevel, float endLevel) { return Parse(startLevel, endLevel); };
  f.info = [this] { Info(); };
  f.fileClose = [this] { FileClose(); };
  f.offsetCalc = &renderer::OffsetCalcOBJ;
  return f;
}

}  // namespace qv::format::obj
