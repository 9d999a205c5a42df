#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "support/raw_socket_sys.hpp"

namespace testsupport::sys {
namespace {

// Winsock is started once for the test program (Asio starts it too, but a test may use these
// sockets before any Asio object exists).
const struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsockStarted;

}  // namespace

int newSocket(int family) { return static_cast<int>(::socket(family, SOCK_STREAM, IPPROTO_TCP)); }

void closeSocket(int fd) { ::closesocket(fd); }

int waitReadable(int fd, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLIN, 0};
  return ::WSAPoll(&p, 1, ms);
}

long sendSome(int fd, const char* data, std::size_t n) {
  return ::send(fd, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
}

long receiveSome(int fd, char* buf, std::size_t n) {
  return ::recv(fd, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
}

void shutdownSend(int fd) { ::shutdown(fd, SD_SEND); }

void lingerZero(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void prepareListening(int fd) {
  // SO_EXCLUSIVEADDRUSE: no other socket may take the port while it is held (Windows'
  // SO_REUSEADDR would let another bind it as well).
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

int acceptOne(int fd) { return static_cast<int>(::accept(fd, nullptr, nullptr)); }

std::string lastErrorText() { return "error " + std::to_string(::WSAGetLastError()); }

}  // namespace testsupport::sys
