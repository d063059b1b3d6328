// Synthetic layer images for the rendering benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "renderer/image/image.h"

namespace qv::bench {

// A typical layer: black, with `islands` white discs and rounded boxes of 8 … 160 pixels whose
// edges are anti-aliased (one pixel of grey ramp), as the rasterizer draws them. With a dimming wall,
// the pixels deeper inside than the wall are dimmed to 204 in a checkerboard, as dimming does.
inline renderer::image::Image TypicalLayer(int64_t w, int64_t h, int islands = 300, uint32_t seed = 1,
                                           double dimWall = 0) {
  auto img = renderer::image::NewRGBA(w, h);
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ux(0, double(w)), uy(0, double(h)), ur(8, 160);
  for (int i = 0; i < islands; ++i) {
    const double cx = ux(rng), cy = uy(rng), r = ur(rng), half = r * 0.8;
    const bool disc = i % 2 == 0;
    const int64_t x0 = std::max<int64_t>(0, int64_t(cx - r - 2)),
                  x1 = std::min<int64_t>(w, int64_t(cx + r + 2));
    const int64_t y0 = std::max<int64_t>(0, int64_t(cy - r - 2)),
                  y1 = std::min<int64_t>(h, int64_t(cy + r + 2));
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = x0; x < x1; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        const double d = disc ? std::hypot(dx, dy) - r : std::max(std::fabs(dx), std::fabs(dy)) - half;
        const double cov = std::clamp(0.5 - d, 0.0, 1.0);
        uint8_t* p = img.row(y) + 4 * x;
        const uint8_t v = uint8_t(std::lround(cov * 255));
        if (v > p[0]) p[0] = p[1] = p[2] = v;
        if (dimWall > 0 && d < -dimWall) p[3] = 254;  // deep: marked for dimming below
      }
  }
  if (dimWall > 0)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* p = img.row(y) + 4 * x;
        if (p[3] == 254) {
          p[3] = 255;
          if ((x + y) % 2 && p[0] == 255) p[0] = p[1] = p[2] = 204;
        }
      }
  return img;
}

// The red bytes of an RGBA layer as the one-byte-per-pixel layer the rasterizer draws for white
// material on black: a grey palette of 256 entries.
inline renderer::image::Image Compact(const renderer::image::Image& rgba) {
  renderer::image::Image img;
  img.model = renderer::image::Model::Paletted;
  img.width = rgba.width;
  img.height = rgba.height;
  img.stride = rgba.width;
  img.palette.resize(256);
  for (int i = 0; i < 256; ++i) img.palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
  img.pix.resize(size_t(img.width * img.height));
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = rgba.pix[4 * i];
  return img;
}

// The worst case: every byte random.
inline renderer::image::Image NoiseLayer(int64_t w, int64_t h, uint32_t seed = 2) {
  auto img = renderer::image::NewRGBA(w, h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    const uint32_t r = rng();
    img.pix[i] = uint8_t(r), img.pix[i + 1] = uint8_t(r >> 8), img.pix[i + 2] = uint8_t(r >> 16);
    img.pix[i + 3] = 255;
  }
  return img;
}

}  // namespace qv::bench
