// Per-device fault counters, which the driver inside the station and the loader lower at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sim/fault_counter.h"
#include "tests/support/temp_dir.h"

namespace pelmo::sim {
namespace {

TEST(SimFaultCounterTest, ConcurrentTakesNeitherLoseNorDoubleACount) {
  pelmo::test::TempDir dir;
  const std::string target = (dir.path() / "device").string();
  constexpr unsigned kCount = 300;
  ASSERT_TRUE(SetFaultCounter(target, Fault::kReadMemFail, kCount));
  // flock locks open file descriptions, so threads that each open the file contend like
  // processes do.
  std::atomic<unsigned> taken{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      while (TakeFault(target, Fault::kReadMemFail)) ++taken;
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(taken.load(), kCount);
  EXPECT_EQ(ReadFaultCounter(target, Fault::kReadMemFail), 0u);
  EXPECT_FALSE(TakeFault(target, Fault::kReadMemFail));
  EXPECT_FALSE(TakeFault(target, Fault::kHang)) << "no counter file: no fault";
}

}  // namespace
}  // namespace pelmo::sim
