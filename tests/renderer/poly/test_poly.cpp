#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "renderer/poly/poly.h"

using qv::renderer::Point;
using qv::renderer::poly::Offset;
using Contour = std::vector<Point>;

namespace {

Contour square(float x0, float y0, float s) {
  return {{x0, y0}, {x0 + s, y0}, {x0 + s, y0 + s}, {x0, y0 + s}};
}

struct Box {
  float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
};
Box box(const Contour& c) {
  Box b;
  for (auto p : c)
    b = {std::min(b.minX, p.X), std::min(b.minY, p.Y), std::max(b.maxX, p.X), std::max(b.maxY, p.Y)};
  return b;
}

double area(const Contour& c) {
  double a = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const Point &p = c[i], &q = c[(i + 1) % c.size()];
    a += double(p.X) * q.Y - double(q.X) * p.Y;
  }
  return std::fabs(a) / 2;
}

}  // namespace

// A 10 × 10 square grows to 12 × 12 with sharp corners or shrinks to 8 × 8, whichever way it runs.
TEST(PolyOffset, SquareGrowsAndShrinks) {
  struct Case {
    bool filled;
    double offset;
    float lo, hi;
  };
  const Case cases[] = {{true, 1, -1, 11}, {false, 1, 1, 9}, {true, -1, 1, 9}, {false, -1, -1, 11}};
  Contour cw = square(0, 0, 10), ccw(cw.rbegin(), cw.rend());
  for (const auto& c : cases)
    for (const Contour& in : {cw, ccw}) {
      auto out = Offset(in, c.filled, c.offset);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].size(), 4u);  // mitred, not rounded or bevelled
      Box b = box(out[0]);
      EXPECT_FLOAT_EQ(b.minX, c.lo);
      EXPECT_FLOAT_EQ(b.minY, c.lo);
      EXPECT_FLOAT_EQ(b.maxX, c.hi);
      EXPECT_FLOAT_EQ(b.maxY, c.hi);
    }
}

TEST(PolyOffset, VanishingAndSplitting) {
  EXPECT_TRUE(Offset(square(0, 0, 10), true, -6).empty());
  // Two 10 × 10 squares joined by a neck 2 pixels wide and 6 long.
  const Contour dumbbell = {{0, 0},   {10, 0},  {10, 4}, {16, 4}, {16, 0},  {26, 0},
                            {26, 10}, {16, 10}, {16, 6}, {10, 6}, {10, 10}, {0, 10}};
  auto out = Offset(dumbbell, true, -1.5);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& c : out) EXPECT_NEAR(area(c), 49, 1e-3);
  EXPECT_EQ(Offset(dumbbell, true, -0.9).size(), 1u);
}

// An acute spike grown by 1 pixel is squared off: it reaches at most twice the distance past its tip.
TEST(PolyOffset, AcuteSpikeIsSquaredOff) {
  const Contour spike = {{0, 0}, {100, 5}, {0, 10}};  // tip angle about 5.7°
  auto out = Offset(spike, true, 1);
  ASSERT_EQ(out.size(), 1u);
  Box b = box(out[0]);
  EXPECT_LE(b.maxX, 102.0f);  // an unlimited miter would run out to about x = 120
  EXPECT_GT(b.maxX, 100.0f);
  EXPECT_GE(out[0].size(), 4u);  // the tip became two corners
}

// Coordinates live on a grid of 1/100000 pixel; broken vertices are dropped, not fed to Clipper.
TEST(PolyOffset, GridAndBrokenInput) {
  Contour c = square(0, 0, 10);
  c[0] = {0.000004f, 0.000004f};
  auto out = Offset(c, true, 0.5);
  ASSERT_EQ(out.size(), 1u);
  for (auto p : out[0]) {
    for (float v : {p.X, p.Y}) {
      const float q = std::round(double(v) * 100000.0);  // the grid step it came from
      EXPECT_EQ(q / 100000.0f, v);
    }
  }
  EXPECT_FLOAT_EQ(box(out[0]).minX, -0.5f);  // 0.000004 became 0

  Contour broken = square(0, 0, 10);
  broken.push_back({NAN, 3});
  broken.push_back({INFINITY, 3});
  auto b = Offset(broken, true, 1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FLOAT_EQ(box(b[0]).maxX, 11);
  EXPECT_TRUE(Offset({}, true, 1).empty());
}
