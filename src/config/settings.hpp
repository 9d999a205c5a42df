#pragma once

// Behaviours beyond the defaults, each switched on by one environment variable read once at
// start-up. With none set, every field keeps its default and the proxy behaves as without them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/cidr.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace config {

inline constexpr std::string_view kDnsStrict = "TAMSEL_DNS_STRICT";
inline constexpr std::string_view kDnsTtl = "TAMSEL_DNS_TTL";
inline constexpr std::string_view kBindDevice = "TAMSEL_BIND_DEVICE";
inline constexpr std::string_view kAllowClients = "TAMSEL_ALLOW_CLIENTS";
inline constexpr std::string_view kConnectPorts = "TAMSEL_CONNECT_PORTS";
inline constexpr std::string_view kDenyDestinations = "TAMSEL_DENY_DESTINATIONS";
inline constexpr std::string_view kAccessLog = "TAMSEL_ACCESS_LOG";
inline constexpr std::string_view kConnectTimeout = "TAMSEL_CONNECT_TIMEOUT";
inline constexpr std::string_view kIdleTimeout = "TAMSEL_IDLE_TIMEOUT";
inline constexpr std::string_view kMaxIdle = "TAMSEL_MAX_IDLE";
inline constexpr std::string_view kHeadTimeout = "TAMSEL_HEAD_TIMEOUT";
inline constexpr std::string_view kHeadMemory = "TAMSEL_HEAD_MEMORY";
inline constexpr std::string_view kDnsCacheMax = "TAMSEL_DNS_CACHE_MAX";
inline constexpr std::string_view kDrainSeconds = "TAMSEL_DRAIN_SECONDS";
inline constexpr std::string_view kIdlePerOrigin = "TAMSEL_IDLE_PER_ORIGIN";
inline constexpr std::string_view kOriginKeepAlive = "TAMSEL_ORIGIN_KEEPALIVE";
inline constexpr std::string_view kMetricsListen = "TAMSEL_METRICS_LISTEN";
inline constexpr std::string_view kEventLoops = "TAMSEL_EVENT_LOOPS";

/// Every variable that readSettings reads: the one list that the environment is checked against.
inline constexpr std::string_view kSettingNames[] = {
    kDnsStrict,        kDnsTtl,        kBindDevice,     kAllowClients, kConnectPorts,
    kDenyDestinations, kAccessLog,     kConnectTimeout, kIdleTimeout,  kMaxIdle,
    kHeadTimeout,      kHeadMemory,    kDnsCacheMax,    kDrainSeconds, kIdlePerOrigin,
    kOriginKeepAlive,  kMetricsListen, kEventLoops,
};
/// The start of every setting's name.
inline constexpr std::string_view kSettingPrefix = "TAMSEL_";

/// Bytes that unfinished request heads may hold over the whole process unless set otherwise.
inline constexpr std::uint64_t kDefaultHeadMemory = std::uint64_t{256} << 20;
/// Names the address cache holds unless set otherwise.
inline constexpr std::uint64_t kDefaultDnsCacheMax = 1000000;
/// Idle connections kept per origin unless set otherwise.
inline constexpr std::uint64_t kDefaultIdlePerOrigin = 2;

/// What the environment switched on. Written once at start-up, read-only afterwards, shared by
/// every event loop.
struct Settings {
  /// DNS queries only to the configured servers, from the outgoing address; no system resolver.
  bool dnsStrict = false;
  /// Cached addresses expire with the answer's TTL; all A records kept and tried in turn.
  bool dnsTtl = false;
  /// Every outgoing socket bound to the interface given with -if as well.
  bool bindDevice = false;
  /// Client addresses allowed to connect; empty: any.
  std::vector<net::Cidr> allowClients;
  /// Ports a CONNECT may name; empty: any.
  std::vector<std::uint16_t> connectPorts;
  /// Destination addresses never dialled for a client.
  std::vector<net::Cidr> denyDestinations;
  /// Where the access log goes: a file path, "-" for standard error, empty for none.
  std::string accessLog;
  /// Bound on dialling an origin or tunnel target; zero: none.
  std::chrono::milliseconds connectTimeout{0};
  /// Bound on a client connection or tunnel that moves no byte; zero: none.
  std::chrono::milliseconds idleTimeout{0};
  /// Most idle origin connections over all keys; zero: derived from the descriptor limit at
  /// start-up.
  std::uint64_t maxIdle = 0;
  /// Bound on receiving a whole request head, however it trickles; zero: none.
  std::chrono::milliseconds headTimeout{0};
  /// Most bytes held by unfinished request heads over the whole process.
  std::uint64_t headMemory = kDefaultHeadMemory;
  /// Most names kept in the address cache.
  std::uint64_t dnsCacheMax = kDefaultDnsCacheMax;
  /// Time a stop signal (SIGTERM, SIGINT) leaves open connections to finish, once the listening
  /// sockets and the idle connections are closed; zero: the signal ends the process at once.
  std::chrono::milliseconds drainLimit{0};
  /// Most idle connections kept per origin (scheme, address and upstream).
  std::uint64_t idlePerOrigin = kDefaultIdlePerOrigin;
  /// A client's close flag ends the client's connection only: the request goes to the origin
  /// without it, and the origin connection is kept when the response allows.
  bool originKeepAlive = false;
  /// Where the metrics and the status page are served ("host:port", a listener of their own);
  /// empty: nowhere, and nothing is counted.
  std::string metricsListen;
  /// Event loops serving connections, each run by a thread of its own; zero: the system's
  /// default (net::eventLoopCount).
  std::uint64_t eventLoops = 0;

  /// Whether a CONNECT to `port` is allowed.
  bool connectPortAllowed(std::uint16_t port) const;
};

/// Reads every variable through `env`. Errors name the variable and the value, for example
/// "invalid TAMSEL_CONNECT_PORTS \"x\": not a port number"; start-up stops on them.
util::Result<Settings> readSettings(const util::EnvReader& env);

/// The names among `names` that start with kSettingPrefix but are not in kSettingNames (a
/// misspelt setting, which would otherwise be ignored silently), in their order.
std::vector<std::string> unknownSettings(const std::vector<std::string>& names);

}  // namespace config
