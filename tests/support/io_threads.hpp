#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/asio.hpp"

namespace testsupport {

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(op));
}

/// An io_context run by a few threads for the life of the object, as in the proxy itself; work
/// is started on strands of its own.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context& context() { return ctx_; }
  /// A new strand of the context.
  asio::any_io_executor strand() { return asio::make_strand(ctx_.get_executor()); }

  /// Starts `op` on a new strand; the future carries its result or its exception.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(strand(), fulfil(std::move(op), p), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
    });
    return f;
  }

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
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
