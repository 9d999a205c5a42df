#include "resolver/address_cache.hpp"

#include <mutex>

namespace resolver {

AddressCache dnsCaches;

std::optional<std::string> AddressCache::find(const std::string& host) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(host);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void AddressCache::store(const std::string& host, const std::string& addr) {
  std::unique_lock lock(mu_);
  map_.insert_or_assign(host, addr);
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
  auto it = map_.find(host);
  if (it == map_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    map_.erase(it);
    return std::nullopt;
  }
  return it->second.addrs;
}

void ExpiringCache::store(const std::string& host, std::vector<std::string> addrs,
                          std::chrono::seconds ttl) {
  const auto expires = clock_() + ttl;
  std::lock_guard lock(mu_);
  map_.insert_or_assign(host, Entry{std::move(addrs), expires});
}

}  // namespace resolver
