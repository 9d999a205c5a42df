/*
 * Each function wraps one Linux socket call and keeps no state beyond the descriptor and errno.
 * lastErrorText reads errno, so call it right after the failure, before another call overwrites
 * the value.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/raw_socket_sys.hpp"

namespace testsupport::sys {

int newSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void closeSocket(int fd) { ::close(fd); }

int waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, ms);
  // A signal that interrupts poll gives 0, like a wait that ran out, so a caller can't tell the
  // two apart without its own clock.
  return r < 0 && errno == EINTR ? 0 : r;
}

long sendSome(int fd, const char* data, std::size_t n) {
  for (;;) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

long receiveSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void shutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }

void lingerZero(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void prepareListening(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int acceptOne(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

std::string lastErrorText() { return std::strerror(errno); }

}  // namespace testsupport::sys
