#include "proxy/idle_pool.hpp"

#include <algorithm>
#include <limits>

namespace proxy {
namespace {

constexpr std::string_view kNoConnection = "waiting for an origin connection: ";

}  // namespace

std::size_t IdlePool::boundFor(std::uint64_t openFiles) {
  const std::uint64_t half = std::max<std::uint64_t>(openFiles / 2, 1);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(half, std::numeric_limits<std::size_t>::max()));
}

asio::awaitable<util::Result<OriginPtr>> IdlePool::get(std::string key, MakeConn make,
                                                       bool closeIfAbandoned) {
  auto ex = co_await asio::this_coro::executor;
  // The common case first, before anything is set up for waiting.
  if (OriginPtr idle = take(key, ex)) co_return idle;
  auto waiter = std::make_shared<Waiter>(ex);
  OriginPtr found;
  bool foreign = false;
  {
    std::lock_guard lock(mu_);
    found = takeLocked(key, waiter->loop, foreign);
    if (!found) waiting_[key].push_back(waiter);
  }
  if (found) {
    if (OriginPtr here = moveHere(std::move(found), foreign, ex)) co_return here;
    std::lock_guard lock(mu_);
    waiting_[key].push_back(waiter);
  }
  asio::co_spawn(ex,
                 makeAndOffer(shared_from_this(), key, std::move(make), waiter, closeIfAbandoned),
                 net::logEscaped("origin connection maker"));
  // A request abandoned while it waits (its client went away) leaves the queue, and a connection
  // handed to it afterwards goes back to the pool.
  struct Leave {
    IdlePool& pool;
    const std::string& key;
    Waiter& w;
    bool served = false;
    ~Leave() {
      if (!served) w.gone.cancel();
      pool.removeWaiter(key, &w);
      w.abandoned = true;
      if (w.result && w.result->ok()) pool.put(std::move(w.result->value()));
    }
  } leave{*this, key, *waiter};
  while (!waiter->result) {
    // (A statement of its own: GCC 12 miscompiles a co_await inside a condition.)
    auto [ec] = co_await waiter->wake.async_wait(net::use_nothrow);
    (void)ec;
  }
  auto result = std::move(*waiter->result);
  waiter->result.reset();  // taken: nothing for the guard to give back
  leave.served = true;
  co_return result;
}

asio::awaitable<void> IdlePool::makeAndOffer(std::shared_ptr<IdlePool> pool, std::string key,
                                             MakeConn make, std::shared_ptr<Waiter> waiter,
                                             bool closeIfAbandoned) {
  // One turn of the loop first: answers that ended in the same turn return their connections,
  // which may serve the request before anything is dialled.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  {
    // A connection returned before this one got under way has served the request already; with
    // the key's idle stack full, a connection made now would only be closed again.
    std::lock_guard lock(pool->mu_);
    auto it = pool->idle_.find(key);
    if (waiter->claimed && it != pool->idle_.end() && it->second.size() >= kMaxIdlePerKey) {
      co_return;
    }
  }
  util::Result<OriginPtr> made = util::Error{""};
  if (closeIfAbandoned) {
    using asio::experimental::awaitable_operators::operator||;
    // The loser is cancelled: a request that goes away takes its half-made connection along.
    auto raced = co_await (make() || waiter->gone.async_wait(net::use_nothrow));
    if (raced.index() == 1) co_return;
    made = std::move(std::get<0>(raced));
  } else {
    made = co_await make();
  }
  bool mine = false;
  {
    std::lock_guard lock(pool->mu_);
    mine = !waiter->claimed;
    waiter->claimed = true;
  }
  if (mine) {
    deliver(waiter, std::move(made));
  } else if (made.ok()) {
    // A returned connection served the request first; this one waits for the next.
    pool->put(std::move(made.value()));
  }
}

void IdlePool::deliver(std::shared_ptr<Waiter> w, util::Result<OriginPtr> r) {
  asio::dispatch(w->ex, [w, r = std::move(r)]() mutable {
    if (w->abandoned) {
      if (r.ok() && r.value()) r.value()->close();
      return;
    }
    w->result.emplace(std::move(r));
    w->wake.cancel();
  });
}

OriginPtr IdlePool::take(const std::string& key, const asio::any_io_executor& ex) {
  OriginPtr found;
  bool foreign = false;
  {
    std::lock_guard lock(mu_);
    found = takeLocked(key, loopOf(ex), foreign);
  }
  if (!found) return nullptr;
  return moveHere(std::move(found), foreign, ex);
}

OriginPtr IdlePool::takeLocked(const std::string& key, const void* loop, bool& foreign) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& stack = it->second;
  OriginPtr found;
  // The most recent of the caller's loop, else the most recent one of another loop.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (auto e = stack.rbegin(); e != stack.rend(); ++e) {
      if (pass == 0 && (*e)->loop != loop) continue;
      OriginPtr c = (*e)->conn.lock();
      if (!c || !c->claim()) continue;
      found = std::move(c);
      foreign = pass == 1;
      order_.erase(*e);
      stack.erase(std::next(e).base());
      break;
    }
  }
  dropExpiredLocked(stack);
  if (stack.empty()) idle_.erase(it);
  return found;
}

OriginPtr IdlePool::moveHere(OriginPtr conn, bool foreign, const asio::any_io_executor& ex) {
  if (!foreign) {
    conn->stopWatch();
    return conn;
  }
  // A TLS session stays on its loop; the round trip goes there for its exchange.
  if (!conn->movable()) return conn;
  OriginPtr here = OriginConn::adopt(ex, *conn);
  // The original descriptor is let go of on its own loop, which also ends its watch.
  asio::post(conn->executor(), [conn, moved = here != nullptr] {
    if (moved) {
      conn->letGo();
    } else {
      conn->close();
    }
  });
  return here;
}

void IdlePool::put(OriginPtr conn) {
  std::shared_ptr<Waiter> claimed;
  bool keep = false;
  std::vector<OriginPtr> evicted;
  {
    std::lock_guard lock(mu_);
    auto wit = waiting_.find(conn->key());
    if (wit != waiting_.end()) {
      auto& queue = wit->second;
      // A waiter of the connection's own loop first; one of another loop only if it can move.
      auto pick = std::find_if(queue.begin(), queue.end(), [&](const auto& w) {
        return !w->claimed && w->loop == conn->loop();
      });
      if (pick == queue.end() && conn->movable()) {
        pick = std::find_if(queue.begin(), queue.end(), [](const auto& w) { return !w->claimed; });
      }
      if (pick != queue.end()) {
        claimed = *pick;
        claimed->claimed = true;
        queue.erase(pick);
        if (queue.empty()) waiting_.erase(wit);
      }
    }
    if (!claimed) {
      auto& stack = idle_[conn->key()];
      dropExpiredLocked(stack);
      if (stack.size() < kMaxIdlePerKey) {
        // Idle from here on, so that another loop may claim it at once.
        conn->watchIdle(weak_from_this());
        stack.push_back(
            order_.insert(order_.end(), Entry{conn, conn->loop(), conn->movable(), conn->key()}));
        keep = true;
        // The one just kept is the most recent of all: the bound takes others first.
        evictLocked(evicted);
      }
    }
  }
  if (keep) {
    closeOnTheirLoops(std::move(evicted));
    return;
  }
  if (!claimed) {
    conn->close();
    return;
  }
  if (claimed->loop == conn->loop()) {
    deliver(claimed, std::move(conn));
    return;
  }
  OriginPtr moved = OriginConn::adopt(claimed->ex, *conn);
  if (moved) {
    conn->letGo();
    deliver(claimed, std::move(moved));
  } else {
    conn->close();
    deliver(claimed, util::Error{std::string(kNoConnection) + "cannot duplicate the descriptor"});
  }
}

bool IdlePool::remove(OriginConn& conn) {
  std::lock_guard lock(mu_);
  if (!conn.claim()) return false;
  auto it = idle_.find(conn.key());
  if (it != idle_.end()) {
    auto& stack = it->second;
    for (auto e = stack.begin(); e != stack.end();) {
      auto p = (*e)->conn.lock();
      if (p && p.get() != &conn) {
        ++e;
        continue;
      }
      order_.erase(*e);
      e = stack.erase(e);
    }
    if (stack.empty()) idle_.erase(it);
  }
  return true;
}

void IdlePool::closeAll() {
  std::vector<OriginPtr> live;
  {
    std::lock_guard lock(mu_);
    for (auto& e : order_) {
      if (auto p = e.conn.lock(); p && p->claim()) live.push_back(std::move(p));
    }
    order_.clear();
    idle_.clear();
  }
  closeOnTheirLoops(std::move(live));
}

std::size_t IdlePool::idleCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return 0;
  std::size_t n = 0;
  for (const auto& e : it->second) n += e->conn.expired() ? 0 : 1;
  return n;
}

std::size_t IdlePool::idleTotal() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : order_) n += e.conn.expired() ? 0 : 1;
  return n;
}

void IdlePool::dropExpiredLocked(Stack& stack) {
  for (auto e = stack.begin(); e != stack.end();) {
    if (!(*e)->conn.expired()) {
      ++e;
      continue;
    }
    order_.erase(*e);
    e = stack.erase(e);
  }
}

void IdlePool::evictLocked(std::vector<OriginPtr>& out) {
  while (order_.size() > maxIdle_) {
    const Order::iterator oldest = order_.begin();
    auto it = idle_.find(oldest->key);
    if (it != idle_.end()) {
      auto& stack = it->second;
      if (auto at = std::find(stack.begin(), stack.end(), oldest); at != stack.end()) {
        stack.erase(at);
      }
      if (stack.empty()) idle_.erase(it);
    }
    // Every connection in the index is idle: nothing claims one without taking it out under
    // this lock. One that is gone already only leaves its entry.
    if (OriginPtr c = oldest->conn.lock(); c && c->claim()) out.push_back(std::move(c));
    order_.erase(oldest);
  }
}

void IdlePool::closeOnTheirLoops(std::vector<OriginPtr> conns) {
  // Posted even to the caller's own loop: the caller may be in the middle of an exchange there.
  for (auto& c : conns) asio::post(c->executor(), [c] { c->close(); });
}

void IdlePool::removeWaiter(const std::string& key, const Waiter* w) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  auto& queue = it->second;
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; }),
              queue.end());
  if (queue.empty()) waiting_.erase(it);
}

}  // namespace proxy
