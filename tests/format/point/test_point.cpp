#include <gtest/gtest.h>

#include <vector>

#include "format/point/point.h"

using namespace qv::format::point;

namespace {
Point S(float x1, float y1, float x2, float y2, uint32_t id = 0) {
  return {x1, y1, x2, y2, id};
}
}  // namespace

TEST(Point, OrderLines) {
  struct Case {
    Points in, want;
  } cases[] = {
      // The first keeps its ends (its second end is nearest the next); the second is flipped.
      {{S(0, 0, 1, 0), S(2, 0, 1, 0), S(2, 0, 2, 1)}, {S(0, 0, 1, 0), S(1, 0, 2, 0), S(2, 0, 2, 1)}},
      // d1 = 0 is the smallest: the first is flipped, the second then continues from (1, 0).
      {{S(1, 0, 0, 0), S(1, 0, 1, 1)}, {S(0, 0, 1, 0), S(1, 0, 1, 1)}},
      // A closed square given with random end order comes back head to tail.
      {{S(1, 0, 0, 0), S(1, 1, 1, 0), S(1, 1, 0, 1), S(0, 0, 0, 1)},
       {S(0, 0, 1, 0), S(1, 0, 1, 1), S(1, 1, 0, 1), S(0, 1, 0, 0)}},
      {{S(3, 4, 5, 6)}, {S(3, 4, 5, 6)}},
      {{}, {}},
  };
  for (auto& c : cases) {
    Points p = c.in;
    p.OrderLines();
    EXPECT_EQ(p, c.want);
  }
  // Flipping keeps the triangle index.
  Points p{S(1, 0, 0, 0, 7), S(1, 0, 1, 1, 8)};
  p.OrderLines();
  EXPECT_EQ(p[0].TriID, 7u);
}

TEST(Point, InPolygonAndDistances) {
  Points square{S(0, 0, 1, 0), S(1, 0, 1, 1), S(1, 1, 0, 1), S(0, 1, 0, 0)};
  EXPECT_TRUE(square.InPolygon(0.5f, 0.5f));
  EXPECT_FALSE(square.InPolygon(1.5f, 0.5f));
  EXPECT_FALSE(square.InPolygon(0.5f, 1.5f));
  EXPECT_FALSE(square.InPolygon(-0.5f, 0.5f));
  EXPECT_FALSE(Points{}.InPolygon(0, 0));

  EXPECT_EQ(pointDistance2d(1, 1, 1, 1), 0);
  EXPECT_DOUBLE_EQ(pointDistance2d(0, 0, 3, 4), 5);
  EXPECT_TRUE(firstPointCloser(2, 2, S(2, 2, 0, 0)));
  EXPECT_FALSE(firstPointCloser(2, 2, S(0, 0, 2, 2)));
  EXPECT_TRUE(firstPointCloser(0.9f, 0, S(1, 0, 5, 0)));
  EXPECT_FALSE(firstPointCloser(1, 0, S(0, 0, 2, 0)));  // a tie is false
}

TEST(Point, Close) {
  EXPECT_TRUE(Close(S(0, 0, 5, 5), S(0.09f, 0, 9, 9), 0.1));
  EXPECT_FALSE(Close(S(0, 0, 5, 5), S(0.1f, 0, 9, 9), 0.1)) << "strict: 0.1 apart is not close";
  EXPECT_TRUE(Close(S(0, 0, 5, 5), S(9, 9, 5.05f, 4.95f), 0.1));  // second ends
  EXPECT_TRUE(Close(S(7, 7, 5, 5), S(5, 5.01f, 9, 9), 0.1));      // second of a, first of b
  EXPECT_FALSE(Close(S(0, 0, 5, 5), S(0.05f, 3, 9, 9), 0.1));     // near in X only

  Points p{S(1, 1, 2, 2, 1), S(3, 3, 4, 4, 2)};
  ReverseSlice(p);
  EXPECT_EQ(p, (Points{S(3, 3, 4, 4, 2), S(1, 1, 2, 2, 1)}));
}

TEST(Point, MergeFaultyLoops) {
  // Two open halves of a ring: (0,0)→(1,0)→(1,1) and (1,1.05)→(0,1)→(0,0.05).
  Points a{S(0, 0, 1, 0, 1), S(1, 0, 1, 1, 2)};
  Points b{S(1, 1.05f, 0, 1, 3), S(0, 1, 0, 0.05f, 4)};
  Points far{S(50, 50, 51, 50, 5), S(51, 50, 51, 51, 6)};

  auto [joined, merges] = MergeFaultyLoops({a, b});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(merges, 1);
  EXPECT_EQ(joined[0], (Points{a[0], a[1], b[0], b[1]}));

  // The second half given reversed: the two first segments meet, so the first half is reversed.
  Points bRev = b;
  ReverseSlice(bRev);
  auto [joined2, merges2] = MergeFaultyLoops({a, bRev});
  ASSERT_EQ(joined2.size(), 1u);
  EXPECT_EQ(merges2, 1);
  EXPECT_EQ(joined2[0], (Points{a[1], a[0], b[1], b[0]}));

  // Only the two last segments meet: the second contour is reversed and appended.
  Points p{S(0, 0, 1, 0, 1), S(10, 0, 11, 0, 2)};
  Points q{S(20, 0, 21, 0, 3), S(11.05f, 0, 30, 0, 4)};
  auto [joinedLast, mLast] = MergeFaultyLoops({p, q});
  ASSERT_EQ(joinedLast.size(), 1u);
  EXPECT_EQ(mLast, 1);
  EXPECT_EQ(joinedLast[0], (Points{p[0], p[1], q[1], q[0]}));

  // Only a's first meets b's last: the two exchange places, then b is followed by a.
  Points j{S(0, 0, 1, 0, 1), S(10, 0, 11, 0, 2)};
  Points i{S(20, 0, 21, 0, 3), S(30, 0, 0.05f, 0, 4)};
  auto [joined3, merges3] = MergeFaultyLoops({j, i});
  ASSERT_EQ(joined3.size(), 1u);
  EXPECT_EQ(merges3, 1);
  EXPECT_EQ(joined3[0], (Points{i[0], i[1], j[0], j[1]}));

  auto [apart, none] = MergeFaultyLoops({a, far});
  EXPECT_EQ(none, 0);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0], a);
  EXPECT_EQ(apart[1], far);

  auto [single, zero] = MergeFaultyLoops({a});
  EXPECT_EQ(zero, 0);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0], a);

  // Three pieces of one ring and a far one: two joins, the far piece stays in place after it.
  auto [three, m3] = MergeFaultyLoops({Points{a[0]}, far, Points{b[0], b[1]}, Points{a[1]}});
  EXPECT_EQ(m3, 2);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].size(), 4u);
  EXPECT_EQ(three[1], far);
}

// A walk that comes back to a point it passed is split there into simple loops; loops of fewer than
// three segments (a wall walked up and down again) enclose nothing and are dropped.
TEST(Point, SplitAtRepeatedPoints) {
  struct Case {
    const char* name;
    Points in;
    std::vector<Points> want;
  } cases[] = {
      {"a square stays whole",
       {S(0, 0, 1, 0), S(1, 0, 1, 1), S(1, 1, 0, 1), S(0, 1, 0, 0)},
       {{S(0, 0, 1, 0), S(1, 0, 1, 1), S(1, 1, 0, 1), S(0, 1, 0, 0)}}},
      {"figure eight through (1, 0)",
       {S(1, 0, 1, 1), S(1, 1, 0, 1), S(0, 1, 0, 0), S(0, 0, 1, 0), S(1, 0, 2, 0), S(2, 0, 2, 1),
        S(2, 1, 1, 1), S(1, 1, 1, 0)},
       {{S(1, 0, 1, 1), S(1, 1, 0, 1), S(0, 1, 0, 0), S(0, 0, 1, 0)},
        {S(1, 0, 2, 0), S(2, 0, 2, 1), S(2, 1, 1, 1), S(1, 1, 1, 0)}}},
      {"a loop inside the walk, -0 equal to 0",
       {S(0, 0, 2, 0), S(2, 0, 3, 0), S(3, 0, 3, 1), S(3, 1, 2, 0), S(2, -0.0f, 2, 2), S(2, 2, 0, 0)},
       {{S(2, 0, 3, 0), S(3, 0, 3, 1), S(3, 1, 2, 0)}, {S(0, 0, 2, 0), S(2, 0, 2, 2), S(2, 2, 0, 0)}}},
      {"a wall walked up and down is dropped",
       {S(0, 0, 1, 0), S(1, 0, 1, 1), S(1, 1, 1, 0), S(1, 0, 0, 1), S(0, 1, 0, 0)},
       {{S(0, 0, 1, 0), S(1, 0, 0, 1), S(0, 1, 0, 0)}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitAtRepeatedPoints(c.in), c.want) << c.name;
  }
}
