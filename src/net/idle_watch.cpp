#include "net/idle_watch.hpp"

#include <algorithm>

namespace net {

asio::awaitable<bool> IdleWatch::run(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(1));
  timer_.emplace(co_await asio::this_coro::executor);
  std::uint64_t seen = moves_;
  // The first look after a move: the move came at most one step before it.
  Clock::time_point since = Clock::now();
  while (!stopped_) {
    timer_->expires_after(step);
    auto [ec] = co_await timer_->async_wait(use_nothrow);
    if (stopped_ || ec) break;
    const auto now = Clock::now();
    if (moves_ != seen) {
      seen = moves_;
      since = now;
      continue;
    }
    if (now - since >= limit) co_return true;
  }
  co_return false;
}

void IdleWatch::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

void Deadline::set(Clock::time_point at) {
  due_ = at;
  if (timer_ && !stopped_ && at < timer_->expiry()) {
    // A wait that had already ended is not cut short; it finds the new point when it looks.
    if (timer_->expires_at(at) > 0) rearmed_ = true;
  }
}

asio::awaitable<bool> Deadline::run() {
  timer_.emplace(co_await asio::this_coro::executor, due_);
  while (!stopped_) {
    auto [ec] = co_await timer_->async_wait(use_nothrow);
    if (stopped_) break;
    if (ec) {
      // A wait cut short by set() goes on with the new wake-up; any other cancellation ends it.
      if (!rearmed_) break;
      rearmed_ = false;
      continue;
    }
    if (due_ <= Clock::now()) co_return true;
    timer_->expires_at(due_);
  }
  co_return false;
}

void Deadline::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

}  // namespace net
