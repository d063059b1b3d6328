// The vector canvas of a layer: anti-aliased even-odd fills composited over the pixels already
// there, and strokes with round caps and joins, drawn straight into a pixel buffer (AGG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "renderer/color.h"

namespace qv::renderer {

// What the fills of a canvas would blend, kept instead of drawn: each fill's coverage spans as the
// rasterizer makes them with its colour, and the one-pixel edges drawn without anti-aliasing (see
// Set), in drawing order. Replaying rows gives exactly the pixels that drawing the whole canvas gives
// in those rows (the same blends in the same order), so a large layer can be drawn a band of rows
// at a time; a single pixel can be asked for as the drawing so far has left it. The record takes
// memory along the contours (a few bytes per row a fill crosses), not for the pixels inside them.
class CoverageRecord {
 public:
  // A canvas of width × height pixels starting out all `blank`: RGBA, or one byte per pixel holding
  // channel `channel` of the colours (as Canvas).
  CoverageRecord(int64_t width, int64_t height, int channel, RGBA blank);
  CoverageRecord(CoverageRecord&&) noexcept = default;
  CoverageRecord& operator=(CoverageRecord&&) noexcept = default;
  ~CoverageRecord();

  // Replaces pixels with colour `c`, unblended (a one-pixel line drawn without anti-aliasing); (x,
  // y) inside the canvas, kept until Commit.
  void Set(int64_t x, int64_t y);
  // Keeps the pixels Set since the last Commit as one step, in colour c.
  void Commit(RGBA c);

  // Pixel (x, y) as the steps recorded so far leave it, as the canvas holds it: out[0] the one byte,
  // or out[0 … 3] red, green, blue and alpha.
  void PixelAt(int64_t x, int64_t y, uint8_t out[4]) const;
  // Draws rows [y0, y1) into `rows`: row y of the canvas is rows + (y − y0) × stride, painted blank
  // by the caller.
  void Replay(uint8_t* rows, int64_t stride, int64_t y0, int64_t y1) const;

  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  int Channel() const { return channel_; }
  size_t Bytes() const;

  // One fill: its scanlines, in increasing rows. A line's spans follow each other in spans_, and
  // their covers in covers_ (a span of len > 0 has len covers, a solid one a single cover).
  struct Line {
    int32_t y;
    uint32_t spans, covers;  // its first span and first cover
  };
  struct Span {
    int16_t x, len;  // as the rasterizer's scanlines hold them; len < 0: a solid span of −len pixels
  };
  struct Step {
    bool fill = true;  // a fill (lines [from, to)) or pixels set (pixels [from, to))
    uint8_t colour[4] = {};
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the box it touches
    uint32_t from = 0, to = 0;
    uint32_t spansTo = 0;  // a fill's last span, exclusive
  };

  // Used by the canvas: a fill's scanlines are added between BeginFill and EndFill.
  void BeginFill();
  void AddLine(int32_t y);
  void AddSpan(int16_t x, int16_t len, const uint8_t* covers);
  void EndFill(RGBA c);

 private:
  void colourOf(RGBA c, uint8_t out[4]) const;
  template <class Pixfmt>
  void replay(uint8_t* rows, int64_t stride, int64_t y0, int64_t y1) const;
  template <class Pixfmt>
  void pixelAt(int64_t x, int64_t y, uint8_t* px) const;

  int64_t width_, height_;
  int channel_;
  uint8_t blank_[4] = {};
  std::vector<Step> steps_;
  std::vector<Line> lines_;
  std::vector<Span> spans_;
  std::vector<uint8_t> covers_;
  std::vector<uint64_t> pixels_;  // (y << 32 | x), sorted within a step
  size_t pending_ = 0;            // pixels Set since the last Commit start here
};

class Canvas {
 public:
  // An RGBA buffer of width × height pixels.
  Canvas(uint8_t* pix, int64_t width, int64_t height);
  // A one-byte-per-pixel buffer holding only channel `channel` (0 red, 1 green, 2 blue) of the
  // colours drawn: every colour is reduced to that channel, and each pixel ends as that channel
  // would in an RGBA buffer (the blending works channel by channel).
  Canvas(uint8_t* pix, int64_t width, int64_t height, int channel);
  // A canvas that keeps its fills in `record` (which must outlive it) instead of drawing them.
  explicit Canvas(CoverageRecord* record);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void SetFillColor(RGBA c);
  void SetStrokeColor(RGBA c);
  void SetLineWidth(double w);

  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void Close();
  void Fill();        // fills the path with the even-odd rule
  void FillStroke();  // fills, then strokes the path when the line width is above 0
  void Stroke();      // strokes the path (round caps and joins) when the line width is above 0
  void ClearPath();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::renderer
