#pragma once

// The counters of the proxy's work. Each thread that counts (each event loop is run by one
// thread) writes a block of its own: a count is one relaxed load and one relaxed store of a cell
// that no other thread writes, so the request path takes no lock and does no shared
// read-modify-write. A scrape reads every block with relaxed loads and sums them; a block outlives
// its thread, so nothing an ended thread counted is lost.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace metrics {

/// The method of a request, as a small set of classes.
enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Connect, Other };
inline constexpr std::size_t kMethods = 9;
/// The class of a status sent to a client; None when nothing was sent.
enum class StatusClass : std::uint8_t { Info, Success, Redirect, ClientError, ServerError, None };
inline constexpr std::size_t kStatusClasses = 6;
/// Why a tunnel did not open.
enum class TunnelFailure : std::uint8_t { Dns, Refused, Timeout, Denied, Upstream, Other };
inline constexpr std::size_t kTunnelFailures = 6;
/// Why accepting a client connection failed.
enum class AcceptError : std::uint8_t { Descriptors, Other };
inline constexpr std::size_t kAcceptErrors = 2;
/// What became of one DNS query to one server.
enum class DnsOutcome : std::uint8_t {
  Answer,
  NxDomain,
  ServFail,
  Timeout,
  ConnectFailure,
  Truncated,
  Other
};
inline constexpr std::size_t kDnsOutcomes = 7;
/// What became of one connection to an upstream proxy.
enum class UpstreamOutcome : std::uint8_t { Connected, Refused, Failed };
inline constexpr std::size_t kUpstreamOutcomes = 3;
/// DNS servers counted one by one, in the order given; queries to servers beyond them are
/// counted together under one more slot.
inline constexpr std::size_t kDnsServerSlots = 16;

/// Single counts and up-down figures.
enum class Event : std::uint8_t {
  ClientAccepted,         ///< client connections accepted
  ClientOpen,             ///< client connections open now (up at accept, down at close)
  ClientRefused,          ///< client connections closed at once by the allowed-clients list
  TunnelOpened,           ///< tunnels that reached their target
  TunnelOpen,             ///< tunnels open now
  PlainBytesToClient,     ///< body bytes of plain requests sent to clients
  PlainBytesFromClient,   ///< body bytes of plain requests received from clients
  TunnelBytesToClient,    ///< tunnel bytes sent to clients
  TunnelBytesFromClient,  ///< tunnel bytes received from clients
  OriginDialled,          ///< origin connections opened
  OriginReused,           ///< requests sent on an idle origin connection of the same loop
  OriginHandedOver,       ///< idle origin connections moved over from another loop
  OriginSurplus,          ///< origin connections closed because the idle bounds were full
  DnsCacheHit,            ///< lookups answered from the address cache
  DnsCacheMiss,           ///< lookups the address cache could not answer
  SystemFallback,         ///< lookups handed to the operating system's resolver
  LatencyMicros,          ///< the sum of the plain requests' durations, in microseconds
  kCount
};
inline constexpr std::size_t kEvents = static_cast<std::size_t>(Event::kCount);

/// Upper bounds of the latency histogram's buckets, in microseconds (a last bucket takes the
/// rest).
inline constexpr std::array<std::int64_t, 11> kLatencyBounds = {
    5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr std::size_t kLatencyBuckets = kLatencyBounds.size() + 1;

/// Where each figure sits in a block.
namespace slot {
inline constexpr std::size_t kEventBase = 0;
inline constexpr std::size_t kRequestBase = kEventBase + kEvents;
inline constexpr std::size_t kTunnelFailureBase = kRequestBase + kMethods * kStatusClasses;
inline constexpr std::size_t kAcceptErrorBase = kTunnelFailureBase + kTunnelFailures;
inline constexpr std::size_t kDnsBase = kAcceptErrorBase + kAcceptErrors;
inline constexpr std::size_t kUpstreamBase = kDnsBase + (kDnsServerSlots + 1) * kDnsOutcomes;
inline constexpr std::size_t kLatencyBase = kUpstreamBase + kUpstreamOutcomes;
inline constexpr std::size_t kCount = kLatencyBase + kLatencyBuckets;

constexpr std::size_t event(Event e) { return kEventBase + static_cast<std::size_t>(e); }
constexpr std::size_t request(Method m, StatusClass s) {
  return kRequestBase + static_cast<std::size_t>(m) * kStatusClasses + static_cast<std::size_t>(s);
}
constexpr std::size_t tunnelFailure(TunnelFailure f) {
  return kTunnelFailureBase + static_cast<std::size_t>(f);
}
constexpr std::size_t acceptError(AcceptError e) {
  return kAcceptErrorBase + static_cast<std::size_t>(e);
}
/// `server` is the index in the server list; any beyond the slots shares the last one.
constexpr std::size_t dns(std::size_t server, DnsOutcome o) {
  const std::size_t s = server < kDnsServerSlots ? server : kDnsServerSlots;
  return kDnsBase + s * kDnsOutcomes + static_cast<std::size_t>(o);
}
constexpr std::size_t upstream(UpstreamOutcome o) {
  return kUpstreamBase + static_cast<std::size_t>(o);
}
/// The bucket (not cumulative) of one duration.
constexpr std::size_t latency(std::int64_t micros) {
  std::size_t i = 0;
  while (i < kLatencyBounds.size() && micros > kLatencyBounds[i]) ++i;
  return kLatencyBase + i;
}
}  // namespace slot

/// The sum of every block at one moment.
struct Snapshot {
  std::array<std::int64_t, slot::kCount> values{};
  std::int64_t operator[](std::size_t i) const { return values[i]; }
};

/// One thread's counters. Only the owning thread writes; any thread may read.
class Block {
 public:
  void add(std::size_t i, std::int64_t n = 1) {
    cells_[i].store(cells_[i].load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  /// Adds every cell into `into`.
  void sumInto(Snapshot& into) const {
    for (std::size_t i = 0; i < slot::kCount; ++i) {
      into.values[i] += cells_[i].load(std::memory_order_relaxed);
    }
  }

 private:
  std::array<std::atomic<std::int64_t>, slot::kCount> cells_{};
};

namespace detail {
extern bool enabled;
extern thread_local Block* threadBlock;
Block& attachThread();
}  // namespace detail

/// Switches counting on for the whole process; call before any loop runs. Off by default, so
/// that a proxy without metrics counts nothing.
void enable();
/// Whether counting is on.
inline bool enabled() { return detail::enabled; }
/// The calling thread's block, made and registered on its first use.
inline Block& local() {
  Block* b = detail::threadBlock;
  return b ? *b : detail::attachThread();
}
/// Counts `n` at slot `i` on this thread when counting is on.
inline void count(std::size_t i, std::int64_t n = 1) {
  if (enabled()) local().add(i, n);
}
/// Counts one event.
inline void count(Event e, std::int64_t n = 1) { count(slot::event(e), n); }

/// One up for as long as it lives, on the thread that made it: an up-down figure such as the
/// connections open now. Made and destroyed on the same thread (a connection's own frame).
class Gauge {
 public:
  explicit Gauge(Event e) : on_(enabled()), e_(e) {
    if (on_) local().add(slot::event(e_), 1);
  }
  ~Gauge() {
    if (on_) local().add(slot::event(e_), -1);
  }
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

 private:
  bool on_;
  Event e_;
};

/// The class of a method name.
Method methodClass(std::string_view method);
/// The class of a status; 0 (nothing sent) and anything outside 100..599 is None.
StatusClass statusClass(int status);

/// Counts one request that ended: its method and status, the body bytes each way, and for a
/// plain request (not a tunnel) its duration in the latency histogram.
void countRequest(std::string_view method, int status, bool tunnel, std::uint64_t toClient,
                  std::uint64_t fromClient, std::chrono::steady_clock::duration took);

/// The sum of the blocks of every thread that counted, those that ended included.
Snapshot collect();

}  // namespace metrics
