// The plate record: one printable job, kept as a folder of numbered layer images with "plate.json"
// (the record) and "info.json" (per-layer area statistics) beside them, and the process-wide plate
// list that the advanced slice fills.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/area.h"
#include "base/bounds.h"
#include "core/error.h"
#include "plate/time.h"
#include "setting/record.h"

namespace qv::plate {

// One cover rectangle of BlackoutData, in pixels.
struct Rectangle {
  uint64_t X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;

  friend bool operator==(const Rectangle&, const Rectangle&) = default;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("x1", &Rectangle::X1), setting::Field("x2", &Rectangle::X2),
                      setting::Field("y1", &Rectangle::Y1), setting::Field("y2", &Rectangle::Y2)};
  }
};

// The model's bounds (Xmin … Zmax, millimetres) are the shared bounds record, written at the top
// level of the plate's JSON. A plate that was never sliced carries zero bounds.
struct PlateStruct : base::Boundries {
  int64_t PlateID = 0;  // unique in the list; transient plates keep 0
  int64_t ProfileID = 0;
  Time CreatedDate;                   // zero date (year 1) when never given one
  std::string StopLayers;             // carried
  std::string Path;                   // display name
  int64_t LowQualityLayerNumber = 0;  // carried
  uint8_t AutoCenter = 0;
  uint64_t Updated = 0;                 // Unix seconds of the last update
  int64_t PrintTime = 0;                // measured duration of the last print
  int64_t PrintEst = 0;                 // estimated print duration, same unit
  uint8_t ImageRotate = 0;              // 0: the profile's rotation; n > 0: rotation n - 1
  float MaskEffect = 0;                 // exactly 100: no mask
  double XRes = 0, YRes = 0, ZRes = 0;  // the plate's own resolutions in microns; 0: the profile's
  std::vector<double> CureTimes;
  std::vector<int64_t> OverHangs;       // carried
  std::vector<float> DynamicThickness;  // carried
  float Offset = 0;                     // Z offset in millimetres
  bool Risky = false;
  bool Corrupted = false;                  // carried
  float TotalSolidArea = 0;                // resin volume in millilitres
  std::vector<base::LayerInfo> FillAreas;  // kept in info.json, not in plate.json
  std::string BlackoutData;                // JSON list of {"x1","x2","y1","y2"}
  int64_t LayersCount = 0;
  std::vector<Rectangle> Rectangles;  // BlackoutData decoded; not in JSON
  bool Processed = false;
  std::string CustomDir;  // folder when not the standard one; not in JSON

  PlateStruct() : base::Boundries{0, 0, 0, 0, 0, 0} {}

  // CustomDir when set, else "public/plates/<PlateID>".
  std::string Dir() const;

  // Persists the record: a plate in the list gets a new Updated time and estimate, replaces its
  // entry and the list is saved; every plate's plate.json is written (a failed write is logged and,
  // when err is given, stored there). True when it was in the list.
  bool Update(Error* err = nullptr);

  // TotalSolidArea = depth (microns) × sum of the layers' areas (mm²) / 1000000, in millilitres;
  // then Update(). Returns the failure to write plate.json.
  Error UpdateFillAreas(float depth);
  // UpdateFillAreas(depth), then FillAreas to Dir()/info.json. Returns the first failed write.
  Error SaveInfoJSON(float depth);
  // Reads Dir()/info.json into FillAreas; a missing or bad file leaves FillAreas unchanged.
  void LoadFillAreas();

  // Extrapolates PrintEst from the printed plates of the same profile (left unchanged when two
  // different layer counts are not known).
  void TimeEstimate();

  static constexpr auto Fields() {
    using P = PlateStruct;
    using setting::Field;
    return std::tuple{
        Field("PlateID", &P::PlateID),
        Field("ProfileID", &P::ProfileID),
        Field("CreatedDate", &P::CreatedDate),
        Field("StopLayers", &P::StopLayers),
        Field("Path", &P::Path),
        Field("LowQualityLayerNumber", &P::LowQualityLayerNumber),
        Field("AutoCenter", &P::AutoCenter),
        Field("Updated", &P::Updated),
        Field("PrintTime", &P::PrintTime),
        Field("PrintEst", &P::PrintEst),
        Field("ImageRotate", &P::ImageRotate),
        Field("MaskEffect", &P::MaskEffect),
        Field("XRes", &P::XRes),
        Field("YRes", &P::YRes),
        Field("ZRes", &P::ZRes),
        Field("CureTimes", &P::CureTimes),
        Field("OverHangs", &P::OverHangs),
        Field("DynamicThickness", &P::DynamicThickness),
        Field("Offset", &P::Offset),
        Field("Risky", &P::Risky),
        Field("Corrupted", &P::Corrupted),
        Field("TotalSolidArea", &P::TotalSolidArea),
        Field("BlackoutData", &P::BlackoutData),
        Field("LayersCount", &P::LayersCount),
        Field("Processed", &P::Processed),
        Field("Xmin", &P::Xmin),
        Field("Xmax", &P::Xmax),
        Field("Ymin", &P::Ymin),
        Field("Ymax", &P::Ymax),
        Field("Zmin", &P::Zmin),
        Field("Zmax", &P::Zmax),
    };
  }
};

// The plate list, newest (highest PlateID) first once sorted, and the JSON file it is saved to.
struct PlatesStruct {
  std::vector<PlateStruct> List;
  std::string Path = "db/plates.json";

  size_t Len() const { return List.size(); }
  bool Less(size_t i, size_t j) const { return List[i].PlateID > List[j].PlateID; }
  void Swap(size_t i, size_t j) { std::swap(List[i], List[j]); }

  // Sorts the list under the write lock of PlatesLock, then writes it to Path under the read lock.
  void Save();
};

// The process-wide plate list and its lock. Update, Load and TimeEstimate read the list without
// the lock: they run inside the one slicing request at a time.
extern PlatesStruct Plates;
extern std::shared_mutex PlatesLock;

// A copy of the last list entry with this identifier (a zero record if none), with its fill areas
// read from info.json and its BlackoutData decoded into Rectangles.
PlateStruct Load(int64_t plateID);

// Whether "public/plates/<plateID>/plate.<ext>" exists.
bool SourceExist(const std::string& ext, int64_t plateID);

// JSON helpers that keep the record's codec in one translation unit.
Error Decode(std::string_view json, PlateStruct& out);
Result<std::string> Encode(const PlateStruct& p);

}  // namespace qv::plate
