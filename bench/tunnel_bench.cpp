// CONNECT tunnels through the engine served in process on loopback: bulk throughput of one
// tunnel, and the memory an idle tunnel costs the proxy (resident set growth per open tunnel).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "support/served_engine.hpp"

namespace {

// Plain descriptors on the bench's side, so the resident set it measures is the proxy's.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) throw std::runtime_error("write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) throw std::runtime_error("read failed");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A listening target on a free loopback port.
struct Target {
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  std::uint16_t port = 0;
  Target() {
    auto sa = loopback(0);
    socklen_t len = sizeof sa;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listener.fd, 4096) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port = ntohs(sa.sin_port);
  }
};

// One open tunnel: the client's end and the target's end.
struct Tunnel {
  Fd client;
  Fd target;
};

Tunnel openTunnel(Target& target, std::uint16_t proxyPort) {
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  auto sa = loopback(proxyPort);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("cannot connect to the proxy");
  }
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target.port) + " HTTP/1.1\r\n\r\n";
  writeAll(client.fd, head.data(), head.size());
  Fd peer(::accept(target.listener.fd, nullptr, nullptr));
  char ok[19];
  readAll(client.fd, ok, sizeof ok);
  return {std::move(client), std::move(peer)};
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_TunnelThroughput(benchmark::State& state) {
  testsupport::ServedEngine served(forward::makeHttpTransport());
  Target target;
  auto t = openTunnel(target, served.port());
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::vector<char> out(chunk, 'x'), in(chunk), back(chunk);
  for (auto _ : state) {
    // One chunk up through the tunnel and back down, so both directions carry it.
    std::thread echo([&] {
      readAll(t.target.fd, in.data(), chunk);
      writeAll(t.target.fd, in.data(), chunk);
    });
    writeAll(t.client.fd, out.data(), chunk);
    readAll(t.client.fd, back.data(), chunk);
    echo.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(chunk));
}
BENCHMARK(BM_TunnelThroughput)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

void BM_IdleTunnelMemory(benchmark::State& state) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testsupport::ServedEngine served(forward::makeHttpTransport());
    Target target;
    // Warm up allocator pools and threads before the baseline.
    std::vector<Tunnel> tunnels;
    tunnels.push_back(openTunnel(target, served.port()));
    const long before = residentKiB();
    for (int i = 1; i < count; ++i) tunnels.push_back(openTunnel(target, served.port()));
    // Every tunnel has carried a byte each way, then sits idle.
    for (auto& t : tunnels) {
      char c = 'a';
      writeAll(t.client.fd, &c, 1);
      readAll(t.target.fd, &c, 1);
      writeAll(t.target.fd, &c, 1);
      readAll(t.client.fd, &c, 1);
    }
    const long after = residentKiB();
    state.counters["bytes_per_idle_tunnel"] =
        static_cast<double>(after - before) * 1024.0 / static_cast<double>(count - 1);
    state.counters["tunnels"] = count;
  }
}
BENCHMARK(BM_IdleTunnelMemory)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
