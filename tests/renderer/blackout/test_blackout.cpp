#include "renderer/blackout/blackout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::renderer::blackout {
namespace {

const uint8_t* px(const Image& img, int64_t x, int64_t y) {
  return img.Dest.row(y) + 4 * x;
}

TEST(NewColor, BlankReplacesEveryPixelAndThePenIsOpaque) {
  Image img = NewColor(4, 2, RGBA{255, 255, 255, 0}, RGBA{0, 0, 0, 255});
  ASSERT_EQ(img.Dest.pix.size(), 32u);
  EXPECT_EQ(img.Dest.width, 4);
  EXPECT_EQ(img.Dest.height, 2);
  for (size_t i = 0; i < 32; i += 4) {
    EXPECT_EQ(img.Dest.pix[i], 0);
    EXPECT_EQ(img.Dest.pix[i + 1], 0);
    EXPECT_EQ(img.Dest.pix[i + 2], 0);
    EXPECT_EQ(img.Dest.pix[i + 3], 255);
  }
  // The fill colour's alpha 0 is ignored: a stroke paints opaque white.
  img.Line(2, 0, 1, 4, 1);
  EXPECT_EQ(px(img, 2, 0)[0], 255);
  EXPECT_EQ(px(img, 2, 0)[3], 255);
  EXPECT_EQ(px(img, 2, 1)[0], 255);
}

TEST(NewColor, TransparentBlankIsKeptAsGiven) {
  Image img = NewColor(3, 3, RGBA{10, 20, 30, 40}, RGBA{1, 2, 3, 4});
  for (size_t i = 0; i < img.Dest.pix.size(); i += 4) {
    EXPECT_EQ(img.Dest.pix[i], 1);
    EXPECT_EQ(img.Dest.pix[i + 3], 4);
  }
}

TEST(Line, Width4HasRoundEndsReachingTwoPixelsBeyond) {
  Image img = NewColor(40, 20, RGBA{255, 255, 255, 255}, RGBA{0, 0, 0, 255});
  img.Line(4, 10, 10, 30, 10);
  // Across the bar at x = 20: rows 8 … 11 covered, 7 and 12 not.
  for (int64_t y = 8; y <= 11; ++y) EXPECT_EQ(px(img, 20, y)[0], 255) << y;
  EXPECT_EQ(px(img, 20, 7)[0], 0);
  EXPECT_EQ(px(img, 20, 12)[0], 0);
  // The caps reach about 2 pixels beyond each end, and no further.
  EXPECT_GT(px(img, 8, 10)[0], 200);
  EXPECT_GT(px(img, 31, 10)[0], 200);
  EXPECT_EQ(px(img, 7, 10)[0], 0);
  EXPECT_EQ(px(img, 32, 10)[0], 0);
  // Rounded, not square: the pixel at the cap's corner is barely touched.
  EXPECT_LT(px(img, 8, 8)[0], 100);
  EXPECT_LT(px(img, 31, 11)[0], px(img, 31, 10)[0]);
  // The path is empty afterwards: a second line draws only itself.
  img.Line(2, 10, 2, 12, 2);
  EXPECT_EQ(px(img, 20, 2)[0], 0);
}

TEST(Line, HalfCoveredPixelsAreCompositedOverWhatIsThere) {
  Image img = NewColor(20, 20, RGBA{255, 0, 0, 255}, RGBA{0, 0, 255, 255});
  img.Line(4, 2, 10.5, 18, 10.5);  // edges at y = 8.5 and 12.5
  const uint8_t* edge = px(img, 10, 8);
  EXPECT_NEAR(edge[0], 128, 4);
  EXPECT_NEAR(edge[2], 127, 4);
  EXPECT_EQ(edge[3], 255);
  EXPECT_EQ(px(img, 10, 10)[0], 255);
  EXPECT_EQ(px(img, 10, 10)[2], 0);
}

TEST(Line, BrokenInputDrawsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  Image img = NewColor(10, 10, RGBA{255, 255, 255, 255}, RGBA{0, 0, 0, 255});
  img.Line(nan, 1, 1, 8, 8);
  img.Line(3, inf, 1, 8, 8);
  img.Line(3, 1, 1, 8, -inf);
  img.Line(0, 1, 1, 8, 8);
  img.Line(-3, 1, 1, 8, 8);
  for (size_t i = 0; i < img.Dest.pix.size(); i += 4) ASSERT_EQ(img.Dest.pix[i], 0) << i;
  Image none = NewColor(0, 5, RGBA{255, 255, 255, 255}, RGBA{});
  EXPECT_TRUE(none.Dest.pix.empty());
  none.Line(3, 0, 0, 5, 5);  // no surface: nothing happens
}

}  // namespace
}  // namespace qv::renderer::blackout
