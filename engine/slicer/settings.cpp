#include "slicer/settings.h"

#include <algorithm>
#include <cstdint>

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

renderer::risk::Placement RiskPlacement(const format::Options& o) {
  renderer::risk::Placement p;
  p.pixelX = o.XPixelSize, p.pixelY = o.YPixelSize;
  p.offsetX = o.XOffset, p.offsetY = o.YOffset;
  p.rotate = o.ImageRotate, p.mirror = o.ImageMirror;
  p.width = o.PWidth, p.height = o.PHeight;
  p.layerMM = o.Thickness / 1000;
  p.z0 = o.Boundry ? o.Boundry->Zmin : 0;  // the slicer's bottom of layer 1
  return p;
}

renderer::risk::CollectorOptions RiskOptionsFor(const format::Options& o) {
  renderer::risk::CollectorOptions r;
  r.width = static_cast<int32_t>(std::clamp<int64_t>(o.PWidth, 0, INT32_MAX));
  r.height = static_cast<int32_t>(std::clamp<int64_t>(o.PHeight, 0, INT32_MAX));
  r.firstLayer = o.StartLayer > 1 ? o.StartLayer : 1;
  r.speckPixels = o.SpeckPixels;
  // Material is what the profile lights: the fill, dimmed deep inside solids, under the mask.
  renderer::risk::Lighting light;
  light.fill = o.FillColor, light.blank = o.BlankColor;
  if (o.Dimming != 0 && o.Wall != 0) light.dimKept = o.DimAmount;
  light.mask = o.Mask;
  light.pixels = std::max<int64_t>(o.PWidth, 0) * std::max<int64_t>(o.PHeight, 0);
  r.litLevel = renderer::risk::LitLevelOf(light);
  r.pixelXMM = 0.001 * o.XRes, r.pixelYMM = 0.001 * o.YRes;
  r.layerMM = o.Thickness / 1000;
  r.heldSharePct = o.HeldShare;
  r.overhangAngleDeg = o.OverhangAngle;
  r.overhangMM2 = o.OverhangArea;
  r.drainMM = o.DrainSize;
  for (const format::SupportTip& t : o.SupportTips) r.tips.push_back({t.X, t.Y, t.Z, t.Radius});
  return r;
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
