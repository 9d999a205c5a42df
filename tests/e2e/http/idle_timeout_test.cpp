// TAMSEL_IDLE_TIMEOUT: a client connection or a tunnel that moves no byte for the bound is
// closed; one that keeps moving bytes is not.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr auto kBound = 300ms;

class IdleTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_.emplace(testsupport::startProxy(
        {{"TAMSEL_IDLE_TIMEOUT", "0.3"}, {"TAMSEL_ACCESS_LOG", dir_.path() + "/access.log"}}));
    ASSERT_NE(proxy_->port, 0) << proxy_->process.err();
  }
  ~IdleTimeout() override {
    if (proxy_) proxy_->process.kill();
  }
  RawSocket client() { return RawSocket::connect(proxy_->port); }
  // Connects a tunnel to `target`; the target's side through `out`.
  RawSocket tunnel(RawListener& target, RawSocket& out) {
    auto c = client();
    const std::string where = "127.0.0.1:" + std::to_string(target.port());
    EXPECT_TRUE(c.sendAll("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n"));
    EXPECT_EQ(c.readHead(), "HTTP/1.0 200 OK\r\n\r\n");
    out = target.accept();
    EXPECT_TRUE(out.valid());
    return c;
  }
  testsupport::TempDir dir_;
  std::optional<testsupport::RunningProxy> proxy_;
};

// How long `s` stayed open, at most `limit`.
std::chrono::milliseconds timeToEnd(RawSocket& s, std::chrono::milliseconds limit = 5s) {
  const auto start = Clock::now();
  s.sawEnd(limit);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(IdleTimeout, SilentClientsAreClosedAfterTheBound) {
  // Takes connections (the kernel does) and never answers.
  RawListener origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  struct Case {
    const char* name;
    std::string sent;  // before the silence
  };
  const Case cases[] = {
      {"before any request", ""},
      {"inside a request head", "GET " + url + " HTTP/1.1\r\nHo"},
      {"inside a request body, the origin waiting for the rest",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
      {"waiting for an origin that never answers", "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = client();
    if (!c.sent.empty()) {
      ASSERT_TRUE(s.sendAll(c.sent));
    }
    const auto open = timeToEnd(s);
    EXPECT_GE(open, kBound - 20ms);
    EXPECT_LT(open, 3s);
  }
  // The two requests that were read end with the idle bound as their error; the other two
  // connections never made a request.
  const auto lines = testsupport::waitForLines(dir_.path() + "/access.log", 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" \"client connection idle: no byte moved within the time-out\""),
              std::string::npos)
        << line;
  }
}

TEST_F(IdleTimeout, AClientThatSendsSlowlyButSteadilyIsServed) {
  RawListener origin;
  auto s = client();
  const std::string head = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                           "/ HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(12, 'a') + "\r\n\r\n";
  // The head dribbles in over about four times the bound, a byte every 100 ms at the end.
  const auto cut = head.size() - 14;
  ASSERT_TRUE(s.sendAll(head.substr(0, cut)));
  for (std::size_t i = cut; i < head.size(); ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(s.sendAll(head.substr(i, 1))) << "closed while busy";
  }
  auto o = origin.accept();
  ASSERT_TRUE(o.valid());
  EXPECT_NE(o.readHead(), "");
  ASSERT_TRUE(o.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_NE(s.readUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
}

TEST_F(IdleTimeout, AClientThatDoesNotReadItsAnswerIsClosed) {
  RawListener origin;
  auto s = client();
  ASSERT_TRUE(s.sendAll("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                        "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto o = origin.accept();
  ASSERT_TRUE(o.valid());
  EXPECT_NE(o.readHead(), "");
  constexpr std::size_t kBody = 64 << 20;
  ASSERT_TRUE(
      o.sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  // The origin's writes stall once every buffer on the way is full; the proxy then gives up on
  // the client that does not read, and the origin's connection goes with it.
  // A write that stalls for 3 s ends, so that the test ends whatever the proxy does.
  const timeval stall{3, 0};
  ASSERT_EQ(::setsockopt(o.fd(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall), 0);
  const std::string chunk(1 << 20, 'x');
  bool failed = false;
  for (std::size_t sent = 0; sent < kBody && !failed; sent += chunk.size()) {
    failed = !o.sendAll(chunk);
  }
  EXPECT_TRUE(failed) << "the origin could write the whole body to a client that reads nothing";
  EXPECT_TRUE(o.sawEnd(2s)) << "the proxy kept the origin connection of a closed client";
  const std::string got = s.readToEnd(5s);
  EXPECT_LT(got.size(), kBody);
  EXPECT_TRUE(s.sawEnd(100ms));
}

TEST_F(IdleTimeout, AnIdleTunnelEndsAndABusyOneDoesNot) {
  RawListener target;
  RawSocket busyTarget;
  auto busy = tunnel(target, busyTarget);
  // Bytes every 100 ms for four times the bound, alternating directions.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    if (i % 2 == 0) {
      ASSERT_TRUE(busy.sendAll("c"));
      ASSERT_EQ(busyTarget.readExact(1), "c");
    } else {
      ASSERT_TRUE(busyTarget.sendAll("t"));
      ASSERT_EQ(busy.readExact(1), "t");
    }
  }

  RawSocket idleTarget;
  auto idle = tunnel(target, idleTarget);
  const auto open = timeToEnd(idle);
  EXPECT_GE(open, kBound - 20ms);
  EXPECT_LT(open, 3s);
  EXPECT_TRUE(idleTarget.sawEnd(1s));
}

TEST(IdleTimeoutOff, ASilentClientStaysOpenWithoutTheSetting) {
  auto proxy = testsupport::startProxy({});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();
  auto s = RawSocket::connect(proxy.port);
  EXPECT_FALSE(s.sawEnd(1s));
  proxy.process.kill();
}

}  // namespace
