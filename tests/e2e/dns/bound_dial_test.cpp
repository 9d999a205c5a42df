// The bound dialer in a private network: the source address of every connection (to origins and
// to DNS servers, in process and through the built program), the fallback to the system's own
// resolution, and local ports chosen per destination at connect time, so that more connections fit
// than the port range holds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dial/bound_dialer.hpp"
#include "private_world.hpp"
#include "support/fake_dns.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/run_await.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::FakeDnsServer;
using testsupport::RawListener;
using testsupport::RawSocket;
using testsupport::runAwait;
namespace b = testsupport::dnsbytes;

// Knows origin.test as the origin; every other name is a name error.
DnsAction knowsOrigin(const std::string& q, std::size_t) {
  // The DNS header takes 12 octets, so the name in the question starts at offset 12. Comparing
  // encoded labels there, instead of searching the whole message, matches only a question that
  // begins with this name.
  const std::string question = b::labels("origin.test");
  if (q.compare(12, question.size(), question) == 0) {
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("origin.test", 127, 0, 0, 20)}))};
  }
  // The name error is what sends the dialer on to the system's own resolution, so the rows with a
  // name only the system knows depend on this branch as much as on the hosts entry.
  return DnsAction{b::frame(b::reply(q, b::kNameError))};
}

std::shared_ptr<const resolver::Resolver> resolverFor(std::vector<std::string> servers,
                                                      std::string outgoing = dnstest::kOutgoing) {
  return std::make_shared<const resolver::Resolver>(
      resolver::Resolver{std::move(servers), std::move(outgoing)});
}

class BoundDialE2E : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_WORLD(); }
  asio::io_context ctx_;
};

// How a destination is reached, each from the outgoing address: the rows below run against the
// dialer in process and against the built program.
struct SourceCase {
  // Printed through SCOPED_TRACE, so that a failure inside the shared loop tells which row it
  // belongs to.
  const char* name;
  std::vector<std::string> servers;
  std::string host;
  std::size_t queries;
};
const SourceCase kSourceCases[] = {
    {"name the DNS server knows", {"127.0.0.2"}, "origin.test", 1},
    {"name only the system knows", {"127.0.0.2"}, dnstest::kHostsOnlyName, 1},
    {"numeric address: no query", {"127.0.0.2"}, dnstest::kOrigin, 0},
    {"every server failing: the system knows the name",
     {"127.0.0.5", "127.0.0.6"},
     dnstest::kHostsOnlyName,
     0},
};

// Checks the source address from both ends: the peer that the origin and the DNS server see, and
// the local endpoint of the socket the dialer hands back.
TEST_F(BoundDialE2E, OriginsAndDnsServersSeeTheOutgoingAddress) {
  RawListener origin(dnstest::kOrigin);
  for (const auto& c : kSourceCases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its connection count starts at zero and can be compared with
    // the row's number directly.
    FakeDnsServer dns("127.0.0.2", 53, knowsOrigin);
    auto dial = dial::boundDialer(resolverFor(c.servers), dnstest::kOutgoing);
    auto sock = runAwait(ctx_, dial("tcp", c.host + ":" + std::to_string(origin.port())));
    ASSERT_TRUE(sock.has_value());
    ASSERT_TRUE(sock->ok()) << sock->error().message;
    auto accepted = origin.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(accepted.peerHost(), dnstest::kOutgoing);
    EXPECT_EQ(sock->value().local_endpoint().address().to_string(), dnstest::kOutgoing);
    auto queries = dns.connections(c.queries);
    EXPECT_EQ(queries.size(), c.queries);
    for (const auto& q : queries) EXPECT_EQ(q.peer, dnstest::kOutgoing);
  }
}

TEST_F(BoundDialE2E, ThroughTheBuiltProgramOriginsAndDnsServersSeeTheOutgoingAddress) {
  RawListener origin(dnstest::kOrigin);
  for (const auto& c : kSourceCases) {
    SCOPED_TRACE(c.name);
    FakeDnsServer dns("127.0.0.2", 53, knowsOrigin);
    std::string servers;
    for (const auto& s : c.servers) servers += (servers.empty() ? "" : " ") + s;
    const std::uint16_t port = testsupport::closedPort();
    auto proxy =
        testsupport::Process::start({testsupport::proxyBinary(), "-ip", dnstest::kOutgoing, "-dns",
                                     servers, "-listen", "127.0.0.1:" + std::to_string(port)});
    // The client may connect only once the proxy reports that it listens; before that the port is
    // still closed and the connection would be refused.
    ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();

    const std::string target = c.host + ":" + std::to_string(origin.port());
    auto client = RawSocket::connect(port);
    ASSERT_TRUE(
        client.sendAll("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    auto accepted = origin.accept();
    ASSERT_TRUE(accepted.valid()) << client.readToEnd(std::chrono::milliseconds(100))
                                  << proxy.err();
    EXPECT_EQ(accepted.peerHost(), dnstest::kOutgoing);
    // The client sends the absolute form a proxy expects, and the origin must get the path alone.
    EXPECT_NE(accepted.readHead().find("GET / HTTP/1.1\r\n"), std::string::npos);
    ASSERT_TRUE(accepted.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    // Reading on to the body shows that the whole answer came through; the first 15 characters are
    // then exactly "HTTP/1.1 200 OK".
    EXPECT_EQ(client.readUntil("\r\n\r\nok").substr(0, 15), "HTTP/1.1 200 OK");
    auto queries = dns.connections(c.queries);
    EXPECT_EQ(queries.size(), c.queries);
    for (const auto& q : queries) EXPECT_EQ(q.peer, dnstest::kOutgoing);
  }
}

TEST_F(BoundDialE2E, FailuresOfTheSystemResolutionReachTheCaller) {
  struct Case {
    const char* name;
    std::string outgoing;
    std::string target;
    std::string error;  // the start of the error text
    std::size_t queries;
  };
  // In the second row the outgoing address itself fails to resolve. The error therefore names that
  // address and not the target, and no query for origin.test is sent, although the server knows
  // the name.
  const Case cases[] = {
      {"a name nobody knows", dnstest::kOutgoing, "nowhere.test:80", "lookup nowhere.test: ", 1},
      {"an outgoing address that is no address", "not-an-address", "origin.test:80",
       "lookup not-an-address: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnsServer dns("127.0.0.2", 53, knowsOrigin);
    auto dial = dial::boundDialer(resolverFor({"127.0.0.2"}), c.outgoing);
    auto sock = runAwait(ctx_, dial("tcp", c.target));
    ASSERT_TRUE(sock.has_value());
    ASSERT_FALSE(sock->ok());
    // Only the start is compared, since the rest of the text comes from the system's resolution
    // and may differ between systems.
    EXPECT_EQ(sock->error().message.substr(0, c.error.size()), c.error) << sock->error().message;
    EXPECT_EQ(dns.connections(c.queries, std::chrono::milliseconds(200)).size(), c.queries);
  }
}

// Sets the namespace's local port range for the life of the object.
class PortRange {
 public:
  // The old range has to be read before the new one is written, or the destructor would have
  // nothing to restore.
  PortRange(int low, int high) {
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low_ >> high_;
    ok_ = write(low, high);
  }
  ~PortRange() { write(low_, high_); }
  bool ok() const { return ok_; }

 private:
  static bool write(int low, int high) {
    std::ofstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f << low << " " << high << "\n";
    // Without the flush the text could still sit in the stream's buffer, and a write the kernel
    // rejects would not show in the state returned below.
    f.flush();
    return static_cast<bool>(f);
  }
  int low_ = 0, high_ = 0;
  bool ok_ = false;
};

TEST_F(BoundDialE2E, MoreBoundConnectionsThanLocalPortsOverTwoDestinations) {
  constexpr int kLow = 40000, kHigh = 40019;  // 20 ports
  constexpr int kHeld = 30;                   // 15 to each destination
  // Both listeners are opened before the range is narrowed, so their own ports are not picked from
  // the 20.
  RawListener first("127.0.0.21");
  RawListener second("127.0.0.22");
  // Restores the old range when the test ends, also when an ASSERT returns early.
  PortRange range(kLow, kHigh);
  ASSERT_TRUE(range.ok());

  // Without the option, binding to port 0 takes a port of the range per socket: the range runs
  // out before kHeld sockets, whatever their destinations would be.
  int bound = 0;
  std::vector<int> fds;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, dnstest::kOutgoing, &sa.sin_addr);
    // Stored before the bind, so that the socket whose bind fails is closed with the others.
    fds.push_back(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    ++bound;
  }
  // The ports must be free again before the dialer is tried, as it draws on the same 20.
  for (int fd : fds) ::close(fd);
  EXPECT_LE(bound, kHigh - kLow + 1);

  auto dial = dial::boundDialer(resolverFor({}), dnstest::kOutgoing);
  // Both ends stay open until the test ends. Were they closed after each round, a port could be
  // reused one connection after another, and the test would prove nothing about sharing.
  std::vector<net::tcp::socket> held;
  std::vector<testsupport::RawSocket> accepted;
  // Distinct local ports. With every port between 40000 and 40019 the set holds at most 20 entries
  // for 30 connections, so some ports must serve twice.
  std::set<unsigned short> ports;
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    // Even rounds go to the first listener and odd ones to the second, 15 each, which fits within
    // 20 ports. A TCP connection is identified by both addresses and both ports, so one local port
    // can serve both destinations at once.
    RawListener& to = i % 2 == 0 ? first : second;
    auto sock = runAwait(ctx_, dial("tcp", to.address()));
    ASSERT_TRUE(sock.has_value());
    ASSERT_TRUE(sock->ok()) << sock->error().message;
    const auto local = sock->value().local_endpoint();
    EXPECT_EQ(local.address().to_string(), dnstest::kOutgoing);
    EXPECT_GE(local.port(), kLow);
    EXPECT_LE(local.port(), kHigh);
    ports.insert(local.port());
    held.push_back(std::move(sock->value()));
    accepted.push_back(to.accept());
    ASSERT_TRUE(accepted.back().valid());
  }
  // The two destinations share local ports.
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kHeld));
}

}  // namespace
