#include "slicer/options.h"

#include <algorithm>
#include <cmath>

#include "mlog/mlog.h"
#include "renderer/mask/mask.h"
#include "renderer/png/png.h"

namespace qv::slicer {

namespace {

// The grey level of dimmed pixels: 255 − 2.55 × percent in 32-bit arithmetic, truncated toward zero,
// low eight bits kept. Values that no integer holds give 0.
uint8_t dimLevel(float percent) {
  const float level = 255.0f - 2.55f * percent;
  if (!std::isfinite(level) || std::fabs(level) >= 9.2e18f) return 0;
  return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(level)));
}

// The resolutions and which of them fell back because nothing set them.
struct Resolved {
  Resolution r;
  bool noZ = false, noX = false, noY = false;
};

Resolved resolve(const machine::Configuration& configuration, const plate::PlateStruct& plate,
                 const profile::Struct& profile) {
  Resolved d;
  double& x = d.r.X;
  double& y = d.r.Y;
  double& z = d.r.Z;
  x = profile.HRes(configuration.XYRes, plate.XRes);
  y = profile.VRes(configuration.XYRes, configuration.YRes, plate.YRes);
  z = profile.ZRes(plate.ZRes);
  if (z == 0) {
    d.noZ = true;
    z = 100;
  }
  if (x == 0) {
    d.noX = true;
    x = 100;
    y = 100;
  }
  if (y == 0) {
    // A zero pixel height would put every model at an infinite offset; square pixels are the
    // printers' norm, so the width stands in for it.
    d.noY = true;
    y = x;
  }
  return d;
}

}  // namespace

Resolution ResolutionOf(const machine::Configuration& configuration, const plate::PlateStruct& plate,
                        const profile::Struct& profile) {
  return resolve(configuration, plate, profile).r;
}

std::unique_ptr<format::Options> Options(const machine::Configuration& configuration,
                                         const std::string& folder, plate::PlateStruct plate,
                                         profile::Struct profile, int64_t startLayer) {
  const Resolved d = resolve(configuration, plate, profile);
  const double x = d.r.X, y = d.r.Y, z = d.r.Z;
  if (d.noZ) mlog::Add("Slicer", mlog::Level::Error, "No Z resolution set, will use 100");
  if (d.noX) mlog::Add("Slicer", mlog::Level::Error, "No X/Y resolution set, will use 100");
  if (d.noY) mlog::Add("Slicer", mlog::Level::Error, "No Y resolution set, will use", x);
  mlog::Add("Slicer", mlog::Level::Warning, "Slicer using following resolutions X:", x, "Y:", y, "Z:", z);

  // Equal or empty colours would make every pixel of a layer the same: normalise as Load does.
  profile.correctColor();

  auto o = std::make_unique<format::Options>();
  o->XRes = x;
  o->YRes = y;
  o->Thickness = z;
  o->PWidth = configuration.ProjectorWidth;
  o->PHeight = configuration.ProjectorHeight;
  o->AntiAlias = profile.AntiAlias == 0;
  o->AutoCenter = plate.AutoCenter;
  o->ZOffset = plate.Offset;
  o->Dimming = profile.PixelDiming;
  o->Wall = profile.DimWall;
  o->DimAmount = dimLevel(profile.DimAmount);
  o->DimSkip = profile.DimSkip;
  o->ImageRotate = plate.ImageRotate > 0 ? static_cast<uint8_t>(plate.ImageRotate - 1) : profile.ImageRotate;
  if (profile.IgnoreMask == 0 && plate.MaskEffect != 100) {
    // The mask matches the layers: anything larger is not a mask for this printer.
    const uint64_t layerPixels = static_cast<uint64_t>(std::max<int64_t>(configuration.ProjectorWidth, 0)) *
                                 static_cast<uint64_t>(std::max<int64_t>(configuration.ProjectorHeight, 0));
    o->Mask = renderer::mask::Load(folder, plate.MaskEffect, std::min(layerPixels, renderer::png::MaxPixels));
  }
  o->StartLayer = startLayer;
  o->Hatching = profile.HatchingType;
  o->HatchingGap = profile.HatchingGap;
  o->HatchingWall = profile.HatchingWall;
  o->HatchingOuterWall = profile.HatchingOuterWall;
  o->HatchingTopCap = profile.HatchingTopCap;
  o->HatchingBottomCap = profile.HatchingBottomCap;
  o->PlateID = plate.PlateID;
  o->BarrelFactor = configuration.BarrelFactor;
  o->BarrelX = configuration.BarrelX;
  o->BarrelY = configuration.BarrelY;
  o->ImageMirror = configuration.ImageMirror;
  o->FillColor = profile.FillRGB();
  o->BlankColor = profile.BlankRGB();
  o->Offset = profile.Offset;
  o->SupportOffset = profile.SupportOffset;
  o->SupportLayerNum = profile.SupportLayerNumber;
  o->PreviewGenerate = configuration.PreviewGenerate == 0;
  return o;
}

}  // namespace qv::slicer
