/*
 * Turns a print plan and finished layers into a GOO file. Create reserves the header's bytes with
 * zeros; each Layer call encodes its pixels and hands the bytes to order_, whose callback puts the
 * layer's settings in front and appends the record. Finish closes the order, appends the end
 * marker, writes the real header over the zeros and commits. Previews have to be set before
 * Finish, which builds the header from settings_.
 */
#include "printfile/goofile.h"

#include <cmath>

namespace qv::printfile {

namespace {

goo::Moves movesOf(const printers::LayerStep& s) {
  goo::Moves m;
  m.LiftDistance = static_cast<float>(s.LiftDistance);
  m.LiftSpeed = static_cast<float>(s.LiftSpeed);
  m.SecondLiftDistance = static_cast<float>(s.SecondLiftDistance);
  m.SecondLiftSpeed = static_cast<float>(s.SecondLiftSpeed);
  m.RetractDistance = static_cast<float>(s.RetractDistance);
  m.RetractSpeed = static_cast<float>(s.RetractSpeed);
  m.SecondRetractDistance = static_cast<float>(s.SecondRetractDistance);
  m.SecondRetractSpeed = static_cast<float>(s.SecondRetractSpeed);
  return m;
}

// In GOO terms the wait before the lift follows the light, the wait after the retract precedes it.
goo::Waits waitsOf(const printers::LayerStep& s) {
  // Filled by position: BeforeLift, AfterLift, AfterRetract. Reordering the fields of Waits would
  // silently swap the times.
  return {static_cast<float>(s.WaitAfterCure), static_cast<float>(s.WaitAfterLift),
          static_cast<float>(s.WaitBeforeCure)};
}

// Clamps before narrowing: 300 becomes 255 and -5 becomes 0, where a bare cast would wrap -5 to
// 65531.
uint16_t pwm(int64_t v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 255));
}

}  // namespace

goo::Header GooHeader(const GooSettings& s, const GooTotals& t) {
  goo::Header h;
  h.SoftwareInfo = "Quorvex";
  h.SoftwareVersion = s.SoftwareVersion;
  h.FileTime = s.FileTime;
  h.PrinterName = s.PrinterName;
  h.PrinterType = "MSLA";
  h.ProfileName = s.ProfileName;
  h.AntiAliasingLevel = s.AntiAliased ? 8 : 1;
  h.GreyLevel = s.AntiAliased ? 1 : 0;
  h.SmallPreview = s.SmallPreview;
  h.BigPreview = s.BigPreview;
  h.LayerCount = static_cast<uint32_t>(t.Layers);
  // Create refuses sides above 65535, so a GooFile's sizes survive the cast.
  h.XResolution = static_cast<uint16_t>(s.Width);
  h.YResolution = static_cast<uint16_t>(s.Height);
  h.XMirror = s.XMirror;
  h.YMirror = s.YMirror;
  // Pixels times micrometres, then to millimetres: 4000 pixels of 50 give 200 mm.
  h.XSize = static_cast<float>(static_cast<double>(s.Width) * s.XUm / 1000.0);
  h.YSize = static_cast<float>(static_cast<double>(s.Height) * s.YUm / 1000.0);
  h.ZSize = s.BuildHeight;
  const printers::Plan& p = s.Plan;
  h.LayerThickness = static_cast<float>(p.LayerMm);
  h.ExposureTime = static_cast<float>(p.Normal.Exposure);
  h.StaticWaits = true;
  h.BottomWaits = waitsOf(p.Bottom);
  h.NormalWaits = waitsOf(p.Normal);
  h.BottomExposureTime = static_cast<float>(p.Bottom.Exposure);
  // A negative count would wrap to a huge number of bottom layers.
  h.BottomLayers = static_cast<uint32_t>(std::max<int64_t>(0, p.BottomLayers));
  h.BottomMoves = movesOf(p.Bottom);
  h.NormalMoves = movesOf(p.Normal);
  h.BottomLightPWM = pwm(p.Bottom.LightPWM);
  h.LightPWM = pwm(p.Normal.LightPWM);
  // Every layer carries its own settings (the fade, when there is one, is in them).
  h.AdvanceMode = true;
  h.PrintingTime = static_cast<uint32_t>(std::clamp(std::llround(t.Seconds), 0LL, 0xffffffffLL));
  // Millilitres to cubic millimetres: 2.5 becomes 2500.
  h.TotalVolume = static_cast<float>(t.Millilitres * 1000.0);
  h.TotalWeight = static_cast<float>(t.Grams);
  h.TotalPrice = static_cast<float>(t.Price);
  h.PriceUnit = s.Currency;
  h.GreyScale256 = true;
  h.TransitionLayers = static_cast<uint16_t>(std::clamp<int64_t>(p.FadeLayers, 0, 0xffff));
  return h;
}

goo::LayerDefinition GooLayer(const GooSettings& s, int64_t layer) {
  const printers::LayerStep step = printers::StepOf(s.Plan, layer);
  goo::LayerDefinition d;
  d.PausePositionZ = s.BuildHeight;
  // Layers count from 1, so layer 1 lies one thickness up and layer 10 of 0.05 mm at 0.5 mm.
  // Multiplying in double avoids the drift of summing floats.
  d.PositionZ = static_cast<float>(static_cast<double>(layer) * s.Plan.LayerMm);
  d.ExposureTime = static_cast<float>(step.Exposure);
  d.LayerWaits = waitsOf(step);
  d.LayerMoves = movesOf(step);
  d.LightPWM = pwm(step.LightPWM);
  return d;
}

// The callback captures `this`, so the object must stay at one address; Create hands it out by
// pointer. Numbering starts at 1, as in GooLayer.
GooFile::GooFile(const GooSettings& s, std::unique_ptr<OutFile> f)
    : settings_(s), file_(std::move(f)), order_(1, [this](int64_t layer, std::vector<uint8_t>& data) {
        std::vector<uint8_t> record;
        goo::AppendLayer(record, GooLayer(settings_, layer), data);
        return file_->Append(record);
      }) {}

Result<std::unique_ptr<GooFile>> GooFile::Create(const GooSettings& s) {
  // Checked before the file is created, so a bad size leaves nothing behind.
  if (s.Width < 1 || s.Width > 0xffff || s.Height < 1 || s.Height > 0xffff)
    return Error("a GOO file holds displays of at most 65535 pixels a side, not " + std::to_string(s.Width) +
                 " x " + std::to_string(s.Height));
  auto f = OutFile::Create(s.Path);
  if (!f.ok()) return f.err;
  // The header's place; it is written once the totals are known.
  if (Error e = f.value->Append(std::vector<uint8_t>(goo::HeaderSize, 0))) return e;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<GooFile>(new GooFile(s, std::move(f.value)));
}

Error GooFile::Layer(int64_t layer, const LayerPixels& pixels) {
  if (pixels.Width != settings_.Width || pixels.Height != settings_.Height)
    return Error("layer " + std::to_string(layer) + " is " + std::to_string(pixels.Width) + " x " +
                 std::to_string(pixels.Height) + " pixels, the GOO file's display " +
                 std::to_string(settings_.Width) + " x " + std::to_string(settings_.Height));
  // Encoding uses only local state and runs on the calling thread; just the finished bytes go to
  // order_.
  auto data = goo::EncodeLayer(pixels);
  if (!data.ok()) return data.err;
  return order_.Put(layer, std::move(data.value));
}

Error GooFile::Layer(int64_t layer, const renderer::png::RunImage& runs) {
  if (runs.width != settings_.Width || runs.height != settings_.Height)
    return Error("layer " + std::to_string(layer) + " is not of the GOO file's display");
  goo::LayerEncoder enc;
  if (Error e = ForEachGreyRow(runs, [&enc](int64_t, std::span<const GreyRun> row) { enc.AddRow(row); }))
    return e;
  return order_.Put(layer, enc.Finish());
}

// Sizes are not checked here: a preview that is neither empty nor of its size makes Finish fail in
// EncodeHeader.
void GooFile::SetPreviews(std::vector<uint16_t> small, std::vector<uint16_t> big) {
  settings_.SmallPreview = std::move(small);
  settings_.BigPreview = std::move(big);
}

Error GooFile::Finish(const GooTotals& t) {
  // A missing layer stops here, before the end marker is written.
  if (Error e = order_.Close(t.Layers)) return e;
  auto header = goo::EncodeHeader(GooHeader(settings_, t));
  if (!header.ok()) return header.err;
  if (Error e = file_->Append(goo::Ending)) return e;
  // EncodeHeader returns exactly HeaderSize bytes, so this fills the reserved place without
  // touching the first layer. Commit comes last, once the header is in.
  if (Error e = file_->WriteAt(0, header.value)) return e;
  return file_->Commit();
}

}  // namespace qv::printfile
