#include "renderer/correct.h"

#include <algorithm>
#include <utility>

#include "renderer/distortion/distortion.h"
#include "renderer/mask/mask.h"

namespace qv::renderer {

namespace {

// Whether the channels that do not change between blank and fill are 0: scaling or blending (the
// corrections, a mask) keeps them 0, so the changing channel still tells the whole colour.
bool unchangedAreZero(RGBA fill, RGBA blank) {
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  for (int c = 0; c < 3; ++c)
    if (f[c] == b[c] && f[c] != 0) return false;
  return true;
}

// Whether dimming and the lens correction can work on the compact channel as they work on RGBA
// pixels: the channels that do not change must be 0 and the dimming's key channel must be the
// changing one.
bool compactCorrections(RGBA fill, RGBA blank) {
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  const int key = dimming::KeyChannel(fill);
  return unchangedAreZero(fill, blank) && f[key] != b[key];
}

bool dims(const dimming::Settings& d, int64_t layerNumber) {
  return d.Type != 0 && d.Wall != 0 && layerNumber > static_cast<int64_t>(d.Skip);
}

// Dimming changes only solid pixels (inside the drawn box) unless the background itself passes its
// test; then the whole image may change.
void dim(LayerFrame& f, const dimming::Settings& d) {
  const int64_t width = f.Width, height = f.Height;
  if (dimming::CanDim(f.Number, d.Wall, d.Skip, d.Type, f.Fill, f.Blank)) f.OnlyDrawnChanged = false;
  dimming::Band band{f.Drawn.Y0, f.Drawn.Y1, f.Blank, f.Drawn.X0, f.Drawn.X1};
  if (Windowed(f)) {
    band.X = f.Window.X0, band.Y = f.Window.Y0;
    band.Columns = f.Pixels.width, band.Rows = f.Pixels.height;
    if (band.Columns == 0 || band.Rows == 0) return;  // nothing drawn: nothing to dim
  }
  if (f.Channel >= 0) {
    dimming::Dimming(width, height, f.Number, d.Wall, d.Skip, d.Type, d.Amount, f.Fill, f.Pixels.pix, band,
                     true);
  } else if (f.Shortcuts) {
    dimming::Dimming(width, height, f.Number, d.Wall, d.Skip, d.Type, d.Amount, f.Fill, f.Pixels.pix, band);
  } else {
    dimming::Dimming(width, height, f.Number, d.Wall, d.Skip, d.Type, d.Amount, f.Fill, f.Pixels.pix);
  }
}

// The mask scales every byte: on one byte per pixel with a background byte of 0 it leaves the
// background as it is, so only the drawn box needs it; anything else changes the whole image.
void applyMask(LayerFrame& f, std::span<const uint8_t> m) {
  if (m.empty()) return;
  if (f.Channel < 0) {
    mask::Offset(f.Pixels.pix, m);
    f.OnlyDrawnChanged = false;
    return;
  }
  const int64_t width = f.Width, height = f.Height;
  const uint8_t blank[3] = {f.Blank.R, f.Blank.G, f.Blank.B};
  if (Windowed(f)) {
    // A window is made only where the mask leaves the background as it is (see WindowMargin).
    const mask::Window w{f.Window.X0, f.Window.Y0, f.Pixels.width, f.Pixels.height, width, height};
    mask::OffsetChannel(f.Pixels.pix, w, m, f.Channel, f.Drawn.Y0, f.Drawn.Y1, f.Drawn.X0, f.Drawn.X1);
  } else if (blank[f.Channel] == 0) {
    mask::OffsetChannel(f.Pixels.pix, width, m, f.Channel, f.Drawn.Y0, f.Drawn.Y1, f.Drawn.X0, f.Drawn.X1);
  } else {
    mask::OffsetChannel(f.Pixels.pix, width, m, f.Channel, 0, height, 0, width);
    f.OnlyDrawnChanged = false;
  }
}

void correctLens(LayerFrame& f, const distortion::Lens& lens) {
  if (Windowed(f)) return;  // never made for a layer the lens resamples (see WindowMargin)
  const int bytesPerPixel = f.Channel < 0 ? 4 : 1;
  if (f.Shortcuts && (f.Blank.R | f.Blank.G | f.Blank.B) == 0) {
    // On a black background (which the mask keeps black) only samples near the drawn pixels can be
    // anything but black; the rows not sampled are black.
    distortion::Region sampled;
    if (auto fixed =
            distortion::ApplyFix(lens, f.Pixels.pix, f.Pixels.width, f.Drawn, sampled, bytesPerPixel)) {
      f.Drawing = std::move(f.Pixels.pix);
      f.Pixels.pix = std::move(*fixed);
      f.Uniform = {sampled.Y0, sampled.Y1, 0, 0, 0};
      f.UniformKnown = true;
    }
    return;
  }
  const uint8_t* drawn = f.Pixels.pix.data();
  f.Pixels.pix = distortion::ApplyFix(lens, std::move(f.Pixels.pix), bytesPerPixel);
  if (f.Pixels.pix.data() != drawn) {
    f.UniformKnown = false;
    f.OnlyDrawnChanged = false;
  }
}

}  // namespace

std::optional<int64_t> WindowMargin(const Corrections& c, int64_t layerNumber, RGBA fill, RGBA blank,
                                    bool fullColour) {
  const int channel = fullColour ? -1 : CompactChannel(fill, blank);
  const uint8_t b[3] = {blank.R, blank.G, blank.B};
  // The mask is matched with the layer byte for byte on RGBA pixels, and scales a background that is
  // not black: both change pixels outside any window.
  if (!c.Mask.empty() && (channel < 0 || b[channel] != 0)) return std::nullopt;
  // The lens resamples the whole layer.
  if (c.Lens) return std::nullopt;
  const dimming::Settings& d = c.Dimming;
  if (!dims(d, layerNumber)) return 0;
  // Dimming reads sections up to a wall's width past the drawing; a background whose key byte is
  // full could itself be dimmed.
  if (b[dimming::KeyChannel(fill)] == 255) return std::nullopt;
  return std::min<int64_t>(std::max<int64_t>(d.Wall, 0), int64_t{1} << 22) + 2;
}

bool Corrects(const Corrections& c, int64_t layerNumber) {
  return dims(c.Dimming, layerNumber) || !c.Mask.empty() || c.Lens;
}

int WorkingCopies(const Corrections& c, int64_t layerNumber) {
  return (dims(c.Dimming, layerNumber) ? 1 : 0) + (c.Lens ? 1 : 0);
}

bool NeedsFullColour(const Corrections& c, int64_t layerNumber, RGBA fill, RGBA blank) {
  const bool compactMask = c.MaskGrey && unchangedAreZero(fill, blank);
  const bool lens = c.Lens != nullptr;
  return (!c.Mask.empty() && !compactMask) ||
         ((dims(c.Dimming, layerNumber) || lens) && !compactCorrections(fill, blank));
}

void Correct(LayerFrame& f, const Corrections& c) {
  dim(f, c.Dimming);
  applyMask(f, c.Mask);
  if (!f.OnlyDrawnChanged) f.UniformKnown = false;
  if (c.Lens) correctLens(f, c.Lens);
}

}  // namespace qv::renderer
