#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mlog/mlog.h"
#include "renderer/distortion/distortion.h"

using namespace qv::renderer;
using distortion::layer;
using Bytes = std::vector<uint8_t>;

namespace {

// The lens the tests correct with: distortion::Calc's, kept here as a job keeps its own. Settings
// that cannot be a correction leave none.
distortion::Lens lens;
qv::Error setLens(int64_t width, int64_t height, int64_t xOff, int64_t yOff, double factor) {
  auto made = distortion::Calc(width, height, xOff, yOff, factor);
  lens = made.ok() ? made.value : nullptr;
  return made.err;
}

// The correction computed the plain way: two 64-bit source coordinates per pixel, (-1, -1) outside.
Bytes reference(const Bytes& p, int64_t w, int64_t h, int64_t xOff, int64_t yOff, double factor) {
  const double radius = std::sqrt(double(w * w + h * h) / factor);
  std::vector<double> add;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      auto [sx, sy] = distortion::fromWhere(x, y, xOff, yOff, radius);
      if (sx < 0 || sx >= double(w) || sy < 0 || sy >= double(h)) sx = sy = -1;
      add.push_back(sx);
      add.push_back(sy);
    }
  Bytes tmp(p.size(), 0), src = p;
  layer s{src, w}, d{tmp, w};
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      double sx = add[2 * (y * w + x)], sy = add[2 * (y * w + x) + 1];
      if (sx < 0 || sy < 0 || int64_t(sx) >= w || int64_t(sy) >= h)
        d.setPix(x, y, {0, 0, 0, 0});
      else
        d.setPix(x, y, s.getAAPix(sx, sy));
    }
  return tmp;
}

Bytes layerBytes(int64_t w, int64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes p(size_t(w * h * 4));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* q = &p[size_t((y * w + x) * 4)];
      const bool solid = ((x / 7) + (y / 5)) % 3 == 0;
      const uint8_t v = solid ? 255 : (rng() % 9 == 0 ? uint8_t(rng()) : 0);
      q[0] = q[1] = q[2] = v;
      q[3] = 255;
    }
  return p;
}

struct Off {
  ~Off() { (void)setLens(0, 0, 0, 0, 0); }  // factor 0 only switches the correction off
};

}  // namespace

TEST(Distortion, FromWhere) {
  auto [cx, cy] = distortion::fromWhere(50, 50, 50, 50, 100);
  EXPECT_EQ(cx, 50);
  EXPECT_EQ(cy, 50);
  auto [x, y] = distortion::fromWhere(99, 50, 50, 50, std::sqrt(10000.0));  // 100 × 100, factor 2
  EXPECT_NEAR(x, 50 + 49 * std::atan(0.49) / 0.49, 1e-12);
  EXPECT_NEAR(x, 95.56, 0.005);
  EXPECT_EQ(y, 50);
}

TEST(Distortion, FactorZeroReturnsTheSameBuffer) {
  Off off;
  ASSERT_FALSE(setLens(100, 100, 50, 50, 0));
  Bytes p = layerBytes(10, 10, 1);
  const uint8_t* data = p.data();
  Bytes q = distortion::ApplyFix(lens, std::move(p));
  EXPECT_EQ(q.data(), data);
}

// The compact table gives every byte the stored-coordinates computation gives, for centres inside,
// on the edge of and outside the image.
TEST(Distortion, SameBytesAsStoredCoordinates) {
  Off off;
  struct Case {
    int64_t w, h, xOff, yOff;
    double factor;
  };
  const Case cases[] = {{100, 100, 50, 50, 2},  {97, 61, 48, 30, 0.7}, {64, 48, 0, 0, 5},
                        {80, 50, -30, 70, 1.3}, {120, 90, 119, 3, 12}, {33, 200, 16, 100, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    ASSERT_FALSE(setLens(c.w, c.h, c.xOff, c.yOff, c.factor));
    Bytes p = layerBytes(c.w, c.h, uint32_t(c.w));
    Bytes want = reference(p, c.w, c.h, c.xOff, c.yOff, c.factor);
    EXPECT_EQ(distortion::ApplyFix(lens, p), want);
  }
}

// Corners whose source falls outside the image come out (0, 0, 0, 0); the centre is unchanged.
TEST(Distortion, CornersOutsideAreClear) {
  Off off;
  ASSERT_FALSE(setLens(100, 100, -50, 50, 2));
  Bytes p(100 * 100 * 4, 255);
  Bytes q = distortion::ApplyFix(lens, p);
  EXPECT_EQ((Bytes(q.begin(), q.begin() + 4)), (Bytes{0, 0, 0, 0}));
  const size_t last = (100 * 100 - 1) * 4;
  EXPECT_EQ(q[last + 3], 255);  // (99, 99) lies between the centre and itself: inside

  ASSERT_FALSE(setLens(100, 100, 50, 50, 2));
  Bytes c(100 * 100 * 4, 0);
  const size_t mid = (50 * 100 + 50) * 4;
  c[mid] = 200, c[mid + 1] = 100, c[mid + 2] = 50, c[mid + 3] = 7;
  Bytes r = distortion::ApplyFix(lens, c);
  EXPECT_EQ((Bytes(r.begin() + mid, r.begin() + mid + 4)), (Bytes{200, 100, 50, 255}));
}

TEST(Distortion, ImageLargerThanTableKeepsZeros) {
  Off off;
  ASSERT_FALSE(setLens(10, 10, 5, 5, 1));
  Bytes p(10 * 12 * 4, 255);  // two rows more than the table
  Bytes q = distortion::ApplyFix(lens, p);
  for (size_t i = 10 * 10 * 4; i < q.size(); ++i) ASSERT_EQ(q[i], 0) << i;
}

TEST(Distortion, InvalidFactorSwitchesCorrectionOff) {
  Off off;
  qv::mlog::Log.errSink = [](const std::string&) {};
  ASSERT_FALSE(setLens(10, 10, 5, 5, 1));
  for (double f : {-1.0, double(NAN), double(INFINITY)}) {
    qv::Error e = setLens(10, 10, 5, 5, f);
    EXPECT_TRUE(e);
    Bytes p(400, 9);
    const uint8_t* data = p.data();
    EXPECT_EQ(distortion::ApplyFix(lens, std::move(p)).data(), data);
  }
}

TEST(Distortion, BilinearSampling) {
  Bytes p(4 * 4 * 4, 0);
  layer l{p, 4};
  l.setPix(2, 1, {100, 100, 100, 0});
  l.setPix(3, 1, {200, 200, 200, 0});
  // A fraction below 0.01 takes one column, with all of the weight.
  EXPECT_EQ(l.getAAPix(2.005, 1), (std::array<uint8_t, 4>{100, 100, 100, 255}));
  EXPECT_EQ(l.getAAPix(2.5, 1), (std::array<uint8_t, 4>{150, 150, 150, 255}));
  // 0.375 × 100 + 0.125 × 200 = 62.5, rounded once to the nearest byte (halves up).
  EXPECT_EQ(l.getAAPix(2.25, 1.5), (std::array<uint8_t, 4>{63, 63, 63, 255}));
  EXPECT_EQ(l.getAAPix(2.3, 1), (std::array<uint8_t, 4>{130, 130, 130, 255}));  // 70 + 60
  // Indices past the buffer clamp to the last pixel, negative ones to the first.
  l.setPix(3, 3, {7, 8, 9, 10});
  EXPECT_EQ(l.getAAPix(50, 50), (std::array<uint8_t, 4>{7, 8, 9, 255}));
  l.setPix(9, 9, {1, 2, 3, 4});
  EXPECT_EQ((Bytes(p.end() - 4, p.end())), (Bytes{1, 2, 3, 4}));
  l.setPix(-5, 0, {5, 6, 7, 8});
  EXPECT_EQ((Bytes(p.begin(), p.begin() + 4)), (Bytes{5, 6, 7, 8}));
}

// A buffer whose length is not a whole number of pixels is corrected within its bounds: the last
// whole pixel takes the clamped reads and writes, the stray bytes stay 0 (AddressSanitizer catches
// any access past the end).
TEST(Distortion, PartialLastPixelStaysInBounds) {
  Off off;
  ASSERT_FALSE(setLens(8, 8, 4, 4, 2));
  for (size_t extra : {1u, 2u, 3u}) {
    for (size_t size : {8 * 8 * 4 - 4 + extra, 8 * 8 * 4 + extra, 7 * 8 * 4 + extra}) {
      SCOPED_TRACE(size);
      Bytes p(size, 255);
      Bytes q = distortion::ApplyFix(lens, p);
      ASSERT_EQ(q.size(), size);
      for (size_t i = size / 4 * 4; i < size; ++i) EXPECT_EQ(q[i], 0);
      const layer l{p, 8};
      EXPECT_EQ(l.getAAPix(7, 7)[0], 255);  // clamped to the last whole pixel
      layer w{q, 8};
      w.setPix(100, 100, {1, 2, 3, 4});
      EXPECT_EQ(q[size / 4 * 4 - 4], 1);
    }
  }
}

namespace {

// One byte per pixel: the red channel of an RGBA layer.
Bytes reds(const Bytes& rgba) {
  Bytes r(rgba.size() / 4);
  for (size_t i = 0; i < r.size(); ++i) r[i] = rgba[4 * i];
  return r;
}

// A layer black outside the box [x0, x1) × [y0, y1): islands of full material and, every other row
// of islands, dimmed material (a checkerboard of 204 inside, 255 at the rim); green and blue a half
// and a third of red; with `specks`, single pixels of any colour.
Bytes islands(int64_t w, int64_t h, distortion::Region box, uint32_t seed, bool specks) {
  std::mt19937 rng(seed);
  Bytes p(size_t(w * h * 4), 0);
  for (int64_t y = box.Y0; y < box.Y1; ++y)
    for (int64_t x = box.X0; x < box.X1; ++x) {
      const int64_t u = (x - box.X0) % 41, v = (y - box.Y0) % 17;
      const bool dimmed = (y - box.Y0) / 17 % 2 == 1;
      uint8_t c = 0;
      if (u < 33 && v < 11) c = (dimmed && u > 1 && u < 31 && v > 1 && v < 9 && (x + y) % 2) ? 204 : 255;
      uint8_t* q = &p[size_t((y * w + x) * 4)];
      q[0] = c, q[1] = uint8_t(c / 2), q[2] = uint8_t(c / 3);
      if (specks && rng() % 13 == 0)
        for (int k = 0; k < 3; ++k) q[k] = uint8_t(rng());
      p[size_t((y * w + x) * 4 + 3)] = 255;
    }
  return p;
}

}  // namespace

// Sampling several pixels at once gives the bytes of the plain per-pixel sampling: RGBA, and one byte
// per pixel as the red channel of the RGBA correction; over the whole image and near a lit region
// (rows outside the sampled ones must be black; RGBA pixels skipped there may differ in alpha only).
// For centres inside, on the edge of and outside the image (below it, the last rows are sampled with
// clamped taps), widths that are no multiple of the pixels sampled at once, lit regions off and on
// the left edge and reaching the last rows, and buffers shorter or longer than the table; four pixels
// at a time (where the CPU can) and two or one at a time.
TEST(Distortion, SampledTogetherAsOneByOne) {
  Off off;
  struct Case {
    int64_t w, h, xOff, yOff;
    double factor;
    distortion::Region box;
    int extraRows;  // the buffer's rows beyond the table (negative: fewer)
  };
  const Case cases[] = {
      {160, 100, 80, 50, 0.5, {20, 10, 150, 90}, 0},   {161, 97, 80, 48, 2, {0, 0, 161, 97}, 0},
      {203, 120, 100, 60, 0.3, {90, 40, 130, 119}, 0}, {150, 90, -30, 70, 1.3, {5, 3, 140, 80}, 0},
      {97, 61, 96, 0, 5, {40, 20, 97, 61}, 0},         {120, 80, 60, 40, 0.7, {10, 10, 110, 70}, 2},
      {120, 80, 60, 40, 0.7, {10, 10, 110, 70}, -3},   {67, 45, 33, 22, 12, {0, 30, 67, 45}, 0},
      {100, 60, 50, 75, 2, {10, 30, 100, 60}, 0},  // centre below: the bottom rows' taps reach the last row
      {97, 61, 0, 30, 0.6, {64, 0, 97, 61}, 0},  // centre on the left edge, material right of the first block
  };
  struct Narrow {
    ~Narrow() { distortion::SetWideSampling(true); }
  } narrow;
  // Rows [0, rows) of a corrected copy near `box`, against the whole correction `whole`.
  auto sameNear = [](const Bytes& p, int64_t w, int64_t rows, const distortion::Region& box, int bpp,
                     const Bytes& whole) {
    distortion::Region sampled;
    Bytes copy = p;
    auto near = distortion::ApplyFix(lens, std::span<uint8_t>(copy), w, box, sampled, bpp);
    ASSERT_TRUE(near);
    EXPECT_EQ(copy, p);
    ASSERT_EQ(near->size(), p.size());
    for (int64_t y = 0; y < rows; ++y) {
      Bytes got(near->begin() + y * w * bpp, near->begin() + (y + 1) * w * bpp);
      Bytes row(whole.begin() + y * w * bpp, whole.begin() + (y + 1) * w * bpp);
      if (bpp == 4)
        for (size_t i = 3; i < got.size(); i += 4) got[i] = row[i] = 0;
      if (y >= sampled.Y0 && y < sampled.Y1)
        ASSERT_EQ(got, row) << "row " << y;
      else
        ASSERT_EQ(row, Bytes(row.size(), 0)) << "unsampled row " << y;
    }
  };
  for (const auto& c : cases) {
    for (bool specks : {false, true}) {
      ASSERT_FALSE(setLens(c.w, c.h, c.xOff, c.yOff, c.factor));
      const Bytes rgba = islands(c.w, c.h, c.box, uint32_t(c.w + specks), specks);
      // A buffer longer or shorter than the table: as the plain correction of such a buffer (bytes
      // beyond the table 0, taps past the end clamped to the last pixel).
      Bytes sized = rgba;
      sized.resize(size_t(c.w * (c.h + c.extraRows) * 4), 0);
      distortion::SetWideSampling(false);  // RGBA one pixel at a time
      const Bytes whole = distortion::ApplyFix(lens, sized);
      if (c.extraRows == 0) {
        ASSERT_EQ(whole, reference(rgba, c.w, c.h, c.xOff, c.yOff, c.factor));
      }
      const Bytes p = reds(sized);
      for (bool wide : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " specks " << specks << " wide " << wide);
        distortion::SetWideSampling(wide);
        EXPECT_EQ(distortion::ApplyFix(lens, p, 1), reds(whole));
        sameNear(p, c.w, c.h + c.extraRows, c.box, 1, reds(whole));
        EXPECT_EQ(distortion::ApplyFix(lens, sized), whole);
        sameNear(sized, c.w, c.h + c.extraRows, c.box, 4, whole);
      }
    }
  }
  // Solid material reaching an odd right edge, sampled from columns that vary by row (stretches of
  // solid taps are written without sampling, in chunks up to 1024 pixels on the widest; those at the
  // edge tap past it), with a few holes in the widest.
  for (int64_t w : {49, 51, 53, 55, 57, 59, 61, 63, 2501}) {
    SCOPED_TRACE(testing::Message() << "solid, width " << w);
    const int64_t h = w > 100 ? 24 : 40;
    ASSERT_FALSE(setLens(w, h, w / 2, h / 2, 0.8));
    Bytes rgba(size_t(w * h * 4), 0);
    for (int64_t i = 0; i < w * h; ++i)
      if (i % w >= 7 && (w < 100 || i % 997 != 0)) std::fill_n(rgba.begin() + 4 * i, 3, uint8_t(255));
    const Bytes want = reds(reference(rgba, w, h, w / 2, h / 2, 0.8));
    for (bool wide : {false, true}) {
      distortion::SetWideSampling(wide);
      EXPECT_EQ(distortion::ApplyFix(lens, reds(rgba), 1), want) << "wide " << wide;
      sameNear(reds(rgba), w, h, {7, 0, w, h}, 1, want);
    }
  }
}

// The factors of a row are computed a block at a time when first sampled. Corrections near a drawing
// on a fresh table, then again once those blocks are there, give the reference's bytes on wide rows
// with the centre right of, left of and inside the drawing, and the whole correction afterwards too.
TEST(Distortion, FactorsComputedOnFirstUseGiveTheReference) {
  Off off;
  struct Case {
    int64_t w, h, xOff, yOff;
    double factor;
    distortion::Region box;
  };
  const Case cases[] = {
      {2600, 30, 1300, 15, 0.5, {1700, 5, 1900, 25}},
      {2600, 30, 300, 40, 1.2, {2000, 2, 2500, 20}},
      {2600, 30, 2400, -5, 0.8, {100, 10, 700, 30}},
      {3000, 24, 1500, 12, 0.6, {1200, 0, 1800, 24}},
  };
  for (const auto& c : cases) {
    for (int bpp : {1, 4}) {
      SCOPED_TRACE(testing::Message()
                   << c.w << "x" << c.h << " centre " << c.xOff << ", " << bpp << " bytes");
      ASSERT_FALSE(setLens(c.w, c.h, c.xOff, c.yOff, c.factor));
      const Bytes rgba = islands(c.w, c.h, c.box, uint32_t(c.xOff), false);
      const Bytes full = reference(rgba, c.w, c.h, c.xOff, c.yOff, c.factor);
      const Bytes want = bpp == 1 ? reds(full) : full;
      const Bytes p = bpp == 1 ? reds(rgba) : rgba;
      const size_t row = size_t(c.w * bpp);
      for (int round = 0; round < 2; ++round) {
        Bytes copy = p;
        distortion::Region sampled;
        auto got = distortion::ApplyFix(lens, std::span<uint8_t>(copy), c.w, c.box, sampled, bpp);
        ASSERT_TRUE(got);
        for (int64_t y = 0; y < c.h; ++y) {
          Bytes a(got->begin() + y * int64_t(row), got->begin() + (y + 1) * int64_t(row));
          Bytes b(want.begin() + y * int64_t(row), want.begin() + (y + 1) * int64_t(row));
          if (bpp == 4)
            for (size_t i = 3; i < a.size(); i += 4) a[i] = b[i] = 0;
          if (y >= sampled.Y0 && y < sampled.Y1)
            ASSERT_EQ(a, b) << "round " << round << ", row " << y;
          else
            ASSERT_EQ(b, Bytes(row, 0)) << "unsampled row " << y;
        }
      }
      EXPECT_EQ(distortion::ApplyFix(lens, p, bpp), want);
    }
  }
}

// A mix of equal taps gives back their value, wherever the sample falls between them: the weighted
// channels are summed and rounded once (taking each tap's byte after every step loses up to one per
// tap, which dimmed solid material by 1 to 3 levels in a noise pattern).
TEST(Distortion, EqualTapsKeepTheirValue) {
  for (uint8_t v : {1, 2, 127, 204, 254, 255}) {
    Bytes p(6 * 6 * 4, v);
    const layer l{p, 6};
    for (double fx : {0.0, 0.001, 0.004, 0.005, 0.0099, 0.01, 0.25, 0.5, 0.7, 0.993, 0.999})
      for (double fy : {0.0, 0.003, 0.009, 0.3, 0.5, 0.995}) {
        const auto c = l.getAAPix(2 + fx, 1 + fy);
        EXPECT_EQ(c, (std::array<uint8_t, 4>{v, v, v, 255})) << int(v) << " at +" << fx << ", +" << fy;
      }
  }
}

namespace {

// The radius Calc uses for a width × height image and a factor.
double radiusOf(int64_t w, int64_t h, double factor) {
  return std::sqrt(double(w * w + h * h) / factor);
}

// The share of a bilinear sample at (sx, sy) that falls on pixels inside the box: each tap's weight
// 1 − |s − t| per axis, a sample with a fraction below 0.01 taking only its first column (row) with
// all of the weight.
double coverage(double sx, double sy, const distortion::Region& box) {
  const int64_t x0 = int64_t(std::floor(sx)), x1 = int64_t(std::floor(sx + 0.99));
  const int64_t y0 = int64_t(std::floor(sy)), y1 = int64_t(std::floor(sy + 0.99));
  double c = 0;
  for (int64_t rx = x0; rx <= x1; ++rx)
    for (int64_t ry = y0; ry <= y1; ++ry) {
      const double wx = x0 == x1 ? 1 : 1 - std::fabs(sx - double(rx));
      const double wy = y0 == y1 ? 1 : 1 - std::fabs(sy - double(ry));
      if (rx >= box.X0 && rx < box.X1 && ry >= box.Y0 && ry < box.Y1) c += wx * wy;
    }
  return c;
}

}  // namespace

// Solid material under a barrel correction stays at 255 wherever every tap of a pixel lies inside
// it, whatever the factor and the optical centre; across its edges each pixel is the bilinear mix of
// what it covers (strictly between 0 and 255 where it covers some and not all), and pixels whose
// taps miss it stay 0. The same for one byte per pixel and for RGBA, sampled one, two and four pixels
// at a time; the layer drawn near its lit box and in full.
TEST(Distortion, SolidStaysFullUnderBarrelCorrection) {
  Off off;
  struct Case {
    int64_t w, h, xOff, yOff;
    double factor;
  };
  const Case cases[] = {{240, 150, 120, 75, 0.5}, {240, 150, 120, 75, 0.05}, {203, 131, 60, 90, 2},
                        {203, 131, -40, 70, 1.3}, {160, 160, 159, 0, 12},    {301, 97, 150, 48, 0.8}};
  struct Narrow {
    ~Narrow() { distortion::SetWideSampling(true); }
  } narrow;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " centre " << c.xOff << "," << c.yOff
                                    << " factor " << c.factor);
    ASSERT_FALSE(setLens(c.w, c.h, c.xOff, c.yOff, c.factor));
    const distortion::Region solid{c.w / 6, c.h / 5, c.w - c.w / 7, c.h - c.h / 6};
    Bytes one(size_t(c.w * c.h), 0), rgba(size_t(c.w * c.h * 4), 0);
    for (int64_t y = solid.Y0; y < solid.Y1; ++y)
      for (int64_t x = solid.X0; x < solid.X1; ++x) {
        one[size_t(y * c.w + x)] = 255;
        std::fill_n(rgba.begin() + (y * c.w + x) * 4, 4, uint8_t(255));
      }
    const double radius = radiusOf(c.w, c.h, c.factor);
    for (bool wide : {false, true}) {
      distortion::SetWideSampling(wide);
      distortion::Region sampled;
      const Bytes outs[] = {distortion::ApplyFix(lens, one, 1), reds(distortion::ApplyFix(lens, rgba)),
                            *distortion::ApplyFix(lens, std::span<uint8_t>(one), c.w, solid, sampled, 1)};
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "wide " << wide << " output " << k);
        int64_t inside = 0, edge = 0;
        for (int64_t y = 0; y < c.h; ++y)
          for (int64_t x = 0; x < c.w; ++x) {
            if (k == 2 && (y < sampled.Y0 || y >= sampled.Y1)) continue;  // not written: black
            const auto [sx, sy] = distortion::fromWhere(x, y, c.xOff, c.yOff, radius);
            const int got = outs[k][size_t(y * c.w + x)];
            if (sx < 0 || sy < 0 || sx >= double(c.w) || sy >= double(c.h)) {
              ASSERT_EQ(got, 0) << x << "," << y;
              continue;
            }
            const double cover = coverage(sx, sy, solid);
            if (cover > 0.999999) {
              ++inside;
              ASSERT_EQ(got, 255) << x << "," << y;
            } else if (cover < 1e-9) {
              ASSERT_EQ(got, 0) << x << "," << y;
            } else {
              ++edge;
              ASSERT_NEAR(got, 255 * cover, 0.5 + 1e-6) << x << "," << y;
              if (cover > 0.003 && cover < 0.997) {
                ASSERT_TRUE(got > 0 && got < 255) << x << "," << y;
              }
            }
          }
        EXPECT_GT(inside, 100);
        EXPECT_GT(edge, 0);
      }
    }
  }
}

// The pixel at the optical centre takes its colour from itself, for centres anywhere in the image,
// one byte per pixel and RGBA, sampled one, two and four pixels at a time.
TEST(Distortion, OpticalCentreMapsToItself) {
  Off off;
  struct Narrow {
    ~Narrow() { distortion::SetWideSampling(true); }
  } narrow;
  const int64_t w = 97, h = 61;
  for (auto [cx, cy] : {std::pair<int64_t, int64_t>{48, 30}, {0, 0}, {96, 60}, {13, 57}, {90, 2}}) {
    for (double factor : {0.3, 2.0, 9.0}) {
      SCOPED_TRACE(testing::Message() << "centre " << cx << "," << cy << " factor " << factor);
      ASSERT_FALSE(setLens(w, h, cx, cy, factor));
      const Bytes rgba = layerBytes(w, h, uint32_t(cx * 100 + cy));
      Bytes one = reds(rgba);
      one[size_t(cy * w + cx)] = 173;
      Bytes colour = rgba;
      const size_t at = size_t((cy * w + cx) * 4);
      colour[at] = 201, colour[at + 1] = 17, colour[at + 2] = 99;
      for (bool wide : {false, true}) {
        distortion::SetWideSampling(wide);
        EXPECT_EQ(distortion::ApplyFix(lens, one, 1)[size_t(cy * w + cx)], 173);
        const Bytes q = distortion::ApplyFix(lens, colour);
        EXPECT_EQ((Bytes(q.begin() + long(at), q.begin() + long(at) + 4)), (Bytes{201, 17, 99, 255}));
      }
    }
  }
}

// Lens settings from a damaged or hostile machine record are refused before anything is computed
// from them, naming the value, and a correction set before is switched off. Settings at the bounds
// correct as the plain computation does, over the whole image and near a drawing.
TEST(Distortion, LensSettingsAreBoundedBeforeUse) {
  Off off;
  qv::mlog::Log.errSink = [](const std::string&) {};
  constexpr int64_t w = 64, h = 48;
  const distortion::Region box{8, 6, 56, 42};
  const int64_t far = int64_t{1} << 62;
  struct Bad {
    int64_t xOff, yOff;
    double factor;
    std::string says;
  } bad[] = {
      {-far, 24, 0.5, "BarrelX = -4611686018427387904"},
      {far, 24, 0.5, "BarrelX = 4611686018427387904"},
      {INT64_MIN, INT64_MIN, 0.5, "BarrelX = -9223372036854775808"},
      {32, INT64_MAX, 0.5, "BarrelY = 9223372036854775807"},
      {-w - 1, 24, 0.5, "BarrelX = -65 lies too far outside the display of 64 x 48 pixels (from -64 to 128)"},
      {2 * w + 1, 24, 0.5, "BarrelX = 129"},
      {32, -h - 1, 0.5, "BarrelY = -49"},
      {32, 2 * h + 1, 0.5,
       "BarrelY = 97 lies too far outside the display of 64 x 48 pixels (from -48 to 96)"},
      {32, 24, 100.5, "BarrelFactor = 100.5 is stronger than any lens (at most 100)"},
      {32, 24, 1e300, "BarrelFactor = 1e+300"},
      {32, 24, INFINITY, "is stronger than any lens"},
      {32, 24, NAN, "is not a number"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.says);
    const qv::Error checked = distortion::CheckLens(w, h, c.xOff, c.yOff, c.factor);
    ASSERT_TRUE(checked);
    EXPECT_NE(checked.message().find(c.says), std::string::npos) << checked.message();
    ASSERT_FALSE(setLens(w, h, 32, 24, 1));
    const qv::Error e = setLens(w, h, c.xOff, c.yOff, c.factor);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    EXPECT_FALSE((lens != nullptr));
    Bytes p = islands(w, h, box, 1, false);
    distortion::Region sampled;
    EXPECT_FALSE(distortion::ApplyFix(lens, std::span<uint8_t>(p), w, box, sampled, 4));
  }
  for (auto [dw, dh] : {std::pair<int64_t, int64_t>{0, 48}, {64, -1}, {int64_t{1} << 40, int64_t{1} << 40}}) {
    const qv::Error e = distortion::CheckLens(dw, dh, 0, 0, 1);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("no lens correction for a display of"), std::string::npos) << e.message();
  }
  // A factor of 0 or below switches the correction off: never refused, whatever the centre.
  for (double f : {0.0, -0.0, -1.0, -double(INFINITY)})
    EXPECT_FALSE(distortion::CheckLens(w, h, INT64_MIN, INT64_MAX, f));

  struct Good {
    int64_t xOff, yOff;
    double factor;
  } good[] = {{-w, -h, 100},       {2 * w, 2 * h, 100}, {2 * w, -h, 0.5},
              {-w, 2 * h, 1e-300}, {32, 24, 5e-324},    {0, 0, 100}};
  for (const auto& c : good) {
    SCOPED_TRACE(testing::Message() << "centre " << c.xOff << "," << c.yOff << " factor " << c.factor);
    ASSERT_FALSE(distortion::CheckLens(w, h, c.xOff, c.yOff, c.factor));
    ASSERT_FALSE(setLens(w, h, c.xOff, c.yOff, c.factor));
    const Bytes rgba = islands(w, h, box, uint32_t(c.xOff + 100), true);
    const Bytes whole = reference(rgba, w, h, c.xOff, c.yOff, c.factor);
    EXPECT_EQ(distortion::ApplyFix(lens, rgba), whole);
    for (int bpp : {1, 4}) {
      Bytes p = bpp == 1 ? reds(rgba) : rgba;
      const Bytes want = bpp == 1 ? reds(whole) : whole;
      distortion::Region sampled;
      auto near = distortion::ApplyFix(lens, std::span<uint8_t>(p), w, box, sampled, bpp);
      ASSERT_TRUE(near);
      for (int64_t y = std::max<int64_t>(sampled.Y0, 0); y < std::min<int64_t>(sampled.Y1, h); ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int k = 0; k < std::min(bpp, 3); ++k) {
            const size_t i = size_t((y * w + x) * bpp + k);
            ASSERT_EQ((*near)[i], want[i]) << "pixel " << x << "," << y << " bytes " << bpp;
          }
    }
  }
}
