// One layer on its way through the layer pipeline (renderer/pipeline.h): its pixels, how they are
// laid out and what is known about them, and the steps that make and release it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "renderer/budget.h"
#include "renderer/color.h"
#include "renderer/distortion/distortion.h"
#include "renderer/image/image.h"
#include "renderer/png/png.h"

namespace qv::renderer {

class LayerBands;

struct LayerFrame {
  int64_t Number = 0;             // the layer's number, counted from 1
  int64_t Width = 0, Height = 0;  // the layer's size in pixels
  image::Image Pixels;            // RGBA, or one byte per pixel (Paletted) when Channel is not -1
  RGBA Fill, Blank;               // the colours of material and of the background
  // The pixels Pixels holds: its pixel (0, 0) is pixel (Window.X0, Window.Y0) of the layer, and every
  // pixel of the layer outside the window is Blank (see Windowed). The whole layer unless the frame
  // was made for a window.
  distortion::Region Window;

  // The shortcuts. Each is decided once, when the frame is made, and every step keeps it true.
  //  - One byte per pixel: the colours differ in one channel only, so that channel's byte tells the
  //    whole colour (the palette gives it back) and every step works on a quarter of the bytes.
  //  - Known background: every pixel outside Drawn still holds Blank, so the corrections work only
  //    near the drawing and the encoder writes the rest without reading it.
  //  - Kept canvas: a frame whose pixels changed only inside Drawn goes back to the kept canvases,
  //    and the next layer of the same size and colours repaints just that box.
  //  - Window: the frame holds only the drawn box (and what the corrections read past it); the rest
  //    of the layer is Blank by construction and is written without being held.
  bool Shortcuts = false;         // the layer may take the shortcuts at all (LayerSettings::Shortcuts)
  int Channel = -1;               // the channel (0 red, 1 green, 2 blue) one byte holds; -1: RGBA
  distortion::Region Drawn;       // the pixels drawing can have touched; the whole image when not known
  bool OnlyDrawnChanged = false;  // no pixel outside Drawn differs from Blank

  // What the encoder may write without reading (see png::UniformRows), when UniformKnown.
  png::UniformRows Uniform;
  bool UniformKnown = false;

  std::vector<uint8_t> Drawing;  // the drawn pixels, when the lens correction wrote its result beside them

  // A frame drawn a band of rows at a time (see bands.h): Pixels holds no pixels (only their kind,
  // size, stride and palette) and its rows come from Bands. No correction changes such a frame.
  std::shared_ptr<LayerBands> Bands;

  FrameBudget::Admission Held;  // the frame's bytes in the job's frame budget, until Release
};

// Whether the frame holds only a window of its layer (Pixels smaller than the layer).
bool Windowed(const LayerFrame& frame);
// The frame's window as the encoder and the print-risk check take it.
png::Window WindowOf(const LayerFrame& frame);

// The channel a layer in `fill` on `blank` can be drawn in with one byte per pixel, or -1 when its
// colours differ in more than one way.
int CompactChannel(RGBA fill, RGBA blank);

// What a new frame is for.
struct FrameRequest {
  int64_t Number = 0;             // the layer's number
  int64_t Width = 0, Height = 0;  // the display's size
  RGBA Fill, Blank;
  bool Shortcuts = false;   // the frame may take the shortcuts
  bool FullColour = false;  // RGBA pixels even when one channel tells the colours apart
  // With the shortcuts, the pixels to hold (clamped to the layer): a layer drawn in a box much
  // smaller than the display needs only the box's memory. None: the whole layer.
  const distortion::Region* Window = nullptr;
  // With the shortcuts, for a whole layer of one byte per pixel on a zero background: hold memory
  // only for the rows written. For layers the lens resamples, which cannot be windowed but whose
  // drawing and samples stay near the model.
  bool Sparse = false;
  // The frame is drawn in bands (its Bands give the pixels): none are held.
  bool NoPixels = false;
};

// How a frame for a request lays out its pixels: the window of the layer it holds, one byte per pixel
// (Channel, see LayerFrame) or RGBA, and so the bytes of each of its rows.
struct FrameLayout {
  distortion::Region Window;
  int Channel = -1;
  int64_t RowBytes = 0, Rows = 0;
  size_t Bytes() const { return static_cast<size_t>(RowBytes) * static_cast<size_t>(Rows); }
};
FrameLayout LayoutOf(const FrameRequest& request);

// A frame for a layer with every pixel Blank, one byte per pixel unless FullColour (or no one channel
// tells the colours apart, or no shortcuts). A whole layer's pixels come from the kept canvases when
// one of this size, layout and background is free, else from a fresh buffer painted in full; a
// window's from the buffer pool, painted.
LayerFrame NewFrame(const FrameRequest& request);

// A frame of RGBA pixels of which nothing is known (a layer read back from its file).
LayerFrame FrameOf(int64_t number, int64_t width, int64_t height, RGBA fill, RGBA blank,
                   std::vector<uint8_t> rgba);

// Gives the frame's buffers back for later layers: to the kept canvases (repainted inside Drawn
// only) when only Drawn changed, else to the buffer pool. The frame is empty afterwards.
void Release(LayerFrame& frame);

// Frees the kept canvases. With `inBackground` the canvases leave the pool at once but their memory is
// given back on a pool task: freeing hundreds of megabytes takes a while, and the end of a job (its
// packing) need not wait for it.
void ReleaseLayerCanvases(bool inBackground = false);
// How many canvases are kept now.
size_t KeptLayerCanvases();

// The bytes the pools keep for later layers: the kept canvases and the buffer pool (image.h).
size_t PooledFrameBytes();
// Frees kept buffers, the buffer pool's first and then the oldest canvases, until the pools hold at
// most `atMost` bytes.
void TrimFramePools(size_t atMost);

}  // namespace qv::renderer
