// Advanced plates: several models, each already sliced into a plate of its own with its own resin
// profile, combined layer by layer into one plate by cure time. For every layer the plate gets one
// image per distinct cure time, each holding the models whose cure time is at least that value, and
// its CureTimes become the steps between successive cure times.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "plate/plate.h"
#include "renderer/image/image.h"

namespace qv::slicer::advanced {

// Plate identifiers, one list per distinct cure time, from the largest cure time to the smallest.
using Groups = std::vector<std::vector<int64_t>>;

// Combines the model plates `plateIDs` (loadable from the process-wide plate list, each with the
// ProfileID whose CureTime applies) into `plate`, whose folder Dir() receives, for each layer L up to
// the greatest layer count, "L.png" (every model), "L-1.png" (models of the second-smallest cure time
// and up), … Sets LayersCount, Path ("Advanced Plate <n>"), ProfileID, CureTimes, OverHangs and Risky
// (the union of the models' islands) and Processed, and
// writes plate.json. Returns when every image is written; fails when a layer image could not be
// combined (source images of different sizes) or written, or when `stop` was set (no further layer
// is started; the plate is then incomplete). A model without a cure time (its profile's CureTime 0,
// negative or unknown) is in no image while its step would still count in CureTimes, so the plate
// would claim layers it does not hold or expose a model for nothing: such plates are refused
// (checkCureTimes) before the record is filled or anything is written.
Error GenerateAdvancedPlateLocally(plate::PlateStruct& plate, const std::vector<int64_t>& plateIDs,
                                   int64_t profileID, const std::atomic<bool>* stop = nullptr);

// ---- the steps, in the order GenerateAdvancedPlateLocally runs them ----------------------------

struct CureTimes {
  std::map<int64_t, float> cure;      // plate → cure time in seconds (0 when its profile is unknown)
  std::map<int64_t, int64_t> layers;  // plate → layer count
  std::vector<double> sorted;         // the distinct cure times, ascending
};
CureTimes getCureTimes(const std::vector<int64_t>& plateIDs);

// Fails, naming the model plate and its profile, when a model's cure time is not a positive number.
Error checkCureTimes(const CureTimes& c, const std::vector<int64_t>& plateIDs);

// One group per distinct cure time c (largest first) of the plates whose cure time, as a 32-bit
// float, is at least c. A cure time of 0 makes no group.
Groups groupCureTimes(const std::map<int64_t, float>& cure, const std::vector<double>& sorted);

// The greatest layer count; 0 for none.
int64_t findMaxLayer(const std::map<int64_t, int64_t>& layers);

// The layers where an island starts in any model that the groups expose, sorted, each once: the
// models are sliced at the plate's layers, so layer L of each is layer L of the plate.
std::vector<int64_t> unitedOverHangs(const Groups& groups);

// Keeps the first value and turns every later one into its step from the one before; in place.
std::vector<double>& diffCureTimes(std::vector<double>& sorted);

// Writes every layer 1 … n on the worker balance, waits for all, then marks the plate Processed and
// updates it. Fails when any layer failed (all layers are still attempted), or when `stop` was set
// (checked before each layer is started).
Error generateCombinedLayers(plate::PlateStruct& plate, const Groups& groups, int64_t n,
                             const std::atomic<bool>* stop = nullptr);

// The images of layer L into `folder`, one per group; `dirs` names each plate's folder. Each model's
// layer is read once as runs of equal pixels and merged run by run (see png::RunImage): the same
// pixels as decoding, merging and encoding whole images, in a small part of the time.
Error generateCombinedLayer(const std::string& folder, int64_t L, const Groups& groups,
                            const std::map<int64_t, std::string>& dirs);

// Copies every pixel of `source` whose red byte is above the target's into `target` (the brighter
// pixel wins). Both must be RGBA images of the same size.
Error mergeLayers(renderer::image::Image& target, const renderer::image::Image& source);

// Whether `v` is in `list`, by exact comparison.
bool existInSlice(double v, const std::vector<double>& list);

}  // namespace qv::slicer::advanced
