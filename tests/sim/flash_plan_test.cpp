// Laying HEX data into the pages the simulated loader erases and writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/flash_programmer.h"

namespace pelmo::sim {
namespace {

// Main flash runs from 0x00100000 to 0x0015FFFF, so 16 bytes at 0x0015FFF0 still fit and one byte
// at 0x00160000 does not.
TEST(SimFlashPlanTest, RefusesDataOutsideMainFlash) {
  const struct {
    const char* name;
    std::uint32_t address;
    std::size_t length;
    bool fits;
  } cases[] = {
      {"first flash bytes", 0x00100000, 16, true},
      {"last flash bytes", 0x0015FFF0, 16, true},
      {"below flash", 0x000FFFF8, 8, false},
      {"straddles the start", 0x000FFFF8, 16, false},
      {"straddles the end", 0x0015FFF8, 16, false},
      {"just past the end", 0x00160000, 1, false},
      {"NVR", 0x00081000, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 42 is the HEX file line the data came from, which the error must name.
    const FlashPlan plan = PlanFlash({{c.address, std::vector<std::uint8_t>(c.length, 0), 42}});
    EXPECT_EQ(plan.error.empty(), c.fits) << plan.error;
    if (!c.fits) {
      EXPECT_NE(plan.error.find("outside flash in line 42"), std::string::npos) << plan.error;
      // A refused plan holds no pages, so nothing could be erased or written from it.
      EXPECT_TRUE(plan.pages.empty());
    }
  }
}

TEST(SimFlashPlanTest, ErasesEachTouchedPageAndCountsDistinctBytes) {
  // Two records overlap by one byte; the later one wins. The data crosses a page boundary.
  const FlashPlan plan = PlanFlash({{0x0015A7FE, {1, 2, 3}, 1}, {0x0015A800, {9, 4}, 2}});
  ASSERT_TRUE(plan.error.empty()) << plan.error;
  // Five bytes were given, but 3 and 9 both go to 0x0015A800, so four distinct ones count.
  EXPECT_EQ(plan.bytes, 4u);
  ASSERT_EQ(plan.pages.size(), 2u);
  // Pages are keyed by start address and are 0x800 bytes long.
  const auto& first = plan.pages.at(0x0015A000);
  const auto& second = plan.pages.at(0x0015A800);
  EXPECT_EQ(first[0x7FE], 1);
  EXPECT_EQ(first[0x7FF], 2);
  EXPECT_EQ(second[0], 9);
  EXPECT_EQ(second[1], 4);
  // Each page gets two data bytes; the other 2048 - 2 stay erased.
  EXPECT_EQ(std::count(first.begin(), first.end(), kErased), 2046);
  EXPECT_EQ(std::count(second.begin(), second.end(), kErased), 2046);
}

}  // namespace
}  // namespace pelmo::sim
