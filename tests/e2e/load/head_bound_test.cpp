// The head rows of the resource bounds under hostile load: many clients that each send about a
// megabyte of request head without its end and then trickle a byte now and then. With a small
// budget for unfinished heads, and with a time bound on heads, the built proxy's resident memory
// and descriptors stay under a stated bound, and a fresh client is served within a second while
// they trickle and after.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_stats.hpp"
#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr int kTricklingClients = 200;
constexpr std::size_t kHeadBytes = 1040000;
// Descriptors the proxy may hold beyond its start and its clients' sockets while they trickle
// (fresh clients and their origin connections), and once they are gone.
constexpr std::size_t kSpareHeadDescriptors = 16;
constexpr std::size_t kSettledDescriptors = 4;

struct BoundRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  // Most the resident memory may grow by while the clients trickle, and once they are gone or
  // were closed.
  long duringKib;
  long afterKib;
  // How long the clients trickle; with `allClosed`, at most that long.
  std::chrono::milliseconds trickle;
  // True when the proxy must close every trickling client, and give back what they held, while
  // they trickle: the trickle ends once it has.
  bool allClosed;
};

const BoundRow kBoundRows[] = {
    // 16 MiB hold about fifteen heads; the others get the 413 line and are closed.
    {"TAMSEL_HEAD_MEMORY=16M", {{"TAMSEL_HEAD_MEMORY", "16M"}}, 32 * 1024, 12 * 1024, 3s, false},
    // Every head is held until the bound, then closed with its memory.
    {"TAMSEL_HEAD_TIMEOUT=2", {{"TAMSEL_HEAD_TIMEOUT", "2"}}, 300 * 1024, 12 * 1024, 20s, true},
};

// Sends `data` on every socket at once, without blocking on any: returns once each has sent it
// all or failed (the proxy closed it), or after `limit`.
void sendToAll(std::vector<RawSocket>& socks, const std::string& data,
               std::chrono::milliseconds limit) {
  std::vector<std::size_t> sent(socks.size(), 0);
  std::vector<bool> done(socks.size(), false);
  const auto until = Clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (done[i]) continue;
      waiting.push_back({socks[i].fd(), POLLOUT, 0});
      which.push_back(i);
    }
    if (waiting.empty() || Clock::now() >= until) return;
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t n = ::send(socks[i].fd(), data.data() + sent[i], data.size() - sent[i],
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || sent[i] == data.size()) {
        done[i] = true;
      }
    }
  }
}

class HeadBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // A fresh client's request is answered within a second.
  void expectServedWithinASecond(std::uint16_t port, const std::string& path) {
    const auto start = Clock::now();
    RawSocket c = RawSocket::connect(port);
    ASSERT_TRUE(c.sendAll("GET http://" + origin_.address() + path + " HTTP/1.1\r\nHost: x\r\n" +
                          "Connection: close\r\n\r\n"));
    RawSocket far = origin_.accept(2s);
    ASSERT_TRUE(far.valid()) << path;
    ASSERT_NE(far.readUntil("\r\n\r\n").find("GET " + path + " "), std::string::npos);
    ASSERT_TRUE(far.sendAll("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(c.readExact(12, 2s), "HTTP/1.1 204") << path;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took, 1s) << path;
  }

  RawListener origin_;
};

TEST_F(HeadBound, ManyTricklingUnfinishedHeadsStayWithinTheBounds) {
  const std::string head =
      "GET http://127.0.0.1/ HTTP/1.1\r\nX-Long: " + std::string(kHeadBytes - 40, 'h');
  for (const BoundRow& row : kBoundRows) {
    SCOPED_TRACE(row.name);
    auto proxy = testsupport::startProxy(row.env);
    ASSERT_NE(proxy.port, 0) << proxy.process.err();
    const pid_t pid = proxy.process.pid();
    expectServedWithinASecond(proxy.port, "/warm-up");
    const long baseKib = testsupport::residentKib(pid);
    const std::size_t baseFds = testsupport::descriptorsOf(pid).total();

    std::vector<RawSocket> clients;
    for (int i = 0; i < kTricklingClients; ++i) {
      clients.push_back(RawSocket::connect(proxy.port));
      ASSERT_TRUE(clients.back().valid());
    }
    sendToAll(clients, head, 60s);
    long peakKib = testsupport::residentKib(pid) - baseKib;
    std::size_t peakFds = testsupport::descriptorsOf(pid).total();

    // A byte to each every 500 ms, while the proxy's holdings are looked at; a fresh client once
    // the proxy has taken in what the flood sent.
    int open = 0;
    const auto until = Clock::now() + row.trickle;
    for (int round = 0; Clock::now() < until; ++round) {
      if (round == 2) expectServedWithinASecond(proxy.port, "/during");
      open = 0;
      for (auto& s : clients) {
        if (::send(s.fd(), "h", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++open;
      }
      peakKib = std::max(peakKib, testsupport::residentKib(pid) - baseKib);
      const std::size_t fds = testsupport::descriptorsOf(pid).total();
      peakFds = std::max(peakFds, fds);
      if (row.allClosed && round >= 2 && fds <= baseFds + kSettledDescriptors) break;
      std::this_thread::sleep_for(500ms);
    }
    expectServedWithinASecond(proxy.port, "/trickled");
    // (A send can still succeed on a connection the proxy has just closed; what it holds tells.)
    const long trickledKib = testsupport::residentKib(pid) - baseKib;
    const std::size_t trickledFds = testsupport::descriptorsOf(pid).total();

    clients.clear();
    // The proxy sees them go, and gives back what they held.
    const auto settleBy = Clock::now() + 3s;
    while (testsupport::descriptorsOf(pid).total() > baseFds + kSettledDescriptors &&
           Clock::now() < settleBy) {
      std::this_thread::sleep_for(20ms);
    }
    const long afterKib = testsupport::residentKib(pid) - baseKib;
    const std::size_t afterFds = testsupport::descriptorsOf(pid).total();
    expectServedWithinASecond(proxy.port, "/after");
    std::printf(
        "%s: %d clients of %zu-byte heads (%d still taking bytes at the end): resident +%ld KiB "
        "at most while they trickled, "
        "+%ld KiB at the end of the trickle, +%ld KiB after; descriptors %zu before, %zu at most, "
        "%zu at the end of the trickle, %zu after\n",
        row.name, kTricklingClients, kHeadBytes, open, peakKib, trickledKib, afterKib, baseFds, peakFds,
        trickledFds, afterFds);
    EXPECT_LE(peakFds, baseFds + kTricklingClients + kSpareHeadDescriptors);
    EXPECT_LE(afterFds, baseFds + kSettledDescriptors);
    if (row.allClosed) {
      EXPECT_LE(trickledFds, baseFds + kSettledDescriptors) << "trickling clients still held";
    }
    if (!testsupport::kSanitizedBuild) {
      EXPECT_LE(peakKib, row.duringKib);
      EXPECT_LE(afterKib, row.afterKib);
      if (row.allClosed) {
        EXPECT_LE(trickledKib, row.afterKib);
      }
    }
    proxy.process.kill();
  }
}

}  // namespace
