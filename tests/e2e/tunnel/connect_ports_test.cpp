// CONNECT only to the ports of TAMSEL_CONNECT_PORTS: any other gets the 403 line, and nothing
// is dialled.

#include <gtest/gtest.h>

#include <string>

#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawListener;
using testsupport::RawSocket;

TEST(ConnectPorts, OnlyListedPortsAreTunnelled) {
  RawListener listed;
  RawListener other;
  auto proxy =
      testsupport::startProxy({{"TAMSEL_CONNECT_PORTS", "443, " + std::to_string(listed.port())}});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();

  struct Case {
    std::string name;
    std::string target;  // as the CONNECT names it
  };
  const std::string otherPort = std::to_string(other.port());
  const Case refused[] = {
      {"another port", "127.0.0.1:" + otherPort},
      // No port: the tunnel would dial port 80, which is not listed either.
      {"no port means 80", "127.0.0.1"},
      {"a port beyond the range", "127.0.0.1:70000"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto client = RawSocket::connect(proxy.port);
    ASSERT_TRUE(client.sendAll("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target +
                               "\r\n\r\nearly bytes"));
    EXPECT_EQ(client.readToEnd(), "HTTP/1.1 403 Forbidden\r\n\r\n");
  }
  EXPECT_FALSE(other.accept(300ms).valid()) << "a refused tunnel must not dial its target";

  auto client = RawSocket::connect(proxy.port);
  const std::string where = "127.0.0.1:" + std::to_string(listed.port());
  ASSERT_TRUE(client.sendAll("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n"));
  EXPECT_EQ(client.readHead(), "HTTP/1.0 200 OK\r\n\r\n");
  auto target = listed.accept();
  ASSERT_TRUE(target.valid());
  ASSERT_TRUE(client.sendAll("through"));
  EXPECT_EQ(target.readExact(7), "through");
  proxy.process.kill();
}

}  // namespace
