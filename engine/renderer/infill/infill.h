// Hollowing of thick solids: a stage of the layer pipeline of hollowed plates, between drawing and
// correcting. Each layer comes as it was drawn (its runs, in memory) from whichever layer worker drew
// it; the stage takes the layers in layer order, finds the pixels that lie deep inside material which
// also exists far enough above and below, paints a hexagon lattice (type 1) or empty space (type 2)
// there, and hands the layer on to the rest of the pipeline: the corrections the job's settings ask
// for (renderer::Corrects tells whether any applies), the look of the print-risk check, the job's
// output and the record of the layer's statistics (less the material removed). No layer is written
// before it is hollowed, and none is read back.
//
// The stage schedules (this header, infill.cpp); the geometry it works with (counters, deep pixels,
// painting) is in geometry.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/area.h"
#include "core/error.h"
#include "renderer/color.h"
#include "renderer/png/png.h"

namespace qv::renderer {
struct LayerSettings;
}

namespace qv::renderer::infill {

inline constexpr int64_t minGap = 20;  // hexagon height in pixels below which the lattice clogs

// Whether a profile's hatching type hollows the plate: 1 hexagon lattice, 2 hollow. Any other value
// is off. The one test of whether a plate is hollowed, for the layer settings and the stage.
bool Hollows(uint8_t hatching);

// The hatching type of a profile: 0 off, 1 hexagon lattice, 2 hollow. Any other value is off, with
// a Warning naming it.
uint8_t HatchingType(uint8_t hatching);

// The hollowing of a plate, from its profile.
struct Hollowing {
  uint8_t Type = 0;       // see HatchingType
  int64_t OuterWall = 0;  // solid wall kept inside the outline, in pixels
  int64_t Wall = 0;       // line width of the lattice, in pixels
  int64_t Gap = 0;        // height of a hexagon, in pixels (at least minGap)
  int64_t TopCap = 0;     // solid layers kept at the top of a solid
  int64_t BottomCap = 0;  // and at its bottom
};

// Pixels [A, B) of row Y of a layer.
struct CutSpan {
  int64_t Y = 0, A = 0, B = 0;
};

// The layers of a plate as the stage takes them: Count layers (numbered from 1; those below
// FirstLayer are not drawn) of Width × Height pixels in Fill on Blank.
struct StagePlate {
  int64_t Width = 0, Height = 0, Count = 0;
  int64_t FirstLayer = 1;
  RGBA Fill, Blank;
  double PixelArea = 0;  // square millimetres per pixel: takes the material removed off the statistics
  const std::atomic<bool>* Stop = nullptr;  // the job's stop request, when it has one
  // Holes drilled through the plate (drain holes and vents), cleared from each layer after it is
  // hollowed, so that hollowing sees the layers whole: the spans of layer n to clear, rows in
  // increasing order and the spans of a row left to right without overlapping. None: nothing.
  std::function<std::vector<CutSpan>(int64_t n)> Cuts;
  // Material of the plate that is not the model's (its supports): counted as empty where the stage
  // counts the solid layers below and above a pixel, so that a support standing under (or on) the
  // model does not make its bottom (or top) layers look like the middle of a solid and hollow them
  // away above the support. The spans of layer n (as Cuts), asked for layer after layer for the
  // layers below (counter 0) and above (counter 1), each in increasing order. None: all of it is the
  // model's.
  std::function<std::vector<CutSpan>(int64_t n, int counter)> NotModel;
};

class Stage {
 public:
  // The stage of a plate hollowed as `hollowing` asks, handing its layers on through `settings` (their
  // corrections, print-risk check, output and area record; it must outlive the stage). None, and no
  // error, for hatching 0 or an unknown type (HatchingType says so). Fails for a layer size no stage
  // can hold.
  static Result<std::unique_ptr<Stage>> Make(const StagePlate& plate, const Hollowing& hollowing,
                                             const LayerSettings& settings);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Layer `layer` as drawn (before any correction) with its statistics, from any thread, in any
  // order, once. The layers this makes ready (a layer waits for the layers above it that its top cap
  // needs) are painted and handed on by the calling thread. Returns the failure of a layer this call
  // handed on (it is also kept for Finish).
  Error Add(int64_t layer, png::RunImage runs, const base::LayerInfo& statistics);

  // Hands on layers the counters have made ready, on the calling thread, until none is ready and no
  // thread is counting: a layer worker with no more layers to draw calls it, so that the layers that
  // wait behind the counters are not left to the few threads still adding. Returns the failure of a
  // layer this call handed on (it is also kept for Finish).
  Error Help();

  // After the last layer (every Add and Help has returned): layers up to lastLayer that never came are
  // missing (logged, and a failure), the layers still waiting are hollowed with what came and handed
  // on. Returns the failure of the lowest layer that failed, "infill stopped" when the job was stopped
  // or Kill set, else no error.
  Error Finish(int64_t lastLayer);

  // Whether a failure has been kept.
  bool Failed() const;

  std::atomic<bool> Kill{false};  // stops the stage: no further layer is handed on

  // Square pixels of material each layer lost (entry n − 1 for layer n; a partly covered pixel
  // counts by its coverage), filled as layers are handed on; sized Count.
  std::vector<double> Removed;

 private:
  struct State;
  explicit Stage(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The lattice: a width × height RGBA image in blankColor with hexagon outlines of line width `wall`
// in fillColor (alpha 255). Hexagons are `space` pixels high and stacked in columns
// trunc(1.15 space) + trunc(0.575 space) pixels apart, each joined to its right neighbour by a bar at
// mid-height. A space below 1 gives the blank image.
std::vector<uint8_t> hexagonGenerate(int64_t width, int64_t height, RGBA fillColor, RGBA blankColor,
                                     int64_t wall, int64_t space);

// Updates one byte counter per pixel from a layer's RGBA bytes: a pixel whose red byte is non-zero
// adds 1 (up to cap, taken as a byte), any other pixel resets its counter to 0. An empty layer
// changes nothing.
void addLayerPix(std::span<uint8_t> mask, std::span<const uint8_t> layer, int64_t cap);

// Paints pattern pixels into `layer` (red, green and blue; alpha kept) at every pixel that is deep
// inside material (red 255 in the whole square of ± wall pixels, as the dimming scan finds them)
// and whose counters equal the caps (as bytes). Returns the material removed, in pixels: each
// painted pixel counts by how much its red byte fell relative to the range blankRed … 255.
double hatchingLayer(std::span<const uint8_t> beforeLayer, std::span<const uint8_t> afterLayer,
                     int64_t topCap, int64_t bottomCap, std::span<uint8_t> layer, int64_t pixs,
                     std::span<const uint8_t> pattern, int64_t width, int64_t height, int64_t wall,
                     uint8_t blankRed = 0);

// The deep pixels of a layer that the dimming scan lists for the red channel and the value 255 (byte
// offsets, in increasing order), scanning only a window around the material.
std::vector<int64_t> deepPositions(int64_t width, int64_t height, int64_t wall, std::span<const uint8_t> pix);

}  // namespace qv::renderer::infill
