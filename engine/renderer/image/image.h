// In-memory raster images: the pixel kinds that the image decoders produce and that the layer
// pipeline works on. Pixel bytes are row after row, `stride` bytes per row, origin at the top left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/color.h"

namespace qv::renderer::image {

// Pixel kinds. RGBA and RGBA64 hold colours premultiplied by alpha, NRGBA and NRGBA64 do not;
// 16-bit samples are stored big-endian. Paletted pixels are one byte indexing `palette`.
enum class Model : uint8_t { Gray, Gray16, RGBA, NRGBA, RGBA64, NRGBA64, Paletted };

const char* ModelName(Model m);
int BytesPerPixel(Model m);

// A colour as 16-bit channels premultiplied by alpha.
struct Color64 {
  uint32_t R = 0, G = 0, B = 0, A = 0;  // each 0 … 0xffff
  friend bool operator==(const Color64&, const Color64&) = default;
};

struct Image {
  Model model = Model::RGBA;
  int64_t width = 0, height = 0;
  int64_t stride = 0;         // bytes per row
  std::vector<uint8_t> pix;   // height × stride bytes
  std::vector<RGBA> palette;  // Paletted only: non-premultiplied entries

  bool empty() const { return width <= 0 || height <= 0; }
  const uint8_t* row(int64_t y) const { return pix.data() + y * stride; }
  uint8_t* row(int64_t y) { return pix.data() + y * stride; }
  // The pixel at (x, y) as premultiplied 16-bit colour; (x, y) must lie inside the image.
  Color64 At(int64_t x, int64_t y) const;
};

// A zeroed image of the given kind (all pixels transparent black, or palette index 0).
Image New(Model m, int64_t width, int64_t height);
inline Image NewRGBA(int64_t width, int64_t height) {
  return New(Model::RGBA, width, height);
}

// Large pixel buffers are recycled between layers: a fresh multi-megabyte allocation costs a page
// fault per 4 KiB on first touch, more than the drawing itself. TakeBuffer returns a buffer of n
// bytes whose contents are unspecified; GiveBuffer keeps a buffer for a later TakeBuffer (a few are
// kept, the oldest dropped first); ReleaseBuffers frees every kept buffer.
// With `sparse`, a buffer not found among the kept ones is made by TakeZeroBuffer, for a caller that
// writes only a part of it.
std::vector<uint8_t> TakeBuffer(size_t n, bool sparse = false);
void GiveBuffer(std::vector<uint8_t>&& buffer);
// A fresh buffer of n zero bytes whose pages take no memory until written: a layer drawn in a part of
// a large display holds only the rows it touches.
std::vector<uint8_t> TakeZeroBuffer(size_t n);
// With `inBackground` the buffers leave the pool at once and are freed on a pool task.
void ReleaseBuffers(bool inBackground = false);
// How many buffers are kept now, and their bytes.
size_t PooledBuffers();
size_t PooledBytes();
// Frees the oldest kept buffers until the rest hold at most `atMost` bytes; returns their bytes.
size_t TrimBuffers(size_t atMost);

// A new RGBA image of the same size with every pixel of `src` copied in, replacing (no blending):
// grey g becomes (g, g, g, 255), non-premultiplied colours are premultiplied.
Image ToRGBA(const Image& src);

}  // namespace qv::renderer::image
