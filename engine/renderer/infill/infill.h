// Hollowing of thick solids. The infill pass runs beside the slicer on the finished layer images: it
// waits for each layer file, finds the pixels that lie deep inside material which also exists far
// enough above and below, paints a hexagon lattice (type 1) or empty space (type 2) there, and
// rewrites the layer with the light mask and the lens distortion correction applied.
//
// Hatched plates are rendered without dimming, mask and distortion (the rasterizer leaves them out),
// so this pass gives every layer of the plate the mask and the correction exactly once: the hatched
// layers when it paints them, the solid bottom and top layers untouched otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "renderer/area/area.h"
#include "renderer/color.h"
#include "renderer/png/png.h"

namespace qv::renderer::risk {
class Collector;
}

namespace qv::renderer::infill {

inline constexpr int64_t minGap = 20;  // hexagon height in pixels below which the lattice clogs

// The hatching type of a profile: 0 off, 1 hexagon lattice, 2 hollow. Any other value is off, with
// a Warning naming it (the rasterizer and the pass must agree on whether a plate is hatched).
uint8_t HatchingType(uint8_t hatching);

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

  // Runs the whole pass for one plate whose layer files are ar.path + "/" + n + ".png". Returns when
  // every hatched layer has been written (its save tasks included), when Kill is seen, or at once for
  // hatching 0. plateID and the dimming settings are not used: hatched plates get no dimming.
  //
  // Errors: a layer that never appears, cannot be read or has another size is left as it is and
  // logged (Error, "Infill"); a layer that cannot be saved likewise ("Error saving layer"); the pass
  // goes on with the other layers and returns the first error. A kill returns "infill stopped".
  Error Process(area::AreaStruct& ar, int64_t width, int64_t height, int64_t plateID, int64_t layersCount,
                uint8_t hatching, int64_t hatchingOuterWall, int64_t hatchingWall, int64_t hatchingGap,
                int64_t hatchingTopCap, int64_t hatchingBottomCap, uint8_t dimmingType, int64_t dimWall,
                uint8_t dimAmount, uint64_t dimSkip, RGBA fillColor, RGBA blankColor,
                std::span<const uint8_t> maskPix);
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

// Applies the mask and the distortion correction to one layer's RGBA bytes and saves it as
// folder + "/" + layerID + ".png" (complete or not at all). A failure is logged (Error, "Infill",
// "Error saving layer") and returned.
// With `uniform`, rows outside [From, To) are known to hold its colour and are not read (no mask or
// correction may be set then). `risk`, when given, sees the finished layer.
Error saveLayer(int64_t layerID, std::vector<uint8_t> layer, const std::string& folder, int64_t width,
                int64_t height, std::span<const uint8_t> maskPix, const png::UniformRows* uniform = nullptr,
                risk::Collector* risk = nullptr);

}  // namespace qv::renderer::infill
