/*
 * Wraps the Linux socket calls that Asio does not offer in this form, turning errno into
 * std::error_code where the caller needs the reason. The functions hold no state of their own and
 * work directly on native handles. connectSocket is the one that suspends: it starts the connect,
 * waits until the socket is writable and then reads the outcome. The getaddrinfo helpers work as a
 * pair, errno being cleared before the lookup and read after it.
 */
#include "net/sockets.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace net {

unsigned eventLoopCount(std::uint64_t wanted) {
  // Compared in 64 bits and narrowed only afterwards, so a huge request cannot wrap: 1000 gives
  // 256, and 4294967297 gives 256 rather than 1.
  if (wanted > 0) return static_cast<unsigned>(std::min<std::uint64_t>(wanted, mostEventLoops()));
  // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
  // one loop.
  return std::clamp(std::thread::hardware_concurrency(), 1u, mostEventLoops());
}

unsigned mostEventLoops() { return 256; }

void deferPortChoice(tcp::socket& socket) {
#ifdef IP_BIND_ADDRESS_NO_PORT
  const int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
}

std::error_code bindToDevice(tcp::socket& socket, const std::string& device, const tcp&) {
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                   static_cast<socklen_t>(device.size())) != 0) {
    return std::error_code(errno, asio::error::get_system_category());
  }
  return {};
}

// The socket is switched to non-blocking mode for good (every use of it is asynchronous): the
// connect is started at once and its outcome read once the socket is writable, without the
// readiness test that a generic connect makes first.
asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& remote) {
  std::error_code ec;
  // Must come before the connect: on a blocking socket the call below would hold up the whole
  // event loop until the peer answers.
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), remote.data(), static_cast<socklen_t>(remote.size())) ==
      0) {
    co_return std::error_code{};
  }
  if (errno != EINPROGRESS) co_return std::error_code(errno, asio::error::get_system_category());
  auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
  if (wec) co_return wec;
  int error = 0;
  socklen_t len = sizeof error;
  // Writable means only that the attempt is over, so a refused connection arrives here too;
  // SO_ERROR tells success (0) from failure.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    error = errno;
  }
  if (error != 0) co_return std::error_code(error, asio::error::get_system_category());
  co_return std::error_code{};
}

void setListenAddressReuse(tcp::acceptor& acceptor, std::error_code& ec) {
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

Shortage descriptorShortage(int code) {
  if (code == EMFILE) return Shortage::Process;
  if (code == ENFILE) return Shortage::System;
  return Shortage::None;
}

// Failures of a single connection stand beside the shortages because accept can report an error
// already pending on the connection it was about to hand over; the listening socket stays usable.
bool isTemporaryAcceptError(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

Peeked peekNow(tcp::socket& socket, char& first) {
  for (;;) {
    // MSG_DONTWAIT covers this one call whatever mode the socket is in, and MSG_PEEK leaves the
    // byte for the next real read.
    const ssize_t got = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return Peeked::Byte;
    if (got == 0) return Peeked::Ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peeked::Nothing : Peeked::Ended;
  }
}

void clearSystemError() { errno = 0; }

std::optional<std::error_code> addrinfoSystemError(int rc) {
  // errno counts only if it was cleared before the lookup; a 0 here makes addrinfoError fall back
  // to its default, host_not_found.
  if (rc == EAI_SYSTEM && errno != 0)
    return std::error_code(errno, asio::error::get_system_category());
  return std::nullopt;
}

util::Result<SocketHandle> duplicateSocket(SocketHandle handle) {
  const int fd = ::dup(handle);
  if (fd < 0) {
    const std::error_code ec(errno, asio::error::get_system_category());
    return util::Error{ec.message(), ec};
  }
  return fd;
}

void closeSocket(SocketHandle handle) { ::close(handle); }

}  // namespace net
