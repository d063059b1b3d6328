#include "renderer/layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>

#include "mlog/mlog.h"
#include "renderer/dimming/dimming.h"
#include "renderer/distortion/distortion.h"
#include "renderer/img/img.h"
#include "renderer/mask/mask.h"
#include "renderer/poly/poly.h"
#include "renderer/progress.h"

namespace qv::renderer {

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
// never take more than a few tens of millions of steps.
int64_t lineCoord(float v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -16777216.0f, 16777216.0f));
}

// A one-pixel Bresenham line in colour c, replacing the pixels it crosses.
void bresenham(image::Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, RGBA c) {
  const int64_t w = img.width, h = img.height;
  if ((x0 < 0 && x1 < 0) || (y0 < 0 && y1 < 0) || (x0 >= w && x1 >= w) || (y0 >= h && y1 >= h)) return;
  const int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    if (x0 >= 0 && x0 < w && y0 >= 0 && y0 < h) {
      uint8_t* p = img.row(y0) + 4 * x0;
      p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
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
        const uint8_t* q = dest.row(y) + 4 * x;
        if (q[0] | q[1] | q[2]) {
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
        bresenham(dest, lineCoord(a.X), lineCoord(a.Y), lineCoord(p.X), lineCoord(p.Y), FillColor);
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
    dest = image::Image{};
    dest.width = width;
    dest.height = height;
    dest.stride = 4 * width;
    dest.pix = image::TakeBuffer(static_cast<size_t>(4 * width * height));  // every byte is painted below
    canvas = std::make_unique<Canvas>(dest.pix.data(), width, height);
    canvas->SetLineWidth(0);

    {  // the background replaces every pixel
      uint32_t bg;
      const uint8_t b[4] = {BlankColor.R, BlankColor.G, BlankColor.B, BlankColor.A};
      std::memcpy(&bg, b, 4);
      uint8_t* p = dest.pix.data();
      for (size_t i = 0; i < dest.pix.size(); i += 4) std::memcpy(p + i, &bg, 4);
    }

    Areas.Sort();
    rotateArea();
    mirrorArea(static_cast<float>(width), static_cast<float>(height));

    const float mm = layerNumber <= supportLayerNum && supportOffset != 0 ? supportOffset : offset;
    if (mm != 0) {
      const double px = static_cast<double>(mm) / std::sqrt(static_cast<double>(PxToML));
      if (std::isfinite(px))
        Areas = OffsetPolygons(Areas, px);
      else
        mlog::Add("Render", -1, "Contour offset skipped: no pixel size", layerNumber);
    }

    const int64_t revertedArea = renderArea(Areas, 0);

    if (hatching == 0) {
      dimming::Dimming(width, height, layerNumber, wall, dimSkip, dimmingType, dimAmount, FillColor,
                       dest.pix);
      mask::Offset(dest.pix, maskPix);
    }
    SetLayerNumber(layerNumber);
    if (hatching == 0) dest.pix = distortion::ApplyFix(std::move(dest.pix));
    if (revertedArea > 0) mlog::Add("Render", -2, revertedArea, "Revert Empty to Fill Area", layerNumber);

    if (Error e = img::SaveToPngFile(file, dest)) {
      mlog::Add("Render", -2, "Layer not saved", layerNumber, e);
      result = e;
    }
    canvas.reset();
    image::GiveBuffer(std::move(dest.pix));  // the next layer reuses it
    dest = image::Image{};
  } catch (const std::exception& e) {
    mlog::Add("Render", -2, "Layer not rendered", layerNumber, e.what());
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
