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

#include "net/asio.hpp"
#include "proxy/origin_conn.hpp"
#include "util/result.hpp"

namespace proxy {

/// Idle origin connections by key, most recently returned first, and the requests waiting for a
/// connection of a key; the one index shared by every event loop, under one lock (nothing is
/// closed, sent or awaited under it). It keeps at most 2 idle connections per key and at most
/// `maxIdle` over all keys together: beyond that, the least recently returned idle connection,
/// whatever its key and loop, is closed on its own loop. Keys are compared as they are. A request
/// takes an idle connection of its own loop when its key has one; a plain TCP connection of another
/// loop moves over (its descriptor is duplicated onto the caller's loop and let go of on its own);
/// a TLS one stays on its loop, and the request is carried out there.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  /// Most connections kept idle per key; a connection returned beyond that is closed.
  static constexpr std::size_t kMaxIdlePerKey = 2;

  /// Makes a new connection on the calling coroutine's loop.
  using MakeConn = std::function<asio::awaitable<util::Result<OriginPtr>>()>;

  /// A pool that keeps at most `maxIdle` idle connections over all keys (at least 1).
  static std::shared_ptr<IdlePool> create(std::size_t maxIdle) {
    return std::shared_ptr<IdlePool>(new IdlePool(maxIdle));
  }

  /// The bound over all keys for a process that may hold `openFiles` descriptors: half of them,
  /// so that idle connections alone can never take every descriptor; at least 1.
  static std::size_t boundFor(std::uint64_t openFiles);

  /// Gets a connection for `key` on the calling coroutine's loop: an idle one if any; otherwise
  /// starts `make` and takes whichever comes first, that new connection or one that another
  /// request returns. A new connection that loses is put into the pool once made; its failure is
  /// then dropped. One whose request was served before it got under way is not made at all while
  /// the key's idle stack is full (it would only be closed). Fails only with the error of a new
  /// connection that won. With `closeIfAbandoned`, a new connection still being made when the
  /// request is abandoned (its client went away) is given up at once instead of being pooled.
  asio::awaitable<util::Result<OriginPtr>> get(std::string key, MakeConn make,
                                               bool closeIfAbandoned = false);

  /// Takes an idle connection of `key` for a request on `ex`'s loop, or null. The result lives on
  /// that loop unless it is a TLS connection of another loop.
  OriginPtr take(const std::string& key, const asio::any_io_executor& ex);

  /// Returns a connection after a complete exchange, on its loop: handed to a waiting request of
  /// its key if there is one; otherwise kept on top of its key's stack and watched, or closed when
  /// that already holds kMaxIdlePerKey. Keeping it may close the least recently returned idle
  /// connection of any key (on that one's loop) to stay within the bound over all keys.
  void put(OriginPtr conn);

  /// Takes an idle `conn` out of the stacks for good (Idle -> Closed); false when it is no longer
  /// idle (a request has claimed it).
  bool remove(OriginConn& conn);

  /// Closes every idle connection and forgets them.
  void closeAll();

  /// Number of idle connections of `key`.
  std::size_t idleCount(const std::string& key) const;
  /// Number of idle connections over all keys.
  std::size_t idleTotal() const;
  /// The most idle connections kept over all keys.
  std::size_t maxIdle() const { return maxIdle_; }

 private:
  // A request waiting for a connection of its key, on its loop. Whoever claims it first (a
  // returning connection or the request's own new one) delivers on that loop.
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
  // The pool only finds an idle connection again: its watch keeps it alive, so it goes with the
  // event loop that runs it.
  struct Entry {
    std::weak_ptr<OriginConn> conn;
    const void* loop;
    bool movable;
    std::string key;
  };
  // Every idle connection in the order they were returned, the least recent first; each key's
  // stack points into it.
  using Order = std::list<Entry>;
  using Stack = std::vector<Order::iterator>;  // most recent last

  explicit IdlePool(std::size_t maxIdle) : maxIdle_(maxIdle > 0 ? maxIdle : 1) {}

  // Takes an idle connection (the most recent of `loop`, else the most recent movable one), or
  // queues `w` for the next one returned, in one step. Under the lock.
  OriginPtr takeLocked(const std::string& key, const void* loop, bool& foreign);
  OriginPtr moveHere(OriginPtr conn, bool foreign, const asio::any_io_executor& ex);
  void removeWaiter(const std::string& key, const Waiter* w);
  // Forgets the entries of `stack` whose connection is gone. Under the lock.
  void dropExpiredLocked(Stack& stack);
  // Takes the least recently returned idle connections out until at most maxIdle_ are left, and
  // claims them for `out`, which the caller closes on their loops. Under the lock.
  void evictLocked(std::vector<OriginPtr>& out);
  // Closes claimed connections, each on its own loop.
  static void closeOnTheirLoops(std::vector<OriginPtr> conns);
  static void deliver(std::shared_ptr<Waiter> w, util::Result<OriginPtr> r);
  static asio::awaitable<void> makeAndOffer(std::shared_ptr<IdlePool> pool, std::string key,
                                            MakeConn make, std::shared_ptr<Waiter> waiter,
                                            bool closeIfAbandoned);

  const std::size_t maxIdle_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Stack> idle_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> waiting_;
};

}  // namespace proxy
