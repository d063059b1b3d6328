#include "renderer/risk/runs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace qv::renderer::risk {

int64_t LitRuns::Pixels() const {
  int64_t n = 0;
  for (const Span& s : spans) n += s.x1 - s.x0;
  return n;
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

constexpr bool littleEndian = std::endian::native == std::endian::little;

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Runs of one byte per pixel, lit where the table says so. When the table is "value above 127"
// eight pixels at a time are skipped while they all agree.
void scanBytes(const image::Image& img, const Box& b, const std::array<bool, 256>& lit, LitRunsBuilder& out) {
  bool threshold = littleEndian;
  for (int v = 0; v < 256; ++v) threshold = threshold && lit[static_cast<size_t>(v)] == (v >= 128);
  constexpr uint64_t high = 0x8080808080808080ull;
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    const uint8_t* p = img.row(y);
    int64_t x = b.X0;
    while (x < b.X1) {
      if (threshold)
        while (x + 8 <= b.X1 && (load64(p + x) & high) == 0) x += 8;
      while (x < b.X1 && !lit[p[x]]) ++x;
      if (x == b.X1) break;
      const int64_t start = x;
      if (threshold)
        while (x + 8 <= b.X1 && (load64(p + x) & high) == high) x += 8;
      while (x < b.X1 && lit[p[x]]) ++x;
      out.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x));
    }
  }
}

// Runs of RGBA pixels (red, green, blue as stored): two pixels at a time while they agree.
void scanRGBA(const image::Image& img, const Box& b, LitRunsBuilder& out) {
  constexpr uint64_t first = 0x0000000000808080ull, second = 0x0080808000000000ull;
  auto lit = [](const uint8_t* q) { return ((q[0] | q[1] | q[2]) & 0x80) != 0; };
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    const uint8_t* p = img.row(y);
    int64_t x = b.X0;
    while (x < b.X1) {
      if (littleEndian)
        while (x + 2 <= b.X1 && (load64(p + 4 * x) & (first | second)) == 0) x += 2;
      while (x < b.X1 && !lit(p + 4 * x)) ++x;
      if (x == b.X1) break;
      const int64_t start = x;
      if (littleEndian) {
        for (; x + 2 <= b.X1; x += 2) {
          const uint64_t w = load64(p + 4 * x);
          if ((w & first) == 0 || (w & second) == 0) break;
        }
      }
      while (x < b.X1 && lit(p + 4 * x)) ++x;
      out.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x));
    }
  }
}

}  // namespace

Result<LitRuns> FromImage(const image::Image& img, const Box* box) {
  constexpr int64_t maxSide = int64_t{1} << 20;
  if (img.width <= 0 || img.height <= 0 || img.width > maxSide || img.height > maxSide)
    return Error("risk: layer image of " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                 " pixels");
  const bool oneByte = img.model == image::Model::Gray || img.model == image::Model::Paletted;
  const bool rgba = img.model == image::Model::RGBA || img.model == image::Model::NRGBA;
  if (!oneByte && !rgba) {
    image::Image copy = image::ToRGBA(img);
    return FromImage(copy, box);
  }
  const int64_t rowBytes = img.width * (oneByte ? 1 : 4);
  if (img.stride < rowBytes || img.pix.size() < static_cast<size_t>((img.height - 1) * img.stride + rowBytes))
    return Error("risk: layer image holds fewer bytes than its size");

  Box b{0, 0, img.width, img.height};
  if (box) {
    b.X0 = std::clamp(box->X0, int64_t{0}, img.width);
    b.X1 = std::clamp(box->X1, b.X0, img.width);
    b.Y0 = std::clamp(box->Y0, int64_t{0}, img.height);
    b.Y1 = std::clamp(box->Y1, b.Y0, img.height);
  }
  LitRunsBuilder out(static_cast<int32_t>(img.width), static_cast<int32_t>(img.height));
  if (rgba) {
    scanRGBA(img, b, out);
  } else {
    std::array<bool, 256> lit{};
    for (size_t v = 0; v < 256; ++v) {
      if (img.model == image::Model::Gray)
        lit[v] = v >= 128;
      else
        lit[v] = v < img.palette.size() && Lit(img.palette[v]);
    }
    scanBytes(img, b, lit, out);
  }
  return out.Take();
}

}  // namespace qv::renderer::risk
