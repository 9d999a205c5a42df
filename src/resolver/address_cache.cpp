/*
 * Keeps looked-up addresses by exact host text in two size-limited caches, each behind its own
 * lock. In the expiring one, every name has an entry in the name map and one in the index of
 * expiry times, and each points at the other. Removals therefore go through drop, which takes out
 * both.
 */
#include "resolver/address_cache.hpp"

namespace resolver {

AddressCache dnsCaches;

std::optional<std::string> AddressCache::find(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = names_.find(host);
  if (it == names_.end()) return std::nullopt;
  return it->value;
}

void AddressCache::store(const std::string& host, const std::string& addr) {
  std::lock_guard lock(mu_);
  bool created = false;
  names_.touch(host, created)->value = addr;
  trim();
}

void AddressCache::setLimit(std::size_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  trim();
}

std::size_t AddressCache::size() {
  std::lock_guard lock(mu_);
  return names_.size();
}

// The caller must hold `mu_`. As store inserts first, a limit of 0 drops the new name at once.
void AddressCache::trim() {
  while (names_.size() > limit_) names_.erase(names_.oldest());
}

std::chrono::seconds clampTtl(std::uint32_t ttl) {
  const std::chrono::seconds given(ttl);
  if (given < kMinTtl) return kMinTtl;
  if (given > kMaxTtl) return kMaxTtl;
  return given;
}

std::optional<std::vector<std::string>> ExpiringCache::find(const std::string& host) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = names_.find(host);
  if (it == names_.end()) return std::nullopt;
  // An entry is already expired at its due time: stored at second 100 for 5 seconds, it is gone at
  // 105.
  if (now >= it->value.due->first) {
    drop(it);
    return std::nullopt;
  }
  return it->value.addrs;
}

void ExpiringCache::store(const std::string& host, std::vector<std::string> addrs,
                          std::chrono::seconds ttl) {
  if (addrs.size() > kMaxAddressesPerName) addrs.resize(kMaxAddressesPerName);
  const auto now = clock_();
  std::lock_guard lock(mu_);
  for (std::size_t swept = 0; swept < kSweepPerStore && !due_.empty(); ++swept) {
    auto first = due_.begin();
    if (first->first > now) break;
    drop(names_.find(first->second));
  }
  bool created = false;
  auto it = names_.touch(host, created);
  // The old expiry entry must go before `due` is overwritten, or nothing could find it to remove
  // it.
  if (!created) due_.erase(it->value.due);
  it->value.addrs = std::move(addrs);
  // The view must point at the node's key, which stays in place while the node lives, not at the
  // caller's `host`.
  it->value.due = due_.emplace(now + ttl, std::string_view(it->key));
  while (names_.size() > limit_) drop(names_.oldest());
}

std::size_t ExpiringCache::size() {
  std::lock_guard lock(mu_);
  return names_.size();
}

// The index entry goes first, because erasing the node frees both `due` and the key text the index
// refers to.
void ExpiringCache::drop(Names::iterator it) {
  due_.erase(it->value.due);
  names_.erase(it);
}

}  // namespace resolver
