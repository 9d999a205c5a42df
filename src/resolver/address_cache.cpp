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

}  // namespace resolver
