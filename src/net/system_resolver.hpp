#pragma once

// The operating system's name resolution, kept away from the event loops: a lookup that hangs in
// the system's resolver holds one thread of the resolver's own, never a loop, and delays no
// lookup of another name. Each platform supplies its own resolver behind this interface.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// The endpoints that the system gives for one host and service, in its order; or the system's
/// reason (its code kept) without any "lookup HOST: " in front.
using SystemAnswer = util::Result<std::vector<tcp::endpoint>>;

/// The reason given when every thread of the resolver is busy and its queue is full.
inline constexpr std::string_view kResolverBusy = "too many system lookups waiting";

/// Resolves names by the operating system without blocking the caller.
class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  /// Starts resolving `host` and `service`; `done` runs once with the answer, on a thread of the
  /// resolver's own (or at once, on the caller's, with kResolverBusy).
  virtual void start(std::string host, std::string service,
                     std::function<void(SystemAnswer)> done) = 0;
};

/// One blocking resolution, run on a thread of a pool.
using BlockingResolve =
    std::function<SystemAnswer(const std::string& host, const std::string& service)>;

/// The system's getaddrinfo, its failures given the codes (and so the texts) that Asio's own
/// resolver gives them: "Host not found (authoritative)", ...
SystemAnswer getaddrinfoResolve(const std::string& host, const std::string& service);

/// The most threads, and lookups waiting for one, of the resolver that start-up uses.
inline constexpr std::size_t kResolverThreads = 16;
inline constexpr std::size_t kResolverQueue = 4096;

/// A resolver that runs `resolve` on a pool of up to `threads` threads of its own, started as
/// lookups need them and kept; lookups wait in order for a free thread, at most `queued` of them
/// (more fail at once with kResolverBusy). A thread blocked in a lookup finishes it in the
/// background even after the resolver is gone.
std::shared_ptr<SystemResolver> threadPoolResolver(BlockingResolve resolve = getaddrinfoResolve,
                                                   std::size_t threads = kResolverThreads,
                                                   std::size_t queued = kResolverQueue);

/// How long a caller waits for the system's answer before it gives up (the lookup itself runs on).
inline constexpr std::chrono::seconds kSystemLookupLimit{10};
/// The reason after that time (the limit filled in for "%s"); its code is std::errc::timed_out.
inline constexpr std::string_view kSystemLookupTimedOut =
    "no answer from the system resolver within %s";

/// What resolveTcpAddr uses for names: the resolver (none: a threadPoolResolver made on first
/// use) and the time limit of each wait.
struct SystemResolution {
  std::shared_ptr<SystemResolver> resolver;
  std::chrono::milliseconds limit = kSystemLookupLimit;
};

/// Replaces the system resolution for every later lookup (start-up on another platform, tests).
void setSystemResolution(SystemResolution resolution);

/// Resolves `host` and `service` by the system resolution: one lookup per host and service at a
/// time, shared by every caller that needs it meanwhile, on whatever loop; each caller gets the
/// answer on its own loop, or the reason kSystemLookupTimedOut when the limit passes first, or
/// the reason of asio::error::operation_aborted when its wait is cancelled.
asio::awaitable<SystemAnswer> systemLookup(std::string host, std::string service);

/// The number of callers of systemLookup waiting for the lookup of `host` and `service` now.
std::size_t systemLookupsWaiting(const std::string& host, const std::string& service);

}  // namespace net
