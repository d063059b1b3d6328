// What the layers of a job are drawn, corrected and written with, built once per job from its
// options.
#pragma once

#include "format/options.h"
#include "renderer/correct.h"
#include "renderer/infill/infill.h"
#include "renderer/layer.h"
#include "renderer/risk/collector.h"
#include "slicer/layers.h"

namespace qv::slicer {

// The bytes the job's layer frames and their pools may hold at once (Tuning::FrameBudget, 0 taking
// the default); 0 when they are not bounded.
int64_t FrameBudgetOf(const format::Options& o);

// The corrections the options ask for: dimming, the light mask (with whether it is grey), the lens
// correction (its table made here: once per job).
renderer::Corrections CorrectionsFor(const format::Options& o);

// How the job's layer pixels map back onto the model, once the slicer has placed it (for the print-
// risk check).
renderer::risk::Placement RiskPlacement(const format::Options& o, const format::Results& r);

// What the print-risk check of a job looks for and with what: the display and the profile's light
// (the level from which a pixel is material), the layer's geometry, the judging settings and the
// plate's designed support tips.
renderer::risk::CollectorOptions RiskOptionsFor(const format::Options& o);

// Everything the layers of a job are rendered with: the display, the look, the contour offset, the
// corrections (a hollowed plate gets no dimming: its layers are corrected after the hollowing stage),
// where statistics and layers go, the risk check.
renderer::LayerSettings LayerSettingsFor(const format::Options& o, const format::Results& r,
                                         const Sinks& sinks);

// The plate as the hollowing stage takes it, and the hollowing the options ask for.
renderer::infill::StagePlate StagePlateOf(const format::Options& o, const format::Results& r,
                                          const format::Control& c);
renderer::infill::Hollowing HollowingOf(const format::Options& o);

}  // namespace qv::slicer
