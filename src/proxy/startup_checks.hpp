#pragma once

// What start-up checks beyond the options themselves: an upstream that is this proxy itself ends
// start-up; settings that cannot work as meant are named in WARN lines, and the proxy starts
// anyway (an address may come up later, as when a VPN connects).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/own_endpoints.hpp"
#include "upstream/upstream.hpp"

namespace proxy {

/// The line that ends start-up when an upstream variable names one of the proxy's own listening
/// sockets: the variable, then the upstream's host:port.
inline constexpr std::string_view kUpstreamIsSelf =
    "%s names this proxy's own listen address %s: every request through it would come back here "
    "(a forwarding loop)";

/// Whether HTTPS_PROXY or HTTP_PROXY (or their lower-case forms, by the usual precedence; NO_PROXY
/// not considered) names one of `own`'s listening sockets, judged by the host as written: a
/// numeric address, "localhost", or the host of the listen address text `listenHost`. A name that
/// merely resolves to the proxy is caught when it is dialled. Gives the kUpstreamIsSelf line of
/// the first that does; none when neither does.
std::optional<std::string> upstreamLoop(const util::EnvReader& env, const net::OwnEndpoints& own,
                                        std::string_view listenHost);

inline constexpr std::string_view kWarnOutgoingNotIPv4 =
    "WARN: outgoing address %s is not an IPv4 address";
inline constexpr std::string_view kWarnOutgoingNotHeld =
    "WARN: outgoing address %s is held by no interface of this host: connections from it fail "
    "until one holds it";
inline constexpr std::string_view kWarnDnsEntry =
    "WARN: -dns entry %s is not an IPv4 address; servers are IPv4 addresses separated by single "
    "blanks";
inline constexpr std::string_view kWarnUnknownSetting = "WARN: %s is not a setting and is ignored";
inline constexpr std::string_view kWarnTunnelUpstreamUnused =
    "WARN: %s is not used: its value names no http:// or https:// upstream, so tunnels go direct "
    "(write http://HOST:PORT)";
inline constexpr std::string_view kWarnPlainUpstreamInvalid =
    "WARN: %s is not usable: it does not parse as a proxy address, so every plain request fails";
inline constexpr std::string_view kWarnUpstreamNoPort =
    "WARN: %s is not usable: %s is no host and port to connect to";
inline constexpr std::string_view kWarnPlainUpstreamExempt =
    "WARN: %s is not used: %s=* exempts every destination";
inline constexpr std::string_view kWarnShadowed = "WARN: %s is not used: %s is set and comes first";

/// What start-up was given, as far as the warnings look at it.
struct StartupFacts {
  std::string outgoing;                 ///< the outgoing address text (-ip, or from -if)
  std::vector<std::string> dnsServers;  ///< the -dns entries as split
  std::vector<std::string> envNames;    ///< the names in the environment
};

/// The WARN lines for what will not work as given, in this order: the outgoing address
/// (kWarnOutgoingNotIPv4, or kWarnOutgoingNotHeld when `lister` lists no such address and it is
/// not loopback; nothing when the lister fails), each -dns entry that is not an IPv4 address
/// (kWarnDnsEntry, quoted), each TAMSEL_ name that is no setting (kWarnUnknownSetting), then the
/// upstream variables that the rules leave unused or cannot use: a lower-case form hidden by its
/// upper-case one with another value (kWarnShadowed), an HTTPS_PROXY that names no upstream
/// (kWarnTunnelUpstreamUnused), an HTTP_PROXY that does not parse (kWarnPlainUpstreamInvalid) or
/// that NO_PROXY=* exempts (kWarnPlainUpstreamExempt), an upstream without host or port
/// (kWarnUpstreamNoPort). No line ever shows user information of an upstream URL.
std::vector<std::string> startupWarnings(const StartupFacts& facts, const util::EnvReader& env,
                                         const net::OwnEndpoints::AddressLister& lister);

}  // namespace proxy
