// The vector canvas of a layer: anti-aliased even-odd fills composited over the pixels already
// there, and strokes with round caps and joins, drawn straight into a pixel buffer (AGG).
#pragma once

#include <cstdint>
#include <memory>

#include "renderer/color.h"

namespace qv::renderer {

class Canvas {
 public:
  // An RGBA buffer of width × height pixels.
  Canvas(uint8_t* pix, int64_t width, int64_t height);
  // A one-byte-per-pixel buffer holding only channel `channel` (0 red, 1 green, 2 blue) of the
  // colours drawn: every colour is reduced to that channel, and each pixel ends as that channel
  // would in an RGBA buffer (the blending works channel by channel).
  Canvas(uint8_t* pix, int64_t width, int64_t height, int channel);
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
