/*
 * Combines plates that were sliced separately into one, where a model needing a longer cure
 * appears in more images of each layer. Cure times and layer counts are gathered from the model
 * plates, checked, then turned into groups and into exposure steps. The groups decide which models
 * each image holds; the steps, stored in the plate record, decide how long each image is exposed,
 * so both must come from the same sorted list. Layers are then merged in parallel pool tasks,
 * which share the groups, the folder map and a record of the first error.
 */
#include "slicer/advanced/advanced.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "mlog/mlog.h"
#include "output/names.h"
#include "pool/pool.h"
#include "profile/profile.h"
#include "renderer/balance/balance.h"
#include "renderer/img/img.h"
#include "renderer/png/png.h"

namespace qv::slicer::advanced {

namespace {

constexpr const char* module = "Slicer";

// A folder or a path that cannot be reached counts as absent; symbolic links are followed.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Values that differ at all stay separate cure times: 2.5 and 2.5001 give two groups and two
// steps.
bool existInSlice(double v, const std::vector<double>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

CureTimes getCureTimes(const std::vector<int64_t>& plateIDs) {
  CureTimes c;
  for (int64_t id : plateIDs) {
    plate::PlateStruct p = plate::Load(id);
    profile::Struct prof;
    // The reset discards anything a failed load may have left in prof.
    if (prof.Load(p.ProfileID)) prof = profile::Struct{};  // unknown profile: cure time 0
    c.cure[id] = prof.CureTime;
    c.layers[id] = p.LayersCount;
    const double t = prof.CureTime;
    if (!existInSlice(t, c.sorted)) c.sorted.push_back(t);
  }
  std::sort(c.sorted.begin(), c.sorted.end());
  return c;
}

// Walks the list from its end, so it relies on ascending order. With cures A=6 and B=8 and the
// list {6, 8}, c=8 gives {B} and c=6 gives {A, B}: a model is in the group of its own cure time
// and of every smaller one.
Groups groupCureTimes(const std::map<int64_t, float>& cure, const std::vector<double>& sorted) {
  Groups groups;
  double previous = 0;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    const double c = *it;
    // Since previous starts at 0, this skips a cure time of 0 as well as a repeated value.
    if (c == previous) continue;
    std::vector<int64_t> group;
    for (const auto& [id, t] : cure) {
      // Both sides are compared as 32-bit floats. A double 0.7 narrows to about 0.69999999, which
      // would not reach the double 0.7, and the model would drop out of its own group.
      if (t >= static_cast<float>(c)) group.push_back(id);
    }
    groups.push_back(std::move(group));
    previous = c;
  }
  return groups;
}

// The tallest model sets the height of the combined plate; shorter ones are simply absent from the
// layers above their own top.
int64_t findMaxLayer(const std::map<int64_t, int64_t>& layers) {
  int64_t n = 0;
  for (const auto& [id, count] : layers) n = std::max(n, count);
  return n;
}

// At each step total equals the original previous value, because the differences add up to it
// again. {2, 5, 9} becomes {2, 3, 4}: 5-2=3 brings total to 5, then 9-5=4.
std::vector<double>& diffCureTimes(std::vector<double>& sorted) {
  double total = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) sorted[i] -= total;
    total += sorted[i];
  }
  return sorted;
}

// Both checks come before the first write, so a refused merge leaves the target untouched.
Error mergeLayers(renderer::image::Image& target, const renderer::image::Image& source) {
  using renderer::image::Model;
  if (target.model != Model::RGBA || source.model != Model::RGBA) return Error("layer images must be RGBA");
  if (target.width != source.width || target.height != source.height) {
    return Error("layer images of different sizes: " + std::to_string(target.width) + " x " +
                 std::to_string(target.height) + " and " + std::to_string(source.width) + " x " +
                 std::to_string(source.height));
  }
  for (int64_t y = 0; y < target.height; ++y) {
    uint8_t* t = target.row(y);
    const uint8_t* s = source.row(y);
    for (int64_t x = 0; x < target.width * 4; x += 4) {
      // x steps over four bytes, so only red is compared, but the whole pixel is copied, alpha
      // included. On equal red the target keeps its pixel.
      if (t[x] < s[x]) std::memcpy(t + x, s + x, 4);
    }
  }
  return Error();
}

Error generateCombinedLayer(const std::string& folder, int64_t L, const Groups& groups,
                            const std::map<int64_t, std::string>& dirs) {
  // Each model's layer is read once, as runs (a layer is mostly black: its runs are a small part of
  // its pixels), however many groups hold it; a missing or unreadable one is left out.
  std::map<int64_t, std::optional<renderer::png::RunImage>> layers;
  auto layerOf = [&](int64_t id, const std::string& source) -> const renderer::png::RunImage* {
    // The empty entry is made before the file is tried, so a missing or unreadable layer is
    // remembered too and not tried again for the next group. Pointers handed out stay valid, as
    // inserting into a std::map does not move its elements.
    auto [it, fresh] = layers.try_emplace(id);
    if (fresh && fileExists(source)) {
      auto loaded = renderer::img::LoadRuns(source);
      if (loaded.ok()) it->second = std::move(loaded.value);
    }
    return it->second ? &*it->second : nullptr;
  };
  const size_t G = groups.size();
  for (size_t k = 0; k < G; ++k) {
    renderer::png::RunImage image;
    bool have = false;
    for (int64_t id : groups[k]) {
      auto dir = dirs.find(id);
      if (dir == dirs.end()) continue;
      const std::string source = output::LayerPath(dir->second, L);
      const renderer::png::RunImage* layer = layerOf(id, source);
      if (!layer) continue;
      if (!have) {
        // A copy, because merging changes image while the cached runs must stay as read for the
        // later groups.
        image = *layer;
        have = true;
      } else if (Error e = renderer::png::MergeRuns(image, *layer)) {
        return Error("layer " + std::to_string(L) + ": " + source + ": " + e.message());
      }
    }
    // Groups run from the largest cure time down, file numbers the other way. With G=3, k=0 gets
    // number 2 and k=2 gets 0, the image with every model, so number i belongs to CureTimes[i].
    const std::string out = folder + "/" + output::LayerFileName(L, static_cast<int64_t>(G - k - 1));
    // No file is written for a group without any source layer, and this is not an error.
    if (!have) {
      mlog::Add(module, mlog::Level::Warning, "All source layers not available for layer", out);
      continue;
    }
    mlog::Add(module, mlog::Level::Warning, "Advanced layer", out, "has been generated");
    if (Error e = renderer::img::SaveRunsToPngFile(out, image)) return Error(out + ": " + e.message());
  }
  return Error();
}

Error generateCombinedLayers(plate::PlateStruct& plate, const Groups& groups, int64_t n,
                             const std::atomic<bool>* stop) {
  const std::string folder = plate.Dir();
  // Each plate's folder, looked up once rather than for every layer.
  auto dirs = std::make_shared<std::map<int64_t, std::string>>();
  for (const auto& group : groups) {
    for (int64_t id : group) {
      if (!dirs->count(id)) (*dirs)[id] = plate::Load(id).Dir();
    }
  }
  // The first failure is kept and later ones are only logged. The exchange on failed picks the
  // winner, and mu guards first.
  struct Shared {
    std::mutex mu;
    Error first;
    std::atomic<bool> failed{false};
  };
  auto shared = std::make_shared<Shared>();
  auto sharedGroups = std::make_shared<const Groups>(groups);
  for (int64_t L = 1; L <= n; ++L) {
    // Stopping only prevents new layers: those already started run to their end and are still
    // waited for below.
    if (stop && stop->load()) {
      std::lock_guard lk(shared->mu);
      if (!shared->failed.exchange(true))
        shared->first = Error("combining was stopped at layer " + std::to_string(L));
      break;
    }
    auto slot = std::make_shared<renderer::balance::Slot>();  // waits for a free worker slot
    pool::Run([folder, L, sharedGroups, dirs, shared, slot]() mutable {
      Error e;
      try {
        e = generateCombinedLayer(folder, L, *sharedGroups, *dirs);
      } catch (const std::exception& ex) {
        // An exception becomes an ordinary error here, so it is recorded like the others instead
        // of leaving the task.
        e = Error("layer " + std::to_string(L) + ": " + ex.what());
      }
      if (e) {
        mlog::Add(module, mlog::Level::Error, "Advanced layer failed:", e.message());
        std::lock_guard lk(shared->mu);
        if (!shared->failed.exchange(true)) shared->first = e;
      }
      // The error must be recorded before this, since WorkerWait may return once the slots are
      // back and first is read right after it.
      slot.reset();  // the slot goes back last
    });
  }
  renderer::balance::WorkerWait();
  plate.Processed = true;
  Error updated;
  plate.Update(&updated);
  std::lock_guard lk(shared->mu);
  // A layer failure or a stop takes precedence over a failure to write the plate record.
  return shared->first ? shared->first : updated;
}

std::vector<int64_t> unitedOverHangs(const Groups& groups) {
  std::vector<int64_t> all;
  // A model is listed again in each group of a smaller cure time; seen has its plate loaded only
  // once.
  std::set<int64_t> seen;
  for (const auto& group : groups)
    for (int64_t id : group)
      if (seen.insert(id).second) {
        const std::vector<int64_t> own = plate::Load(id).OverHangs;
        all.insert(all.end(), own.begin(), own.end());
      }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {3, 7} and {7,
  // 9} give {3, 7, 9}.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

Error checkCureTimes(const CureTimes& c, const std::vector<int64_t>& plateIDs) {
  for (int64_t id : plateIDs) {
    const auto it = c.cure.find(id);
    const float t = it == c.cure.end() ? 0.f : it->second;
    // NaN fails the first test and infinity the second, so both are refused along with zero and
    // negative values.
    if (t > 0 && std::isfinite(t)) continue;
    const int64_t profileID = plate::Load(id).ProfileID;
    profile::Struct prof;
    // The profile is loaded again only to word the message: a cure time of 0 can mean an unknown
    // profile or one that really holds 0.
    const bool known = !prof.Load(profileID);
    return Error("model plate " + std::to_string(id) + " has no cure time: " +
                 (known ? "the CureTime of its profile " + std::to_string(profileID) + " is " +
                              mlog::ToText(static_cast<double>(t))
                        : "its profile " + std::to_string(profileID) + " is unknown") +
                 "; every model of an advanced plate is exposed for its own profile's CureTime");
  }
  return Error();
}

Error GenerateAdvancedPlateLocally(plate::PlateStruct& plate, const std::vector<int64_t>& plateIDs,
                                   int64_t profileID, const std::atomic<bool>* stop) {
  CureTimes c = getCureTimes(plateIDs);
  // Refused before the record is filled: nothing claims layers that no image would hold.
  if (Error e = checkCureTimes(c, plateIDs)) return e;
  // Must precede diffCureTimes, which overwrites c.sorted with steps. For cures A=6 and B=8 the
  // groups are {B} and {A, B} and CureTimes becomes {6, 2}: A is exposed for 6, B for 6+2=8.
  const Groups groups = groupCureTimes(c.cure, c.sorted);
  const int64_t n = findMaxLayer(c.layers);
  plate.LayersCount = n;
  plate.Path = "Advanced Plate " + std::to_string(n);
  plate.ProfileID = profileID;
  plate.CureTimes = diffCureTimes(c.sorted);
  plate.OverHangs = unitedOverHangs(groups);
  plate.Risky = !plate.OverHangs.empty();
  plate.Update();
  mlog::Add(module, mlog::Level::Warning, "Start generating advanced plate", groups);
  return generateCombinedLayers(plate, groups, n, stop);
}

}  // namespace qv::slicer::advanced
