// Many keep-alive clients of one origin through the built proxy, with the origin in a network
// namespace of its own behind a veth pair. Outside loopback a connection closed the ordinary way
// holds its local port in TIME_WAIT for a minute, and every origin connection the proxy opens is
// bound to the one outgoing address: with the outgoing side's port range narrowed to 1,000 ports,
// the surplus origin connections the pool does not keep must be closed without leaving TIME_WAIT,
// or dials soon fail with "Cannot assign requested address".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/nginx_fixture.hpp"
#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"
#include "wrk_run.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Nginx;
using testsupport::Process;
using testsupport::RawSocket;
using testsupport::sh;

// Both ends of the veth pair; neither namespace has any other link or route.
constexpr const char* kOutgoing = "10.77.0.1";  // the proxy's side
constexpr const char* kOrigin = "10.77.0.2";    // nginx's side
constexpr const char* kPortRange = "40000 40999";
constexpr int kClients = 50;
constexpr int kSeconds = 30;
// Far below the 1,000 ports: a pool that keeps 2 idle connections and closes the rest abortively
// leaves next to none.
constexpr int kTimeWaitLimit = 500;

// Sockets in TIME_WAIT on the outgoing address; -1 when ss gives no answer.
int timeWaitOnOutgoing() {
  const std::string n =
      loadtest::output(std::string("ss -Htan state time-wait src ") + kOutgoing + " | wc -l");
  return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? -1 : std::stoi(n);
}

class OneOriginBehindVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = loadtest::cannotRun();
    if (!why.empty()) GTEST_SKIP() << why;
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }
  void TearDown() override {
    nginx_.reset();  // the origin's namespace, and the veth pair, end with nginx
    if (originNs_ >= 0) ::close(originNs_);
    if (own_ >= 0) ::close(own_);
  }

  // A second namespace for the origin, joined to this one by a veth pair, and nginx serving a
  // 1 KiB object inside it on kOrigin. Returns what failed, or "".
  std::string startOrigin() {
    if (own_ < 0) return "cannot open this thread's network namespace";
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) for the origin failed";
    originNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string ownPath =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(own_);
    const int made =
        sh("ip link set lo up && ip link add tpo1 type veth peer name tpo0 netns " + ownPath +
           " && ip addr add " + kOrigin + "/24 dev tpo1 && ip link set tpo1 up");
    std::string problem;
    if (made != 0 || originNs_ < 0) {
      problem = "cannot make the origin's side of the veth pair";
    } else {
      // nginx and its sockets are made here, in the origin's namespace.
      try {
        nginx_ = std::make_unique<Nginx>(std::vector<Nginx::Server>{
            {.name = "origin", .extra = "    access_log off;", .address = kOrigin}});
        nginx_->put("1k.bin", std::string(1024, 'o'));
      } catch (const std::exception& e) {
        problem = e.what();
      }
    }
    if (::setns(own_, CLONE_NEWNET) != 0) return "cannot return to the proxy's namespace";
    if (!problem.empty()) return problem;
    if (sh(std::string("ip addr add ") + kOutgoing + "/24 dev tpo0 && ip link set tpo0 up") != 0) {
      return "cannot set up the proxy's side of the veth pair";
    }
    return "";
  }

  int own_ = -1;
  int originNs_ = -1;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(OneOriginBehindVeth, FiftyKeepAliveClientsForThirtySecondsAllSucceedWithFewTimeWaits) {
  ASSERT_EQ(startOrigin(), "");
  const std::string origin = std::string(kOrigin) + ":" + std::to_string(nginx_->port());
  ASSERT_TRUE(RawSocket::connect(nginx_->port(), kOrigin).valid()) << "no path over the veth pair";

  // The setting belongs to the network namespace of the thread that writes it: the proxy's.
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << kPortRange << "\n";
  std::stringstream range;
  range << std::ifstream("/proc/sys/net/ipv4/ip_local_port_range").rdbuf();
  ASSERT_TRUE(std::regex_search(range.str(), std::regex("^40000\\s+40999"))) << range.str();

  testsupport::TempDir dir;
  const std::uint16_t port = testsupport::closedPort();
  Process proxy = Process::start({testsupport::proxyBinary(), "-ip", kOutgoing, "-listen",
                                  "127.0.0.1:" + std::to_string(port), "-dns", "127.0.0.1"});
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
  {
    RawSocket one = RawSocket::connect(port);
    ASSERT_TRUE(one.sendAll("GET http://" + origin + "/1k.bin HTTP/1.1\r\nHost: " + origin +
                            "\r\nConnection: close\r\n\r\n"));
    const std::string answer = one.readToEnd(10s);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }

  dir.write("load.lua", "wrk.path = \"http://" + origin + "/1k.bin\"\nwrk.headers[\"Host\"] = \"" +
                            origin + "\"\n");
  const std::string command = "timeout " + std::to_string(kSeconds + 30) + " " + loadtest::kWrk +
                              " -t1 -c" + std::to_string(kClients) + " -d" +
                              std::to_string(kSeconds) + "s --timeout 5s -s " + dir.path() +
                              "/load.lua http://127.0.0.1:" + std::to_string(port) + " 2>&1";
  std::string report;
  std::atomic<bool> done{false};
  std::thread load([&] {
    report = loadtest::output(command);
    done = true;
  });
  int most = -1, samples = 0;
  // What further requests meet half way through, for the failure message only.
  std::string midway;
  const auto began = std::chrono::steady_clock::now();
  while (!done) {
    const int n = timeWaitOnOutgoing();
    if (n >= 0) {
      ++samples;
      most = std::max(most, n);
    }
    // Up to 20 requests: the first answer that is not 200, or the last one.
    for (int i = 0;
         i < 20 && midway.empty() && std::chrono::steady_clock::now() - began > kSeconds * 1s / 2;
         ++i) {
      RawSocket one = RawSocket::connect(port);
      one.sendAll("GET http://" + origin + "/1k.bin HTTP/1.1\r\nHost: " + origin +
                  "\r\nConnection: close\r\n\r\n");
      const std::string answer = one.readToEnd(5s);
      if (answer.rfind("HTTP/1.1 200", 0) != 0 || i == 19) midway = answer.substr(0, 400) + "\n";
    }
    // Reads the proxy's standard error meanwhile, so a full pipe never stalls it.
    const auto start = std::chrono::steady_clock::now();
    proxy.waitFor("a line the proxy never writes", 250ms);
    std::this_thread::sleep_until(start + 250ms);
  }
  load.join();

  const std::string context = "wrk:\n" + report + "\nmost sockets in TIME_WAIT on " + kOutgoing +
                              ": " + std::to_string(most) + "\na request half way through got:\n" +
                              midway + "\nproxy's standard error (start):\n" +
                              proxy.err().substr(0, 2000);

  const loadtest::WrkFigures figures = loadtest::wrkFigures(report);
  ASSERT_GT(figures.requests, 1000) << context;
  EXPECT_EQ(figures.non2xx, 0) << context;
  EXPECT_EQ(figures.socketErrors, 0) << context;
  ASSERT_GT(samples, kSeconds) << "ss gave no counts";
  EXPECT_LT(most, kTimeWaitLimit) << context;
  proxy.kill();
}

}  // namespace
