// The slicing options of one job, in three records: what the job is asked (Options: the model, how to
// place, render and correct its layers; built by slicer::Options from the printer, the plate and the
// profile), how a running job is stopped and paused (Control), and what slicing a model finds out
// (Results: its bounds, layer count, pixel sizes and placement).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/color.h"

namespace qv::format {

// The memory a job's layer frames and the pools kept for them may hold at once by default: bytes.
inline constexpr int64_t DefaultFrameBudget = int64_t{64} << 20;

// How the engine runs a job, none of which changes a layer file: whether layers take the shortcuts
// that save memory and time (one byte per pixel, a known background, kept canvases) and may be held
// as the window they draw in, how many layer workers run at once, and the memory their frames may
// hold (renderer/budget.h: frames wait for room, and large ones are drawn in bands of rows). Tests
// and benchmarks switch them; a job carries its own.
struct Tuning {
  bool LayerShortcuts = true;
  bool LayerWindows = true;
  int64_t Workers = 0;      // layer workers at once; 0: one per processor the job may run on
  int64_t FrameBudget = 0;  // bytes; 0: DefaultFrameBudget; below 0: no bound
  int64_t BandBytes = 0;    // the most bytes of a band of rows; 0: the engine's own size
};

// Where a support tip of the plate's own supports touches the model: model millimetres (x, y and the
// height of the contact) and the radius of the contact.
struct SupportTip {
  double X = 0, Y = 0, Z = 0;
  double Radius = 0.2;
};

// What a job is asked. Units: microns for resolutions and layer height, millimetres for model
// coordinates, pixels for image sizes. A job reads it and never changes it.
struct Options {
  std::string File;                 // the model's file (read when the job is not handed the model)
  std::string Type;                 // "stl" or "obj"
  double XRes = 0, YRes = 0;        // pixel pitch in microns
  int64_t PWidth = 0, PHeight = 0;  // layer image size in pixels
  bool AntiAlias = false;
  uint8_t AutoCenter = 0;
  uint8_t ImageRotate = 0;
  uint8_t ImageMirror = 0;
  base::RGBA FillColor;
  base::RGBA BlankColor;
  int64_t StartLayer = 0;       // layers numbered below this are not rendered (numbers start at 1)
  double Thickness = 0;         // layer height in microns
  float ZOffset = 0;            // millimetres added to the model's lowest Z before layering
  float Offset = 0;             // contour offset (mm) for ordinary layers
  float SupportOffset = 0;      // contour offset (mm) for support layers
  int64_t SupportLayerNum = 0;  // layers up to and including this number are support layers
  bool SliceFromZero = false;
  bool PreviewGenerate = false;
  double BarrelFactor = 0;  // the lens correction (Calc of renderer/distortion)
  int64_t BarrelX = 0, BarrelY = 0;
  int64_t PlateID = 0;
  std::vector<uint8_t> Mask;  // the light mask's RGBA bytes; empty: none
  uint8_t Dimming = 0;
  int64_t Wall = 0;
  uint8_t DimAmount = 0;
  uint64_t DimSkip = 0;
  uint8_t Hatching = 0;
  int64_t HatchingGap = 0, HatchingWall = 0, HatchingOuterWall = 0, HatchingTopCap = 0, HatchingBottomCap = 0;
  bool Debug = false;
  // The print-risk check: on unless asked off. Unsupported regions smaller than SpeckPixels pixels
  // are specks rather than islands.
  bool RiskCheck = true;
  int64_t SpeckPixels = 4;
  // How the check judges what holds a region and what drains a cup: new material may reach a layer
  // height × tan(OverhangAngle) past the layer below (degrees from the vertical); a region resting
  // on less than HeldShare percent of its area is weakly held; one with OverhangArea mm² or more
  // past that band is an overhang; an opening drains a film-side suction cup from DrainSize mm on.
  double OverhangAngle = 75;
  double HeldShare = 25;
  double OverhangArea = 1;
  double DrainSize = 1;
  // The plate's own support tips (set with the automatic supports): the regions they hold are held
  // by design, neither weakly held nor overhangs.
  std::vector<SupportTip> SupportTips;
  Tuning Engine;  // how the engine runs this job
};

// How a running job is stopped and paused: flags set by the monitor, the agent or a command and
// polled by the layer loop. One record per job, owned by whoever stops it; KillKey is never cleared.
struct Control {
  std::atomic<bool> Running{false};  // true while a slicer's SliceRender runs
  std::atomic<bool> KillKey{false};  // stop request; never cleared
  std::atomic<int8_t> PauseKey{0};   // 1 = paused, 0 = running

  Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void Pause() { PauseKey = 1; }
  void Resume() { PauseKey = 0; }
  // Blocks while PauseKey is 1, testing every 200 ms. Only the value 1 pauses.
  void PauseEnforce() const;
  // Requests a stop and waits (polling every 200 ms) until the running slicer has left SliceRender.
  void Kill();
  bool IsKilled() const { return KillKey; }
};

// What slicing a model finds out (written by the readers' Info and by the slicer).
struct Results {
  std::shared_ptr<base::Boundries> Boundry;  // the model's bounds (mm), lowered as the layers are cut
  int64_t LayerCount = 0;                    // the layers cut
  double XPixelSize = 0, YPixelSize = 0;     // millimetres per pixel
  float XOffset = 0, YOffset = 0;            // placement offsets in pixels
};

// Size in bytes of the file at path; 0 when it cannot be opened or measured.
int64_t FileSize(const std::string& path);

}  // namespace qv::format
