/*
 * Drives dial::boundDialer over real loopback sockets: a fake DNS server resolves the names,
 * connections leave from one loopback address, and a raw listener on another takes the place of
 * the origin. The first tests run one dial at a time on the fixture's io_context and count the DNS
 * server's connections to see whether a query was made. The later ones also replace the system's
 * resolver, which the dialer turns to when the DNS server answers with a name error. They run
 * their dials on a separate loop thread, so that several can be under way while the test thread
 * watches and releases them.
 */
#include "dial/bound_dialer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/system_resolver.hpp"
#include "support/fake_dns.hpp"
#include "support/io_threads.hpp"
#include "support/raw_socket.hpp"
#include "support/run_await.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::FakeDnsServer;
namespace b = testsupport::dnsbytes;

constexpr const char* kOutgoing = "127.0.0.5";
// The handler below builds its A record from the numbers 127, 0, 0, 6, so the two must change
// together.
constexpr const char* kOrigin = "127.0.0.6";
// The addresses of many.test: 127.0.1.1 to 127.0.1.20, where nothing listens.
constexpr std::uint8_t kManyAddresses = 20;

// A DNS server on loopback that knows the names known.test, known2.test and range.test as
// kOrigin, many.test as kManyAddresses refusing addresses, and answers every other name with a
// name error.
class BoundDialerTest : public ::testing::Test {
 protected:
  BoundDialerTest()
      : dns_("127.0.0.1", 0, [](const std::string& q, std::size_t) {
          // A DNS header is 12 bytes long, so the name in the question starts at byte 12. It is
          // compared in wire form, where a length comes before each label: known.test starts with
          // 5 and known2.test with 6, so neither can be taken for the other.
          const std::string many = b::labels("many.test");
          if (q.compare(12, many.size(), many) == 0) {
            std::vector<std::string> records;
            for (std::uint8_t i = 1; i <= kManyAddresses; ++i) {
              records.push_back(b::aRecord("many.test", 127, 0, 1, i, 300));
            }
            return DnsAction{b::frame(b::reply(q, b::kAnswer, records))};
          }
          for (const char* name : {"known.test", "known2.test", "range.test"}) {
            const std::string question = b::labels(name);
            if (q.compare(12, question.size(), question) == 0) {
              return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord(name, 127, 0, 0, 6)}))};
            }
          }
          // This answer is what sends hung.test, other.test and shared.test on to the system's
          // resolver in the fallback tests.
          return DnsAction{b::frame(b::reply(q, b::kNameError))};
        }) {
    resolver::Resolver r{{"127.0.0.1"}, kOutgoing};
    // The server was started on port 0, so its real port is known only now that dns_ has been
    // built.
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
  // The order matters: the second case finds its name cached only because the first has just
  // looked it up.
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
    // Taking the connection off the listener's queue in each round makes sure that the next round
    // looks at its own connection.
    auto accepted = origin_.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(accepted.peerHost(), kOutgoing);
    EXPECT_EQ(sock->value().local_endpoint().address().to_string(), kOutgoing);
    EXPECT_EQ(sock->value().remote_endpoint().port(), origin_.port());
    queries += c.queries;
    // The count is a running total, 1, 1, 1 and 2 after the four cases, so a query that should not
    // have been made shows at once.
    EXPECT_EQ(dns_.connections(queries).size(), queries);
  }
  // The DNS queries must leave from the outgoing address too, not just the connections to the
  // origin.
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
    // The server's connections add up over the cases, so each case is judged by the difference.
    const std::size_t before = dns_.connections().size();
    auto sock = testsupport::runAwait(ctx_, dial(c.network, c.target));
    ASSERT_TRUE(sock.has_value());
    ASSERT_FALSE(sock->ok());
    // Only the start is compared, so further text may follow; the full message is printed on a
    // mismatch.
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

TEST_F(BoundDialerTest, TheProxysOwnListeningSocketIsNeverDialled) {
  // The origin's listener stands in for the proxy's own; another listener on the same address
  // is someone else.
  testsupport::RawListener neighbour{kOrigin};
  // An endpoint is an address with its port: the neighbour shares the address but not the port,
  // and so may be dialled.
  auto own = std::make_shared<const net::OwnEndpoints>(
      std::vector<net::tcp::endpoint>{
          net::tcp::endpoint(asio::ip::make_address(kOrigin), origin_.port())},
      asio::ip::make_address_v4(kOutgoing));
  dial::DialOptions opts;
  opts.own = own;
  auto dial = dial::boundDialer(resolver_, kOutgoing, std::move(opts));
  const std::string port = std::to_string(origin_.port());
  // Both refused cases expect this same text, because it names the resolved address and not the
  // name that was dialled.
  const std::string refused = "dial tcp 127.0.0.5:0->127.0.0.6:" + port +
                              ": forwarding loop: the destination is this proxy's own listen "
                              "address";
  struct Case {
    const char* name;
    std::string target;
    std::string error;  // empty: connected to the neighbour
  };
  const Case cases[] = {
      {"its address", std::string(kOrigin) + ":" + port, refused},
      {"a name that resolves to it", "known.test:" + port, refused},
      {"the same address, another port",
       std::string(kOrigin) + ":" + std::to_string(neighbour.port()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = testsupport::runAwait(ctx_, dial("tcp", c.target));
    ASSERT_TRUE(sock.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(sock->ok()) << sock->error().message;
    } else {
      ASSERT_FALSE(sock->ok());
      EXPECT_EQ(sock->error().message, c.error);
    }
    // Nothing ever reached the listener that stands for the proxy.
    EXPECT_FALSE(origin_.accept(std::chrono::milliseconds(50)).valid());
  }
  // The one permitted connection has waited in the neighbour's queue since the loop, which proves
  // that it went there.
  EXPECT_TRUE(neighbour.accept(std::chrono::milliseconds(500)).valid());
}

TEST_F(BoundDialerTest, AnAnswerOfManyAddressesCostsAtMostEightConnects) {
  // Every address refuses, so each is tried in turn until the limit; the error names the last.
  resolver::Resolver r{{"127.0.0.1"}, kOutgoing};
  r.dnsPort = dns_.port();
  // The test makes its own resolver with a cache it can look into afterwards.
  r.expiring = std::make_shared<resolver::ExpiringCache>();
  auto shared = std::make_shared<const resolver::Resolver>(std::move(r));
  auto dial = dial::boundDialer(shared, kOutgoing);
  const std::string port = std::to_string(origin_.port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "from the answer" : "from the cache");
    auto sock = testsupport::runAwait(ctx_, dial("tcp", "many.test:" + port));
    ASSERT_TRUE(sock.has_value());
    ASSERT_FALSE(sock->ok());
    EXPECT_EQ(sock->error().message,
              "dial tcp 127.0.0.5:0->127.0.1.8:" + port + ": connect: Connection refused");
  }
  auto kept = shared->expiring->find("many.test");
  ASSERT_TRUE(kept.has_value());
  // Two limits apply to the 20 addresses: the cache keeps the first 16, and a dial tries the first
  // 8 of those.
  EXPECT_EQ(kept->size(), resolver::kMaxAddressesPerName);
  EXPECT_EQ(kept->back(), "127.0.1.16");
  // One connection for two rounds shows that the second was answered from the cache.
  EXPECT_EQ(dns_.connections().size(), 1u);
}

// What the system's resolution of the tests below does: hung.test hangs until the test ends,
// shared.test waits for the test's word, known names of the origin answer at once.
struct FakeSystem {
  // Guards the flags and the call counts, which the resolver's threads and the test thread share.
  // The one condition variable announces changes to either.
  std::mutex mu;
  std::condition_variable changed;
  bool ending = false;
  bool sharedMayAnswer = false;
  std::map<std::string, int> calls;

  net::SystemAnswer resolve(const std::string& host, const std::string& service) {
    std::unique_lock lock(mu);
    // The call is counted and announced before any waiting, so waitForCall can see a lookup that
    // is still blocked.
    ++calls[host];
    changed.notify_all();
    // Waiting gives up the mutex, so other lookups can enter and the test can still set a flag.
    if (host == "hung.test") changed.wait(lock, [this] { return ending; });
    if (host == "shared.test") changed.wait(lock, [this] { return ending || sharedMayAnswer; });
    // Checked after both waits, so a lookup released by the end of the test fails instead of
    // returning an address.
    if (ending) return util::Error{"ended"};
    // The service is the port in decimal text, as the dialer was given it.
    return std::vector<net::tcp::endpoint>{net::tcp::endpoint(
        asio::ip::make_address(kOrigin), static_cast<unsigned short>(std::stoi(service)))};
  }
  int callsOf(const std::string& host) {
    std::lock_guard lock(mu);
    return calls[host];
  }
  bool waitForCall(const std::string& host) {
    std::unique_lock lock(mu);
    // Gives up after five seconds and returns false, so a lookup that never starts fails the test
    // instead of hanging it.
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls[host] > 0; });
  }
  void set(bool FakeSystem::*flag) {
    {
      // The flag changes under the mutex; otherwise a waiter that had just read it as false could
      // miss the notification and sleep on.
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    changed.notify_all();
  }
};

// The expected message below spells this out as "1500ms", so both must change together.
constexpr std::chrono::milliseconds kFallbackLimit{1500};

class SystemFallbackTest : public BoundDialerTest {
 protected:
  void SetUp() override {
    // The lambda holds its own shared pointer to the fake, so a lookup still running on a pool
    // thread after the fixture is gone has a live object to use.
    net::setSystemResolution({net::threadPoolResolver([fake = fake_](const std::string& host,
                                                                     const std::string& service) {
                                return fake->resolve(host, service);
                              }),
                              kFallbackLimit});
  }
  void TearDown() override {
    // Without this a thread inside the hung.test lookup would wait for ever.
    fake_->set(&FakeSystem::ending);
    net::setSystemResolution({});
  }

  std::shared_ptr<FakeSystem> fake_ = std::make_shared<FakeSystem>();
  // Declared last and so destroyed first, while the resolver and the servers that its dials use
  // still exist.
  testsupport::IoThreads loop_{1};
};

TEST_F(SystemFallbackTest, AHungLookupDelaysNoOtherNameAndEndsAtItsLimit) {
  auto dial = dial::boundDialer(resolver_, kOutgoing);
  const std::string port = std::to_string(origin_.port());
  const auto started = std::chrono::steady_clock::now();
  // Both on one loop: a lookup that hangs there must not hold up the next one.
  auto hung = loop_.start(dial("tcp", "hung.test:" + port));
  // The second dial must start while the first lookup is really blocked, or the test would prove
  // nothing.
  ASSERT_TRUE(fake_->waitForCall("hung.test"));
  const auto otherStarted = std::chrono::steady_clock::now();
  auto other = testsupport::IoThreads::wait(loop_.start(dial("tcp", "other.test:" + port)));
  const auto otherTook = std::chrono::steady_clock::now() - otherStarted;
  ASSERT_TRUE(other.ok()) << other.error().message;
  // Had this dial queued behind the hung lookup, it would have taken about the 1500 ms limit; 500
  // ms tells the two apart and leaves room for a slow machine.
  EXPECT_LT(otherTook, std::chrono::milliseconds(500));
  EXPECT_EQ(other.value().local_endpoint().address().to_string(), kOutgoing);
  EXPECT_TRUE(origin_.accept().valid());

  auto failed = testsupport::IoThreads::wait(std::move(hung));
  const auto hungTook = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "lookup hung.test: no answer from the system resolver within 1500ms");
  // The clock was read before the dial started, so the measured time cannot be shorter than the
  // limit.
  EXPECT_GE(hungTook, kFallbackLimit);
  EXPECT_LT(hungTook, kFallbackLimit + std::chrono::seconds(2));
  EXPECT_EQ(fake_->callsOf("hung.test"), 1);
}

TEST_F(SystemFallbackTest, DialsOfOneNameShareOneSystemLookup) {
  auto dial = dial::boundDialer(resolver_, kOutgoing);
  const std::string port = std::to_string(origin_.port());
  constexpr std::size_t kDials = 50;
  std::vector<std::future<util::Result<net::tcp::socket>>> dials;
  for (std::size_t i = 0; i < kDials; ++i)
    dials.push_back(loop_.start(dial("tcp", "shared.test:" + port)));
  // Polls for up to 5 seconds (1000 times 5 ms) until all the dials wait. None can leave early,
  // because shared.test is held back until its flag is set.
  for (int spin = 0; spin < 1000 && net::systemLookupsWaiting("shared.test", port) < kDials;
       ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(net::systemLookupsWaiting("shared.test", port), kDials);
  fake_->set(&FakeSystem::sharedMayAnswer);
  // The lookup is shared but each dial gets its own socket. The origin need not accept them, as
  // the system completes the connections from the listening queue.
  for (auto& d : dials) {
    auto sock = testsupport::IoThreads::wait(std::move(d));
    EXPECT_TRUE(sock.ok()) << sock.error().message;
  }
  EXPECT_EQ(fake_->callsOf("shared.test"), 1);
  EXPECT_EQ(dns_.connections().size(), 1u) << "one DNS query for the fifty dials as well";
}

}  // namespace
