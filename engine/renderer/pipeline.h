// The layer pipeline. Every layer file is written by the same steps over one frame (renderer/frame.h),
// in this order:
//
//   draw     the rasterizer fills the layer's contours into a fresh frame (LayerDrawer::Render); the
//            hollowing pass paints a layer it has read back and takes it as a frame (FrameOf)
//   correct  dimming, the light mask and the lens correction (Correct)
//   look     the print-risk check takes the layer's lit runs (the pixels a printer gets), each row
//            as the encoder reads it, so that both go over the layer's memory once
//            (risk::EncodeLayer); the collector puts layers that finish out of order in order
//   encode   the PNG file, in memory (Encode)
//   save     the file, complete or not at all, handed to the archive's spool (Save)
//   release  the buffers go back for the next layers (Release)
//   record   the rasterizer records the layer's statistics, whatever happened to the file
//
// FinishLayer is correct, look, encode and save for every writer, so a layer is corrected, looked at
// and written the same way whoever writes it. Steps read the frame's rows through its Window, Drawn and
// Uniform: a frame of a layer drawn with the shortcuts holds only the window it draws in (its memory
// follows the model, not the display), unless a correction changes or resamples the whole layer.
#pragma once

#include <string>

#include "core/error.h"
#include "renderer/correct.h"
#include "renderer/frame.h"

namespace qv::compress {
class Spool;
}
namespace qv::renderer::risk {
class Collector;
}

namespace qv::renderer {

// Corrects, looks at (when `risk` is given), encodes and saves a drawn frame as `file` (`spool`, when
// given, takes the file for the plate's archive). The frame's buffers stay with it for Release.
Error FinishLayer(LayerFrame& frame, const Corrections& corrections, const std::string& file,
                  compress::Spool* spool, risk::Collector* risk = nullptr);

}  // namespace qv::renderer
