// The hollowing pass of one slicing job: the infill pass started beside the slicer when the profile
// asks for hatching, told how the slicer ended, and waited for before the plate is finished, so
// that no plate is packed while its layers are being rewritten.
#pragma once

#include "core/error.h"
#include "format/options.h"
#include "pool/pool.h"
#include "renderer/area/area.h"
#include "renderer/infill/infill.h"

namespace qv::slicer {

class HollowPass {
 public:
  // Starts the pass on a task of its own when options.Hatching is non-zero (0 to 2; the job makes
  // other values 0 first). The options and the area record must outlive the object.
  HollowPass(format::Options& options, renderer::area::AreaStruct& area);
  // Stops and waits for a pass that Finish did not wait for.
  ~HollowPass();
  HollowPass(const HollowPass&) = delete;
  HollowPass& operator=(const HollowPass&) = delete;

  // Called once the slicer has returned: `layers` files were written (ignored when !sliced). Waits
  // for the pass, passing on a kill through the options meanwhile, and takes the material it removed
  // off each layer's solid area. Returns the pass's error.
  Error Finish(bool sliced, int64_t layers);

 private:
  format::Options& o_;
  renderer::area::AreaStruct& area_;
  renderer::infill::Infill infill_;
  pool::Future<Error> pass_;
};

}  // namespace qv::slicer
