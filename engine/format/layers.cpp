/*
 * Turns the bounds of a mesh into the number of layers to cut, and refuses models and displays too
 * large to render. A reader's callback widens a fresh set of bounds vertex by vertex; these are
 * then stored in the results together with the count derived from them. Unusable numbers come back
 * as Error values, which the measuring functions log instead of returning. No state is kept here
 * between calls.
 */
#include "format/layers.h"

#include <cmath>
#include <string>

#include "format/numeric.h"
#include "format/options.h"
#include "format/text.h"
#include "mlog/mlog.h"

namespace qv::format {

namespace {
// Only for values that are not finite: any other number would be shown as an infinity too.
std::string show(float v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}
}  // namespace

Error CheckBounds(const base::Boundries& b) {
  const float values[] = {b.Xmin, b.Xmax, b.Ymin, b.Ymax, b.Zmin, b.Zmax};
  const char* names[] = {"Xmin", "Xmax", "Ymin", "Ymax", "Zmin", "Zmax"};
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(values[i])) {
      return Error(std::string("model bounds are not finite (") + names[i] + " = " + show(values[i]) +
                   "): the file holds coordinates that are not numbers");
    }
  }
  return Error();
}

Result<int64_t> LayerCountFor(const base::Boundries& b, double thickness) {
  if (Error e = CheckBounds(b)) return e;
  // A layer whose middle lies less than this far (in layers) below the top face is not cut.
  constexpr double onTheTop = 0.01;
  // Widened before subtracting, so the difference is not rounded to 32 bits again.
  const double height = static_cast<double>(b.Zmax) - static_cast<double>(b.Zmin);
  const double layers = 1000.0 * height / thickness;
  // With 10.505 layers, ceil(9.995) gives 10; with 10.52, ceil(10.01) gives 11. Division by a zero
  // thickness gives an infinity or NaN, which the checked conversion turns into an empty result.
  auto n = CheckedTruncToInt64(std::ceil(layers - 0.5 - onTheTop));
  if (!n) {
    return Error("layer count cannot be computed from a model height of " +
                 mlog::ToText(NarrowToFloat(height)) + " mm and a layer height of " +
                 mlog::ToText(thickness) + " microns");
  }
  return *n;
}

Error CheckModelSize(const base::Boundries& b, double thickness) {
  const double height = static_cast<double>(b.Zmax) - b.Zmin;
  const double layers = 1000.0 * height / thickness;
  // Written as "within the limits" so that a NaN height or layer count fails the comparison and
  // reaches the error.
  if (height <= maxModelHeight && layers <= static_cast<double>(maxLayers)) return Error();
  const auto whole = CheckedTruncToInt64(layers);
  // Shown with the precision of the coordinates they come from.
  return Error("the model is " + mlog::ToText(NarrowToFloat(height)) + " mm high, " +
               (whole ? std::to_string(*whole) : mlog::ToText(NarrowToFloat(layers))) + " layers of " +
               mlog::ToText(thickness) + " microns; at most " + std::to_string(maxLayers) + " layers and " +
               mlog::ToText(maxModelHeight) + " mm can be sliced (a vertex far from the rest of the model?)");
}

void WidenByText(base::Boundries& b, std::string_view x, std::string_view y, std::string_view z) {
  b.Widen(NarrowToFloat(ParseFloat64(x).value_or(0.0)), NarrowToFloat(ParseFloat64(y).value_or(0.0)),
          NarrowToFloat(ParseFloat64(z).value_or(0.0)));
}

Error CheckDisplay(int64_t width, int64_t height) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width <= 0 || height <= 0) return Error("the display size must be positive, not " + size);
  // Dividing the limit avoids a product that could overflow; the test above has ruled out a zero
  // divisor and negative casts. For a height of 16384 the quotient is 16384, so that width passes
  // and 16385 is refused.
  if (static_cast<uint64_t>(width) > maxDisplayPixels / static_cast<uint64_t>(height)) {
    return Error("the display of " + size + " is larger than the " + std::to_string(maxDisplayPixels) +
                 " pixels (16384 x 16384) a layer may have");
  }
  return Error();
}

base::Boundries LayerBounds(const Options& o, base::Boundries b) {
  // Zero replaces Zmin before the offset is added, so the offset survives: Zmin 2 with ZOffset 0.5
  // gives 0.5 when slicing from zero, otherwise 2.5.
  if (o.SliceFromZero) b.Zmin = 0;
  b.Zmin += o.ZOffset;
  return b;
}

std::shared_ptr<base::Boundries> MeasureFile(const Options& options, Results& results, const char* module,
                                             const std::function<void(Reader&, base::Boundries&)>& measure) {
  base::Boundries b;
  // Microns to millimetres: 50 becomes 0.05. Set before the file is opened, so a failed open
  // leaves them filled in.
  results.XPixelSize = 0.001 * options.XRes;
  results.YPixelSize = 0.001 * options.YRes;
  Reader file;
  if (Error e = file.Open(options.File, 1 << 16)) {
    mlog::Add(module, mlog::Level::Error, std::string(module) + " Problem", e, options.File);
    // The caller still gets a non-null pointer, to bounds that no vertex has widened.
    results.Boundry = std::make_shared<base::Boundries>(b);
    return results.Boundry;
  }
  measure(file, b);
  // A read error does not stop the measuring: the bounds gathered up to it are stored below.
  if (file.Err())
    mlog::Add(module, mlog::Level::Error, std::string(module) + " Problem", file.Err(), options.File);
  StoreMeasure(results, b, options.Thickness, module);
  return results.Boundry;
}

void StoreMeasure(Results& results, const base::Boundries& b, double thickness, const char* module) {
  // Stored before the count is tried, so the bounds stay available when it fails.
  results.Boundry = std::make_shared<base::Boundries>(b);
  auto count = LayerCountFor(b, thickness);
  if (!count.ok()) {
    mlog::Add(module, mlog::Level::Error, "Model cannot be sliced:", count.err.message());
    results.LayerCount = 0;
    return;
  }
  results.LayerCount = count.value;
}

}  // namespace qv::format
