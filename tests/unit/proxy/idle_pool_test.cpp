#include "proxy/idle_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "net/connect.hpp"
#include "support/io_threads.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using proxy::IdlePool;
using proxy::OriginConn;
using proxy::OriginPtr;
using testsupport::RawListener;
using testsupport::RawSocket;

// Real loopback connections to a raw origin, made and pooled on one of two event loops.
class IdlePoolTest : public ::testing::Test {
 protected:
  proxy::OriginTarget target(const std::string& key) {
    return proxy::OriginTarget{key, "http", origin_.address(), net::plainDialer(), nullptr};
  }

  // A new connection to the origin on loop `loop`, and the origin's end of it.
  std::pair<OriginPtr, RawSocket> open(std::size_t loop, const std::string& key = "k") {
    auto made = io_.wait(io_.startOn(loop, openConn(target(key))));
    RawSocket far = origin_.accept();
    return {std::move(made), std::move(far)};
  }

  static asio::awaitable<OriginPtr> openConn(proxy::OriginTarget t) {
    auto r = co_await OriginConn::open(std::move(t));
    if (!r.ok()) throw std::runtime_error(r.error().message);
    co_return std::move(r.value());
  }
  static asio::awaitable<void> putBack(std::shared_ptr<IdlePool> pool, OriginPtr c) {
    pool->put(std::move(c));
    co_return;
  }
  static asio::awaitable<OriginPtr> takeHere(std::shared_ptr<IdlePool> pool, std::string key) {
    auto ex = co_await asio::this_coro::executor;
    co_return pool->take(key, ex);
  }

  // Returns `c` to the pool on its loop.
  void put(std::size_t loop, OriginPtr c) { io_.wait(io_.startOn(loop, putBack(pool_, c))); }
  OriginPtr take(std::size_t loop, const std::string& key = "k") {
    return io_.wait(io_.startOn(loop, takeHere(pool_, key)));
  }
  const void* loopId(std::size_t loop) {
    return proxy::loopOf(io_.loop(loop).get_executor());
  }

  RawListener origin_;
  testsupport::IoThreads io_{2};
  std::shared_ptr<IdlePool> pool_ = IdlePool::create();
};

TEST_F(IdlePoolTest, KeepsTwoPerKeyMostRecentFirstAndResetsTheThird) {
  auto [a, farA] = open(0);
  auto [b, farB] = open(0);
  auto [c, farC] = open(0);
  put(0, a);
  put(0, b);
  put(0, c);
  EXPECT_EQ(pool_->idleCount("k"), 2u);
  // The third was closed at once, with a reset: nothing of it lingers on this side.
  EXPECT_TRUE(farC.sawEnd(2s));
  EXPECT_EQ(take(0), b);
  EXPECT_EQ(take(0), a);
  EXPECT_EQ(take(0), nullptr);
}

TEST_F(IdlePoolTest, KeysNeverShareConnections) {
  auto [plain, far] = open(0, "http|h:80");
  put(0, plain);
  EXPECT_EQ(take(0, "https|h:80"), nullptr);
  EXPECT_EQ(take(0, "http|h:80"), plain);
}

TEST_F(IdlePoolTest, TheCallersLoopComesFirstThenAPlainConnectionMovesOver) {
  auto [onZero, farZero] = open(0);
  auto [onOne, farOne] = open(1);
  put(0, onZero);
  put(1, onOne);  // the most recent, but of the other loop
  EXPECT_EQ(take(0), onZero);

  // Only a connection of loop 1 is left: it comes to loop 0 as the same connection.
  auto moved = take(0);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, onOne);
  EXPECT_EQ(moved->loop(), loopId(0));
  auto wrote = io_.wait(io_.startOn(0, [](OriginPtr c) -> asio::awaitable<bool> {
    auto st = co_await c->write("ping");
    co_return st.ok();
  }(moved)));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(farOne.readExact(4, 2s), "ping");
  // Letting go of the old descriptor did not end the connection.
  EXPECT_FALSE(farOne.sawEnd(200ms));
}

// A maker that waits for the test before it dials, so that a returned connection can win.
struct GatedMaker {
  std::shared_ptr<asio::steady_timer> gate;
  std::shared_ptr<std::atomic<bool>> started;
  proxy::OriginTarget target;
  bool fail = false;
  asio::awaitable<util::Result<OriginPtr>> operator()() const {
    *started = true;
    auto [ec] = co_await gate->async_wait(net::use_nothrow);
    (void)ec;
    if (fail) co_return util::Error{"dial failed"};
    co_return co_await OriginConn::open(target);
  }
};

asio::awaitable<util::Result<OriginPtr>> getConn(std::shared_ptr<IdlePool> pool, std::string key,
                                                 IdlePool::MakeConn make) {
  co_return co_await pool->get(std::move(key), std::move(make));
}

struct RaceCase {
  const char* name;
  std::size_t returnedOn;  // the loop the returned connection lives on; the waiter is on loop 0
  bool makerFails;
};

TEST_F(IdlePoolTest, AReturnedConnectionWinsOverTheWaitersOwnDial) {
  const RaceCase kCases[] = {
      {"returned on the waiter's loop, the late new one is pooled", 0, false},
      {"returned on another loop, moved over", 1, false},
      {"the failure of a new one that lost is dropped", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = IdlePool::create();
    auto gate =
        std::make_shared<asio::steady_timer>(io_.loop(0), asio::steady_timer::time_point::max());
    auto started = std::make_shared<std::atomic<bool>>(false);
    IdlePool::MakeConn make = GatedMaker{gate, started, target("k"), c.makerFails};
    auto waiting = io_.startOn(0, getConn(pool, "k", make));
    // The request waits, with its own dial under way, before a connection comes back.
    for (int i = 0; i < 500 && !*started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*started);
    auto [returned, far] = open(c.returnedOn);
    io_.wait(io_.startOn(c.returnedOn, putBack(pool, returned)));
    auto got = io_.wait(std::move(waiting));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value()->loop(), loopId(0));
    if (c.returnedOn == 0) {
      EXPECT_EQ(got.value(), returned);
    }
    EXPECT_EQ(pool->idleCount("k"), 0u);

    // The waiter's own connection comes later and waits in the pool for the next request.
    asio::post(io_.loop(0), [gate] { gate->cancel(); });
    if (!c.makerFails) {
      RawSocket late = origin_.accept();
      ASSERT_TRUE(late.valid());
      for (int i = 0; i < 100 && pool->idleCount("k") == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(pool->idleCount("k"), 1u);
    } else {
      EXPECT_FALSE(origin_.accept(200ms).valid());
      EXPECT_EQ(pool->idleCount("k"), 0u);
    }
  }
}

}  // namespace
