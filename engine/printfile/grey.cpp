#include "printfile/grey.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace qv::printfile {

namespace {

using renderer::RGBA;
using renderer::image::Image;
using renderer::image::Model;

// Appends runs to a row, joining a run to the one before it when their values agree.
class RowRuns {
 public:
  void clear() {
    runs_.clear();
    at_ = 0;
  }
  void add(uint8_t value, int64_t n) {
    if (n <= 0) return;
    at_ += n;
    if (!runs_.empty() && runs_.back().Value == value) {
      runs_.back().End = static_cast<uint32_t>(at_);
      return;
    }
    runs_.push_back({static_cast<uint32_t>(at_), value});
  }
  std::span<const GreyRun> runs() const { return runs_; }

 private:
  std::vector<GreyRun> runs_;
  int64_t at_ = 0;
};

// How the held pixels are read: one byte a pixel through a table (grey, palette indices), or four
// bytes a pixel whose brightest colour channel is the grey value.
struct Reader {
  const Image* img = nullptr;
  bool oneByte = false;
  std::array<uint8_t, 256> table{};

  // Adds the grey runs of columns [lo, hi) of held row `y` (columns counted in the held image).
  void row(int64_t y, int64_t lo, int64_t hi, RowRuns& out) const {
    const uint8_t* p = img->row(y);
    if (oneByte) {
      for (int64_t x = lo; x < hi;) {
        const uint8_t b = p[x];
        int64_t e = x + 1;
        while (e < hi && p[e] == b) ++e;
        out.add(table[b], e - x);
        x = e;
      }
      return;
    }
    for (int64_t x = lo; x < hi;) {
      uint32_t v;
      std::memcpy(&v, p + 4 * x, 4);
      int64_t e = x + 1;
      for (uint32_t w; e < hi; ++e) {
        std::memcpy(&w, p + 4 * e, 4);
        if (((w ^ v) & 0x00ffffffu) != 0) break;
      }
      const uint8_t* q = p + 4 * x;
      out.add(Grey(RGBA{q[0], q[1], q[2], 255}), e - x);
      x = e;
    }
  }
};

// A reader for `img`; kinds other than one byte or 8-bit RGBA are read through an RGBA copy kept in
// `copy`.
Reader readerFor(const Image& img, Image& copy) {
  Reader r;
  switch (img.model) {
    case Model::Gray:
      r.img = &img;
      r.oneByte = true;
      for (int i = 0; i < 256; ++i) r.table[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
      return r;
    case Model::Paletted:
      r.img = &img;
      r.oneByte = true;
      for (size_t i = 0; i < 256; ++i) r.table[i] = i < img.palette.size() ? Grey(img.palette[i]) : 0;
      return r;
    case Model::RGBA:
    case Model::NRGBA:
      r.img = &img;
      return r;
    default:
      copy = renderer::image::ToRGBA(img);
      r.img = &copy;
      return r;
  }
}

}  // namespace

Error ForEachGreyRow(const LayerPixels& l, const RowSink& row) {
  constexpr int64_t maxSide = std::numeric_limits<int32_t>::max();
  if (l.Width < 1 || l.Height < 1 || l.Width > maxSide || l.Height > maxSide)
    return Error("layer size " + std::to_string(l.Width) + " x " + std::to_string(l.Height) +
                 " is not usable");
  const Image* held = l.Pixels && !l.Pixels->empty() ? l.Pixels : nullptr;
  if (held && (l.X < 0 || l.Y < 0 || l.X + held->width > l.Width || l.Y + held->height > l.Height))
    return Error("the layer's pixels do not lie inside the layer");
  Image copy;
  const Reader reader = held ? readerFor(*held, copy) : Reader{};
  const renderer::png::UniformRows* u = l.Uniform;
  const uint8_t blank = Grey(l.Blank);
  const uint8_t uniform = u ? Grey(RGBA{u->R, u->G, u->B, 255}) : blank;
  const int64_t x0 = held ? l.X : 0, x1 = held ? l.X + held->width : 0;
  // The columns of held rows that are read; the others between x0 and x1 are the uniform colour.
  int64_t lo = x0, hi = x1;
  if (u && u->Right > u->Left) {
    lo = std::clamp(u->Left, x0, x1);
    hi = std::clamp(u->Right, lo, x1);
  }
  RowRuns runs;
  for (int64_t y = 0; y < l.Height; ++y) {
    runs.clear();
    const bool known = u && (y < u->From || y >= u->To);
    const bool inside = held && y >= l.Y && y < l.Y + held->height;
    if (known) {
      runs.add(uniform, l.Width);
    } else if (!inside) {
      runs.add(blank, l.Width);
    } else {
      runs.add(blank, x0);
      runs.add(uniform, lo - x0);
      reader.row(y - l.Y, lo - x0, hi - x0, runs);
      runs.add(uniform, x1 - hi);
      runs.add(blank, l.Width - x1);
    }
    row(y, runs.runs());
  }
  return Ok();
}

Error ForEachGreyRow(const renderer::png::RunImage& l, const RowSink& row) {
  constexpr int64_t maxSide = std::numeric_limits<int32_t>::max();
  if (l.width < 1 || l.height < 1 || l.width > maxSide || l.height > maxSide ||
      l.starts.size() != static_cast<size_t>(l.height) + 1 || l.starts.back() > l.runs.size())
    return Error("layer runs of " + std::to_string(l.width) + " x " + std::to_string(l.height) +
                 " are not usable");
  RowRuns runs;
  for (int64_t y = 0; y < l.height; ++y) {
    runs.clear();
    uint32_t at = 0;
    for (const renderer::png::Run& r : l.row(y)) {
      if (r.end <= at || r.end > l.width)
        return Error("layer runs that do not cover row " + std::to_string(y));
      const RGBA c{uint8_t(r.rgb), uint8_t(r.rgb >> 8), uint8_t(r.rgb >> 16), 255};
      runs.add(Grey(c), r.end - at);
      at = r.end;
    }
    if (at != l.width) return Error("layer runs that do not cover row " + std::to_string(y));
    row(y, runs.runs());
  }
  return Ok();
}

std::vector<GreyRun> RunsOfRow(std::span<const uint8_t> grey) {
  RowRuns runs;
  for (size_t x = 0; x < grey.size();) {
    size_t e = x + 1;
    while (e < grey.size() && grey[e] == grey[x]) ++e;
    runs.add(grey[x], static_cast<int64_t>(e - x));
    x = e;
  }
  return {runs.runs().begin(), runs.runs().end()};
}

}  // namespace qv::printfile
