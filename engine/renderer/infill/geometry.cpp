#include "renderer/infill/geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "renderer/blackout/blackout.h"

namespace qv::renderer::infill {

namespace {

// Counters are bytes: the caps are compared modulo 256.
inline uint8_t asByte(int64_t v) {
  return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xff);
}

// Intervals [a, b) of the pixels of one row whose red byte is 255, left to right.
using Intervals = std::vector<std::pair<int32_t, int32_t>>;

// The full red intervals of rows [y0, y1) of a layer whose other rows hold none.
struct FullRows {
  int64_t y0 = 0, y1 = 0;
  std::vector<Intervals> rows;

  void add(int64_t y, int32_t a, int32_t b) {
    auto& r = rows[static_cast<size_t>(y - y0)];
    if (!r.empty() && r.back().second == a)
      r.back().second = b;
    else
      r.push_back({a, b});
  }
};

FullRows fullRows(const png::RunImage& l, int64_t y0, int64_t y1) {
  FullRows f{y0, y1, std::vector<Intervals>(static_cast<size_t>(y1 - y0))};
  for (int64_t y = y0; y < y1; ++y) {
    const auto runs = l.row(y);
    for (size_t i = 0; i < runs.size(); ++i)
      if (red(runs[i]) == 255) f.add(y, x0(runs, i), static_cast<int32_t>(runs[i].end));
  }
  return f;
}

FullRows fullRows(std::span<const uint8_t> pix, int64_t width, int64_t height) {
  FullRows f{0, height, std::vector<Intervals>(static_cast<size_t>(height))};
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = pix.data() + 4 * y * width;
    for (int64_t x = 0; x < width; ++x)
      if (row[4 * x] == 255) f.add(y, static_cast<int32_t>(x), static_cast<int32_t>(x + 1));
  }
  return f;
}

// The first x in [a, b) where c[x] >= side is `reached`, or b.
inline int64_t seekCount(const int32_t* c, int64_t a, int64_t b, int32_t side, bool reached) {
  int64_t x = a;
#if defined(__SSE2__)
  // Sixteen columns at a time: a bit per column, set where the count has reached side.
  const __m128i below = _mm_set1_epi32(side - 1);
  auto at = [&](int64_t k) {
    return _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x + k)), below);
  };
  for (; x + 16 <= b; x += 16) {
    const __m128i m = _mm_packs_epi16(_mm_packs_epi32(at(0), at(4)), _mm_packs_epi32(at(8), at(12)));
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(m));
    if (!reached) bits ^= 0xFFFF;
    if (bits != 0) return x + std::countr_zero(bits);
  }
#endif
  while (x < b && (c[x] >= side) != reached) ++x;
  return x;
}

// The deep pixels of a layer as the dimming scan (red channel, value 255) lists them, found from its
// full red intervals: fn(y, a, b) for each interval of deep pixels, rows top to bottom.
//
// The scan passes a pixel when the 2 × wall + 1 pixels centred on it along the flat pixel sequence
// (each row's end joined to the next row's start) are full in each of the 2 × wall + 1 rows centred
// on it, and the pixel lies in a section of the scan: sections are wall / 2 pixels square, and the
// outer band (3 sections at the top and left, 2 at the bottom and right) is never scanned. A section
// around a passing pixel is full by itself. Work is proportional to the material, not the image.
template <class Fn>
void forDeep(int64_t width, int64_t height, int64_t wall, const FullRows& f, Fn&& fn) {
  int64_t hWall = wall / 2, w = wall;
  if (hWall < 1) hWall = 1, w = 1;
  const int64_t y0 = f.y0, y1 = f.y1, W = width;
  if (w >= height || y0 >= y1) return;
  const int64_t side = 2 * w + 1;
  const int64_t sx0 = 3 * hWall, sx1 = hWall * (width / hWall - 2);
  const int64_t sy0 = 3 * hWall, sy1 = hWall * (height / hWall - 2);
  if (sx0 >= sx1 || sy0 >= sy1) return;
  auto row = [&](int64_t y) -> const Intervals& { return f.rows[static_cast<size_t>(y - y0)]; };
  // Flat runs across row ends: where the run holding pixel (0, y) ends, where the one holding
  // (W − 1, y) starts; −1 when that pixel is not full.
  const size_t n = static_cast<size_t>(y1 - y0);
  std::vector<int64_t> startEnd(n, -1), endStart(n, -1);
  for (int64_t y = y1 - 1; y >= y0; --y) {
    const Intervals& r = row(y);
    if (r.empty() || r.front().first != 0) continue;
    const int64_t b = r.front().second;
    startEnd[static_cast<size_t>(y - y0)] =
        b == W && y + 1 < y1 && startEnd[static_cast<size_t>(y + 1 - y0)] >= 0
            ? startEnd[static_cast<size_t>(y + 1 - y0)]
            : y * W + b;
  }
  for (int64_t y = y0; y < y1; ++y) {
    const Intervals& r = row(y);
    if (r.empty() || r.back().second != W) continue;
    const int64_t a = r.back().first;
    endStart[static_cast<size_t>(y - y0)] = a == 0 && y > y0 && endStart[static_cast<size_t>(y - 1 - y0)] >= 0
                                                ? endStart[static_cast<size_t>(y - 1 - y0)]
                                                : y * W + a;
  }
  // Each row's intervals shrunk by the wall along the flat sequence.
  std::vector<Intervals> eroded(n);
  int64_t X0 = W, X1 = 0;
  for (int64_t y = y0; y < y1; ++y) {
    for (auto [a, b] : row(y)) {
      const int64_t fa = a == 0 && y > y0 && endStart[static_cast<size_t>(y - 1 - y0)] >= 0
                             ? endStart[static_cast<size_t>(y - 1 - y0)]
                             : y * W + a;
      const int64_t fb = b == W && y + 1 < y1 && startEnd[static_cast<size_t>(y + 1 - y0)] >= 0
                             ? startEnd[static_cast<size_t>(y + 1 - y0)]
                             : y * W + b;
      const int64_t ea = std::max<int64_t>(fa + w - y * W, 0), eb = std::min<int64_t>(fb - w - y * W, W);
      if (ea >= eb) continue;
      eroded[static_cast<size_t>(y - y0)].push_back({static_cast<int32_t>(ea), static_cast<int32_t>(eb)});
      X0 = std::min(X0, ea), X1 = std::max(X1, eb);
    }
  }
  X0 = std::max(X0, sx0), X1 = std::min(X1, sx1);
  if (X0 >= X1) return;
  // Down each column: how many rows in a row have passed; a pixel w rows up is deep once that
  // reaches 2 × wall + 1.
  std::vector<int32_t> count(static_cast<size_t>(X1 - X0), 0);
  int32_t* c = count.data() - X0;
  for (int64_t y = y0; y < y1; ++y) {
    int64_t x = X0;
    for (auto [a, b] : eroded[static_cast<size_t>(y - y0)]) {
      const int64_t lo = std::max<int64_t>(a, X0), hi = std::min<int64_t>(b, X1);
      if (lo >= hi) continue;
      for (; x < lo; ++x) c[x] = 0;
      for (; x < hi; ++x) c[x] = std::min<int32_t>(c[x] + 1, static_cast<int32_t>(side));
    }
    for (; x < X1; ++x) c[x] = 0;
    const int64_t r = y - w;
    if (r < sy0 || r >= sy1 || r >= height - w) continue;
    for (int64_t a = seekCount(c, X0, X1, static_cast<int32_t>(side), true); a < X1;) {
      const int64_t b = seekCount(c, a, X1, static_cast<int32_t>(side), false);
      fn(r, a, b);
      a = seekCount(c, b, X1, static_cast<int32_t>(side), true);
    }
  }
}

// Paints the pattern over the deep pixels whose counters equal the caps; patternRow(y) gives the
// pattern's row y. Returns the material removed, in pixels; `painted` counts the pixels painted.
template <class PatternRow>
double paintDeep(int64_t width, int64_t height, int64_t wall, const FullRows& full,
                 std::span<const uint8_t> before, std::span<const uint8_t> after, int64_t topCap,
                 int64_t bottomCap, std::span<uint8_t> layer, uint8_t blankRed, PatternRow&& patternRow,
                 int64_t* painted = nullptr) {
  const uint8_t top = asByte(topCap), bottom = asByte(bottomCap);
  const size_t n = std::min({before.size(), after.size(), layer.size() / 4});
  uint64_t fell = 0;  // sum of the red bytes' falls
  forDeep(width, height, wall, full, [&](int64_t y, int64_t a, int64_t b) {
    const uint8_t* pat = patternRow(y);
    const size_t k0 = static_cast<size_t>(y * width);
    for (int64_t x = a; x < b; ++x) {
      const size_t k = k0 + static_cast<size_t>(x);
      if (k >= n || before[k] != bottom || after[k] != top) continue;
      uint8_t* p = layer.data() + 4 * k;
      fell += static_cast<uint64_t>(p[0] - pat[4 * x]);
      std::memcpy(p, pat + 4 * x, 3);
      if (painted) ++*painted;
    }
  });
  return static_cast<double>(fell) / (blankRed < 255 ? 255.0 - blankRed : 1.0);
}

}  // namespace

Pattern compact(std::span<const uint8_t> pix, int64_t width, int64_t height) {
  Pattern p;
  p.width = width;
  p.rowOf.resize(static_cast<size_t>(height));
  const size_t stride = static_cast<size_t>(4 * width);
  std::unordered_map<std::string_view, uint32_t> seen;
  for (int64_t y = 0; y < height; ++y) {
    std::string_view row(reinterpret_cast<const char*>(pix.data()) + static_cast<size_t>(y) * stride, stride);
    auto [it, fresh] = seen.try_emplace(row, static_cast<uint32_t>(seen.size()));
    if (fresh) p.rows.insert(p.rows.end(), row.begin(), row.end());
    p.rowOf[static_cast<size_t>(y)] = it->second;
  }
  p.makeRuns();
  return p;
}

Pattern blankPattern(int64_t width, int64_t height, RGBA blank) {
  Pattern p;
  p.width = width;
  p.rowOf.assign(static_cast<size_t>(height), 0);
  p.rows.resize(static_cast<size_t>(4 * width));
  for (int64_t x = 0; x < width; ++x) std::memcpy(p.rows.data() + 4 * x, &blank, 4);
  p.makeRuns();
  return p;
}

Depth depthOf(const png::RunImage& l, int64_t wall, RGBA background) {
  Depth d;
  // Only rows that differ from the background can hold material.
  const uint32_t bg = uint32_t{background.R} | uint32_t{background.G} << 8 | uint32_t{background.B} << 16;
  auto uniform = [&](int64_t y) {
    const auto r = l.row(y);
    return r.size() == 1 && r[0].rgb == bg;
  };
  int64_t y0 = 0, y1 = l.height;
  while (y0 < y1 && uniform(y0)) ++y0;
  while (y1 > y0 && uniform(y1 - 1)) --y1;
  if (y0 == y1) return d;
  d.blank = false;
  forDeep(l.width, l.height, wall, fullRows(l, y0, y1), [&](int64_t y, int64_t a, int64_t b) {
    d.deep.push_back({y, a, b});
  });
  return d;
}

// The stretches of the deep pixels whose counters equal the caps: the pixels to paint.
std::vector<Span> capped(const std::vector<Span>& deep, const Streaks& below, const Streaks& above) {
  std::vector<Span> out;
  std::vector<std::pair<int32_t, int32_t>> b, a, both;
  for (size_t k = 0; k < deep.size();) {
    const int64_t y = deep[k].y;
    below.met(y, b);
    above.met(y, a);
    both.clear();
    for (size_t i = 0, j = 0; i < b.size() && j < a.size();) {
      const int32_t lo = std::max(b[i].first, a[j].first), hi = std::min(b[i].second, a[j].second);
      if (lo < hi) both.push_back({lo, hi});
      (b[i].second < a[j].second ? i : j)++;
    }
    size_t i = 0;
    for (; k < deep.size() && deep[k].y == y; ++k) {
      const Span d = deep[k];
      while (i < both.size() && both[i].second <= d.a) ++i;
      for (size_t m = i; m < both.size() && both[m].first < d.b; ++m) {
        const int64_t lo = std::max<int64_t>(both[m].first, d.a), hi = std::min<int64_t>(both[m].second, d.b);
        if (lo < hi) out.push_back({y, lo, hi});
      }
    }
  }
  return out;
}

// Paints the pattern over `spans` of a layer held as runs; the painted layer goes to `out`. Deep
// pixels are full (red 255), so each painted pixel removes 255 less the pattern's red. Returns the
// material removed, in pixels.
double paintRuns(const png::RunImage& l, const std::vector<Span>& spans, const Pattern& pattern,
                 uint8_t blankRed, png::RunImage& out) {
  const int64_t width = l.width, height = l.height;
  out.width = width;
  out.height = height;
  out.runs.clear();
  out.runs.reserve(l.runs.size() + 4 * spans.size());
  out.starts.clear();
  out.starts.reserve(static_cast<size_t>(height) + 1);
  out.starts.push_back(0);
  std::vector<png::Run> row;
  uint64_t fell = 0;  // sum of the red bytes' falls
  size_t k = 0;
  for (int64_t y = 0; y < height; ++y) {
    const auto src = l.row(y);
    row.clear();
    size_t j = 0;
    int64_t x = 0;
    auto copyTo = [&](int64_t to) {  // the layer's own pixels [x, to)
      while (x < to) {
        while (src[j].end <= x) ++j;
        const int64_t e = std::min<int64_t>(src[j].end, to);
        row.push_back({static_cast<uint32_t>(e), src[j].rgb});
        x = e;
      }
    };
    for (; k < spans.size() && spans[k].y == y; ++k) {
      const Span sp = spans[k];
      copyTo(sp.a);
      const auto pat = pattern.rowRuns(y);
      auto it = std::upper_bound(pat.begin(), pat.end(), static_cast<uint32_t>(sp.a),
                                 [](uint32_t v, const png::Run& r) { return v < r.end; });
      for (; x < sp.b; ++it) {
        const int64_t e = std::min<int64_t>(it->end, sp.b);
        row.push_back({static_cast<uint32_t>(e), it->rgb});
        fell += static_cast<uint64_t>(255 - (it->rgb & 0xff)) * static_cast<uint64_t>(e - x);
        x = e;
      }
    }
    copyTo(width);
    out.addRow(row.data(), row.size());
  }
  return static_cast<double>(fell) / (blankRed < 255 ? 255.0 - blankRed : 1.0);
}

// paintRuns on a layer's RGBA bytes.
double paintPixels(std::span<uint8_t> pix, const std::vector<Span>& spans, const Pattern& pattern,
                   uint8_t blankRed) {
  uint64_t fell = 0;
  for (const Span& sp : spans) {
    const uint8_t* pat = pattern.row(sp.y);
    for (int64_t x = sp.a; x < sp.b; ++x) {
      uint8_t* p = pix.data() + 4 * (sp.y * pattern.width + x);
      fell += static_cast<uint64_t>(p[0] - pat[4 * x]);
      std::memcpy(p, pat + 4 * x, 3);
    }
  }
  return static_cast<double>(fell) / (blankRed < 255 ? 255.0 - blankRed : 1.0);
}

void paintRows(const png::RunImage& l, std::span<uint8_t> pix) {
  for (int64_t y = 0; y < l.height; ++y) {
    uint8_t* row = pix.data() + static_cast<size_t>(4 * y * l.width);
    int64_t x = 0;
    for (const png::Run& r : l.row(y)) {
      const uint8_t v[4] = {static_cast<uint8_t>(r.rgb), static_cast<uint8_t>(r.rgb >> 8),
                            static_cast<uint8_t>(r.rgb >> 16), 255};
      for (const int64_t e = std::min<int64_t>(r.end, l.width); x < e; ++x) std::memcpy(row + 4 * x, v, 4);
    }
  }
}

double cutPixels(std::span<uint8_t> pix, int64_t width, int64_t height, const std::vector<CutSpan>& cuts,
                 RGBA blank) {
  uint64_t fell = 0;
  for (const CutSpan& c : cuts) {
    if (c.Y < 0 || c.Y >= height) continue;
    for (int64_t x = std::max<int64_t>(c.A, 0); x < std::min(c.B, width); ++x) {
      uint8_t* p = pix.data() + 4 * (c.Y * width + x);
      fell += p[0] > blank.R ? p[0] - blank.R : 0;
      p[0] = blank.R, p[1] = blank.G, p[2] = blank.B;
    }
  }
  return static_cast<double>(fell) / (blank.R < 255 ? 255.0 - blank.R : 1.0);
}

double cutRuns(png::RunImage& img, const std::vector<CutSpan>& cuts, RGBA blank) {
  if (cuts.empty()) return 0;
  const uint32_t background = uint32_t{blank.R} | uint32_t{blank.G} << 8 | uint32_t{blank.B} << 16;
  png::RunImage out;
  out.width = img.width, out.height = img.height;
  out.runs.reserve(img.runs.size() + 2 * cuts.size());
  out.starts.reserve(static_cast<size_t>(img.height) + 1);
  out.starts.push_back(0);
  std::vector<png::Run> row;
  uint64_t fell = 0;
  size_t k = 0;
  for (int64_t y = 0; y < img.height; ++y) {
    while (k < cuts.size() && cuts[k].Y < y) ++k;
    const auto src = img.row(y);
    if (k == cuts.size() || cuts[k].Y != y) {
      out.addRow(src.data(), src.size());
      continue;
    }
    row.clear();
    int64_t x = 0;
    size_t j = 0;
    // Each stretch of the row: the source's colour outside the cuts, the background inside them.
    auto copy = [&](int64_t to, bool cut) {
      while (x < to && j < src.size()) {
        while (j < src.size() && src[j].end <= x) ++j;
        if (j == src.size()) break;
        const int64_t e = std::min<int64_t>(src[j].end, to);
        if (cut) {
          const uint32_t r = src[j].rgb & 0xff;
          fell += static_cast<uint64_t>(r > blank.R ? r - blank.R : 0) * static_cast<uint64_t>(e - x);
        }
        row.push_back({static_cast<uint32_t>(e), cut ? background : src[j].rgb});
        x = e;
      }
    };
    for (; k < cuts.size() && cuts[k].Y == y; ++k) {
      copy(std::clamp<int64_t>(cuts[k].A, x, img.width), false);
      copy(std::clamp<int64_t>(cuts[k].B, x, img.width), true);
    }
    copy(img.width, false);
    out.addRow(row.data(), row.size());
  }
  img = std::move(out);
  return static_cast<double>(fell) / (blank.R < 255 ? 255.0 - blank.R : 1.0);
}

std::vector<uint8_t> hexagonGenerate(int64_t width, int64_t height, RGBA fillColor, RGBA blankColor,
                                     int64_t wall, int64_t space) {
  blackout::Image img = blackout::NewColor(width, height, fillColor, blankColor);
  const double w = static_cast<double>(wall);
  const double a = static_cast<double>(space), s = 1.15 * a;
  const int64_t stepX = static_cast<int64_t>(std::trunc(s)) + static_cast<int64_t>(std::trunc(0.5 * s));
  const int64_t stepY = static_cast<int64_t>(std::trunc(a));
  if (img.Dest.empty() || stepX < 1 || stepY < 1) return std::move(img.Dest.pix);
  for (int64_t x = 0; x <= width; x += stepX) {
    for (int64_t y = 0; y < height; y += stepY) {
      const double b = static_cast<double>(x), yy = static_cast<double>(y);
      img.Line(w, b + 0.25 * s, yy, b + 0.75 * s, yy);              // top edge
      img.Line(w, b + 0.75 * s, yy, b + s, yy + 0.5 * a);           // upper right edge
      img.Line(w, b + s, yy + 0.5 * a, b + 1.5 * s, yy + 0.5 * a);  // bar to the next column
      img.Line(w, b + s, yy + 0.5 * a, b + 0.75 * s, yy + a);       // lower right edge
      img.Line(w, b + 0.75 * s, yy + a, b + 0.25 * s, yy + a);      // bottom edge
      img.Line(w, b + 0.25 * s, yy + a, b, yy + 0.5 * a);           // lower left edge
      img.Line(w, b, yy + 0.5 * a, b + 0.25 * s, yy);               // upper left edge
    }
  }
  img.canvas.reset();
  return std::move(img.Dest.pix);
}

void addLayerPix(std::span<uint8_t> mask, std::span<const uint8_t> layer, int64_t cap) {
  const uint8_t c = asByte(cap);
  const size_t n = std::min(mask.size(), layer.size() / 4);
  uint8_t* m = mask.data();
  const uint8_t* p = layer.data();
  for (size_t k = 0; k < n; ++k) {
    if (p[4 * k] != 0) {
      if (m[k] != c) ++m[k];
    } else if (m[k] != 0) {
      m[k] = 0;  // written only when it changes: untouched counter pages stay unallocated
    }
  }
}

std::vector<int64_t> deepPositions(int64_t width, int64_t height, int64_t wall,
                                   std::span<const uint8_t> pix) {
  if (width <= 0 || height <= 0 || static_cast<int64_t>(pix.size()) / 4 / width < height) return {};
  std::vector<int64_t> pos;
  forDeep(width, height, wall, fullRows(pix, width, height), [&](int64_t y, int64_t a, int64_t b) {
    for (int64_t x = a; x < b; ++x) pos.push_back(4 * (y * width + x));
  });
  return pos;
}

double hatchingLayer(std::span<const uint8_t> beforeLayer, std::span<const uint8_t> afterLayer,
                     int64_t topCap, int64_t bottomCap, std::span<uint8_t> layer, int64_t pixs,
                     std::span<const uint8_t> pattern, int64_t width, int64_t height, int64_t wall,
                     uint8_t blankRed) {
  if (width <= 0 || height <= 0 || static_cast<int64_t>(layer.size()) / 4 / width < height ||
      static_cast<int64_t>(pattern.size()) / 4 / width < height)
    return 0;
  const size_t n =
      std::min(static_cast<size_t>(std::max<int64_t>(pixs, 0)), static_cast<size_t>(width * height));
  return paintDeep(width, height, wall, fullRows(layer, width, height),
                   beforeLayer.first(std::min(n, beforeLayer.size())),
                   afterLayer.first(std::min(n, afterLayer.size())), topCap, bottomCap, layer, blankRed,
                   [&](int64_t y) { return pattern.data() + 4 * y * width; });
}

}  // namespace qv::renderer::infill
