// The canvas fills sections from packed scanlines (a run of equal coverage is one span). Layer files
// must not change with that: every pixel has to come out as AGG draws it with one cover per pixel,
// for opaque and translucent colours, over pixels already there, on RGBA and one-channel buffers.
#include "renderer/canvas.h"

#include <agg2/agg_conv_stroke.h>
#include <agg2/agg_path_storage.h>
#include <agg2/agg_pixfmt_gray.h>
#include <agg2/agg_pixfmt_rgba.h>
#include <agg2/agg_rasterizer_scanline_aa.h>
#include <agg2/agg_renderer_base.h>
#include <agg2/agg_renderer_scanline.h>
#include <agg2/agg_rendering_buffer.h>
#include <agg2/agg_scanline_u.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::renderer {
namespace {

constexpr int W = 97, H = 61;

// A ring (even-odd: outer disc, inner disc) with a box that crosses it, partly outside the image.
void shape(auto&& moveTo, auto&& lineTo, auto&& close) {
  for (double r : {27.3, 11.6}) {
    for (int i = 0; i < 40; ++i) {
      const double a = 2 * M_PI * i / 40, x = 48.4 + r * std::cos(a), y = 30.7 + r * std::sin(a);
      if (i == 0)
        moveTo(x, y);
      else
        lineTo(x, y);
    }
    close();
  }
  moveTo(-5.2, 20.25);
  lineTo(70.5, 22.8);
  lineTo(71.1, 40.4);
  lineTo(-5.0, 38.9);
  close();
}

// A background with a gradient, so that translucent colours blend with different values.
std::vector<uint8_t> background(int bytesPerPixel) {
  std::vector<uint8_t> pix(static_cast<size_t>(W * H * bytesPerPixel));
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>((i * 7) % 251);
  return pix;
}

// The same drawing with AGG's per-pixel scanlines.
template <class PixFmt, class Color>
void reference(std::vector<uint8_t>& pix, int bytesPerPixel, Color c, double strokeWidth) {
  agg::rendering_buffer rbuf(pix.data(), W, H, W * bytesPerPixel);
  PixFmt pixf(rbuf);
  agg::renderer_base<PixFmt> ren(pixf);
  agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> ras;
  ras.clip_box(0, 0, W, H);
  agg::scanline_u8 sl;
  agg::path_storage path;
  shape([&](double x, double y) { path.move_to(x, y); }, [&](double x, double y) { path.line_to(x, y); },
        [&] { path.close_polygon(); });
  if (strokeWidth > 0) {
    agg::conv_stroke<agg::path_storage> s(path);
    s.width(strokeWidth);
    s.line_cap(agg::round_cap);
    s.line_join(agg::round_join);
    ras.filling_rule(agg::fill_non_zero);
    ras.add_path(s);
  } else {
    ras.filling_rule(agg::fill_even_odd);
    ras.add_path(path);
  }
  agg::render_scanlines_aa_solid(ras, sl, ren, c);
}

TEST(Canvas, PackedSpansDrawTheSamePixelsAsPerPixelCovers) {
  const RGBA colours[] = {{255, 255, 255, 255}, {200, 90, 17, 255}, {128, 64, 250, 100}, {255, 255, 255, 1}};
  for (const RGBA& c : colours) {
    for (double strokeWidth : {0.0, 3.5}) {
      SCOPED_TRACE(testing::Message() << "colour " << int(c.R) << "," << int(c.G) << "," << int(c.B) << ","
                                      << int(c.A) << " stroke " << strokeWidth);
      auto draw = [&](Canvas& canvas) {
        canvas.SetFillColor(c);
        canvas.SetStrokeColor(c);
        canvas.SetLineWidth(strokeWidth);
        shape([&](double x, double y) { canvas.MoveTo(x, y); },
              [&](double x, double y) { canvas.LineTo(x, y); }, [&] { canvas.Close(); });
        if (strokeWidth > 0)
          canvas.Stroke();
        else
          canvas.Fill();
      };
      auto rgba = background(4), rgbaRef = rgba;
      {
        Canvas canvas(rgba.data(), W, H);
        draw(canvas);
      }
      reference<agg::pixfmt_rgba32>(rgbaRef, 4, agg::rgba8(c.R, c.G, c.B, c.A), strokeWidth);
      EXPECT_EQ(rgba, rgbaRef);
      auto grey = background(1), greyRef = grey;
      {
        Canvas canvas(grey.data(), W, H, 1);
        draw(canvas);
      }
      reference<agg::pixfmt_gray8>(greyRef, 1, agg::gray8(c.G, c.A), strokeWidth);
      EXPECT_EQ(grey, greyRef);
    }
  }
}

}  // namespace
}  // namespace qv::renderer
