#pragma once

// The system's own name resolution: one A query per lookup, sent over TCP from the outgoing
// address to each configured server in turn, and a process-wide cache of the addresses found.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/asio.hpp"
#include "net/connect.hpp"
#include "net/single_flight.hpp"
#include "resolver/address_cache.hpp"
#include "resolver/dns_message.hpp"
#include "resolver/query.hpp"
#include "util/result.hpp"

namespace resolver {

inline constexpr std::string_view kNoResponse = "DNS error: no response";
inline constexpr std::string_view kIdMismatch = "DNS ID mismatch, request: %d, response: %d";
inline constexpr std::string_view kTruncatedOnTcp = "Got truncated message on tcp";
inline constexpr std::string_view kNoServerResponded = "Couldn't resolve %s: No server responded";
inline constexpr std::string_view kServerNotNumeric =
    "lookup %s: a DNS server must be given as an address when DNS is strict";

inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeRefused = 5;

/// Whether a reply with response code `rcode` sends a strict walk on to the next server: a server
/// failure or a refusal says nothing about the name; a name error (and any other code) is taken
/// as the answer.
bool asksNextServer(int rcode);

/// The longest that each step of an exchange (connect, write, read of the whole reply) may take.
inline constexpr std::chrono::seconds kStepLimit{2};

/// What the exchanges of one lookup share besides the query. `Net` becomes "tcp" once a reply to
/// a query that carried a fresh OPT record was truncated, and stays so for the whole lookup.
struct ExchangeSettings {
  std::string Net;
  /// Tries made again because a reply was truncated, over the whole lookup.
  int escalations = 0;
};

/// What one lookup of a name gives its waiters: the addresses to try (the first A record without
/// an ExpiringCache, up to kMaxAddressesPerName with one; none when the answer held no A record),
/// or the Lookup error.
using SharedAnswer = util::Result<std::vector<std::string>>;

/// The error of a waiter whose wait was cancelled, or whose lookup was abandoned (its loop
/// stopped) before it ended.
inline constexpr std::string_view kLookupAbandoned = "lookup %s: lookup abandoned";

/// The resolver that start-up builds once: the servers in the order given (hosts without port;
/// empty entries are tried like the others) and the outgoing address that every query connection
/// is bound to. Immutable once built; safe to use from any number of connections at once.
struct Resolver {
  std::vector<std::string> Servers;
  std::string LocalAddr;
  /// LocalAddr with port 0, as every query connection is bound to it: formed once, when the
  /// resolver is built (a name is resolved then, by the operating system), and kept with its
  /// failure, which every exchange then reports.
  util::Result<net::tcp::endpoint> localEnd = net::formLocalEnd(LocalAddr);

  /// The port appended to every server entry; tests point it elsewhere.
  std::uint16_t dnsPort = 53;
  /// Where query identifiers come from; tests fix them.
  std::function<std::uint16_t()> queryId = nextQueryId;
  /// Strict: server entries must be numeric addresses (no one else is asked to resolve them),
  /// and replies with a response code for which asksNextServer holds move the walk on.
  bool strict = false;
  /// When set, LookupAddrs keeps every A record of an answer here for the answer's TTL instead of
  /// the first one in dnsCaches for good.
  std::shared_ptr<ExpiringCache> expiring = nullptr;
  /// The network interface every query connection is bound to as well; empty: none.
  std::string device = {};
  /// The lookups under way, one per host text, shared by this resolver and its copies.
  std::shared_ptr<net::SingleFlight<SharedAnswer>> flights =
      std::make_shared<net::SingleFlight<SharedAnswer>>();

  /// One exchange of `msg` with `server` ("host:port") over fresh TCP connections from LocalAddr:
  /// sent again on a truncated reply, first with an OPT record appended (`edns`), then once more
  /// with `client.Net` set; `msg` and `client` keep those changes for the next server. Gives the
  /// reply, or the operating system's error for forming addresses, connecting or writing,
  /// kBadRdata, kMessageTooLarge, kNoResponse, kIdMismatch or kTruncatedOnTcp. Each connect,
  /// write and read is bounded by kStepLimit.
  asio::awaitable<util::Result<DnsMessage>> lookup(DnsMessage& msg, ExchangeSettings& client,
                                                   std::string server, bool edns) const;

  /// Asks each server in order, with one query for the whole walk, until one exchange succeeds,
  /// and gives its reply (whatever its response code, unless strict: see asksNextServer). Fails
  /// with kNoServerResponded naming the fully qualified name, or, as soon as an exchange could
  /// not open its socket for want of descriptors (net::outOfDescriptors), with that exchange's
  /// error: every further server would fail the same way.
  asio::awaitable<util::Result<DnsMessage>> Lookup(std::uint16_t qType, std::string name) const;

  /// The IPv4 address of `hostname` in dotted form: from dnsCaches, or from the first A record of
  /// a Lookup, which is then cached under `hostname` exactly as given. An empty text with no error
  /// when the reply held no A record; the Lookup error otherwise, or kLookupAbandoned. While the
  /// Lookup of a name runs, every other caller that needs the name (on any loop) waits for it
  /// and gets its result: one query walk per name at a time. The Lookup runs on the loop of the
  /// caller that started it, apart from that caller, so that its cancellation ends only its own
  /// wait.
  asio::awaitable<util::Result<std::string>> LookupAddr(std::string hostname) const;

  /// The IPv4 addresses to try for `hostname`, in answer order. Without `expiring`, the one
  /// address of LookupAddr (none when it found none). With it, every A record of the answer, from
  /// `expiring` while fresh, else from a Lookup whose addresses are kept there for the smallest
  /// TTL of their records (clampTtl); at most kMaxAddressesPerName of them. No addresses and no
  /// error when the reply held no A record; the Lookup error otherwise. Lookups are shared as
  /// for LookupAddr.
  asio::awaitable<util::Result<std::vector<std::string>>> LookupAddrs(std::string hostname) const;

  /// Waits for the one Lookup of `hostname` under way, starting it when none runs, and gives its
  /// addresses (stored in the cache first) or its error; kLookupAbandoned when this wait is
  /// cancelled.
  asio::awaitable<SharedAnswer> sharedAddrs(std::string hostname) const;
};

}  // namespace resolver
