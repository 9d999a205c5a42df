#pragma once

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace proxy {

/// What the pool needs of a connection. Implementations are safe to query and close from any
/// thread; close() is idempotent.
class PooledConn {
 public:
  virtual ~PooledConn() = default;
  /// The connection key: only connections of one key are interchangeable.
  virtual const std::string& key() const = 0;
  /// True once a read or write on the connection failed or it was closed.
  virtual bool broken() const = 0;
  /// Closes the connection.
  virtual void close() = 0;
};

using PooledPtr = std::shared_ptr<PooledConn>;

/// Idle origin connections by key, most recently returned first, and the requests waiting for a
/// connection of a key. One lock guards both; nothing is closed, sent or awaited under it. The pool
/// does not own idle connections: each one keeps itself alive while it watches its stream (and so
/// goes with the I/O context that runs it); the pool only finds it again.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  /// Most connections kept idle per key; a connection returned beyond that is closed.
  static constexpr std::size_t kMaxIdlePerKey = 2;

  /// Makes a new connection on the executor it runs on (a fresh strand), started and ready.
  using MakeConn = std::function<asio::awaitable<util::Result<PooledPtr>>()>;

  static std::shared_ptr<IdlePool> create() { return std::shared_ptr<IdlePool>(new IdlePool()); }

  /// Gets a connection for `key`: the top idle one if any; otherwise starts `make` on a new strand
  /// of `makeOn`'s event loop and takes whichever comes first, that new connection or one that
  /// another request returns. A new
  /// connection that loses is put into the pool once made; its failure is then dropped. Fails
  /// only with the error of a new connection that won.
  asio::awaitable<util::Result<PooledPtr>> get(std::string key, MakeConn make,
                                               asio::any_io_executor makeOn);

  /// Takes the most recently returned idle connection of `key` that is not broken, or null.
  PooledPtr take(const std::string& key);

  /// Returns a connection: closed when broken; handed to a waiting request of its key if there is
  /// one; otherwise kept on top of its key's stack, or closed when that already holds
  /// kMaxIdlePerKey.
  void put(PooledPtr conn);

  /// Takes `conn` out of the idle stacks (it broke while idle); no effect when it is not there.
  void remove(const PooledConn* conn);

  /// Closes every idle connection and forgets them.
  void closeAll();

  /// Number of idle connections of `key`.
  std::size_t idleCount(const std::string& key) const;

 private:
  // A request waiting for a connection of its key. Whoever sets `claimed` first (a returning
  // connection or the request's own new one) is the one that sends on the channel.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    std::atomic<bool> claimed{false};
    asio::experimental::concurrent_channel<void(asio::error_code, PooledPtr, util::Error)> channel;
  };

  IdlePool() = default;

  // Takes an idle connection, or queues `w` for the next one returned, in one step.
  PooledPtr takeOrWait(const std::string& key, std::shared_ptr<Waiter> w);
  PooledPtr takeLocked(const std::string& key);
  void removeWaiter(const std::string& key, const Waiter* w);
  static asio::awaitable<void> makeAndOffer(std::shared_ptr<IdlePool> pool, MakeConn make,
                                            std::shared_ptr<Waiter> waiter);

  mutable std::mutex mu_;
  // Drops entries whose connection is gone; returns the live ones left.
  static std::size_t prune(std::vector<std::weak_ptr<PooledConn>>& stack);

  std::unordered_map<std::string, std::vector<std::weak_ptr<PooledConn>>> idle_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> waiting_;
};

}  // namespace proxy
