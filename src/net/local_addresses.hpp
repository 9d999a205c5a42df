#pragma once

// The addresses this host holds, as the operating system lists them now, read from the adapter
// table (getifaddrs on Linux, GetAdaptersInfo on Windows).

#include <vector>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// The IPv4 addresses that the interfaces of this host hold at the moment of the call, in the
/// order the system lists them (an address held by two interfaces appears twice). Fails with the
/// system's error text when the table cannot be read. Cheap enough to call on an event loop: the
/// system answers from its own tables without waiting on the network.
util::Result<std::vector<asio::ip::address_v4>> localIPv4Addresses();

}  // namespace net
