#pragma once

// One piece of work per key at a time, shared by everyone who needs it meanwhile, whatever event
// loop they run on: the first caller starts the work, every caller (the first one included) waits
// for its one result on its own loop.

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/asio.hpp"

namespace net {

template <class T>
class SingleFlight {
  // Thread-safe, so that the work may signal from any thread; the waiter receives on its loop.
  // (A signature of the error code alone is ambiguous to this Asio's channel traits.)
  using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Flight {
    std::optional<T> result;
    std::vector<std::shared_ptr<Signal>> waiters;
  };
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  };

 public:
  /// Hands the work's result to every waiter. Callable from any thread; only the first call
  /// counts, later ones are ignored.
  class Complete {
   public:
    void operator()(T value) const { finish(state_, key_, flight_, std::move(value)); }

   private:
    friend class SingleFlight;
    Complete(std::shared_ptr<State> state, std::string key, std::shared_ptr<Flight> flight)
        : state_(std::move(state)), key_(std::move(key)), flight_(std::move(flight)) {}
    std::shared_ptr<State> state_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
  };
  /// Starts the work for a key; it must call the Complete it is given once in the end (on any
  /// thread, at once or later).
  using Start = std::function<void(Complete)>;

  /// What one waiter got: the work's result, or none when its wait was cancelled or timed out.
  struct Outcome {
    std::optional<T> value;
    bool timedOut = false;
  };

  SingleFlight() : state_(std::make_shared<State>()) {}

  /// Waits for the work of `key`, starting it with `start` when none runs for it. The work's
  /// result; none when this wait was cancelled or `limit` (when not zero) passed first (the work
  /// goes on for the others then).
  asio::awaitable<Outcome> wait(std::string key, Start start,
                                std::chrono::milliseconds limit = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto signal = std::make_shared<Signal>(ex, 1);
    std::shared_ptr<Flight> flight;
    bool leads = false;
    {
      std::lock_guard lock(state_->mu);
      auto& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leads = true;
      }
      flight = slot;
      flight->waiters.push_back(signal);
    }
    if (leads) start(Complete(state_, key, flight));
    std::error_code ec;
    if (limit.count() > 0) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(ex, limit);
      auto outcome = co_await (signal->async_receive(use_nothrow) || timer.async_wait(use_nothrow));
      if (outcome.index() == 0) {
        ec = std::get<0>(std::get<0>(outcome));
      } else {
        ec = asio::error::timed_out;
      }
    } else {
      auto [rec, unused] = co_await signal->async_receive(use_nothrow);
      ec = rec;
    }
    std::lock_guard lock(state_->mu);
    if (!ec && flight->result) co_return Outcome{flight->result};
    // Given up: the work need not signal this waiter any more.
    std::erase(flight->waiters, signal);
    co_return Outcome{std::nullopt, ec == asio::error::timed_out};
  }

  /// The number of callers waiting for the work of `key` now.
  std::size_t waiting(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->flights.find(key);
    return it == state_->flights.end() ? 0 : it->second->waiters.size();
  }

  /// The number of keys whose work runs now.
  std::size_t running() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  static void finish(const std::shared_ptr<State>& state, const std::string& key,
                     const std::shared_ptr<Flight>& flight, T value) {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(state->mu);
      if (flight->result) return;
      flight->result.emplace(std::move(value));
      waiters.swap(flight->waiters);
      if (auto it = state->flights.find(key); it != state->flights.end() && it->second == flight) {
        state->flights.erase(it);
      }
    }
    // Each channel holds one message, so a send never waits for its receiver.
    for (auto& w : waiters) w->try_send(std::error_code{}, true);
  }

  std::shared_ptr<State> state_;
};

}  // namespace net
