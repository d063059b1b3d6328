// The vector canvas of a layer: anti-aliased even-odd fills composited over the pixels already
// there, and strokes with round caps and joins, drawn straight into an RGBA buffer (AGG).
#pragma once

#include <cstdint>
#include <memory>

#include "renderer/color.h"

namespace qv::renderer {

class Canvas {
 public:
  Canvas(uint8_t* pix, int64_t width, int64_t height);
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::renderer
