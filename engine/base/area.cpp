/*
 * Creates a plate's area record with its layer entries allocated up front.
 */
#include "base/area.h"

#include <utility>

namespace qv::base {

AreaStruct NewArea(int64_t plateID, int64_t layerCount, std::string path) {
  AreaStruct a;
  a.PlateID = plateID;
  // A negative count would wrap to a huge size_t, so it gives no entries.
  a.Layers.resize(layerCount > 0 ? static_cast<size_t>(layerCount) : 0);
  a.path = std::move(path);
  return a;
}

}  // namespace qv::base
