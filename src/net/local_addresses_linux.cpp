/*
 * Collects this host's IPv4 addresses straight from the getifaddrs entries, without going through
 * text.
 */
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>

#include "net/local_addresses.hpp"
#include "util/strings.hpp"

namespace net {

util::Result<std::vector<asio::ip::address_v4>> localIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return util::Error{"route ip+net: " + util::errnoText(errno)};
  std::vector<asio::ip::address_v4> out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    out.emplace_back(ntohl(sin->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace net
