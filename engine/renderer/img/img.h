// Layer image files: complete-or-nothing PNG writes, waiting for a layer file to appear, and
// loading an image of any supported format as RGBA.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "renderer/image/image.h"
#include "renderer/png/png.h"

namespace qv::compress {
class Spool;
}

namespace qv::renderer::img {

// Writes `image` as PNG at best speed into filePath + ".tmp" (permissions 0666 before the umask,
// through a 4096-byte buffer), then renames it to filePath. On any failure after the temporary file
// was created it is closed and left on disk, and an existing filePath is untouched, so a layer file
// that exists is always complete. `spool`, when given, takes the file for the plate's archive as it
// is written (up to 64 MiB; a larger file is left to the packer).
Error SaveToPngFile(const std::string& filePath, const image::Image& image,
                    const png::UniformRows* uniform = nullptr, compress::Spool* spool = nullptr);

// Writes the encoded layer file `png` the same way: complete or not at all, handed to `spool` when
// one is given.
Error SaveLayerFile(const std::string& filePath, std::span<const uint8_t> png, compress::Spool* spool);

// SaveToPngFile for a layer held as runs: the same file as for the image the runs describe. `buffers`,
// when given, lends the encoder its working memory (a writer of many layers keeps it warm).
Error SaveRunsToPngFile(const std::string& filePath, const png::RunImage& runs,
                        compress::Spool* spool = nullptr, png::EncoderBufferPool* buffers = nullptr);

// Creates or truncates `path` (0666 before the umask) and writes `image` as PNG with default settings.
Error SavePNG(const std::string& path, const image::Image& image);

// Returns once `path` exists, testing every 100 ms; after 999 sleeps logs "Break wait limit"
// (module "Image", Error) and returns anyway.
void WaitFor(const std::string& path);

// Reads and decodes `file` by its leading bytes (PNG, JPEG, GIF, BMP, TIFF). An RGBA image is
// returned as decoded; any other kind is copied into a new RGBA image (logging "Image converted to
// RGBA", module "IMG", Warning). An image of more than maxPixels pixels is refused before its pixels
// are allocated (a file from outside may claim any size).
Result<image::Image> LoadPix(const std::string& file, uint64_t maxPixels = png::MaxPixels);

// LoadPix as runs: the same pixels, without laying them out for a PNG file (see png::DecodeRuns).
Result<png::RunImage> LoadRuns(const std::string& file, uint64_t maxPixels = png::MaxPixels);

// ---- the image-format registry ---------------------------------------------------------------

// A decoder gets the data and the largest image it may return, in pixels; it refuses a larger one
// before allocating for it.
using DecodeFn = std::function<Result<image::Image>(std::span<const uint8_t>, uint64_t maxPixels)>;

// Adds a format recognised by `magic` at the start of the data ('?' matches any byte). The built-in
// formats are registered on first use of the registry: "png" (our codec), "jpeg", "gif", "bmp"
// (stb_image) and "tiff" (libtiff).
void RegisterFormat(const std::string& name, const std::string& magic, DecodeFn decode);

struct Decoded {
  image::Image image;
  std::string format;  // the registered name
};
// Picks the decoder by the leading bytes; unknown data gives "image: unknown format".
Result<Decoded> Decode(std::span<const uint8_t> data, uint64_t maxPixels = png::MaxPixels);

namespace detail {
// WaitFor with the sleep and the number of sleeps given (for tests).
void WaitFor(const std::string& path, const std::function<void()>& sleep, int limit);
}  // namespace detail

}  // namespace qv::renderer::img
