// Hollowing of thick solids. The infill pass runs beside the slicer on the finished layer images: it
// waits for each layer file, finds the pixels that lie deep inside material which also exists far
// enough above and below, paints a hexagon lattice (type 1) or empty space (type 2) there, and
// rewrites the layer with the light mask and the lens distortion correction applied.
//
// The pass owns the corrections of a hollowed plate: the rasterizer writes such layers plain (see
// slicer::LayerSettingsFor), and this pass gives every layer of the plate the corrections it
// is handed exactly once, through the same renderer::Correct as the rasterizer's: the hatched layers
// when it paints them, the solid bottom and top layers unpainted.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "renderer/color.h"
#include "renderer/correct.h"

namespace qv::output {
class Output;
}

namespace qv::renderer::risk {
class Collector;
}

namespace qv::renderer::infill {

inline constexpr int64_t minGap = 20;  // hexagon height in pixels below which the lattice clogs

// Whether a profile's hatching type hollows the plate: 1 hexagon lattice, 2 hollow. Any other value
// is off. The one test of whether a plate is hollowed, for the rasterizer's settings and the pass.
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

// The layer files a pass reads: output::LayerPath(Folder, n) for n = 1 … Count, each Width × Height
// pixels in Fill on Blank. The layers it finishes go to Output.
struct PassLayers {
  std::string Folder;
  int64_t Width = 0, Height = 0, Count = 0;
  RGBA Fill, Blank;
  output::Output* Output = nullptr;  // takes every layer the pass finishes (none: Folder); not owned
};

struct Infill {
  std::atomic<bool> Kill{false};  // stops the pass before its next layer

  // Set by the job once the slicer has returned: how many layer files exist (files 1 … n), or 0
  // when slicing failed. Until then (-1) the pass waits for every layer file it needs; afterwards a
  // file that is still missing never comes.
  std::atomic<int64_t> LayersWritten{-1};
  int64_t FirstLayer = 1;  // layers below this number are not rendered by the slicer
  // The job's print-risk check (none: no check). The rasterizer leaves hatched layers to this pass,
  // which hands over every layer as it leaves it: rewritten, or as the rasterizer wrote it.
  risk::Collector* Risk = nullptr;

  // Square pixels of material each hatched layer lost (entry n − 1 for layer n; a partly covered
  // pixel counts by its coverage), so that the plate's resin volume can be corrected. Filled by
  // Process; sized layersCount.
  std::vector<double> Removed;

  // Runs the whole pass over one plate's layer files. Returns when every layer it rewrites has been
  // written (its save tasks included), when Kill is seen, or at once for hatching 0. Every layer it
  // writes gets `corrections` (hollowed plates get no dimming: the job hands none).
  //
  // Errors: a layer that never appears, cannot be read or has another size is left as it is and
  // logged (Error, "Infill"); a layer that cannot be saved likewise ("Error saving layer"); the pass
  // goes on with the other layers and returns the first error. A kill returns "infill stopped".
  Error Process(const PassLayers& layers, const Hollowing& hollowing, const Corrections& corrections);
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
