#pragma once

#include <cstddef>
#include <deque>
#include <functional>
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
/// closed, sent or awaited under it). A request takes an idle connection of its own loop when its
/// key has one; a plain TCP connection of another loop moves over (its descriptor is duplicated
/// onto the caller's loop and let go of on its own); a TLS one stays on its loop, and the request
/// is carried out there.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  /// Most connections kept idle per key; a connection returned beyond that is closed.
  static constexpr std::size_t kMaxIdlePerKey = 2;

  /// Makes a new connection on the calling coroutine's loop.
  using MakeConn = std::function<asio::awaitable<util::Result<OriginPtr>>()>;

  static std::shared_ptr<IdlePool> create() { return std::shared_ptr<IdlePool>(new IdlePool()); }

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
  /// that already holds kMaxIdlePerKey.
  void put(OriginPtr conn);

  /// Takes an idle `conn` out of the stacks for good (Idle -> Closed); false when it is no longer
  /// idle (a request has claimed it).
  bool remove(OriginConn& conn);

  /// Closes every idle connection and forgets them.
  void closeAll();

  /// Number of idle connections of `key`.
  std::size_t idleCount(const std::string& key) const;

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
  };

  IdlePool() = default;

  // Takes an idle connection (the most recent of `loop`, else the most recent movable one), or
  // queues `w` for the next one returned, in one step. Under the lock.
  OriginPtr takeLocked(const std::string& key, const void* loop, bool& foreign);
  OriginPtr moveHere(OriginPtr conn, bool foreign, const asio::any_io_executor& ex);
  void removeWaiter(const std::string& key, const Waiter* w);
  static void deliver(std::shared_ptr<Waiter> w, util::Result<OriginPtr> r);
  static asio::awaitable<void> makeAndOffer(std::shared_ptr<IdlePool> pool, std::string key,
                                            MakeConn make, std::shared_ptr<Waiter> waiter,
                                            bool closeIfAbandoned);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Entry>> idle_;  // most recent last
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> waiting_;
};

}  // namespace proxy
