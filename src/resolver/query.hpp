#pragma once

#include <cstdint>
#include <string>

#include "resolver/dns_message.hpp"

namespace resolver {

/// The next query identifier: the low 16 bits of the process-wide generator's next number (a
/// fixed-seed generator behind its own lock) XORed with the nanoseconds of the current second.
/// Safe from any thread.
std::uint16_t nextQueryId();

/// The query for `name` (fully qualified) and `qType`: identifier `id`, only recursion desired
/// set, one question of class IN, no records, no compression.
DnsMessage buildQuery(std::string name, std::uint16_t qType, std::uint16_t id = nextQueryId());

}  // namespace resolver
