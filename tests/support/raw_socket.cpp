// Blocking test sockets with bounded reads, on either platform's socket calls.

#include "support/raw_socket.hpp"

// The system's socket declarations, as Asio includes them on each platform.
#include <algorithm>
#include <asio/detail/socket_types.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/raw_socket_sys.hpp"

namespace testsupport {
namespace {

// Fills a socket address for an IPv4 or IPv6 literal.
socklen_t makeAddr(const std::string& host, std::uint16_t port, sockaddr_storage& ss) {
  // Clears the padding and the fields not set below, such as the IPv6 scope and flow label.
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  // Host names are refused rather than looked up, so an address never depends on a resolver.
  throw std::invalid_argument("not an IP literal: " + host);
}

// Waits until fd is readable; false after the deadline.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew each round, so waits that end early do not extend the
    // deadline. It is cut to whole milliseconds: 0.9 ms left counts as none, and a zero timeout
    // returns false without looking at the socket.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int r = sys::waitReadable(fd, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0) return false;
  }
}

}  // namespace

// Closes the descriptor held so far before taking over the other's, which is left at -1 so that
// only one object closes it.
RawSocket& RawSocket::operator=(RawSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RawSocket::~RawSocket() { close(); }

// A connection that cannot be made gives an empty socket, while a host that is not an IP literal
// throws.
RawSocket RawSocket::connect(std::uint16_t port, const std::string& host) {
  sockaddr_storage ss;
  const socklen_t len = makeAddr(host, port, ss);
  const int fd = sys::newSocket(ss.ss_family);
  if (fd < 0) return RawSocket();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    sys::closeSocket(fd);
    return RawSocket();
  }
  return RawSocket(fd);
}

RawSocket RawSocket::connectFrom(const std::string& source, std::uint16_t port,
                                 const std::string& host) {
  // Both addresses are parsed before the socket is made, so a throw leaves no descriptor open.
  // Port 0 lets the system choose the local port. The socket takes the family of `host`, so
  // `source` has to be of the same family or the bind fails.
  sockaddr_storage local;
  const socklen_t localLen = makeAddr(source, 0, local);
  sockaddr_storage ss;
  const socklen_t len = makeAddr(host, port, ss);
  const int fd = sys::newSocket(ss.ss_family);
  if (fd < 0) return RawSocket();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    sys::closeSocket(fd);
    return RawSocket();
  }
  return RawSocket(fd);
}

bool RawSocket::sendAll(std::string_view data) {
  while (!data.empty()) {
    const long n = sys::sendSome(fd_, data.data(), data.size());
    if (n < 0) return false;
    // A send may take only part of the data; the rest goes in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawSocket::readExact(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n && readable(fd_, deadline)) {
    // Asks for no more than is still missing: with 6 of 10 bytes read, at most 4. Whatever follows
    // stays in the socket for the next read.
    const long got = sys::receiveSome(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// The end of the stream, an error and the timeout all return what arrived so far; the result alone
// does not tell them apart.
std::string RawSocket::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (readable(fd_, deadline)) {
    const long got = sys::receiveSome(fd_, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// False means either that nothing came in time or that data came, in which case one byte of it is
// consumed. A receive error, such as a reset by the peer, counts as an end.
bool RawSocket::sawEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!readable(fd_, deadline)) return false;
  char c;
  const long got = sys::receiveSome(fd_, &c, 1);
  return got <= 0;
}

void RawSocket::shutdownWrite() { sys::shutdownSend(fd_); }

void RawSocket::reset() {
  if (fd_ < 0) return;
  // The linger setting governs how a close behaves, so it has to be made first.
  sys::lingerZero(fd_);
  close();
}

void RawSocket::close() {
  if (fd_ >= 0) sys::closeSocket(fd_);
  // Marks the socket as closed, so that a later close, reset or the destructor does not close a
  // descriptor number that may since have been given to something else.
  fd_ = -1;
}

// The socket listens once the constructor returns, so clients can connect before accept is called;
// the kernel queues them. Failure throws, with the system's reason in the text.
RawListener::RawListener(const std::string& host, std::uint16_t port) : host_(host) {
  sockaddr_storage ss;
  socklen_t len = makeAddr(host, port, ss);
  fd_ = sys::newSocket(ss.ss_family);
  if (fd_ >= 0) sys::prepareListening(fd_);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd_, 128) != 0) {
    throw std::runtime_error("cannot listen on " + host + ": " + sys::lastErrorText());
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is read back from the socket, since a request for port 0 lets the system pick one.
  port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) sys::closeSocket(fd_);
}

std::string RawSocket::peerHost() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

std::string RawListener::address() const {
  // A colon occurs only in IPv6 literals, which need brackets to set the port apart: "::1" with
  // port 8080 becomes "[::1]:8080".
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

RawSocket RawListener::accept(std::chrono::milliseconds timeout) {
  if (!readable(fd_, std::chrono::steady_clock::now() + timeout)) return RawSocket();
  const int fd = sys::acceptOne(fd_);
  return fd < 0 ? RawSocket() : RawSocket(fd);
}

// The port is one that could just be bound, and its listener is closed on return. Nothing reserves
// the number afterwards.
std::uint16_t closedPort() {
  RawListener l;
  return l.port();
}

std::string RawSocket::readUntil(std::string_view mark, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t searched = 0;
  std::vector<char> buf(65536);
  while (got.find(mark, searched) == std::string::npos) {
    // The next search starts where a mark split between two receives could begin. With 10 bytes
    // held and a mark of 4, that is position 7: the last 3 old bytes are searched again with the
    // new ones.
    searched = got.size() < mark.size() ? 0 : got.size() - mark.size() + 1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || sys::waitReadable(fd_, static_cast<int>(left.count())) <= 0) break;
    const long n = sys::receiveSome(fd_, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Bytes received behind the mark are part of the result and are gone from the socket, so a later
  // read does not see them.
  return got;
}

std::string RawSocket::readHead(std::chrono::milliseconds timeout) {
  std::string out;
  while (out.size() < 65536) {
    // Reading byte by byte leaves the body in the socket for the next read. The timeout applies to
    // each byte, not to the whole head.
    auto c = readExact(1, timeout);
    if (c.empty()) break;
    out += c;
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return out;
}

}  // namespace testsupport
