// A minute of mixed use against the built proxy: a thousand keep-alive clients that sit idle, a
// thousand tunnels to an echo server, and a steady request load beside them. Nothing may fail,
// idle clients and tunnels must still work at the end, and once everything has closed the proxy
// must hold no more descriptors and hardly more memory than after a warm-up of the same shape
// (a leak per request or per connection shows there; the allocator's own reserve does not).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/echo_server.hpp"
#include "support/nginx_fixture.hpp"
#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"
#include "wrk_run.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Descriptors;
using testsupport::descriptorsOf;
using testsupport::Nginx;
using testsupport::Process;
using testsupport::RawSocket;
using testsupport::residentKib;

constexpr int kIdleClients = 1000;
constexpr int kSoakTunnels = 1000;
constexpr int kLoadClients = 20;
constexpr int kSoakSeconds = 60;
constexpr int kWarmUpSeconds = 5;
// Memory the proxy may hold after the soak beyond what it held after the warm-up, both read once
// it has handed freed memory back. What stays resident then is mostly freed heap that small live
// records keep from being handed back: each event loop keeps one record of some 170 bytes per
// socket of its highest count of open sockets, for reuse, and a burst of connections places them
// between its buffers (about 18 MiB resident after three thousand connections, with under 1 MiB
// in use). So the figure grows, by a few KiB per socket, when the soak puts more sockets on a loop
// than the warm-up did, and not with the number of requests; a leak of some twenty-five bytes per
// request or one and a half kilobytes per connection goes beyond this.
constexpr double kMemorySlack = 0.20;
// Time for the proxy to hand freed memory back (it does so every ten seconds).
constexpr auto kMemoryReturned = std::chrono::seconds(11);
// Origin connections the pool may keep idle for the one origin.
constexpr std::size_t kIdleOrigin = 2;
// Spare pipes: at most 32 pairs on each of at most two event loops (on this 2-core machine's
// count of loops or fewer).
constexpr std::size_t kSoakPipeEnds = 2 * 32 * 2;

// The proxy's TCP sockets, for failure messages.
std::string openSockets(pid_t pid) {
  return loadtest::output("ss -Htanp | grep 'pid=" + std::to_string(pid) + ",'; ls -l /proc/" +
                          std::to_string(pid) + "/fd");
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = loadtest::cannotRun();
    if (!why.empty()) GTEST_SKIP() << why;
    // Two thousand client sockets on this side.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 16384));
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 8192) GTEST_SKIP() << "cannot open enough descriptors";
  }

  std::string origin() const { return "127.0.0.1:" + std::to_string(nginx_->port()); }

  std::string request(bool close) const {
    return "GET http://" + origin() + "/1k.bin HTTP/1.1\r\nHost: " + origin() +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
  }

  // One request on a kept connection; "" when it got its 200 and whole body, else what it got.
  std::string fetch(RawSocket& s) const {
    if (!s.sendAll(request(false))) return "send failed";
    const std::string head = s.readHead();
    if (head.rfind("HTTP/1.1 200", 0) != 0 ||
        head.find("Content-Length: 1024\r\n") == std::string::npos) {
      return "head: " + head;
    }
    const std::string body = s.readExact(1024);
    return body == std::string(1024, 'o') ? "" : "body of " + std::to_string(body.size());
  }

  // Opens a tunnel to the echo server; "" when it is open, else what went wrong.
  std::string openTunnel(RawSocket& s) const {
    const std::string target = "127.0.0.1:" + std::to_string(echo_->port());
    if (!s.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
      return "send failed";
    }
    const std::string head = s.readHead();
    return head == "HTTP/1.0 200 OK\r\n\r\n" ? "" : "head: " + head;
  }

  // Sends a few bytes through a tunnel; "" when they came back.
  static std::string ping(RawSocket& s, int i) {
    const std::string message = "ping " + std::to_string(i) + "\n";
    if (!s.sendAll(message)) return "send failed";
    const std::string back = s.readExact(message.size());
    return back == message ? "" : "echo: " + back;
  }

  // Opens the idle clients and the tunnels, each used once; counts what failed.
  int openAll(std::vector<RawSocket>& idle, std::vector<RawSocket>& tunnels, std::string& first) {
    int failures = 0;
    auto note = [&](const std::string& what) {
      if (what.empty()) return;
      if (failures++ == 0) first = what;
    };
    for (int i = 0; i < kIdleClients; ++i) {
      idle.push_back(RawSocket::connect(port_));
      note(fetch(idle.back()));
    }
    for (int i = 0; i < kSoakTunnels; ++i) {
      tunnels.push_back(RawSocket::connect(port_));
      std::string what = openTunnel(tunnels.back());
      note(what.empty() ? ping(tunnels.back(), i) : what);
    }
    return failures;
  }

  // Runs wrk for `seconds` through the proxy while reading the proxy's standard error, and calls
  // `meanwhile` every two seconds; returns wrk's report.
  template <typename F>
  std::string load(int seconds, F meanwhile) {
    dir_.write("load.lua", "wrk.path = \"http://" + origin() +
                               "/1k.bin\"\nwrk.headers[\"Host\"] = \"" + origin() + "\"\n");
    const std::string command = "timeout " + std::to_string(seconds + 30) + " " + loadtest::kWrk +
                                " -t1 -c" + std::to_string(kLoadClients) + " -d" +
                                std::to_string(seconds) + "s --timeout 5s -s " + dir_.path() +
                                "/load.lua http://127.0.0.1:" + std::to_string(port_) + " 2>&1";
    std::string report;
    std::atomic<bool> done{false};
    std::thread run([&] {
      report = loadtest::output(command);
      done = true;
    });
    auto next = std::chrono::steady_clock::now() + 2s;
    while (!done) {
      proxy_->waitFor("a line the proxy never writes", 200ms);
      if (std::chrono::steady_clock::now() >= next) {
        meanwhile();
        next += 2s;
      }
    }
    run.join();
    return report;
  }

  // Waits until the proxy holds at most `limit` sockets (at most 10 s); returns what it holds.
  Descriptors settle(std::size_t limit) {
    Descriptors d = descriptorsOf(proxy_->pid());
    for (int i = 0; i < 100 && d.sockets > limit; ++i) {
      proxy_->waitFor("a line the proxy never writes", 100ms);
      d = descriptorsOf(proxy_->pid());
    }
    return d;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<testsupport::EchoServer> echo_;
  std::optional<Process> proxy_;
  std::uint16_t port_ = 0;
};

TEST_F(Soak, IdleClientsTunnelsAndSteadyLoadForAMinuteLeaveNothingBehind) {
  nginx_ = std::make_unique<Nginx>(
      std::vector<Nginx::Server>{{.name = "origin", .extra = "    access_log off;"}});
  nginx_->put("1k.bin", std::string(1024, 'o'));
  echo_ = std::make_unique<testsupport::EchoServer>();
  port_ = testsupport::closedPort();
  proxy_.emplace(Process::start({testsupport::proxyBinary(), "-ip", "127.0.0.1", "-listen",
                                 "127.0.0.1:" + std::to_string(port_), "-dns", "127.0.0.1"},
                                {.openFileLimit = 16384}));
  ASSERT_TRUE(proxy_->waitFor("TamselProxy listen on")) << proxy_->err();
  const Descriptors atStart = descriptorsOf(proxy_->pid());
  const long memoryAtStart = residentKib(proxy_->pid());

  // The warm-up: the same shape of use, shorter, then everything closed.
  {
    std::vector<RawSocket> idle, tunnels;
    std::string first;
    ASSERT_EQ(openAll(idle, tunnels, first), 0) << first;
    const auto figures = loadtest::wrkFigures(load(kWarmUpSeconds, [] {}));
    ASSERT_GT(figures.requests, 0);
  }
  // What may stay open beyond the listening sockets: idle origin connections and spare pipes.
  const Descriptors afterWarmUp = settle(atStart.sockets + kIdleOrigin);
  ASSERT_LE(afterWarmUp.sockets, atStart.sockets + kIdleOrigin) << openSockets(proxy_->pid());
  ASSERT_LE(afterWarmUp.pipes, kSoakPipeEnds);
  ASSERT_EQ(afterWarmUp.other, atStart.other);
  // The proxy hands freed memory back every ten seconds.
  proxy_->waitFor("a line the proxy never writes", kMemoryReturned);
  const long memoryAfterWarmUp = residentKib(proxy_->pid());

  std::vector<RawSocket> idle, tunnels;
  std::string first;
  ASSERT_EQ(openAll(idle, tunnels, first), 0) << first;
  const std::size_t held = descriptorsOf(proxy_->pid()).sockets;
  EXPECT_GE(held, static_cast<std::size_t>(kIdleClients + 2 * kSoakTunnels));

  // Every two seconds a tenth of the tunnels carry a few bytes while the load runs.
  int round = 0, tunnelFailures = 0;
  std::string tunnelFailure;
  const std::string report = load(kSoakSeconds, [&] {
    for (int i = round % 10; i < kSoakTunnels; i += 10) {
      const std::string what = ping(tunnels[i], i);
      if (!what.empty() && tunnelFailures++ == 0) tunnelFailure = what;
    }
    ++round;
  });
  const loadtest::WrkFigures figures = loadtest::wrkFigures(report);
  const long memoryUnderLoad = residentKib(proxy_->pid());
  EXPECT_GT(figures.requests, 1000) << report;
  EXPECT_EQ(figures.non2xx, 0) << report;
  EXPECT_EQ(figures.socketErrors, 0) << report;
  EXPECT_EQ(tunnelFailures, 0) << tunnelFailure;

  // The idle clients and the tunnels still work after a minute.
  int idleFailures = 0;
  std::string idleFailure;
  for (auto& s : idle) {
    const std::string what = fetch(s);
    if (!what.empty() && idleFailures++ == 0) idleFailure = what;
  }
  EXPECT_EQ(idleFailures, 0) << idleFailure;
  tunnelFailures = 0;
  for (int i = 0; i < kSoakTunnels; ++i) {
    const std::string what = ping(tunnels[i], i);
    if (!what.empty() && tunnelFailures++ == 0) tunnelFailure = what;
  }
  EXPECT_EQ(tunnelFailures, 0) << tunnelFailure;

  idle.clear();
  tunnels.clear();
  const Descriptors afterSoak = settle(atStart.sockets + kIdleOrigin);
  EXPECT_LE(afterSoak.sockets, atStart.sockets + kIdleOrigin) << "held under load: " << held << "\n"
                                                              << openSockets(proxy_->pid());
  EXPECT_LE(afterSoak.pipes, kSoakPipeEnds);
  EXPECT_EQ(afterSoak.other, atStart.other);
  proxy_->waitFor("a line the proxy never writes", kMemoryReturned);
  const long memoryAfterSoak = residentKib(proxy_->pid());
  EXPECT_LE(memoryAfterSoak, memoryAfterWarmUp * (1 + kMemorySlack))
      << "KiB at start " << memoryAtStart << ", after the warm-up " << memoryAfterWarmUp
      << ", under load " << memoryUnderLoad << ", after the soak " << memoryAfterSoak;
  std::printf(
      "soak: %ld requests; sockets %zu at start, %zu after the warm-up, %zu held, %zu "
      "after; spare pipe ends %zu after; KiB %ld at start, %ld after the warm-up, %ld under "
      "load, %ld after\n",
      figures.requests, atStart.sockets, afterWarmUp.sockets, held, afterSoak.sockets,
      afterSoak.pipes, memoryAtStart, memoryAfterWarmUp, memoryUnderLoad, memoryAfterSoak);
  EXPECT_EQ(proxy_->err().find("panic"), std::string::npos) << proxy_->err().substr(0, 2000);
  proxy_->kill();
}

}  // namespace
