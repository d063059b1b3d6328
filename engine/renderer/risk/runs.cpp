#include "renderer/risk/runs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::renderer::risk {

int64_t LitRuns::Pixels() const {
  int64_t n = 0;
  for (const Span& s : spans) n += s.x1 - s.x0;
  return n;
}

uint64_t LitRuns::Digest() const {
  auto mix = [](uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
  };
  uint64_t h = mix(mix(mix(0, static_cast<uint32_t>(width)), static_cast<uint32_t>(height)),
                   static_cast<uint32_t>(y0));
  for (const Span& s : spans)
    h = mix(h, uint64_t{static_cast<uint32_t>(s.x0)} << 32 | static_cast<uint32_t>(s.x1));
  for (const uint32_t r : rowStart) h = mix(h, r);
  return h;
}

LitRunsBuilder::LitRunsBuilder(int32_t width, int32_t height) : r_(LitRuns::Empty(width, height)) {}

void LitRunsBuilder::Add(int32_t y, int32_t x0, int32_t x1) {
  x0 = std::max(x0, 0);
  x1 = std::min(x1, r_.width);
  if (x1 <= x0 || y < 0 || y >= r_.height || y < lastRow_) return;
  if (lastRow_ < 0) {
    r_.y0 = y;
    lastRow_ = y - 1;
  }
  if (y == lastRow_ && !r_.spans.empty() && x0 <= r_.spans.back().x1) {
    r_.spans.back().x1 = std::max(r_.spans.back().x1, x1);
    return;
  }
  for (; lastRow_ < y; ++lastRow_) r_.rowStart.push_back(static_cast<uint32_t>(r_.spans.size()));
  r_.spans.push_back({x0, x1});
}

LitRuns LitRunsBuilder::Take() {
  if (lastRow_ >= 0) r_.rowStart.push_back(static_cast<uint32_t>(r_.spans.size()));
  LitRuns out = std::move(r_);
  r_ = LitRuns::Empty(out.width, out.height);
  lastRow_ = -1;
  return out;
}

namespace {

// Walks row y from x0 to x1: in blocks of N pixels while a block fits, `mask(x)` giving the lit
// pixels x … x + N − 1 as bits 0 … N − 1, then pixel by pixel through `lit(x)`; adds every run of
// lit pixels. A block wholly inside or wholly outside a run costs one comparison; with W > 0,
// `wide(x, in)` tells whether W pixels from x are all lit (in) or all unlit (!in), and such
// stretches are passed over W at a time.
template <int N, int W, class Mask, class One, class Wide>
void scanRow(int64_t y, int64_t x0, int64_t x1, Mask&& mask, One&& lit, Wide&& wide, LitRunsBuilder& out) {
  static_assert(N >= 1 && N <= 16);
  constexpr uint32_t all = (1u << N) - 1;
  bool in = false;
  int64_t start = 0, x = x0;
  for (;;) {
    if constexpr (W > 0)
      while (x + W <= x1 && wide(x, in)) x += W;
    if (x + N > x1) break;
    const uint32_t m = mask(x);
    if (m != (in ? all : 0u)) {
      // The pixels where the state changes, one after another.
      for (uint32_t from = 0;;) {
        const uint32_t change = (in ? ~m : m) & all & (all << from);
        if (change == 0) break;
        from = static_cast<uint32_t>(std::countr_zero(change));
        if (in) out.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x + from));
        start = x + from;
        in = !in;
      }
    }
    x += N;
  }
  for (; x < x1; ++x) {
    if (lit(x) == in) continue;
    if (in) out.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x));
    start = x;
    in = !in;
  }
  if (in) out.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x1));
}

constexpr auto noWide = [](int64_t, bool) { return false; };

// Bytes at or above a level, 16 and 64 at a time.
class AtLeast {
 public:
  explicit AtLeast(uint8_t level) : level_(level) {
#if defined(__SSE2__)
    t_ = _mm_set1_epi8(static_cast<char>(level));
#endif
  }
  // Bit i: byte i of the 16 at p reaches the level.
  uint32_t Bits16(const uint8_t* p) const {
#if defined(__SSE2__)
    const __m128i v = load(p);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, t_), v)));
#else
    uint32_t m = 0;
    for (int i = 0; i < 16; ++i) m |= static_cast<uint32_t>(p[i] >= level_) << i;
    return m;
#endif
  }
  // Whether the 64 bytes at p all reach the level (`set`) or all stay below it.
#if defined(__SSE2__)
  static constexpr int wide = 64;
  bool Same64(const uint8_t* p, bool set) const {
    auto at = [p](int i) { return load(p + 16 * i); };
    if (set) {
      const __m128i low = _mm_min_epu8(_mm_min_epu8(at(0), at(1)), _mm_min_epu8(at(2), at(3)));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(low, t_), low)) == 0xFFFF;
    }
    const __m128i high = _mm_max_epu8(_mm_max_epu8(at(0), at(1)), _mm_max_epu8(at(2), at(3)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(high, t_), high)) == 0;
  }
#else
  static constexpr int wide = 0;
  bool Same64(const uint8_t*, bool) const {
    return false;
  }
#endif

 private:
#if defined(__SSE2__)
  static __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  __m128i t_;
#endif
  [[maybe_unused]] uint8_t level_;  // the scalar path's threshold
};

}  // namespace

LitRowReader::LitRowReader(const image::Image& img, const Box* box, const png::Window* window, uint8_t level,
                           png::RowSource* rows)
    : img_(&img), rows_(rows), level_(std::max<uint8_t>(level, 1)) {
  constexpr int64_t maxSide = int64_t{1} << 20;
  const int64_t width = window ? window->Width : img.width, height = window ? window->Height : img.height;
  if (width <= 0 || height <= 0 || width > maxSide || height > maxSide) {
    err_ = Error("risk: layer image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
    return;
  }
  out_ = LitRunsBuilder(static_cast<int32_t>(width), static_cast<int32_t>(height));
  oneByte_ = img.model == image::Model::Gray || img.model == image::Model::Paletted;
  if (rows_ && !oneByte_ && img.model != image::Model::RGBA) {
    err_ = Error("risk: rows given apart must be one byte or RGBA per pixel");
    return;
  }
  if (!oneByte_ && img.model != image::Model::RGBA && img.model != image::Model::NRGBA) {
    copy_ = image::ToRGBA(img);  // other kinds are read through an RGBA copy
    copied_ = true;
  }
  const image::Image& m = pixels();
  const int64_t rowBytes = m.width * (oneByte_ ? 1 : 4);
  const bool none = rows_ || (window && (m.width <= 0 || m.height <= 0));
  if (window && (m.width < 0 || m.height < 0 || window->X < 0 || window->Y < 0 ||
                 window->X > width - m.width || window->Y > height - m.height)) {
    err_ = Error("risk: layer window outside the layer");
    return;
  }
  if (!none &&
      (m.stride < rowBytes || m.pix.size() < static_cast<size_t>((m.height - 1) * m.stride + rowBytes))) {
    err_ = Error("risk: layer image holds fewer bytes than its size");
    return;
  }
  // Only the window's pixels are read: the box is held to it.
  if (window) wx_ = window->X, wy_ = window->Y;
  b_ = Box{wx_, wy_, wx_ + m.width, wy_ + m.height};
  if (box) {
    b_.X0 = std::clamp(box->X0, b_.X0, b_.X1);
    b_.X1 = std::clamp(box->X1, b_.X0, b_.X1);
    b_.Y0 = std::clamp(box->Y0, b_.Y0, b_.Y1);
    b_.Y1 = std::clamp(box->Y1, b_.Y0, b_.Y1);
  }
  next_ = b_.Y0;
  if (oneByte_) {
    threshold_ = true;
    for (size_t v = 0; v < 256; ++v) {
      lit_[v] =
          m.model == image::Model::Gray ? v >= level_ : v < m.palette.size() && Lit(m.palette[v], level_);
      threshold_ = threshold_ && lit_[v] == (v >= level_);
    }
  }
}

// One row: with one byte per pixel sixteen pixels at a time when "lit" is "the byte reaches the
// level", else pixel by pixel through the table; RGBA four pixels at a time, a pixel being lit when
// its red, green or blue byte reaches the level.
void LitRowReader::row(int64_t y) {
  // Only columns of the window are read; pixel x of the layer is pixel x − wx_ of the window's row.
  const int64_t bpp = oneByte_ ? 1 : 4;
  const uint8_t* const w = rows_ ? rows_->Row(y - wy_) : pixels().row(y - wy_);
  auto px = [w, shift = wx_ * bpp](int64_t byte) { return w + (byte - shift); };
  const AtLeast at(level_);
  if (oneByte_) {
    auto one = [&](int64_t x) { return lit_[*px(x)]; };
    if (threshold_)
      scanRow<16, AtLeast::wide>(
          y, b_.X0, b_.X1, [&](int64_t x) { return at.Bits16(px(x)); }, one,
          [&](int64_t x, bool in) { return at.Same64(px(x), in); }, out_);
    else
      scanRow<1, 0>(
          y, b_.X0, b_.X1, [&](int64_t x) { return lit_[*px(x)] ? 1u : 0u; }, one, noWide, out_);
    return;
  }
  auto four = [&](int64_t x) {
    const uint32_t m = at.Bits16(px(4 * x));
    const uint32_t l = (m | m >> 1 | m >> 2) & 0x1111u;  // bit 4k: pixel k
    return (l & 1u) | (l >> 3 & 2u) | (l >> 6 & 4u) | (l >> 9 & 8u);
  };
  auto one = [&](int64_t x) {
    const uint8_t* q = px(4 * x);
    return std::max({q[0], q[1], q[2]}) >= level_;
  };
  scanRow<4, 0>(y, b_.X0, b_.X1, four, one, noWide, out_);
}

void LitRowReader::Through(int64_t y) noexcept {
  if (err_) return;
  try {
    for (const int64_t last = std::min(y, b_.Y1 - 1); next_ <= last; ++next_) row(next_);
  } catch (const std::exception& e) {
    err_ = Error(std::string("risk: ") + e.what());
  }
}

Result<LitRuns> LitRowReader::Take() {
  Through(b_.Y1 - 1);
  if (err_) return err_;
  return out_.Take();
}

LitRuns LitRunsOf(const png::RunImage& r, uint8_t level) {
  LitRunsBuilder lit(static_cast<int32_t>(r.width), static_cast<int32_t>(r.height));
  for (int64_t y = 0; y < r.height; ++y) {
    uint32_t x = 0;
    for (const png::Run& run : r.row(y)) {
      const uint32_t c = run.rgb;
      if (Lit(RGBA{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16), 255},
              level))
        lit.Add(static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(run.end));
      x = run.end;
    }
  }
  return lit.Take();
}

Result<LitRuns> FromImage(const image::Image& img, const Box* box, uint8_t level) {
  return LitRowReader(img, box, nullptr, level).Take();
}

uint8_t LitLevelOf(const Lighting& l) {
  auto brightest = [](int r, int g, int b) { return std::max({r, g, b}); };
  const int blank = brightest(l.blank.R, l.blank.G, l.blank.B);
  // The fill as dimming leaves it (a byte times the kept share, truncated, as the dimming does).
  const float kept = static_cast<float>(l.dimKept) / 255.0f;
  const int dimmed[3] = {static_cast<int>(static_cast<float>(l.fill.R) * kept),
                         static_cast<int>(static_cast<float>(l.fill.G) * kept),
                         static_cast<int>(static_cast<float>(l.fill.B) * kept)};
  // The light each mask pixel leaves that fill; pixels the mask does not reach keep it all.
  std::array<int64_t, 256> seen{};
  const size_t maskPixels = std::min(l.mask.size() / 4, static_cast<size_t>(std::max<int64_t>(l.pixels, 0)));
  for (size_t i = 0; i < maskPixels; ++i) {
    const uint8_t* m = &l.mask[4 * i];
    ++seen[static_cast<size_t>(
        brightest(dimmed[0] * m[0] / 255, dimmed[1] * m[1] / 255, dimmed[2] * m[2] / 255))];
  }
  const int64_t total = std::max<int64_t>(l.pixels, static_cast<int64_t>(maskPixels));
  seen[static_cast<size_t>(brightest(dimmed[0], dimmed[1], dimmed[2]))] +=
      total - static_cast<int64_t>(maskPixels);
  int dimmest = brightest(dimmed[0], dimmed[1], dimmed[2]);
  if (total > 0) {
    const int64_t dark = total / 100;  // left out
    int64_t below = 0;
    for (int v = 0; v < 256; ++v) {
      below += seen[static_cast<size_t>(v)];
      if (below > dark) {
        dimmest = v;
        break;
      }
    }
  }
  if (dimmest <= blank) return static_cast<uint8_t>(std::min(blank + 1, 255));
  return static_cast<uint8_t>(std::min((blank + dimmest) / 2 + 1, 255));
}

}  // namespace qv::renderer::risk
