// The corrections a finished layer gets before it is saved, in this order: dimming of large solid
// areas, the printer's light mask, the lens (barrel) correction. One function applies them for every
// writer of layer files, so a layer is corrected the same way whoever writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "renderer/color.h"
#include "renderer/dimming/dimming.h"
#include "renderer/distortion/distortion.h"
#include "renderer/frame.h"

namespace qv::renderer {

// The corrections of one job's layers, built once per job. An empty record corrects nothing.
struct Corrections {
  dimming::Settings Dimming;      // Type 0: no dimming
  std::span<const uint8_t> Mask;  // the light mask's RGBA bytes (mask::Load); empty: none
  bool MaskGrey = false;          // the mask darkens the channels of a pixel alike (mask::IsGrey)
  distortion::Lens Lens;          // the job's lens correction (distortion::Calc); none: no resampling
};

// Whether the corrections can change layer `layerNumber` at all: the one test for a writer that could
// otherwise hand a layer on as it is (the hollowing stage), so that a correction added to Correct is
// never skipped there.
bool Corrects(const Corrections& c, int64_t layerNumber);

// How many working copies of a frame's pixels (at most the frame's size each) the corrections of layer
// `layerNumber` hold beside the frame: dimming's map of deep pixels, the lens correction's resampled
// layer. A frame budget counts them with the frame.
int WorkingCopies(const Corrections& c, int64_t layerNumber);

// Whether a layer in `fill` on `blank` needs RGBA pixels for these corrections: a mask that weighs
// the channels differently (a grey one only when a channel that does not change is not 0), and
// dimming or the lens correction unless they can work on the one changing channel.
bool NeedsFullColour(const Corrections& c, int64_t layerNumber, RGBA fill, RGBA blank);

// How far past the drawn box the corrections of a layer in `fill` on `blank` read or change pixels,
// when a frame holding only a window of the layer can take them (fullColour: RGBA pixels); nothing
// when they change the background or resample the whole layer, which then needs the whole frame.
std::optional<int64_t> WindowMargin(const Corrections& c, int64_t layerNumber, RGBA fill, RGBA blank,
                                    bool fullColour);

// Corrects the frame in place (see the order above), keeping what the frame knows true: a step that
// changes pixels outside the drawn box says so, and the lens correction on a known black background
// samples only near the drawing and tells the encoder which rows it left black.
void Correct(LayerFrame& frame, const Corrections& c);

}  // namespace qv::renderer
