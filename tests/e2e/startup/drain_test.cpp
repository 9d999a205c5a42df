// Stopping as a service manager does it: SIGTERM to the built binary while clients are busy, in a
// private network with nginx as the origin. With TAMSEL_DRAIN_SECONDS the listening socket
// closes, idle client connections close, a download in flight completes and a tunnel runs until
// the time allowed runs out; without it the signal ends the process at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/nginx_fixture.hpp"
#include "support/private_net.hpp"
#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"

namespace {

using testsupport::Nginx;
using testsupport::RawSocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigSize = 10 << 20;

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::mt19937 rng(22);
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// What follows the head of a response as received; empty when the head did not end.
std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string proxyGet(std::uint16_t origin, const std::string& path) {
  return "GET http://127.0.0.1:" + std::to_string(origin) + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin) + "\r\n\r\n";
}

// Connects until the proxy refuses (its listening socket closes shortly after the signal); true
// when it refused within a second.
bool refusesNewConnections(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (!RawSocket::connect(port).valid()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Drain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::installed()) GTEST_SKIP() << "nginx is not installed";
    const std::string why = testsupport::enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Drain, ADownloadInFlightCompletesWhileIdleAndNewConnectionsAreTurnedAway) {
  // About 2.5 s for the whole file: it is still coming when the signal arrives.
  Nginx nginx(std::vector<Nginx::Server>{{.name = "origin", .extra = "limit_rate 4m;"}});
  const std::string big = randomBytes(kBigSize);
  nginx.put("big.bin", big);
  nginx.put("small.txt", "small\n");
  testsupport::TempDir logs;
  const std::string accessLog = logs.path() + "/access.log";
  auto proxy =
      testsupport::startProxy({{"TAMSEL_DRAIN_SECONDS", "20"}, {"TAMSEL_ACCESS_LOG", accessLog}});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();

  // A keep-alive client between requests.
  RawSocket idle = RawSocket::connect(proxy.port);
  ASSERT_TRUE(idle.sendAll(proxyGet(nginx.port(), "/small.txt")));
  ASSERT_EQ(bodyOf(idle.readUntil("small\n")), "small\n");

  RawSocket download = RawSocket::connect(proxy.port);
  ASSERT_TRUE(download.sendAll(proxyGet(nginx.port(), "/big.bin")));
  const std::string head = download.readHead();
  ASSERT_NE(head.find("Content-Length: " + std::to_string(kBigSize)), std::string::npos) << head;
  std::string body = download.readExact(1 << 20);
  ASSERT_EQ(body.size(), 1u << 20);

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(proxy.process.pid(), SIGTERM), 0);
  EXPECT_TRUE(refusesNewConnections(proxy.port)) << "a new connection was accepted while draining";
  EXPECT_TRUE(idle.sawEnd(2s)) << "the idle keep-alive connection was left open";

  body += download.readExact(kBigSize - body.size(), 20s);
  EXPECT_EQ(body.size(), kBigSize) << proxy.process.err();
  EXPECT_TRUE(body == big) << "the download arrived changed";
  // The download was the last connection: the process ends with it, as SIGTERM ends it.
  EXPECT_EQ(proxy.process.wait(5s), 128 + SIGTERM) << proxy.process.err();
  EXPECT_LT(Clock::now() - signalled, 15s);
  EXPECT_NE(proxy.process.err().find("Stopping: new connections refused, open ones have up to 20s"),
            std::string::npos)
      << proxy.process.err();
  // The download's access line was written before the end, as a whole 200 of 10 MiB.
  const auto lines = testsupport::fileLines(accessLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("/big.bin 200 " + std::to_string(kBigSize) + " 0 "), std::string::npos)
      << lines[1];
}

TEST_F(Drain, ATunnelStillOpenRunsOnThenTheProcessEndsAtTheLimit) {
  Nginx nginx(std::vector<Nginx::Server>{{.name = "origin"}});
  nginx.put("small.txt", "small\n");
  auto proxy = testsupport::startProxy({{"TAMSEL_DRAIN_SECONDS", "2"}});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();

  RawSocket tunnel = RawSocket::connect(proxy.port);
  const std::string target = "127.0.0.1:" + std::to_string(nginx.port());
  ASSERT_TRUE(tunnel.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  ASSERT_NE(tunnel.readHead().find(" 200 "), std::string::npos);

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(proxy.process.pid(), SIGTERM), 0);
  // The tunnel carries requests while the proxy drains.
  ASSERT_TRUE(tunnel.sendAll("GET /small.txt HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  EXPECT_EQ(bodyOf(tunnel.readUntil("small\n")), "small\n");
  EXPECT_EQ(proxy.process.wait(10s), 128 + SIGTERM) << proxy.process.err();
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, 1900ms) << "the process ended before the time allowed to the tunnel";
  EXPECT_LT(took, 3500ms) << "the process outlived the time allowed";
  EXPECT_TRUE(tunnel.sawEnd(1s));
}

// A stop signal ends the process at once, by that signal, when nothing holds it: without the
// setting whatever is open, with it when no connection is left.
TEST_F(Drain, TheSignalEndsTheProcessAtOnceWhenNothingHoldsIt) {
  struct Case {
    const char* name;
    const char* drainSeconds;  // empty: unset
    int signal;
    bool tunnelOpen;
  };
  const Case cases[] = {
      {"no drain, SIGTERM, a tunnel open", "", SIGTERM, true},
      {"no drain, SIGINT, a tunnel open", "", SIGINT, true},
      {"drain, SIGTERM, no connection", "30", SIGTERM, false},
      {"drain, SIGINT, no connection", "30", SIGINT, false},
  };
  Nginx nginx(std::vector<Nginx::Server>{{.name = "origin"}});
  const std::string target = "127.0.0.1:" + std::to_string(nginx.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> env;
    if (*c.drainSeconds != '\0') env.emplace_back("TAMSEL_DRAIN_SECONDS", c.drainSeconds);
    auto proxy = testsupport::startProxy(env);
    ASSERT_NE(proxy.port, 0) << proxy.process.err();
    RawSocket tunnel;
    if (c.tunnelOpen) {
      tunnel = RawSocket::connect(proxy.port);
      ASSERT_TRUE(
          tunnel.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
      ASSERT_NE(tunnel.readHead().find(" 200 "), std::string::npos);
    }
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(proxy.process.pid(), c.signal), 0);
    EXPECT_EQ(proxy.process.wait(5s), 128 + c.signal) << proxy.process.err();
    EXPECT_LT(Clock::now() - signalled, 1s);
    if (c.tunnelOpen) {
      EXPECT_TRUE(tunnel.sawEnd(1s));
    }
  }
}

}  // namespace
