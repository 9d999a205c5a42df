#include "forward/idle_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/connect.hpp"
#include "support/io_threads.hpp"
#include "support/raw_socket.hpp"

namespace {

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

  // Room for every connection a test makes: only the tests of the bound over all keys meet it.
  static constexpr std::size_t kRoomy = 1000;

  RawListener origin_;
  testsupport::IoThreads io_{2};
  std::shared_ptr<IdlePool> pool_ = IdlePool::create(kRoomy);
};

TEST_F(IdlePoolTest, KeepsItsNumberPerKeyMostRecentFirstAndResetsTheRest) {
  struct Case {
    const char* name;
    std::size_t perKey;  // 0: the default
    std::size_t returned;
  };
  const Case kCases[] = {
      {"the default of two", 0, 3},
      {"one per key", 1, 3},
      {"five per key", 5, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pool_ = c.perKey == 0 ? IdlePool::create(kRoomy) : IdlePool::create(kRoomy, c.perKey);
    const std::size_t kept = c.perKey == 0 ? IdlePool::kDefaultIdlePerKey : c.perKey;
    std::vector<OriginConn*> conns;
    std::vector<RawSocket> originEnd;
    for (std::size_t i = 0; i < c.returned; ++i) {
      auto [conn, f] = open(0);
      conns.push_back(conn.get());
      originEnd.push_back(std::move(f));
      put(0, std::move(conn));
    }
    EXPECT_EQ(pool_->idleCount("k"), kept);
    // Those beyond the bound were closed at once, with a reset: nothing of them lingers here.
    for (std::size_t i = kept; i < c.returned; ++i) EXPECT_TRUE(originEnd[i].sawEnd(2s)) << i;
    for (std::size_t i = kept; i-- > 0;) EXPECT_TRUE(takes(0, "k", conns[i])) << i;
    EXPECT_EQ(take(0), nullptr);
  }
}

TEST_F(IdlePoolTest, KeysNeverShareConnections) {
  auto [plain, originEnd] = open(0, "http|h:80");
  OriginConn* raw = plain.get();
  put(0, std::move(plain));
  EXPECT_EQ(take(0, "https|h:80"), nullptr);
  EXPECT_TRUE(takes(0, "http|h:80", raw));
}

TEST_F(IdlePoolTest, TheCallersLoopComesFirstThenAConnectionOfAnotherLoopMovesOver) {
  auto [onZero, farZero] = open(0);
  auto [onOne, farOne] = open(1);
  OriginConn* zero = onZero.get();
  OriginConn* one = onOne.get();
  put(0, std::move(onZero));
  put(1, std::move(onOne));  // the most recent, but of the other loop
  EXPECT_TRUE(takes(0, "k", zero));

  // Only the connection of loop 1 is left: the very same connection now lives on loop 0.
  auto moved = take(0);
  ASSERT_EQ(moved.get(), one);
  EXPECT_EQ(moved->loop(), loopId(0));
  auto wrote = io_.wait(io_.startOn(0, [](OriginPtr c) -> asio::awaitable<bool> {
    auto st = co_await c->write("ping");
    c->close();
    co_return st.ok();
  }(std::move(moved))));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(farOne.readExact(4, 2s), "ping");
}

// Sends a request over `c` on its loop and reads the answer's head; its status, or 0.
asio::awaitable<int> exchangeOn(OriginConn* c) {
  auto st = co_await c->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  if (!st.ok()) co_return 0;
  auto head = co_await c->readResponseHead("GET");
  co_return head.ok() ? head->status : 0;
}

TEST_F(IdlePoolTest, AConnectionTakenOnItsOwnLoopOutlivesTheWatchItWasTakenWith) {
  // The idle watch is left to the taker's response: when the answer's bytes wake it, the
  // connection is no longer the pool's, and nothing of it is closed or logged.
  auto [conn, far] = open(0);
  OriginConn* raw = conn.get();
  put(0, std::move(conn));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    OriginPtr taken = take(0);
    ASSERT_EQ(taken.get(), raw);
    EXPECT_EQ(pool_->idleCount("k"), 0u);
    auto status = io_.startOn(0, exchangeOn(raw));
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(far.readExact(request.size(), 2s), request);
    ASSERT_TRUE(far.sendAll("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(io_.wait(std::move(status)), 204);
    put(0, std::move(taken));
    EXPECT_EQ(pool_->idleCount("k"), 1u);
  }
  EXPECT_FALSE(far.sawEnd(200ms));
  EXPECT_TRUE(takes(0, "k", raw));
}

// A maker that waits for the test before it dials, so that a returned connection can win.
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
    auto pool = IdlePool::create(kRoomy);
    auto gate =
        std::make_shared<asio::steady_timer>(io_.loop(0), asio::steady_timer::time_point::max());
    auto started = std::make_shared<std::atomic<bool>>(false);
    IdlePool::MakeConn make = GatedMaker{gate, started, target("k"), c.makerFails};
    auto waiting = io_.startOn(0, getConn(pool, "k", make));
    // The request waits, with its own dial under way, before a connection comes back.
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

// The bound over all keys: the pool keeps the most recently returned connections, whatever their
// keys and loops, and closes the rest.
TEST_F(IdlePoolTest, BeyondTheBoundTheLeastRecentlyReturnedOfAnyKeyIsClosed) {
  pool_ = IdlePool::create(3);
  auto [a, farA] = open(0, "http|a:80");
  auto [b, farB] = open(1, "http|b:80");
  auto [c, farC] = open(0, "http|c:80");
  auto [d, farD] = open(1, "http|d:80");
  OriginConn* rawA = a.get();
  OriginConn* rawC = c.get();
  OriginConn* rawD = d.get();
  put(0, std::move(a));
  put(1, std::move(b));
  put(0, std::move(c));
  // Taken and returned again, `a` is now the most recent: `b` is the oldest.
  OriginPtr again = take(0, "http|a:80");
  ASSERT_EQ(again.get(), rawA);
  put(0, std::move(again));
  put(1, std::move(d));
  EXPECT_TRUE(farB.sawEnd(2s)) << "the least recently returned is closed";
  EXPECT_EQ(pool_->idleTotal(), 3u);
  EXPECT_EQ(pool_->idleCount("http|b:80"), 0u);
  EXPECT_EQ(take(1, "http|b:80"), nullptr);
  for (RawSocket* kept : {&farA, &farC, &farD}) EXPECT_FALSE(kept->sawEnd(100ms));
  EXPECT_TRUE(takes(0, "http|c:80", rawC));
  EXPECT_TRUE(takes(1, "http|d:80", rawD));
  EXPECT_TRUE(takes(0, "http|a:80", rawA));
}

// Keys are compared as they are: spellings that differ in letter case or a final dot are keys of
// their own, and the bound counts them all.
TEST_F(IdlePoolTest, ABoundOfNHoldsOverManyKeys) {
  constexpr std::size_t kBound = 5;
  pool_ = IdlePool::create(kBound);
  // Letter case chosen by the bits of i, with and without a final dot.
  std::vector<std::string> keys;
  for (unsigned i = 0; i < 12; ++i) {
    std::string host = "abcd.test";
    for (unsigned bit = 0; bit < 4; ++bit) {
      if (i & (1u << bit)) host[bit] = static_cast<char>(host[bit] - 'a' + 'A');
    }
    keys.push_back("http|" + host + ":80");
    keys.push_back("http|" + host + ".:80");
  }
  std::vector<OriginConn*> conns;
  std::vector<RawSocket> originEnd;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [c, f] = open(i % 2, keys[i]);
    conns.push_back(c.get());
    put(i % 2, std::move(c));
    originEnd.push_back(std::move(f));
    EXPECT_EQ(pool_->idleTotal(), std::min(i + 1, kBound)) << "after " << keys[i];
  }
  // Every connection but the last kBound was closed, each with a reset.
  for (std::size_t i = 0; i + kBound < keys.size(); ++i) {
    EXPECT_TRUE(originEnd[i].sawEnd(2s)) << keys[i];
  }
  for (std::size_t i = keys.size() - kBound; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_FALSE(originEnd[i].sawEnd(50ms));
    EXPECT_EQ(pool_->idleCount(keys[i]), 1u);
    EXPECT_TRUE(takes(i % 2, keys[i], conns[i]));
  }
  EXPECT_EQ(pool_->idleTotal(), 0u);
}

// A connection pushed out by a return on another loop is closed by its own loop: while that loop
// is busy, it stays open.
TEST_F(IdlePoolTest, AnEvictedConnectionIsClosedOnItsOwnLoop) {
  pool_ = IdlePool::create(1);
  auto [older, farOlder] = open(1, "http|older:80");
  auto [newer, farNewer] = open(0, "http|newer:80");
  OriginConn* rawNewer = newer.get();
  put(1, std::move(older));

  std::promise<void> release;
  std::promise<void> busy;
  asio::post(io_.loop(1), [&busy, done = release.get_future().share()] {
    busy.set_value();
    done.wait();
  });
  busy.get_future().wait();
  put(0, std::move(newer));  // returns at once: nothing waits for loop 1
  EXPECT_EQ(pool_->idleTotal(), 1u);
  EXPECT_EQ(pool_->idleCount("http|older:80"), 0u);
  EXPECT_FALSE(farOlder.sawEnd(200ms)) << "closed by another loop than its own";
  release.set_value();
  EXPECT_TRUE(farOlder.sawEnd(2s));
  EXPECT_FALSE(farNewer.sawEnd(50ms));
  EXPECT_TRUE(takes(0, "http|newer:80", rawNewer));
}

// Keys whose connections come and go by the hundred: keys without a connection are kept only up
// to their bound, and the connections that stay idle meanwhile are still found, evicted in order
// and closed.
TEST_F(IdlePoolTest, ManyKeysComingAndGoingLeaveTheIndexBoundedAndRight) {
  constexpr std::size_t kBound = 3;
  pool_ = IdlePool::create(kBound);
  auto [first, farFirst] = open(0, "http|first:80");
  auto [second, farSecond] = open(1, "http|second:80");
  OriginConn* rawSecond = second.get();
  put(0, std::move(first));
  put(1, std::move(second));
  constexpr std::size_t kPassing = IdlePool::kKeptEmptyStacks * 2 + 50;
  std::size_t mostHeld = 0;
  for (std::size_t i = 0; i < kPassing; ++i) {
    const std::string key = "http|passing" + std::to_string(i) + ":80";
    auto [c, far] = open(i % 2, key);
    OriginConn* raw = c.get();
    put(i % 2, std::move(c));
    ASSERT_TRUE(takes(i % 2, key, raw)) << key;
    mostHeld = std::max(mostHeld, pool_->keysHeld());
  }
  EXPECT_EQ(pool_->idleTotal(), 2u);
  EXPECT_LE(mostHeld, IdlePool::kKeptEmptyStacks + 2 + 1);
  EXPECT_GT(mostHeld, 2u) << "keys without a connection are kept for a while";

  // Two more: the first of the early ones is now the least recent and goes, the second stays.
  auto [third, farThird] = open(0, "http|third:80");
  auto [fourth, farFourth] = open(1, "http|fourth:80");
  OriginConn* rawThird = third.get();
  OriginConn* rawFourth = fourth.get();
  put(0, std::move(third));
  put(1, std::move(fourth));
  EXPECT_TRUE(farFirst.sawEnd(2s));
  EXPECT_EQ(pool_->idleTotal(), kBound);
  EXPECT_EQ(pool_->idleCount("http|first:80"), 0u);
  EXPECT_FALSE(farSecond.sawEnd(50ms));
  EXPECT_TRUE(takes(1, "http|second:80", rawSecond));
  EXPECT_TRUE(takes(0, "http|third:80", rawThird));
  EXPECT_TRUE(takes(1, "http|fourth:80", rawFourth));
  EXPECT_EQ(pool_->idleTotal(), 0u);
}

TEST(IdlePoolBound, HalfTheDescriptorLimitAndAtLeastOne) {
  struct Case {
    std::uint64_t openFiles;
    std::size_t bound;
  };
  const Case kCases[] = {{4096, 2048}, {1, 1}, {0, 1}};
  for (const auto& c : kCases) {
    EXPECT_EQ(IdlePool::boundFor(c.openFiles), c.bound) << c.openFiles << " descriptors";
  }
}

}  // namespace
