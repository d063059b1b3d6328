/*
 * Checks that a new area holds one zeroed entry per layer and that a layer list survives the trip
 * to JSON and back. The exact text is compared before it is parsed again, so an error that cancels
 * out in both directions still shows.
 */
#include <gtest/gtest.h>

#include "base/area.h"
#include "setting/setting.h"

using namespace qv;
using qv::base::LayerInfo;

TEST(Area, NewAreaHasOneZeroEntryPerLayer) {
  auto a = base::NewArea(7, 3, "/tmp/x");
  EXPECT_EQ(a.PlateID, 7);
  ASSERT_EQ(a.Layers.size(), 3u);
  for (const auto& l : a.Layers) EXPECT_EQ(l, LayerInfo{});
  // A negative layer count gives an empty list.
  EXPECT_TRUE(base::NewArea(1, -5, "").Layers.empty());
}

// info.json is the list of layer entries: an array of objects with exactly the eight keys, in order.
TEST(Area, InfoJsonRoundTrip) {
  auto a = base::NewArea(1, 3, "");
  // Fractions such as 12.5 and 10.25 are exact in binary, so strict equality holds.
  a.Layers[1] = LayerInfo{12.5f, 10.25f, 0.5f, 3, 4, 300, 400, 2};
  auto text = setting::ToJSON(a.Layers);
  ASSERT_TRUE(text.ok());
  const std::string zero =
      R"({"TotalSolidArea":0,"LargestArea":0,"SmallestArea":0,"MinX":0,"MinY":0,"MaxX":0,"MaxY":0,"AreaCount":0})";
  EXPECT_EQ(text.value,
            "[" + zero +
                R"(,{"TotalSolidArea":12.5,"LargestArea":10.25,"SmallestArea":0.5,"MinX":3,"MinY":4,)"
                R"("MaxX":300,"MaxY":400,"AreaCount":2},)" +
                zero + "]");
  std::vector<LayerInfo> back;
  ASSERT_TRUE(setting::FromJSON(text.value, back).ok());
  EXPECT_EQ(back, a.Layers);
}
