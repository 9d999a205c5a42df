// Idle connections handed over from one event loop to another: the proxy runs several loops here,
// so a request may take a connection that another loop made and kept.

#include <gtest/gtest.h>

#include "idle_pool_fixture.hpp"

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

}  // namespace pooltest
