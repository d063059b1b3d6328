// The printer's light mask: an RGBA image whose bytes say how much of each layer pixel's brightness
// to keep (255 keeps all of it). It is read once per job, weakened by the mask effect, and multiplied
// into every layer image byte by byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::renderer::mask {

// The mask's RGBA bytes (4 per pixel, rows of 4 × width bytes), already weakened. Empty means no mask.
using Mask = std::vector<uint8_t>;

// Reads customMask + "/mask.png" when customMask is not empty and that file exists, otherwise
// "public/plates/mask.png". A missing file gives an empty mask. Every byte b of the image (alpha
// included) becomes min(255, b + ef) with ef = 255 × effect / 100 truncated; effect is a percentage
// and is held to 0 … 100. The length of the mask is its size(). The file comes from the printer:
// an image of more than maxPixels pixels (the layer size) is refused unread, giving no mask.
Mask Load(const std::string& customMask, float effect, uint64_t maxPixels);

// Multiplies red, green and blue of every pixel of `pix` by the mask byte at the same offset / 255
// (whole numbers, truncated); alpha is untouched. Only the leading part common to both buffers is
// processed: they are matched byte for byte, not by pixel coordinates.
void Offset(std::span<uint8_t> pix, std::span<const uint8_t> mask);

// Whether every whole pixel of the mask has equal red, green and blue bytes (alpha aside): such a
// mask darkens the channels of a layer pixel alike.
bool IsGrey(std::span<const uint8_t> mask);

// Offset of a layer held as one channel per pixel (`pix`, rows of `width` bytes): within rows
// [y0, y1) and columns [x0, x1) each byte becomes what Offset makes of that channel of the RGBA
// layer, with the mask's byte `channel` of the pixel; the other bytes are left as they are.
void OffsetChannel(std::span<uint8_t> pix, int64_t width, std::span<const uint8_t> mask, int channel,
                   int64_t y0, int64_t y1, int64_t x0, int64_t x1);

// Where a buffer's pixels lie in a layer: columns [X, X + Width) and rows [Y, Y + Height) of a
// layer of LayerWidth × LayerHeight pixels.
struct Window {
  int64_t X = 0, Y = 0, Width = 0, Height = 0;
  int64_t LayerWidth = 0, LayerHeight = 0;
};

// OffsetChannel of a layer of which `pix` holds only `window` (rows of window.Width bytes): the
// rows and columns are the layer's, as is the mask's pixel each byte is weighed with; the bytes
// changed are those OffsetChannel changes in the whole layer that lie in the window.
void OffsetChannel(std::span<uint8_t> pix, const Window& window, std::span<const uint8_t> mask, int channel,
                   int64_t y0, int64_t y1, int64_t x0, int64_t x1);

}  // namespace qv::renderer::mask
