// The print-risk checks on layers made up here, with answers known by construction: lit runs from
// images, islands and specks, cavities on the coarse grid, the collector with layers out of order,
// and the report (JSON, summary line, merging).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "renderer/risk/cavities.h"
#include "renderer/risk/collector.h"
#include "renderer/risk/islands.h"
#include "renderer/risk/report.h"
#include "renderer/risk/runs.h"
#include "setting/record.h"

namespace qv::renderer::risk {
namespace {

// A layer drawn as text: '#' lit, anything else unlit; all rows as wide as the first.
LitRuns art(const std::vector<std::string>& rows) {
  // With no rows the layer is 0 × 0, so rows[0] is not touched on an empty vector.
  const int32_t w = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
  LitRunsBuilder b(w, static_cast<int32_t>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size();) {
      if (rows[y][x] != '#') {
        ++x;
        continue;
      }
      // The span is half-open: start stays on the first lit pixel while x runs on to the first one
      // that isn't, so "##....##" gives 0 to 2 and 6 to 8. The x loop has no step of its own; both
      // branches move x on.
      const size_t start = x;
      while (x < rows[y].size() && rows[y][x] == '#') ++x;
      b.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x));
    }
  return b.Take();
}

// Layers 1 … n of a w × h display, lit where solid(x, y, layer) holds.
std::vector<LitRuns> voxels(int32_t w, int32_t h, int64_t n,
                            const std::function<bool(int, int, int64_t)>& solid) {
  std::vector<LitRuns> out;
  // Layer numbers start at 1 while the vector starts at 0, so layer n ends up at out[n - 1].
  for (int64_t layer = 1; layer <= n; ++layer) {
    LitRunsBuilder b(w, h);
    // Rows go top to bottom and pixels left to right, one pixel at a time; the builder joins
    // touching pixels, so a lit stretch still ends up as one span.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (solid(x, y, layer)) b.Add(y, x, x + 1);
    out.push_back(b.Take());
  }
  return out;
}

// The upper end is excluded: in(x, 2, 10) covers the eight pixels 2 … 9.
bool in(int v, int lo, int hi) {
  return v >= lo && v < hi;
}

// ---- runs ---------------------------------------------------------------------------------------

TEST(LitRuns, BuilderJoinsTouchingSpansClipsAndSkipsGaps) {
  LitRunsBuilder b(10, 6);
  b.Add(1, 2, 4);
  b.Add(1, 4, 6);   // touches: one span
  b.Add(1, 8, 20);  // clipped to the width
  b.Add(1, 9, 9);   // empty
  b.Add(4, -3, 1);  // clipped at 0; rows 2 and 3 hold nothing
  b.Add(7, 0, 5);   // below the display
  const LitRuns r = b.Take();
  // The runs start at the first row holding something and go through the last one: rows 1 … 4 make
  // four, with the unlit rows 2 and 3 counted in between.
  EXPECT_EQ(r.y0, 1);
  EXPECT_EQ(r.rows(), 4);
  EXPECT_EQ(std::vector<Span>(r.Row(1).begin(), r.Row(1).end()), (std::vector<Span>{{2, 6}, {8, 10}}));
  EXPECT_TRUE(r.Row(2).empty());
  // Row takes the row number on the display, not an index counted from y0, and a row outside the
  // stored ones reads as empty.
  EXPECT_TRUE(r.Row(0).empty());
  EXPECT_EQ(std::vector<Span>(r.Row(4).begin(), r.Row(4).end()), (std::vector<Span>{{0, 1}}));
  // Four pixels from 2 to 6, two from 8 to 10 and one from 0 to 1 in row 4; the joined and clipped
  // parts count once.
  EXPECT_EQ(r.Pixels(), 4 + 2 + 1);
  EXPECT_EQ(LitRunsBuilder(5, 5).Take().rows(), 0);
}

// The word-at-a-time scans against a pixel-by-pixel reading of the same images: every kind of
// image, odd widths, pixels at the threshold in each channel alone, and boxes.
TEST(LitRuns, FromImageMatchesThePixelByPixelReading) {
  // The fixed seed repeats the same images on each run, so a failure can be reproduced.
  std::mt19937 rng(26);
  const uint8_t levels[] = {0, 127, 128, 255};
  // A third of the values are random bytes, the others come from the table, where 127 is the
  // brightest unlit level and 128 the darkest lit one.
  auto level = [&] { return rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : levels[rng() % 4]; };
  struct Kind {
    const char* name;
    image::Model model;
    bool thresholdPalette;
  } kinds[] = {{"rgba", image::Model::RGBA, false},
               {"gray", image::Model::Gray, false},
               {"palette of one channel", image::Model::Paletted, true},
               {"palette in any order", image::Model::Paletted, false}};
  for (const Kind& k : kinds) {
    // 7, 8, 9 and 16, 17 lie around multiples of eight, so rows end just before, on and just after
    // them; a width of 1 leaves no room for a long step at all.
    for (int64_t w : {1, 7, 8, 9, 16, 17, 37, 70}) {
      SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(w));
      image::Image img = image::New(k.model, w, 5);
      if (k.model == image::Model::Paletted) {
        for (int v = 0; v < 256; ++v) {
          // In the threshold palette entry v has brightness v, so the entries switch from unlit to
          // lit once, at 128. In the other one lit and unlit entries are mixed, and the size of an
          // index says nothing about its state. Only green varies, so that channel alone decides.
          const uint8_t c = k.thresholdPalette ? static_cast<uint8_t>(v) : level();
          img.palette.push_back(RGBA{0, c, 0, 255});
        }
      }
      // Long stretches of one state as well as single pixels, so both the skips and their ends run.
      for (int64_t y = 0; y < img.height; ++y) {
        uint8_t* row = img.row(y);
        for (int64_t x = 0; x < w;) {
          // A stretch is 1 … 12 or 1 … 40 pixels long; the loop below also stops at the width, so
          // the last one may be cut short.
          const int64_t len = 1 + static_cast<int64_t>(rng() % (rng() % 2 ? 12 : 40));
          const bool on = rng() % 2;
          for (int64_t e = x + len; x < e && x < w; ++x) {
            if (k.model == image::Model::RGBA) {
              uint8_t* p = row + 4 * x;
              p[0] = p[1] = p[2] = 0;
              p[3] = 255;
              // One randomly chosen colour channel carries the state and the other two stay 0, so
              // a scan that leaves out a channel misses lit pixels. Alpha is 255 everywhere and
              // must not count as light.
              p[rng() % 3] = on ? std::max<uint8_t>(128, level()) : std::min<uint8_t>(127, level());
            } else {
              row[x] = on ? std::max<uint8_t>(128, level()) : std::min<uint8_t>(127, level());
              // About one pixel in five gets a fresh level whatever the stretch says, which puts
              // single-pixel breaks into long stretches.
              if (rng() % 5 == 0) row[x] = level();
            }
          }
        }
      }
      // The plain reading used as the reference: one pixel at a time, with palette indices looked
      // up before judging them.
      auto lit = [&](int64_t x, int64_t y) {
        const uint8_t* p = img.row(y);
        switch (img.model) {
          case image::Model::RGBA:
            return Lit(RGBA{p[4 * x], p[4 * x + 1], p[4 * x + 2], p[4 * x + 3]});
          case image::Model::Gray:
            return p[x] > 127;
          default:
            return Lit(img.palette[p[x]]);
        }
      };
      // Leaves out a margin of one pixel on each side, the upper ends being excluded. At width 1
      // the box runs from x = 1 to x = 0 and holds nothing, so an empty box is tried too.
      const Box inner{1, 1, w - 1, 4};
      for (const Box* box : {static_cast<const Box*>(nullptr), &inner}) {
        auto got = FromImage(img, box);
        ASSERT_TRUE(got.ok()) << got.err.message();
        const Box b = box ? *box : Box{0, 0, w, 5};
        // The reference keeps the full image size even when a box is given: spans are expected in
        // image coordinates, not counted from the corner of the box.
        LitRunsBuilder want(static_cast<int32_t>(w), 5);
        for (int64_t y = b.Y0; y < b.Y1; ++y)
          for (int64_t x = b.X0; x < b.X1; ++x)
            if (lit(x, y))
              want.Add(static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(x + 1));
        const LitRuns ref = want.Take();
        // Read row by row as a writer reports its rows (some skipped, one twice), the rest at the end.
        LitRowReader reader(img, box);
        // Through(2) right after Through(0) has to read the skipped row 1 as well, the second
        // Through(2) must add nothing, and row 4 is left for Take.
        for (int64_t y : {0, 2, 2, 3}) reader.Through(y);
        auto byRows = reader.Take();
        ASSERT_TRUE(byRows.ok()) << byRows.err.message();
        for (int64_t y = 0; y < 5; ++y) {
          EXPECT_EQ(std::vector<Span>(got.value.Row(y).begin(), got.value.Row(y).end()),
                    std::vector<Span>(ref.Row(y).begin(), ref.Row(y).end()))
              << "row " << y << (box ? " in the box" : "");
          EXPECT_EQ(std::vector<Span>(byRows.value.Row(y).begin(), byRows.value.Row(y).end()),
                    std::vector<Span>(ref.Row(y).begin(), ref.Row(y).end()))
              << "row " << y << (box ? " in the box" : "") << ", row by row";
        }
      }
    }
  }
}

TEST(LitRuns, FromImageRefusesImagesItCannotRead) {
  image::Image none;
  EXPECT_FALSE(FromImage(none).ok());
  image::Image shortOne = image::NewRGBA(4, 4);
  // A 4 × 4 RGBA image needs 64 bytes; 20 cover one row and one pixel more, so reading on would
  // run past the buffer.
  shortOne.pix.resize(20);
  EXPECT_FALSE(FromImage(shortOne).ok());
  // Other kinds are read through an RGBA copy.
  image::Image deep = image::New(image::Model::Gray16, 3, 1);
  // Each pixel has two bytes, high byte first, so pixel 1 starts at byte 2. 0x90 is 144, above the
  // limit of 127, which makes this the one lit pixel and the span 1 to 2.
  deep.pix[2] = 0x90;  // pixel 1, high byte
  auto r = FromImage(deep);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<Span>(r.value.Row(0).begin(), r.value.Row(0).end()), (std::vector<Span>{{1, 2}}));
}

// ---- islands ------------------------------------------------------------------------------------

struct Found {
  // The two values of a region that the table compares; its box is checked in a test of its own.
  int64_t layer, pixels;
  friend bool operator==(const Found&, const Found&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Found;
// without it a failed comparison would print raw bytes.
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{layer " << f.layer << ", " << f.pixels << " px}";
}

TEST(Islands, RegionsRestingOnNothingBelow) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> layers;
    std::vector<Found> islands, specks;
  } cases[] = {
      {"the first layer rests on the plate", {{"##....##", "##....##"}}, {}, {}},
      {"straight above", {{"####....", "####...."}, {".####...", ".####..."}}, {}, {}},
      {"beside the layer below, touching it only at the side",
       {{"####......", "####......"}, {"....####..", "....####.."}},
       {{2, 8}},
       {}},
      {"joined to supported material diagonally within the layer",
       {{"##......", "........", "........"}, {"##......", "..#.....", "...####."}},
       {},
       {}},
      {"below four pixels a speck, from four pixels an island",
       {{"#..........", "..........."}, {"..###..####", "..........."}},
       {{2, 4}},
       {{2, 3}}},
      {"a cone pointing down: a speck at its tip, an island once it is big enough",
       {{"#.........", ".........."},
        {".....#....", ".........."},
        {"....###...", ".........."},
        {"...#####..", "....###..."},
        {"...#####..", "....###..."}},
       {{4, 8}},
       {{2, 1}}},
      {"resting on a speck and on solid material is supported",
       {{"##........"}, {"##.....#.."}, {"########.."}},
       {},
       {{2, 1}}},
      {"what grows on an island rests on it", {{"##........"}, {"......####"}, {"......####"}}, {{2, 4}}, {}},
      {"an empty layer in between", {{"####"}, {"...."}, {"####"}}, {{3, 4}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four pixels make an island, fewer a speck. Growing on a speck alone is no support: in the
    // cone the pixel at layer 2 is reported as a speck, the 3 pixels at layer 3 are not reported
    // again, and the 8 at layer 4 become the island on which layer 5 rests. The finder remembers
    // the layer below, so each case needs a new one.
    IslandFinder f(4);
    std::vector<Found> islands, specks;
    for (size_t i = 0; i < c.layers.size(); ++i) {
      const int64_t layer = static_cast<int64_t>(i) + 1;
      const LayerIslands got = f.Add(layer, art(c.layers[i]));
      for (const Region& r : got.islands) islands.push_back({r.layer, r.pixels});
      for (const Region& r : got.specks) specks.push_back({r.layer, r.pixels});
    }
    EXPECT_EQ(islands, c.islands);
    EXPECT_EQ(specks, c.specks);
  }
}

TEST(Islands, RegionBoxAndTheLayerAfterAGap) {
  IslandFinder f(4);
  f.Add(1, art({"##......", "........", "........"}));
  const LayerIslands two = f.Add(2, art({"........", "...####.", "....##.."}));
  ASSERT_EQ(two.islands.size(), 1u);
  const Region& r = two.islands[0];
  // The box excludes its upper ends: the lit pixels span x 3 … 6 and y 1 … 2, over both rows of
  // the region.
  EXPECT_EQ((std::vector<int32_t>{r.x0, r.y0, r.x1, r.y1}), (std::vector<int32_t>{3, 1, 7, 3}));
  // Layer 3 was never drawn: layer 4 cannot be judged, layer 5 is judged against layer 4.
  f.Gap();
  EXPECT_TRUE(f.Add(4, art({"#.......", "........", "........"})).islands.empty());
  // Four pixels at x 6 and 7 with only x = 0 lit below: just enough for an island, and proof that
  // judging resumes one layer after the gap.
  EXPECT_EQ(f.Add(5, art({"......##", "......##", "........"})).islands.size(), 1u);
}

// ---- cavities -----------------------------------------------------------------------------------

std::vector<Cavity> cavitiesOf(const std::vector<LitRuns>& layers, int32_t cell) {
  // The display size comes from the first layer, so there must be at least one.
  CavityFinder f(layers[0].width, layers[0].height, cell);
  std::vector<Cavity> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    f.Add(static_cast<int64_t>(i) + 1, layers[i]);
    // Take runs after each layer and its results are simply appended, so it has to hand over each
    // cavity once; one given twice would upset the counts in the tests.
    for (const Cavity& c : f.Take()) out.push_back(c);
  }
  // Cavities settled only by the end of the model come out of the Take that follows, so Finish has
  // to run before it.
  f.Finish();
  for (const Cavity& c : f.Take()) out.push_back(c);
  // Cavities come out in the order they are settled, while the tests list them from the lowest up.
  // Two with the same lowest layer could come in either order, so a test case should not have such
  // a pair.
  std::sort(out.begin(), out.end(), [](const Cavity& a, const Cavity& b) { return a.lowLayer < b.lowLayer; });
  return out;
}

TEST(Cavities, TrapsCupsAndOpenSpaceOnAOnePixelGrid) {
  // A 8 × 8 × 8 block (pixels 2 … 9, layers 1 … 8) on a 12 × 12 display, ten layers high.
  auto block = [](int x, int y, int64_t z) { return in(x, 2, 10) && in(y, 2, 10) && z <= 8; };
  // A 4 × 4 × 4 room inside it: pixels 4 … 7, layers 3 … 6.
  auto room = [](int x, int y, int64_t z) { return in(x, 4, 8) && in(y, 4, 8) && z >= 3 && z <= 6; };
  // A sealed cavity is a resin trap, one that is not is a suction cup, and a space with a way out
  // elsewhere is not listed at all. Both layer bounds are included, and cells counts over all
  // layers.
  struct Want {
    bool sealed;
    int64_t cells, low, high;
  };
  struct Case {
    const char* name;
    std::function<bool(int, int, int64_t)> solid;
    std::vector<Want> want;
  } cases[] = {
      {"a closed room is a resin trap",
       [&](int x, int y, int64_t z) { return block(x, y, z) && !room(x, y, z); },
       {{true, 64, 3, 6}}},
      {"a room drained through the floor is a suction cup",
       [&](int x, int y, int64_t z) {
         // The hole is one cell wide through the floor layers 1 and 2, which adds 2 cells to the
         // 64 of the room and moves the lowest layer from 3 to 1.
         return block(x, y, z) && !room(x, y, z) && !(x == 5 && y == 5 && z <= 2);
       },
       {{false, 66, 1, 6}}},
      {"a room open at the top layer of the model is neither",
       [&](int x, int y, int64_t z) { return block(x, y, z) && !(in(x, 4, 8) && in(y, 4, 8) && z >= 3); },
       {}},
      {"a room with a channel out through a side wall is neither",
       [&](int x, int y, int64_t z) {
         // The channel cuts the wall pixels 2 and 3 at layer 4 only; a single cell leading outside
         // is enough to open the whole room.
         return block(x, y, z) && !room(x, y, z) && !(y == 5 && x < 4 && z == 4);
       },
       {}},
      {"two rooms are two traps",
       [&](int x, int y, int64_t z) {
         // The first room is 2 × 2 × 2 = 8 cells at layers 2 and 3, the second 3 × 3 × 1 = 9 cells
         // at layer 5, with solid material between them.
         return block(x, y, z) && !(in(x, 3, 5) && in(y, 3, 5) && (z == 2 || z == 3)) &&
                !(in(x, 6, 9) && in(y, 6, 9) && z == 5);
       },
       {{true, 8, 2, 3}, {true, 9, 5, 5}}},
      {"two shafts joined at the top are one trap, lowest in the deeper shaft",
       [&](int x, int y, int64_t z) {
         // Going up, the shafts look like two separate cavities until layer 7 joins them, when
         // their counts and lowest points must be merged. Shaft a has 2 × 2 × 6 = 24 cells, b has
         // 2 × 2 × 4 = 16, and the bridge adds the 4 cells at x 5 and 6.
         const bool a = in(x, 3, 5) && in(y, 4, 6) && z >= 2 && z <= 7;
         const bool b = in(x, 7, 9) && in(y, 4, 6) && z >= 4 && z <= 7;
         const bool bridge = in(x, 3, 9) && in(y, 4, 6) && z == 7;
         return block(x, y, z) && !a && !b && !bridge;
       },
       {{true, 24 + 16 + 4, 2, 7}}},
      {"a ring on the plate under a lid is a suction cup",
       [&](int x, int y, int64_t z) { return block(x, y, z) && !(in(x, 4, 8) && in(y, 4, 8) && z == 1); },
       {{false, 16, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten layers leave two empty ones above the block, so a room open at layer 8 meets open space
    // there. With cells of one pixel the counts are plain pixel counts.
    const auto got = cavitiesOf(voxels(12, 12, 10, c.solid), 1);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sealed, c.want[i].sealed);
      EXPECT_EQ(got[i].cells, c.want[i].cells);
      EXPECT_EQ(got[i].lowLayer, c.want[i].low);
      EXPECT_EQ(got[i].highLayer, c.want[i].high);
    }
  }
}

TEST(Cavities, LowestPointLiesOnTheFloorOfTheCavity) {
  // A closed room whose floor is an L: the middle of the L's bounding box is not part of it.
  auto solid = [](int x, int y, int64_t z) {
    const bool box = in(x, 1, 15) && in(y, 1, 15) && z <= 7;
    // The L spans 3 … 12 both ways, so the middle of its box is near (7, 7), which is neither in
    // the upright (x 3 … 5) nor in the foot (y 10 … 12) and is still solid at layer 2.
    const bool floorL = z == 2 && ((in(x, 3, 6) && in(y, 3, 13)) || (in(x, 3, 13) && in(y, 10, 13)));
    const bool upper = z >= 3 && z <= 5 && in(x, 3, 13) && in(y, 3, 13);
    return box && !floorL && !upper;
  };
  const auto got = cavitiesOf(voxels(16, 16, 8, solid), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lowLayer, 2);
  // Any pixel of the L will do; the test fixes no particular one.
  const int x = got[0].lowX, y = got[0].lowY;
  EXPECT_TRUE((in(x, 3, 6) && in(y, 3, 13)) || (in(x, 3, 13) && in(y, 10, 13))) << x << "," << y;
}

TEST(Cavities, ACellIsMaterialWhenAtLeastHalfOfItIsLit) {
  // A closed 24 × 24 × 6 box on a 32 × 32 display (4-pixel cells), its walls across x `wx` pixels
  // thick and across y `wy`, each lying at the start of a cell: 2 of 4 pixels across a cell make it
  // material, 1 does not (a wall running along a row of cells covers only a quarter of each then).
  auto box = [](int wx, int wy) {
    // The inner lambda is returned and outlives this call, so wx and wy must be captured by copy.
    return [wx, wy](int x, int y, int64_t z) {
      if (!in(x, 4, 28) || !in(y, 4, 28) || z > 6) return false;
      const bool inner = in(x, 4 + wx, 28 - wx) && in(y, 4 + wy, 28 - wy) && z >= 2 && z <= 5;
      return !inner;
    };
  };
  const auto two = cavitiesOf(voxels(32, 32, 8, box(2, 2)), 4);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(two[0].sealed);
  // The cells at 1 and 6 hold the walls, with 8 of 16 pixels lit, which is exactly half and still
  // material.
  EXPECT_EQ(two[0].cells, 4 * 4 * 4);  // cells 2 … 5 across, layers 2 … 5
  // One thin pair of walls is enough to lose the cavity: 4 of 16 lit pixels leave those cells
  // open, and the room joins the space around the box.
  EXPECT_TRUE(cavitiesOf(voxels(32, 32, 8, box(1, 2)), 4).empty());
  EXPECT_TRUE(cavitiesOf(voxels(32, 32, 8, box(2, 1)), 4).empty());
}

// ---- the collector ------------------------------------------------------------------------------

// 40 layers on a 24 × 16 display: a block with a closed room, a ball-like lump hanging over it from
// layer 30, and a one-pixel speck at layer 26.
std::vector<LitRuns> scene() {
  // The room is closed by four solid layers below and five above. The block ends at layer 20, so
  // the speck at 26 has nothing under it, and the lump stands beside the block in x, its first
  // layer having 6 × 4 = 24 pixels.
  return voxels(24, 16, 40, [](int x, int y, int64_t z) {
    const bool block = in(x, 2, 12) && in(y, 2, 12) && z <= 20;
    const bool room = in(x, 4, 10) && in(y, 4, 10) && z >= 5 && z <= 15;
    const bool lump = in(x, 14, 20) && in(y, 6, 10) && z >= 30;
    const bool speck = x == 5 && y == 5 && z == 26;
    return (block && !room) || lump || speck;
  });
}

// Reports are compared as text. The per-layer areas are not written to it, so equal text says
// nothing about them.
std::string json(const Report& r) {
  return setting::ToJSON(r, "\t").value;
}

CollectorOptions sceneOptions() {
  CollectorOptions o;
  // One-pixel cells keep the two-pixel walls of the room intact on the coarse grid.
  o.width = 24, o.height = 16, o.cellPixels = 1;
  return o;
}

TEST(Collector, LayersInAnyOrderFromManyThreadsGiveTheInOrderReport) {
  const std::vector<LitRuns> layers = scene();
  Placement pl;
  pl.width = 24, pl.height = 16;

  Collector inOrder(sceneOptions());
  for (size_t i = 0; i < layers.size(); ++i) inOrder.Add(static_cast<int64_t>(i) + 1, layers[i]);
  // 40 is the number of layers the model should have; Finish measures completeness against it.
  const Report want = inOrder.Finish(40, pl);
  ASSERT_EQ(want.Islands.Layers, std::vector<int64_t>{30});
  ASSERT_EQ(want.Specks.Layers, std::vector<int64_t>{26});
  ASSERT_EQ(want.ResinTraps.Count, 1);
  EXPECT_EQ(want.ResinTraps.Cavities[0].LowestLayer, 5);
  EXPECT_EQ(want.ResinTraps.Cavities[0].HighestLayer, 15);
  EXPECT_TRUE(want.Complete);

  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<int64_t> order(layers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i) + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    // Layer 1 may come last, with up to 39 others waiting for it, and the default waiting bound
    // must allow that: a layer given up would show as missing and change the text.
    Collector c(sceneOptions());
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&, t] {
        // Each thread takes every fourth entry of the shuffled order, so together they add each
        // layer once. t is captured by copy because the loop changes it while threads are running.
        for (size_t i = static_cast<size_t>(t); i < order.size(); i += 4)
          c.Add(order[i], layers[static_cast<size_t>(order[i] - 1)]);
      });
    // All Adds must be over before Finish, and the threads use c, order and layers by reference,
    // so they have to end before these go out of scope.
    for (auto& w : workers) w.join();
    EXPECT_EQ(json(c.Finish(40, pl)), json(want)) << "seed " << seed;
  }
}

TEST(Collector, WaitsForALateLayerOnlyWithinItsBounds) {
  const std::vector<LitRuns> layers = scene();
  CollectorOptions o = sceneOptions();
  o.maxWaitingLayers = 3;
  Collector c(o);
  c.Add(1, layers[0]);
  for (int64_t n = 3; n <= 40; ++n) c.Add(n, layers[static_cast<size_t>(n - 1)]);
  c.Add(2, layers[1]);  // too late: given up already
  // One more than maxWaitingLayers is allowed, which leaves room for the layer just handed in.
  EXPECT_LE(c.PeakWaitingLayers(), 4u);
  const Report r = c.Finish(40, Placement{});
  EXPECT_FALSE(r.Complete);
  EXPECT_EQ(r.MissingLayers, std::vector<int64_t>{2});
  // The reason differs from that of a layer that did not come at all: this one was handed in, but
  // after the collector had gone on without it.
  EXPECT_EQ(r.Problem, "1 layer not looked at (drawn too late)");
  // The rest is still judged: the island, the speck and the room.
  EXPECT_EQ(r.Islands.Layers, std::vector<int64_t>{30});
  // The gap does not reach the findings: layers 3 and 4 still close the room from below, and layer
  // 30 is judged against layer 29.
  EXPECT_EQ(r.ResinTraps.Count, 1);
}

TEST(Collector, MissingLayersAreReportedAndJudgeNothingAboveThem) {
  const std::vector<LitRuns> layers = scene();
  Collector c(sceneOptions());
  for (int64_t n = 1; n <= 38; ++n) {
    if (n == 30)
      c.Missing(n);  // the lump's first layer failed: the next one cannot be called an island
    else
      c.Add(n, layers[static_cast<size_t>(n - 1)]);
  }
  const Report r = c.Finish(40, Placement{});  // 39 and 40 never came
  EXPECT_FALSE(r.Complete);
  // Layer 30 was reported as missing, 39 and 40 were not mentioned at all; the total passed to
  // Finish is what reveals them.
  EXPECT_EQ(r.MissingLayers, (std::vector<int64_t>{30, 39, 40}));
  EXPECT_EQ(r.Problem, "3 layers not looked at (never drawn)");
  // Layer 31 follows a gap and is not judged, and from layer 32 on the lump rests on itself, so it
  // is not reported late either.
  EXPECT_TRUE(r.Islands.Layers.empty());
  EXPECT_EQ(r.Layers, 40);
  // Missing layers keep their place in the list, so the index still matches the layer number less
  // one.
  EXPECT_EQ(r.LayerAreasMM2.size(), 40u);
}

TEST(Collector, KeepsAboutOneLayerWhenLayersComeInOrder) {
  const std::vector<LitRuns> layers = scene();
  Collector c(sceneOptions());
  size_t biggest = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    c.Add(static_cast<int64_t>(i) + 1, layers[i]);
    biggest = std::max(biggest, layers[i].Bytes());
  }
  // In order, each layer can be looked at as soon as it arrives, since the one below has already
  // been handled.
  EXPECT_LE(c.PeakWaitingLayers(), 1u);
  // The previous layer, the one being looked at and the finders' scratch.
  EXPECT_LT(c.PeakBytes(), 8 * biggest + 16384);
}

// ---- the report ---------------------------------------------------------------------------------

TEST(Report, PlacementMapsImagePositionsBackOntoTheModel) {
  // The slicer draws model (x, y) at (x / px + ox, oy − y / py), then rotates and mirrors.
  for (uint8_t rotate : {0, 1})
    for (uint8_t mirror : {0, 1, 2, 3}) {
      Placement pl;
      pl.pixelX = 0.05, pl.pixelY = 0.04, pl.offsetX = 300, pl.offsetY = 250, pl.width = 640, pl.height = 480;
      pl.rotate = rotate, pl.mirror = mirror;
      const double x = 3.5, y = -2.25;
      // Model y points up and image y down, hence the minus: (3.5, -2.25) lands at 3.5 / 0.05 +
      // 300 = 370 and 250 + 2.25 / 0.04 = 306.25.
      double px = x / pl.pixelX + pl.offsetX, py = pl.offsetY - y / pl.pixelY;
      // The pair copies both old values before either is assigned; two plain assignments would
      // compute py from the new px.
      if (rotate) std::tie(px, py) = std::pair{-py, px};
      // Bit 0 mirrors across the width and bit 1 across the height, so 3 does both. This comes
      // after the rotation, so ToModel must undo the mirroring first: with bit 0 alone 370 becomes
      // 270, and 640 - 270 gives 370 back.
      if (mirror & 1) px = 640 - px;
      if (mirror & 2) py = 480 - py;
      const auto [bx, by] = pl.ToModel(px, py);
      EXPECT_NEAR(bx, x, 1e-9) << int(rotate) << " " << int(mirror);
      EXPECT_NEAR(by, y, 1e-9) << int(rotate) << " " << int(mirror);
    }
}

TEST(Report, AmountsAreShortAndGrouped) {
  // Small values keep two significant digits, larger ones are rounded to whole numbers. Rounding
  // comes before the form is chosen: 9.96 gives "10" rather than "10.0", and 999.5 gains its comma
  // only as 1,000. The minus sign does not count as a digit in the grouping.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},        {0.0432, "0.043"}, {3.24, "3.2"},          {9.96, "10"},     {12.4, "12"},
      {2310, "2,310"}, {999.5, "1,000"},  {1234567, "1,234,567"}, {-1204, "-1,204"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(Amount(v), want) << v;
}

Report sample() {
  Report r;
  r.Layers = 400;
  r.Islands.Count = 3;
  r.Islands.Layers = {12, 40, 41};
  r.ResinTraps.Count = 1;
  r.ResinTraps.VolumeMM3 = 2310;
  // The values start with the volume and the lowest and highest layer, here 2,310 mm³ at layers 31
  // to 389.
  r.ResinTraps.Cavities = {{2310, 31, 389, 1, 2, 1.5}};
  r.PeelArea.LargestAreaMM2 = 1204;
  r.PeelArea.LargestAreaLayer = 80;
  return r;
}

TEST(Report, SummaryLine) {
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    bool hollowed;
    const char* want;
  } cases[] = {
      {"islands, a trap and the peel area", [](Report&) {}, false,
       "3 islands starting at layers 12, 40, 41; 1 resin trap of 2,310 mm³ at layers 31–389; largest area "
       "1,204 "
       "mm² at layer 80"},
      {"nothing found", [](Report& r) { r = Report{}; }, false, "no islands"},
      {"one island, specks, a suction cup, a hollowed plate's traps",
       [](Report& r) {
         r.Islands = {1, {7}, {}};
         r.Specks = {2, {5, 9}, {}};
         // The count is 3 with only two cavities listed, so the summary must take the number from
         // Count. The total 4990.4 mm³ is 4.99 ml, at 1,000 mm³ to the ml, and the largest is the
         // first entry.
         r.ResinTraps = {3, 4990.4, {{4000, 31, 369, 0, 0, 0}, {990.4, 2, 3, 0, 0, 0}}};
         r.SuctionCups = {1, 120, {{120, 1, 40, 0, 0, 0}}};
       },
       true,
       "1 island at layer 7; 2 specks starting at layers 5, 9; 3 resin traps of 4,990 mm³ in all (4.99 ml of "
       "liquid resin sealed in), the largest 4,000 mm³ at layers 31–369; 1 suction cup of 120 mm³ at layers "
       "1–40; largest area 1,204 mm² at layer 80"},
      {"many island layers, incomplete",
       [](Report& r) {
         // Twelve islands start on ten layers. Eight layers are named, and "2 more" counts the
         // remaining layers, not islands.
         r.Islands = {12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}};
         r.ResinTraps = {};
         r.Complete = false;
         r.Problem = "1 layer not looked at (never drawn)";
       },
       false,
       "12 islands starting at layers 1, 2, 3, 4, 5, 6, 7, 8 and 2 more; largest area 1,204 mm² at layer 80; "
       "incomplete: 1 layer not looked at (never drawn)"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy of the sample. Parts without findings drop out of the line,
    // except islands, whose absence is stated.
    Report r = sample();
    c.change(r);
    EXPECT_EQ(Summary(r, c.hollowed), c.want) << c.name;
  }
}

TEST(Report, JsonKeysAreStableAndReadBack) {
  Report r = sample();
  r.Islands.Regions = {{12, 415, 0.51, 1.25, -3.5, 0.6}};
  // Filled in so that their absence after reading back proves they were not written.
  r.LayerAreasMM2 = {1, 2, 3};
  const std::string text = json(r);
  // The documented keys, in order; the per-layer areas stay out of the file.
  const char* keys[] = {"\"layers\"",       "\"complete\"",     "\"missing_layers\"",
                        "\"problem\"",      "\"speck_pixels\"", "\"cell_pixels\"",
                        "\"islands\"",      "\"specks\"",       "\"resin_traps\"",
                        "\"suction_cups\"", "\"peel\""};
  size_t at = 0;
  for (const char* k : keys) {
    // A newline and exactly one tab before the key match the top level only; deeper keys are
    // indented further, so a nested key of the same name cannot be taken for it. The growing
    // position checks the order.
    const size_t p = text.find(std::string("\n\t") + k + ": ");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, at) << k;
    at = p;
  }
  for (const char* k :
       {"\"count\"", "\"regions\"", "\"area_mm2\"", "\"x_mm\"", "\"z_mm\"", "\"volume_mm3\"",
        "\"lowest_layer\"", "\"highest_layer\"", "\"largest_area_mm2\"", "\"largest_jump_layer\""})
    EXPECT_NE(text.find(k), std::string::npos) << k;
  Report back;
  // FromJSON returns an error that is false on success, so ASSERT_FALSE means the text was read.
  ASSERT_FALSE(setting::FromJSON(text, back));
  EXPECT_EQ(json(back), text);
  EXPECT_TRUE(back.LayerAreasMM2.empty());
}

TEST(Report, MergingTwoModelsUnitesTheirIslandsAndAddsTheirAreas) {
  Report a, b;
  a.Layers = 4, b.Layers = 3;
  a.Islands = {2, {2, 4}, {{2, 10, 1, 0, 0, 0}, {4, 10, 1, 0, 0, 0}}};
  b.Islands = {2, {3, 4}, {{3, 10, 1, 0, 0, 0}, {4, 10, 1, 0, 0, 0}}};
  a.ResinTraps = {1, 50, {{50, 2, 3, 0, 0, 0}}};
  b.ResinTraps = {1, 80, {{80, 1, 2, 0, 0, 0}}};
  a.LayerAreasMM2 = {10, 10, 30, 30};
  b.LayerAreasMM2 = {5, 40, 5};
  const Report m = Merge(a, b);
  EXPECT_EQ(m.Layers, 4);
  // Layer 4 occurs in both models but is listed once, while Count adds up to 4 because it counts
  // regions, not layers.
  EXPECT_EQ(m.Islands.Layers, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(m.Islands.Count, 4);
  EXPECT_EQ(m.Islands.Regions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(m.Islands.Regions.begin(), m.Islands.Regions.end(),
                             [](const IslandEntry& x, const IslandEntry& y) { return x.Layer < y.Layer; }));
  EXPECT_EQ(m.ResinTraps.Count, 2);
  EXPECT_DOUBLE_EQ(m.ResinTraps.VolumeMM3, 130);
  // The cavities are ordered by volume, largest first, so the 80 of b comes before the 50 of a.
  EXPECT_DOUBLE_EQ(m.ResinTraps.Cavities[0].VolumeMM3, 80);
  // Added layer by layer, with the shorter model counting as 0 above its top: 10 + 5, 10 + 40, 30
  // + 5, 30 + 0.
  EXPECT_EQ(m.LayerAreasMM2, (std::vector<double>{15, 50, 35, 30}));
  // The peel figures must come from the summed areas: a alone peaks at layer 3, but the sum peaks
  // at layer 2 with 50, and the largest jump is 50 - 15 = 35 at that same layer.
  EXPECT_EQ(m.PeelArea.LargestAreaLayer, 2);
  EXPECT_DOUBLE_EQ(m.PeelArea.LargestJumpMM2, 35);
  EXPECT_EQ(m.PeelArea.LargestJumpLayer, 2);
  EXPECT_TRUE(m.Risky());
  EXPECT_FALSE(Merge(Report{}, Report{}).Risky());
}

}  // namespace
}  // namespace qv::renderer::risk
