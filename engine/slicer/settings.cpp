#include "slicer/settings.h"

#include <algorithm>
#include <cstdint>

#include "core/trace.h"
#include "renderer/infill/infill.h"
#include "renderer/mask/mask.h"

namespace qv::slicer {

int64_t FrameBudgetOf(const format::Options& o) {
  const int64_t b = o.Engine.FrameBudget;
  return b == 0 ? format::DefaultFrameBudget : std::max<int64_t>(b, 0);
}

renderer::Corrections CorrectionsFor(const format::Options& o) {
  renderer::Corrections c;
  c.Dimming = {o.Dimming, o.Wall, o.DimAmount, o.DimSkip};
  c.Mask = o.Mask;
  c.MaskGrey = !o.Mask.empty() && renderer::mask::IsGrey(o.Mask);
  // The printer's lens, once per job; factor 0 has none. A negative factor has no valid correction:
  // it is logged and the layers go out uncorrected (settings that cannot be a correction refused the
  // job before it started).
  core::trace::Span making("lens table");
  auto lens = renderer::distortion::Calc(o.PWidth, o.PHeight, o.BarrelX, o.BarrelY, o.BarrelFactor);
  if (lens.ok()) c.Lens = std::move(lens.value);
  return c;
}

renderer::risk::Placement RiskPlacement(const format::Options& o, const format::Results& r) {
  renderer::risk::Placement p;
  p.pixelX = r.XPixelSize, p.pixelY = r.YPixelSize;
  p.offsetX = r.XOffset, p.offsetY = r.YOffset;
  p.rotate = o.ImageRotate, p.mirror = o.ImageMirror;
  p.width = o.PWidth, p.height = o.PHeight;
  p.layerMM = o.Thickness / 1000;
  p.z0 = r.Boundry ? r.Boundry->Zmin : 0;  // the slicer's bottom of layer 1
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
  // (Hollowed plates are not dimmed: see LayerSettingsFor.)
  if (o.Dimming != 0 && o.Wall != 0 && !renderer::infill::Hollows(o.Hatching)) light.dimKept = o.DimAmount;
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
  // The layers queued while the check looks at others are held beside the frames: a quarter of the
  // job's frame budget (at least a few layers' worth).
  if (const int64_t budget = FrameBudgetOf(o); budget > 0)
    r.maxQueuedBytes = std::clamp(static_cast<size_t>(budget / 4), size_t{4} << 20, r.maxQueuedBytes);
  return r;
}

renderer::LayerSettings LayerSettingsFor(const format::Options& o, const format::Results& r,
                                         const Sinks& sinks) {
  renderer::LayerSettings s;
  s.Display = {o.PWidth, o.PHeight, o.ImageRotate, o.ImageMirror,
               static_cast<float>(r.XPixelSize * r.YPixelSize)};
  s.Look = {o.FillColor, o.BlankColor, o.AntiAlias, o.Debug};
  s.Offset = {o.Offset, o.SupportOffset, o.SupportLayerNum};
  // Every layer is corrected once, after the hollowing stage on hollowed plates, which get no
  // dimming.
  s.Corrections = CorrectionsFor(o);
  if (renderer::infill::Hollows(o.Hatching)) s.Corrections.Dimming = {};
  s.Risk = sinks.Risk;
  s.Area = sinks.Area;
  s.Output = sinks.Output;
  s.Shortcuts = o.Engine.LayerShortcuts;
  s.Windows = o.Engine.LayerWindows;
  return s;
}

}  // namespace qv::slicer

namespace qv::slicer {

renderer::infill::StagePlate StagePlateOf(const format::Options& o, const format::Results& r,
                                          const format::Control& c) {
  renderer::infill::StagePlate p;
  p.Width = o.PWidth;
  p.Height = o.PHeight;
  p.Count = r.LayerCount;
  p.FirstLayer = o.StartLayer > 1 ? o.StartLayer : 1;
  p.Fill = o.FillColor;
  p.Blank = o.BlankColor;
  p.PixelArea = r.XPixelSize * r.YPixelSize;
  p.Stop = &c.KillKey;
  return p;
}

renderer::infill::Hollowing HollowingOf(const format::Options& o) {
  return {o.Hatching,    o.HatchingOuterWall, o.HatchingWall,
          o.HatchingGap, o.HatchingTopCap,    o.HatchingBottomCap};
}

}  // namespace qv::slicer
