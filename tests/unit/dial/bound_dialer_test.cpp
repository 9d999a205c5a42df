#include "dial/bound_dialer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_dns.hpp"
#include "support/raw_socket.hpp"
#include "support/run_await.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::FakeDnsServer;
namespace b = testsupport::dnsbytes;

constexpr const char* kOutgoing = "127.0.0.5";
constexpr const char* kOrigin = "127.0.0.6";

// A DNS server on loopback that knows the names known.test, known2.test and range.test as
// kOrigin and answers every other name with a name error.
class BoundDialerTest : public ::testing::Test {
 protected:
  BoundDialerTest()
      : dns_("127.0.0.1", 0, [](const std::string& q, std::size_t) {
          for (const char* name : {"known.test", "known2.test", "range.test"}) {
            const std::string question = b::labels(name);
            if (q.compare(12, question.size(), question) == 0) {
              return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord(name, 127, 0, 0, 6)}))};
            }
          }
          return DnsAction{b::frame(b::reply(q, b::kNameError))};
        }) {
    resolver::Resolver r{{"127.0.0.1"}, kOutgoing};
    r.dnsPort = dns_.port();
    resolver_ = std::make_shared<const resolver::Resolver>(std::move(r));
  }

  FakeDnsServer dns_;
  std::shared_ptr<const resolver::Resolver> resolver_;
  testsupport::RawListener origin_{kOrigin};
  asio::io_context ctx_;
};

TEST_F(BoundDialerTest, ConnectsFromTheOutgoingAddress) {
  struct Case {
    const char* name;
    std::string target;
    std::size_t queries;
  };
  const std::string port = std::to_string(origin_.port());
  const Case cases[] = {
      {"name the DNS server knows", "known.test:" + port, 1},
      {"the same name again: cached", "known.test:" + port, 0},
      {"numeric IPv4 host: no query", std::string(kOrigin) + ":" + port, 0},
      {"text after a second colon is ignored", "known2.test:" + port + ":99", 1},
  };
  auto dial = dial::boundDialer(resolver_, kOutgoing);
  std::size_t queries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = testsupport::runAwait(ctx_, dial("tcp", c.target));
    ASSERT_TRUE(sock.has_value());
    ASSERT_TRUE(sock->ok()) << sock->error().message;
    auto accepted = origin_.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(accepted.peerHost(), kOutgoing);
    EXPECT_EQ(sock->value().local_endpoint().address().to_string(), kOutgoing);
    EXPECT_EQ(sock->value().remote_endpoint().port(), origin_.port());
    queries += c.queries;
    EXPECT_EQ(dns_.connections(queries).size(), queries);
  }
  for (const auto& conn : dns_.connections()) EXPECT_EQ(conn.peer, kOutgoing);
}

TEST_F(BoundDialerTest, Failures) {
  struct Case {
    const char* name;
    std::string network;
    std::string target;
    std::string error;     // the start of the error text
    std::string question;  // the name asked, as labels; empty: no query
  };
  const std::string port = std::to_string(origin_.port());
  const Case cases[] = {
      {"bracketed IPv6 target: refused without a query", "tcp", "[::1]:" + port,
       "dial tcp [::1]:" + port + ": IPv6 destinations are not supported: the outgoing address is IPv4",
       ""},
      {"bracketed IPv6 target without a port", "tcp", "[::1]",
       "dial tcp [::1]: IPv6 destinations are not supported: the outgoing address is IPv4", ""},
      {"no port: refused without a query", "tcp", "known.test",
       "address known.test: missing port in address", ""},
      {"another network", "udp", "known.test:" + port, "dial udp: unknown network udp", ""},
      {"port out of range, found after the lookup", "tcp", "range.test:70000",
       "address 127.0.0.6:70000: invalid port", b::labels("range.test")},
      {"nothing listens", "tcp", "127.0.0.7:" + port,
       "dial tcp 127.0.0.5:0->127.0.0.7:" + port + ": connect: Connection refused", ""},
  };
  auto dial = dial::boundDialer(resolver_, kOutgoing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = dns_.connections().size();
    auto sock = testsupport::runAwait(ctx_, dial(c.network, c.target));
    ASSERT_TRUE(sock.has_value());
    ASSERT_FALSE(sock->ok());
    EXPECT_EQ(sock->error().message.substr(0, c.error.size()), c.error) << sock->error().message;
    auto conns = dns_.connections();
    if (c.question.empty()) {
      EXPECT_EQ(conns.size(), before);
    } else {
      ASSERT_EQ(conns.size(), before + 1);
      EXPECT_EQ(conns.back().query.substr(12, c.question.size()), c.question);
    }
  }
}

}  // namespace
