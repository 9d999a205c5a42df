#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"

namespace resolver {

/// How many names a cache keeps unless start-up says otherwise.
inline constexpr std::size_t kDefaultCacheLimit = config::kDefaultDnsCacheMax;

namespace detail {

/// Keys (exact host texts) in the order of their last use, each with its value; not thread-safe,
/// every cache guards its own. The key text is held once, by its node; the index points into it.
template <class V>
class LruMap {
 public:
  struct Node {
    std::string key;
    V value;
  };
  using iterator = typename std::list<Node>::iterator;

  iterator end() { return order_.end(); }
  std::size_t size() const { return index_.size(); }

  /// The node of `key`, made the most recently used; end() when there is none.
  iterator find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return order_.end();
    order_.splice(order_.begin(), order_, it->second);
    return it->second;
  }
  /// The node of `key`, created with a default value when there was none, made the most recently
  /// used; `created` tells which.
  iterator touch(const std::string& key, bool& created) {
    created = false;
    if (auto it = find(key); it != order_.end()) return it;
    order_.push_front(Node{key, V{}});
    index_.emplace(std::string_view(order_.front().key), order_.begin());
    created = true;
    return order_.begin();
  }
  /// The least recently used node; the map must not be empty.
  iterator oldest() { return std::prev(order_.end()); }
  void erase(iterator it) {
    index_.erase(std::string_view(it->key));
    order_.erase(it);
  }

 private:
  std::list<Node> order_;  // front: the most recently used
  std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace detail

/// Host text -> IPv4 address text, for at most `limit` names (least recently used out first).
/// Keys are the host texts exactly as looked up (letter case and a final dot count). One lock
/// guards every access; a hit costs one hash look-up and one list splice under it.
class AddressCache {
 public:
  explicit AddressCache(std::size_t limit = kDefaultCacheLimit) : limit_(limit) {}

  /// The address stored for `host` (exact, case-sensitive text), if any; a hit makes it the most
  /// recently used name.
  std::optional<std::string> find(const std::string& host);
  /// Stores `addr` under `host` as the most recently used name, replacing an earlier address;
  /// the least recently used names go when there are more than the limit.
  void store(const std::string& host, const std::string& addr);
  /// Changes the number of names kept (0: none), dropping the least recently used beyond it.
  void setLimit(std::size_t limit);
  /// The number of names kept.
  std::size_t size();

 private:
  void trim();

  std::mutex mu_;
  std::size_t limit_;
  detail::LruMap<std::string> names_;
};

/// The process-wide cache behind every Resolver's LookupAddr; start-up sets its limit.
extern AddressCache dnsCaches;

/// The shortest and longest time an answer is kept when addresses expire.
inline constexpr std::chrono::seconds kMinTtl{5};
inline constexpr std::chrono::seconds kMaxTtl{24 * 60 * 60};
/// The most addresses kept for one name when addresses expire; the first ones of the answer.
inline constexpr std::size_t kMaxAddressesPerName = 16;
/// The most expired entries that one store sweeps out, so that no store pays for a long backlog.
inline constexpr std::size_t kSweepPerStore = 64;

/// How long an answer whose records carry `ttl` seconds is kept: `ttl` within kMinTtl..kMaxTtl.
std::chrono::seconds clampTtl(std::uint32_t ttl);

/// Host text -> up to kMaxAddressesPerName IPv4 addresses of its answer, each entry kept until
/// its expiry time, read from the clock given (a seam for tests), for at most `limit` names (least
/// recently used out first). Expired entries are dropped when looked up, and swept out oldest
/// expiry first by every store (at most kSweepPerStore at a time). One lock guards every access.
class ExpiringCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ExpiringCache(Clock clock = &std::chrono::steady_clock::now,
                         std::size_t limit = kDefaultCacheLimit)
      : clock_(std::move(clock)), limit_(limit) {}
  explicit ExpiringCache(std::size_t limit)
      : ExpiringCache(&std::chrono::steady_clock::now, limit) {}

  /// The addresses stored for `host` (exact text) that have not expired yet, if any; a hit makes
  /// it the most recently used name.
  std::optional<std::vector<std::string>> find(const std::string& host);
  /// Stores the first kMaxAddressesPerName of `addrs` under `host` for `ttl` from now, replacing an
  /// earlier entry, after sweeping expired entries out; the least recently used names go when
  /// there are more than the limit.
  void store(const std::string& host, std::vector<std::string> addrs, std::chrono::seconds ttl);
  /// The number of names kept, expired or not.
  std::size_t size();

 private:
  using Time = std::chrono::steady_clock::time_point;
  using DueIndex = std::multimap<Time, std::string_view>;
  struct Entry {
    std::vector<std::string> addrs;
    DueIndex::iterator due;  // this entry's place among the expiry times
  };
  using Names = detail::LruMap<Entry>;

  void drop(Names::iterator it);

  Clock clock_;
  std::mutex mu_;
  std::size_t limit_;
  Names names_;
  DueIndex due_;  // expiry time -> key (the text held by the entry's node)
};

}  // namespace resolver
