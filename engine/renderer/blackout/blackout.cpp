/*
 * Prepares a background-filled pixel buffer and strokes separate line segments into it through a
 * canvas that shares its memory.
 */
#include "renderer/blackout/blackout.h"

#include <cmath>
#include <cstring>

namespace qv::renderer::blackout {

Image NewColor(int64_t width, int64_t height, RGBA fill, RGBA blank) {
  Image img;
  if (width < 1 || height < 1) return img;
  img.Dest = image::NewRGBA(width, height);
  const uint8_t px[4] = {blank.R, blank.G, blank.B, blank.A};
  uint8_t* p = img.Dest.pix.data();
  const size_t n = static_cast<size_t>(width * height);
  for (size_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, px, 4);
  // The canvas keeps this raw pointer, so Dest.pix must not be reallocated while the canvas is in
  // use.
  img.canvas = std::make_unique<Canvas>(img.Dest.pix.data(), width, height);
  const RGBA pen{fill.R, fill.G, fill.B, 255};
  img.canvas->SetFillColor(pen);
  img.canvas->SetStrokeColor(pen);
  img.canvas->SetLineWidth(0);
  return img;
}

void Image::Line(double size, double x0, double y0, double x1, double y1) {
  if (!canvas) return;
  // A broken width or position would reach AGG's fixed-point conversion: nothing is drawn.
  for (double v : {size, x0, y0, x1, y1})
    if (!std::isfinite(v)) return;
  canvas->SetLineWidth(size);
  canvas->MoveTo(x0, y0);
  canvas->LineTo(x1, y1);
  canvas->Stroke();
  // Stroke leaves the path in place; uncleared, the next call would stroke this segment again, at
  // the new width.
  canvas->ClearPath();
}

}  // namespace qv::renderer::blackout
