#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace net {

/// The operating system's network interface table, behind a seam so that each platform supplies
/// its own (getifaddrs on Linux, GetAdaptersInfo on Windows).
class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  /// The IPv4 addresses of the interface whose system name equals `name` exactly (case-sensitive),
  /// as dotted texts in the order the system lists them. Fails with "net: no such interface" when
  /// no interface has that name (on Windows followed by a list of the adapters, see
  /// noSuchAdapter), or with the system's error text when the table cannot be read.
  virtual util::Result<std::vector<std::string>> ipv4Addresses(std::string_view name) const = 0;
};

/// The table of this machine (getifaddrs on Linux, GetAdaptersInfo on Windows).
const InterfaceTable& systemInterfaces();

inline constexpr std::string_view kNoSuchInterface = "net: no such interface";

/// One network adapter as the system lists it.
struct Adapter {
  std::string name;               ///< the system's name: "eth0", or "{GUID}" on Windows
  std::string friendlyName;       ///< the name users see ("Ethernet 2"); may be empty
  std::uint32_t index = 0;        ///< the system's interface index
  std::vector<std::string> ipv4;  ///< dotted addresses in the system's order, 0.0.0.0 included
};

/// The adapters of this machine, in the system's order. Errors read "route ip+net: REASON".
util::Result<std::vector<Adapter>> systemAdapters();

/// The adapter of `adapters` whose name equals `name` exactly (case-sensitive); null when none.
const Adapter* findAdapter(const std::vector<Adapter>& adapters, std::string_view name);

/// The error for a name that no adapter has, with the adapters listed on the same line so that
/// a user can copy the right name: "net: no such interface; adapters: {GUID} (Ethernet)
/// 192.168.1.5, {GUID} (VPN) 0.0.0.0". An adapter without an address or a friendly name shows
/// without it; with no adapters the text stops after "net: no such interface".
std::string noSuchAdapter(const std::vector<Adapter>& adapters);

}  // namespace net
