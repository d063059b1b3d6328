#include "renderer/canvas.h"

#include <agg2/agg_conv_stroke.h>
#include <agg2/agg_path_storage.h>
#include <agg2/agg_pixfmt_gray.h>
#include <agg2/agg_pixfmt_rgba.h>
#include <agg2/agg_rasterizer_scanline_aa.h>
#include <agg2/agg_renderer_base.h>
#include <agg2/agg_renderer_scanline.h>
#include <agg2/agg_rendering_buffer.h>
#include <agg2/agg_scanline_p.h>

namespace qv::renderer {

struct Canvas::Impl {
  agg::rendering_buffer rbuf;
  // Clipping in floating point: contours far outside the image (rotated layers, broken input) are
  // cut before AGG's 24.8 fixed-point conversion could overflow.
  agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> ras;
  // Packed scanlines: a run of equal coverage (the inside of a section) is one span that is filled
  // without looking at each pixel's coverage; the pixels come out as with a cover per pixel.
  agg::scanline_p8 sl;
  agg::path_storage path;
  RGBA fill{0, 0, 0, 255}, stroke{0, 0, 0, 255};
  double lineWidth = 0;

  Impl(uint8_t* pix, int64_t w, int64_t h, int bytesPerPixel)
      : rbuf(pix, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<int>(w * bytesPerPixel)) {
    ras.clip_box(0, 0, static_cast<double>(w), static_cast<double>(h));
  }
  virtual ~Impl() = default;
  virtual void render(RGBA c) = 0;

  void fillPath() {
    ras.reset();
    ras.filling_rule(agg::fill_even_odd);
    ras.add_path(path);
    render(fill);
  }

  void strokePath() {
    if (lineWidth <= 0) return;
    agg::conv_stroke<agg::path_storage> s(path);
    s.width(lineWidth);
    s.line_cap(agg::round_cap);
    s.line_join(agg::round_join);
    ras.reset();
    ras.filling_rule(agg::fill_non_zero);
    ras.add_path(s);
    render(stroke);
  }
};

namespace {

struct RGBAImpl : Canvas::Impl {
  agg::pixfmt_rgba32 pixf;
  agg::renderer_base<agg::pixfmt_rgba32> ren;
  RGBAImpl(uint8_t* pix, int64_t w, int64_t h) : Impl(pix, w, h, 4), pixf(rbuf), ren(pixf) {}
  void render(RGBA c) override {
    agg::render_scanlines_aa_solid(ras, sl, ren, agg::rgba8(c.R, c.G, c.B, c.A));
  }
};

// AGG's grey blender applies to its one channel the same step as the RGBA blender applies to each
// of red, green and blue (both blend with the colour's alpha and the coverage only).
struct ChannelImpl : Canvas::Impl {
  agg::pixfmt_gray8 pixf;
  agg::renderer_base<agg::pixfmt_gray8> ren;
  int channel;
  ChannelImpl(uint8_t* pix, int64_t w, int64_t h, int ch)
      : Impl(pix, w, h, 1), pixf(rbuf), ren(pixf), channel(ch) {}
  void render(RGBA c) override {
    const uint8_t v = channel == 0 ? c.R : channel == 1 ? c.G : c.B;
    agg::render_scanlines_aa_solid(ras, sl, ren, agg::gray8(v, c.A));
  }
};

}  // namespace

Canvas::Canvas(uint8_t* pix, int64_t width, int64_t height)
    : impl_(std::make_unique<RGBAImpl>(pix, width, height)) {}
Canvas::Canvas(uint8_t* pix, int64_t width, int64_t height, int channel)
    : impl_(std::make_unique<ChannelImpl>(pix, width, height, channel)) {}
Canvas::~Canvas() = default;

void Canvas::SetFillColor(RGBA c) {
  impl_->fill = c;
}
void Canvas::SetStrokeColor(RGBA c) {
  impl_->stroke = c;
}
void Canvas::SetLineWidth(double w) {
  impl_->lineWidth = w;
}
void Canvas::MoveTo(double x, double y) {
  impl_->path.move_to(x, y);
}
void Canvas::LineTo(double x, double y) {
  impl_->path.line_to(x, y);
}
void Canvas::Close() {
  impl_->path.close_polygon();
}
void Canvas::Fill() {
  impl_->fillPath();
}
void Canvas::FillStroke() {
  impl_->fillPath();
  impl_->strokePath();
}
void Canvas::Stroke() {
  impl_->strokePath();
}
void Canvas::ClearPath() {
  impl_->path.remove_all();
}

}  // namespace qv::renderer
