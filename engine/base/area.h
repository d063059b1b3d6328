// Per-layer area statistics of one plate. The rasterizer fills one entry per layer it renders; at the
// end of a job the entries become the plate's fill areas and are saved as its "info.json".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/fields.h"

namespace qv::base {

// Statistics of one layer. Areas are in square millimetres, the bounding box in pixels (before
// rotation and mirroring). In "info.json" each entry is an object with exactly these keys.
struct LayerInfo {
  float TotalSolidArea = 0;  // solids minus holes
  float LargestArea = 0;     // largest solid polygon
  float SmallestArea = 0;    // smallest solid polygon, 0 if none
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int64_t AreaCount = 0;  // number of solid polygons counted

  friend bool operator==(const LayerInfo&, const LayerInfo&) = default;

  static constexpr auto Fields() {
    return std::tuple{Field("TotalSolidArea", &LayerInfo::TotalSolidArea),
                      Field("LargestArea", &LayerInfo::LargestArea),
                      Field("SmallestArea", &LayerInfo::SmallestArea),
                      Field("MinX", &LayerInfo::MinX),
                      Field("MinY", &LayerInfo::MinY),
                      Field("MaxX", &LayerInfo::MaxX),
                      Field("MaxY", &LayerInfo::MaxY),
                      Field("AreaCount", &LayerInfo::AreaCount)};
  }
};

// The statistics of one slicing job: entry n - 1 belongs to layer n. Each entry is written by the one
// task that renders that layer, without a lock; the record is read only after all workers are done.
struct AreaStruct {
  int64_t PlateID = 0;
  std::vector<LayerInfo> Layers;
  std::string path;   // the plate's output folder (not part of the JSON form)
  bool Kill = false;  // set by the monitor when the job was killed

  static constexpr auto Fields() {
    return std::tuple{Field("PlateID", &AreaStruct::PlateID), Field("Layers", &AreaStruct::Layers),
                      Field("Kill", &AreaStruct::Kill)};
  }
};

// A record for plate `plateID` with `layerCount` all-zero entries, writing into folder `path`.
AreaStruct NewArea(int64_t plateID, int64_t layerCount, std::string path);

}  // namespace qv::base
