#include "server/head_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace server {
namespace {

TEST(HeadMemory, LeasesTakeWhatIsLeftAndGiveBackOnEveryPath) {
  HeadMemory memory(10000);
  {
    HeadLease a(&memory), b(&memory);
    EXPECT_TRUE(a.hold(6000));
    // More than is left: nothing taken, what it held kept.
    EXPECT_TRUE(b.hold(1000));
    EXPECT_FALSE(b.hold(5000));
    EXPECT_EQ(b.held(), 1000u);
    EXPECT_EQ(memory.held(), 7000u);
    EXPECT_TRUE(b.hold(4000));
    EXPECT_EQ(memory.held(), 10000u);
    EXPECT_FALSE(a.hold(6001));
    // Shrinking gives back the difference, which another lease can then take.
    EXPECT_TRUE(a.hold(2000));
    EXPECT_TRUE(b.hold(8000));
    EXPECT_EQ(memory.held(), 10000u);
    // A lease moved to no budget gives back what it held.
    b.reset(nullptr);
    EXPECT_EQ(memory.held(), 2000u);
    EXPECT_TRUE(b.hold(1u << 30));
    EXPECT_EQ(memory.held(), 2000u);
  }
  // Destroyed leases give back the rest.
  EXPECT_EQ(memory.held(), 0u);
}

TEST(HeadMemory, ConnectionsOnSeveralLoopsNeverTakeMoreThanTheLimit) {
  constexpr std::uint64_t kLimit = 1 << 20;
  HeadMemory memory(kLimit);
  std::atomic<bool> over{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::uniform_int_distribution<std::uint64_t> size(0, kLimit / 2);
      HeadLease lease(&memory);
      // All start together, so that their leases overlap.
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 200000; ++i) {
        (void)lease.hold(size(rng));
        if (memory.held() > kLimit) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four leases of up to half the limit each ask for up to twice what there is.
  EXPECT_FALSE(over);
  EXPECT_EQ(memory.held(), 0u);
}

}  // namespace
}  // namespace server
