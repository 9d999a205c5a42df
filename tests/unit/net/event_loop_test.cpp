/*
 * Checks that a context prepared by startEventLoop runs a posted handler and that run() then
 * returns.
 */
#include "net/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

TEST(EventLoop, StartsOnThisSystem) {
  asio::io_context ctx;
  auto started = net::startEventLoop(ctx);
  ASSERT_TRUE(started.ok()) << started.error().message;
  bool ran = false;
  asio::post(ctx, [&] { ran = true; });
  ctx.run();
  EXPECT_TRUE(ran);
}

}  // namespace
