// Lens (barrel) distortion correction. Once per job Calc prepares the mapping from every destination
// pixel to its source position (the job's lens, which its layer settings carry); ApplyFix then
// resamples each layer through it just before it is written.
// A destination pixel at distance d from the optical centre takes its colour from the point on the
// same ray at distance radius × atan(d / radius), with radius = √((width² + height²) / factor).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::renderer::distortion {

// The strongest lens factor taken. At 100 a pixel in a corner of the display takes its colour from
// about a quarter of its distance to the centre; no projector lens bends that much (printers send
// values of about 0.01 to 10), so a larger one is a damaged record.
inline constexpr double maxFactor = 100;

// The most pixels a display may have for a correction: those of a layer (16384 × 16384).
inline constexpr int64_t maxPixels = int64_t{1} << 28;

// Why a printer's lens settings cannot correct a width × height display, naming the value as the
// printer's machine record does (BarrelFactor, BarrelX, BarrelY); nothing when they can. A factor of
// 0 or below switches the correction off and is never refused, whatever the centre. A factor that
// is not a number or above maxFactor, an optical centre farther outside the display than the
// display's own size (BarrelX outside −width … 2 × width, BarrelY outside −height … 2 × height), or a
// display of no pixels or more than maxPixels, are refused before anything is computed from them:
// the table is indexed by the distances from the centre.
Error CheckLens(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor);

struct Table;
// The mapping of one printer's lens, shared read-only by the layers of a job (its factors are filled
// in as layers need them, safely from any thread). Null: no correction.
using Lens = std::shared_ptr<const Table>;

// Builds the mapping for a width × height image with optical centre (xOff, yOff) and barrel factor
// `factor`. Factor 0 gives no correction (a null lens). A negative factor has no valid radius, and
// settings that CheckLens refuses cannot be a correction: an error is returned and logged.
//
// The source position depends on the pixel only through dx² + dy² (the integer distance from the
// centre), so the table keeps one factor atan(r)/r per (|dx|, |dy|) pair of the image instead of two
// 64-bit floats per pixel; source positions are rebuilt from it with the same arithmetic, so every
// output byte is as if the positions had been stored.
Result<Lens> Calc(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor);

// Returns the corrected copy of the RGBA bytes `p` (4 per pixel, rows of the table's width), or `p`
// itself for no lens. Pixels whose source lies outside the image become (0, 0, 0, 0);
// bytes beyond the table's width × height pixels are 0. With bytesPerPixel 1, `p` holds one channel
// per pixel and comes out as that channel of the RGBA correction would (alpha aside).
std::vector<uint8_t> ApplyFix(const Lens& lens, std::vector<uint8_t> p, int bytesPerPixel = 4);

// Whether layers of one byte per pixel may be sampled four pixels at a time with AVX2 where the CPU
// has it (on by default; the bytes are the same either way). For tests and benchmarks.
void SetWideSampling(bool on);

// Pixels of columns [X0, X1) and rows [Y0, Y1): outside it every pixel's red, green and blue are 0.
struct Region {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

// The ApplyFix of a layer of `width` pixels per row that is black outside `lit`, leaving `p` as it is:
// the corrected copy, or nothing for no lens. (A layer of another size than the
// table's is corrected in full.) Destination pixels whose source taps all lie outside `lit` are
// black without sampling: the red, green and blue bytes are those of ApplyFix(p), the alpha of such
// pixels is 0. The rows outside `sampled` are black in the corrected image but are NOT written:
// their bytes in the returned buffer are unspecified (the PNG encoder is told they are uniform).
std::optional<std::vector<uint8_t>> ApplyFix(const Lens& lens, std::span<uint8_t> p, int64_t width,
                                             const Region& lit, Region& sampled, int bytesPerPixel = 4);

// Source position of destination pixel (x, y).
std::pair<double, double> fromWhere(int64_t x, int64_t y, int64_t xOff, int64_t yOff, double radius);

// A view of RGBA bytes with `width` pixels per row.
struct layer {
  std::span<uint8_t> pix;
  int64_t width = 0;

  // Bilinear sample at a fractional position: up to two columns and two rows (a fraction below 0.01
  // takes one, with all of that axis's weight), each of red, green and blue the weighted sum of the
  // taps rounded once to the nearest byte (so equal taps give back their value), alpha 255. Indices
  // run through the flat buffer and are clamped to it.
  std::array<uint8_t, 4> getAAPix(double x, double y) const;
  // Writes the 4 bytes at pixel (x, y), clamped to the buffer like getAAPix.
  void setPix(int64_t x, int64_t y, const std::array<uint8_t, 4>& s);
};

}  // namespace qv::renderer::distortion
