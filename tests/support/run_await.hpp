#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "net/asio.hpp"

namespace testsupport {

template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

/// Runs `op` to completion on `ctx` (on the calling thread) and gives its result; empty, with a
/// test failure, when it threw or did not finish within `limit`.
template <class T>
std::optional<T> runAwait(asio::io_context& ctx, asio::awaitable<T> op,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto result = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(ctx, storeResult(std::move(op), result), [done](std::exception_ptr e) {
    *done = true;
    if (e) ADD_FAILURE() << "the coroutine threw: " << net::exceptionText(e);
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_until(deadline);
  }
  if (!*done) ADD_FAILURE() << "the coroutine did not finish in time";
  return std::move(*result);
}

}  // namespace testsupport
