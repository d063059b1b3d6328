/*
 * Turns paths into anti-aliased coverage and either blends it into a pixel buffer or keeps it for
 * later. Canvas forwards to an Impl that holds the path, colours and rasterizer, and the render of
 * the derived type decides where the spans go: RGBA pixels, a single channel or a CoverageRecord.
 * The record appends steps to flat lists that refer to each other by index. Replay and PixelAt
 * walk those steps in drawing order through the same pixel formats as direct drawing, since each
 * blend depends on the pixel the earlier ones left.
 */
#include "renderer/canvas.h"

#include <algorithm>
#include <type_traits>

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
  // Kept after a fill or stroke, so that FillStroke can use the same outline twice.
  agg::path_storage path;
  RGBA fill{0, 0, 0, 255}, stroke{0, 0, 0, 255};
  double lineWidth = 0;

  // Rows are taken as tightly packed: the stride is w × bytesPerPixel, without padding. The buffer
  // is only pointed to, so it has to outlive the canvas.
  Impl(uint8_t* pix, int64_t w, int64_t h, int bytesPerPixel)
      : rbuf(pix, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<int>(w * bytesPerPixel)) {
    ras.clip_box(0, 0, static_cast<double>(w), static_cast<double>(h));
  }
  // Canvas deletes the derived types through a pointer to this base.
  virtual ~Impl() = default;
  virtual void render(RGBA c) = 0;

  void fillPath() {
    ras.reset();
    // Even-odd makes a contour inside another one a hole, whichever way either of them runs.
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
    // The outline of a stroke overlaps itself at joins and crossings; even-odd would cut holes
    // there, non-zero keeps them covered.
    ras.filling_rule(agg::fill_non_zero);
    ras.add_path(s);
    render(stroke);
  }
};

namespace {

struct RGBAImpl : Canvas::Impl {
  // The order of these members matters: pixf is bound to the base's rbuf and ren to pixf, so each
  // must be constructed after the one it refers to.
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
    // The alpha is passed on beside the channel's value, because the blend needs it even though
    // the buffer stores none.
    const uint8_t v = channel == 0 ? c.R : channel == 1 ? c.G : c.B;
    agg::render_scanlines_aa_solid(ras, sl, ren, agg::gray8(v, c.A));
  }
};

// Keeps what each fill would blend in a CoverageRecord.
struct RecordImpl : Canvas::Impl {
  CoverageRecord* record;
  // No pixels are needed: the base only takes the size for its clip box, and render below never
  // touches the buffer.
  explicit RecordImpl(CoverageRecord* r) : Impl(nullptr, r->Width(), r->Height(), 1), record(r) {}

  // The renderer interface that agg::render_scanlines expects: prepare once, then render for each
  // scanline that has spans.
  struct Recorder {
    CoverageRecord* r;
    void prepare() {}
    template <class Scanline>
    void render(const Scanline& sl) {
      r->AddLine(sl.y());
      unsigned n = sl.num_spans();
      auto span = sl.begin();
      for (;;) {
        r->AddSpan(span->x, span->len, span->covers);
        // A scanline passed in has at least one span, so the count is tested after use and the
        // iterator never moves past the last span.
        if (--n == 0) break;
        ++span;
      }
    }
  };
  void render(RGBA c) override {
    record->BeginFill();
    Recorder rec{record};
    agg::render_scanlines(ras, sl, rec);
    record->EndFill(c);
  }
};

}  // namespace

namespace {

// The sizes of the last record a thread made: the next layer is much like it, so its lists are made
// that large at once (with room to spare) instead of growing step by step, each step a new block
// while the old one is still held.
struct RecordSizes {
  size_t steps = 0, lines = 0, spans = 0, covers = 0, pixels = 0;
};
// One per thread, so layer workers need no lock and do not disturb each other's estimate.
thread_local RecordSizes lastRecord;

size_t roomy(size_t n) {
  // An eighth more: 800 entries reserve 900, and 0 stays 0.
  return n + n / 8;
}

}  // namespace

CoverageRecord::CoverageRecord(int64_t width, int64_t height, int channel, RGBA blank)
    : width_(width), height_(height), channel_(channel) {
  colourOf(blank, blank_);
  const RecordSizes& last = lastRecord;
  steps_.reserve(roomy(last.steps));
  lines_.reserve(roomy(last.lines));
  spans_.reserve(roomy(last.spans));
  covers_.reserve(roomy(last.covers));
  pixels_.reserve(roomy(last.pixels));
}

CoverageRecord::~CoverageRecord() {
  if (steps_.empty()) return;  // moved from, or nothing drawn
  // Stored for the thread that destroys the record, so a record handed to another thread sets the
  // sizes for that thread's next one.
  lastRecord = {steps_.size(), lines_.size(), spans_.size(), covers_.size(), pixels_.size()};
}

void CoverageRecord::colourOf(RGBA c, uint8_t out[4]) const {
  if (channel_ >= 0) {
    out[0] = channel_ == 0 ? c.R : channel_ == 1 ? c.G : c.B;
    // The alpha sits in the second byte for one channel, where stepColour looks for it; steps of
    // set pixels copy only the first byte.
    out[1] = c.A;
    out[2] = out[3] = 0;
  } else {
    out[0] = c.R, out[1] = c.G, out[2] = c.B, out[3] = c.A;
  }
}

// Counts capacities, not sizes, so the room reserved in advance is included.
size_t CoverageRecord::Bytes() const {
  return steps_.capacity() * sizeof(Step) + lines_.capacity() * sizeof(Line) +
         spans_.capacity() * sizeof(Span) + covers_.capacity() + pixels_.capacity() * sizeof(uint64_t);
}

void CoverageRecord::Set(int64_t x, int64_t y) {
  // With the row in the high half, plain integer order is row first, then column: (900, 1) sorts
  // before (5, 2). Replay and pixelAt search by this order.
  pixels_.push_back(static_cast<uint64_t>(y) << 32 | static_cast<uint32_t>(x));
}

// Sorts and deduplicates only the pixels added since the last Commit, so the index ranges of
// earlier steps stay valid. Setting (7, 3), (4, 3) and (7, 3) again leaves two pixels and the
// half-open box x 4 to 8, y 3 to 4.
void CoverageRecord::Commit(RGBA c) {
  if (pixels_.size() == pending_) return;
  const auto from = pixels_.begin() + static_cast<std::ptrdiff_t>(pending_);
  std::sort(from, pixels_.end());
  pixels_.erase(std::unique(from, pixels_.end()), pixels_.end());
  Step s;
  s.fill = false;
  colourOf(c, s.colour);
  s.from = static_cast<uint32_t>(pending_);
  s.to = static_cast<uint32_t>(pixels_.size());
  s.y0 = static_cast<int32_t>(pixels_[s.from] >> 32);
  s.y1 = static_cast<int32_t>(pixels_.back() >> 32) + 1;
  s.x0 = INT32_MAX, s.x1 = INT32_MIN;
  for (size_t i = s.from; i < s.to; ++i) {
    const int32_t x = static_cast<int32_t>(pixels_[i] & 0xffffffffu);
    s.x0 = std::min(s.x0, x), s.x1 = std::max(s.x1, x + 1);
  }
  steps_.push_back(s);
  pending_ = pixels_.size();
}

void CoverageRecord::BeginFill() {
  Step s;
  s.from = static_cast<uint32_t>(lines_.size());
  // The box starts inside out, so the first line and span set it through min and max.
  s.y0 = INT32_MAX, s.y1 = INT32_MIN, s.x0 = INT32_MAX, s.x1 = INT32_MIN;
  steps_.push_back(s);
}

// Stores only where the line's spans and covers start. They end where the next line's start, which
// is why a line has to be added before its spans.
void CoverageRecord::AddLine(int32_t y) {
  lines_.push_back({y, static_cast<uint32_t>(spans_.size()), static_cast<uint32_t>(covers_.size())});
  Step& s = steps_.back();
  s.y0 = std::min(s.y0, y), s.y1 = std::max(s.y1, y + 1);
}

void CoverageRecord::AddSpan(int16_t x, int16_t len, const uint8_t* covers) {
  spans_.push_back({x, len});
  const int32_t n = len > 0 ? len : -len;
  // A solid span brings one cover for all its pixels: x = 10, len = −20 keeps a single byte and
  // widens the box to columns 10 to 30, exclusive.
  covers_.insert(covers_.end(), covers, covers + (len > 0 ? len : 1));
  Step& s = steps_.back();
  s.x0 = std::min<int32_t>(s.x0, x), s.x1 = std::max<int32_t>(s.x1, x + n);
}

void CoverageRecord::EndFill(RGBA c) {
  Step& s = steps_.back();
  s.to = static_cast<uint32_t>(lines_.size());
  // The fill's last line has no following line to mark the end of its spans, so the end is kept
  // here.
  s.spansTo = static_cast<uint32_t>(spans_.size());
  colourOf(c, s.colour);
  // Also drops the inside-out box, which no line has corrected.
  if (s.from == s.to) steps_.pop_back();  // nothing covered
}

namespace {

template <class Pixfmt>
typename Pixfmt::color_type stepColour(const uint8_t* c) {
  if constexpr (std::is_same_v<Pixfmt, agg::pixfmt_gray8>)
    return agg::gray8(c[0], c[1]);
  else
    return agg::rgba8(c[0], c[1], c[2], c[3]);
}

}  // namespace

// Draws the part of each step that falls in rows [y0, y1), with row y0 at the start of the buffer.
// Steps outside the band are skipped by their box, and binary searches find the first line or
// pixel of the others, so a band does not walk the rows above it.
template <class Pixfmt>
void CoverageRecord::replay(uint8_t* rows, int64_t stride, int64_t y0, int64_t y1) const {
  agg::rendering_buffer rbuf(rows, static_cast<unsigned>(width_), static_cast<unsigned>(y1 - y0),
                             static_cast<int>(stride));
  Pixfmt pixf(rbuf);
  agg::renderer_base<Pixfmt> ren(pixf);
  const int bpp = channel_ >= 0 ? 1 : 4;
  for (const Step& s : steps_) {
    if (s.y1 <= y0 || s.y0 >= y1) continue;
    if (!s.fill) {
      // Pixels are sorted by row: the band's are one stretch.
      const auto first =
          std::lower_bound(pixels_.begin() + s.from, pixels_.begin() + s.to, static_cast<uint64_t>(y0) << 32);
      for (auto it = first; it != pixels_.begin() + s.to && static_cast<int64_t>(*it >> 32) < y1; ++it) {
        const int64_t y = static_cast<int64_t>(*it >> 32), x = static_cast<int64_t>(*it & 0xffffffffu);
        // Copied over the pixel without blending, so whatever earlier steps left there is gone.
        std::copy_n(s.colour, bpp, rows + (y - y0) * stride + x * bpp);
      }
      continue;
    }
    const auto color = stepColour<Pixfmt>(s.colour);
    const Line* begin = lines_.data() + s.from;
    const Line* end = lines_.data() + s.to;
    const Line* l = std::lower_bound(begin, end, y0, [](const Line& a, int64_t y) { return a.y < y; });
    for (; l != end && l->y < y1; ++l) {
      const uint32_t spansTo = l + 1 != end ? l[1].spans : s.spansTo;
      const int y = static_cast<int>(l->y - y0);
      // Spans do not store where their covers begin, so this pointer has to advance with each
      // span: by len for a run of covers, by one for a solid span.
      const uint8_t* cover = covers_.data() + l->covers;
      for (uint32_t k = l->spans; k < spansTo; ++k) {
        const Span& sp = spans_[k];
        if (sp.len > 0) {
          ren.blend_solid_hspan(sp.x, y, sp.len, color, cover);
          cover += sp.len;
        } else {
          // blend_hline takes the last column inclusive: x = 10 and len = −20 end at 10 + 20 − 1 =
          // 29.
          ren.blend_hline(sp.x, y, sp.x - sp.len - 1, color, *cover++);
        }
      }
    }
  }
}

void CoverageRecord::Replay(uint8_t* rows, int64_t stride, int64_t y0, int64_t y1) const {
  y0 = std::max<int64_t>(y0, 0), y1 = std::min(y1, height_);
  // Leaves before the row count is cast to unsigned, where a negative one would become huge.
  if (y1 <= y0 || width_ <= 0) return;
  if (channel_ >= 0)
    replay<agg::pixfmt_gray8>(rows, stride, y0, y1);
  else
    replay<agg::pixfmt_rgba32>(rows, stride, y0, y1);
}

// Expects px to hold the blank colour and applies to it each step that touches (x, y), in order.
// The box test spares most searches for steps that lie elsewhere.
template <class Pixfmt>
void CoverageRecord::pixelAt(int64_t x, int64_t y, uint8_t* px) const {
  // The pixel blended alone through the same pixel format, step by step.
  agg::rendering_buffer rbuf(px, 1, 1, channel_ >= 0 ? 1 : 4);
  Pixfmt pixf(rbuf);
  const int bpp = channel_ >= 0 ? 1 : 4;
  for (const Step& s : steps_) {
    if (y < s.y0 || y >= s.y1 || x < s.x0 || x >= s.x1) continue;
    if (!s.fill) {
      if (std::binary_search(pixels_.begin() + s.from, pixels_.begin() + s.to,
                             static_cast<uint64_t>(y) << 32 | static_cast<uint32_t>(x)))
        std::copy_n(s.colour, bpp, px);
      continue;
    }
    const Line* begin = lines_.data() + s.from;
    const Line* end = lines_.data() + s.to;
    const Line* l = std::lower_bound(begin, end, y, [](const Line& a, int64_t v) { return a.y < v; });
    // The fill may have no line at this row even though its box spans it, for example between two
    // separate contours.
    if (l == end || l->y != y) continue;
    const uint32_t spansTo = l + 1 != end ? l[1].spans : s.spansTo;
    const uint8_t* cover = covers_.data() + l->covers;
    for (uint32_t k = l->spans; k < spansTo; ++k) {
      const Span& sp = spans_[k];
      const int64_t n = sp.len > 0 ? sp.len : -sp.len;
      if (x >= sp.x && x < sp.x + n) {
        // In a run starting at x = 10, column 12 uses cover[2]; a solid span has only cover[0].
        const uint8_t c = cover[sp.len > 0 ? x - sp.x : 0];
        pixf.blend_solid_hspan(0, 0, 1, stepColour<Pixfmt>(s.colour), &c);
        // Spans of one scanline do not overlap, so no other can hold x.
        break;
      }
      // Skipped spans must still move the cover pointer, or later ones would read the wrong
      // coverage.
      cover += sp.len > 0 ? sp.len : 1;
    }
  }
}

void CoverageRecord::PixelAt(int64_t x, int64_t y, uint8_t out[4]) const {
  // Outside the canvas the result is the blank colour. With one channel only out[0] is drawn on,
  // and the other bytes keep what blank_ holds.
  std::copy_n(blank_, 4, out);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  if (channel_ >= 0)
    pixelAt<agg::pixfmt_gray8>(x, y, out);
  else
    pixelAt<agg::pixfmt_rgba32>(x, y, out);
}

Canvas::Canvas(CoverageRecord* record) : impl_(std::make_unique<RecordImpl>(record)) {}

Canvas::Canvas(uint8_t* pix, int64_t width, int64_t height)
    : impl_(std::make_unique<RGBAImpl>(pix, width, height)) {}
Canvas::Canvas(uint8_t* pix, int64_t width, int64_t height, int channel)
    : impl_(std::make_unique<ChannelImpl>(pix, width, height, channel)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Canvas::~Canvas() = default;

// Colours and line width are read when a fill or stroke runs, so they may be set before or after
// the path is built.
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
  // The fill comes first, so the stroke is blended over its edge.
  impl_->fillPath();
  impl_->strokePath();
}
void Canvas::Stroke() {
  impl_->strokePath();
}
// Needed between separate shapes: otherwise the next fill takes in the old contours again, and
// even-odd would blank out where they overlap the new ones.
void Canvas::ClearPath() {
  impl_->path.remove_all();
}

}  // namespace qv::renderer
