#include "output/output.h"

#include <algorithm>
#include <cstring>

namespace qv::output {

namespace png = renderer::png;
namespace image = renderer::image;

namespace {

uint32_t rgbOf(const renderer::RGBA& c) {
  return uint32_t{c.R} | uint32_t{c.G} << 8 | uint32_t{c.B} << 16;
}

// The colour of pixel x of an image row, as the layer files hold it.
struct RowColours {
  const image::Image& img;
  std::vector<uint32_t> palette;  // Paletted: the colour of every byte

  explicit RowColours(const image::Image& i) : img(i) {
    if (img.model != image::Model::Paletted) return;
    palette.assign(256, 0);
    for (size_t k = 0; k < img.palette.size() && k < 256; ++k) palette[k] = rgbOf(img.palette[k]);
  }
  bool direct() const { return img.model == image::Model::RGBA || img.model == image::Model::NRGBA; }
  uint32_t at(const uint8_t* row, int64_t x) const {
    if (!palette.empty()) return palette[row[x]];
    if (direct()) {
      const uint8_t* p = row + 4 * x;
      return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    return 0;
  }
};

// Where the run of one-byte pixels equal to first[0] that starts at column x ends (at most x1):
// eight pixels at a time while they all match. Layers are mostly long runs.
int64_t sameBytesTo(const uint8_t* first, int64_t x, int64_t x1) {
  const uint64_t all = 0x0101010101010101ull * first[0];
  int64_t e = x + 1;
  for (; e + 8 <= x1; e += 8) {
    uint64_t v;
    std::memcpy(&v, first + (e - x), 8);
    if (v != all) break;
  }
  while (e < x1 && first[e - x] == first[0]) ++e;
  return e;
}

// The same for RGBA pixels: red, green and blue equal to the first pixel's (alpha aside), two
// pixels at a time.
int64_t samePixelsTo(const uint8_t* first, int64_t x, int64_t x1) {
  uint32_t f;
  std::memcpy(&f, first, 4);
  const uint8_t bytes[8] = {255, 255, 255, 0, 255, 255, 255, 0};  // alpha aside, in memory order
  uint64_t mask;
  std::memcpy(&mask, bytes, 8);
  const uint64_t want = (uint64_t{f} | uint64_t{f} << 32) & mask;
  int64_t e = x + 1;
  for (; e + 2 <= x1; e += 2) {
    uint64_t v;
    std::memcpy(&v, first + 4 * (e - x), 8);
    if ((v & mask) != want) break;
  }
  while (e < x1 && std::memcmp(first + 4 * (e - x), first, 3) == 0) ++e;
  return e;
}

// Appends pixels [x0, x1) of window row `wy` (x counted in the layer, the row starting at column wx;
// its bytes `p` when the rows come apart) to `row` as runs.
void addPixels(const RowColours& c, int64_t wy, const uint8_t* p, int64_t wx, int64_t x0, int64_t x1,
               std::vector<png::Run>& row) {
  const image::Image& img = c.img;
  if (!p && !c.direct() && c.palette.empty()) {
    for (int64_t x = x0; x < x1; ++x) {
      const image::Color64 k = img.At(x - wx, wy);
      const uint32_t rgb = (k.R >> 8) | (k.G >> 8) << 8 | (k.B >> 8) << 16;
      if (!row.empty() && row.back().rgb == rgb)
        row.back().end = static_cast<uint32_t>(x + 1);
      else
        row.push_back({static_cast<uint32_t>(x + 1), rgb});
    }
    return;
  }
  if (!p) p = img.row(wy);
  const int bpp = c.palette.empty() ? 4 : 1;
  for (int64_t x = x0; x < x1;) {
    const uint8_t* first = p + bpp * (x - wx);
    const int64_t e = bpp == 1 ? sameBytesTo(first, x, x1) : samePixelsTo(first, x, x1);
    const uint32_t rgb = c.at(p, x - wx);
    if (!row.empty() && row.back().rgb == rgb)
      row.back().end = static_cast<uint32_t>(e);
    else
      row.push_back({static_cast<uint32_t>(e), rgb});
    x = e;
  }
}

void addUniform(uint32_t rgb, int64_t to, std::vector<png::Run>& row) {
  if (!row.empty() && row.back().rgb == rgb)
    row.back().end = static_cast<uint32_t>(to);
  else
    row.push_back({static_cast<uint32_t>(to), rgb});
}

}  // namespace

png::RunImage RunsOf(const Layer& l) {
  if (l.Runs) return *l.Runs;
  png::RunImage out;
  out.width = l.Width;
  out.height = l.Height;
  out.starts.reserve(static_cast<size_t>(std::max<int64_t>(l.Height, 0)) + 1);
  out.starts.push_back(0);
  if (!l.Pixels || l.Width <= 0 || l.Height <= 0) return out;
  const image::Image& img = *l.Pixels;
  const RowColours colours(img);
  const png::UniformRows* u = l.Uniform;
  const uint32_t uniform = u ? uint32_t{u->R} | uint32_t{u->G} << 8 | uint32_t{u->B} << 16 : 0;
  // The pixels held: the window, or the whole layer.
  const int64_t wx = l.Window ? l.Window->X : 0, wy = l.Window ? l.Window->Y : 0;
  const int64_t wx1 = wx + img.width, wy1 = wy + img.height;
  std::vector<png::Run> row;
  for (int64_t y = 0; y < l.Height; ++y) {
    row.clear();
    const bool known = u && (y < u->From || y >= u->To);
    if (known || y < wy || y >= wy1) {
      row.push_back({static_cast<uint32_t>(l.Width), uniform});
    } else {
      // Columns outside [lo, hi) are the uniform colour: outside the window, or where Uniform says so.
      int64_t lo = wx, hi = wx1;
      if (u && u->Right > u->Left) lo = std::max(lo, u->Left), hi = std::min(hi, u->Right);
      hi = std::max(lo, hi);
      const uint8_t* p = l.Rows ? l.Rows->Row(y - wy) : nullptr;
      if (lo > 0) addUniform(uniform, lo, row);
      addPixels(colours, y - wy, p, wx, lo, hi, row);
      if (hi < l.Width) addUniform(uniform, l.Width, row);
    }
    out.addRow(row.data(), row.size());
  }
  return out;
}

}  // namespace qv::output
