// Thousands of open, idle tunnels through the built proxy to an echo target: what the proxy's
// resident memory grows by per tunnel stays within a few KiB, with and without the idle bound
// (whose watch every tunnel then carries). Every tunnel carries a byte each way first, so that
// whatever moving bytes set up has been set up and, while idle, given back.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/echo_server.hpp"
#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RawSocket;

constexpr int kTunnels = 5000;
// What one idle tunnel may cost the proxy, and what the process may grow by once whatever the
// tunnels' count does not decide (allocator arenas, the loops' caches).
constexpr long kBytesPerTunnel = 4096;
constexpr long kFixedAllowance = 2 * 1024 * 1024;
// Descriptors: the test holds each tunnel's client end and the echo target's end, the proxy both
// of its ends.
constexpr long kSpareDescriptors = 200;
constexpr auto kOpeningTime = 90s;
constexpr std::size_t kSparePipeEnds = 256;

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
};
const Case kCases[] = {
    {"no idle bound", {}},
    {"idle bound", {{"TAMSEL_IDLE_TIMEOUT", "300"}}},
};

// Opens a tunnel to `target` and moves one byte through it each way; invalid when any step fails.
RawSocket openTunnel(std::uint16_t proxyPort, std::uint16_t target) {
  RawSocket s = RawSocket::connect(proxyPort);
  const std::string established = "HTTP/1.0 200 OK\r\n\r\n";
  if (!s.valid() ||
      !s.sendAll("CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n") ||
      s.readExact(established.size()) != established || !s.sendAll("x") || s.readExact(1) != "x") {
    return RawSocket(-1);
  }
  return s;
}

class IdleTunnelMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    if (testsupport::kSanitizedBuild) {
      GTEST_SKIP() << "resident memory means something in the Release build only";
    }
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t need = 2 * kTunnels + kSpareDescriptors;
    ASSERT_GE(rl.rlim_max, need) << "the test needs " << need << " descriptors";
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
};

TEST_F(IdleTunnelMemory, AnIdleTunnelCostsAFewKiB) {
  testsupport::EchoServer echo;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testsupport::closedPort();
    Process::Options opts;
    opts.openFileLimit = 2 * kTunnels + kSpareDescriptors;
    opts.env = c.env;
    Process proxy = Process::start({testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns",
                                    "127.0.0.1", "-listen", "127.0.0.1:" + std::to_string(port)},
                                   opts);
    ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
    const testsupport::Descriptors atStart = testsupport::descriptorsOf(proxy.pid());

    // One tunnel first, so that what the proxy sets up once is not counted.
    std::vector<RawSocket> tunnels;
    tunnels.push_back(openTunnel(port, echo.port()));
    ASSERT_TRUE(tunnels.back().valid()) << proxy.err();
    const long before = testsupport::residentBytes(proxy.pid());
    ASSERT_GT(before, 0);

    const auto deadline = std::chrono::steady_clock::now() + kOpeningTime;
    while (static_cast<int>(tunnels.size()) < kTunnels + 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << tunnels.size() << " tunnels opened in time";
      tunnels.push_back(openTunnel(port, echo.port()));
      ASSERT_TRUE(tunnels.back().valid()) << "tunnel " << tunnels.size() << "\n" << proxy.err();
    }
    const long grown = testsupport::residentBytes(proxy.pid()) - before;
    std::printf("%s: %ld bytes of resident memory per idle tunnel\n", c.name, grown / kTunnels);
    EXPECT_LE(grown, kTunnels * kBytesPerTunnel + kFixedAllowance)
        << kTunnels << " idle tunnels: " << grown / kTunnels << " bytes per tunnel";

    // The tunnels still carry bytes, and end when their clients leave.
    ASSERT_TRUE(tunnels.front().sendAll("after"));
    EXPECT_EQ(tunnels.front().readExact(5), "after");
    tunnels.clear();
    // Pipes kept for the next burst may stay: a few per loop.
    EXPECT_EQ(testsupport::settle(proxy, atStart, kSparePipeEnds, 30s), "")
        << "after every client left";
  }
}

}  // namespace
