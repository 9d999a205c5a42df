#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace net {

/// The operating system's network interface table, behind a seam so that another platform
/// (adapter names from GetAdaptersInfo on Windows) can supply its own.
class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  /// The IPv4 addresses of the interface whose system name equals `name` exactly (case-sensitive),
  /// as dotted texts in the order the system lists them. Fails with "net: no such interface" when
  /// no interface has that name, or with the system's error text when the table cannot be read.
  virtual util::Result<std::vector<std::string>> ipv4Addresses(std::string_view name) const = 0;
};

/// The table of this machine (getifaddrs on Linux).
const InterfaceTable& systemInterfaces();

inline constexpr std::string_view kNoSuchInterface = "net: no such interface";

}  // namespace net
