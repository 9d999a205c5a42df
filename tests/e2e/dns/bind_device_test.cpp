// Binding to the outgoing interface: a far network reached through two links, where the routing
// table prefers link A but the outgoing interface is link B. On the far side one listener per
// link (each bound to its device) tells which link a connection arrived by, and the DNS server
// drops whatever reaches it through link A.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dial/bound_dialer.hpp"
#include "private_world.hpp"
#include "support/fake_dns.hpp"
#include "support/run_await.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::FakeDnsServer;
using testsupport::runAwait;
using testsupport::sh;
namespace b = testsupport::dnsbytes;
using namespace std::chrono_literals;

constexpr const char* kFar = "tamsel-far";
constexpr const char* kOutgoing = "10.55.1.1";  // on link B, the one -if names
constexpr const char* kTarget = "10.55.9.9";
constexpr const char* kDnsServer = "10.55.9.53";

// Runs `fn` on a thread that has entered the far network namespace; sockets it makes stay there.
std::string inFar(const std::function<void()>& fn) {
  std::string problem;
  std::thread([&] {
    const int fd = ::open((std::string("/run/netns/") + kFar).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      problem = "cannot enter the far namespace";
    } else {
      fn();
    }
    if (fd >= 0) ::close(fd);
  }).join();
  return problem;
}

// A listener on kTarget:port that takes only what arrives through `device`.
int deviceListener(const std::string& device, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, kTarget, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

bool acceptedWithin(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  const int c = ::accept(fd, nullptr, nullptr);
  if (c >= 0) ::close(c);
  return c >= 0;
}

class BindDeviceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_WORLD();
    const std::string far = std::string(" ip netns exec ") + kFar + " ";
    const std::string script =
        "set -e; sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0;"
        "ip netns add " +
        std::string(kFar) + ";" + "ip link add tvA0 type veth peer name tvA1 netns " + kFar + ";" +
        "ip link add tvB0 type veth peer name tvB1 netns " + kFar + ";" +
        "ip addr add 10.55.0.1/24 dev tvA0; ip link set tvA0 up;"
        "ip addr add 10.55.1.1/24 dev tvB0; ip link set tvB0 up;"
        // The routing table sends the far network through link A.
        "ip route add 10.55.9.0/24 via 10.55.0.2 dev tvA0 metric 10;"
        "ip route add 10.55.9.0/24 via 10.55.1.2 dev tvB0 metric 20;" +
        far + "sysctl -qw net.ipv4.conf.all.rp_filter=0;" + far + "ip link set lo up;" + far +
        "ip addr add 10.55.0.2/24 dev tvA1;" + far + "ip link set tvA1 up;" + far +
        "ip addr add 10.55.1.2/24 dev tvB1;" + far + "ip link set tvB1 up;" + far +
        "ip addr add 10.55.9.9/32 dev lo;" + far + "ip addr add 10.55.9.53/32 dev lo;" + far +
        "ip rule add pref 100 lookup local;" + far + "ip rule del pref 0 lookup local;" + far +
        // Before the local table, which would otherwise deliver the query whatever the link.
        "ip rule add pref 10 iif tvA1 to 10.55.9.53/32 blackhole";
    ASSERT_EQ(sh("( " + script + " ) >/dev/null 2>&1"), 0) << "setting up the links failed";
    made_ = true;
    std::uint16_t port = 0;
    ASSERT_EQ(inFar([&] {
                listenA_ = deviceListener("tvA1", port);
                if (listenA_ >= 0) listenB_ = deviceListener("tvB1", port);
                dns_.emplace(kDnsServer, 53, [](const std::string& q, std::size_t) {
                  return DnsAction{
                      b::frame(b::reply(q, b::kAnswer, {b::aRecord("far.test", 10, 55, 9, 9)}))};
                });
              }),
              "");
    ASSERT_GE(listenA_, 0);
    ASSERT_GE(listenB_, 0);
    port_ = port;
  }
  void TearDown() override {
    if (listenA_ >= 0) ::close(listenA_);
    if (listenB_ >= 0) ::close(listenB_);
    dns_.reset();
    if (made_) sh(std::string("ip netns del ") + kFar + " >/dev/null 2>&1");
  }

  bool made_ = false;
  int listenA_ = -1;
  int listenB_ = -1;
  std::uint16_t port_ = 0;
  std::optional<FakeDnsServer> dns_;
  asio::io_context ctx_;
};

TEST_F(BindDeviceE2E, ConnectionsAndQueriesLeaveThroughTheNamedInterface) {
  struct Case {
    const char* name;
    bool bindDevice;
    std::string host;
    bool viaB;   // else through A, as the routing table says; or not at all with `fails`
    bool fails;  // the DNS server is out of reach through A: nothing resolves the name
    std::size_t queries;
  };
  const Case cases[] = {
      {"unbound, numeric target: the routing table's link A", false, kTarget, false, false, 0},
      {"bound, numeric target: link B", true, kTarget, true, false, 0},
      {"bound, a name: the query and the connection through link B", true, "far.test", true, false,
       1},
      {"unbound, a name: the query goes through link A and is lost", false, "far2.test", false,
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver::Resolver r{{kDnsServer}, kOutgoing};
    dial::DialOptions opts;
    if (c.bindDevice) {
      r.device = "tvB0";
      opts.device = "tvB0";
    }
    auto dial = dial::boundDialer(std::make_shared<const resolver::Resolver>(std::move(r)),
                                  kOutgoing, std::move(opts));
    const std::size_t before = dns_->connections().size();
    auto sock = runAwait(ctx_, dial("tcp", c.host + ":" + std::to_string(port_)));
    ASSERT_TRUE(sock.has_value());
    if (c.fails) {
      EXPECT_FALSE(sock->ok());
    } else {
      ASSERT_TRUE(sock->ok()) << sock->error().message;
      EXPECT_EQ(sock->value().local_endpoint().address().to_string(), kOutgoing);
    }
    EXPECT_EQ(acceptedWithin(listenB_, c.viaB ? 5000ms : 0ms), c.viaB && !c.fails);
    EXPECT_EQ(acceptedWithin(listenA_, !c.viaB && !c.fails ? 5000ms : 0ms), !c.viaB && !c.fails);
    auto conns = dns_->connections(before + c.queries);
    ASSERT_EQ(conns.size(), before + c.queries);
    for (std::size_t i = before; i < conns.size(); ++i) EXPECT_EQ(conns[i].peer, kOutgoing);
  }
}

}  // namespace
