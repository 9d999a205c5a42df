#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "forward/origin_conn.hpp"
#include "net/asio.hpp"
#include "util/result.hpp"

namespace forward {

/// Idle origin connections by key, most recently returned first, and the requests waiting for a
/// connection of a key; the one index shared by every event loop, under one lock (nothing is
/// closed, sent or awaited under it). The pool owns every idle connection, and with it the watch
/// that each keeps on its loop for the origin's close or stray bytes. It keeps at most `perKey`
/// idle connections per key and at most `maxIdle` over all keys together: beyond that, the least
/// recently returned idle connection, whatever its key and loop, is closed on its own loop. Keys
/// are compared as they are. A request takes an idle connection of its own loop when its key has
/// one (its watch left to fire at the response, when the connection is no longer here); one of
/// another loop, TLS or not, is handed over: that loop ends its watch and gives its
/// descriptor, and the whole connection with it, to the request's loop, where the request then
/// uses it. No exchange ever runs on another loop than its request's.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  /// Connections kept idle per key unless told otherwise; a connection returned beyond that is
  /// closed.
  static constexpr std::size_t kDefaultIdlePerKey = 2;
  /// Keys without an idle connection that the index keeps, so that a key whose connection comes
  /// and goes allocates nothing: this many, or as many as there are idle connections, whichever is
  /// more; beyond that they go.
  static constexpr std::size_t kKeptEmptyStacks = 256;

  /// Makes a new connection on the calling coroutine's loop.
  using MakeConn = std::function<asio::awaitable<util::Result<OriginPtr>>()>;

  /// A pool that keeps at most `maxIdle` idle connections over all keys and `perKey` per key
  /// (each at least 1).
  static std::shared_ptr<IdlePool> create(std::size_t maxIdle,
                                          std::size_t perKey = kDefaultIdlePerKey) {
    return std::shared_ptr<IdlePool>(new IdlePool(maxIdle, perKey));
  }

  /// The bound over all keys for a process that may hold `openFiles` descriptors: half of them,
  /// so that idle connections alone can never take every descriptor; at least 1.
  static std::size_t boundFor(std::uint64_t openFiles);

  /// Closes what is still idle, each connection on its own loop.
  ~IdlePool();

  /// Takes an idle connection of `key` that lives on `loop`, if there is one; its watch stays (as
  /// with get). Nothing is waited for and nothing is made.
  OriginPtr takeIdle(const std::string& key, const void* loop);

  /// Gets a connection for `key` on the calling coroutine's loop: an idle one of this loop if
  /// any, else one of another loop handed over to this one; otherwise starts `make` and takes
  /// whichever comes first, that new connection or one that another request returns. A new
  /// connection that loses is put into the pool once made; its failure is then dropped. One whose
  /// request was served before it got under way is not made at all while the key's idle stack is
  /// full (it would only be closed). Fails with the error of a new connection that won, or with
  /// "waiting for an origin connection: REASON" when a hand-over failed. With
  /// `closeIfAbandoned`, a new connection still being made when the request is abandoned (its
  /// client went away) is given up at once instead of being pooled.
  asio::awaitable<util::Result<OriginPtr>> get(std::string key, MakeConn make,
                                               bool closeIfAbandoned = false);

  /// Returns a connection after a complete exchange, on its loop: handed to a waiting request of
  /// its key if there is one (of its own loop first); otherwise kept on top of its key's stack
  /// and watched, or closed when that already holds `perKey`. Keeping it may close the least
  /// recently returned idle connection of any key (on that one's loop) to stay within the bound
  /// over all keys.
  void put(OriginPtr conn);

  /// Closes every idle connection (each on its loop) and forgets them.
  void closeAll();

  /// Number of idle connections of `key`.
  std::size_t idleCount(const std::string& key) const;
  /// Number of idle connections over all keys.
  std::size_t idleTotal() const;
  /// Keys the index holds now, those without an idle connection included: at most
  /// kKeptEmptyStacks more than there are idle connections, or twice as many as those.
  std::size_t keysHeld() const;
  /// The most idle connections kept over all keys.
  std::size_t maxIdle() const { return maxIdle_; }
  /// The most idle connections kept per key.
  std::size_t perKey() const { return perKey_; }

 private:
  // A request waiting for a connection of its key, on its loop. Whoever claims it first (a
  // returning connection, a hand-over, or the request's own new one) delivers on that loop.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : ex(ex),
          loop(loopOf(ex)),
          wake(ex, asio::steady_timer::time_point::max()),
          gone(ex, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor ex;
    const void* loop;
    bool claimed = false;    // under the pool's lock
    bool abandoned = false;  // on the waiter's loop: the request no longer waits
    asio::steady_timer wake;
    asio::steady_timer gone;  // cancelled when the request is abandoned unserved
    std::optional<util::Result<OriginPtr>> result;  // on the waiter's loop
  };
  struct Entry;
  // Every idle connection in the order they were returned, the least recent first; each key's
  // stack points into it.
  using Order = std::list<Entry>;
  using Stack = std::vector<Order::iterator>;  // most recent last
  // An idle connection, owned here; `id` names it to its watch, which may fire after the
  // connection was taken. `stack` is its key's stack (kept while it holds a connection).
  struct Entry {
    OriginPtr conn;
    const void* loop;
    Stack* stack;
    std::uint64_t id;
  };
  // Nodes of Order kept for reuse, so that returning a connection allocates nothing.
  static constexpr std::size_t kSpareNodes = 256;

  IdlePool(std::size_t maxIdle, std::size_t perKey)
      : maxIdle_(maxIdle > 0 ? maxIdle : 1), perKey_(perKey > 0 ? perKey : 1) {}

  // Takes the most recent idle connection of `loop`, else the most recent one of another loop
  // (`foreign`), out of the index. Under the lock.
  OriginPtr takeLocked(const std::string& key, const void* loop, bool& foreign);
  // The stack of `key` when it still holds the entry `id` (at `at`); null otherwise. Under the
  // lock.
  Stack* findLocked(const std::string& key, std::uint64_t id, Stack::iterator& at);
  // Takes the connection at `at` of `stack` out of the index. Under the lock.
  OriginPtr takeOutLocked(Stack& stack, Stack::iterator at);
  // Drops empty stacks once more of them are kept than the bound allows. Under the lock.
  void sweepLocked();
  // Takes the least recently returned idle connections out until at most maxIdle_ are left, into
  // `out`, which the caller closes on their loops. Under the lock.
  void evictLocked(std::vector<OriginPtr>& out);
  void removeWaiter(const std::string& key, const Waiter* w);
  // Starts the watch of the idle connection `conn`, kept as `id`; on its loop, outside the lock.
  void watch(OriginConn& conn, std::uint64_t id);
  // The watch of the idle connection `id` saw the origin close it or send something, or was woken
  // by readiness that no longer holds (then it watches on). On the connection's loop.
  void watchFired(const std::string& key, std::uint64_t id);
  // Closes connections, each on its own loop.
  static void closeOnTheirLoops(std::vector<OriginPtr> conns);
  // On `conn`'s loop: ends its watch, moves it to the waiter's loop and delivers it there.
  static void handOver(OriginPtr conn, std::shared_ptr<Waiter> w);
  static void deliver(std::shared_ptr<Waiter> w, util::Result<OriginPtr> r);
  static asio::awaitable<void> makeAndOffer(std::shared_ptr<IdlePool> pool, std::string key,
                                            MakeConn make, std::shared_ptr<Waiter> waiter,
                                            bool closeIfAbandoned);

  const std::size_t maxIdle_;
  const std::size_t perKey_;
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 0;
  Order order_;
  Order spare_;
  std::unordered_map<std::string, Stack> idle_;
  std::size_t emptyStacks_ = 0;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> waiting_;
};

}  // namespace forward
