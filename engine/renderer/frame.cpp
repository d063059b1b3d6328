#include "renderer/frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pool/pool.h"
#include "renderer/bands.h"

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
  std::vector<CleanCanvas> free;  // oldest first
  size_t bytes = 0;               // their capacity
};

CleanCanvases& cleanCanvases() {
  static CleanCanvases c;
  return c;
}

// One per layer worker that can run at once.
size_t cleanCanvasLimit() {
  // Asked once: each call reads a system file, and this runs for every layer.
  static const size_t limit = std::max<size_t>(2, pool::Processors()) + 1;
  return limit;
}

bool takeCleanCanvas(int64_t width, int64_t height, int channel, RGBA bg, std::vector<uint8_t>& out) {
  CleanCanvases& c = cleanCanvases();
  std::lock_guard lk(c.mu);
  for (auto it = c.free.begin(); it != c.free.end(); ++it) {
    if (it->width == width && it->height == height && it->channel == channel && it->bg == bg) {
      c.bytes -= it->pix.capacity();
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
  c.bytes += canvas.pix.capacity();
  c.free.push_back(std::move(canvas));
  if (c.free.size() > cleanCanvasLimit()) {
    dropped = std::move(c.free.front().pix);
    c.bytes -= dropped.capacity();
    c.free.erase(c.free.begin());
  }
}

// Paints rows [y0, y1) of a width-pixel image in one colour: RGBA pixels, or one byte per pixel
// holding channel `channel` of the colour.
void paintRows(std::vector<uint8_t>& pix, int64_t width, int64_t y0, int64_t y1, int channel, RGBA bg) {
  if (width <= 0 || y1 <= y0) return;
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

// The size of buffer to take for a window of n bytes: n rounded up to m × 2^k with 8 ≤ m < 16. A
// model's box grows a little from layer to layer; with room to spare the pooled buffers still fit
// the next windows, instead of each larger window taking fresh memory (a page fault per 4 KiB).
size_t roomFor(size_t n) {
  size_t step = 1;
  while (n / step >= 16) step *= 2;
  return (n + step - 1) / step * step;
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

// Blending works channel by channel, so every channel whose blank and fill values are the same pair
// as the chosen channel's ends with the same value, and a channel whose blank and fill agree keeps
// that value. So when all changing channels share one pair, that one channel gives the whole colour.
int CompactChannel(RGBA fill, RGBA blank) {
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

bool Windowed(const LayerFrame& f) {
  return f.Window.X0 != 0 || f.Window.Y0 != 0 || f.Window.X1 != f.Width || f.Window.Y1 != f.Height;
}

png::Window WindowOf(const LayerFrame& f) {
  return {f.Window.X0, f.Window.Y0, f.Width, f.Height};
}

void ReleaseLayerCanvases(bool inBackground) {
  auto drop = std::make_shared<std::vector<CleanCanvas>>();
  {
    std::lock_guard lk(cleanCanvases().mu);
    drop->swap(cleanCanvases().free);
    cleanCanvases().bytes = 0;
  }
  if (inBackground && !drop->empty()) pool::Run([d = std::move(drop)] { d->clear(); });
}

size_t KeptLayerCanvases() {
  std::lock_guard lk(cleanCanvases().mu);
  return cleanCanvases().free.size();
}

size_t PooledFrameBytes() {
  size_t kept;
  {
    std::lock_guard lk(cleanCanvases().mu);
    kept = cleanCanvases().bytes;
  }
  return kept + image::PooledBytes();
}

void TrimFramePools(size_t atMost) {
  // The buffer pool goes first (its buffers are the smaller ones), then the oldest kept canvases.
  const size_t buffers = image::TrimBuffers(atMost);
  const size_t room = atMost > buffers ? atMost - buffers : 0;
  std::vector<CleanCanvas> drop;  // freed after the lock
  CleanCanvases& c = cleanCanvases();
  std::lock_guard lk(c.mu);
  size_t n = 0;
  while (n < c.free.size() && c.bytes > room) {
    c.bytes -= c.free[n].pix.capacity();
    drop.push_back(std::move(c.free[n]));
    ++n;
  }
  c.free.erase(c.free.begin(), c.free.begin() + static_cast<std::ptrdiff_t>(n));
}

FrameLayout LayoutOf(const FrameRequest& r) {
  FrameLayout l;
  l.Channel = r.Shortcuts && !r.FullColour ? CompactChannel(r.Fill, r.Blank) : -1;
  l.Window = {0, 0, r.Width, r.Height};
  if (r.Shortcuts && r.Window) {
    const distortion::Region& w = *r.Window;
    l.Window.X0 = std::clamp<int64_t>(w.X0, 0, r.Width);
    l.Window.X1 = std::clamp<int64_t>(w.X1, l.Window.X0, r.Width);
    l.Window.Y0 = std::clamp<int64_t>(w.Y0, 0, r.Height);
    l.Window.Y1 = std::clamp<int64_t>(w.Y1, l.Window.Y0, r.Height);
    if (l.Window.X1 == l.Window.X0 || l.Window.Y1 == l.Window.Y0) l.Window = {};
  }
  l.RowBytes = (l.Window.X1 - l.Window.X0) * (l.Channel >= 0 ? 1 : 4);
  l.Rows = l.Window.Y1 - l.Window.Y0;
  return l;
}

LayerFrame NewFrame(const FrameRequest& r) {
  LayerFrame f;
  f.Number = r.Number;
  f.Width = r.Width;
  f.Height = r.Height;
  f.Fill = r.Fill;
  f.Blank = r.Blank;
  f.Shortcuts = r.Shortcuts;
  const FrameLayout layout = LayoutOf(r);
  f.Channel = layout.Channel;
  f.Drawn = {0, 0, r.Width, r.Height};
  f.Window = layout.Window;
  f.OnlyDrawnChanged = true;
  image::Image& img = f.Pixels;
  const int64_t width = f.Window.X1 - f.Window.X0, height = f.Window.Y1 - f.Window.Y0;
  img.width = width;
  img.height = height;
  if (f.Channel >= 0) {
    img.model = image::Model::Paletted;
    img.stride = width;
    img.palette = compactColours(r.Fill, r.Blank);
  } else {
    img.stride = 4 * width;
  }
  if (r.NoPixels) return f;
  if (Windowed(f)) {
    const size_t bytes = static_cast<size_t>(img.stride * height);
    img.pix = image::TakeBuffer(roomFor(bytes));
    img.pix.resize(bytes);
    paintRows(img.pix, width, 0, height, f.Channel, r.Blank);
    return f;
  }
  const uint8_t blank[3] = {r.Blank.R, r.Blank.G, r.Blank.B};
  const bool sparse = r.Sparse && f.Channel >= 0 && blank[f.Channel] == 0;
  // The background replaces every pixel: a kept canvas is already painted in it.
  if (!takeCleanCanvas(width, height, f.Channel, r.Blank, img.pix)) {
    if (sparse) {  // zero is the background: nothing to paint
      img.pix = image::TakeZeroBuffer(static_cast<size_t>(img.stride * height));
    } else {
      img.pix = image::TakeBuffer(static_cast<size_t>(img.stride * height));
      paintRows(img.pix, width, 0, height, f.Channel, r.Blank);
    }
  }
  return f;
}

LayerFrame FrameOf(int64_t number, int64_t width, int64_t height, RGBA fill, RGBA blank,
                   std::vector<uint8_t> rgba) {
  LayerFrame f;
  f.Number = number;
  f.Width = width;
  f.Height = height;
  f.Fill = fill;
  f.Blank = blank;
  f.Drawn = {0, 0, width, height};
  f.Window = f.Drawn;
  f.Pixels.width = width;
  f.Pixels.height = height;
  f.Pixels.stride = 4 * width;
  f.Pixels.pix = std::move(rgba);
  return f;
}

void Release(LayerFrame& frame) {
  if (frame.Bands) {
    frame.Bands->Release();
    frame = LayerFrame{};
    return;
  }
  std::vector<uint8_t>& pix = frame.Pixels.pix;
  if (!frame.Drawing.empty()) {
    image::GiveBuffer(std::move(pix));
    pix = std::move(frame.Drawing);
  }
  if (Windowed(frame)) {
    // A window is painted afresh when taken: no canvas of the display's size is kept for it.
    image::GiveBuffer(std::move(pix));
  } else if (frame.OnlyDrawnChanged) {
    const int64_t width = frame.Pixels.width;
    if (frame.Shortcuts)
      paintBox(pix, width, frame.Drawn, frame.Channel, frame.Blank);
    else
      paintRows(pix, width, frame.Drawn.Y0, frame.Drawn.Y1, frame.Channel, frame.Blank);
    giveCleanCanvas({std::move(pix), width, frame.Pixels.height, frame.Channel, frame.Blank});
  } else {
    image::GiveBuffer(std::move(pix));
  }
  frame = LayerFrame{};
}

}  // namespace qv::renderer
