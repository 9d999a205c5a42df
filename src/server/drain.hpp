#pragma once

// A clean stop: the listening sockets close (a new connection is refused), connections that wait
// for a next request close, connections busy with a request close once it is answered, and tunnels
// run until they end or the time allowed runs out.

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "net/asio.hpp"

namespace server {

class ClientConn;
class Drain;

/// The line written when a stop signal starts the drain.
inline constexpr std::string_view kDrainStartLine =
    "Stopping: new connections refused, open ones have up to %s to finish";

/// The client connections served on one event loop and the listening sockets that loop accepts
/// on, as a drain sees them. Used only on that loop, so it needs no lock.
class ConnSet {
 public:
  /// A served connection that no longer has a place of its own (it was taken over and runs on
  /// alone): counted until destroyed, never closed by a drain. Destroyed on the set's loop.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(ConnSet* set);
    ~Hold();
    Hold(Hold&& other) noexcept : set_(std::exchange(other.set_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ConnSet* set_ = nullptr;
  };

  /// One served connection's place in its set, kept on the frame of the coroutine that serves
  /// it; with a null set it only answers that the connection may wait.
  class Member {
   public:
    Member(ConnSet* set, ClientConn& conn);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    /// Marks the connection as waiting for the first byte of a next request; false, marking
    /// nothing, once the drain started: the connection is then to close instead.
    bool waitForRequest();
    /// Marks the connection as busy with a request (its first byte arrived).
    void requestBegins() { waiting_ = false; }
    /// Keeps the connection counted as served after this place is gone, for as long as the
    /// returned hold lives (a taken-over connection that runs on alone; a drain waits for it).
    Hold hold();

   private:
    friend class ConnSet;
    ConnSet* set_;
    ClientConn& conn_;
    bool waiting_ = false;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
  };

  ConnSet(Drain& drain, asio::any_io_executor ex) : drain_(drain), ex_(std::move(ex)) {}
  ConnSet(const ConnSet&) = delete;
  ConnSet& operator=(const ConnSet&) = delete;

  /// The loop the set belongs to.
  const asio::any_io_executor& executor() const { return ex_; }
  /// True once the drain reached this loop.
  bool draining() const { return draining_; }
  /// Connections served now.
  std::size_t size() const { return size_; }

 private:
  friend class Drain;
  // Closes the listening sockets and the waiting connections; on this set's loop.
  void stop();
  void reportEmpty();
  void left();

  Drain& drain_;
  asio::any_io_executor ex_;
  std::vector<net::tcp::acceptor*> acceptors_;
  Member* first_ = nullptr;
  std::size_t size_ = 0;
  bool draining_ = false;
  bool reported_ = false;
};

/// The drain of a whole server over all its event loops.
class Drain {
 public:
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  /// The set of the connections accepted on `acceptor`'s loop (one set per loop); the drain
  /// closes `acceptor` on that loop, so it must outlive the drain or be closed by then. Call
  /// before the drain starts, from any thread.
  ConnSet& watch(net::tcp::acceptor& acceptor);

  /// Starts the drain on every loop and waits, on the caller's loop, until no connection is left
  /// or `limit` has passed; true when none is left. Runs once.
  asio::awaitable<bool> run(std::chrono::milliseconds limit);

  /// True once run() started: the listening sockets are closing or closed on purpose.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  friend class ConnSet;
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // A set has no connection left after the drain reached it; from that set's loop.
  void setEmpty();

  std::mutex mu_;  // guards sets_, left_ and done_
  std::vector<std::unique_ptr<ConnSet>> sets_;
  std::size_t left_ = 0;
  std::shared_ptr<Done> done_;
  std::atomic<bool> stopping_{false};
};

/// From the first SIGTERM or SIGINT on, drains `drain` for at most `limit`, calls `beforeEnd`
/// (if set; it may block, as the loops have nothing left to do), then ends the process by that
/// signal with its default action, so that it ends as it would without a drain; a second such
/// signal cuts the drain short. Installs the signal handling before it returns; the drain runs on
/// `ex`. `drain` must live until the process ends.
void drainOnStopSignal(Drain& drain, const asio::any_io_executor& ex,
                       std::chrono::milliseconds limit, std::function<void()> beforeEnd = {});

}  // namespace server
