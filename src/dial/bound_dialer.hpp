#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/cidr.hpp"
#include "net/dial.hpp"
#include "net/own_endpoints.hpp"
#include "resolver/hosts.hpp"
#include "resolver/resolver.hpp"

namespace dial {

/// The error of a strict dial to a name that neither the DNS servers nor the hosts file know.
inline constexpr std::string_view kUnknownName =
    "lookup %s: no such host (not found by the DNS servers or in the hosts file)";
/// The error of a dial to an address in a denied range; its code is net::destinationDenied().
inline constexpr std::string_view kDenied = "dial tcp %s: destination address denied";
/// The error of a dial to one of the proxy's own listening sockets; its code is ELOOP.
inline constexpr std::string_view kForwardingLoop =
    "dial tcp %s: forwarding loop: the destination is this proxy's own listen address";

/// The most addresses of one name that a dial considers: the first ones the lookup gave.
inline constexpr std::size_t kMaxAddressesTried = 8;

/// What the bound dialer does beyond the defaults; each field left as it is keeps today's dial.
struct DialOptions {
  /// Never ask the operating system's resolver: a name the resolver does not resolve is looked up
  /// in `hosts` only, and fails with kUnknownName when it is not there either.
  bool strict = false;
  /// The hosts file consulted when strict; none: no name is found there.
  std::shared_ptr<resolver::HostsFile> hosts;
  /// The network interface every connection is bound to as well (SO_BINDTODEVICE); empty: none.
  std::string device;
  /// Addresses never connected to; each address about to be dialled is checked.
  std::vector<net::Cidr> deny;
  /// Dial targets ("host:port" exactly as passed) that the deny list does not apply to: the
  /// upstream proxies the user configured.
  std::vector<std::string> denyExempt;
  /// Bound on each connect; zero: none beyond the operating system's.
  std::chrono::milliseconds connectTimeout{0};
  /// The proxy's own listening sockets: an address that reaches one of them is never dialled,
  /// whoever asks (clients, tunnels, upstream proxies); none: no such check.
  std::shared_ptr<const net::OwnEndpoints> own;
};

/// The dial function for every outgoing TCP connection: bound to `outgoing` with port 0 (the
/// kernel picks the port at connect time), the host resolved by `r->LookupAddrs`, or taken as it
/// is when it already is a numeric IPv4 address. When the lookup fails or finds no address, the
/// operating system resolves the target (first IPv4 address), or, when `opts.strict`, the hosts
/// file does. An address that reaches one of `opts.own` is passed over like a denied one
/// (kForwardingLoop). Resolver errors are not passed on, but for one: a lookup that could not open
/// a socket for want of descriptors fails the dial with "lookup HOST: <its error>" (which ends in
/// net::kTooManyOpenFiles), since the fallback would fail too and name the host unknown. The
/// other errors are those of forming the local end, resolving the target, kUnknownName, kDenied,
/// kForwardingLoop and connecting ("dial tcp LOCAL->REMOTE: i/o timeout" when the connect timeout
/// passes). When a connect is refused or times out and the lookup gave further addresses, the next
/// one is tried, up to kMaxAddressesTried addresses in all; the last error is returned.
net::DialFunc boundDialer(std::shared_ptr<const resolver::Resolver> r, std::string outgoing,
                          DialOptions opts = {});

}  // namespace dial
