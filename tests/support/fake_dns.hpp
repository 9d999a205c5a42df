#pragma once

// A DNS server over TCP for tests, with replies written byte by byte by the test itself (never
// with the resolver's own codec, so that a codec fault cannot hide itself).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

/// What the server does on a connection once the query has arrived.
struct DnsAction {
  std::string send;   // written as it is, length prefix included; may be empty
  bool hold = false;  // then stay silent until the client closes the connection
};

/// One connection that the server accepted.
struct DnsConnection {
  std::string peer;       // the client's address, without port
  std::string firstRead;  // what the first receive returned
  std::string query;      // the bytes after the two-byte length, as far as they arrived
  bool complete = false;  // the whole announced query arrived
};

/// Serves one connection at a time on its own thread. The script gets each complete query and the
/// connection's index (0 for the first connection); incomplete queries are recorded and closed.
class FakeDnsServer {
 public:
  using Script = std::function<DnsAction(const std::string& query, std::size_t index)>;

  /// Listens on host:port (port 0: a free one); throws when it cannot.
  FakeDnsServer(const std::string& host, std::uint16_t port, Script script);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// The connections so far, after waiting up to `timeout` for at least `atLeast` of them.
  std::vector<DnsConnection> connections(
      std::size_t atLeast = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void serve();
  void handle(int fd, std::string peer, std::size_t index);

  Script script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<DnsConnection> connections_;
  bool stop_ = false;
  std::thread thread_;
};

/// Hand-written DNS bytes for fake servers.
namespace dnsbytes {

inline constexpr unsigned kAnswer = 0x8180;     // response, recursion desired and available
inline constexpr unsigned kTruncated = 0x8380;  // the same with the truncation bit
inline constexpr unsigned kNameError = 0x8183;  // response code 3

std::string u16(unsigned v);
/// "a.b" as the labels 01 61 01 62 00; "" is the root. No escapes.
std::string labels(std::string_view dotted);
/// The two-byte length in front of `message`.
std::string frame(const std::string& message);
/// A reply to `query`: its identifier, `flags`, its question copied, and the given answer records.
std::string reply(const std::string& query, unsigned flags,
                  const std::vector<std::string>& answers = {});
/// An A record (class IN, TTL `ttl` seconds) for `owner`.
std::string aRecord(std::string_view owner, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                    std::uint8_t d, std::uint32_t ttl = 1);
/// A CNAME record (class IN, TTL 1) from `owner` to `target`.
std::string cnameRecord(std::string_view owner, std::string_view target);
/// The identifier and additional count of a query (0 when it is too short).
unsigned idOf(const std::string& query);
unsigned additionalCount(const std::string& query);

}  // namespace dnsbytes
}  // namespace testsupport
