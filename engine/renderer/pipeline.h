// The layer pipeline. Every layer of a job passes the same steps, in this order:
//
//   draw     the rasterizer fills the layer's contours into a fresh frame (LayerDrawer::Draw)
//   hollow   on hollowed plates only: the layer's runs go to the hollowing stage (infill::Stage),
//            which takes the layers in order, paints the lattice into each and hands it on
//   correct  dimming, the light mask and the lens correction (Correct)
//   look     the print-risk check takes the layer's lit pixels (risk::LayerLook): the rows the
//            output reads while it writes, so that both go over the layer's memory once, or the runs
//            when the layer is held as runs; the collector puts layers that finish out of order in
//            order
//   write    the job's output takes the finished layer (output::Output::Write): the plate folder
//            encodes and saves it as "<n>.png", a printer file format encodes it its own way
//   release  the buffers go back for the next layers (Release)
//   record   the layer's statistics go into the job's area record and the progress value moves on,
//            whatever happened to the file
//
// FinishLayer is correct, look, write and record for a drawn frame (FinishRuns for a hollowed layer
// that no correction changes), so every layer is corrected, looked at and written the same way. Steps read
// the frame's rows through its Window, Drawn and Uniform: a frame of a layer drawn with the shortcuts holds
// only the window it draws in (its memory follows the model, not the display), unless a correction changes or
// resamples the whole layer.
#pragma once

#include <cstdint>

#include "base/area.h"
#include "core/error.h"
#include "output/output.h"
#include "renderer/frame.h"

namespace qv::renderer {

struct LayerSettings;

// The finished frame as the output takes it: its pixels, window and what is known to be uniform.
output::Layer OutputLayer(const LayerFrame& frame, const base::LayerInfo& statistics);

// Corrects the drawn frame with the settings' corrections, looks at it (when the settings hold a
// print-risk check) and writes it through the settings' output. The frame's buffers stay with it for
// Release. The output's failure is returned.
Error WriteLayer(LayerFrame& frame, const base::LayerInfo& statistics, const LayerSettings& settings);

// WriteLayer, then the record step: `statistics` go into the settings' area record and the progress
// value moves to this layer.
Error FinishLayer(LayerFrame& frame, const base::LayerInfo& statistics, const LayerSettings& settings);

// The frame's pixels as runs (every pixel as the layer file holds it).
png::RunImage RunsOf(const LayerFrame& frame);

// The steps after drawing for a layer held as runs that no correction of the settings changes (see
// Corrects): the look, the write and the record, as FinishLayer.
Error FinishRuns(int64_t number, const png::RunImage& runs, const base::LayerInfo& statistics,
                 const LayerSettings& settings);

// The record step alone: `statistics` become the entry of layer `number` in the settings' area
// record (when it has one for that layer).
void RecordStatistics(int64_t number, const base::LayerInfo& statistics, const LayerSettings& settings);

}  // namespace qv::renderer
