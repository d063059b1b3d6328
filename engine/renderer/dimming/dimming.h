// Dimming of large solid areas: pixels at least a wall's thickness inside solid material are
// darkened, all by a fixed factor or in a checkerboard that alternates from layer to layer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "renderer/color.h"

namespace qv::renderer::dimming {

// The dimming of one job, from the profile.
struct Settings {
  uint8_t Type = 0;    // 0 off, 1 every other pixel (shifting each layer), anything else every deep pixel
  int64_t Wall = 0;    // how deep inside material a pixel must lie, in pixels; 0 is off
  uint8_t Amount = 0;  // the brightness a dimmed pixel keeps (255 keeps all)
  uint64_t Skip = 0;   // layers up to this number are not dimmed
};

// Darkens `pix` (RGBA, rows of 4 × width bytes) in place. Nothing happens unless dimmingType is
// non-zero, layerNumber > dimSkip and wall is non-zero. maxDimming is the brightness kept (255 keeps
// all); dimmingType 1 dims every other pixel, shifting each layer, any other type every deep pixel.
void Dimming(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint64_t dimSkip,
             uint8_t dimmingType, uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix);

// Rows known to hold material: every pixel outside rows [From, To) is `Blank`, and so is every
// pixel outside columns [Left, Right) when Right > Left.
struct Band {
  int64_t From = 0, To = 0;
  RGBA Blank;
  int64_t Left = 0, Right = 0;
  // When Columns or Rows is above 0, `pix` holds only columns [X, X + Columns) and rows
  // [Y, Y + Rows) of the image (rows of Columns pixels), every other pixel being Blank. The window
  // must reach a wall's width (plus one) past the band on every side the image goes on, and Blank
  // must not be full; otherwise nothing is dimmed (logged).
  int64_t X = 0, Y = 0, Columns = 0, Rows = 0;
};

// Dimming of a layer whose material lies in `band`: the same bytes as above, but when the blank
// colour can never be full only the band's rows are scanned. With keyOnly, `pix` holds one byte per
// pixel, the key channel (KeyChannel), and every byte comes out as that channel of the RGBA dimming;
// the other channels of such a layer must be 0 in both colours (0 dims to 0).
void Dimming(int64_t width, int64_t height, int64_t layerNumber, int64_t wall, uint64_t dimSkip,
             uint8_t dimmingType, uint8_t maxDimming, RGBA fillColor, std::span<uint8_t> pix,
             const Band& band, bool keyOnly = false);

// The channel that tells solid pixels apart: the fill colour's strongest one, green on a tie.
int KeyChannel(RGBA fillColor);

// Whether Dimming with these settings can darken a pixel of colour `c` (for example the background):
// it is active for the layer and the colour's key byte passes both of its tests.
bool CanDim(int64_t layerNumber, int64_t wall, uint64_t dimSkip, uint8_t dimmingType, RGBA fillColor, RGBA c);

// Byte offsets of the pixels deep inside solid material: scanned in hWall × hWall sections
// (hWall = wall / 2, at least 1) whose key bytes all equal maxColorDimming, each pixel then passing
// wallCheck. An outer band of sections is never scanned.
std::vector<int64_t> DimmablePos(int64_t width, int64_t height, int64_t wall, int colorKey,
                                 uint8_t maxColorDimming, std::span<const uint8_t> pix);

// The neighbourhood test of one scan: whether every key byte in the square of 2 × wall + 1 pixels
// around `pos` is 255 (offsets run through the flat buffer; one outside it fails). A test right
// after a success one pixel to the left in the same row only checks the new right-hand column.
// The incremental state belongs to this object, so concurrent scans never share it.
class wallCheck {
 public:
  bool operator()(int64_t pos, int64_t wall, int64_t width, int colorKey, uint8_t maxColorDimming,
                  std::span<const uint8_t> pix);

 private:
  int64_t lastP_ = -1;
  bool lastOk_ = false;
};

}  // namespace qv::renderer::dimming
