#pragma once

// Address ranges written as CIDR blocks, and lists of them as users write them in settings.

#include <string_view>
#include <vector>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// One address range: the addresses whose first `prefix` bits equal those of `base`.
struct Cidr {
  asio::ip::address base;
  unsigned prefix = 0;

  /// Whether `addr` lies in the range. An IPv4 address written in IPv6 form (::ffff:a.b.c.d) is
  /// taken as the IPv4 address it carries; IPv4 and IPv6 ranges never match the other family.
  bool contains(const asio::ip::address& addr) const;
};

/// The ranges the word "private" stands for: loopback (127.0.0.0/8, ::1/128), the private IPv4
/// blocks (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16), link-local (169.254.0.0/16, fe80::/10),
/// unique-local IPv6 (fc00::/7) and the unspecified address (0.0.0.0/8, ::/128), which the kernel
/// delivers to the host itself.
const std::vector<Cidr>& privateRanges();

/// Parses a comma-separated list of ranges: "a.b.c.d/n", "x::y/n", a bare address (one host), or
/// the word "private"; blanks around entries are ignored, empty entries are errors. Errors name
/// the entry: "invalid address range %q".
util::Result<std::vector<Cidr>> parseCidrList(std::string_view text);

/// Whether any range of `ranges` contains `addr`.
bool anyContains(const std::vector<Cidr>& ranges, const asio::ip::address& addr);

}  // namespace net
