#pragma once

// The idle pool's test fixture, shared by the tests every platform runs (idle_pool_test.cpp) and
// those of connections moving between event loops, which only Linux does (idle_pool_linux_test.cpp:
// Windows runs one loop, and a socket stays with the completion port it joined).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "forward/idle_pool.hpp"
#include "net/connect.hpp"
#include "support/io_threads.hpp"
#include "support/raw_socket.hpp"

namespace pooltest {

using namespace std::chrono_literals;
using forward::IdlePool;
using forward::OriginConn;
using forward::OriginPtr;
using testsupport::RawListener;
using testsupport::RawSocket;

// Real loopback connections to a raw origin, made and pooled on one of two event loops. The test
// keeps plain pointers to tell connections apart; each connection has one owner, the pool or
// whoever took it.
class IdlePoolTest : public ::testing::Test {
 protected:
  forward::OriginTarget target(const std::string& key) {
    return forward::OriginTarget{key, "http", origin_.address(), net::plainDialer(), nullptr};
  }

  // A new connection to the origin on loop `loop`, and the origin's end of it.
  std::pair<OriginPtr, RawSocket> open(std::size_t loop, const std::string& key = "k") {
    auto made = io_.wait(io_.startOn(loop, openConn(target(key))));
    RawSocket originEnd = origin_.accept();
    return {std::move(made), std::move(originEnd)};
  }

  static asio::awaitable<OriginPtr> openConn(forward::OriginTarget t) {
    auto r = co_await OriginConn::open(std::move(t));
    if (!r.ok()) throw std::runtime_error(r.error().message);
    co_return std::move(r.value());
  }
  static asio::awaitable<void> putBack(std::shared_ptr<IdlePool> pool, OriginPtr c) {
    pool->put(std::move(c));
    co_return;
  }
  // An idle connection of `key` for a request on this loop, or null: the request's own dial
  // fails at once.
  static asio::awaitable<OriginPtr> takeHere(std::shared_ptr<IdlePool> pool, std::string key) {
    IdlePool::MakeConn none = [] { return noDial(); };
    auto got = co_await pool->get(std::move(key), std::move(none));
    co_return got.ok() ? std::move(got.value()) : nullptr;
  }
  static asio::awaitable<util::Result<OriginPtr>> noDial() { co_return util::Error{"no dial"}; }
  static asio::awaitable<void> closeHere(OriginPtr c) {
    c->close();
    co_return;
  }

  // One idle connection of "k" made and returned on each loop, loop 1's the most recent.
  struct OnePerLoop {
    OriginConn* zero;
    OriginConn* one;
    RawSocket originZero;  // the origin's ends
    RawSocket originOne;
  };
  OnePerLoop onePerLoop() {
    auto [onZero, originZero] = open(0);
    auto [onOne, originOne] = open(1);
    OnePerLoop out{onZero.get(), onOne.get(), std::move(originZero), std::move(originOne)};
    put(0, std::move(onZero));
    put(1, std::move(onOne));
    return out;
  }

  // Returns `c` to the pool on its loop.
  void put(std::size_t loop, OriginPtr c) {
    io_.wait(io_.startOn(loop, putBack(pool_, std::move(c))));
  }
  OriginPtr take(std::size_t loop, const std::string& key = "k") {
    return io_.wait(io_.startOn(loop, takeHere(pool_, key)));
  }
  // Takes a connection of `key` on `loop` and says whether it is `expected`; the connection is
  // then closed on that loop.
  bool takes(std::size_t loop, const std::string& key, const OriginConn* expected) {
    OriginPtr got = take(loop, key);
    const bool same = got != nullptr && got.get() == expected;
    if (got) io_.wait(io_.startOn(loop, closeHere(std::move(got))));
    return same;
  }
  const void* loopId(std::size_t loop) { return forward::loopOf(io_.loop(loop).get_executor()); }

  // A request on loop 0 waits for a connection, its own dial under way and held back, when a
  // connection comes back to the pool on loop `returnedOn`.
  struct RaceCase {
    const char* name;
    std::size_t returnedOn;
    bool makerFails;
  };
  // The returned connection goes to the waiting request on its loop; the request's own new
  // connection, when it comes, waits in the pool for the next request (a failure is dropped).
  void returnedConnectionWins(const RaceCase& c) {
    auto pool = IdlePool::create(kRoomy);
    auto gate =
        std::make_shared<asio::steady_timer>(io_.loop(0), asio::steady_timer::time_point::max());
    auto started = std::make_shared<std::atomic<bool>>(false);
    IdlePool::MakeConn make = GatedMaker{gate, started, target("k"), c.makerFails};
    auto waiting = io_.startOn(0, getConn(pool, "k", make));
    for (int i = 0; i < 500 && !*started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*started);
    auto [returned, originEnd] = open(c.returnedOn);
    OriginConn* raw = returned.get();
    io_.wait(io_.startOn(c.returnedOn, putBack(pool, std::move(returned))));
    auto got = io_.wait(std::move(waiting));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value()->loop(), loopId(0));
    EXPECT_EQ(got.value().get(), raw);
    EXPECT_EQ(pool->idleCount("k"), 0u);
    io_.wait(io_.startOn(0, closeHere(std::move(got.value()))));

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

  // Room for every connection a test makes: only the tests of the bound over all keys meet it.
  static constexpr std::size_t kRoomy = 1000;

  RawListener origin_;
  testsupport::IoThreads io_{2};
  std::shared_ptr<IdlePool> pool_ = IdlePool::create(kRoomy);

 private:
  // A maker that waits for the gate before it dials, so that a returned connection can win.
  struct GatedMaker {
    std::shared_ptr<asio::steady_timer> gate;
    std::shared_ptr<std::atomic<bool>> started;
    forward::OriginTarget target;
    bool fail = false;
    asio::awaitable<util::Result<OriginPtr>> operator()() const {
      *started = true;
      auto [ec] = co_await gate->async_wait(net::use_nothrow);
      (void)ec;
      if (fail) co_return util::Error{"dial failed"};
      co_return co_await OriginConn::open(target);
    }
  };
  static asio::awaitable<util::Result<OriginPtr>> getConn(std::shared_ptr<IdlePool> pool,
                                                          std::string key,
                                                          IdlePool::MakeConn make) {
    co_return co_await pool->get(std::move(key), std::move(make));
  }
};

}  // namespace pooltest
