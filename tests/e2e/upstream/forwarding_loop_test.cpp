// Forwarding loops: the built proxy, listening on every address of a private network, asked to
// connect to itself — by a client, through a name that resolves to it, or through an upstream
// variable naming it. Each attempt must end in one answer (500 or the 502 line) and one access
// line, with the proxy's descriptors back where they were, instead of the proxy serving its own
// requests until it runs out of descriptors.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_dns.hpp"
#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::DnsAction;
using testsupport::Process;
using testsupport::RawSocket;
namespace b = testsupport::dnsbytes;

// The proxy's outgoing address, on an interface of the private network; the DNS server listens
// there too.
constexpr const char* kOwnAddress = "10.77.0.1";
// A descriptor limit that ends a loop quickly if one ever starts.
constexpr long kOpenFileLimit = 256;

bool asks(const std::string& q, const char* name) {
  const std::string question = b::labels(name);
  return q.size() >= 12 + question.size() && q.compare(12, question.size(), question) == 0;
}

// self.test resolves to the interface address, lo9.test to a loopback address other than the
// one clients use, and every other name is unknown.
DnsAction answer(const std::string& q, std::size_t) {
  if (asks(q, "self.test")) {
    return {b::frame(b::reply(q, b::kAnswer, {b::aRecord("self.test", 10, 77, 0, 1)}))};
  }
  if (asks(q, "lo9.test")) {
    return {b::frame(b::reply(q, b::kAnswer, {b::aRecord("lo9.test", 127, 0, 0, 9)}))};
  }
  return {b::frame(b::reply(q, b::kNameError))};
}

class ForwardingLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(testsupport::sh("ip link add tlA type veth peer name tlB"), 0);
    ASSERT_EQ(testsupport::sh(std::string("ip addr add ") + kOwnAddress + "/24 dev tlA"), 0);
    ASSERT_EQ(testsupport::sh("ip link set tlA up && ip link set tlB up"), 0);
    dns_ = std::make_unique<testsupport::FakeDnsServer>(kOwnAddress, 53, answer);
    port_ = testsupport::closedPort();
  }

  // The proxy on every address of this network, the port chosen above, with an access log.
  Process start(std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("TAMSEL_ACCESS_LOG", accessLog());
    return Process::start({testsupport::proxyBinary(), "-ip", kOwnAddress, "-dns", kOwnAddress,
                           "-listen", "0.0.0.0:" + std::to_string(port_)},
                          {.openFileLimit = kOpenFileLimit, .env = std::move(env)});
  }

  std::string accessLog() const { return dir_.path() + "/access.log"; }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::FakeDnsServer> dns_;
  std::uint16_t port_ = 0;
};

TEST_F(ForwardingLoop, EachAttemptIsRefusedOnceWithoutConnecting) {
  const std::string port = std::to_string(port_);
  const std::string self = std::string(kOwnAddress) + ":" + port;
  const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string request;
    std::string answer;  // the status line, or the whole answer for a tunnel
    std::string body;    // what the 500 body holds
  };
  const std::string loop = "forwarding loop: the destination is this proxy's own listen address";
  const std::string dialedSelf = "dial tcp " + std::string(kOwnAddress) + ":0->" + self + ": ";
  const Case cases[] = {
      {"a client asks for the proxy's address",
       {},
       "GET http://" + self + "/ HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       dialedSelf + loop},
      {"a client asks for a name that resolves to the proxy",
       {},
       "GET http://self.test:" + port + "/x HTTP/1.1\r\nHost: self.test\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       dialedSelf + loop},
      {"any loopback address reaches a proxy on every address",
       {},
       "GET http://lo9.test:" + port + "/ HTTP/1.1\r\nHost: lo9.test\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       "dial tcp " + std::string(kOwnAddress) + ":0->127.0.0.9:" + port + ": " + loop},
      {"HTTP_PROXY names the proxy by a name",
       {{"HTTP_PROXY", "http://self.test:" + port}},
       "GET http://origin.example/ HTTP/1.1\r\nHost: origin.example\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       "http: error connecting to proxy http://self.test:" + port + ": " + dialedSelf + loop},
      {"an https URL through that HTTP_PROXY",
       {{"HTTP_PROXY", "http://self.test:" + port}},
       "GET https://origin.example/ HTTP/1.1\r\nHost: origin.example\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       dialedSelf + loop},
      {"a tunnel to the proxy's address",
       {},
       "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
       badGateway},
      {"HTTPS_PROXY names the proxy by a name",
       {{"HTTPS_PROXY", "http://self.test:" + port}},
       "CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n\r\n",
       badGateway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(accessLog().c_str());
    Process proxy = start(c.env);
    ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
    const testsupport::Descriptors rest = testsupport::descriptorsOf(proxy.pid());

    RawSocket client = RawSocket::connect(port_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.sendAll(c.request));
    if (c.body.empty()) {
      EXPECT_EQ(client.readExact(c.answer.size() + 1, 5s), c.answer);
    } else {
      const std::string got = client.readUntil(c.body + "\n", 5s);
      EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
      const auto bodyAt = got.find("\r\n\r\n");
      EXPECT_NE(bodyAt, std::string::npos) << got;
      if (bodyAt != std::string::npos) {
        EXPECT_NE(got.find(c.body + "\n", bodyAt), std::string::npos) << got;
      }
    }
    client.close();

    // Nothing was opened towards the proxy itself, so nothing is left over either.
    EXPECT_EQ(testsupport::settle(proxy, rest, 0, 3s), "");
    const auto lines = testsupport::waitForLines(accessLog(), 1);
    EXPECT_EQ(lines.size(), 1u) << proxy.err();
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("forwarding loop"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(proxy.err().find("Accept error"), std::string::npos) << proxy.err();
    proxy.kill();
  }
}

}  // namespace
