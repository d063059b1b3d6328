#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "mlog/mlog.h"
#include "renderer/dimming/dimming.h"

using namespace qv::renderer;
using Bytes = std::vector<uint8_t>;

namespace {

const RGBA kWhite{255, 255, 255, 255};

// A black w × h image with a solid rectangle [x0, x1) × [y0, y1) of colour c.
Bytes picture(int64_t w, int64_t h, int64_t x0, int64_t y0, int64_t x1, int64_t y1, RGBA c = kWhite) {
  Bytes p(size_t(w * h * 4), 0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* q = &p[size_t(4 * (y * w + x))];
      if (x >= x0 && x < x1 && y >= y0 && y < y1) q[0] = c.R, q[1] = c.G, q[2] = c.B;
      q[3] = 255;
    }
  return p;
}

// What the scan should find, by brute force: pixels of scanned sections whose key bytes all equal
// `want` and whose (2 wall + 1)² neighbourhood (through the flat buffer) is all 255.
std::set<int64_t> bruteForce(const Bytes& p, int64_t w, int64_t h, int64_t wall, int key, uint8_t want) {
  int64_t hw = wall / 2;
  if (hw < 1) hw = 1, wall = 1;
  std::set<int64_t> out;
  for (int64_t sx = 3 * hw; sx < hw * (w / hw - 2); sx += hw)
    for (int64_t sy = 3 * hw; sy < hw * (h / hw - 2); sy += hw) {
      bool full = true;
      for (int64_t y = sy; y < sy + hw; ++y)
        for (int64_t x = sx; x < sx + hw; ++x) full = full && p[size_t(4 * (y * w + x) + key)] == want;
      if (!full) continue;
      for (int64_t y = sy; y < sy + hw; ++y)
        for (int64_t x = sx; x < sx + hw; ++x) {
          const int64_t k = 4 * (y * w + x) + key;
          bool ok = true;
          for (int64_t r = -wall; r <= wall; ++r)
            for (int64_t c = -wall; c <= wall; ++c) {
              const int64_t at = k + r * 4 * w + 4 * c;
              ok = ok && at >= 0 && at < int64_t(p.size()) && p[size_t(at)] == 255;
            }
          if (ok) out.insert(4 * (y * w + x));
        }
    }
  return out;
}

std::set<int64_t> asSet(const std::vector<int64_t>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

TEST(Dimming, WhiteImageWallOne) {
  Bytes p = picture(20, 20, 0, 0, 20, 20);
  auto pos = dimming::DimmablePos(20, 20, 1, 1, 255, p);
  std::set<int64_t> want;
  for (int64_t x = 3; x <= 17; ++x)
    for (int64_t y = 3; y <= 17; ++y) want.insert(4 * (y * 20 + x));
  EXPECT_EQ(pos.size(), 225u);
  EXPECT_EQ(asSet(pos), want);
}

// The incremental column test finds exactly what the full test finds, on shapes with holes,
// anti-aliased pixels and edges near the image border.
TEST(Dimming, ScanMatchesBruteForce) {
  struct Case {
    int64_t w, h, wall;
  };
  for (const Case c : {Case{64, 64, 8}, Case{61, 47, 3}, Case{50, 40, 1}, Case{70, 33, 6}}) {
    SCOPED_TRACE(c.wall);
    Bytes p = picture(c.w, c.h, 6, 5, c.w - 4, c.h - 3);
    p[size_t(4 * (20 * c.w + 25) + 1)] = 254;                                 // an anti-aliased pixel inside
    for (int64_t y = 12; y < 15; ++y) p[size_t(4 * (y * c.w + 14) + 1)] = 0;  // a thin crack
    EXPECT_EQ(asSet(dimming::DimmablePos(c.w, c.h, c.wall, 1, 255, p)),
              bruteForce(p, c.w, c.h, c.wall, 1, 255));
    // wallCheck, called along rows as a scan does, agrees with the full test at every pixel.
    dimming::wallCheck check;
    for (int64_t y = 0; y < c.h; ++y)
      for (int64_t x = 0; x < c.w; ++x) {
        const int64_t pos = 4 * (y * c.w + x);
        bool full = true;
        for (int64_t r = -c.wall; r <= c.wall; ++r)
          for (int64_t k = -c.wall; k <= c.wall; ++k) {
            const int64_t at = pos + 1 + r * 4 * c.w + 4 * k;
            full = full && at >= 0 && at < int64_t(p.size()) && p[size_t(at)] == 255;
          }
        ASSERT_EQ(check(pos, c.wall, c.w, 1, 255, p), full) << x << "," << y;
      }
  }
  // The 40 × 40 square with wall 8: only pixels at least 8 from its edge.
  Bytes sq = picture(64, 64, 12, 12, 52, 52);
  auto pos = dimming::DimmablePos(64, 64, 8, 1, 255, sq);
  ASSERT_FALSE(pos.empty());
  for (int64_t o : pos) {
    const int64_t x = o / 4 % 64, y = o / 4 / 64;
    EXPECT_TRUE(x >= 20 && x < 44 && y >= 20 && y < 44) << x << "," << y;
  }
  EXPECT_EQ(asSet(pos), bruteForce(sq, 64, 64, 8, 1, 255));
}

// An anti-aliased neighbour keeps a pixel from being dimmed.
TEST(Dimming, AntiAliasedNeighbourBlocks) {
  Bytes p = picture(20, 20, 0, 0, 20, 20);
  p[size_t(4 * (10 * 20 + 10) + 1)] = 254;
  auto pos = asSet(dimming::DimmablePos(20, 20, 1, 1, 255, p));
  for (int64_t y = 9; y <= 11; ++y)
    for (int64_t x = 9; x <= 11; ++x) EXPECT_EQ(pos.count(4 * (y * 20 + x)), 0u);
  EXPECT_EQ(pos.size(), 225u - 9);
}

TEST(Dimming, NothingHappensWhenOff) {
  const Bytes base = picture(30, 30, 0, 0, 30, 30);
  struct Case {
    uint8_t type;
    int64_t wall, layer;
    uint64_t skip;
  };
  for (const Case c : {Case{0, 2, 5, 0}, Case{2, 0, 5, 0}, Case{2, 2, 3, 3}, Case{1, 2, 1, 4}}) {
    Bytes p = base;
    dimming::Dimming(30, 30, c.layer, c.wall, c.skip, c.type, 100, kWhite, p);
    EXPECT_EQ(p, base) << int(c.type) << " " << c.wall << " " << c.layer;
  }
}

// The key channel follows the fill colour; only fills whose key byte is full find deep pixels.
TEST(Dimming, KeyChannelChoice) {
  struct Case {
    RGBA fill;
    bool dims;
  };
  const Case cases[] = {{{255, 255, 255, 255}, true}, {{255, 0, 0, 255}, true},  {{200, 0, 0, 255}, false},
                        {{0, 0, 255, 255}, false},    {{0, 255, 0, 255}, false}, {{255, 255, 0, 255}, true}};
  for (const auto& c : cases) {
    Bytes p = picture(30, 30, 0, 0, 30, 30, c.fill), before = p;
    dimming::Dimming(30, 30, 2, 2, 0, 2, 204, c.fill, p);
    EXPECT_EQ(p != before, c.dims) << int(c.fill.R) << "," << int(c.fill.G) << "," << int(c.fill.B);
  }
  // A red fill keys on red: green noise does not matter.
  Bytes p = picture(30, 30, 0, 0, 30, 30, {255, 0, 0, 255});
  for (size_t i = 1; i < p.size(); i += 8) p[i] = 77;
  auto pos = dimming::DimmablePos(30, 30, 2, 0, 255, p);
  EXPECT_FALSE(pos.empty());
}

// Uniform dimming keeps maxDimming / 255 of the brightness; the checkerboard dims every other pixel
// and the other half in the next layer.
TEST(Dimming, UniformAndCheckerboard) {
  const Bytes base = picture(20, 20, 0, 0, 20, 20);
  const auto deep = asSet(dimming::DimmablePos(20, 20, 1, 1, 255, base));
  Bytes uni = base;
  dimming::Dimming(20, 20, 1, 1, 0, 2, 204, kWhite, uni);
  for (size_t o = 0; o < uni.size(); o += 4) {
    const uint8_t want = deep.count(int64_t(o)) ? 204 : 255;
    ASSERT_EQ(uni[o], want);
    ASSERT_EQ(uni[o + 1], want);
    ASSERT_EQ(uni[o + 2], want);
    ASSERT_EQ(uni[o + 3], 255);
  }
  Bytes odd = base, even = base;
  dimming::Dimming(20, 20, 3, 1, 0, 1, 204, kWhite, odd);
  dimming::Dimming(20, 20, 4, 1, 0, 1, 204, kWhite, even);
  int dimmedOdd = 0, dimmedEven = 0;
  for (int64_t o : deep) {
    const bool a = odd[size_t(o)] == 204, b = even[size_t(o)] == 204;
    EXPECT_NE(a, b) << o;  // each deep pixel is dimmed in exactly one of two consecutive layers
    dimmedOdd += a;
    dimmedEven += b;
    const int64_t k = o / 4, x = k % 20, y = k / 20;
    // Neighbours in a row alternate, and so do rows (even width).
    if (x > 3) {
      EXPECT_NE(a, odd[size_t(o - 4)] == 204);
    }
    if (y > 3) {
      EXPECT_NE(a, odd[size_t(o - 80)] == 204);
    }
  }
  EXPECT_EQ(dimmedOdd + dimmedEven, int(deep.size()));
  EXPECT_NEAR(dimmedOdd, dimmedEven, 1);
}

// Dimming changes exactly the pixels the scan lists (the checkerboard half of them by the parity of
// the pixel's index and the layer), whether the whole image is scanned or only the drawn band, in
// RGBA or on the key channel alone.
TEST(Dimming, DimsExactlyTheListedPixels) {
  struct Case {
    int64_t w, h, wall;
    uint8_t type;
    int64_t layer;
    RGBA fill;
  };
  const Case cases[] = {{64, 64, 8, 1, 3, kWhite},           {61, 47, 3, 1, 4, kWhite},
                        {61, 47, 3, 2, 4, {255, 0, 0, 255}}, {50, 40, 1, 1, 7, kWhite},
                        {70, 33, 6, 1, 2, {255, 0, 0, 255}}, {97, 80, 5, 2, 9, kWhite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " wall " << c.wall << " type " << int(c.type));
    // Two solids (one touching the band's edge), an anti-aliased pixel, a crack and a hole.
    Bytes p = picture(c.w, c.h, 6, 5, c.w / 2, c.h - 3, c.fill);
    for (int64_t y = 8; y < c.h - 8; ++y)
      for (int64_t x = c.w / 2 + 2; x < c.w - 4; ++x) {
        uint8_t* q = &p[size_t(4 * (y * c.w + x))];
        q[0] = c.fill.R, q[1] = c.fill.G, q[2] = c.fill.B;
      }
    const int key = dimming::KeyChannel(c.fill);
    p[size_t(4 * (20 * c.w + 25) + key)] = 254;
    for (int64_t y = 12; y < 15; ++y) p[size_t(4 * (y * c.w + 14) + key)] = 0;
    for (int64_t y = 18; y < 21; ++y)
      for (int64_t x = c.w / 2 + 9; x < c.w / 2 + 12; ++x) p[size_t(4 * (y * c.w + x) + key)] = 0;

    const uint8_t amount = 204;
    Bytes want = p;
    for (int64_t o : bruteForce(p, c.w, c.h, c.wall, key, c.fill.R)) {
      const int64_t k = o / 4, row = k / c.w;
      const bool sameParity = c.layer % 2 == row % 2;
      if (c.type == 1 && (sameParity ? k % 2 != 0 : k % 2 == 0)) continue;
      for (int ch = 0; ch < 3; ++ch)
        want[size_t(o + ch)] = uint8_t(float(want[size_t(o + ch)]) * (float(amount) / 255.0f));
    }
    ASSERT_NE(want, p);

    Bytes whole = p;
    dimming::Dimming(c.w, c.h, c.layer, c.wall, 0, c.type, amount, c.fill, whole);
    EXPECT_EQ(whole, want);
    const dimming::Band band{5, c.h - 3, {0, 0, 0, 255}, 6, c.w - 4};
    Bytes banded = p;
    dimming::Dimming(c.w, c.h, c.layer, c.wall, 0, c.type, amount, c.fill, banded, band);
    EXPECT_EQ(banded, want);
    Bytes keyOnly(size_t(c.w * c.h)), wantKey(keyOnly.size());
    for (size_t i = 0; i < keyOnly.size(); ++i)
      keyOnly[i] = p[4 * i + size_t(key)], wantKey[i] = want[4 * i + size_t(key)];
    dimming::Dimming(c.w, c.h, c.layer, c.wall, 0, c.type, amount, c.fill, keyOnly, band, true);
    EXPECT_EQ(keyOnly, wantKey);
  }
}

TEST(Dimming, ShortBufferIsRefused) {
  Bytes p(100, 255);  // far less than 20 × 20 pixels
  auto pos = dimming::DimmablePos(20, 20, 1, 1, 255, p);
  EXPECT_TRUE(pos.empty());
  dimming::Dimming(20, 20, 5, 1, 0, 2, 10, kWhite, p);
  EXPECT_EQ(p, Bytes(100, 255));
}

// A wall wider than the image (a damaged or hostile profile) dims nothing, on every path.
TEST(Dimming, WallsWiderThanTheImageDimNothing) {
  const Bytes base = picture(40, 30, 0, 0, 40, 30);
  for (int64_t wall : {int64_t{100}, int64_t{1} << 40, std::numeric_limits<int64_t>::max(),
                       std::numeric_limits<int64_t>::max() - 1}) {
    SCOPED_TRACE(wall);
    EXPECT_TRUE(dimming::DimmablePos(40, 30, wall, 1, 255, base).empty());
    Bytes whole = base, banded = base;
    dimming::Dimming(40, 30, 3, wall, 0, 1, 100, kWhite, whole);
    dimming::Dimming(40, 30, 3, wall, 0, 2, 100, kWhite, banded, {0, 30, {0, 0, 0, 255}, 0, 40});
    EXPECT_EQ(whole, base);
    EXPECT_EQ(banded, base);
  }
}
