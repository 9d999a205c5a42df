#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace resolver {

/// Host text -> IPv4 address text, kept for the life of the process: no expiry, no size limit.
/// One lock guards every access; hits from many threads share it without waiting on each other.
class AddressCache {
 public:
  /// The address stored for `host` (exact, case-sensitive text), if any.
  std::optional<std::string> find(const std::string& host) const;
  /// Stores `addr` under `host`; a later store for the same host replaces the earlier one.
  void store(const std::string& host, const std::string& addr);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> map_;
};

/// The process-wide cache behind every Resolver's LookupAddr.
extern AddressCache dnsCaches;

}  // namespace resolver
