#pragma once

// What a process holds, read from /proc: its descriptors by kind, the TCP states of its sockets
// and its resident memory. Load and fault tests compare these before and after.

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// A process's open descriptors by kind, and the inodes of its sockets.
struct Descriptors {
  std::size_t sockets = 0;
  std::size_t pipes = 0;
  std::size_t other = 0;
  std::set<unsigned long> socketInodes;
  std::size_t total() const { return sockets + pipes + other; }
};

/// The descriptors of `pid` (all zero when its /proc entry cannot be read).
Descriptors descriptorsOf(pid_t pid);

/// The kernel's TCP state of each socket in `inodes` that its tables list (IPv4 and IPv6), as the
/// tables write it ("08" is CLOSE-WAIT), with "local->remote" in their hexadecimal form.
std::vector<std::pair<std::string, std::string>> tcpStates(const std::set<unsigned long>& inodes);

/// How many of `inodes` are TCP sockets in CLOSE-WAIT.
std::size_t closeWaitCount(const std::set<unsigned long>& inodes);

class Process;

/// Waits up to `within` until `proxy` holds no more sockets and other descriptors than `rest`, at
/// most `sparePipeEnds` pipe ends more, and no socket in CLOSE-WAIT (its standard error is read
/// meanwhile, so that a full pipe never stalls it). Empty when it got there; else what it holds.
std::string settle(Process& proxy, const Descriptors& rest, std::size_t sparePipeEnds,
                   std::chrono::milliseconds within);

/// The resident memory of `pid` in KiB (VmRSS); -1 when unreadable.
long residentKib(pid_t pid);

/// The same in bytes; -1 when unreadable.
long residentBytes(pid_t pid);

/// Whether this build runs under a sanitizer's runtime, whose shadow memory and quarantine of
/// freed blocks make figures of resident memory and of load mean nothing.
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace testsupport
