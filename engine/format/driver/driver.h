// The mesh slicing driver shared by the STL and OBJ slicers: fixes the layer heights, reads and
// prepares the mesh, then walks up the model starting one worker per layer that cuts the layer and
// renders it into "<OutputPath>/<layer>.png".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bounds.h"
#include "core/error.h"
#include "format/options.h"
#include "format/point/point.h"
#include "format/reader.h"
#include "format/tri/tri.h"
#include "renderer/layer.h"
#include "renderer/placement.h"
#include "renderer/risk/collector.h"

namespace qv::format::driver {

// The layer workers of one slicer record and the first failure among them. Workers hold the shared
// state, so it outlives the record if it has to; the record's Job waits for its workers when it is
// destroyed, because they read the record's mesh.
class Job {
 public:
  Job() : state_(std::make_shared<State>()) {}
  ~Job() { Wait(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Blocks until every worker started by this job has finished.
  void Wait() const;
  // Forgets the failure of an earlier run (workers must be drained).
  void Reset();
  // Records a failure; the first one is kept. Safe from any thread.
  void Fail(Error e) const;
  bool Failed() const { return state_->failed.load(); }
  // The first failure recorded, or an empty error.
  Error Failure() const;

  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int64_t running = 0;  // workers started and not yet finished
    Error failure;        // first failure
    std::atomic<bool> failed{false};
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Where a model point (millimetres) lands in the layer image: (x / XPixel + XOffset, YOffset − y /
// YPixel), all in 32-bit floats.
struct Placement {
  float XPixel = 0, YPixel = 0;  // millimetres per pixel
  float XOffset = 0, YOffset = 0;
};

// Adds the pixel point of the model point (x, y) to the polygon under construction.
void savePoint(renderer::LayerDrawer& drawer, const Placement& p, float x, float y);

// Feeds one contour to the drawer: both ends of every segment in order, then CloseArea(fill). A
// contour of fewer than two segments is dropped.
void segmentDraw(renderer::LayerDrawer& drawer, const Placement& p, const point::Points& contour, bool fill);

// The placement function of a format (OffsetCalcSTL or OffsetCalcOBJ).
using OffsetFn = std::pair<float, float> (*)(const renderer::Placing&);

// What a format slicer lends the driver: its module name ("STL" or "OBJ", used for every log line
// and message), its reader steps and its placement function.
struct Format {
  const char* module = "";
  std::function<Error(const std::string& path, double xRes, double yRes)> load;
  std::function<Error(float startLevel, float endLevel)> parse;
  std::function<void()> info;  // measures the file into Options.Boundry and Options.LayerCount
  std::function<void()> fileClose;
  OffsetFn offsetCalc = nullptr;
  bool meshRead = false;  // the mesh is in the record already (MeshRecord::Take): load and parse are skipped
};

// The corrections the options ask for, built once per job: dimming, the light mask (with whether it
// is grey), the lens correction.
renderer::Corrections CorrectionsFor(const Options& o);

// How the job's layer pixels map back onto the model, once the slicer has placed it (for the print-
// risk check).
renderer::risk::Placement RiskPlacement(const Options& o);

// What the print-risk check of a job looks for and with what: the display and the profile's light
// (the level from which a pixel is material), the layer's geometry, the judging settings and the
// plate's designed support tips.
renderer::risk::CollectorOptions RiskOptionsFor(const Options& o);

// Everything the layers of a job are rendered with, built once per job from its options: the
// display, the look, the contour offset, the corrections, where statistics and files go, the risk
// check. The layers of a hollowed plate get no corrections and no risk check here: the hollowing pass
// corrects them when it rewrites them, and hands them to the check.
renderer::LayerSettings LayerSettingsFor(const Options& o);

// Sorts the mesh by lowest Z, removes duplicate triangles (logged once) and computes the placement
// offsets into the options from Options.Boundry.
Error Process(Options& o, tri::Tris& tris, uint32_t& triCount, const Format& f);

// Slices the whole file named by the options into one PNG per layer. Returns (completed, the
// options' LayerCount). completed is false when the job was killed or failed; job.Failure() then
// tells a failure (the file cannot be read, a setting is unusable, a layer could not be cut, rendered
// or saved) from a kill (no failure). Nothing is thrown.
std::pair<bool, int64_t> SliceRender(Options& o, tri::Tris& tris, uint32_t& triCount, Job& job,
                                     const Format& f);

// One layer contour kept as data: Fill is true for solid material, false for a hole.
struct Polygon {
  point::Points Pts;
  bool Fill = false;
};

// The state and the control operations that the STL and OBJ slicer records share. Each record adds
// its reader (Load, Parse, Info) and lends the driver its reader steps through format().
struct MeshRecord {
  format::Options& Options;  // the job's settings and flags; owned by the job
  Reader r;                  // read position over the file opened by Load (owns the file)
  tri::Tris Tris;            // the mesh, each triangle with its lowest vertex first
  uint32_t triCount = 0;     // number of triangles in Tris after Parse
  std::vector<Polygon> drawStore;
  Job job;  // the layer workers of SliceRender; last, so it drains them before the mesh goes

  explicit MeshRecord(format::Options& options) : Options(options) {}
  virtual ~MeshRecord() = default;
  MeshRecord(const MeshRecord&) = delete;
  MeshRecord& operator=(const MeshRecord&) = delete;

  // Slices the whole file into "<OutputPath>/<layer>.png". Returns (completed, Options.LayerCount);
  // completed is false when the job was killed or failed, and SliceError() then names the failure
  // (empty for a kill).
  std::pair<bool, int64_t> SliceRender() {
    Format f = format();
    f.meshRead = meshRead_;
    return driver::SliceRender(Options, Tris, triCount, job, f);
  }
  // Gives the record a mesh read beforehand (format::source::Read): SliceRender slices it without
  // opening the file again.
  void Take(tri::Tris mesh) {
    Tris = std::move(mesh);
    triCount = static_cast<uint32_t>(Tris.size());
    meshRead_ = true;
  }
  // Why the last SliceRender failed; empty when it completed or was killed.
  Error SliceError() const { return job.Failure(); }
  // Prepares the mesh read by the last Parse: sorted by lowest Z, duplicates removed, placement
  // offsets computed into the options.
  Error Process() { return driver::Process(Options, Tris, triCount, format()); }

  void FileClose() { r.Close(); }
  const std::string& FilePath() const { return Options.File; }
  void Pause() { Options.Pause(); }
  void Resume() { Options.Resume(); }
  void PauseEnforce() const { Options.PauseEnforce(); }
  void Kill() { Options.Kill(); }
  bool IsKilled() const { return Options.IsKilled(); }

 protected:
  // The format's module name, reader steps and placement function.
  virtual Format format() = 0;

  // The part of Info that the formats share: fresh bounds and the pixel sizes, the file named by the
  // options opened and handed to `measure`, a file that cannot be opened or read logged as
  // "<module> Problem" with the path, and the result stored (StoreMeasure). Returns Options.Boundry.
  std::shared_ptr<base::Boundries> measureFile(const char* module,
                                               const std::function<void(Reader&, base::Boundries&)>& measure);

 private:
  bool meshRead_ = false;
};

}  // namespace qv::format::driver
