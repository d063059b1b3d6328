#include "plate/plate.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "setting/setting.h"

namespace qv::plate {

PlatesStruct Plates;
std::shared_mutex PlatesLock;

std::string PlateStruct::Dir() const {
  if (!CustomDir.empty()) return CustomDir;
  return "public/plates/" + std::to_string(PlateID);
}

bool PlateStruct::Update(Error* err) {
  PlateStruct* entry = nullptr;
  for (auto& p : Plates.List) {
    if (p.PlateID == PlateID) entry = &p;  // the last one, the entry Load finds
  }
  Error e;
  if (entry == nullptr) {
    e = setting::Save(Dir() + "/plate.json", *this);
    if (err) *err = e;
    return false;
  }
  Updated = static_cast<uint64_t>(Time::Now().Unix);
  TimeEstimate();
  // The record may itself live in the list, which Save re-orders: write from a copy.
  PlateStruct snapshot = *this;
  *entry = snapshot;
  Plates.Save();
  e = setting::Save(snapshot.Dir() + "/plate.json", snapshot);
  if (err) *err = e;
  return true;
}

Error PlateStruct::UpdateFillAreas(float depth) {
  float sum = 0;
  for (const auto& layer : FillAreas) sum += layer.TotalSolidArea;
  // mm² × microns / 1000000 = millilitres
  TotalSolidArea = depth * (sum / 1000000);
  Error e;
  Update(&e);
  return e;
}

Error PlateStruct::SaveInfoJSON(float depth) {
  Error plateFile = UpdateFillAreas(depth);
  Error infoFile = setting::Save(Dir() + "/info.json", FillAreas);
  return plateFile ? plateFile : infoFile;
}

void PlateStruct::LoadFillAreas() {
  std::vector<base::LayerInfo> layers;
  if (setting::Load(Dir() + "/info.json", layers)) return;
  FillAreas = std::move(layers);
}

void PlateStruct::TimeEstimate() {
  int64_t aLayers = 0, aTime = 0, bLayers = 0, bTime = 0;
  for (const auto& p : Plates.List) {
    if (p.ProfileID != ProfileID || p.PrintTime <= 0) continue;
    if (aLayers == 0) {  // a plate of 0 layers cannot be the first reference
      aLayers = p.LayersCount;
      aTime = p.PrintTime;
      continue;
    }
    if (p.LayersCount != aLayers) {
      bLayers = p.LayersCount;
      bTime = p.PrintTime;
      break;
    }
  }
  if (bLayers == 0) return;
  // Per-layer time, truncated toward zero; the products wrap like the printer's own arithmetic
  // instead of overflowing on absurd values.
  const int64_t perLayer = (bTime - aTime) / (bLayers - aLayers);
  const uint64_t extra =
      static_cast<uint64_t>(perLayer) * (static_cast<uint64_t>(LayersCount) - static_cast<uint64_t>(aLayers));
  PrintEst = static_cast<int64_t>(static_cast<uint64_t>(aTime) + extra);
}

void PlatesStruct::Save() {
  {
    std::unique_lock lock(PlatesLock);
    std::stable_sort(List.begin(), List.end(),
                     [](const PlateStruct& a, const PlateStruct& b) { return a.PlateID > b.PlateID; });
  }
  std::shared_lock lock(PlatesLock);
  // The list is a convenience copy beside each plate's own plate.json: a failed write is logged by
  // Save and changes nothing else.
  (void)setting::Save(Path, List);
}

PlateStruct Load(int64_t plateID) {
  PlateStruct plate;
  for (const auto& p : Plates.List) {
    if (p.PlateID == plateID) plate = p;
  }
  plate.LoadFillAreas();
  if (!plate.BlackoutData.empty()) {
    std::vector<Rectangle> rects;
    if (!setting::FromJSON(plate.BlackoutData, rects)) plate.Rectangles = std::move(rects);
  }
  return plate;
}

bool SourceExist(const std::string& ext, int64_t plateID) {
  struct stat st;
  const std::string path = "public/plates/" + std::to_string(plateID) + "/plate." + ext;
  return ::stat(path.c_str(), &st) == 0;
}

Error Decode(std::string_view json, PlateStruct& out) {
  return setting::FromJSON(json, out);
}

Result<std::string> Encode(const PlateStruct& p) {
  return setting::ToJSON(p, "\t");
}

}  // namespace qv::plate
