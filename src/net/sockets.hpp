#pragma once

// Socket calls whose means differ between platforms: binding without taking a port early, tying
// a socket to one interface, connecting, duplicating a socket, the listening socket's address
// reuse, and which errors mean that descriptors ran out. One implementation file per platform;
// sockets.cpp holds what they share.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// The system's handle of a socket (a descriptor on Linux, a SOCKET on Windows).
using SocketHandle = tcp::socket::native_handle_type;

/// How many event loops the proxy runs: `wanted`, or with 0 the system's default. On Linux one per
/// core by default, each accepting on a duplicate of the listening socket. On Windows one: a
/// socket joins one I/O completion port for good, so a connection could never move to another
/// loop, and one loop run by one thread keeps every connection with a single owner without
/// handing anything over.
unsigned eventLoopCount(std::uint64_t wanted = 0);
/// The most event loops this system runs (1 on Windows, see eventLoopCount).
unsigned mostEventLoops();

/// Lets `socket`, about to be bound to an address with port 0, take its port only when it
/// connects (IP_BIND_ADDRESS_NO_PORT on Linux, SO_REUSE_UNICASTPORT on Windows), so that binding
/// to one address does not use up a port per connection. Where the system lacks the means, the
/// bind takes a port at once; nothing fails.
void deferPortChoice(tcp::socket& socket);

/// Makes `socket` send through the interface `device` only: SO_BINDTODEVICE with the interface
/// name on Linux, IP_UNICAST_IF with the adapter's index on Windows (the adapter named "{GUID}").
/// `protocol` is the one the socket was opened with. Returns the system's error (no such device,
/// no permission).
std::error_code bindToDevice(tcp::socket& socket, const std::string& device, const tcp& protocol);

/// Connects `socket` (open, maybe bound) to `remote`; cancelling (closing the socket) ends it with
/// operation_aborted.
asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& remote);

/// Sets the listening socket's address reuse before it is bound: SO_REUSEADDR on Linux (a restart
/// binds despite connections in TIME_WAIT), SO_EXCLUSIVEADDRUSE on Windows (where SO_REUSEADDR
/// would let another program take over the port).
void setListenAddressReuse(tcp::acceptor& acceptor, std::error_code& ec);

/// Which limit a failed socket call ran into.
enum class Shortage { None, Process, System };

/// Whether the system error number `code` says that descriptors (sockets) ran out, for this
/// process or for the whole system.
Shortage descriptorShortage(int code);

/// Whether accepting failed with `code` only for now (out of descriptors or memory, a connection
/// that was reset before it was taken): the accept loop tries again after a pause.
bool isTemporaryAcceptError(int code);

/// What a look at a socket found without waiting: a byte, nothing yet (the stream still open), or
/// the end of the stream (or a failure).
enum class Peeked { Byte, Nothing, Ended };
/// Copies the first byte waiting on `socket` into `first` without taking it and without waiting.
Peeked peekNow(tcp::socket& socket, char& first);

/// Clears the thread's last system error before a call that may or may not set it (getaddrinfo).
void clearSystemError();

/// getaddrinfo's failure `rc` as the code and text that Asio's own resolver gives for it; where
/// `rc` says that the system failed, the thread's last system error is taken instead.
std::error_code addrinfoError(int rc);
/// The thread's last system error when getaddrinfo's `rc` says that the system failed and that
/// error is known; nothing otherwise (this platform's part of addrinfoError).
std::optional<std::error_code> addrinfoSystemError(int rc);

/// A second handle to the socket `handle` (dup on Linux, WSADuplicateSocket on Windows), or the
/// system's error.
util::Result<SocketHandle> duplicateSocket(SocketHandle handle);

/// Closes a socket handle that no Asio object owns.
void closeSocket(SocketHandle handle);

}  // namespace net
