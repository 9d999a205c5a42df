// TAMSEL_HEAD_TIMEOUT and TAMSEL_HEAD_MEMORY on the built proxy: a request head must be complete
// within the time bound however it trickles, and the heads being read share one budget of
// memory, past which a head gets the raw 413 line.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr std::string_view kTooLarge = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// True when the proxy ended the connection within `wait`.
bool endsWithin(RawSocket& s, std::chrono::milliseconds wait) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(s.fd(), &c, 1, MSG_DONTWAIT) <= 0;
}

// Sends `text` in pieces of `piece` bytes, one every `every`; false as soon as the server ended
// the connection.
bool trickle(RawSocket& s, std::string_view text, std::chrono::milliseconds every,
             std::size_t piece = 1) {
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (endsWithin(s, every)) return false;
    if (!s.sendAll(text.substr(at, piece))) return false;
  }
  return true;
}

// A write that cannot go on for 5 s fails, so that a proxy that stopped reading cannot hang the
// test.
void boundWrites(RawSocket& s) {
  const timeval limit{5, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

class HeadBounds : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> env) {
    proxy_.emplace(testsupport::startProxy(std::move(env)));
    ASSERT_NE(proxy_->port, 0) << proxy_->process.err();
  }
  ~HeadBounds() override {
    if (proxy_) proxy_->process.kill();
  }
  RawSocket client() {
    RawSocket s = RawSocket::connect(proxy_->port);
    boundWrites(s);
    return s;
  }
  std::string get(const std::string& path, const std::string& fields = "") const {
    return "GET http://" + origin_.address() + path + " HTTP/1.1\r\nHost: " + origin_.address() +
           "\r\n" + fields;
  }
  // The origin takes the request for `path` on a connection of its own and answers it; the client
  // then gets the answer.
  void expectAnswered(RawSocket& s, const std::string& path) {
    RawSocket far = origin_.accept();
    ASSERT_TRUE(far.valid()) << proxy_->process.err();
    ASSERT_EQ(far.readUntil("\r\n\r\n").rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u);
    ASSERT_TRUE(far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    EXPECT_NE(s.readUntil("\r\n\r\nok").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  }
  // Waits until the proxy has read every byte `s` sent: none left in the client's send queue nor
  // in the proxy's receive queue of that connection.
  bool readByProxy(RawSocket& s) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", proxy_->port,
                  ntohs(local.sin_port));
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      int unsent = -1;
      ::ioctl(s.fd(), SIOCOUTQ, &unsent);
      if (unsent == 0) {
        std::ifstream table("/proc/net/tcp");
        for (std::string line; std::getline(table, line);) {
          if (line.find(want) == std::string::npos) continue;
          std::istringstream in(line);
          std::string sl, localAddr, remoteAddr, state, queues;
          in >> sl >> localAddr >> remoteAddr >> state >> queues;
          if (queues.substr(queues.find(':') + 1) == "00000000") return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  RawListener origin_;
  std::optional<testsupport::RunningProxy> proxy_;
};

TEST_F(HeadBounds, AHeadThatTricklesIsClosedAtTheTimeBound) {
  start({{"TAMSEL_HEAD_TIMEOUT", "1"}});
  auto s = client();
  const auto begin = Clock::now();
  // One byte every 200 ms would take 20 s; every byte moves the connection.
  EXPECT_FALSE(trickle(s, get("/slow", "X-Slow: " + std::string(100, 'x')), 200ms));
  const auto open = since(begin);
  EXPECT_GE(open, 980ms);
  EXPECT_LT(open, 1600ms);
}

TEST_F(HeadBounds, HeadsWithinTheTimeBoundAreServedAndALaterHeadHasItsOwn) {
  start({{"TAMSEL_HEAD_TIMEOUT", "1"}});
  auto s = client();
  // Each head trickles in, in six pieces over about 500 ms.
  const std::string first = get("/first", "\r\n");
  ASSERT_TRUE(trickle(s, first, 100ms, first.size() / 5));
  expectAnswered(s, "/first");
  // Longer than the bound before the next head; that head is timed from its own first byte.
  EXPECT_FALSE(endsWithin(s, 1300ms));
  const std::string second = get("/second", "\r\n");
  ASSERT_TRUE(trickle(s, second, 100ms, second.size() / 5));
  expectAnswered(s, "/second");
}

TEST_F(HeadBounds, AHeadPastTheSharedMemoryGetsThe413LineAndTheMemoryComesBack) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/access.log";
  start({{"TAMSEL_HEAD_MEMORY", "4M"}, {"TAMSEL_ACCESS_LOG", log}});
  // About 1 MiB of head without its end: each holds a read buffer of 1 MiB, 4 KiB of it the
  // connection's own.
  const std::string unfinished = get("/held", "X-Long: " + std::string(1040000, 'h'));
  std::vector<RawSocket> held;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    held.push_back(client());
    ASSERT_TRUE(held.back().sendAll(unfinished));
    ASSERT_TRUE(readByProxy(held.back()));
  }
  auto fifth = client();
  fifth.sendAll(unfinished);  // the proxy stops reading it at some point
  EXPECT_EQ(fifth.readExact(kTooLarge.size()), kTooLarge);
  EXPECT_TRUE(fifth.sawEnd(2s));
  // The four are still being read.
  for (auto& s : held) EXPECT_FALSE(endsWithin(s, 10ms));

  // The four end inside their heads; the proxy answers each with the 400 line once it has given
  // back what the head held.
  for (auto& s : held) {
    s.shutdownWrite();
    EXPECT_EQ(s.readToEnd(), "HTTP/1.1 400 Bad Request\r\n\r\n");
  }
  // What they held is back: a head as long is read and served.
  auto next = client();
  ASSERT_TRUE(next.sendAll(get("/after", "X-Long: " + std::string(1040000, 'n') + "\r\n\r\n")));
  expectAnswered(next, "/after");

  // The refusal's access line tells it from a head beyond the head budget.
  const auto lines = testsupport::waitForLines(log, 6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(" - - 413 0 0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(
                " \"request head refused: unfinished heads hold all the memory allowed for them\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
