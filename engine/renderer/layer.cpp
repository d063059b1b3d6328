#include "renderer/layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "mlog/mlog.h"
#include "renderer/dimming/dimming.h"
#include "renderer/distortion/distortion.h"
#include "renderer/img/img.h"
#include "renderer/mask/mask.h"
#include "renderer/poly/poly.h"
#include "renderer/progress.h"

namespace qv::renderer {

namespace {

// Layer canvases kept painted in one background colour between layers. A layer usually draws on a
// band of rows only, so the next layer of the same size and colour repaints just the rows the
// previous one touched instead of every byte of the image (37 MB at 3840 x 2400).
struct CleanCanvas {
  std::vector<uint8_t> pix;
  int64_t width = 0, height = 0;
  int channel = -1;  // -1: RGBA pixels; else one byte per pixel, that channel of the colour
  RGBA bg;
};

struct CleanCanvases {
  std::mutex mu;
  std::vector<CleanCanvas> free;
};

CleanCanvases& cleanCanvases() {
  static CleanCanvases c;
  return c;
}

// One per layer worker that can run at once.
size_t cleanCanvasLimit() {
  // Asked once: each call reads a system file, and this runs for every layer.
  static const size_t limit = std::max(2u, std::thread::hardware_concurrency()) + 1;
  return limit;
}

bool takeCleanCanvas(int64_t width, int64_t height, int channel, RGBA bg, std::vector<uint8_t>& out) {
  CleanCanvases& c = cleanCanvases();
  std::lock_guard lk(c.mu);
  for (auto it = c.free.begin(); it != c.free.end(); ++it) {
    if (it->width == width && it->height == height && it->channel == channel && it->bg == bg) {
      out = std::move(it->pix);
      c.free.erase(it);
      return true;
    }
  }
  return false;
}

void giveCleanCanvas(CleanCanvas canvas) {
  CleanCanvases& c = cleanCanvases();
  std::vector<uint8_t> dropped;
  std::lock_guard lk(c.mu);
  c.free.push_back(std::move(canvas));
  if (c.free.size() > cleanCanvasLimit()) {
    dropped = std::move(c.free.front().pix);
    c.free.erase(c.free.begin());
  }
}

// Paints rows [y0, y1) of a width-pixel image in one colour: RGBA pixels, or one byte per pixel
// holding channel `channel` of the colour.
void paintRows(std::vector<uint8_t>& pix, int64_t width, int64_t y0, int64_t y1, int channel, RGBA bg) {
  if (channel >= 0) {
    const uint8_t c[3] = {bg.R, bg.G, bg.B};
    std::memset(pix.data() + y0 * width, c[channel], static_cast<size_t>((y1 - y0) * width));
    return;
  }
  uint32_t v;
  const uint8_t b[4] = {bg.R, bg.G, bg.B, bg.A};
  std::memcpy(&v, b, 4);
  uint8_t* p = pix.data() + static_cast<size_t>(y0 * width * 4);
  const size_t n = static_cast<size_t>((y1 - y0) * width);
  for (size_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &v, 4);
}

// Paints the pixels of `box` of a width-pixel image in one colour, like paintRows.
void paintBox(std::vector<uint8_t>& pix, int64_t width, const distortion::Region& box, int channel, RGBA bg) {
  if (box.X1 <= box.X0) return;
  if (box.X0 == 0 && box.X1 == width) {
    paintRows(pix, width, box.Y0, box.Y1, channel, bg);
    return;
  }
  if (channel >= 0) {
    const uint8_t c[3] = {bg.R, bg.G, bg.B};
    for (int64_t y = box.Y0; y < box.Y1; ++y)
      std::memset(pix.data() + y * width + box.X0, c[channel], static_cast<size_t>(box.X1 - box.X0));
    return;
  }
  uint32_t v;
  const uint8_t b[4] = {bg.R, bg.G, bg.B, bg.A};
  std::memcpy(&v, b, 4);
  for (int64_t y = box.Y0; y < box.Y1; ++y) {
    uint8_t* p = pix.data() + 4 * (y * width + box.X0);
    for (int64_t x = box.X0; x < box.X1; ++x, p += 4) std::memcpy(p, &v, 4);
  }
}

// The pixels that filling `areas` can touch, with a margin for anti-aliased edges: columns [X0, X1)
// and rows [Y0, Y1) of a width × height image (all empty when nothing is drawn).
distortion::Region drawnBox(const Area& areas, int64_t width, int64_t height) {
  float xlo = 0, xhi = -1, ylo = 0, yhi = -1;
  bool any = false;
  for (const auto& pl : areas.Polygon) {
    for (const auto& p : pl.Points) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y)) continue;
      if (!any || p.X < xlo) xlo = p.X;
      if (!any || p.X > xhi) xhi = p.X;
      if (!any || p.Y < ylo) ylo = p.Y;
      if (!any || p.Y > yhi) yhi = p.Y;
      any = true;
    }
  }
  if (!any) return {};
  auto range = [](float lo, float hi, int64_t n) {
    const double a = std::clamp(std::floor(static_cast<double>(lo)) - 2, 0.0, static_cast<double>(n));
    const double b = std::clamp(std::ceil(static_cast<double>(hi)) + 3, 0.0, static_cast<double>(n));
    return std::pair{static_cast<int64_t>(a), std::max(static_cast<int64_t>(a), static_cast<int64_t>(b))};
  };
  const auto [x0, x1] = range(xlo, xhi, width);
  const auto [y0, y1] = range(ylo, yhi, height);
  return {x0, y0, x1, y1};
}

std::atomic<bool> shortcuts{true};

// The channel a layer in `fill` on `blank` can be drawn in with one byte per pixel, or -1. Blending
// works channel by channel, so every channel whose blank and fill values are the same pair as the
// chosen channel's ends with the same value, and a channel whose blank and fill agree keeps that
// value. So when all changing channels share one pair, that one channel gives the whole colour.
int compactChannel(RGBA fill, RGBA blank) {
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  int channel = -1;
  for (int c = 0; c < 3; ++c) {
    if (f[c] == b[c]) continue;
    if (channel < 0)
      channel = c;
    else if (f[c] != f[channel] || b[c] != b[channel])
      return -1;
  }
  return channel;
}

// Whether the channels that do not change between blank and fill are 0: scaling or blending (the
// corrections, a mask) keeps them 0, so the changing channel still tells the whole colour.
bool unchangedAreZero(RGBA fill, RGBA blank) {
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  for (int c = 0; c < 3; ++c)
    if (f[c] == b[c] && f[c] != 0) return false;
  return true;
}

// Whether dimming and the distortion correction can work on the compact channel as they work on
// RGBA pixels: the channels that do not change must be 0 and the dimming's key channel must be the
// changing one.
bool compactCorrections(RGBA fill, RGBA blank) {
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  const int key = dimming::KeyChannel(fill);
  return unchangedAreZero(fill, blank) && f[key] != b[key];
}

// The colour of each value of the compact channel: the changing channels take the value, the others
// keep their (equal) blank and fill value. Alpha does not reach the layer file.
std::vector<RGBA> compactColours(RGBA fill, RGBA blank) {
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  std::vector<RGBA> palette(256);
  for (int v = 0; v < 256; ++v) {
    uint8_t c[3];
    for (int k = 0; k < 3; ++k) c[k] = f[k] == b[k] ? b[k] : static_cast<uint8_t>(v);
    palette[static_cast<size_t>(v)] = RGBA{c[0], c[1], c[2], 255};
  }
  return palette;
}

}  // namespace

void SetLayerShortcuts(bool on) {
  shortcuts = on;
}

void ReleaseLayerCanvases() {
  std::vector<CleanCanvas> drop;
  std::lock_guard lk(cleanCanvases().mu);
  drop.swap(cleanCanvases().free);
}

size_t KeptLayerCanvases() {
  std::lock_guard lk(cleanCanvases().mu);
  return cleanCanvases().free.size();
}

void Area::Sort() {
  std::sort(
      Polygon.begin(), Polygon.end(),
      [](const ::qv::renderer::Polygon& a, const ::qv::renderer::Polygon& b) { return a.Area > b.Area; });
}

void LayerDrawer::AddPoint(float x, float y) {
  if (!poly.Points.empty() && poly.Points.back().X == x && poly.Points.back().Y == y) return;
  if (!notFirstPoint) {
    MinX = MaxX = x;
    MinY = MaxY = y;
    notFirstPoint = true;
  } else {
    MinX = std::min(MinX, x);
    MaxX = std::max(MaxX, x);
    MinY = std::min(MinY, y);
    MaxY = std::max(MaxY, y);
  }
  poly.Points.push_back({x, y});
}

void LayerDrawer::CloseArea(bool fill) {
  poly.Filled = fill;
  // Shoelace in the form Σ Xi (Yi+1 − Yi−1) over the list extended by P0 and P1, in 32-bit floats.
  const size_t n = poly.Points.size();
  float sum = 0;
  if (n > 0) {
    std::vector<Point> p = poly.Points;
    p.push_back(p[0]);
    p.push_back(p[1]);
    for (size_t i = 1; i <= n; ++i) sum += p[i].X * (p[i + 1].Y - p[i - 1].Y);
  }
  poly.Area = std::fabs(sum / 2);
  Areas.Polygon.push_back(std::move(poly));
  poly = Polygon{};
}

void LayerDrawer::rotateArea() {
  if (ImageRotate == 0) return;
  for (auto& pl : Areas.Polygon)
    for (auto& p : pl.Points) p = {-p.Y, p.X};
}

void LayerDrawer::mirrorArea(float width, float height) {
  const bool mx = ImageMirror == 1 || ImageMirror == 3, my = ImageMirror == 2 || ImageMirror == 3;
  if (!mx && !my) return;
  for (auto& pl : Areas.Polygon)
    for (auto& p : pl.Points) {
      if (mx) p.X = width - p.X;
      if (my) p.Y = height - p.Y;
    }
}

Area LayerDrawer::OffsetPolygons(const Area& areas, double offset) const {
  Area out;
  for (const auto& pl : areas.Polygon)
    for (auto& piece : poly::Offset(pl.Points, pl.Filled, offset))
      out.Polygon.push_back({std::move(piece), pl.Filled, pl.Area});
  return out;
}

namespace {

// Whole pixel of a coordinate, truncated toward zero; far or broken values land outside any image.
int64_t pixelOf(float v) {
  if (!std::isfinite(v)) return -1;
  return static_cast<int64_t>(std::clamp(v, -1e15f, 1e15f));
}

// Far coordinates are held to ±2^24 pixels (beyond the precision of a float vertex) so a line can
// never take more than a few tens of millions of steps. Callers pass finite values only.
int64_t lineCoord(float v) {
  return static_cast<int64_t>(std::clamp(v, -16777216.0f, 16777216.0f));
}

// A one-pixel Bresenham line in colour c, replacing the pixels it crosses (in a compact image, the
// colour's value of the compact channel).
void bresenham(image::Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, RGBA c, int channel) {
  const int64_t w = img.width, h = img.height;
  if ((x0 < 0 && x1 < 0) || (y0 < 0 && y1 < 0) || (x0 >= w && x1 >= w) || (y0 >= h && y1 >= h)) return;
  const int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    if (x0 >= 0 && x0 < w && y0 >= 0 && y0 < h) {
      if (channel >= 0) {
        img.row(y0)[x0] = channel == 0 ? c.R : channel == 1 ? c.G : c.B;
      } else {
        uint8_t* p = img.row(y0) + 4 * x0;
        p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
      }
    }
    if (x0 == x1 && y0 == y1) break;
    const int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

RGBA randomColour(uint8_t alpha) {
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> d(0, 199);
  return RGBA{uint8_t(d(rng)), uint8_t(d(rng)), uint8_t(d(rng)), alpha};
}

}  // namespace

int64_t LayerDrawer::renderArea(Area& areas, int64_t wall) {
  const int channel = dest.model == image::Model::Paletted ? compactChannel(FillColor, BlankColor) : -1;
  canvas->SetStrokeColor(BlankColor);
  canvas->SetLineWidth(2.0 * static_cast<double>(wall));
  int64_t reverted = 0;
  for (auto& pl : areas.Polygon) {
    bool filled = pl.Filled;
    if (!filled) {
      // A hole lying only on black pixels cuts into nothing: it is drawn as a solid.
      bool onBlack = true;
      for (const auto& p : pl.Points) {
        const int64_t x = pixelOf(p.X), y = pixelOf(p.Y);
        if (x < 0 || y < 0 || x >= dest.width || y >= dest.height) continue;  // outside reads as black
        bool lit;
        if (dest.model == image::Model::Paletted) {
          const RGBA& c = dest.palette[dest.row(y)[x]];
          lit = c.R | c.G | c.B;
        } else {
          const uint8_t* q = dest.row(y) + 4 * x;
          lit = q[0] | q[1] | q[2];
        }
        if (lit) {
          onBlack = false;
          break;
        }
      }
      if (onBlack) {
        filled = true;
        ++reverted;
      }
    }
    if (pl.Area >= 0.01f) {
      if (filled) {
        TotalSolidArea += pl.Area;
        ++AreaCount;
        if (pl.Area > LargestArea) LargestArea = pl.Area;
        if (pl.Area < SmallestArea || SmallestArea == 0) SmallestArea = pl.Area;
      } else {
        TotalSolidArea -= pl.Area;
      }
    }
    canvas->SetFillColor(filled ? FillColor : BlankColor);
    if (Debug) {
      canvas->SetLineWidth(2);
      canvas->SetFillColor(randomColour(51));
      canvas->SetStrokeColor(randomColour(255));
    }
    bool first = true;
    for (size_t i = 0; i < pl.Points.size(); ++i) {
      const Point& p = pl.Points[i];
      if (!std::isfinite(p.X) || !std::isfinite(p.Y)) continue;  // a broken vertex is left out
      if (first) {
        canvas->MoveTo(p.X, p.Y);
        first = false;
      } else {
        canvas->LineTo(p.X, p.Y);
      }
      if (!AntiAlias && i >= 1) {
        const Point& a = pl.Points[i - 1];
        // A segment from a broken vertex has no place on the image: no line, rather than a stray
        // one to row or column 0 outside the rows this layer is known to draw.
        if (!std::isfinite(a.X) || !std::isfinite(a.Y)) continue;
        bresenham(dest, lineCoord(a.X), lineCoord(a.Y), lineCoord(p.X), lineCoord(p.Y), FillColor, channel);
      }
    }
    if (!first) canvas->Close();
    if (Debug || wall > 0)
      canvas->FillStroke();
    else
      canvas->Fill();
    canvas->ClearPath();
  }
  return reverted;
}

// Render, in order: background, largest polygons first, rotation, mirroring, contour offset, filling;
// then (unless infill post-processes the layer) dimming and the mask; the progress value;
// distortion correction; the report of holes drawn as solids; the PNG file; the statistics.
Error LayerDrawer::Render(int64_t layerNumber, const std::string& file, area::AreaStruct* ar,
                          std::span<const uint8_t> maskPix, int64_t width, int64_t height,
                          uint8_t dimmingType, int64_t wall, uint8_t dimAmount, uint64_t dimSkip,
                          uint8_t hatching, int64_t, float offset, int64_t supportLayerNum,
                          float supportOffset) {
  Error result;
  try {
    if (width <= 0 || height <= 0 || width > (int64_t{1} << 20) || height > (int64_t{1} << 20))
      throw std::runtime_error("invalid layer size " + std::to_string(width) + "x" + std::to_string(height));
    // A layer whose colours differ in one way only is drawn with one byte per pixel (a quarter of
    // the memory and of the bytes to paint, correct and encode): the byte is that channel's value,
    // and the palette gives each value its colour, exactly as the RGBA drawing would have coloured
    // the pixel. A mask that weighs the channels differently needs full colour (a grey one only
    // when a channel that does not change is not 0), and so do dimming and distortion unless
    // compactCorrections holds.
    const bool dims = dimmingType != 0 && wall != 0 && layerNumber > static_cast<int64_t>(dimSkip);
    const bool compactMask = MaskGrey && unchangedAreZero(FillColor, BlankColor);
    const bool fullColour =
        hatching == 0 && ((!maskPix.empty() && !compactMask) ||
                          ((dims || distortion::Active()) && !compactCorrections(FillColor, BlankColor)));
    const int channel = shortcuts && !Debug && !fullColour ? compactChannel(FillColor, BlankColor) : -1;
    dest = image::Image{};
    dest.width = width;
    dest.height = height;
    if (channel >= 0) {
      dest.model = image::Model::Paletted;
      dest.stride = width;
      dest.palette = compactColours(FillColor, BlankColor);
    } else {
      dest.stride = 4 * width;
    }
    // The background replaces every pixel: a kept canvas is already painted in it.
    if (!takeCleanCanvas(width, height, channel, BlankColor, dest.pix)) {
      dest.pix = image::TakeBuffer(static_cast<size_t>(dest.stride * height));
      paintRows(dest.pix, width, 0, height, channel, BlankColor);
    }
    canvas = channel >= 0 ? std::make_unique<Canvas>(dest.pix.data(), width, height, channel)
                          : std::make_unique<Canvas>(dest.pix.data(), width, height);
    canvas->SetLineWidth(0);

    Areas.Sort();
    rotateArea();
    mirrorArea(static_cast<float>(width), static_cast<float>(height));

    const float mm = layerNumber <= supportLayerNum && supportOffset != 0 ? supportOffset : offset;
    if (mm != 0) {
      const double px = static_cast<double>(mm) / std::sqrt(static_cast<double>(PxToML));
      if (std::isfinite(px))
        Areas = OffsetPolygons(Areas, px);
      else
        mlog::Add("Render", mlog::Level::Warning, "Contour offset skipped: no pixel size", layerNumber);
    }

    const distortion::Region drawn = drawnBox(Areas, width, height);
    const int64_t rowFrom = drawn.Y0, rowTo = drawn.Y1;
    const int64_t revertedArea = renderArea(Areas, 0);

    // Dimming changes only solid pixels (inside the drawn rows) unless the background itself passes
    // its test; that, a mask or the distortion correction changes the whole image, which then cannot
    // be kept as a clean canvas. (A mask scales each byte: on one byte per pixel with a background
    // byte of 0 it leaves the background as it is.)
    const uint8_t blankBytes[3] = {BlankColor.R, BlankColor.G, BlankColor.B};
    const bool maskKeepsBackground = channel >= 0 && blankBytes[channel] == 0;
    const bool wholeImageChanged =
        Debug ||
        (hatching == 0 && ((!maskPix.empty() && !maskKeepsBackground) ||
                           dimming::CanDim(layerNumber, wall, dimSkip, dimmingType, FillColor, BlankColor)));
    const uint8_t* drawnBuffer = dest.pix.data();
    if (hatching == 0 && channel < 0) {
      if (shortcuts && !Debug)
        dimming::Dimming(width, height, layerNumber, wall, dimSkip, dimmingType, dimAmount, FillColor,
                         dest.pix, {rowFrom, rowTo, BlankColor, drawn.X0, drawn.X1});
      else
        dimming::Dimming(width, height, layerNumber, wall, dimSkip, dimmingType, dimAmount, FillColor,
                         dest.pix);
      mask::Offset(dest.pix, maskPix);
    } else if (hatching == 0) {
      dimming::Dimming(width, height, layerNumber, wall, dimSkip, dimmingType, dimAmount, FillColor, dest.pix,
                       {rowFrom, rowTo, BlankColor, drawn.X0, drawn.X1}, true);
      if (!maskPix.empty()) {
        if (maskKeepsBackground)
          mask::OffsetChannel(dest.pix, width, maskPix, channel, drawn.Y0, drawn.Y1, drawn.X0, drawn.X1);
        else
          mask::OffsetChannel(dest.pix, width, maskPix, channel, 0, height, 0, width);
      }
    }
    SetLayerNumber(layerNumber);
    // Rows outside the drawn band are still pure background unless the whole image was changed.
    png::UniformRows uniform{rowFrom, rowTo, BlankColor.R, BlankColor.G, BlankColor.B};
    // So are the columns outside the drawn box, unless infill draws on the layer afterwards.
    if (shortcuts && !Debug && hatching == 0) {
      uniform.Left = drawn.X0;
      uniform.Right = drawn.X1;
    }
    bool uniformKnown = !wholeImageChanged;
    std::vector<uint8_t> drawing;  // the drawn buffer, when the correction wrote a copy beside it
    if (hatching == 0) {
      const int bytesPerPixel = channel < 0 ? 4 : 1;
      if (shortcuts && !Debug && (BlankColor.R | BlankColor.G | BlankColor.B) == 0) {
        // On a black background (which the mask keeps black) only samples near the drawn pixels
        // can be anything but black; the rows not sampled are black.
        distortion::Region sampled;
        if (auto fixed = distortion::ApplyFix(dest.pix, width, drawn, sampled, bytesPerPixel)) {
          drawing = std::move(dest.pix);
          dest.pix = std::move(*fixed);
          uniform = {sampled.Y0, sampled.Y1, 0, 0, 0};
          uniformKnown = true;
        }
      } else {
        dest.pix = distortion::ApplyFix(std::move(dest.pix), bytesPerPixel);
        if (dest.pix.data() != drawnBuffer) uniformKnown = false;
      }
    }
    if (revertedArea > 0)
      mlog::Add("Render", mlog::Level::Error, revertedArea, "Revert Empty to Fill Area", layerNumber);

    // A file that cannot be written is the caller's to report (the slicer names the layer).
    if (Error e = img::SaveToPngFile(file, dest, uniformKnown ? &uniform : nullptr)) result = e;
    canvas.reset();
    if (!drawing.empty()) {
      image::GiveBuffer(std::move(dest.pix));
      dest.pix = std::move(drawing);
    }
    // The next layer reuses the buffer: repainted where this layer drew when that is all it changed.
    if (!wholeImageChanged && dest.pix.data() == drawnBuffer) {
      if (shortcuts && !Debug)
        paintBox(dest.pix, width, drawn, channel, BlankColor);
      else
        paintRows(dest.pix, width, rowFrom, rowTo, channel, BlankColor);
      giveCleanCanvas({std::move(dest.pix), width, height, channel, BlankColor});
    } else {
      image::GiveBuffer(std::move(dest.pix));
    }
    dest = image::Image{};
  } catch (const std::exception& e) {
    mlog::Add("Render", mlog::Level::Error, "Layer not rendered", layerNumber, e.what());
    result = Error(std::string("render: ") + e.what());
  }

  if (ar && layerNumber >= 1 && static_cast<int64_t>(ar->Layers.size()) >= layerNumber) {
    auto whole = [](float v) {
      return std::isfinite(v) ? static_cast<int64_t>(std::clamp(v, -9e15f, 9e15f)) : 0;
    };
    area::LayerInfo& li = ar->Layers[static_cast<size_t>(layerNumber - 1)];
    li.SmallestArea = SmallestArea * PxToML;
    li.AreaCount = AreaCount;
    li.TotalSolidArea = TotalSolidArea * PxToML;
    li.LargestArea = LargestArea * PxToML;
    li.MinX = whole(MinX);
    li.MinY = whole(MinY);
    li.MaxX = whole(MaxX);
    li.MaxY = whole(MaxY);
  }
  return result;
}

}  // namespace qv::renderer
