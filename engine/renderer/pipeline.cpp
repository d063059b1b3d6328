/*
 * Runs one drawn frame through correction, encoding and saving in that order and stops at the
 * first error, so a frame that fails to encode is never handed to Save or the spool.
 */
#include "renderer/pipeline.h"

#include "renderer/risk/collector.h"

namespace qv::renderer {

Error FinishLayer(LayerFrame& frame, const Corrections& corrections, const std::string& file,
                  compress::Spool* spool, risk::Collector* risk) {
  Correct(frame, corrections);
  const png::Window window = WindowOf(frame);
  if (Error e = risk ? risk::EncodeLayer(risk, frame.Number, frame.Pixels,
                                         frame.UniformKnown ? &frame.Uniform : nullptr, frame.Png,
                                         Windowed(frame) ? &window : nullptr)
                     : Encode(frame))
    return e;
  return Save(frame, file, spool);
}

}  // namespace qv::renderer
