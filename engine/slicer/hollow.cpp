#include "slicer/hollow.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "mlog/mlog.h"
#include "renderer/balance/balance.h"
#include "slicer/settings.h"

namespace qv::slicer {

HollowPass::HollowPass(format::Options& options, base::AreaStruct& area) : o_(options), area_(area) {
  const uint8_t type = renderer::infill::HatchingType(o_.Hatching);
  if (type == 0) return;
  infill_.FirstLayer = o_.StartLayer > 1 ? o_.StartLayer : 1;
  layers_ = {area_.path, o_.PWidth, o_.PHeight, o_.LayerCount, o_.FillColor, o_.BlankColor, o_.Output};
  hollowing_ = {type,           o_.HatchingOuterWall, o_.HatchingWall,
                o_.HatchingGap, o_.HatchingTopCap,    o_.HatchingBottomCap};
  // Every layer of the plate gets the mask and the lens correction here, once; hollowed plates get
  // no dimming.
  corrections_ = CorrectionsFor(o_);
  corrections_.Dimming = {};
  infill_.Risk = o_.Risk;
  pass_ = pool::Async([this]() -> Error {
    try {
      return infill_.Process(layers_, hollowing_, corrections_);
    } catch (const std::exception& e) {
      mlog::Add("Infill", mlog::Level::Error, "Infill failed:", e.what());
      return Error(std::string("infill failed: ") + e.what());
    } catch (...) {
      mlog::Add("Infill", mlog::Level::Error, "Infill failed");
      return Error("infill failed");
    }
  });
}

HollowPass::~HollowPass() {
  if (!pass_.valid()) return;
  infill_.Kill = true;
  infill_.LayersWritten = 0;
  pass_.wait();
}

Error HollowPass::Finish(bool sliced, int64_t layers) {
  if (!pass_.valid()) return Error();
  infill_.LayersWritten = sliced ? std::max<int64_t>(layers, 0) : 0;
  if (!sliced) infill_.Kill = true;
  while (pass_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (o_.IsKilled()) infill_.Kill = true;
  }
  Error e = pass_.get();
  if (e) return e;
  // Hollowed layers hold less resin than their contours say. The rasterizer records a layer's
  // statistics after writing its file, so its last workers are waited for first.
  renderer::balance::WorkerWait();
  const double pxToML = o_.XPixelSize * o_.YPixelSize;
  for (size_t n = 0; n < infill_.Removed.size() && n < area_.Layers.size(); ++n) {
    area_.Layers[n].TotalSolidArea -= static_cast<float>(infill_.Removed[n] * pxToML);
  }
  return Error();
}

}  // namespace qv::slicer
