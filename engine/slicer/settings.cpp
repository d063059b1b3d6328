#include "slicer/settings.h"

#include "renderer/infill/infill.h"
#include "renderer/mask/mask.h"

namespace qv::slicer {

renderer::Corrections CorrectionsFor(const format::Options& o) {
  renderer::Corrections c;
  c.Dimming = {o.Dimming, o.Wall, o.DimAmount, o.DimSkip};
  c.Mask = o.Mask;
  c.MaskGrey = !o.Mask.empty() && renderer::mask::IsGrey(o.Mask);
  c.Lens = true;
  return c;
}

renderer::LayerSettings LayerSettingsFor(const format::Options& o) {
  renderer::LayerSettings s;
  s.Display = {o.PWidth, o.PHeight, o.ImageRotate, o.ImageMirror,
               static_cast<float>(o.XPixelSize * o.YPixelSize)};
  s.Look = {o.FillColor, o.BlankColor, o.AntiAlias, o.Debug};
  s.Offset = {o.Offset, o.SupportOffset, o.SupportLayerNum};
  // The layers of a hollowed plate are rewritten by the hollowing pass, which corrects them then
  // (slicer::HollowPass): written here plain, they are corrected exactly once.
  if (!renderer::infill::Hollows(o.Hatching)) {
    s.Corrections = CorrectionsFor(o);
    s.Risk = o.Risk;
  }
  s.Area = o.Area;
  // The hollowing pass reads the rasterizer's layers back from the plate folder and hands the
  // hollowed ones to the job's output: the rasterizer's go to the folder (none here: the crew's own).
  s.Output = renderer::infill::Hollows(o.Hatching) ? nullptr : o.Output;
  return s;
}

}  // namespace qv::slicer
