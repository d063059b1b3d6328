// ApplyFix: a layer resampled through the mapping table. The planner says which pixels can be lit;
// those are sampled, by the widest sampler the CPU runs and the scalar one for what is left, and the
// rest are black.
#include "renderer/distortion/distortion.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "renderer/distortion/plan.h"
#include "renderer/distortion/sample.h"
#include "renderer/distortion/table.h"
#include "renderer/image/image.h"

namespace qv::renderer::distortion {

namespace {

// The corrected copy of p, or nothing when no correction is set. With `lit`, pixels whose samples
// cannot meet it are black without sampling; rows outside `written` are not even written. P is the
// bytes per pixel: 4 (RGBA) or 1 (one channel, which every step treats as RGBA treats red).
template <int P>
std::vector<uint8_t> applyFix(const Table& t, std::span<uint8_t> p, int64_t width, const Region* lit,
                              Region* written) {
  // Near a drawing only the rows sampled are written: a fresh copy holds memory for those alone.
  std::vector<uint8_t> tmp = image::TakeBuffer(p.size(), lit != nullptr);
  // Every byte of the table's pixels is written below; the rest stays 0.
  const int64_t n = static_cast<int64_t>(p.size() / P * P);
  const size_t covered = static_cast<size_t>(std::min<int64_t>(n, t.width * t.height * P));
  std::fill(tmp.begin() + static_cast<std::ptrdiff_t>(covered), tmp.end(), 0);
  Plan plan(t, p, width, lit, P);
  const Samplers samplers = chooseSamplers<P>();
  const int64_t pixels = n / P;
  // Several pixels at once need indices that fit 32 bits (and the destination row inside the copy).
  const bool fits = t.width < (int64_t{1} << 31) && t.height < (int64_t{1} << 31) &&
                    t.width * t.height < (int64_t{1} << 31);
  auto black = [&](int64_t y, int64_t x0, int64_t x1) {
    if (x1 > x0) std::memset(tmp.data() + (y * t.width + x0) * P, 0, static_cast<size_t>((x1 - x0) * P));
  };
  for (int64_t y = plan.RowFrom; y < plan.RowTo; ++y) {
    SampleRow row{.src = p.data(),
                  .bytes = n,
                  .last = std::min(pixels, t.width * t.height) - t.width - 2,
                  .dst = tmp.data(),
                  .out = tmp.data() + y * t.width * P,
                  .theta = nullptr,
                  .ax0 = t.ax0,
                  .width = t.width,
                  .height = t.height,
                  .xOff = t.xOff,
                  .y = y,
                  .xo = static_cast<double>(t.xOff),
                  .yo = static_cast<double>(t.yOff),
                  .dy = static_cast<double>(y - t.yOff),
                  .w = static_cast<double>(t.width),
                  .h = static_cast<double>(t.height)};
    const bool several = fits && (y + 1) * t.width <= pixels;
    int64_t done = 0;
    for (const auto& [from, to] : plan.Row(y)) {
      black(y, done, from);
      done = to;
      row.theta = t.row(y, from, to);
      int64_t x = from;
      if (several && samplers.wide) x = samplers.wide(row, x, to);
      if (several && samplers.narrow) x = samplers.narrow(row, x, to);
      for (; x < to; ++x) samplePixel<P>(row, x);
    }
    black(y, done, t.width);
  }
  if (written) *written = plan.Written(width);
  return tmp;
}

}  // namespace

std::vector<uint8_t> ApplyFix(const Lens& lens, std::vector<uint8_t> p, int bytesPerPixel) {
  if (!lens) return p;
  auto out = bytesPerPixel == 1 ? applyFix<1>(*lens, p, 0, nullptr, nullptr)
                                : applyFix<4>(*lens, p, 0, nullptr, nullptr);
  image::GiveBuffer(std::move(p));
  return out;
}

std::optional<std::vector<uint8_t>> ApplyFix(const Lens& lens, std::span<uint8_t> p, int64_t width,
                                             const Region& lit, Region& sampled, int bytesPerPixel) {
  if (!lens) return std::nullopt;
  return bytesPerPixel == 1 ? applyFix<1>(*lens, p, width, &lit, &sampled)
                            : applyFix<4>(*lens, p, width, &lit, &sampled);
}

}  // namespace qv::renderer::distortion
