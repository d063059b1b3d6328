// The layer loop of a slicing job (the SliceRender step): fixes the height of every layer, prepares
// the model's mesh, then walks up the model handing one layer at a time to a crew of layer workers
// that cut the layer (format::slice) and take it through the layer pipeline (renderer/pipeline.h)
// into the job's output.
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

#include "base/area.h"
#include "core/error.h"
#include "format/options.h"
#include "format/point/point.h"
#include "format/tri/tri.h"
#include "model/model.h"
#include "renderer/layer.h"

namespace qv::compress {
class Spool;
}
namespace qv::output {
class Output;
}
namespace qv::renderer::risk {
class Collector;
}

namespace qv::slicer {

// The layer workers of one job and the first failure among them. Workers hold the shared state, so
// it outlives the record if it has to; the record waits for its workers when it is destroyed,
// because they read the job's mesh.
class Workers {
 public:
  Workers() : state_(std::make_shared<State>()) {}
  ~Workers() { Wait(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Blocks until every worker started by this record has finished.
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

// The log module of a job's model type: "STL" for "stl", "OBJ" for "obj", else "Slicer".
const char* ModuleOf(const std::string& type);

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
void segmentDraw(renderer::LayerDrawer& drawer, const Placement& p, const format::point::Points& contour,
                 bool fill);

// Prepares a mesh for cutting: triangles with coordinates that are not numbers are dropped (logged
// once), the rest sorted by lowest Z and duplicates removed (logged once under `module`); then the
// placement offsets are computed into the results from their Boundry and pixel sizes
// (renderer::OffsetCalcSTL).
Error Process(const format::Options& o, format::Results& r, format::tri::Tris& tris, const char* module);

// Where a job's layers and statistics go.
struct Sinks {
  std::string Folder;                         // the plate folder
  output::Output* Output = nullptr;           // takes the layers (none: the plate folder at Folder)
  compress::Spool* Spool = nullptr;           // the plate folder's archive spool, if any
  base::AreaStruct* Area = nullptr;           // receives each layer's statistics
  renderer::risk::Collector* Risk = nullptr;  // the print-risk check; none: no check
};

// What a job adds to its model's layers beyond the model's own triangles: the holes drilled through
// it and which of its material is not the model's (the automatic supports and drain holes,
// slicer/supported.h), and how the plate's 3D preview shows them.
struct Additions {
  // Outlines in model millimetres (counter-clockwise, holes in them clockwise, not overlapping).
  using Polygons = std::vector<std::vector<std::pair<double, double>>>;
  // The holes drilled through the layer cut at height z (drain holes and vents), cleared from it
  // after all its material (a hollowed plate's after hollowing). None: nothing is drilled.
  std::function<Polygons(double z)> Cuts;
  // The material at height z that is not the model's own (its supports): hollowing does not take
  // it for the model's (see renderer::infill::StagePlate::NotModel). Asked for in increasing z for
  // each of the two counters (0, 1). None: all is the model's.
  std::function<Polygons(double z, int counter)> NotModel;
  // The plate's 3D preview: the mesh tinted from a triangle on (index, colour: the supports), and
  // marks drawn with it that are not sliced (where holes are drilled), in their own colour.
  std::vector<std::pair<size_t, base::RGBA>> PreviewTints;
  format::tri::Tris PreviewMarks;
  base::RGBA PreviewMarkColor;
};

struct Slicer;

// Slices the job's model into its sinks, one layer at a time: the layer heights from the model's
// bounds (the results' Boundry when it holds a model's bounds, else the model's own), the mesh
// prepared (Process), every layer cut and taken through the pipeline by the workers. The model's
// triangles are moved next to the origin and sorted; the model must stay alive and unchanged until
// the workers are drained. Log lines go to the module of Options.Type (ModuleOf).
//
// Returns (completed, the results' LayerCount). completed is false when the job was killed or
// failed; the workers' Failure() then tells a failure (a setting is unusable, the model does not fit
// on the display, a layer could not be cut, rendered or written) from a kill (no failure). Clears
// Control.Running on every exit. Nothing is thrown.
std::pair<bool, int64_t> SliceRender(Slicer& job);

// The slicing of one job: what it is asked, how it is stopped, where its layers go, what it finds
// out, the model it slices and the workers that cut it, with the control operations the monitor
// uses on a running job.
struct Slicer {
  const format::Options& Options;  // what the job is asked; the caller's
  format::Control& Control;        // how it is stopped; the caller's
  slicer::Sinks Sinks;
  format::Results Results;          // what slicing finds out
  model::Model Model;               // the job's model, handed over (its triangles are moved and sorted)
  const Additions* Adds = nullptr;  // what the job adds to the model's layers; the caller's
  slicer::Workers Crew;             // the layer workers; last: drained before the model goes

  Slicer(const format::Options& options, format::Control& control, slicer::Sinks sinks = {})
      : Options(options), Control(control), Sinks(std::move(sinks)) {}
  Slicer(const Slicer&) = delete;
  Slicer& operator=(const Slicer&) = delete;

  // Slices Model (see SliceRender): whether every layer was made, and the number of layers.
  std::pair<bool, int64_t> SliceRender() { return slicer::SliceRender(*this); }
  // Why the last SliceRender did not complete; empty when it completed or was killed.
  Error SliceError() const { return Crew.Failure(); }
  const std::string& FilePath() const { return Options.File; }
  bool IsKilled() const { return Control.IsKilled(); }
  void Kill() { Control.Kill(); }
  void Pause() { Control.Pause(); }
  void Resume() { Control.Resume(); }
};

}  // namespace qv::slicer
