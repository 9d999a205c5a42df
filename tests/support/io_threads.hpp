#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "net/asio.hpp"

namespace testsupport {

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    p->set_value();
  } else {
    p->set_value(co_await std::move(op));
  }
}

/// A few event loops of one thread each for the life of the object, as in the proxy itself; work
/// is dealt out to them in turn.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) {
    for (int i = 0; i < threads; ++i) {
      auto loop = std::make_unique<Loop>();
      threads_.emplace_back([ctx = &loop->ctx] { ctx->run(); });
      loops_.push_back(std::move(loop));
    }
  }
  ~IoThreads() {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->ctx.stop();
    }
    for (auto& t : threads_) t.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  /// The first loop.
  asio::io_context& context() { return loops_.front()->ctx; }

  /// Starts `op` on the next loop in turn; the future carries its result or its exception.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return startOn(next_++ % loops_.size(), std::move(op));
  }

  /// Starts `op` on loop `index`.
  template <class T>
  std::future<T> startOn(std::size_t index, asio::awaitable<T> op) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(loops_.at(index)->ctx, fulfil(std::move(op), p), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
    });
    return f;
  }

  /// Loop `index`.
  asio::io_context& loop(std::size_t index) { return loops_.at(index)->ctx; }

  /// Runs `op` to its end and gives its result; throws (failing the test) when it threw or did
  /// not end within `limit`.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait(start(std::move(op)), limit);
  }

  /// Waits for a started operation; throws when it threw or did not end within `limit`.
  template <class T>
  static T wait(std::future<T> f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (f.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the coroutine did not finish in time");
    }
    return f.get();
  }

 private:
  struct Loop {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

}  // namespace testsupport
