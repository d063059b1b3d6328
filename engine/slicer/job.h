// The slicing jobs of the monitor: a model into a plate of layers with its "plate.json" and
// "info.json" (measure, prepare the slicer, render every layer through the job's output, finish the
// plate record). The agent and quorvex-slice both run their jobs through here.
#pragma once

#include <optional>

#include "core/error.h"
#include "format/options.h"
#include "model/model.h"
#include "plate/plate.h"
#include "slicer/monitor.h"

namespace qv::compress {
class Spool;
}
namespace qv::output {
class Output;
}

namespace qv::slicer {

// What a job is handed besides what it is asked (format::Options): how it is stopped, where its
// layers go, and the model.
struct Job {
  // How the job is stopped and paused; none: a control of its own (nothing outside stops it).
  format::Control* Control = nullptr;
  // Where the layers and the plate's records go; none: the plate folder (output::PlateFolder).
  output::Output* Output = nullptr;
  // The plate folder's archive spool, when its layers are to be packed (see compress::Spool).
  compress::Spool* Spool = nullptr;
  // The model to slice, in memory (model::Read, then whatever was done to it: transforms, merged
  // parts, supports): it is sliced as it is, and options.File is not read (it names the model in
  // messages; options.Type still says what kind of model it is: "stl" models get a 3D preview).
  // None: the model is read from options.File.
  std::optional<model::Model> Model;
  // What the job adds to the model's layers (drilled holes, which material is the supports', how the
  // preview shows them); none: nothing. The caller's; it must outlive the job.
  const Additions* Adds = nullptr;
};

// Slices the job's model (options.File of type options.Type, "stl" or "obj", unless the job hands it
// over) into the existing folder plate.Dir() and the job's output: measures the model, runs SetSlicer
// and LocalProcessing on the monitor and finishes the plate record. The record passed in supplies what
// the caller knows (name, profile, date); it comes back with LayersCount, bounds, FillAreas,
// TotalSolidArea (millilitres) and Processed filled, and its records written by the output (the
// plate folder's "info.json" and "plate.json").
//
// A job may run again into the same folder with a changed model (supports added after the
// print-risk check): every layer and both records are written again; an existing "3d.png" is kept,
// so a caller that wants the new model's picture removes it first.
//
// Fails with a message naming the cause, after logging it under "Slicer": a model that cannot be
// read, is truncated, holds no triangles, has coordinates that are not numbers (naming the line of a
// text file), is thinner than one layer, higher than 10 m or of more than 1,000,000 layers (refused
// before anything is allocated per layer) or does not fit on the display; an unknown type; a layer
// that could not be cut, rendered or written; a kill through the job's control ("slicing was
// stopped"); plate files that were not written. Never throws. Uses the process-wide progress value
// and monitor: one job at a time.
Result<plate::PlateStruct> SliceIntoPlate(MonitorStruct& monitor, const format::Options& options,
                                          plate::PlateStruct plate, Job job = {});

// Slices the job's model into a new temporary plate folder ("slicer…" in the system's temporary
// folder), which becomes the returned record's CustomDir. On failure the folder is gone again and the
// error is "File could not processed" (the cause is in the log), or the folder's own error when it
// could not be made ("Directory permission" under "Remote-Slicer").
Result<plate::PlateStruct> RemoteSliceHost(MonitorStruct& monitor, const format::Options& options,
                                           Job job = {});

}  // namespace qv::slicer
