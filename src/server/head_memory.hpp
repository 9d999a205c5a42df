#pragma once

#include <atomic>
#include <cstdint>

namespace server {

/// The bytes that request heads still being read may hold over the whole process, shared by every
/// event loop. Connections take from it as their read buffers grow for a long head and give back
/// when the head is complete or the connection ends.
class HeadMemory {
 public:
  /// A budget of `limit` bytes.
  explicit HeadMemory(std::uint64_t limit) : limit_(limit) {}
  HeadMemory(const HeadMemory&) = delete;
  HeadMemory& operator=(const HeadMemory&) = delete;

  /// Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool take(std::uint64_t n) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  /// Gives back `n` bytes taken before.
  void give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  /// Bytes taken now, over all connections.
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

/// What one connection holds of a HeadMemory; everything it holds goes back when it is destroyed.
/// Without a budget it holds nothing and every hold() succeeds.
class HeadLease {
 public:
  explicit HeadLease(HeadMemory* budget = nullptr) : budget_(budget) {}
  ~HeadLease() { hold(0); }
  HeadLease(const HeadLease&) = delete;
  HeadLease& operator=(const HeadLease&) = delete;

  /// Draws from `budget` from now on; gives back what it held of the one before.
  void reset(HeadMemory* budget) {
    hold(0);
    budget_ = budget;
  }
  /// Holds `bytes` in all, taking more or giving back the difference; false, holding what it held,
  /// when the budget cannot give that much.
  bool hold(std::uint64_t bytes) {
    if (budget_ == nullptr) return true;
    if (bytes > held_) {
      if (!budget_->take(bytes - held_)) return false;
    } else if (bytes < held_) {
      budget_->give(held_ - bytes);
    }
    held_ = bytes;
    return true;
  }
  /// Bytes held now.
  std::uint64_t held() const { return held_; }

 private:
  HeadMemory* budget_;
  std::uint64_t held_ = 0;
};

}  // namespace server
