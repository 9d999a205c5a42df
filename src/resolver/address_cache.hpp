#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

/// The shortest and longest time an answer is kept when addresses expire.
inline constexpr std::chrono::seconds kMinTtl{5};
inline constexpr std::chrono::seconds kMaxTtl{24 * 60 * 60};

/// How long an answer whose records carry `ttl` seconds is kept: `ttl` within kMinTtl..kMaxTtl.
std::chrono::seconds clampTtl(std::uint32_t ttl);

/// Host text -> every IPv4 address of its answer, each entry kept until its expiry time, read from
/// the clock given (a seam for tests). Expired entries are dropped when next looked up. One lock
/// guards every access.
class ExpiringCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ExpiringCache(Clock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  /// The addresses stored for `host` (exact text) that have not expired yet, if any.
  std::optional<std::vector<std::string>> find(const std::string& host);
  /// Stores `addrs` under `host` for `ttl` from now, replacing an earlier entry.
  void store(const std::string& host, std::vector<std::string> addrs, std::chrono::seconds ttl);

 private:
  struct Entry {
    std::vector<std::string> addrs;
    std::chrono::steady_clock::time_point expires;
  };
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace resolver
