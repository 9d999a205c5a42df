#include "net/own_endpoints.hpp"

#include <algorithm>

namespace net {
namespace {

// An IPv4 address written in IPv6 form is the IPv4 address it carries.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace

OwnEndpoints::OwnEndpoints(std::vector<tcp::endpoint> listening,
                           std::optional<asio::ip::address_v4> outgoing, AddressLister lister)
    : listening_(std::move(listening)), outgoing_(outgoing), lister_(std::move(lister)) {}

bool OwnEndpoints::isLocal(const asio::ip::address_v4& a) const {
  if (a.is_loopback()) return true;
  auto held = lister_();
  if (!held.ok()) return false;
  return std::find(held->begin(), held->end(), a) != held->end();
}

bool OwnEndpoints::reaches(const tcp::endpoint& remote) const {
  asio::ip::address to = plain(remote.address());
  // The system takes the unspecified destination for the source address, and that for loopback
  // when the socket is not bound.
  if (to.is_v4() && to.is_unspecified()) {
    to = outgoing_ ? asio::ip::address(*outgoing_)
                   : asio::ip::address(asio::ip::address_v4::loopback());
  }
  for (const tcp::endpoint& own : listening_) {
    if (own.port() != remote.port()) continue;
    const asio::ip::address at = plain(own.address());
    if (!at.is_unspecified()) {
      if (at == to) return true;
      continue;
    }
    // A wildcard socket: an IPv6 one accepts IPv4 connections as well (it is dual-stack).
    if (to.is_v4()) {
      if (isLocal(to.to_v4())) return true;
    } else if (at.is_v6() && (to.is_loopback() || to.is_unspecified())) {
      return true;
    }
  }
  return false;
}

}  // namespace net
