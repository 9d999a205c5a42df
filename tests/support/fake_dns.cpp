/*
 * Serves scripted DNS answers over TCP from one background thread, which takes connections
 * strictly one after another. Each accepted connection is read up to one length-prefixed query,
 * recorded for the tests, and, if the query was complete, answered with the bytes the script
 * returns. The mutex guards the stop flag and the recorded connections; a condition variable wakes
 * tests waiting for a record. The byte helpers at the end build the wire-format replies that
 * scripts send and pick fields out of queries.
 */
#include "support/fake_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable; false after the deadline or when `stop` says so.
bool pollReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts at most 100 ms, and the time left is computed afresh every round, so an
    // interrupted poll does not extend the deadline.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

FakeDnsServer::FakeDnsServer(const std::string& host, std::uint16_t port, Script script)
    : script_(std::move(script)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Parsed before the socket exists, so a bad address throws with no descriptor to close.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 literal: " + host);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    // The text is taken before close(), which may change errno.
    const std::string why = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("fake DNS server on " + host + ": " + why);
  }
  // With port 0 the system picks the port, so the bound address is read back to learn it.
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The descriptor is closed only after the join, since the thread polls and accepts on it until
  // then.
  thread_.join();
  ::close(listenFd_);
}

std::vector<DnsConnection> FakeDnsServer::connections(std::size_t atLeast,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // On timeout the caller still gets a copy of what was recorded, possibly fewer than `atLeast`.
  changed_.wait_for(lock, timeout, [&] { return connections_.size() >= atLeast; });
  return connections_;
}

void FakeDnsServer::serve() {
  std::size_t index = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    if (!pollReadable(listenFd_, Clock::now() + std::chrono::milliseconds(100))) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // The index advances for incomplete queries too: if the first client hangs up early, the next
    // query reaches the script with index 1.
    handle(fd, text, index++);
    ::close(fd);
  }
}

void FakeDnsServer::handle(int fd, std::string peer, std::size_t index) {
  DnsConnection c;
  c.peer = std::move(peer);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool first = true;
  for (;;) {
    if (got.size() >= 2) {
      // The prefix is big-endian and does not count itself: bytes 0x01 0x02 announce 258 bytes, so
      // 260 must arrive.
      const std::size_t want =
          2 + (static_cast<unsigned char>(got[0]) << 8 | static_cast<unsigned char>(got[1]));
      if (got.size() >= want) {
        c.complete = true;
        break;
      }
    }
    if (!pollReadable(fd, deadline)) break;
    char buf[65536 + 2];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Keeps what the first recv returned, which shows whether the prefix and the message arrived
    // together.
    if (first) c.firstRead.assign(buf, static_cast<std::size_t>(n));
    first = false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // A query cut short is kept as well, without its prefix; `complete` tells the two apart.
  if (got.size() > 2) c.query = got.substr(2);
  // Copied out because `c` is moved into the shared list before the script runs.
  const bool complete = c.complete;
  const std::string query = c.query;
  {
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(c));
  }
  // The record is published before the answer is sent, so a test can see a query whose reply is
  // held back.
  changed_.notify_all();
  if (!complete) return;

  DnsAction action = script_(query, index);
  std::string_view out = action.send;
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!action.hold) return;
  // Silent until the client gives up (or the test ends).
  const auto holdUntil = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    // Short waits let the destructor's stop flag end a held connection within about 100 ms.
    if (!pollReadable(fd, std::min(holdUntil, Clock::now() + std::chrono::milliseconds(100)))) {
      if (Clock::now() >= holdUntil) return;
      continue;
    }
    char buf[512];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

namespace dnsbytes {

std::string u16(unsigned v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// "self.test" becomes 4 "self" 4 "test" 0, 11 bytes; an empty name gives just the zero byte.
std::string labels(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

std::string frame(const std::string& message) { return u16(message.size()) + message; }

std::string reply(const std::string& query, unsigned flags,
                  const std::vector<std::string>& answers) {
  // The question runs from byte 12 to its zero label and two more 16-bit fields.
  std::size_t end = 12;
  // Each step skips a length byte and its label. For "self.test" the walk goes 12, 17, 22 and
  // stops at the zero byte; adding 5 takes in that byte, the type and the class, ending at 27.
  while (end < query.size() && query[end] != '\0')
    end += 1 + static_cast<unsigned char>(query[end]);
  end = std::min(query.size(), end + 5);
  // The ID and question are echoed from the query, while its additional records are dropped and
  // counted as zero.
  std::string out = query.substr(0, 2) + u16(flags) + u16(1) + u16(answers.size()) + u16(0) +
                    u16(0) + (query.size() > 12 ? query.substr(12, end - 12) : std::string());
  for (const auto& a : answers) out += a;
  return out;
}

std::string aRecord(std::string_view owner, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                    std::uint8_t d, std::uint32_t ttl) {
  // Type 1 and class 1, then the 32-bit TTL as two halves, high one first, and the address length.
  return labels(owner) + u16(1) + u16(1) + u16(ttl >> 16) + u16(ttl & 0xFFFF) + u16(4) +
         std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

std::string cnameRecord(std::string_view owner, std::string_view target) {
  const std::string data = labels(target);
  // Type 5 with a fixed TTL of 1; the length is that of the encoded target, 13 for "origin.test".
  return labels(owner) + u16(5) + u16(1) + u16(0) + u16(1) + u16(data.size()) + data;
}

unsigned idOf(const std::string& query) {
  if (query.size() < 2) return 0;
  return static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1]);
}

unsigned additionalCount(const std::string& query) {
  // A query shorter than the 12-byte header counts as having no additional records.
  if (query.size() < 12) return 0;
  return static_cast<unsigned char>(query[10]) << 8 | static_cast<unsigned char>(query[11]);
}

}  // namespace dnsbytes
}  // namespace testsupport
