#include "proxy/idle_pool.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <string>

#include "support/io_threads.hpp"

namespace {

using namespace std::chrono_literals;
using proxy::IdlePool;
using proxy::PooledPtr;

class FakeConn : public proxy::PooledConn {
 public:
  FakeConn(std::string key, std::string name) : key_(std::move(key)), name_(std::move(name)) {}
  const std::string& key() const override { return key_; }
  bool broken() const override { return broken_ || closed_; }
  void close() override { closed_ = true; }
  const std::string& name() const { return name_; }
  std::atomic<bool> broken_{false};
  std::atomic<bool> closed_{false};

 private:
  std::string key_;
  std::string name_;
};

std::shared_ptr<FakeConn> conn(const std::string& key, const std::string& name) {
  return std::make_shared<FakeConn>(key, name);
}

std::string nameOf(const PooledPtr& p) {
  return p ? static_cast<FakeConn*>(p.get())->name() : std::string("(none)");
}

TEST(IdlePool, KeepsTwoPerKeyMostRecentFirstAndClosesTheThird) {
  auto pool = IdlePool::create();
  auto a = conn("k", "a"), b = conn("k", "b"), c = conn("k", "c");
  pool->put(a);
  pool->put(b);
  pool->put(c);
  EXPECT_TRUE(c->closed_);
  EXPECT_FALSE(a->closed_ || b->closed_);
  EXPECT_EQ(pool->idleCount("k"), 2u);
  EXPECT_EQ(nameOf(pool->take("k")), "b");
  EXPECT_EQ(nameOf(pool->take("k")), "a");
  EXPECT_EQ(nameOf(pool->take("k")), "(none)");
}

TEST(IdlePool, KeysNeverShareConnections) {
  auto pool = IdlePool::create();
  auto plain = conn("http|h:80", "plain");
  pool->put(plain);
  EXPECT_EQ(nameOf(pool->take("https|h:80")), "(none)");
  EXPECT_EQ(nameOf(pool->take("http|h:80")), "plain");
}

TEST(IdlePool, BrokenConnectionsAreNeitherKeptNorHandedOut) {
  auto pool = IdlePool::create();
  auto dead = conn("k", "dead");
  dead->broken_ = true;
  pool->put(dead);
  EXPECT_TRUE(dead->closed_);
  EXPECT_EQ(pool->idleCount("k"), 0u);

  auto older = conn("k", "older"), later = conn("k", "later");
  pool->put(older);
  pool->put(later);
  later->broken_ = true;  // broke while idle
  EXPECT_EQ(nameOf(pool->take("k")), "older");
  EXPECT_EQ(pool->idleCount("k"), 0u);
}

TEST(IdlePool, DoesNotKeepAConnectionAlive) {
  auto pool = IdlePool::create();
  auto a = conn("k", "a");
  std::weak_ptr<FakeConn> watch = a;
  pool->put(a);
  a.reset();  // its owner (the connection's own reader) ended
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(nameOf(pool->take("k")), "(none)");
  auto b = conn("k", "b"), c = conn("k", "c");
  pool->put(b);
  pool->put(c);
  EXPECT_FALSE(c->closed_) << "a gone connection still took a place";
}

TEST(IdlePool, RemoveAndCloseAllEmptyTheStacks) {
  auto pool = IdlePool::create();
  auto a = conn("k", "a"), b = conn("k", "b"), other = conn("j", "other");
  pool->put(a);
  pool->put(b);
  pool->put(other);
  pool->remove(a.get());
  EXPECT_EQ(pool->idleCount("k"), 1u);
  EXPECT_FALSE(a->closed_);  // removing is not closing
  pool->closeAll();
  EXPECT_TRUE(b->closed_);
  EXPECT_TRUE(other->closed_);
  EXPECT_EQ(pool->idleCount("k") + pool->idleCount("j"), 0u);
}

// A maker the test drives: each call waits until the test lets it finish with a connection or an
// error.
struct Maker {
  using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, PooledPtr)>;
  explicit Maker(asio::io_context& ctx) : outcome(std::make_shared<Outcome>(ctx, 8)) {}
  std::shared_ptr<Outcome> outcome;  // a null connection makes the call fail
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  static asio::awaitable<util::Result<PooledPtr>> make(std::shared_ptr<Outcome> outcome,
                                                       std::shared_ptr<std::atomic<int>> calls) {
    ++*calls;
    auto [ec, c] = co_await outcome->async_receive(net::use_nothrow);
    if (ec || !c) co_return util::Error{"dial tcp: connection refused"};
    co_return c;
  }
  IdlePool::MakeConn fn() const {
    return [o = outcome, n = calls] { return make(o, n); };
  }
};

asio::awaitable<util::Result<PooledPtr>> get(std::shared_ptr<IdlePool> pool, std::string key,
                                             IdlePool::MakeConn make,
                                             asio::any_io_executor makeOn) {
  co_return co_await pool->get(std::move(key), std::move(make), std::move(makeOn));
}

class IdlePoolGet : public ::testing::Test {
 protected:
  std::future<util::Result<PooledPtr>> startGet(const std::string& key) {
    return io_.start(get(pool_, key, maker_.fn(), io_.strand()));
  }
  // Waits until `n` makers have started (they run on other threads).
  void waitForCalls(int n) {
    for (int i = 0; i < 500 && *maker_.calls < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(*maker_.calls, n);
  }
  testsupport::IoThreads io_;
  std::shared_ptr<IdlePool> pool_ = IdlePool::create();
  Maker maker_{io_.context()};
};

TEST_F(IdlePoolGet, AnIdleConnectionIsUsedWithoutMakingOne) {
  auto idle = conn("k", "idle");
  pool_->put(idle);
  auto got = io_.wait(startGet("k"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(nameOf(got.value()), "idle");
  EXPECT_EQ(*maker_.calls, 0);
}

TEST_F(IdlePoolGet, WithoutIdleConnectionsTheNewOneOrItsErrorIsTheResult) {
  auto first = startGet("k");
  waitForCalls(1);
  auto made = conn("k", "new");
  maker_.outcome->try_send(asio::error_code{}, made);
  auto got = io_.wait(std::move(first));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(nameOf(got.value()), "new");

  auto second = startGet("k");
  waitForCalls(2);
  maker_.outcome->try_send(asio::error_code{}, PooledPtr{});
  auto failed = io_.wait(std::move(second));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "dial tcp: connection refused");
}

TEST_F(IdlePoolGet, AReturnedConnectionWinsAndTheLateNewOneIsPooled) {
  auto waiting = startGet("k");
  waitForCalls(1);
  auto returned = conn("k", "returned");
  pool_->put(returned);
  auto got = io_.wait(std::move(waiting));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(nameOf(got.value()), "returned");
  EXPECT_EQ(pool_->idleCount("k"), 0u);

  auto late = conn("k", "late");
  maker_.outcome->try_send(asio::error_code{}, late);
  for (int i = 0; i < 500 && pool_->idleCount("k") == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(nameOf(pool_->take("k")), "late");
  EXPECT_FALSE(late->closed_);
}

TEST_F(IdlePoolGet, TheFailureOfANewConnectionThatLostIsDropped) {
  auto waiting = startGet("k");
  waitForCalls(1);
  auto returned = conn("k", "returned");
  pool_->put(returned);
  auto got = io_.wait(std::move(waiting));
  ASSERT_TRUE(got.ok());
  maker_.outcome->try_send(asio::error_code{}, PooledPtr{});
  // The failure reaches nobody: a later request still gets its own connection.
  auto next = startGet("k");
  waitForCalls(2);
  auto next2 = conn("k", "next");
  maker_.outcome->try_send(asio::error_code{}, next2);
  auto again = io_.wait(std::move(next));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(nameOf(again.value()), "next");
}

TEST_F(IdlePoolGet, OneReturnedConnectionGoesToTheFirstWaiterOnly) {
  auto first = startGet("k");
  waitForCalls(1);
  auto second = startGet("k");
  waitForCalls(2);
  auto returned = conn("k", "returned");
  pool_->put(returned);
  auto got = io_.wait(std::move(first));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(nameOf(got.value()), "returned");
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // The two makers finish: the second waiter takes one, the other is pooled.
  auto m1 = conn("k", "m1"), m2 = conn("k", "m2");
  maker_.outcome->try_send(asio::error_code{}, m1);
  maker_.outcome->try_send(asio::error_code{}, m2);
  auto got2 = io_.wait(std::move(second));
  ASSERT_TRUE(got2.ok());
  for (int i = 0; i < 500 && pool_->idleCount("k") == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool_->idleCount("k"), 1u);
}

}  // namespace
