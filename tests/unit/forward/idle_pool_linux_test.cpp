// Idle connections handed over from one event loop to another: the proxy runs several loops here,
// so a request may take a connection that another loop made and kept.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "idle_pool_fixture.hpp"
#include "support/run_await.hpp"

namespace pooltest {

TEST_F(IdlePoolTest, AConnectionOfAnotherLoopMovesOverWhenTheCallersLoopHasNone) {
  auto idle = onePerLoop();
  EXPECT_TRUE(takes(0, "k", idle.zero));

  // Only the connection of loop 1 is left: the very same connection now lives on loop 0.
  auto moved = take(0);
  ASSERT_EQ(moved.get(), idle.one);
  EXPECT_EQ(moved->loop(), loopId(0));
  auto wrote = io_.wait(io_.startOn(0, [](OriginPtr c) -> asio::awaitable<bool> {
    auto st = co_await c->write("ping");
    c->close();
    co_return st.ok();
  }(std::move(moved))));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(idle.originOne.readExact(4, 2s), "ping");
}

TEST_F(IdlePoolTest, AConnectionReturnedOnAnotherLoopMovesOverToTheWaiter) {
  returnedConnectionWins({"returned on another loop, moved over", 1, false});
}

// The loop may report a connection readable for bytes that were taken past its own reads (a body
// moved from socket to socket inside the kernel) after the connection went back to the pool, when
// both happen in one turn of the loop. Nothing is there by then: the connection stays idle and
// watched, and the origin's close is still seen. (On a loop of the test's own, driven by the test,
// so that both reports come in one wait.)
TEST_F(IdlePoolTest, ReadinessForBytesAlreadyTakenLeavesTheConnectionIdleAndWatched) {
  asio::io_context ctx(1);
  auto pool = IdlePool::create(16);
  auto made = testsupport::runAwait(ctx, openConn(target("k")));
  ASSERT_TRUE(made && *made);
  OriginPtr conn = std::move(*made);
  RawSocket originEnd = origin_.accept();
  const auto originFd = conn->plainSocket()->native_handle();

  // Another socket of the loop, whose readiness is handled first in that turn: its handler takes
  // the origin's byte as a move inside the kernel would, and returns the connection.
  RawListener other;
  net::tcp::socket trigger(ctx);
  trigger.connect({asio::ip::make_address("127.0.0.1"), other.port()});
  RawSocket triggerEnd = other.accept();
  trigger.async_wait(net::tcp::socket::wait_read, [&](asio::error_code) {
    char taken = 0;
    EXPECT_EQ(::recv(originFd, &taken, 1, 0), 1);
    pool->put(std::move(conn));
  });
  // In this order, so that the loop learns of both in one wait and handles the trigger first.
  ASSERT_TRUE(triggerEnd.sendAll("t"));
  ASSERT_TRUE(originEnd.sendAll("x"));
  ctx.restart();
  ctx.run_for(300ms);
  EXPECT_EQ(pool->idleCount("k"), 1u);
  EXPECT_FALSE(originEnd.sawEnd(100ms));

  originEnd.close();
  ctx.restart();
  for (int i = 0; i < 50 && pool->idleCount("k") > 0; ++i) ctx.run_for(20ms);
  EXPECT_EQ(pool->idleCount("k"), 0u);
}

}  // namespace pooltest
