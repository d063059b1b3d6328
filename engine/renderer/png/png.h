// The system's PNG codec. The decoder reads any standard PNG file. The encoder is specialised for
// layer images: it writes 8-bit truecolour without alpha (with alpha, colour type 6, only for a
// straight-alpha image with transparent pixels at a level other than best speed), filter None on
// every row, IHDR, IDAT chunks of at most 32768 bytes and IEND. At the best-speed level the Deflate stream is
// built directly from runs of equal pixels, which is many times faster than a general compressor on the large
// flat images that layers are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "renderer/image/image.h"

namespace qv::renderer::png {

// "png: invalid format: " + detail and "png: unsupported feature: " + detail.
Error FormatError(std::string_view detail);
Error UnsupportedError(std::string_view detail);

// The 8-byte signature every PNG file starts with.
inline constexpr std::string_view Signature{"\x89PNG\r\n\x1a\n", 8};

// Codes of Encoder::CompressionLevel; any other value counts as DefaultCompression.
enum : int {
  DefaultCompression = 0,
  NoCompression = -1,
  BestSpeed = -2,
  BestCompression = -3,
};

// Receives the encoded bytes; a returned error stops the encoding and is passed on.
using Writer = std::function<Error(const uint8_t* data, size_t n)>;

// The working state of one encoding (compressor, row and chunk buffers), reusable across encodings.
struct EncoderBuffer;
struct EncoderBufferDeleter {
  void operator()(EncoderBuffer* b) const;
};
using EncoderBufferPtr = std::unique_ptr<EncoderBuffer, EncoderBufferDeleter>;

// An optional pool of encoder buffers. Get may return null; Put takes a buffer back.
class EncoderBufferPool {
 public:
  virtual ~EncoderBufferPool() = default;
  virtual EncoderBufferPtr Get() = 0;
  virtual void Put(EncoderBufferPtr b) = 0;
};

// A thread-safe pool that keeps every buffer given back.
class SimpleBufferPool : public EncoderBufferPool {
 public:
  EncoderBufferPtr Get() override;
  void Put(EncoderBufferPtr b) override;

 private:
  std::mutex mu_;
  std::vector<EncoderBufferPtr> free_;
};

// What the caller already knows of an image: every row outside [From, To) holds only the colour
// (R, G, B), and when Right > Left so does every pixel of the other rows outside columns
// [Left, Right). The best-speed encoder writes those pixels without reading them (a layer usually
// draws in a box much smaller than the image); the bytes written are the same. Other levels ignore it.
struct UniformRows {
  int64_t From = 0, To = 0;
  uint8_t R = 0, G = 0, B = 0;
  int64_t Left = 0, Right = 0;
};

// A layer as runs of equal pixels: each row is a list of runs from column 0 to the width, a run
// ending at column `end` (exclusive) with colour `rgb` (red in bits 0-7, green 8-15, blue 16-23).
// Two runs side by side in a row have different colours. Layers are mostly flat, so a layer of
// 3840 × 2400 pixels is a few thousand runs where its pixels are 37 MB.
struct Run {
  uint32_t end = 0;
  uint32_t rgb = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

struct RunImage {
  int64_t width = 0, height = 0;
  std::vector<Run> runs;         // every row's runs, row after row
  std::vector<uint32_t> starts;  // height + 1 entries: row y is runs[starts[y]] … runs[starts[y + 1] - 1]

  std::span<const Run> row(int64_t y) const {
    return {runs.data() + starts[static_cast<size_t>(y)], runs.data() + starts[static_cast<size_t>(y) + 1]};
  }
  // Appends a row of `n` runs (a run beside one of the same colour is joined to it).
  void addRow(const Run* r, size_t n);
};

// The runs of an image's pixels as At() gives them (premultiplied colour, high bytes kept); RGBA
// and NRGBA rows are read as they are (alpha dropped), as the encoder writes them.
RunImage RunsOf(const image::Image& img);

// Each pixel of `target` whose red is below that of `source` at the same place takes the source's
// colour (the brighter of two grey layers wins). Fails, changing nothing, when the sizes differ.
Error MergeRuns(RunImage& target, const RunImage& source);

// Where the pixels given to the encoder lie in the image it writes: they are columns [X, X + width)
// and rows [Y, Y + height) of a Width × Height image (width and height the given image's, either may
// be 0) whose every other pixel is the uniform colour. A layer holds only the box it draws in.
struct Window {
  int64_t X = 0, Y = 0;
  int64_t Width = 0, Height = 0;
};

// The rows of an image handed over a band of rows at a time (a large layer drawn in bands holds one
// band at once). Row(y) gives row y of the image, valid until the next call; rows are asked for in
// increasing order as a rule (a row before the band held is drawn again). Never null: it throws when
// a band cannot be had (out of memory).
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const uint8_t* Row(int64_t y) = 0;
};

struct Encoder {
  int CompressionLevel = DefaultCompression;
  EncoderBufferPool* BufferPool = nullptr;
  const UniformRows* Uniform = nullptr;
  // At best speed, called with each row the encoder has just read (in increasing order; not the
  // rows Uniform says it need not read), so that a caller can look at the row while it is in the
  // cache. It must not throw.
  const std::function<void(int64_t y)>* RowRead = nullptr;
  // At best speed with Uniform, the image given is this window of the image written (row numbers
  // given to RowRead are those of the image written). Other levels refuse a window.
  const png::Window* Window = nullptr;
  // At best speed, the rows of the image come from here: the image given holds no pixels, only their
  // kind (RGBA or Paletted), size, stride and palette.
  RowSource* Rows = nullptr;

  // Writes `img` as PNG. Width and height must each be 1 … 4294967295, otherwise the error is
  // "invalid image size: <w>x<h>" and nothing is written. RGBA and NRGBA pixels are copied as they
  // are (alpha dropped); other kinds are converted through 16-bit colour (high bytes kept). At levels
  // other than best speed an NRGBA, NRGBA64 or paletted image with any pixel not fully opaque is
  // written as non-premultiplied 8-bit RGBA (colour type 6) instead.
  Error Encode(const Writer& w, const image::Image& img) const;

  // Writes runs as best speed writes the image they describe: the same bytes, whatever the level.
  Error EncodeRuns(const Writer& w, const RunImage& runs) const;
};

// Encodes with default settings.
Error Encode(const Writer& w, const image::Image& img);

// Largest image the decoders accept by default, in pixels: well above any printer's projector, far
// below memory limits.
inline constexpr uint64_t MaxPixels = uint64_t{1} << 28;

// Decodes a complete PNG file held in memory. Grey images decode to Gray/Gray16, truecolour to
// RGBA/RGBA64 (NRGBA/NRGBA64 when there is alpha or a transparent colour), paletted to Paletted.
// An image of more than maxPixels pixels is refused before anything of its size is allocated, and
// the pixel data is inflated into a buffer that grows as the data delivers, so a small file that
// claims a huge image fails without taking memory for it.
Result<image::Image> Decode(std::span<const uint8_t> data, uint64_t maxPixels = MaxPixels);

// Decodes a complete PNG file into runs, the same pixels as Decode and RunsOf (an image that is not
// RGBA made RGBA first, as layers are loaded). The layers our encoder writes (8-bit truecolour,
// filter None) are inflated straight into runs: a stretch of equal bytes costs the same however
// long, so a flat layer decodes in a small part of the time its pixels would take. Any other file,
// or one with anything unusual (other chunks, filters or codes), is decoded whole through Decode.
Result<RunImage> DecodeRuns(std::span<const uint8_t> data, uint64_t maxPixels = MaxPixels);

struct Config {
  image::Model model = image::Model::RGBA;
  int64_t width = 0, height = 0;
};
// Reads only the header chunks: the colour model and the size.
Result<Config> DecodeConfig(std::span<const uint8_t> data);

}  // namespace qv::renderer::png
