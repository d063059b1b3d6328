// The hollowing pass of one slicing job: the infill pass started beside the slicer when the profile
// asks for hollowing, told how the slicer ended, and waited for before the plate is finished, so
// that no plate is packed while its layers are being rewritten. It owns the corrections of a hollowed
// plate (the rasterizer writes those layers plain).
#pragma once

#include "base/area.h"
#include "core/error.h"
#include "format/options.h"
#include "pool/pool.h"
#include "renderer/infill/infill.h"

namespace qv::slicer {

class HollowPass {
 public:
  // Starts the pass on a task of its own when options.Hatching hollows the plate (an unknown type is
  // logged and hollows nothing). The options and the area record must outlive the object.
  HollowPass(format::Options& options, base::AreaStruct& area);
  // Stops and waits for a pass that Finish did not wait for.
  ~HollowPass();
  HollowPass(const HollowPass&) = delete;
  HollowPass& operator=(const HollowPass&) = delete;

  // Called once the slicer has returned: `layers` files were written (ignored when !sliced). Waits
  // for the pass, passing on a kill through the options meanwhile, and takes the material it removed
  // off each layer's solid area. Returns the pass's error.
  Error Finish(bool sliced, int64_t layers);

 private:
  // The height of the middle of layer n, as the slicer cuts it.
  double layerMiddle(int64_t n) const;

  format::Options& o_;
  base::AreaStruct& area_;
  renderer::infill::Infill infill_;
  renderer::infill::PassLayers layers_;
  renderer::infill::Hollowing hollowing_;
  renderer::Corrections corrections_;
  pool::Future<Error> pass_;
};

}  // namespace qv::slicer
