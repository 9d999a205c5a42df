#pragma once

// The built proxy on a loopback port, started with environment variables, for tests of the
// behaviours those variables switch on.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace testsupport {

/// The built proxy, its banner seen (port 0 when it never came).
struct RunningProxy {
  Process process;
  std::uint16_t port = 0;
};

/// Starts the built proxy with `-ip 127.0.0.1 -dns 127.0.0.1` on a free loopback port, `env` in
/// its environment and `extra` words behind.
inline RunningProxy startProxy(std::vector<std::pair<std::string, std::string>> env,
                               std::vector<std::string> extra = {}) {
  const std::uint16_t port = closedPort();
  std::vector<std::string> argv = {proxyBinary(),
                                   "-ip",
                                   "127.0.0.1",
                                   "-dns",
                                   "127.0.0.1",
                                   "-listen",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process::Options opts;
  opts.env = std::move(env);
  RunningProxy p{Process::start(argv, opts), 0};
  if (p.process.waitFor("TamselProxy listen on")) p.port = port;
  return p;
}

/// The port of the peer of a connected socket; 0 when unknown.
inline std::uint16_t peerPort(const RawSocket& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

/// The lines of a text file (none when it does not exist).
inline std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Waits until `path` holds at least `n` lines; returns them (fewer after `timeout`).
inline std::vector<std::string> waitForLines(
    const std::string& path, std::size_t n,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = fileLines(path);
    if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
