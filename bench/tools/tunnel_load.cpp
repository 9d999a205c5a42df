// Load generator for CONNECT tunnels through any HTTP proxy, with its own loopback target.
//
//   tunnel_load throughput PROXY|direct MIB          one tunnel, MIB mebibytes client -> target
//   tunnel_load rate PROXY|direct SECONDS CLIENTS    new tunnels per second: connect, CONNECT,
//                                                    200, 100-byte echo, close
//   tunnel_load idle PROXY COUNT PID                 COUNT tunnels held open at once; resident set
//                                                    growth of process PID per tunnel
//
// PROXY is "127.0.0.1:PORT"; "direct" connects straight to the target instead. Every mode is
// bounded in count and time. Output: one line "key=value ..." per run.
//
// The target listens on 127.0.0.1 unless TUNNEL_TARGET_IP names another address; with
// TUNNEL_TARGET_NETNS (a network namespace file such as /run/netns/NAME) its listening socket is
// made inside that namespace, so tunnels leave the proxy's namespace over whatever link joins them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// The target's address: TUNNEL_TARGET_IP, or 127.0.0.1.
std::string targetIp() {
  const char* ip = std::getenv("TUNNEL_TARGET_IP");
  return ip != nullptr && *ip != '\0' ? ip : "127.0.0.1";
}

// Runs `make` with the calling thread inside the network namespace TUNNEL_TARGET_NETNS (when set)
// and returns to the thread's own namespace afterwards; sockets made meanwhile stay in the
// target's.
template <class F>
void inTargetNamespace(F make) {
  const char* path = std::getenv("TUNNEL_TARGET_NETNS");
  if (path == nullptr || *path == '\0') return make();
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(path, O_RDONLY | O_CLOEXEC);
  if (own < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("enter ") + path + ": " + std::strerror(errno));
  }
  ::close(target);
  std::exception_ptr failed;
  try {
    make();
  } catch (...) {
    failed = std::current_exception();
  }
  if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // the rest must not run in the target's
  ::close(own);
  if (failed) std::rethrow_exception(failed);
}

// The target: an echo server on a port of targetIp(), on one I/O thread. A connection that sends a
// byte stream gets it echoed, except in sink mode where bytes are counted and dropped.
class Target {
 public:
  explicit Target(bool sink) : sink_(sink), acceptor_(io_) {
    inTargetNamespace([this] {
      const tcp::endpoint at{asio::ip::make_address(targetIp()), 0};
      acceptor_.open(at.protocol());
      acceptor_.bind(at);
      acceptor_.listen(8192);
    });
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t received() const { return received_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) continue;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::vector<char> buf(256 * 1024);
    auto tok = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
      if (ec) co_return;
      received_ += n;
      if (!sink_) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tok);
        if (wec) co_return;
      }
    }
  }

  bool sink_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::uint64_t> received_{0};
};

int connectTo(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) throw std::runtime_error("read: stream ended");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Opens a tunnel to the target through the proxy (port 0: straight to the target). Reads the
// proxy's answer up to its empty line and checks for status 200.
int openTunnel(std::uint16_t proxyPort, std::uint16_t targetPort) {
  static const std::string ip = targetIp();
  if (proxyPort == 0) return connectTo(ip, targetPort);
  const int fd = connectTo("127.0.0.1", proxyPort);
  const std::string target = ip + ":" + std::to_string(targetPort);
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  writeAll(fd, head.data(), head.size());
  std::string answer;
  char c;
  while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos) {
    readAll(fd, &c, 1);
    answer.push_back(c);
  }
  if (answer.find(" 200") == std::string::npos) {
    ::close(fd);
    throw std::runtime_error("proxy refused the tunnel: " + answer.substr(0, answer.find('\r')));
  }
  return fd;
}

std::uint16_t proxyPortOf(const std::string& arg) {
  if (arg == "direct") return 0;
  return static_cast<std::uint16_t>(std::stoi(arg.substr(arg.rfind(':') + 1)));
}

long rssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int throughput(std::uint16_t proxyPort, std::size_t mib) {
  Target target(true);
  const int fd = openTunnel(proxyPort, target.port());
  std::vector<char> chunk(1 << 20, 'x');
  const auto start = Clock::now();
  for (std::size_t i = 0; i < mib; ++i) writeAll(fd, chunk.data(), chunk.size());
  const std::uint64_t total = static_cast<std::uint64_t>(mib) << 20;
  const auto deadline = start + std::chrono::seconds(120);
  while (target.received() < total && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::printf("mode=throughput bytes=%llu seconds=%.3f mb_per_s=%.1f complete=%d\n",
              static_cast<unsigned long long>(target.received()), secs,
              static_cast<double>(target.received()) / secs / 1e6, target.received() == total);
  return target.received() == total ? 0 : 1;
}

int rate(std::uint16_t proxyPort, int seconds, int clients) {
  Target target(false);
  std::atomic<std::uint64_t> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      char payload[100], back[100];
      std::memset(payload, 'p', sizeof payload);
      while (Clock::now() < end) {
        try {
          const int fd = openTunnel(proxyPort, target.port());
          writeAll(fd, payload, sizeof payload);
          readAll(fd, back, sizeof back);
          ::close(fd);
          ++done;
        } catch (const std::exception&) {
          ++failed;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("mode=rate tunnels=%llu failed=%llu seconds=%d per_second=%.0f\n",
              static_cast<unsigned long long>(done.load()),
              static_cast<unsigned long long>(failed.load()), seconds,
              static_cast<double>(done.load()) / seconds);
  return 0;
}

int idle(std::uint16_t proxyPort, int count, int pid) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  Target target(false);
  std::vector<int> fds;
  // One tunnel first, so pools and threads the proxy starts once are in the baseline.
  fds.push_back(openTunnel(proxyPort, target.port()));
  const long before = rssKiB(pid);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  int opened = 1;
  std::string error;
  try {
    for (; opened < count && Clock::now() < deadline; ++opened) {
      const int fd = openTunnel(proxyPort, target.port());
      char c = 'a';
      writeAll(fd, &c, 1);
      readAll(fd, &c, 1);
      fds.push_back(fd);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rssKiB(pid);
  std::printf(
      "mode=idle tunnels=%d rss_before_kib=%ld rss_after_kib=%ld bytes_per_tunnel=%.0f%s%s\n",
      opened, before, after,
      opened > 1 ? static_cast<double>(after - before) * 1024.0 / (opened - 1) : 0.0,
      error.empty() ? "" : " error=", error.c_str());
  for (int fd : fds) ::close(fd);
  return error.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "throughput")
      return throughput(proxyPortOf(a[1]), std::stoul(a[2]));
    if (a.size() == 4 && a[0] == "rate")
      return rate(proxyPortOf(a[1]), std::stoi(a[2]), std::stoi(a[3]));
    if (a.size() == 4 && a[0] == "idle")
      return idle(proxyPortOf(a[1]), std::stoi(a[2]), std::stoi(a[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: tunnel_load throughput PROXY|direct MIB | rate PROXY|direct SECONDS CLIENTS "
               "| idle PROXY COUNT PID\n");
  return 2;
}
