#include "forward/idle_pool.hpp"

#include <algorithm>
#include <limits>

#include "metrics/counters.hpp"

namespace forward {
namespace {

constexpr std::string_view kNoConnection = "waiting for an origin connection: ";

}  // namespace

std::size_t IdlePool::boundFor(std::uint64_t openFiles) {
  const std::uint64_t half = std::max<std::uint64_t>(openFiles / 2, 1);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(half, std::numeric_limits<std::size_t>::max()));
}

IdlePool::~IdlePool() { closeAll(); }

asio::awaitable<util::Result<OriginPtr>> IdlePool::get(std::string key, MakeConn make,
                                                       bool closeIfAbandoned) {
  auto ex = co_await asio::this_coro::executor;
  const void* here = loopOf(ex);
  OriginPtr found;
  bool foreign = false;
  // The common case first, before anything is set up for waiting.
  {
    std::lock_guard lock(mu_);
    found = takeLocked(key, here, foreign);
  }
  std::shared_ptr<Waiter> waiter;
  if (!found) {
    waiter = std::make_shared<Waiter>(ex);
    std::lock_guard lock(mu_);
    found = takeLocked(key, here, foreign);
    if (!found) waiting_[key].push_back(waiter);
  }
  if (found && !foreign) {
    metrics::count(metrics::Event::OriginReused);
    // Its watch stays: the response's read waits behind it, and when it fires the connection is
    // no longer in the index.
    co_return std::move(found);
  }
  if (!waiter) waiter = std::make_shared<Waiter>(ex);
  if (found) {
    // Not queued: nothing else may serve it, and no connection is made for it.
    waiter->claimed = true;
    auto from = found->executor();
    asio::post(from, [conn = std::move(found), waiter]() mutable {
      handOver(std::move(conn), std::move(waiter));
    });
  } else {
    asio::co_spawn(ex,
                   makeAndOffer(shared_from_this(), key, std::move(make), waiter, closeIfAbandoned),
                   net::logEscaped("origin connection maker"));
  }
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
    if (waiter->claimed && it != pool->idle_.end() && it->second.size() >= pool->perKey_) {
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
  if (made.ok()) metrics::count(metrics::Event::OriginDialled);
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
  auto ex = w->ex;
  asio::dispatch(ex, [w = std::move(w), r = std::move(r)]() mutable {
    if (w->abandoned) {
      if (r.ok() && r.value()) r.value()->close();
      return;
    }
    w->result.emplace(std::move(r));
    w->wake.cancel();
  });
}

void IdlePool::handOver(OriginPtr conn, std::shared_ptr<Waiter> w) {
  conn->stopWatch();
  metrics::count(conn->loop() != w->loop ? metrics::Event::OriginHandedOver
                                         : metrics::Event::OriginReused);
  if (conn->loop() != w->loop) {
    auto moved = conn->moveTo(w->ex);
    if (!moved.ok()) {
      conn->close();
      deliver(std::move(w), util::Error{std::string(kNoConnection) + moved.error().message});
      return;
    }
  }
  deliver(std::move(w), std::move(conn));
}

OriginPtr IdlePool::takeIdle(const std::string& key, const void* loop) {
  OriginPtr found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& stack = it->second;
    auto pick = std::find_if(stack.rbegin(), stack.rend(),
                             [loop](Order::iterator e) { return e->loop == loop; });
    if (pick == stack.rend()) return nullptr;
    found = takeOutLocked(stack, std::next(pick).base());
  }
  metrics::count(metrics::Event::OriginReused);
  return found;
}

OriginPtr IdlePool::takeLocked(const std::string& key, const void* loop, bool& foreign) {
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto& stack = it->second;
  // The most recent of the caller's loop, else the most recent one of another loop.
  auto pick = std::find_if(stack.rbegin(), stack.rend(),
                           [loop](Order::iterator e) { return e->loop == loop; });
  foreign = pick == stack.rend();
  if (foreign) pick = stack.rbegin();
  return takeOutLocked(stack, std::next(pick).base());
}

IdlePool::Stack* IdlePool::findLocked(const std::string& key, std::uint64_t id,
                                      Stack::iterator& at) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& stack = it->second;
  at = std::find_if(stack.begin(), stack.end(), [id](Order::iterator e) { return e->id == id; });
  return at == stack.end() ? nullptr : &stack;
}

OriginPtr IdlePool::takeOutLocked(Stack& stack, Stack::iterator at) {
  const Order::iterator node = *at;
  OriginPtr found = std::move(node->conn);
  if (spare_.size() < kSpareNodes) {
    spare_.splice(spare_.end(), order_, node);
  } else {
    order_.erase(node);
  }
  stack.erase(at);
  if (stack.empty()) {
    ++emptyStacks_;
    sweepLocked();
  }
  return found;
}

void IdlePool::sweepLocked() {
  if (emptyStacks_ <= std::max(kKeptEmptyStacks, order_.size())) return;
  std::erase_if(idle_, [](const auto& kv) { return kv.second.empty(); });
  emptyStacks_ = 0;
}

void IdlePool::put(OriginPtr conn) {
  std::shared_ptr<Waiter> claimed;
  OriginConn* kept = nullptr;
  std::uint64_t id = 0;
  std::vector<OriginPtr> evicted;
  {
    std::lock_guard lock(mu_);
    auto wit = waiting_.find(conn->key());
    if (wit != waiting_.end()) {
      auto& queue = wit->second;
      // A waiter of the connection's own loop first, so that nothing has to move.
      auto pick = std::find_if(queue.begin(), queue.end(), [&](const auto& w) {
        return !w->claimed && w->loop == conn->loop();
      });
      if (pick == queue.end()) {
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
      auto [at, made] = idle_.try_emplace(conn->key());
      Stack& stack = at->second;
      if (stack.size() < perKey_) {
        if (stack.empty() && !made) --emptyStacks_;
        kept = conn.get();
        id = nextId_++;
        Entry entry{std::move(conn), kept->loop(), &stack, id};
        Order::iterator node;
        if (spare_.empty()) {
          node = order_.insert(order_.end(), std::move(entry));
        } else {
          node = spare_.begin();
          order_.splice(order_.end(), spare_, node);
          *node = std::move(entry);
        }
        stack.push_back(node);
        // The one just kept is the most recent of all: the bound takes others first.
        evictLocked(evicted);
      }
    }
  }
  if (!evicted.empty()) {
    metrics::count(metrics::Event::OriginSurplus, static_cast<std::int64_t>(evicted.size()));
  }
  if (kept != nullptr) {
    // Watched from outside the lock. Whoever takes the connection meanwhile (another loop, or an
    // eviction) ends the watch on this loop, after this call: the connection is still here.
    watch(*kept, id);
    closeOnTheirLoops(std::move(evicted));
    return;
  }
  if (!claimed) {
    metrics::count(metrics::Event::OriginSurplus);
    conn->close();
    return;
  }
  handOver(std::move(conn), std::move(claimed));
}

void IdlePool::watch(OriginConn& conn, std::uint64_t id) {
  conn.watchIdle([weak = weak_from_this(), key = conn.sharedKey(), id] {
    if (auto pool = weak.lock()) pool->watchFired(*key, id);
  });
}

void IdlePool::watchFired(const std::string& key, std::uint64_t id) {
  OriginPtr conn;
  OriginConn* quiet = nullptr;
  char first = 0;
  net::Peeked seen = net::Peeked::Nothing;
  {
    std::lock_guard lock(mu_);
    Stack::iterator at;
    Stack* stack = findLocked(key, id, at);
    // Taken for a request, or closed, already.
    if (stack == nullptr) return;
    // A report of readiness can be older than the last read of the connection's response (above
    // all when the body moved inside the kernel, past the loop's reads): nothing is there, and
    // the connection stays. Looked at under the lock, while nobody can take it.
    seen = (*at)->conn->lookWhileIdle(first);
    if (seen == net::Peeked::Nothing) {
      quiet = (*at)->conn.get();
    } else {
      conn = takeOutLocked(*stack, at);
    }
  }
  if (quiet != nullptr) {
    // Still in the pool: whoever takes it now ends this watch on this loop, after this call.
    watch(*quiet, id);
    return;
  }
  auto ex = conn->executor();
  asio::co_spawn(ex, OriginConn::endIdle(std::move(conn), seen, first),
                 net::logEscaped("idle origin connection"));
}

void IdlePool::closeAll() {
  std::vector<OriginPtr> live;
  {
    std::lock_guard lock(mu_);
    for (auto& e : order_) live.push_back(std::move(e.conn));
    order_.clear();
    spare_.clear();
    idle_.clear();
    emptyStacks_ = 0;
  }
  closeOnTheirLoops(std::move(live));
}

std::size_t IdlePool::idleCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

std::size_t IdlePool::idleTotal() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::size_t IdlePool::keysHeld() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void IdlePool::evictLocked(std::vector<OriginPtr>& out) {
  while (order_.size() > maxIdle_) {
    Stack& stack = *order_.front().stack;
    const auto at = std::find(stack.begin(), stack.end(), order_.begin());
    out.push_back(takeOutLocked(stack, at));
  }
}

void IdlePool::closeOnTheirLoops(std::vector<OriginPtr> conns) {
  // Posted even to the caller's own loop: the caller may be in the middle of an exchange there.
  for (auto& c : conns) {
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c)] { c->close(); });
  }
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

}  // namespace forward
