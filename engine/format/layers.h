// The layer count of a model, computed from its bounds so that every input gives a defined answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bounds.h"
#include "core/error.h"
#include "format/options.h"
#include "format/reader.h"

namespace qv::format {

// An error when any of the six bounds is NaN or infinite.
Error CheckBounds(const base::Boundries& b);

// The one layer count of a model with bounds b, thickness the layer height in microns. Every step of
// a job takes it from here: the layer loop cuts exactly this many layers, and the progress, the area
// record, the hollowing pass and the plate's records (plate.json, info.json) count the same.
//
// Layer k (from 0) is cut at the middle of its slab, Zmin + (k + ½) × thickness, and a model has the
// layers whose middle lies inside it: its height rounded to the nearest whole number of layers, so no
// layer is more than half a layer off the model's top. A height that binary floating point cannot
// hold (4.35 mm is 4.3499999 as a float, 87 layers of 50 microns less two millionths of a layer)
// still rounds to its whole number. A height within a hundredth of a layer above a half (n + ½
// layers) rounds down: that layer's middle would lie on the model's top face, where the cut holds
// nothing but the face itself, and the float noise of a height can fall either side of the half.
// The height is taken in double precision from the two 32-bit bounds.
//
// Empty (sentinel) bounds give a negative count, a model thinner than half a layer none. Bounds that
// are not finite, or a result that is not a finite number within the int64 range (a zero layer
// height, for example), give an error instead.
Result<int64_t> LayerCountFor(const base::Boundries& b, double thickness);

// The most layers and the greatest height (millimetres) a model may have: beyond any printer, and a
// sign of a corrupt vertex that would otherwise make millions of layer images.
inline constexpr int64_t maxLayers = 1000000;
inline constexpr double maxModelHeight = 10000;

// An error naming the model's height and layer count when it has more than maxLayers layers of the
// given thickness (microns) or is higher than maxModelHeight. Checked before anything is allocated
// per layer.
Error CheckModelSize(const base::Boundries& b, double thickness);

// Widens b by a vertex given as text, each number read in 64-bit precision and narrowed to 32 bits
// (how the text readers measure a model); a number that does not parse counts as 0.
void WidenByText(base::Boundries& b, std::string_view x, std::string_view y, std::string_view z);

// The most pixels a layer image may have: the PNG codec's limit of 2^28 (16384 × 16384). Every
// layer is several buffers of the display's size, so a printer claiming a larger display is refused
// before anything is allocated for it.
inline constexpr uint64_t maxDisplayPixels = uint64_t{1} << 28;

// An error naming the display's size when it is not positive or has more than maxDisplayPixels
// pixels.
Error CheckDisplay(int64_t width, int64_t height);

// The bounds the layers of a job are cut from: b with Zmin lowered to 0 when the options slice from
// zero, then raised by their ZOffset. The count of a job is LayerCountFor(LayerBounds(o, b), ...).
base::Boundries LayerBounds(const Options& o, base::Boundries b);

// The part of the readers' Info that the formats share: fresh bounds and the pixel sizes, the file
// named by the options opened and handed to `measure`, a file that cannot be opened or read logged as
// "<module> Problem" with the path, and the result stored (StoreMeasure). Returns results.Boundry.
std::shared_ptr<base::Boundries> MeasureFile(const Options& options, Results& results, const char* module,
                                             const std::function<void(Reader&, base::Boundries&)>& measure);

// Stores b as the results' fresh Boundry and sets LayerCount from it and the layer height
// `thickness` (microns). When the count cannot be computed the reason is logged at level Error under
// module and LayerCount becomes 0, so the job renders no layers.
void StoreMeasure(Results& results, const base::Boundries& b, double thickness, const char* module);

}  // namespace qv::format
