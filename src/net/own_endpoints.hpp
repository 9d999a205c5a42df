#pragma once

// The addresses at which this proxy accepts clients, so that a connection that would come back
// to it (a forwarding loop: a client asking for the proxy itself, or an upstream that is the
// proxy) is recognised before it is made.

#include <functional>
#include <optional>
#include <vector>

#include "net/asio.hpp"
#include "net/local_addresses.hpp"
#include "util/result.hpp"

namespace net {

/// The proxy's own listening sockets. Immutable once built; shared by every event loop.
class OwnEndpoints {
 public:
  /// Lists the IPv4 addresses this host holds now; tests pass their own.
  using AddressLister = std::function<util::Result<std::vector<asio::ip::address_v4>>()>;

  /// `listening`: the local endpoints of the listening sockets, as bound (a wildcard address
  /// means every address of this host). `outgoing`: the address outgoing connections leave
  /// from, which the system connects to when a destination is the unspecified 0.0.0.0.
  OwnEndpoints(std::vector<tcp::endpoint> listening, std::optional<asio::ip::address_v4> outgoing,
               AddressLister lister = localIPv4Addresses);

  /// Whether a connection to `remote` would reach one of the listening sockets: the same port,
  /// and the same address, or, for a socket on a wildcard address, any address of this host (the
  /// whole of 127.0.0.0/8, and what the lister gives at this moment, so an address that came up
  /// after start-up counts too). The lister is asked only when the port matches such a socket;
  /// when it fails, loopback addresses still count.
  bool reaches(const tcp::endpoint& remote) const;

  /// The listening endpoints as given.
  const std::vector<tcp::endpoint>& listening() const { return listening_; }

 private:
  bool isLocal(const asio::ip::address_v4& a) const;

  std::vector<tcp::endpoint> listening_;
  std::optional<asio::ip::address_v4> outgoing_;
  AddressLister lister_;
};

}  // namespace net
