// One local slicing job: a model file into a plate folder of layer images with its "plate.json" and
// "info.json", following the slicing monitor's sequence (measure, choose the format slicer, render
// every layer on the worker balance, finish the plate record).
#pragma once

#include "core/error.h"
#include "format/options.h"
#include "plate/plate.h"

namespace qv::slicer {

// Slices options.File (format options.Type, "stl" or "obj") into the existing folder plate.Dir().
// The options come from the options builder; this sets their OutputPath, LayerCount, Boundry and
// Area. The plate record passed in supplies what the caller knows (name, profile, date); it comes
// back with LayersCount, bounds, FillAreas, TotalSolidArea (millilitres) and Processed filled, and
// its "info.json" and "plate.json" written.
//
// Fails with a message naming the cause, after logging it under "Slicer": a model that cannot be
// read, is truncated, holds no triangles, has coordinates that are not numbers (naming the line of a
// text file), is thinner than one layer, higher than 10 m or of more than 1,000,000 layers (refused
// before anything is allocated per layer) or does not fit on the display; an unknown type; a layer that could not be cut, rendered or saved; a kill through the
// options' KillKey ("slicing was stopped"); plate files that were not written. Never throws. Uses the
// process-wide monitor, progress value and worker balance: one job at a time.
Result<plate::PlateStruct> SliceIntoPlate(format::Options& options, plate::PlateStruct plate);

}  // namespace qv::slicer
