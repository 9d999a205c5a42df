#include "proxy/idle_pool.hpp"

#include <algorithm>

namespace proxy {

asio::awaitable<util::Result<PooledPtr>> IdlePool::get(std::string key, MakeConn make,
                                                       asio::any_io_executor makeOn) {
  // The common case first, before anything is set up for waiting.
  if (PooledPtr idle = take(key)) co_return idle;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  if (PooledPtr idle = takeOrWait(key, waiter)) co_return idle;
  asio::co_spawn(net::newStrand(makeOn), makeAndOffer(shared_from_this(), std::move(make), waiter),
                 net::logEscaped("origin connection maker"));
  auto [ec, conn, err] = co_await waiter->channel.async_receive(net::use_nothrow);
  removeWaiter(key, waiter.get());
  waiter->channel.close();
  if (ec) co_return util::Error{"waiting for an origin connection: " + ec.message(), ec};
  if (!conn) co_return err;
  co_return conn;
}

asio::awaitable<void> IdlePool::makeAndOffer(std::shared_ptr<IdlePool> pool, MakeConn make,
                                             std::shared_ptr<Waiter> waiter) {
  auto made = co_await make();
  if (!made.ok()) {
    // A failure matters only to the request that is still waiting for this connection.
    if (!waiter->claimed.exchange(true)) {
      waiter->channel.try_send(asio::error_code{}, PooledPtr{}, std::move(made.error()));
    }
    co_return;
  }
  if (!waiter->claimed.exchange(true)) {
    waiter->channel.try_send(asio::error_code{}, std::move(made.value()), util::Error{});
    co_return;
  }
  pool->put(std::move(made.value()));
}

PooledPtr IdlePool::take(const std::string& key) {
  std::lock_guard lock(mu_);
  return takeLocked(key);
}

PooledPtr IdlePool::takeOrWait(const std::string& key, std::shared_ptr<Waiter> w) {
  std::lock_guard lock(mu_);
  if (PooledPtr idle = takeLocked(key)) return idle;
  waiting_[key].push_back(std::move(w));
  return nullptr;
}

PooledPtr IdlePool::takeLocked(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& stack = it->second;
  PooledPtr found;
  while (!stack.empty()) {
    PooledPtr top = stack.back().lock();
    stack.pop_back();
    // A broken connection closes itself; dropping it here is all that is left to do.
    if (top && !top->broken()) {
      found = std::move(top);
      break;
    }
  }
  if (stack.empty()) idle_.erase(it);
  return found;
}

std::size_t IdlePool::prune(std::vector<std::weak_ptr<PooledConn>>& stack) {
  stack.erase(std::remove_if(stack.begin(), stack.end(),
                             [](const std::weak_ptr<PooledConn>& w) { return w.expired(); }),
              stack.end());
  return stack.size();
}

void IdlePool::put(PooledPtr conn) {
  if (conn->broken()) {
    conn->close();
    return;
  }
  std::shared_ptr<Waiter> claimed;
  {
    std::lock_guard lock(mu_);
    auto wit = waiting_.find(conn->key());
    if (wit != waiting_.end()) {
      auto& queue = wit->second;
      while (!queue.empty() && !claimed) {
        auto w = std::move(queue.front());
        queue.pop_front();
        if (!w->claimed.exchange(true)) claimed = std::move(w);
      }
      if (queue.empty()) waiting_.erase(wit);
    }
    if (!claimed) {
      auto& stack = idle_[conn->key()];
      if (prune(stack) < kMaxIdlePerKey) {
        stack.push_back(conn);
        return;
      }
    }
  }
  if (claimed) {
    claimed->channel.try_send(asio::error_code{}, std::move(conn), util::Error{});
    return;
  }
  conn->close();
}

void IdlePool::remove(const PooledConn* conn) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(conn->key());
  if (it == idle_.end()) return;
  auto& stack = it->second;
  stack.erase(std::remove_if(stack.begin(), stack.end(),
                             [conn](const std::weak_ptr<PooledConn>& w) {
                               auto p = w.lock();
                               return !p || p.get() == conn;
                             }),
              stack.end());
  if (stack.empty()) idle_.erase(it);
}

void IdlePool::closeAll() {
  std::vector<PooledPtr> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, stack] : idle_) {
      for (auto& w : stack) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
    }
    idle_.clear();
  }
  for (auto& c : live) c->close();
}

std::size_t IdlePool::idleCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return 0;
  std::size_t n = 0;
  for (const auto& w : it->second) n += w.expired() ? 0 : 1;
  return n;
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
