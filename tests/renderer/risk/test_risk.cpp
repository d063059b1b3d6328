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
  // An empty list of rows gives a 0 × 0 display, since there is no first row to take the width
  // from.
  const int32_t w = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
  LitRunsBuilder b(w, static_cast<int32_t>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size();) {
      if (rows[y][x] != '#') {
        ++x;
        continue;
      }
      // Spans are half open: in "..##." the run starts at 2, the scan below stops at x = 4, and
      // the builder gets [2, 4). The outer loop has no step of its own, so each branch must move x
      // forward or it would never end.
      const size_t start = x;
      while (x < rows[y].size() && rows[y][x] == '#') ++x;
      b.Add(static_cast<int32_t>(y), static_cast<int32_t>(start), static_cast<int32_t>(x));
    }
  return b.Take();
}

// Layers 1 … n of a w × h display, lit where solid(x, y, layer) holds.
std::vector<LitRuns> voxels(int32_t w, int32_t h, int64_t n,
                            const std::function<bool(int, int, int64_t)>& solid) {
  // Layers are numbered from 1 but stored from 0, so callers find layer n at index n − 1.
  std::vector<LitRuns> out;
  for (int64_t layer = 1; layer <= n; ++layer) {
    LitRunsBuilder b(w, h);
    // Pixels go in one at a time as [x, x + 1), row by row from left to right. The builder joins
    // touching spans, so the result holds whole runs, just as a layer drawn by art() does.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (solid(x, y, layer)) b.Add(y, x, x + 1);
    out.push_back(b.Take());
  }
  return out;
}

// Half open like the spans: in(x, 2, 10) holds for the eight pixels 2 … 9. The sizes and cell
// counts expected below rest on this.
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
  // The kept rows run from the first lit row to the last. Row 1 is the first and row 4 the last,
  // so rows() is 4 although rows 2 and 3 are empty.
  EXPECT_EQ(r.y0, 1);
  EXPECT_EQ(r.rows(), 4);
  EXPECT_EQ(std::vector<Span>(r.Row(1).begin(), r.Row(1).end()), (std::vector<Span>{{2, 6}, {8, 10}}));
  EXPECT_TRUE(r.Row(2).empty());
  // Row() takes the display's row number, not an index counted from y0, and gives an empty row
  // outside the kept range too.
  EXPECT_TRUE(r.Row(0).empty());
  EXPECT_EQ(std::vector<Span>(r.Row(4).begin(), r.Row(4).end()), (std::vector<Span>{{0, 1}}));
  EXPECT_EQ(r.Pixels(), 4 + 2 + 1);
  // With nothing added there is no first lit row, and the result has no rows rather than five
  // empty ones.
  EXPECT_EQ(LitRunsBuilder(5, 5).Take().rows(), 0);
}

// The word-at-a-time scans against a pixel-by-pixel reading of the same images: every kind of
// image, odd widths, pixels at the threshold in each channel alone, and boxes; at half intensity and
// at the levels a dimming or masking profile sets.
TEST(LitRuns, FromImageMatchesThePixelByPixelReading) {
  for (const uint8_t at : {HalfLit, uint8_t{1}, uint8_t{52}, uint8_t{200}, uint8_t{255}}) {
    SCOPED_TRACE("lit from " + std::to_string(at));
    // The seed is fixed for each threshold, so a failing image comes out the same on the next run.
    std::mt19937 rng(26);
    // The values where a comparison can go wrong by one: just below the threshold and exactly on
    // it, besides the two extremes. For a threshold of 1 the value below is 0.
    const uint8_t levels[] = {0, static_cast<uint8_t>(at - 1), at, 255};
    // One draw in three is an arbitrary byte, the others come from the four edge values.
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
      for (int64_t w : {1, 7, 8, 9, 16, 17, 37, 70}) {
        SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(w));
        image::Image img = image::New(k.model, w, 5);
        if (k.model == image::Model::Paletted) {
          for (int v = 0; v < 256; ++v) {
            // In the first palette kind, index v has level v, so the lit colours are exactly the
            // indices from the threshold up. In the second the levels are drawn at random, so lit
            // and unlit indices are mixed and a comparison of the index alone would give wrong
            // answers.
            const uint8_t c = k.thresholdPalette ? static_cast<uint8_t>(v) : level();
            img.palette.push_back(RGBA{0, c, 0, 255});
          }
        }
        // Long stretches of one state as well as single pixels, so both the skips and their ends run.
        for (int64_t y = 0; y < img.height; ++y) {
          uint8_t* row = img.row(y);
          for (int64_t x = 0; x < w;) {
            // Half of the stretches are 1 … 12 pixels long and half 1 … 40. At width 70 this gives
            // uniform stretches longer than a machine word as well as changes in the middle of
            // one.
            const int64_t len = 1 + static_cast<int64_t>(rng() % (rng() % 2 ? 12 : 40));
            const bool on = rng() % 2;
            // This loop moves the x of the loop around it, which has no step of its own. The
            // second condition cuts the last stretch at the image's edge.
            for (int64_t e = x + len; x < e && x < w; ++x) {
              if (k.model == image::Model::RGBA) {
                uint8_t* p = row + 4 * x;
                // All colour channels start at 0 and a single one, picked at random, gets the
                // level. A lit pixel thus reaches the threshold in one channel only, so a scan
                // that leaves out a channel fails.
                p[0] = p[1] = p[2] = 0;
                p[3] = 255;
                p[rng() % 3] = on ? std::max<uint8_t>(at, level()) : std::min<uint8_t>(at - 1, level());
              } else {
                // The stretch is lifted to the threshold or held just under it. For a paletted
                // image this value is the index, and whether the pixel is lit depends on the
                // palette's colour there.
                row[x] = on ? std::max<uint8_t>(at, level()) : std::min<uint8_t>(at - 1, level());
                // One pixel in five is drawn again whatever its stretch says, so that long
                // stretches are broken in places too.
                if (rng() % 5 == 0) row[x] = level();
              }
            }
          }
        }
        // The reference reading: one pixel at a time, with no skipping. Four bytes are read per
        // RGBA pixel, one for gray, and for a paletted image the byte is looked up first.
        auto lit = [&](int64_t x, int64_t y) {
          const uint8_t* p = img.row(y);
          switch (img.model) {
            case image::Model::RGBA:
              return Lit(RGBA{p[4 * x], p[4 * x + 1], p[4 * x + 2], p[4 * x + 3]}, at);
            case image::Model::Gray:
              return p[x] >= at;
            default:
              return Lit(img.palette[p[x]], at);
          }
        };
        // Leaves out the first and last column and the first and last row. At width 1 its right
        // edge (0) lies left of its left edge (1), so that width also covers a box that holds
        // nothing.
        const Box inner{1, 1, w - 1, 4};
        for (const Box* box : {static_cast<const Box*>(nullptr), &inner}) {
          auto got = FromImage(img, box, at);
          ASSERT_TRUE(got.ok()) << got.err.message();
          const Box b = box ? *box : Box{0, 0, w, 5};
          // The expected runs keep the whole image's size and coordinates even when a box is
          // given: a box limits what is read but does not shift it.
          LitRunsBuilder want(static_cast<int32_t>(w), 5);
          for (int64_t y = b.Y0; y < b.Y1; ++y)
            for (int64_t x = b.X0; x < b.X1; ++x)
              if (lit(x, y))
                want.Add(static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(x + 1));
          const LitRuns ref = want.Take();
          // Read row by row as a writer reports its rows (some skipped, one twice), the rest at the end.
          LitRowReader reader(img, box, nullptr, at);
          for (int64_t y : {0, 2, 2, 3}) reader.Through(y);
          auto byRows = reader.Take();
          ASSERT_TRUE(byRows.ok()) << byRows.err.message();
          // All five rows are compared, also those outside the box, where both readings must be
          // empty. Row 1, passed over in the calls above, and row 4, never announced, must be
          // there in the row-by-row result as well.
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
}

TEST(LitRuns, FromImageRefusesImagesItCannotRead) {
  image::Image none;
  EXPECT_FALSE(FromImage(none).ok());
  image::Image shortOne = image::NewRGBA(4, 4);
  // A 4 × 4 RGBA image takes 64 bytes. With 20 left, the second row ends after one pixel, and
  // reading on would run past the buffer.
  shortOne.pix.resize(20);
  EXPECT_FALSE(FromImage(shortOne).ok());
  // Other kinds are read through an RGBA copy.
  image::Image deep = image::New(image::Model::Gray16, 3, 1);
  deep.pix[2] = 0x90;  // pixel 1, high byte
  auto r = FromImage(deep);
  ASSERT_TRUE(r.ok());
  // The high byte 0x90 is 144 of 255, above half intensity, while pixels 0 and 2 stay black. So
  // the lit run is pixel 1 alone.
  EXPECT_EQ(std::vector<Span>(r.value.Row(0).begin(), r.value.Row(0).end()), (std::vector<Span>{{1, 2}}));
}

// ---- islands ------------------------------------------------------------------------------------

struct Found {
  // The part of a region the cases compare: where it begins and how big it is. Its box has a test
  // of its own.
  int64_t layer, pixels;
  friend bool operator==(const Found&, const Found&) = default;
};

// GoogleTest finds this through the argument's type and uses it in failure messages, which would
// otherwise show the raw bytes of the struct. It must stay in the namespace of Found.
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{layer " << f.layer << ", " << f.pixels << " px}";
}

// Only a lit pixel directly below counts as support, while pixels within a layer belong together
// across corners too. So a block starting right beside the one below is an island, and one that
// meets supported material at a corner is not.
TEST(Islands, RegionsRestingOnNothingBelow) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> layers;
    // Each region is expected once, at the layer where it is first reported. In the cone, the tip
    // is a speck of 1 pixel at layer 2, its 3 pixels at layer 3 are still too few and are not
    // reported again, layer 4 brings 5 + 3 = 8 pixels and is the island, and layer 5 rests on
    // that.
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
    // Four pixels are the smallest island. Each case needs a finder of its own, because the finder
    // remembers the last layer it was given and judges the next one against it.
    IslandFinder f(4);
    std::vector<Found> islands, specks;
    for (size_t i = 0; i < c.layers.size(); ++i) {
      const int64_t layer = static_cast<int64_t>(i) + 1;
      const LayerIslands got = f.Add(layer, art(c.layers[i]));
      for (const Region& r : got.islands) islands.push_back({r.layer, r.pixels});
      for (const Region& r : got.specks) specks.push_back({r.layer, r.pixels});
    }
    // The lists are compared in the order found, which is by layer, since the layers go in from
    // the bottom up.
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
  // The box is half open: columns 3 … 6 and rows 1 … 2 end at 7 and 3. It spans both rows of the
  // region, though the second row is narrower.
  EXPECT_EQ((std::vector<int32_t>{r.x0, r.y0, r.x1, r.y1}), (std::vector<int32_t>{3, 1, 7, 3}));
  // Layer 3 was never drawn: layer 4 cannot be judged, layer 5 is judged against layer 4.
  f.Gap();
  EXPECT_TRUE(f.Add(4, art({"#.......", "........", "........"})).islands.empty());
  // Four pixels at columns 6 and 7, just the size of an island, with nothing under them: layer 4
  // is lit at column 0 only. After a single layer the finder judges again.
  EXPECT_EQ(f.Add(5, art({"......##", "......##", "........"})).islands.size(), 1u);
}

// ---- what holds a region ------------------------------------------------------------------------

struct Held {
  // A weakly held region with the number of its pixels that rest on the layer below.
  int64_t layer, pixels, support;
  friend bool operator==(const Held&, const Held&) = default;
};
// An overhanging region with the number of its pixels that lie past the band, not its whole size.
struct Over {
  int64_t layer, overhang;
  friend bool operator==(const Over&, const Over&) = default;
};
void PrintTo(const Held& h, std::ostream* os) {
  *os << "{layer " << h.layer << ", " << h.pixels << " px on " << h.support << "}";
}
void PrintTo(const Over& o, std::ostream* os) {
  *os << "{layer " << o.layer << ", " << o.overhang << " px over}";
}

TEST(Holds, WeaklyHeldRegionsAndOverhangs) {
  // A column of 2 × 2 pixels under a block of 8 × 4, for the cases that start from it.
  const std::vector<std::string> column{"........", "...##...", "...##...", "........"};
  // Of these 32 pixels, 4 lie on the column, a share of 12.5 %, which is weak. The bridge below
  // rests on 4 of 8 pixels, 50 %, and is not.
  const std::vector<std::string> block{"########", "########", "########", "########"};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> layers;
    double band;  // in pixels, both ways
    // The smallest overhang that is reported. The bridge's posts end at pixels 1 and 6 and their
    // bands cover 2 and 5, so pixels 3 and 4 remain: reported with a limit of 2, passed over with
    // a limit of 3.
    int64_t overhangPixels;
    std::vector<TipPoint> tips;  // on the last layer
    std::vector<Held> weak;
    std::vector<Over> over;
    // Regions resting on nothing are counted apart. Such a region must turn up here and in neither
    // list above, or the same fault would be reported twice.
    size_t islands;
  } cases[] = {
      // Held on 4 of 32 pixels; a band of one pixel around the column holds 4 × 4 of them.
      {"a ledge on a column", {column, block}, 1, 1, {}, {{2, 32, 4}}, {{2, 16}}, 0},
      {"the same ledge with a support tip of ours under it",
       {column, block},
       1,
       1,
       {{3.5, 1.5, 1}},
       {},
       {},
       0},
      {"growing a pixel is within the band", {{"####...."}, {"#####..."}}, 1, 1, {}, {}, {}, 0},
      // Held on half of it: not weakly; the middle past the posts' bands overhangs.
      {"a bridge", {{"##....##"}, {"########"}}, 1, 2, {}, {}, {{2, 2}}, 0},
      {"a bridge under the overhang size", {{"##....##"}, {"########"}}, 1, 3, {}, {}, {}, 0},
      // A band of two pixels reaches two pixels along its row, one a row away and none two rows
      // away: one pixel of each row lies past it.
      {"an elliptical band",
       {{".......", ".......", ".#....."}, {".##....", ".###...", ".####.."}},
       2,
       1,
       {},
       {{2, 9, 1}},
       {{2, 3}},
       0},
      {"an island is neither", {{"##......"}, {"....####"}}, 1, 1, {}, {}, {}, 1},
      {"the plate holds the first layer", {block}, 1, 1, {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldRules rules;
    rules.bandX = rules.bandY = c.band;
    rules.overhangPixels = c.overhangPixels;
    IslandFinder f(rules);
    std::vector<Held> weak;
    std::vector<Over> over;
    size_t islands = 0;
    for (size_t i = 0; i < c.layers.size(); ++i) {
      const int64_t layer = static_cast<int64_t>(i) + 1;
      LitRuns runs = art(c.layers[i]);
      // The regions are worked out in a statement of their own, before the runs are moved away.
      // Within the call below, the order in which arguments are evaluated is not fixed, so
      // RegionsOf might see runs already emptied.
      PlaneRegions regions = RegionsOf(runs);
      const bool last = i + 1 == c.layers.size();
      // Layers before the last get an empty list of tips, so a tip can only hold the region the
      // case is about.
      const LayerIslands got = f.Add(layer, std::move(runs), std::move(regions),
                                     last ? std::span<const TipPoint>(c.tips) : std::span<const TipPoint>());
      for (const Hold& h : got.weak) weak.push_back({h.region.layer, h.region.pixels, h.support});
      for (const Hold& h : got.overhangs) over.push_back({h.region.layer, h.overhang});
      islands += got.islands.size();
    }
    EXPECT_EQ(weak, c.weak);
    EXPECT_EQ(over, c.over);
    EXPECT_EQ(islands, c.islands);
  }
}

// One region can be held in one place and overhang in another, so a hold carries two boxes: the
// whole region's and that of the overhanging part.
TEST(Holds, TheOverhangsBoxIsWhereItOverhangs) {
  HoldRules rules;
  rules.bandX = rules.bandY = 1;
  rules.overhangPixels = 1;
  IslandFinder f(rules);
  f.Add(1, art({"##..........", "##..........", "............"}));
  const LayerIslands got = f.Add(2, art({"############", "##..........", "............"}));
  ASSERT_EQ(got.overhangs.size(), 1u);
  const Hold& h = got.overhangs[0];
  // The layer below holds columns 0 and 1 and the band adds column 2, which leaves 12 − 3 = 9
  // pixels. The second row lies fully on the layer below and adds none.
  EXPECT_EQ(h.overhang, 9);  // x = 3 … 11 of the top row
  EXPECT_EQ((std::vector<int32_t>{h.ox0, h.oy0, h.ox1, h.oy1}), (std::vector<int32_t>{3, 0, 12, 1}));
  EXPECT_EQ((std::vector<int32_t>{h.region.x0, h.region.x1}), (std::vector<int32_t>{0, 12}));
}

// ---- cavities -----------------------------------------------------------------------------------

std::vector<Cavity> cavitiesOf(const std::vector<LitRuns>& layers, int32_t cell) {
  // The display's size comes from the first layer, so the list must not be empty.
  CavityFinder f(layers[0].width, layers[0].height, cell);
  std::vector<Cavity> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    f.Add(static_cast<int64_t>(i) + 1, layers[i]);
    // Cavities are collected after each layer, as the finder completes them, and once more after
    // Finish for those settled only at the end. Leaving out either call could lose some.
    for (const Cavity& c : f.Take()) out.push_back(c);
  }
  f.Finish();
  for (const Cavity& c : f.Take()) out.push_back(c);
  // The order in which cavities are completed need not be the order of their floors. Sorting by
  // the lowest layer lets the tests compare by index; the cases use a different lowest layer for
  // each cavity, as ties would have no fixed order.
  std::sort(out.begin(), out.end(), [](const Cavity& a, const Cavity& b) { return a.lowLayer < b.lowLayer; });
  return out;
}

TEST(Cavities, TrapsCupsAndOpenSpaceOnAOnePixelGrid) {
  // A 8 × 8 × 8 block (pixels 2 … 9, layers 1 … 8) on a 12 × 12 display, ten layers high.
  auto block = [](int x, int y, int64_t z) { return in(x, 2, 10) && in(y, 2, 10) && z <= 8; };
  // A 4 × 4 × 4 room inside it: pixels 4 … 7, layers 3 … 6.
  auto room = [](int x, int y, int64_t z) { return in(x, 4, 8) && in(y, 4, 8) && z >= 3 && z <= 6; };
  struct Want {
    // True for a resin trap, closed on all sides; false for a suction cup, closed only by the
    // build plate beneath it.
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
         // The drain is a single pixel wide and runs through layers 1 and 2. Its two cells join
         // the room's 64, giving 66, and the lowest layer becomes 1.
         return block(x, y, z) && !room(x, y, z) && !(x == 5 && y == 5 && z <= 2);
       },
       {{false, 66, 1, 6}}},
      {"a room open at the top layer of the model is neither",
       [&](int x, int y, int64_t z) { return block(x, y, z) && !(in(x, 4, 8) && in(y, 4, 8) && z >= 3); },
       {}},
      {"a room with a channel out through a side wall is neither",
       [&](int x, int y, int64_t z) {
         // The channel leaves the block at layer 4 and joins the room to the space around it. That
         // open space reaches the rest of the room, layer 3 below the channel included, so nothing
         // is reported.
         return block(x, y, z) && !room(x, y, z) && !(y == 5 && x < 4 && z == 4);
       },
       {}},
      {"two rooms are two traps",
       [&](int x, int y, int64_t z) {
         // The rooms hold 2 × 2 × 2 = 8 and 3 × 3 × 1 = 9 cells. They share no layer and have
         // solid material between them, so they must not be joined.
         return block(x, y, z) && !(in(x, 3, 5) && in(y, 3, 5) && (z == 2 || z == 3)) &&
                !(in(x, 6, 9) && in(y, 6, 9) && z == 5);
       },
       {{true, 8, 2, 3}, {true, 9, 5, 5}}},
      {"two shafts joined at the top are one trap, lowest in the deeper shaft",
       [&](int x, int y, int64_t z) {
         // Up to layer 6 the two shafts look like separate cavities. Only layer 7 joins them, and
         // the finder must then merge their cells and keep the lower of their floors, layer 2.
         const bool a = in(x, 3, 5) && in(y, 4, 6) && z >= 2 && z <= 7;
         const bool b = in(x, 7, 9) && in(y, 4, 6) && z >= 4 && z <= 7;
         // The bridge covers 6 × 2 = 12 cells at layer 7, but 8 of them belong to the shafts
         // already. So the total is 24 + 16 + 4 = 44.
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
    // The display leaves two empty pixels around the block and two empty layers above it, so there
    // is open space on each side for a leaking room to reach.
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
    // The floor is one arm at columns 3 … 5, rows 3 … 12, and one at columns 3 … 12, rows 10 … 12.
    // The middle of the box around them, near (8, 8), lies in neither and is solid at this layer.
    const bool floorL = z == 2 && ((in(x, 3, 6) && in(y, 3, 13)) || (in(x, 3, 13) && in(y, 10, 13)));
    // The upper part covers the whole 10 × 10 square, the middle included. A point taken from all
    // layers of the cavity could therefore miss the L at its floor.
    const bool upper = z >= 3 && z <= 5 && in(x, 3, 13) && in(y, 3, 13);
    return box && !floorL && !upper;
  };
  const auto got = cavitiesOf(voxels(16, 16, 8, solid), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lowLayer, 2);
  // With one-pixel cells the lowest point is a pixel position, so it can be checked against the
  // arms directly.
  const int x = got[0].lowX, y = got[0].lowY;
  EXPECT_TRUE((in(x, 3, 6) && in(y, 3, 13)) || (in(x, 3, 13) && in(y, 10, 13))) << x << "," << y;
}

TEST(Cavities, ACellIsMaterialWhenAtLeastHalfOfItIsLit) {
  // A closed 24 × 24 × 6 box on a 32 × 32 display (4-pixel cells), its walls across x `wx` pixels
  // thick and across y `wy`, each lying at the start of a cell: 2 of 4 pixels across a cell make it
  // material, 1 does not (a wall running along a row of cells covers only a quarter of each then).
  auto box = [](int wx, int wy) {
    // The wall widths are captured by value, since the returned function is called after this one
    // has ended.
    return [wx, wy](int x, int y, int64_t z) {
      if (!in(x, 4, 28) || !in(y, 4, 28) || z > 6) return false;
      const bool inner = in(x, 4 + wx, 28 - wx) && in(y, 4 + wy, 28 - wy) && z >= 2 && z <= 5;
      return !inner;
    };
  };
  const auto two = cavitiesOf(voxels(32, 32, 8, box(2, 2)), 4);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(two[0].sealed);
  EXPECT_EQ(two[0].cells, 4 * 4 * 4);  // cells 2 … 5 across, layers 2 … 5
  // With walls one pixel thick across x, a cell on that side has one lit column in four: 4 of 16
  // pixels. It counts as empty, the room joins the open space beside it, and no cavity is left to
  // report. The next line does the same across y.
  EXPECT_TRUE(cavitiesOf(voxels(32, 32, 8, box(1, 2)), 4).empty());
  EXPECT_TRUE(cavitiesOf(voxels(32, 32, 8, box(2, 1)), 4).empty());
}

// Film-side suction cups of layers 1 … n, one layer after another, on a one-pixel grid.
std::vector<FilmCup> filmCupsOf(const std::vector<LitRuns>& layers) {
  CavityFinder f(layers[0].width, layers[0].height, 1);
  // Switched on before the first layer, so that cups are followed from the plate up.
  f.FollowFilmCups(true);
  std::vector<FilmCup> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    f.Add(static_cast<int64_t>(i) + 1, layers[i]);
    for (const FilmCup& c : f.TakeFilmCups()) out.push_back(c);
  }
  f.Finish();
  for (const FilmCup& c : f.TakeFilmCups()) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const FilmCup& a, const FilmCup& b) { return a.lowLayer < b.lowLayer; });
  return out;
}

// Here space counts as sealed when material rings it at the layer being printed, whatever opens it
// further up. The upright cup, which the cavity test calls neither trap nor cup, is therefore
// found here.
TEST(Cavities, SpaceSealedAgainstTheFilmWhileItPrints) {
  // The block and the room of TrapsCupsAndOpenSpaceOnAOnePixelGrid.
  auto block = [](int x, int y, int64_t z) { return in(x, 2, 10) && in(y, 2, 10) && z <= 8; };
  auto room = [](int x, int y, int64_t z) { return in(x, 4, 8) && in(y, 4, 8) && z >= 3 && z <= 6; };
  struct Want {
    // The last two are the largest area sealed at one layer and the layer where it occurs, the
    // lowest one on a tie. The closed room seals 16 cells at each of layers 3 … 6, so layer 3 is
    // named.
    int64_t cells, low, high, sealedCells, sealedLayer;
  };
  struct Case {
    const char* name;
    std::function<bool(int, int, int64_t)> solid;
    std::vector<Want> want;
  } cases[] = {
      {"an upright cup, open at the top of the model",
       [&](int x, int y, int64_t z) { return block(x, y, z) && !(in(x, 4, 8) && in(y, 4, 8) && z >= 3); },
       {{16 * 6, 3, 8, 16, 3}}},
      {"a closed room, sealed against the film until its roof",
       [&](int x, int y, int64_t z) { return block(x, y, z) && !room(x, y, z); },
       {{64, 3, 6, 16, 3}}},
      {"a room drained through the floor, sealed by the plate too",
       [&](int x, int y, int64_t z) {
         return block(x, y, z) && !room(x, y, z) && !(x == 5 && y == 5 && z <= 2);
       },
       {{66, 1, 6, 16, 3}}},
      {"a room opened through its side at its second layer",
       [&](int x, int y, int64_t z) {
         // Only layer 3 is ringed by material: 16 cells. At layer 4 the channel opens the space
         // sideways and the cup ends there. Layers 5 and 6 lie above the opened space and start no
         // new cup.
         return block(x, y, z) && !room(x, y, z) && !(y == 5 && x < 4 && z == 4);
       },
       {{16, 3, 3, 16, 3}}},
      {"two rooms joined at their top layer are one, sealed over both",
       [&](int x, int y, int64_t z) {
         const bool a = in(x, 3, 5) && in(y, 4, 6) && z >= 2 && z <= 6;
         const bool b = in(x, 7, 9) && in(y, 4, 6) && z >= 4 && z <= 6;
         // At layer 6 the shafts' 4 + 4 cells and the 4 new ones of the bridge are sealed
         // together: 12 cells, the largest area, so layer 6 is named rather than a lower one. The
         // cup holds 4 × 5 + 4 × 3 + 4 = 36 cells.
         const bool bridge = in(x, 3, 9) && in(y, 4, 6) && z == 6;
         return block(x, y, z) && !a && !b && !bridge;
       },
       {{4 * 5 + 4 * 3 + 4, 2, 6, 12, 6}}},
      {"a solid block seals nothing", block, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = filmCupsOf(voxels(12, 12, 10, c.solid));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].cells, c.want[i].cells);
      EXPECT_EQ(got[i].lowLayer, c.want[i].low);
      EXPECT_EQ(got[i].highLayer, c.want[i].high);
      EXPECT_EQ(got[i].sealedCells, c.want[i].sealedCells);
      EXPECT_EQ(got[i].sealedLayer, c.want[i].sealedLayer);
    }
  }
}

// The grid as text: '#' material, anything else empty.
EmptyGrid grid(const std::vector<std::string>& rows) {
  const LitRuns material = art(rows);
  // One pixel per cell, so each character of the text is one cell of the grid.
  return EmptyCellsOf(material, 1);
}

// The way back from grid(): starts with everything as material and clears the empty runs. The runs
// of row y lie between rowStart[y] and rowStart[y + 1], so rowStart needs one entry more than
// there are rows.
std::vector<std::string> text(const EmptyGrid& g) {
  std::vector<std::string> out(static_cast<size_t>(g.rows), std::string(static_cast<size_t>(g.columns), '#'));
  for (int32_t y = 0; y < g.rows; ++y)
    for (uint32_t k = g.rowStart[static_cast<size_t>(y)]; k < g.rowStart[static_cast<size_t>(y) + 1]; ++k)
      for (int32_t x = g.runs[k].x0; x < g.runs[k].x1; ++x)
        out[static_cast<size_t>(y)][static_cast<size_t>(x)] = '.';
  return out;
}

TEST(Cavities, OnlyOpeningsOfTheDrainSizeDrain) {
  // A wall two cells thick with a hole one cell high and one three cells high: opened across one
  // cell each way (a box of 3 × 3), the narrow hole closes, the wide one stays, and the open space
  // keeps its shape up to the display's edge.
  const EmptyGrid wall = grid({"........##........", "..................", "........##........",
                               "........##........", "..................", "..................",
                               "..................", "........##........", "........##........"});
  // A 3 × 3 box fits the opening at rows 4 … 6 when centred on row 5, and covers all three rows,
  // so that opening stays whole. At row 1 the box always meets the wall above or below, so those
  // two cells turn into material.
  EXPECT_EQ(text(DrainCellsOf(wall, 1, 1, 1)),
            (std::vector<std::string>{"........##........", "........##........", "........##........",
                                      "........##........", "..................", "..................",
                                      "..................", "........##........", "........##........"}));
  // Coarsened twice: a coarse cell is material when at least two of its four cells are.
  const EmptyGrid fine = grid({"##..##..", "......#."});
  const EmptyGrid coarse = DrainCellsOf(fine, 2, 0, 0);
  // Each coarse cell covers 2 × 2 fine ones. The four hold 2, 0, 2 and 1 material cells, which
  // gives "#.#.". No opening is applied here, as both reaches are 0.
  EXPECT_EQ(text(coarse), (std::vector<std::string>{"#.#."}));
}

// ---- the collector ------------------------------------------------------------------------------

// 40 layers on a 24 × 16 display: a block with a closed room, a ball-like lump hanging over it from
// layer 30, and a one-pixel speck at layer 26.
std::vector<LitRuns> scene() {
  return voxels(24, 16, 40, [](int x, int y, int64_t z) {
    // The block ends at layer 20. The speck at 26 and the lump from 30 therefore have empty layers
    // right below them and rest on nothing.
    const bool block = in(x, 2, 12) && in(y, 2, 12) && z <= 20;
    // The room holds 6 × 6 × 11 = 396 cells, closed by four layers of floor and five of roof.
    const bool room = in(x, 4, 10) && in(y, 4, 10) && z >= 5 && z <= 15;
    const bool lump = in(x, 14, 20) && in(y, 6, 10) && z >= 30;
    const bool speck = x == 5 && y == 5 && z == 26;
    return (block && !room) || lump || speck;
  });
}

// Comparing the JSON text compares all that is written to the report file at once, and a mismatch
// shows up as readable text.
std::string json(const Report& r) {
  return setting::ToJSON(r, "\t").value;
}

CollectorOptions sceneOptions() {
  CollectorOptions o;
  // One-pixel cells, because the coarse grid of a real display would swallow walls this thin.
  o.width = 24, o.height = 16, o.cellPixels = 1;
  return o;
}

TEST(Collector, LayersInAnyOrderFromManyThreadsGiveTheInOrderReport) {
  const std::vector<LitRuns> layers = scene();
  Placement pl;
  pl.width = 24, pl.height = 16;

  Collector inOrder(sceneOptions());
  for (size_t i = 0; i < layers.size(); ++i) inOrder.Add(static_cast<int64_t>(i) + 1, layers[i]);
  const Report want = inOrder.Finish(40, pl);
  // The in-order report is checked first. Without this, the comparison below would also pass if
  // both reports were empty.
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
    Collector c(sceneOptions());
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&, t] {
        // Worker t takes entries t, t + 4, t + 8 … of the shuffled order, so each layer is handed
        // over exactly once and no two workers share one.
        for (size_t i = static_cast<size_t>(t); i < order.size(); i += 4)
          c.Add(order[i], layers[static_cast<size_t>(order[i] - 1)]);
      });
    // The workers use the collector and the order by reference, so all of them must have ended
    // before Finish is called and before either goes out of scope.
    for (auto& w : workers) w.join();
    EXPECT_EQ(json(c.Finish(40, pl)), json(want)) << "seed " << seed;
  }
}

TEST(Collector, WaitsForALateLayerOnlyWithinItsBounds) {
  const std::vector<LitRuns> layers = scene();
  CollectorOptions o = sceneOptions();
  // Layers that arrive while an earlier one is absent are kept waiting. Past this number the
  // collector gives the absent layer up and moves on.
  o.maxWaitingLayers = 3;
  Collector c(o);
  c.Add(1, layers[0]);
  for (int64_t n = 3; n <= 40; ++n) c.Add(n, layers[static_cast<size_t>(n - 1)]);
  c.Add(2, layers[1]);  // too late: given up already
  // Allows one more than the bound, for the layer whose arrival goes past it. The test would see
  // it if all 38 later layers were kept.
  EXPECT_LE(c.PeakWaitingLayers(), 4u);
  const Report r = c.Finish(40, Placement{});
  EXPECT_FALSE(r.Complete);
  // Only the absent layer is missing: those that waited for it are still looked at once it is
  // given up.
  EXPECT_EQ(r.MissingLayers, std::vector<int64_t>{2});
  EXPECT_EQ(r.Problem, "1 layer not looked at (drawn too late)");
  // The rest is still judged: the island, the speck and the room.
  EXPECT_EQ(r.Islands.Layers, std::vector<int64_t>{30});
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
  EXPECT_EQ(r.MissingLayers, (std::vector<int64_t>{30, 39, 40}));
  // A layer reported as failed and layers that never came are counted together under the same
  // words. Compare "drawn too late" for a layer that did arrive, but after it was given up.
  EXPECT_EQ(r.Problem, "3 layers not looked at (never drawn)");
  // The lump is there at layer 31 too, but with layer 30 missing it can't be told whether it rests
  // on something. No island is reported rather than one at the wrong layer.
  EXPECT_TRUE(r.Islands.Layers.empty());
  // The count given to Finish, not the number of layers seen.
  EXPECT_EQ(r.Layers, 40);
  // One entry for each layer, missing ones included, so that index n − 1 still stands for layer n.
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
  EXPECT_LE(c.PeakWaitingLayers(), 1u);
  // The previous layer, the one being looked at and the finders' scratch.
  EXPECT_LT(c.PeakBytes(), 8 * biggest + 16384);
}

TEST(Collector, ALayerThatRepeatsTheOneBelowIsJudgedAsAnyOther) {
  // The scene's block repeats itself for layers on end; the collector passes over such layers
  // quickly. The finders given every layer in full must agree with it.
  const std::vector<LitRuns> layers = scene();
  CollectorOptions o = sceneOptions();
  o.drainMM = 0;  // film-side cups on the cavity grid, as the finder below has them
  Collector c(o);
  for (size_t i = 0; i < layers.size(); ++i) c.Add(static_cast<int64_t>(i) + 1, layers[i]);
  Placement pl;
  pl.width = 24, pl.height = 16;
  const Report r = c.Finish(40, pl);

  // Two cavity finders, so that following film-side cups in one can't influence the traps found by
  // the other.
  CavityFinder traps(24, 16, 1), film(24, 16, 1);
  film.FollowFilmCups(true);
  // Four pixels as the smallest island: the lump's 24 count and the one-pixel speck does not.
  IslandFinder islands(4);
  std::vector<int64_t> islandLayers;
  for (size_t i = 0; i < layers.size(); ++i) {
    const int64_t layer = static_cast<int64_t>(i) + 1;
    traps.Add(layer, layers[i]);
    film.Add(layer, layers[i]);
    if (!islands.Add(layer, layers[i]).islands.empty()) islandLayers.push_back(layer);
  }
  traps.Finish();
  film.Finish();
  const auto trapList = traps.Take();
  const auto filmList = film.TakeFilmCups();
  EXPECT_EQ(r.Islands.Layers, islandLayers);
  ASSERT_EQ(r.ResinTraps.Count, static_cast<int64_t>(trapList.size()));
  ASSERT_EQ(trapList.size(), 1u);
  // One cell is one pixel by one pixel by one layer, 0.05 mm each way. The room's 396 cells make
  // 396 × 0.000125 = 0.0495 mm³.
  EXPECT_DOUBLE_EQ(r.ResinTraps.VolumeMM3, static_cast<double>(trapList[0].cells) * 0.05 * 0.05 * 0.05);
  // The room, sealed against the film from its floor to its roof.
  ASSERT_EQ(r.FilmCups.Count, static_cast<int64_t>(filmList.size()));
  ASSERT_GE(r.FilmCups.Count, 1);
  EXPECT_EQ(r.FilmCups.Cups[0].LowestLayer, 5);
  EXPECT_EQ(r.FilmCups.Cups[0].HighestLayer, 15);
}

TEST(Collector, KeepsPaceWithAQueueBoundWithoutStalling) {
  // Workers with later layers wait while the queue is over its bound; however small the bound, every
  // layer is looked at and the report is the in-order one.
  const std::vector<LitRuns> layers = scene();
  Placement pl;
  Collector inOrder(sceneOptions());
  for (size_t i = 0; i < layers.size(); ++i) inOrder.Add(static_cast<int64_t>(i) + 1, layers[i]);
  const Report want = inOrder.Finish(40, pl);
  // A bound of 0 makes any queued layer too much, the hardest case; 4096 bytes leave room for
  // some.
  for (size_t bound : {size_t{0}, size_t{1} << 12}) {
    CollectorOptions o = sceneOptions();
    o.maxQueuedBytes = bound;
    Collector c(o);
    std::vector<int64_t> order(layers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i) + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(bound) + 5));
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
      workers.emplace_back([&, t] {
        // Each worker hands in its layers one after another, so the layer the collector needs next
        // may lie behind a later one that the same worker is being held up with. If that worker
        // were held until the needed layer came, the join below would never return.
        for (size_t i = static_cast<size_t>(t); i < order.size(); i += 6)
          c.Add(order[i], layers[static_cast<size_t>(order[i] - 1)]);
      });
    for (auto& w : workers) w.join();
    const Report got = c.Finish(40, pl);
    EXPECT_TRUE(got.Complete) << got.Problem;
    EXPECT_EQ(json(got), json(want)) << "bound " << bound;
  }
}

TEST(Collector, RegionsOnTheDesignedTipsAreHeldByDesign) {
  // A 12 × 12 ledge at layer 3 on a 2 × 2 column: weakly held, unless a tip of the plate's supports
  // touches it there. Pixels of 0.1 mm, layers of 0.1 mm; the model's origin at pixel (0, 16).
  auto model = voxels(16, 16, 4, [](int x, int y, int64_t z) {
    // Layer 3 is 12 × 12 = 144 pixels, of which 4 rest on the column: about 2.8 %. Layer 4 is the
    // same square and rests fully on layer 3, so only layer 3 can be reported.
    return z <= 2 ? in(x, 7, 9) && in(y, 7, 9) : in(x, 2, 14) && in(y, 2, 14);
  });
  Placement pl;
  pl.pixelX = pl.pixelY = 0.1, pl.offsetX = 0, pl.offsetY = 16, pl.width = pl.height = 16;
  pl.layerMM = 0.1, pl.z0 = 0;
  for (const bool tip : {false, true}) {
    SCOPED_TRACE(tip ? "with the tip" : "without");
    CollectorOptions o = sceneOptions();
    o.width = o.height = 16;
    o.pixelXMM = o.pixelYMM = o.layerMM = 0.1;
    // The area of a single 0.1 × 0.1 mm pixel, so even the smallest overhang counts.
    o.overhangMM2 = 0.01;
    // x = 0.8 / 0.1 + 0 = 8 and y = 16 − 0.8 / 0.1 = 8. The height of 0.2 mm is the top of layer
    // 2, where the ledge begins.
    if (tip) o.tips = {{0.8, 0.8, 0.2, 0.05}};  // pixel (8, 8), the ledge's first layer
    Collector c(o);
    // Given before the first layer, because the tips are in millimetres and the layers in pixels,
    // and the layers are judged as they come in.
    c.Place(pl);
    for (size_t i = 0; i < model.size(); ++i) c.Add(static_cast<int64_t>(i) + 1, model[i]);
    const Report r = c.Finish(4, pl);
    EXPECT_EQ(r.WeaklyHeld.Count, tip ? 0 : 1);
    EXPECT_EQ(r.Overhangs.Count, tip ? 0 : 1);
    if (!tip) {
      ASSERT_EQ(r.WeaklyHeld.Regions.size(), 1u);
      EXPECT_EQ(r.WeaklyHeld.Regions[0].Layer, 3);
      EXPECT_NEAR(r.WeaklyHeld.Regions[0].HeldPct, 100.0 * 4 / 144, 1e-9);
      // The ledge spans pixels 2 … 13, so its middle is at pixel 8 both ways, which the placement
      // turns into 0.8 mm.
      EXPECT_NEAR(r.WeaklyHeld.Regions[0].XMM, 0.8, 1e-9);
      EXPECT_NEAR(r.WeaklyHeld.Regions[0].YMM, 0.8, 1e-9);
    }
  }
}

TEST(Collector, TheProfilesLightSetsWhatIsMaterial) {
  struct Case {
    const char* name;
    Lighting light;
    // The wanted levels lie halfway between the brightest channels of background and fill, plus
    // one: (0 + 102) / 2 + 1 = 52, (10 + 230) / 2 + 1 = 121, (40 + 40) / 2 + 1 = 41. With the last
    // one, material as dark as the background is not taken as lit.
    uint8_t want;
  } cases[] = {
      {"white on black: half intensity", {}, HalfLit},
      {"dimmed to 102 of 255: half of that", {{255, 255, 255, 255}, {0, 0, 0, 255}, 102, {}, 0}, 52},
      {"a coloured fill on a coloured background", {{230, 120, 40, 255}, {0, 10, 0, 255}, 255, {}, 0}, 121},
      {"fill and background alike: brighter than the background",
       {{40, 40, 40, 255}, {40, 40, 40, 255}, 255, {}, 0},
       41},
  };
  for (const Case& c : cases) EXPECT_EQ(LitLevelOf(c.light), c.want) << c.name;
  // A mask keeping 70 % at its darkest, and a few black pixels (under 1 %) that are left out.
  std::vector<uint8_t> mask(4 * 1000, 255);
  // Four bytes per pixel, of which the first three are darkened. 200 of 1000 pixels are at 179,
  // about 70 % of 255, far more than the 1 % that may be left out.
  for (size_t i = 0; i < 200; ++i) mask[4 * i] = mask[4 * i + 1] = mask[4 * i + 2] = 179;
  // Five of 1000 pixels are 0.5 %. If they counted, the darkest value would be 0 and the level
  // would fall to 1.
  for (size_t i = 200; i < 205; ++i) mask[4 * i] = mask[4 * i + 1] = mask[4 * i + 2] = 0;
  Lighting masked;
  masked.mask = mask;
  masked.pixels = 1000;
  EXPECT_EQ(LitLevelOf(masked), 179 / 2 + 1);
  // A mask smaller than the layer leaves the rest unmasked; the 1 % is of the layer's pixels.
  masked.pixels = 100000;
  // Now the 205 darkened pixels are about 0.2 % of the layer and are all left out, so the level is
  // that of an unmasked layer again.
  EXPECT_EQ(LitLevelOf(masked), HalfLit);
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
      // The drawing steps done forwards: x = 3.5 / 0.05 + 300 = 370 and y = 250 + 2.25 / 0.04 =
      // 306.25. Image rows run downwards, hence the minus sign for y.
      double px = x / pl.pixelX + pl.offsetX, py = pl.offsetY - y / pl.pixelY;
      // The pair is built from the old values before either is assigned, so px is not overwritten
      // before it is used.
      if (rotate) std::tie(px, py) = std::pair{-py, px};
      // Bit 0 mirrors across the width and bit 1 across the height; 3 does both. Mirroring comes
      // after the rotation, so ToModel has to undo it first.
      if (mirror & 1) px = 640 - px;
      if (mirror & 2) py = 480 - py;
      const auto [bx, by] = pl.ToModel(px, py);
      // The cast is for the message: a uint8_t would be printed as a character.
      EXPECT_NEAR(bx, x, 1e-9) << int(rotate) << " " << int(mirror);
      EXPECT_NEAR(by, y, 1e-9) << int(rotate) << " " << int(mirror);
    }
}

// The report carries the placement its layers were drawn with, so that a reader finds each finding
// on its layer again: the island's model point lands in the middle of the island's box, on a turned
// and mirrored display too, after the report has gone through its JSON.
TEST(Report, FindingsLieOnTheLayersWhereThePlacementPutsThem) {
  const std::vector<std::string> post = {"........................", "..####..................",
                                         "..####..................", "..####..................",
                                         "..####..................", "........................",
                                         "........................", "........................"};
  std::vector<std::string> withIsland = post;
  // Adds 6 × 4 = 24 pixels beside the post. Layer 1 has nothing there, so this block is the one
  // island.
  for (int y = 3; y < 7; ++y) withIsland[static_cast<size_t>(y)].replace(12, 6, "######");
  for (uint8_t rotate : {0, 1}) {
    Placement pl;
    pl.pixelX = 0.05, pl.pixelY = 0.04, pl.offsetX = 11, pl.offsetY = 5, pl.width = 24, pl.height = 8;
    pl.rotate = rotate, pl.mirror = 3;
    CollectorOptions o;
    o.width = 24, o.height = 8;
    Collector c(o);
    c.Add(1, art(post));
    c.Add(2, art(withIsland));
    Report back;
    // FromJSON returns an error, so false means it was read.
    ASSERT_FALSE(setting::FromJSON(json(c.Finish(2, pl)), back));
    ASSERT_EQ(back.Islands.Regions.size(), 1u);
    // The middle of the island's box is ((12 + 18) / 2, (3 + 7) / 2) = (15, 5), as the box is half
    // open.
    const auto [px, py] = back.Drawn.ToPixel(back.Islands.Regions[0].XMM, back.Islands.Regions[0].YMM);
    EXPECT_NEAR(px, 15, 1e-6) << int(rotate);  // columns 12 … 17
    EXPECT_NEAR(py, 5, 1e-6) << int(rotate);   // rows 3 … 6
    // Finish is called a second time here and must give the same report as the first time.
    EXPECT_EQ(json(back), json(c.Finish(2, pl)));
  }
}

TEST(Report, AmountsAreShortAndGrouped) {
  // Below 10 two significant digits are kept, from there on whole numbers. Rounding comes before
  // the form is chosen: 9.96 gives "10", not "10.0", and 999.5 gets its thousands comma.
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
  r.ResinTraps.Cavities = {{2310, 31, 389, 1, 2, 1.5}};
  r.PeelArea.LargestAreaMM2 = 1204;
  r.PeelArea.LargestAreaLayer = 80;
  return r;
}

TEST(Report, SummaryLine) {
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    // Adds the amount of liquid resin sealed in the traps, as 1000 mm³ are one millilitre: 4990.4
    // mm³ make 4.99 ml.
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
         r.ResinTraps = {3, 4990.4, {{4000, 31, 369, 0, 0, 0}, {990.4, 2, 3, 0, 0, 0}}};
         r.SuctionCups = {1, 120, {{120, 1, 40, 0, 0, 0}}};
       },
       true,
       "1 island at layer 7; 2 specks starting at layers 5, 9; 3 resin traps of 4,990 mm³ in all (4.99 ml of "
       "liquid resin sealed in), the largest 4,000 mm³ at layers 31–369; 1 suction cup of 120 mm³ at layers "
       "1–40; largest area 1,204 mm² at layer 80"},
      {"many island layers, incomplete",
       [](Report& r) {
         // The count may be larger than the list of layers, since several islands can start at one
         // layer. The line names eight layers and takes "2 more" from the ten listed, not from the
         // count of 12.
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
    Report r = sample();
    c.change(r);
    EXPECT_EQ(Summary(r, c.hollowed), c.want) << c.name;
  }
}

TEST(Report, JsonKeysAreStableAndReadBack) {
  Report r = sample();
  r.Islands.Regions = {{12, 415, 0.51, 1.25, -3.5, 0.6}};
  // Filled in so that the check at the end shows they were left out of the file, not just empty
  // from the start.
  r.LayerAreasMM2 = {1, 2, 3};
  const std::string text = json(r);
  // The documented keys, in order; the per-layer areas stay out of the file.
  const char* keys[] = {"\"layers\"",       "\"complete\"",     "\"missing_layers\"",
                        "\"problem\"",      "\"speck_pixels\"", "\"cell_pixels\"",
                        "\"islands\"",      "\"specks\"",       "\"resin_traps\"",
                        "\"suction_cups\"", "\"peel\""};
  size_t at = 0;
  for (const char* k : keys) {
    // A line break and exactly one tab come only before keys of the outermost level. Keys of the
    // same name deeper in the file have more tabs and are not matched.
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
  // Layer 4 starts islands in both models but is listed once, while the count below adds up to 2 +
  // 2 = 4.
  EXPECT_EQ(m.Islands.Layers, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(m.Islands.Count, 4);
  EXPECT_EQ(m.Islands.Regions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(m.Islands.Regions.begin(), m.Islands.Regions.end(),
                             [](const IslandEntry& x, const IslandEntry& y) { return x.Layer < y.Layer; }));
  EXPECT_EQ(m.ResinTraps.Count, 2);
  EXPECT_DOUBLE_EQ(m.ResinTraps.VolumeMM3, 130);
  // The larger cavity comes first although it is from the second model.
  EXPECT_DOUBLE_EQ(m.ResinTraps.Cavities[0].VolumeMM3, 80);
  // Layers are added one by one: 10 + 5, 10 + 40, 30 + 5, and 30 alone, where the shorter model
  // has ended.
  EXPECT_EQ(m.LayerAreasMM2, (std::vector<double>{15, 50, 35, 30}));
  // The peel figures are worked out again from the summed areas, as the peak of the sum can't be
  // had from the two peaks. The largest is 50 at layer 2, and the largest jump is 50 − 15 = 35
  // there.
  EXPECT_EQ(m.PeelArea.LargestAreaLayer, 2);
  EXPECT_DOUBLE_EQ(m.PeelArea.LargestJumpMM2, 35);
  EXPECT_EQ(m.PeelArea.LargestJumpLayer, 2);
  EXPECT_TRUE(m.Risky());
  EXPECT_FALSE(Merge(Report{}, Report{}).Risky());
}

TEST(Report, TiesGoToTheLowerLayer) {
  // Two rooms of one size, the higher one handed over first by layer order of completion: the lower
  // is listed first; of two layers of the largest area the first is named.
  auto solid = [](int x, int y, int64_t z) {
    const bool block = in(x, 1, 11) && in(y, 1, 11) && z <= 9;
    // Both rooms hold 2 × 2 × 1 = 4 cells, so their volume can't decide the order.
    const bool low = in(x, 3, 5) && in(y, 3, 5) && z == 2;
    const bool high = in(x, 6, 8) && in(y, 6, 8) && z == 6;
    return block && !low && !high;
  };
  const auto layers = voxels(12, 12, 10, solid);
  CollectorOptions o = sceneOptions();
  o.width = o.height = 12;
  Collector c(o);
  for (size_t i = 0; i < layers.size(); ++i) c.Add(static_cast<int64_t>(i) + 1, layers[i]);
  const Report r = c.Finish(10, Placement{});
  ASSERT_EQ(r.ResinTraps.Cavities.size(), 2u);
  EXPECT_EQ(r.ResinTraps.Cavities[0].LowestLayer, 2);
  EXPECT_EQ(r.ResinTraps.Cavities[1].LowestLayer, 6);
  EXPECT_EQ(PeelOf({5, 9, 9, 3}).LargestAreaLayer, 2);
  // Layers 2 and 4 both jump by 4, and the lower one is named. Layer 1 is not a jump from nothing:
  // its 5 would otherwise be the largest.
  EXPECT_EQ(PeelOf({5, 9, 5, 9}).LargestJumpLayer, 2);
}

TEST(Report, SummaryLineTellsWhatHoldsBadlyAndWhatTheFilmSeals) {
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    const char* want;
  } cases[] = {
      {"one of each",
       [](Report& r) {
         r.WeaklyHeld = {1, {41}, {{41, 160000, 400, 4, 378, 10, 10, 10}}};
         // The same region can be weakly held and overhang at once. The weak line uses its area of
         // 400 mm² and its share of 4 %, this one only the 378 mm² that overhang.
         r.Overhangs = {1, {41}, {{41, 160000, 400, 4, 378, 10, 10, 10}}};
         r.FilmCups = {1, 2048, {{2048, 21, 100, 256, 21, 10, 10, 2}}};
       },
       "no islands; largest area 1,204 mm² at layer 80; 1 weakly held region at layer 41 (400 mm² resting on "
       "4.0 % of it); 1 overhang of 378 mm² at layer 41; 1 film-side suction cup of 2,048 mm³ at layers "
       "21–100 "
       "(sealed over 256 mm² at layer 21)"},
      {"many, the largest named; ties go to the lower layer",
       [](Report& r) {
         // Without region entries there is no area or share to quote, so the line stops after the
         // layers.
         r.WeaklyHeld = {2, {40, 90}, {}};
         // Overhangs of 4, 5 and 5 mm²: the first of the largest is at layer 13. The two overhangs
         // there make three in all on two listed layers.
         r.Overhangs = {3,
                        {12, 13},
                        {{12, 9, 1, 90, 4, 0, 0, 0}, {13, 9, 2, 90, 5, 0, 0, 0}, {13, 9, 2, 90, 5, 0, 0, 0}}};
         r.FilmCups = {2, 300, {{200, 3, 9, 20, 5, 0, 0, 0}, {100, 1, 4, 10, 2, 0, 0, 0}}};
       },
       "no islands; largest area 1,204 mm² at layer 80; 2 weakly held regions starting at layers 40, 90; 3 "
       "overhangs starting at layers 12, 13, the largest 5.0 mm² at layer 13; 2 film-side suction cups of "
       "300 "
       "mm³ in all, the largest 200 mm³ at layers 3–9 (sealed over 20 mm² at layer 5)"},
  };
  for (const Case& c : cases) {
    Report r;
    r.PeelArea.LargestAreaMM2 = 1204;
    r.PeelArea.LargestAreaLayer = 80;
    c.change(r);
    EXPECT_EQ(Summary(r), c.want) << c.name;
  }
}

TEST(Report, NewKeysComeAfterTheOldOnes) {
  Report r = sample();
  r.WeaklyHeld = {1, {41}, {{41, 100, 1, 4, 0, 1, 2, 3}}};
  r.FilmCups = {1, 20, {{20, 2, 9, 4, 5, 1, 2, 0.1}}};
  const std::string text = json(r);
  // The last of the older keys. The search below starts from its position, so a new key placed
  // before it fails the test.
  const size_t peel = text.find("\n\t\"peel\": ");
  ASSERT_NE(peel, std::string::npos);
  size_t at = peel;
  for (const char* k : {"\"lit_level\"", "\"overhang_angle_deg\"", "\"held_share_pct\"",
                        "\"overhang_min_mm2\"", "\"drain_mm\"", "\"film_cell_pixels\"", "\"weakly_held\"",
                        "\"overhangs\"", "\"film_suction_cups\"", "\"placement\""}) {
    const size_t p = text.find(std::string("\n\t") + k + ": ");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, at) << k;
    at = p;
  }
  for (const char* k :
       {"\"held_pct\"", "\"overhang_mm2\"", "\"cups\"", "\"sealed_area_mm2\"", "\"sealed_layer\""})
    EXPECT_NE(text.find(k), std::string::npos) << k;
  Report back;
  ASSERT_FALSE(setting::FromJSON(text, back));
  EXPECT_EQ(json(back), text);
}

TEST(Report, MergingJoinsWhatHoldsBadlyAndTheFilmCups) {
  Report a, b;
  a.WeaklyHeld = {1, {5}, {{5, 10, 1, 10, 0, 0, 0, 0}}};
  b.WeaklyHeld = {2, {3, 5}, {{3, 10, 1, 10, 0, 0, 0, 0}, {5, 10, 1, 10, 0, 0, 0, 0}}};
  a.Overhangs = {1, {7}, {{7, 10, 1, 50, 2, 0, 0, 0}}};
  a.FilmCups = {1, 50, {{50, 2, 3, 5, 2, 0, 0, 0}}};
  b.FilmCups = {1, 80, {{80, 1, 2, 8, 1, 0, 0, 0}}};
  const Report m = Merge(a, b);
  EXPECT_EQ(m.WeaklyHeld.Count, 3);
  // Layer 5 comes from both models and is listed once, while all three regions are kept.
  EXPECT_EQ(m.WeaklyHeld.Layers, (std::vector<int64_t>{3, 5}));
  ASSERT_EQ(m.WeaklyHeld.Regions.size(), 3u);
  EXPECT_EQ(m.WeaklyHeld.Regions[0].Layer, 3);
  // The second model has no overhangs, and the first one's entry must come through unchanged in
  // number.
  EXPECT_EQ(m.Overhangs.Count, 1);
  EXPECT_EQ(m.FilmCups.Count, 2);
  EXPECT_DOUBLE_EQ(m.FilmCups.VolumeMM3, 130);
  EXPECT_DOUBLE_EQ(m.FilmCups.Cups[0].VolumeMM3, 80);
}

}  // namespace
}  // namespace qv::renderer::risk
