#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "idle_pool_fixture.hpp"

namespace pooltest {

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

TEST_F(IdlePoolTest, EachLoopTakesItsOwnConnectionFirst) {
  auto idle = onePerLoop();  // loop 1's the most recent, but of the other loop
  EXPECT_TRUE(takes(0, "k", idle.zero));
  EXPECT_TRUE(takes(1, "k", idle.one));
  EXPECT_EQ(pool_->idleTotal(), 0u);
}

// Sends a request over `c` on its loop and reads the answer's head; its status, or 0.
static asio::awaitable<int> exchangeOn(OriginConn* c) {
  auto st = co_await c->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  if (!st.ok()) co_return 0;
  auto head = co_await c->readResponseHead("GET");
  co_return head.ok() ? head->status : 0;
}

TEST_F(IdlePoolTest, AConnectionTakenOnItsOwnLoopOutlivesTheWatchItWasTakenWith) {
  // The idle watch is left to the taker's response: when the answer's bytes wake it, the
  // connection is no longer the pool's, and nothing of it is closed or logged.
  auto [conn, originEnd] = open(0);
  OriginConn* raw = conn.get();
  put(0, std::move(conn));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    OriginPtr taken = take(0);
    ASSERT_EQ(taken.get(), raw);
    EXPECT_EQ(pool_->idleCount("k"), 0u);
    auto status = io_.startOn(0, exchangeOn(raw));
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(originEnd.readExact(request.size(), 2s), request);
    ASSERT_TRUE(originEnd.sendAll("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(io_.wait(std::move(status)), 204);
    put(0, std::move(taken));
    EXPECT_EQ(pool_->idleCount("k"), 1u);
  }
  EXPECT_FALSE(originEnd.sawEnd(200ms));
  EXPECT_TRUE(takes(0, "k", raw));
}

TEST_F(IdlePoolTest, AReturnedConnectionWinsOverTheWaitersOwnDial) {
  const RaceCase kCases[] = {
      {"returned on the waiter's loop, the late new one is pooled", 0, false},
      {"the failure of a new one that lost is dropped", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    returnedConnectionWins(c);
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
    auto [c, peerEnd] = open(i % 2, key);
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

}  // namespace pooltest
