#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Giving pages back zeroes exactly the range asked for, whole pages and the partial ones at its ends,
// and leaves every byte around it as it was.
TEST(Memory, ReleasePagesZeroesTheRangeOnly) {
  struct Case {
    size_t from, bytes;
  };
  const Case cases[] = {
      {0, 0}, {5, 3}, {1, 4095}, {4096, 4096}, {100, 3 << 20}, {7, (5 << 20) - 20}, {(1 << 20) + 3, 2 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " + " << c.bytes);
    std::vector<uint8_t> b(6 << 20, 0x5a);
    qv::ReleasePages(b.data() + c.from, c.bytes);
    for (size_t i = 0; i < b.size(); ++i) {
      const bool inside = i >= c.from && i < c.from + c.bytes;
      ASSERT_EQ(b[i], inside ? 0 : 0x5a) << i;
    }
    // Written again after being given back, the pages hold what is written.
    std::fill(b.begin(), b.end(), uint8_t(0x33));
    for (size_t i = 0; i < b.size(); i += 4093) ASSERT_EQ(b[i], 0x33) << i;
  }
}

}  // namespace
