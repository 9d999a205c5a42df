#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/asio.hpp"

namespace net {

/// Tells when a connection (or the two of a tunnel) stopped moving bytes. Whoever moves bytes
/// calls moved(), which only counts: the clock is read by run(), a few times per limit, never on
/// the path of the bytes. Lives on one event loop.
class IdleWatch {
 public:
  /// Counts one move of bytes.
  void moved() { ++moves_; }
  /// Waits until no move came for `limit` and returns true, or returns false once stop() was
  /// called (or the wait was cancelled). It looks every quarter of the limit, so an idle
  /// connection is noticed between one and one and a half limits after its last move.
  asio::awaitable<bool> run(std::chrono::milliseconds limit);
  /// Ends run(); later runs return false at once.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  std::uint64_t moves_ = 0;
  bool stopped_ = false;
  std::optional<asio::steady_timer> timer_;
};

/// A point in time by which something must be done, and the one waiter that notices when it
/// passes. Setting it later than the waiter's wake-up, or clearing it, only writes a field: the
/// waiter wakes at the earlier point, finds the new one and waits again. Lives on one event loop.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// Sets the deadline to `at`.
  void set(Clock::time_point at);
  /// Clears the deadline: nothing is due until the next set().
  void clear() { due_ = Clock::time_point::max(); }
  /// True while a deadline is set.
  bool isSet() const { return due_ != Clock::time_point::max(); }
  /// Waits until a set deadline passes and returns true, or returns false once stop() was called
  /// (or the wait was cancelled from outside).
  asio::awaitable<bool> run();
  /// Ends run(); later runs return false at once.
  void stop();

 private:
  Clock::time_point due_ = Clock::time_point::max();
  bool stopped_ = false;
  // Set when set() moved the waiter's wake-up earlier, which cancels its wait.
  bool rearmed_ = false;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace net
