/*
 * Reads interfaces and their IPv4 addresses from the list getifaddrs allocates, which is freed
 * once the walk is done. The name lookup goes through the stateless table object, while the
 * adapter listing is a free function that groups the same entries by interface.
 */
#include "net/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "util/strings.hpp"

namespace net {
namespace {

class LinuxInterfaces final : public InterfaceTable {
 public:
  util::Result<std::vector<std::string>> ipv4Addresses(std::string_view name) const override {
    std::string n(name);
    // getifaddrs alone can't tell an unknown name from an interface without IPv4, so the name is
    // checked first: a known interface without IPv4 gives an empty list, not an error.
    if (n.empty() || ::if_nametoindex(n.c_str()) == 0) {
      return util::Error{std::string(kNoSuchInterface)};
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return util::Error{"route ip+net: " + util::errnoText(errno)};
    }
    std::vector<std::string> out;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
      if (n != p->ifa_name) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
        out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

util::Result<std::vector<Adapter>> systemAdapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return util::Error{"route ip+net: " + util::errnoText(errno)};
  }
  std::vector<Adapter> out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    Adapter* a = nullptr;
    // The list has an entry per address, so an interface can recur. The adapter is searched for
    // anew each time because emplace_back may move the elements and leave an older pointer
    // dangling.
    for (Adapter& known : out) {
      if (known.name == p->ifa_name) a = &known;
    }
    if (a == nullptr) {
      a = &out.emplace_back();
      a->name = p->ifa_name;
      a->index = ::if_nametoindex(p->ifa_name);
    }
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
      a->ipv4.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

const InterfaceTable& systemInterfaces() {
  static const LinuxInterfaces table;
  return table;
}

}  // namespace net
