#pragma once

// The socket calls of the raw test sockets whose means differ between platforms; raw_socket.cpp
// builds everything else on them. One implementation file per platform.

#include <cstddef>
#include <string>

namespace testsupport::sys {

/// A new TCP socket of address family `family`, not inherited by child processes; -1 on failure.
int newSocket(int family);
/// Closes `fd`.
void closeSocket(int fd);
/// Waits up to `ms` milliseconds for `fd` to become readable: above 0 when it is, 0 after the
/// wait (or an interrupted one), below 0 when the wait failed.
int waitReadable(int fd, int ms);
/// Sends some of `n` bytes (never raising a signal), retrying an interrupted call: the count
/// sent, or below 0 on failure.
long sendSome(int fd, const char* data, std::size_t n);
/// Receives up to `n` bytes, retrying an interrupted call: the count, 0 at the end of the stream,
/// below 0 on failure.
long receiveSome(int fd, char* buf, std::size_t n);
/// Shuts down the sending direction.
void shutdownSend(int fd);
/// Makes the coming close a reset (SO_LINGER 0).
void lingerZero(int fd);
/// Prepares a socket about to listen: on Linux its port may be bound again at once after a close,
/// on Windows no other socket may bind it while it is held.
void prepareListening(int fd);
/// Accepts one connection waiting on `fd`; -1 on failure.
int acceptOne(int fd);
/// The last socket error as text.
std::string lastErrorText();

}  // namespace testsupport::sys
