// The slicing options of one job: what to slice, how to place and render it, and the control flags
// that the slicing monitor uses to pause and stop a running slicer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/area.h"
#include "base/bounds.h"
#include "base/color.h"

namespace qv::compress {
class Spool;
}
namespace qv::output {
class Output;
}
namespace qv::renderer::risk {
class Collector;
}

namespace qv::format {

// How the engine runs a job, none of which changes a layer file: whether layers take the shortcuts
// that save memory and time (one byte per pixel, a known background, kept canvases) and may be held
// as the window they draw in, and how many layer workers run at once. Tests and benchmarks switch
// them; a job carries its own.
struct Tuning {
  bool LayerShortcuts = true;
  bool LayerWindows = true;
  int64_t Workers = 0;  // layer workers at once; 0: one per processor core
};

// One record per job, owned by the job and referenced (never copied) by the slicer and the renderers.
// Units: microns for resolutions and layer height, millimetres for model coordinates, pixels for
// image sizes and placement offsets. Fields the builder does not set stay zero.
struct Options {
  std::string File;                 // path of the source file to slice
  std::string Type;                 // "stl" or "obj"
  std::string URL;                  // carried only
  std::string OutputPath;           // folder receiving "<layer>.png"
  double XRes = 0, YRes = 0;        // pixel pitch in microns
  int64_t PWidth = 0, PHeight = 0;  // layer image size in pixels
  float ScaleFactor = 0;            // carried only
  bool AntiAlias = false;
  uint8_t AutoCenter = 0;
  uint8_t ImageRotate = 0;
  uint8_t ImageMirror = 0;
  base::RGBA FillColor;
  base::RGBA BlankColor;
  int64_t StartLayer = 0;                 // layers numbered below this are not rendered (numbers start at 1)
  int64_t SplitProcessing = 0;            // carried; always 0 here
  int64_t FileSize = 0;                   // source size in whole MiB
  double Thickness = 0;                   // layer height in microns
  float XOffset = 0, YOffset = 0;         // placement offsets in pixels, written by the slicer
  float ZOffset = 0;                      // millimetres added to the model's lowest Z before layering
  double XPixelSize = 0, YPixelSize = 0;  // millimetres per pixel, written by the slicer
  float Offset = 0;                       // contour offset (mm) for ordinary layers
  float SupportOffset = 0;                // contour offset (mm) for support layers
  bool SliceFromZero = false;
  bool PreviewGenerate = false;
  double BarrelFactor = 0;
  int64_t BarrelX = 0, BarrelY = 0;
  int64_t PlateID = 0;
  int64_t LayerCount = 0;  // computed by the slicer from the bounds
  std::vector<uint8_t> Mask;
  bool IgnoreMask = false;
  uint8_t Dimming = 0;
  int64_t Wall = 0;
  uint8_t DimAmount = 0;
  uint64_t DimSkip = 0;
  uint8_t Hatching = 0;
  int64_t HatchingGap = 0, HatchingWall = 0, HatchingOuterWall = 0, HatchingTopCap = 0, HatchingBottomCap = 0;
  std::atomic<bool> Running{false};  // true while a slicer's SliceRender runs
  std::atomic<bool> KillKey{false};  // stop request; never cleared
  std::atomic<int8_t> PauseKey{0};   // 1 = paused, 0 = running
  bool Debug = false;
  int64_t SupportLayerNum = 0;               // layers up to and including this number are support layers
  std::shared_ptr<base::Boundries> Boundry;  // model bounds (mm), shared with the plate record
  base::AreaStruct* Area = nullptr;          // per-layer statistics; not owned
  compress::Spool* Spool = nullptr;  // takes each layer file as it is written, for the archive; not owned
  // Where the finished layers and the plate's records go (not owned). None: the job writes the plate
  // folder (output::PlateFolder on OutputPath, with Spool).
  output::Output* Output = nullptr;
  // The print-risk check: every finished layer goes to the collector (not owned; none: no check).
  // The job makes one unless RiskCheck is off. Unsupported regions smaller than SpeckPixels pixels
  // are specks rather than islands.
  renderer::risk::Collector* Risk = nullptr;
  bool RiskCheck = true;
  int64_t SpeckPixels = 4;
  Tuning Engine;  // how the engine runs this job

  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  void Pause() { PauseKey = 1; }
  void Resume() { PauseKey = 0; }
  // Blocks while PauseKey is 1, testing every 200 ms. Only the value 1 pauses.
  void PauseEnforce() const;
  // Requests a stop and waits (polling every 200 ms) until the running slicer has left SliceRender.
  void Kill();
  bool IsKilled() const { return KillKey; }
};

// Size in bytes of the file at path; 0 when it cannot be opened or measured.
int64_t FileSize(const std::string& path);

}  // namespace qv::format
