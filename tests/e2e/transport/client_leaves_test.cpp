// Clients that go away while their requests wait for an origin that never answers.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "support/raw_client.hpp"
#include "support/raw_socket.hpp"
#include "support/served_engine.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawListener;
using testsupport::RawSocket;

// Sockets in CLOSE-WAIT whose local port is `port` (the kernel's table of IPv4 TCP sockets).
int closeWaitOn(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
  }
  return n;
}

TEST(ClientLeaves, AClientThatGoesAwayWhileTheOriginIsSilentIsLetGoAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kClients = 50;
  RawListener origin;
  testsupport::ServedEngine proxy(forward::makeHttpTransport());

  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<RawSocket> far;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(clients.back()->send("GET http://" + origin.address() + "/slow/" +
                                     std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    // The origin takes the request and never answers.
    far.push_back(origin.accept());
    ASSERT_TRUE(far.back().valid());
    ASSERT_NE(far.back().readHead().find("/slow/"), std::string::npos);
  }
  for (auto& c : clients) c.reset();  // every client leaves

  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (closeWaitOn(proxy.port()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(closeWaitOn(proxy.port()), 0) << "client connections the proxy did not close";
  // Their origin connections are closed too, within the same second.
  int ended = 0;
  for (auto& s : far) ended += s.sawEnd(1s) ? 1 : 0;
  EXPECT_EQ(ended, kClients);
}

// A client that sends more (a pipelined request) while the first waits is no departure: both
// requests are answered in order.
TEST(ClientLeaves, BytesOfANextRequestAreNoDeparture) {
  std::signal(SIGPIPE, SIG_IGN);
  RawListener origin;
  testsupport::ServedEngine proxy(forward::makeHttpTransport());
  RawClient client(proxy.port());
  const std::string url = "http://" + origin.address();
  ASSERT_TRUE(client.send("GET " + url + "/1 HTTP/1.1\r\n\r\n"));
  RawSocket far = origin.accept();
  ASSERT_TRUE(far.valid());
  ASSERT_NE(far.readHead().find("GET /1 "), std::string::npos);
  ASSERT_TRUE(client.send("GET " + url + "/2 HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"));
  auto first = client.readReply();
  ASSERT_TRUE(first.complete);
  EXPECT_EQ(first.body, "one");
  ASSERT_NE(far.readHead().find("GET /2 "), std::string::npos);
  ASSERT_TRUE(far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"));
  auto second = client.readReply();
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(second.body, "two");
}

}  // namespace
