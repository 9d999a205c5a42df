#include "util/rate_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

struct Event {
  std::chrono::milliseconds at;
  bool admitted;
  std::uint64_t heldBack;  // reported when admitted
};

struct LimitCase {
  const char* name;
  std::vector<Event> events;
};

const LimitCase kCases[] = {
    {"the first event goes through", {{0ms, true, 0}}},
    {"a burst: one through, the rest held back and counted at the next",
     {{0ms, true, 0}, {1ms, false}, {500ms, false}, {999ms, false}, {1000ms, true, 3}}},
    {"events a period apart all go through",
     {{0ms, true, 0}, {1000ms, true, 0}, {2500ms, true, 0}}},
    {"the period runs from the last event let through, not the last held back",
     {{0ms, true, 0}, {900ms, false}, {1100ms, true, 1}, {1200ms, false}, {2100ms, true, 1}}},
    {"a long quiet time reports nothing held back",
     {{0ms, true, 0}, {10ms, false}, {5000ms, true, 1}, {9000ms, true, 0}}},
};

TEST(RateLimiter, AtMostOnePerPeriod) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    util::RateLimiter limiter(1s);
    const auto origin = util::RateLimiter::Clock::time_point(100s);
    for (const auto& e : c.events) {
      SCOPED_TRACE(e.at.count());
      std::uint64_t heldBack = 99;
      ASSERT_EQ(limiter.admit(origin + e.at, heldBack), e.admitted);
      if (e.admitted) {
        EXPECT_EQ(heldBack, e.heldBack);
      }
    }
  }
}

}  // namespace
