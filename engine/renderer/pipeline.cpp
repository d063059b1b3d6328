#include "renderer/pipeline.h"

namespace qv::renderer {

Error FinishLayer(LayerFrame& frame, const Corrections& corrections, const std::string& file,
                  compress::Spool* spool) {
  Correct(frame, corrections);
  if (Error e = Encode(frame)) return e;
  return Save(frame, file, spool);
}

}  // namespace qv::renderer
