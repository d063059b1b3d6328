// A layer's grey runs, and the greyscale PNG files written from them, read by libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>

#include "printfile/grey.h"
#include "printfile/greypng.h"

namespace qv::printfile {
namespace {

using renderer::RGBA;
using renderer::image::Image;
using renderer::image::Model;

// The grey values of every pixel of a layer, from its rows of runs.
std::vector<uint8_t> pixelsOf(const LayerPixels& l) {
  std::vector<uint8_t> out;
  int64_t rows = 0;
  const Error e = ForEachGreyRow(l, [&](int64_t y, std::span<const GreyRun> runs) {
    EXPECT_EQ(y, rows++);
    uint32_t at = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_GT(runs[i].End, at);
      if (i > 0) {
        EXPECT_NE(runs[i].Value, runs[i - 1].Value) << "neighbouring runs of one value";
      }
      out.insert(out.end(), runs[i].End - at, runs[i].Value);
      at = runs[i].End;
    }
    EXPECT_EQ(at, l.Width);
  });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(rows, l.Height);
  return out;
}

// An RGBA layer drawn like a rasterizer's: a disc with a soft edge, tinted.
Image disc(int64_t w, int64_t h, RGBA fill, RGBA blank) {
  Image img = renderer::image::NewRGBA(w, h);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const double d = std::hypot(x - w / 2.0, y - h / 2.0), cover = std::clamp(h / 3.0 - d, 0.0, 1.0);
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(blank.R + (fill.R - blank.R) * cover);
      p[1] = static_cast<uint8_t>(blank.G + (fill.G - blank.G) * cover);
      p[2] = static_cast<uint8_t>(blank.B + (fill.B - blank.B) * cover);
      p[3] = 255;
    }
  return img;
}

// The same layer held as a window, as one byte a pixel and with known uniform rows gives the same
// grey pixels as its whole RGBA image read plainly.
TEST(GreyRows, HeldWindowsPalettesAndUniformRowsGiveThePlainPixels) {
  constexpr int64_t w = 64, h = 40;
  const RGBA fill{255, 255, 255, 255}, blank{0, 0, 0, 255};
  const Image whole = disc(w, h, fill, blank);
  const std::vector<uint8_t> plain = pixelsOf({&whole, w, h, 0, 0, blank, nullptr});
  ASSERT_EQ(plain.size(), static_cast<size_t>(w * h));

  // The drawn box only (the disc lies in [18, 46) × [6, 34)).
  const int64_t x0 = 16, y0 = 4, ww = 32, wh = 32;
  Image window = renderer::image::NewRGBA(ww, wh);
  for (int64_t y = 0; y < wh; ++y)
    std::memcpy(window.row(y), whole.row(y + y0) + 4 * x0, static_cast<size_t>(4 * ww));
  EXPECT_EQ(pixelsOf({&window, w, h, x0, y0, blank, nullptr}), plain);

  // One byte a pixel: the red channel through a palette.
  Image paletted = renderer::image::New(Model::Paletted, w, h);
  paletted.palette.resize(256);
  for (int v = 0; v < 256; ++v)
    paletted.palette[static_cast<size_t>(v)] = RGBA{uint8_t(v), uint8_t(v), uint8_t(v), 255};
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) paletted.row(y)[x] = whole.row(y)[4 * x];
  EXPECT_EQ(pixelsOf({&paletted, w, h, 0, 0, blank, nullptr}), plain);

  // Rows and columns known to be black are not read: garbage there must not show.
  Image dirty = whole;
  for (int64_t y = 0; y < 3; ++y) std::memset(dirty.row(y), 0x77, static_cast<size_t>(4 * w));
  for (int64_t y = 0; y < h; ++y) std::memset(dirty.row(y), 0x55, 4 * 2);
  const renderer::png::UniformRows known{3, h, 0, 0, 0, 2, w};
  EXPECT_EQ(pixelsOf({&dirty, w, h, 0, 0, blank, &known}), plain);

  // A tinted fill exposes as its brightest channel.
  const Image tinted = disc(w, h, {40, 200, 90, 255}, blank);
  const std::vector<uint8_t> t = pixelsOf({&tinted, w, h, 0, 0, blank, nullptr});
  EXPECT_EQ(*std::max_element(t.begin(), t.end()), 200);
}

TEST(GreyRows, NothingHeldIsAllBlankAndBadPlacementsFail) {
  EXPECT_EQ(pixelsOf({nullptr, 5, 3, 0, 0, {9, 7, 3, 255}, nullptr}), std::vector<uint8_t>(15, 9));
  const Image img = renderer::image::NewRGBA(4, 4);
  const auto sink = [](int64_t, std::span<const GreyRun>) { ADD_FAILURE() << "a row of a refused layer"; };
  EXPECT_TRUE(ForEachGreyRow({&img, 5, 5, 2, 0, {}, nullptr}, sink));
  EXPECT_TRUE(ForEachGreyRow({&img, 0, 5, 0, 0, {}, nullptr}, sink));
  EXPECT_TRUE(ForEachGreyRow({nullptr, int64_t{1} << 31, 1, 0, 0, {}, nullptr}, sink));
}

// libpng's reading of a greyscale PNG file, or empty with the reason in `problem`.
std::vector<uint8_t> libpngGrey(const std::vector<uint8_t>& file, png_uint_32& w, png_uint_32& h,
                                std::string& problem) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    problem = image.message;
    return {};
  }
  EXPECT_EQ(image.format, PNG_FORMAT_GRAY) << "not an 8-bit greyscale file";
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    problem = image.message;
    return {};
  }
  w = image.width, h = image.height;
  return px;
}

TEST(GreyPng, LibpngReadsEveryKindOfLayer) {
  std::mt19937 rng(3);
  struct Case {
    const char* what;
    int64_t w, h;
    std::function<uint8_t(int64_t, int64_t)> px;
  };
  const Case cases[] = {
      {"black", 300, 200, [](int64_t, int64_t) { return uint8_t{0}; }},
      {"white", 300, 2, [](int64_t, int64_t) { return uint8_t{255}; }},
      {"one pixel", 1, 1, [](int64_t, int64_t) { return uint8_t{7}; }},
      {"a disc", 97, 61,
       [](int64_t x, int64_t y) { return uint8_t(std::hypot(x - 48, y - 30) < 20 ? 255 : 0); }},
      {"a ramp", 1000, 3, [](int64_t x, int64_t) { return uint8_t(x / 4); }},
      {"long runs across rows", 259, 40,
       [](int64_t x, int64_t y) { return uint8_t(y < 20 || x > 250 ? 0 : 200); }},
      {"noise", 120, 90, [&](int64_t, int64_t) { return uint8_t(rng() & 0xff); }},
      {"two-pixel runs", 257, 5, [](int64_t x, int64_t) { return uint8_t((x / 2) % 2 * 255); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> want;
    greypng::Encoder enc(c.w, c.h);
    for (int64_t y = 0; y < c.h; ++y) {
      std::vector<uint8_t> row;
      for (int64_t x = 0; x < c.w; ++x) row.push_back(c.px(x, y));
      enc.Row(RunsOfRow(row));
      want.insert(want.end(), row.begin(), row.end());
    }
    auto file = enc.Finish();
    ASSERT_TRUE(file.ok()) << c.what << ": " << file.err.message();
    png_uint_32 w = 0, h = 0;
    std::string problem;
    EXPECT_EQ(libpngGrey(file.value, w, h, problem), want) << c.what << " " << problem;
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

TEST(GreyPng, RowsThatDoNotMakeTheImageFail) {
  greypng::Encoder short_(4, 2);
  short_.Row(std::vector<GreyRun>{{4, 0}});
  EXPECT_FALSE(short_.Finish().ok());
  greypng::Encoder narrow(4, 1);
  narrow.Row(std::vector<GreyRun>{{3, 0}});
  EXPECT_FALSE(narrow.Finish().ok());
  greypng::Encoder zero(0, 1);
  EXPECT_FALSE(zero.Finish().ok());
}

}  // namespace
}  // namespace qv::printfile
