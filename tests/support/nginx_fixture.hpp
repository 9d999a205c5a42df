#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_ca.hpp"

namespace testsupport {

/// nginx (Debian's) as an origin server for tests: run in the foreground (master and one worker)
/// as a child process with a generated configuration in a temporary directory, on sockets the
/// test opened on ports the kernel chose (handed to nginx as inherited sockets, so it serves from
/// the first moment). Sockets and nginx are made in the network namespace of the calling thread,
/// on 127.0.0.1 unless a server names another local address. The document root is root(); every
/// server writes its own access log.
class Nginx {
 public:
  /// One server block.
  struct Server {
    std::string name;                   ///< names its access log: logs/<name>.access
    bool tls = false;                   ///< listen with "ssl"
    std::string certFile;               ///< for tls
    std::string keyFile;                ///< for tls
    std::string extra;                  ///< further directives inside the server block
    std::string address = "127.0.0.1";  ///< the local IPv4 address it listens on
  };

  /// Starts nginx with the given servers; throws std::runtime_error with nginx's error log when it
  /// does not come up or is not installed.
  explicit Nginx(std::vector<Server> servers);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  /// True when the nginx binary exists on this machine.
  static bool installed();

  /// The port of the server at `index` (in the order given).
  std::uint16_t port(std::size_t index = 0) const { return ports_.at(index); }
  /// Writes a file under the document root.
  void put(const std::string& path, const std::string& content) const;
  /// The access log of the named server, one line per request: connection serial number,
  /// requests on that connection so far, "request line", status, body bytes sent,
  /// "Accept-Encoding", "User-Agent".
  std::string accessLog(const std::string& name) const;
  /// The access log of the named server as lines split into words, once it holds at least
  /// `atLeast` lines (nginx writes a line just after it answered; waits at most 5 seconds).
  std::vector<std::vector<std::string>> accessEntries(const std::string& name,
                                                      std::size_t atLeast = 0) const;
  /// nginx's error log.
  std::string errorLog() const;

 private:
  void stop();

  TempDir dir_;
  std::vector<std::uint16_t> ports_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
