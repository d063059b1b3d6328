// The slicing jobs of the monitor: a model file into a plate folder of layer images with its
// "plate.json" and "info.json" (measure, choose the format slicer, render every layer on the worker
// balance, finish the plate record). The agent and quorvex-slice both run their jobs through here.
#pragma once

#include <optional>
#include "core/error.h"

#include "format/options.h"
#include "model/model.h"
#include "plate/plate.h"
#include "slicer/monitor.h"

namespace qv::slicer {

// Slices options.File (format options.Type, "stl" or "obj") into the existing folder plate.Dir():
// measures the model, sets the options' OutputPath, LayerCount, Boundry and Area, runs SetSlicer and
// LocalProcessing on the monitor and finishes the plate record. The record passed in supplies what
// the caller knows (name, profile, date); it comes back with LayersCount, bounds, FillAreas,
// TotalSolidArea (millilitres) and Processed filled, and its "info.json" and "plate.json" written.
//
// Fails with a message naming the cause, after logging it under "Slicer": a model that cannot be
// read, is truncated, holds no triangles, has coordinates that are not numbers (naming the line of a
// text file), is thinner than one layer, higher than 10 m or of more than 1,000,000 layers (refused
// before anything is allocated per layer) or does not fit on the display; an unknown type; a layer that could
// not be cut, rendered or saved; a kill through the options' KillKey ("slicing was stopped"); plate files
// that were not written. Never throws. Uses the process-wide progress value and worker balance: one job at a
// time.
Result<plate::PlateStruct> SliceIntoPlate(MonitorStruct& monitor, format::Options& options,
                                          plate::PlateStruct plate);

// The same for a model in memory (model::Read, then whatever was done to it: transforms, merged
// parts, supports): it is sliced as it is, and options.File is not read (it names the model in
// messages). options.Type still says what kind of model it is ("stl" models get a 3D preview). A
// model with no value is read from options.File, as above. A job may run again into the same folder
// with a changed model (supports added after the print-risk check): every layer and both records are
// written again; an existing "3d.png" is kept, so a caller that wants the new model's picture
// removes it first.
Result<plate::PlateStruct> SliceIntoPlate(MonitorStruct& monitor, format::Options& options,
                                          plate::PlateStruct plate, std::optional<model::Model> model);

// Slices options.File into a new temporary plate folder ("slicer…" in the system's temporary folder),
// which becomes the returned record's CustomDir. On failure the folder is gone again and the error is
// "File could not processed" (the cause is in the log), or the folder's own error when it could not be
// made ("Directory permission" under "Remote-Slicer").
Result<plate::PlateStruct> RemoteSliceHost(MonitorStruct& monitor, format::Options& options);

}  // namespace qv::slicer
