#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

using namespace std::chrono_literals;

/// A blocking TCP connection for tests that need exact bytes on the wire. Every read is bounded
/// by a time-out, so a test fails instead of hanging.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawSocket& operator=(RawSocket&& o) noexcept;
  ~RawSocket();

  /// Connects to host:port (IPv4 or IPv6 literal); an invalid socket on failure.
  static RawSocket connect(std::uint16_t port, const std::string& host = "127.0.0.1");
  /// The same from the local address `source` (same family, port chosen by the kernel).
  static RawSocket connectFrom(const std::string& source, std::uint16_t port,
                               const std::string& host = "127.0.0.1");

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Writes all of `data`; false on failure.
  bool sendAll(std::string_view data);
  /// Reads until `n` bytes arrived, the stream ended or `timeout` passed; returns what came.
  std::string readExact(std::size_t n, std::chrono::milliseconds timeout = 5s);
  /// Reads one message head, byte by byte, up to its empty line (at most 64 KiB, each byte within
  /// `timeout`); returns what came.
  std::string readHead(std::chrono::milliseconds timeout = 5s);
  /// Reads in large pieces until what came holds `mark`, the stream ends or `timeout` passed;
  /// returns all that came (bytes behind `mark` included).
  std::string readUntil(std::string_view mark, std::chrono::milliseconds timeout = 5s);
  /// Reads until the stream ends (or fails) or `timeout` passed; returns what came.
  std::string readToEnd(std::chrono::milliseconds timeout = 5s);
  /// True when the peer ended its stream (or reset it) within `timeout` with no further byte.
  bool sawEnd(std::chrono::milliseconds timeout = 5s);
  /// The peer's IPv4 address as text; empty when unknown.
  std::string peerHost() const;
  /// Shuts down the sending direction.
  void shutdownWrite();
  /// Closes with a reset (SO_LINGER 0).
  void reset();
  /// Closes normally.
  void close();

 private:
  int fd_ = -1;
};

/// A blocking listener on a loopback address.
class RawListener {
 public:
  /// Listens on `host` and `port` (0: a free one); throws when it cannot.
  explicit RawListener(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const { return port_; }
  /// "host:port" of the listener.
  std::string address() const;
  /// Accepts one connection; an invalid socket after `timeout`.
  RawSocket accept(std::chrono::milliseconds timeout = 5s);

 private:
  std::string host_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A loopback port on which nothing listens (bound once, then released).
std::uint16_t closedPort();

}  // namespace testsupport
