#pragma once

#include <optional>
#include <string_view>

#include "net/asio.hpp"
#include "net/dial.hpp"
#include "util/result.hpp"

namespace net {

/// Splits "host:port" (IPv6 hosts in brackets) at its last colon; false when there is no colon or
/// a bracket is unbalanced.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port);

/// Resolves a "host:port" text to one TCP endpoint: a numeric host is used as it is; a name goes
/// through the operating system's resolver without blocking the I/O thread, and its first IPv4
/// address is preferred. Errors read "lookup HOST: <reason>" or "address ADDR: <reason>".
asio::awaitable<util::Result<tcp::endpoint>> resolveTcpAddr(std::string_view addr);

/// Forms a TCP endpoint from "host:port" without asking anyone: the host must be a numeric
/// address and the port a decimal number. Errors read like those of resolveTcpAddr, and a name
/// gives `nameError` with the host filled in for "%s".
util::Result<tcp::endpoint> numericTcpAddr(std::string_view addr, std::string_view nameError);

/// Connects a new socket on the calling coroutine's executor to `remote`, bound first to `local`
/// when given, and to the network interface `device` (SO_BINDTODEVICE) when that is not empty.
/// The local port is picked at connect time (IP_BIND_ADDRESS_NO_PORT), so binding to one address
/// does not use up a port per connection. Errors read "dial tcp LOCAL->REMOTE: connect: <reason>"
/// (without "LOCAL->" when unbound), or "...: bind to device NAME: <reason>".
asio::awaitable<util::Result<tcp::socket>> connectFrom(std::optional<tcp::endpoint> local,
                                                       tcp::endpoint remote,
                                                       std::string device = {});

/// Binds a throw-away socket to the interface `device` with SO_BINDTODEVICE, to learn at start-up
/// whether the process may do so: the system's error text when it may not (no such device, no
/// permission).
util::Status probeBindToDevice(const std::string& device);

/// The default dial function: resolves by the operating system and connects unbound.
DialFunc plainDialer();

}  // namespace net
