// Client addresses outside TAMSEL_ALLOW_CLIENTS are closed at once, with a rate-limited line.

#include <gtest/gtest.h>

#include <string>

#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawSocket;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A proxy request the proxy answers itself (no origin needed): served means answered.
constexpr std::string_view kNonProxy = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(AllowClients, OtherAddressesAreClosedUnreadAndLoggedAtMostOncePerSecond) {
  auto proxy = testsupport::startProxy({{"TAMSEL_ALLOW_CLIENTS", "127.0.0.1/32, 10.0.0.0/8"}});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();

  auto refused = RawSocket::connectFrom("127.0.0.2", proxy.port);
  ASSERT_TRUE(refused.valid());
  EXPECT_TRUE(refused.sawEnd()) << "a refused client must find its connection closed";
  ASSERT_TRUE(proxy.process.waitFor("WARN: refused client 127.0.0.2:")) << proxy.process.err();
  EXPECT_NE(proxy.process.err().find(": not in TAMSEL_ALLOW_CLIENTS"), std::string::npos);

  auto allowed = RawSocket::connectFrom("127.0.0.1", proxy.port);
  ASSERT_TRUE(allowed.sendAll(kNonProxy));
  EXPECT_EQ(allowed.readHead().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);

  // A burst within the same second leaves no further line.
  for (int i = 0; i < 5; ++i) {
    auto again = RawSocket::connectFrom("127.0.0.2", proxy.port);
    ASSERT_TRUE(again.valid());
    again.sendAll(kNonProxy);  // may fail: the proxy may have closed already
    EXPECT_EQ(again.readToEnd(2s), "");
  }
  EXPECT_FALSE(proxy.process.waitFor("more refused since the last such line", 300ms));
  EXPECT_EQ(count(proxy.process.err(), "refused client"), 1u) << proxy.process.err();
  proxy.process.kill();
}

TEST(AllowClients, UnsetServesEveryAddress) {
  auto proxy = testsupport::startProxy({});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();
  auto other = RawSocket::connectFrom("127.0.0.2", proxy.port);
  ASSERT_TRUE(other.sendAll(kNonProxy));
  EXPECT_EQ(other.readHead().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  proxy.process.kill();
}

}  // namespace
