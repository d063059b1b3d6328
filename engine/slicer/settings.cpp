#include "slicer/settings.h"

#include "renderer/infill/infill.h"
#include "renderer/mask/mask.h"

namespace qv::slicer {

renderer::Corrections CorrectionsFor(const format::Options& o) {
  renderer::Corrections c;
  c.Dimming = {o.Dimming, o.Wall, o.DimAmount, o.DimSkip};
  c.Mask = o.Mask;
  c.MaskGrey = !o.Mask.empty() && renderer::mask::IsGrey(o.Mask);
  // The printer's lens, once per job; factor 0 has none. A negative factor has no valid correction:
  // it is logged and the layers go out uncorrected (settings that cannot be a correction refused the
  // job before it started).
  auto lens = renderer::distortion::Calc(o.PWidth, o.PHeight, o.BarrelX, o.BarrelY, o.BarrelFactor);
  if (lens.ok()) c.Lens = std::move(lens.value);
  return c;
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
