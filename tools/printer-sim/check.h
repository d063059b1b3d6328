// What the printer simulator checks in a received plate archive.
#pragma once

#include <cstdint>
#include <string>

namespace qv::tools::sim {

struct PlateCheck {
  bool Valid = false;
  std::string Problem;      // why it is not valid; empty when it is
  int64_t LayersCount = 0;  // from plate.json
  int64_t Images = 0;       // layer images "<n>.png" in the archive
  bool HasInfo = false;     // info.json present
};

// Opens `archive` as a ZIP and checks that plate.json reads, that the layer images are exactly
// 1.png … <LayersCount>.png, and that each is a PNG of width × height pixels (when both are above 0).
PlateCheck CheckPlate(const std::string& archive, int64_t width, int64_t height);

}  // namespace qv::tools::sim
