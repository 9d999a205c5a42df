#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace util {

/// Lets at most one event in each period through (a log line, usually) and counts the ones it
/// held back, so that the next one let through can say how many there were. Safe to share
/// between threads; the caller passes the time, which keeps the decision testable.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(Clock::duration period) : period_(period) {}

  /// True when an event at `now` may go through; `heldBack` is then set to the number of events
  /// held back since the last one that went through. False (and counted) otherwise.
  bool admit(Clock::time_point now, std::uint64_t& heldBack) {
    std::lock_guard lock(mu_);
    if (any_ && now - last_ < period_) {
      ++heldBack_;
      return false;
    }
    any_ = true;
    last_ = now;
    heldBack = heldBack_;
    heldBack_ = 0;
    return true;
  }

 private:
  const Clock::duration period_;
  std::mutex mu_;
  bool any_ = false;
  Clock::time_point last_;
  std::uint64_t heldBack_ = 0;
};

}  // namespace util
