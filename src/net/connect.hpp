#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/asio.hpp"
#include "net/dial.hpp"
#include "net/endpoint.hpp"
#include "util/result.hpp"

namespace net {

/// The texts for running out of descriptors, as the proxy writes them wherever a socket could not
/// be opened for it.
inline constexpr std::string_view kTooManyOpenFiles = "too many open files";
inline constexpr std::string_view kTooManyOpenFilesInSystem = "too many open files in system";

/// Whether `ec` says that the process or the system has run out of descriptors.
bool outOfDescriptors(const std::error_code& ec);

/// The text of a system error: kTooManyOpenFiles or kTooManyOpenFilesInSystem when descriptors
/// ran out, the system's own message otherwise.
std::string systemErrorText(const std::error_code& ec);

/// Resolves a "host:port" text to one TCP endpoint: a numeric host is used as it is; a name goes
/// through systemLookup (one lookup per host and port at a time, off the event loops, bounded in
/// time), and its first IPv4 address is preferred. Errors read "lookup HOST: <reason>" or
/// "address ADDR: <reason>".
asio::awaitable<util::Result<tcp::endpoint>> resolveTcpAddr(std::string_view addr);

/// Forms a TCP endpoint from "host:port" without asking anyone: the host must be a numeric
/// address and the port a decimal number. Errors read like those of resolveTcpAddr, and a name
/// gives `nameError` with the host filled in for "%s".
util::Result<tcp::endpoint> numericTcpAddr(std::string_view addr, std::string_view nameError);

/// The local end that every outgoing socket is bound to: `address` with port 0, formed once
/// before anything is served and kept, its failure included, so that every connection fails
/// alike. A numeric address is taken as it is. A name is resolved by the operating system at once
/// (this call blocks: start-up only), its first IPv4 address preferred, unless `numericOnly`: then
/// it fails with `nameError`, the host filled in for "%s". Errors read like those of
/// resolveTcpAddr and numericTcpAddr for `address` followed by ":0".
util::Result<tcp::endpoint> formLocalEnd(std::string_view address, bool numericOnly = false,
                                         std::string_view nameError = {});

/// Connects a new socket on the calling coroutine's executor to `remote`, bound first to `local`
/// when given, and to the network interface `device` (bindToDevice) when that is not empty.
/// The local port is picked at connect time where the system can (deferPortChoice), so binding to
/// one address does not use up a port per connection. Errors read "dial tcp LOCAL->REMOTE: connect:
/// <reason>" (without "LOCAL->" when unbound), "...: socket: <reason>" (kTooManyOpenFiles when
/// descriptors ran out), or "...: bind to device NAME: <reason>".
asio::awaitable<util::Result<tcp::socket>> connectFrom(std::optional<tcp::endpoint> local,
                                                       tcp::endpoint remote,
                                                       std::string device = {});

/// Binds a throw-away socket to the interface `device` (bindToDevice), to learn at start-up
/// whether the process may do so: the system's error text when it may not (no such device, no
/// permission).
util::Status probeBindToDevice(const std::string& device);

/// The default dial function: resolves by the operating system and connects unbound.
DialFunc plainDialer();

}  // namespace net
