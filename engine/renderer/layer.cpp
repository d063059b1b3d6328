#include "renderer/layer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>

#include "core/trace.h"
#include "mlog/mlog.h"
#include "renderer/bands.h"
#include "renderer/distortion/distortion.h"
#include "renderer/pipeline.h"
#include "renderer/poly/poly.h"
#include "renderer/risk/collector.h"

namespace qv::renderer {

namespace {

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

}  // namespace

void Area::Sort() {
  std::sort(Polygon.begin(), Polygon.end(),
            [](const ::qv::renderer::Polygon& a, const ::qv::renderer::Polygon& b) {
              return a.Cut != b.Cut ? b.Cut : a.Area > b.Area;
            });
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

void LayerDrawer::CloseCut() {
  CloseArea(false);
  Areas.Polygon.back().Cut = true;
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
      out.Polygon.push_back({std::move(piece), pl.Filled, pl.Area, pl.Cut});
  return out;
}

namespace {

// Rows outside the drawn box are still pure background, and with the shortcuts so are the columns
// outside it: the encoder need not read them unless a correction changes them.
void knownBackground(LayerFrame& f) {
  const RGBA& b = f.Blank;
  f.Uniform = {f.Drawn.Y0, f.Drawn.Y1, b.R, b.G, b.B};
  if (f.Shortcuts) {
    f.Uniform.Left = f.Drawn.X0;
    f.Uniform.Right = f.Drawn.X1;
  }
  f.UniformKnown = f.OnlyDrawnChanged;
}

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

// The pixels of a one-pixel Bresenham line inside a w × h image, each handed to plot(x, y).
template <class Plot>
void bresenham(int64_t w, int64_t h, int64_t x0, int64_t y0, int64_t x1, int64_t y1, Plot&& plot) {
  if ((x0 < 0 && x1 < 0) || (y0 < 0 && y1 < 0) || (x0 >= w && x1 >= w) || (y0 >= h && y1 >= h)) return;
  const int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    if (x0 >= 0 && x0 < w && y0 >= 0 && y0 < h) plot(x0, y0);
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
  const int channel = dest.model == image::Model::Paletted ? CompactChannel(FillColor, BlankColor) : -1;
  // A pixel of the drawing so far is lit when its colour is not black: read from dest, or asked of
  // the record while a layer drawn in bands is recorded.
  auto litAt = [&](int64_t x, int64_t y) {
    uint8_t v[4];
    const uint8_t* q = v;
    if (record)
      record->PixelAt(x, y, v);
    else
      q = dest.model == image::Model::Paletted ? dest.row(y) + x : dest.row(y) + 4 * x;
    if (dest.model != image::Model::Paletted) return (q[0] | q[1] | q[2]) != 0;
    const RGBA& c = dest.palette[q[0]];
    return (c.R | c.G | c.B) != 0;
  };
  // The edges drawn without anti-aliasing replace the pixels they cross with the fill colour (in a
  // compact image, its value of the compact channel).
  auto plot = [&](int64_t x, int64_t y) {
    if (record) {
      record->Set(x, y);
    } else if (channel >= 0) {
      dest.row(y)[x] = channel == 0 ? FillColor.R : channel == 1 ? FillColor.G : FillColor.B;
    } else {
      uint8_t* p = dest.row(y) + 4 * x;
      p[0] = FillColor.R, p[1] = FillColor.G, p[2] = FillColor.B, p[3] = FillColor.A;
    }
  };
  canvas->SetStrokeColor(BlankColor);
  canvas->SetLineWidth(2.0 * static_cast<double>(wall));
  int64_t reverted = 0;
  for (auto& pl : areas.Polygon) {
    bool filled = pl.Filled && !pl.Cut;
    if (!filled && !pl.Cut) {
      // A hole lying only on black pixels cuts into nothing: it is drawn as a solid. A frame that
      // holds a window holds every vertex inside the layer.
      bool onBlack = true;
      for (const auto& p : pl.Points) {
        const int64_t x = pixelOf(p.X) - originX, y = pixelOf(p.Y) - originY;
        if (x < 0 || y < 0 || x >= dest.width || y >= dest.height) continue;  // outside reads as black
        if (litAt(x, y)) {
          onBlack = false;
          break;
        }
      }
      if (onBlack) {
        filled = true;
        ++reverted;
      }
    }
    if (pl.Area >= 0.01f && !pl.Cut) {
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
      // A whole-pixel shift is exact in double, so the coverage of every pixel is as without it.
      const double x = static_cast<double>(p.X) - static_cast<double>(originX),
                   y = static_cast<double>(p.Y) - static_cast<double>(originY);
      if (first) {
        canvas->MoveTo(x, y);
        first = false;
      } else {
        canvas->LineTo(x, y);
      }
      if (!AntiAlias && i >= 1 && !pl.Cut) {
        const Point& a = pl.Points[i - 1];
        // A segment from a broken vertex has no place on the image: no line, rather than a stray
        // one to row or column 0 outside the rows this layer is known to draw.
        if (!std::isfinite(a.X) || !std::isfinite(a.Y)) continue;
        bresenham(dest.width, dest.height, lineCoord(a.X) - originX, lineCoord(a.Y) - originY,
                  lineCoord(p.X) - originX, lineCoord(p.Y) - originY, plot);
      }
    }
    if (record) record->Commit(FillColor);
    if (!first) canvas->Close();
    if (Debug || wall > 0)
      canvas->FillStroke();
    else
      canvas->Fill();
    canvas->ClearPath();
  }
  return reverted;
}

distortion::Region LayerDrawer::shape(int64_t number, int64_t width, int64_t height,
                                      const ContourOffset& offset) {
  Areas.Sort();
  rotateArea();
  mirrorArea(static_cast<float>(width), static_cast<float>(height));
  if (const float mm = offset.For(number); mm != 0) {
    const double px = static_cast<double>(mm) / std::sqrt(static_cast<double>(PxToML));
    if (std::isfinite(px))
      Areas = OffsetPolygons(Areas, px);
    else
      mlog::Add("Render", mlog::Level::Warning, "Contour offset skipped: no pixel size", number);
  }
  return drawnBox(Areas, width, height);
}

int64_t LayerDrawer::draw(LayerFrame& f, const distortion::Region& drawn) {
  const int64_t width = f.Pixels.width, height = f.Pixels.height;
  dest = std::move(f.Pixels);
  originX = f.Window.X0;
  originY = f.Window.Y0;
  f.Drawn = drawn;
  int64_t reverted = 0;
  if (width > 0 && height > 0) {
    canvas = f.Channel >= 0 ? std::make_unique<Canvas>(dest.pix.data(), width, height, f.Channel)
                            : std::make_unique<Canvas>(dest.pix.data(), width, height);
    canvas->SetLineWidth(0);
    reverted = renderArea(Areas, 0);
    canvas.reset();
  }
  f.Pixels = std::move(dest);
  dest = image::Image{};
  originX = originY = 0;
  knownBackground(f);
  return reverted;
}

int64_t LayerDrawer::drawBands(LayerFrame& f, const distortion::Region& drawn, int64_t bandRows) {
  const int64_t width = f.Pixels.width, height = f.Pixels.height;
  dest = std::move(f.Pixels);  // the pixels' kind, size and palette: the hole test reads the palette
  originX = f.Window.X0;
  originY = f.Window.Y0;
  f.Drawn = drawn;
  CoverageRecord kept(width, height, f.Channel, BlankColor);
  int64_t reverted = 0;
  if (width > 0 && height > 0) {
    record = &kept;
    canvas = std::make_unique<Canvas>(&kept);
    canvas->SetLineWidth(0);
    reverted = renderArea(Areas, 0);
    canvas.reset();
    record = nullptr;
  }
  f.Pixels = std::move(dest);
  dest = image::Image{};
  originX = originY = 0;
  f.Bands = std::make_shared<LayerBands>(std::move(kept), bandRows, BlankColor);
  knownBackground(f);
  return reverted;
}

base::LayerInfo LayerDrawer::Statistics() const {
  auto whole = [](float v) {
    return std::isfinite(v) ? static_cast<int64_t>(std::clamp(v, -9e15f, 9e15f)) : 0;
  };
  base::LayerInfo li;
  li.SmallestArea = SmallestArea * PxToML;
  li.AreaCount = AreaCount;
  li.TotalSolidArea = TotalSolidArea * PxToML;
  li.LargestArea = LargestArea * PxToML;
  li.MinX = whole(MinX);
  li.MinY = whole(MinY);
  li.MaxX = whole(MaxX);
  li.MaxY = whole(MaxY);
  return li;
}

LayerDrawer LayerSettings::Drawer(int64_t layerID) const {
  LayerDrawer d;
  d.PxToML = Display.PxToML;
  d.FillColor = Look.FillColor;
  d.BlankColor = Look.BlankColor;
  d.LayerID = layerID;
  d.AntiAlias = Look.AntiAlias;
  d.ImageRotate = Display.ImageRotate;
  d.ImageMirror = Display.ImageMirror;
  d.Debug = Look.Debug;
  return d;
}

LayerFrame LayerDrawer::Draw(int64_t layerNumber, const LayerSettings& s) {
  const int64_t width = s.Display.Width, height = s.Display.Height;
  if (width <= 0 || height <= 0 || width > (int64_t{1} << 20) || height > (int64_t{1} << 20))
    throw std::runtime_error("invalid layer size " + std::to_string(width) + "x" + std::to_string(height));
  // Debug colours are random and reach past the drawing: no shortcut, and the buffer is not kept.
  FrameRequest want{layerNumber,
                    width,
                    height,
                    FillColor,
                    BlankColor,
                    s.Shortcuts && !Debug,
                    NeedsFullColour(s.Corrections, layerNumber, FillColor, BlankColor)};
  const distortion::Region drawn = shape(layerNumber, width, height, s.Offset);
  // With the shortcuts, a layer whose corrections stay near the drawing is held as the window it
  // draws in (its memory follows the model, not the display). The print-risk check counts the
  // pixels outside a window as unlit, so a lit background keeps the whole frame.
  std::optional<distortion::Region> window;
  if (want.Shortcuts && s.Windows && !(s.Risk && s.Risk->Lit(BlankColor))) {
    if (const auto margin =
            WindowMargin(s.Corrections, layerNumber, FillColor, BlankColor, want.FullColour)) {
      window = drawn;
      if (drawn.X1 > drawn.X0 && drawn.Y1 > drawn.Y0)
        window = distortion::Region{drawn.X0 - *margin, drawn.Y0 - *margin, drawn.X1 + *margin,
                                    drawn.Y1 + *margin};
      want.Window = &*window;
    }
  }
  // The lens keeps the whole frame, but on a black background it samples only near the drawing.
  want.Sparse = !want.Window && s.Corrections.Lens;
  // With a frame budget, a frame larger than a worker's share is drawn in bands where nothing changes
  // it after drawing; any other frame is admitted whole, with the working copies its corrections
  // take beside it.
  const FrameLayout layout = LayoutOf(want);
  const size_t copies = 1 + static_cast<size_t>(WorkingCopies(s.Corrections, layerNumber));
  int64_t bandRows = 0;
  FrameBudget::Admission held;
  if (s.Budget) {
    if (want.Shortcuts && !Corrects(s.Corrections, layerNumber))
      bandRows = s.Budget->BandRows(layout.RowBytes, layout.Rows);
    held = s.Budget->Admit(bandRows > 0 ? static_cast<size_t>(bandRows * layout.RowBytes)
                                        : layout.Bytes() * copies);
    want.NoPixels = bandRows > 0;
  }
  LayerFrame frame = NewFrame(want);
  if (Debug) frame.OnlyDrawnChanged = false;
  const int64_t reverted = bandRows > 0 ? drawBands(frame, drawn, bandRows) : draw(frame, drawn);
  if (s.Budget) {
    held.Settle(frame.Bands ? frame.Bands->Bytes() : frame.Pixels.pix.capacity() * copies);
    frame.Held = std::move(held);
  }
  if (reverted > 0)
    mlog::Add("Render", mlog::Level::Error, reverted, "Revert Empty to Fill Area", layerNumber);
  return frame;
}

Error LayerDrawer::Render(int64_t layerNumber, const LayerSettings& s) {
  Error result;
  try {
    core::trace::Span drawing("draw", layerNumber);
    LayerFrame frame = Draw(layerNumber, s);
    drawing.End();
    // A layer that cannot be written is the caller's to report (the slicer names the layer).
    result = FinishLayer(frame, Statistics(), s);
    Release(frame);
    return result;
  } catch (const std::exception& e) {
    mlog::Add("Render", mlog::Level::Error, "Layer not rendered", layerNumber, e.what());
    result = Error(std::string("render: ") + e.what());
  }
  RecordStatistics(layerNumber, Statistics(), s);
  return result;
}

}  // namespace qv::renderer
