#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "format/cache/cache.h"

using namespace qv::format;
using tri::V;

namespace {
std::vector<uint32_t> bucket(const cache::Layer& c, float x, float y) {
  auto b = c.Find(x, y, 0);
  return {b.begin(), b.end()};
}
}  // namespace

TEST(Cache, Keys) {
  struct Case {
    float x, y;
    int32_t key;
  } cases[] = {
      {0.05f, -0.05f, 0},
      {0, 0, 0},
      {0.1f, 0, 1},
      {0, 0.1f, 10000},
      {-0.15f, 0, -1},
      {-0.09f, -0.09f, 0},
      {12.34f, 5.67f, 123 + 56 * 10000},
      // Wrapping 32-bit arithmetic, and defined keys for values no integer holds.
      {0, 300000, static_cast<int32_t>(3000000u * 10000u)},
      {NAN, 0, INT32_MIN},
      {1e30f, 0, INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::Key(c.x, c.y), c.key) << c.x << "," << c.y;
  // Distant points can share a bucket: a cell 10000 to the right and one row down.
  EXPECT_EQ(cache::Key(1000.05f, 0), cache::Key(0.05f, 0.1f));
}

TEST(Cache, TriangleInOneCellIsListedOnce) {
  tri::Tris mesh = {{V(0, 0, 0), V(0.01f, 0, 1), V(0, 0.01f, 2)},
                    {V(0.02f, 0.02f, 0), V(1, 0, 0), V(0, 1, 0)}};
  cache::Layer c(mesh);
  c.Add(0);
  c.Add(1);
  EXPECT_EQ(bucket(c, 0, 0), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(bucket(c, 1, 0), (std::vector<uint32_t>{1}));
  c.Remove(0);
  EXPECT_EQ(bucket(c, 0, 0), (std::vector<uint32_t>{1}));
  EXPECT_EQ(c.Length, 1);
  EXPECT_FALSE(c.Available(0));
  EXPECT_TRUE(c.Available(1));
  EXPECT_TRUE(bucket(c, 7, 7).empty());
}

TEST(Cache, PopSkipsRemovedTriangles) {
  tri::Tris mesh(8, tri::Tri{V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)});
  cache::Layer c(mesh);
  c.Add(5);
  c.Add(2);
  c.Remove(5);
  EXPECT_EQ(c.Pop(), 2u);
  EXPECT_EQ(c.Length, 0);
  EXPECT_EQ(c.Pop(), 0u);  // empty: 0 and nothing changes
  EXPECT_EQ(c.Length, 0);

  cache::Layer d(mesh);
  for (uint32_t id : {3, 1, 4, 6}) d.Add(id);
  d.Remove(1);
  EXPECT_EQ(d.Pop(), 3u);
  EXPECT_EQ(d.Pop(), 4u);
  d.Add(7);  // added after popping began: handed out after the earlier ones
  EXPECT_EQ(d.Pop(), 6u);
  EXPECT_EQ(d.Pop(), 7u);
  EXPECT_EQ(d.Length, 0);
}

TEST(Cache, SortBySizeIsStableLargestFirst) {
  // All share the cell at the origin; diagonal extents 1, 3, 3, 2.
  tri::Tris mesh = {
      {V(0, 0, 0), V(1, 0, 0), V(0, 0, 1)},
      {V(0, 0, 0), V(3, 0, 0), V(0, 0, 1)},
      {V(0, 0, 0), V(0, 3, 0), V(0, 0, 1)},
      {V(0, 0, 0), V(2, 0, 0), V(0, 0, 1)},
  };
  EXPECT_EQ(cache::SizeScore(mesh[1]), 3);
  cache::Layer c(mesh);
  for (uint32_t id : {0, 1, 2, 3}) c.Add(id);
  c.SortBySize();
  EXPECT_EQ(bucket(c, 0, 0), (std::vector<uint32_t>{1, 2, 3, 0}));
  // Pop still hands out the order of addition.
  EXPECT_EQ(c.Pop(), 0u);
  EXPECT_EQ(bucket(c, 0, 0), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(Cache, LargeBucketsSortStably) {
  tri::Tris mesh;
  for (int i = 0; i < 100; ++i) mesh.push_back({V(0, 0, 0), V(static_cast<float>(i % 3), 0, 0), V(0, 0, 1)});
  cache::Layer c(mesh);
  for (uint32_t i = 0; i < 100; ++i) c.Add(i);
  c.SortBySize();
  auto b = bucket(c, 0, 0);
  ASSERT_EQ(b.size(), 100u);
  for (size_t i = 1; i < b.size(); ++i) {
    float prev = cache::SizeScore(mesh[b[i - 1]]), cur = cache::SizeScore(mesh[b[i]]);
    EXPECT_TRUE(prev > cur || (prev == cur && b[i - 1] < b[i])) << i;
  }
  // Removal from a large bucket keeps the others in order.
  c.Remove(b[10]);
  c.Remove(b[0]);
  auto after = bucket(c, 0, 0);
  std::vector<uint32_t> want(b.begin() + 1, b.end());
  want.erase(want.begin() + 9);
  EXPECT_EQ(after, want);
}
