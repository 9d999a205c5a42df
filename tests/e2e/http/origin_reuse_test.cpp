// TAMSEL_ORIGIN_KEEPALIVE and TAMSEL_IDLE_PER_ORIGIN through the built proxy: what an origin sees
// of clients that close their connections, and how many idle connections it keeps per origin.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawListener;
using testsupport::RawSocket;

using Env = std::vector<std::pair<std::string, std::string>>;

// Sends one request on a new client connection; the client expects "ok" and its connection
// closed after it.
RawSocket ask(std::uint16_t proxyPort, const std::string& origin, const std::string& line) {
  RawSocket c = RawSocket::connect(proxyPort);
  EXPECT_TRUE(c.sendAll("GET http://" + origin + "/ " + line + "\r\nHost: " + origin + "\r\n\r\n"));
  return c;
}

TEST(OriginReuse, AClientsCloseReachesTheOriginUnlessOriginsAreKeptAlive) {
  struct Case {
    const char* name;
    Env env;
    const char* line;  // the request line's version and a close flag
    bool originSeesClose;
  };
  const Case kCases[] = {
      {"default, Connection: close", {}, "HTTP/1.1\r\nConnection: close", true},
      {"default, HTTP/1.0", {}, "HTTP/1.0", true},
      {"kept alive, Connection: close",
       {{"TAMSEL_ORIGIN_KEEPALIVE", "1"}},
       "HTTP/1.1\r\nConnection: close",
       false},
      {"kept alive, HTTP/1.0", {{"TAMSEL_ORIGIN_KEEPALIVE", "1"}}, "HTTP/1.0", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawListener origin;
    auto proxy = testsupport::startProxy(c.env);
    ASSERT_NE(proxy.port, 0) << proxy.process.err();
    RawSocket far;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      RawSocket client = ask(proxy.port, origin.address(), c.line);
      // Kept alive, the second client's request comes on the first one's origin connection.
      if (round == 0 || c.originSeesClose) far = origin.accept();
      ASSERT_TRUE(far.valid());
      const std::string head = far.readHead();
      EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.originSeesClose) << head;
      ASSERT_TRUE(far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
      const std::string answer = client.readToEnd();
      EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
      EXPECT_EQ(far.sawEnd(300ms), c.originSeesClose);
    }
    EXPECT_FALSE(origin.accept(100ms).valid());
    proxy.process.kill();
  }
}

TEST(OriginReuse, IdleConnectionsKeptPerOrigin) {
  struct Case {
    const char* name;
    Env env;
    std::size_t kept;
  };
  const Case kCases[] = {
      {"default", {}, 2},
      {"four", {{"TAMSEL_IDLE_PER_ORIGIN", "4"}}, 4},
  };
  constexpr std::size_t kAtOnce = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawListener origin;
    auto proxy = testsupport::startProxy(c.env);
    ASSERT_NE(proxy.port, 0) << proxy.process.err();
    // Requests at once on clients that stay: each needs an origin connection of its own.
    std::vector<RawSocket> clients, far;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      clients.push_back(ask(proxy.port, origin.address(), "HTTP/1.1"));
    }
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      far.push_back(origin.accept());
      ASSERT_TRUE(far.back().valid());
      far.back().readHead();
    }
    for (auto& f : far) ASSERT_TRUE(f.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    for (auto& client : clients) EXPECT_NE(client.readUntil("ok").find("ok"), std::string::npos);
    std::size_t closed = 0;
    for (auto& f : far) closed += f.sawEnd(300ms) ? 1 : 0;
    EXPECT_EQ(closed, kAtOnce - c.kept);
    proxy.process.kill();
  }
}

}  // namespace
