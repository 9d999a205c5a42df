// The egress behaviours beyond the defaults, in the private world of this program: the strict
// walk over the servers and the hosts file in place of the system's resolution, addresses that
// expire with their TTL, the next address of a name after a dead one, the deny list checked on
// the address dialled, and the connect time-out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dial/bound_dialer.hpp"
#include "forward/http_transport.hpp"
#include "net/cidr.hpp"
#include "private_world.hpp"
#include "support/fake_dns.hpp"
#include "support/raw_socket.hpp"
#include "support/run_await.hpp"
#include "support/served_engine.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::FakeDnsServer;
using testsupport::RawListener;
using testsupport::runAwait;
namespace b = testsupport::dnsbytes;
using namespace std::chrono_literals;

// Compares the encoded question name with the bytes right after the 12-byte DNS header, byte for
// byte, so letter case counts. The size test has to come first: compare throws when its start lies
// past the end of a short query, and a false result is wanted there.
bool asks(const std::string& q, const char* name) {
  const std::string question = b::labels(name);
  return q.size() >= 12 + question.size() && q.compare(12, question.size(), question) == 0;
}

// Flags of replies with other response codes than those the fake server names.
constexpr unsigned kServerFailure = 0x8182;
// Both values keep the same response and recursion bits and differ in the low four bits, the
// response code: 2 for a server failure, 5 for a refusal.
constexpr unsigned kRefused = 0x8185;

// Counts the UDP queries that reach the system resolver's server (127.0.0.1:53 in this world)
// and answers each with a name error at once, so that a resolution that asks it ends quickly.
class SystemResolverWatch {
 public:
  // A failed bind is not reported from here. The thread starts all the same and the count stays at
  // 0, so a test has to check bound() before it draws anything from queries().
  SystemResolverWatch() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Started last, because serve() polls fd_ at once and needs the socket bound by then.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop at its next check, the join waits for that, and then
  // the descriptor is closed. Closing it earlier would leave the thread polling a number that
  // another socket might get.
  ~SystemResolverWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A time-out and a poll error both lead back to the check of stop_, so the destructor waits
      // about 50 ms at most for an idle thread.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Drops a failed receive (-1) as well as anything shorter than a DNS header, whose flag
      // bytes could not be rewritten sensibly.
      if (n < 12) continue;
      // Counted before the reply goes out, so a client that has its answer finds its query already
      // in queries().
      ++queries_;
      // The query itself becomes the reply: identifier and question stay as they came, and just
      // the two flag bytes are overwritten, which is enough for the asker to match it.
      buf[2] = static_cast<char>(0x81);  // a response to a query that asked for recursion
      buf[3] = static_cast<char>(0x83);  // recursion available, name error
      ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  // Declared after the descriptor and the atomics that serve() uses, so those are initialised
  // before a thread can exist.
  std::thread thread_;
};

// A listener whose accept queue is full: further connection requests are dropped unanswered, so
// a connect to it neither succeeds nor fails until the system gives up.
class SilentListener {
 public:
  // On a failed bind the constructor returns early, with port_ at 0 and no filler connection made.
  // Tests check ready() before they rely on the silence.
  SilentListener(const std::string& host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ::listen(fd_, 0);
    // Reads the bound address back, so that port() also holds for a caller that passed 0 and let
    // the system choose.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // A backlog of 0 holds one connection, never accepted: this one.
    filler_ = testsupport::RawSocket::connect(port_, host);
  }
  ~SilentListener() { ::close(fd_); }
  bool ready() const { return filler_.valid(); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Has to stay open as long as the listener, since this connection is what keeps the accept queue
  // full.
  testsupport::RawSocket filler_;
};

// A listener on a given address and port, for a second address that must share a port with a
// RawListener; accept gives false when nothing came within the time.
class PortListener {
 public:
  PortListener(const std::string& host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    // listen is tried only after a successful bind, and ok_ covers both. With room for pending
    // connections in the queue, the system completes a handshake by itself, so a dial can succeed
    // before accepted() is called and is then found waiting.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Takes one connection off the queue and closes it, so that a later call does not see it again.
  // A time of 0 ms asks just for what is already queued.
  bool accepted(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// googletest builds a new fixture for each test, so the io_context and the hosts path start fresh,
// while addresses cached for the life of the process carry over from one test to the next. That is
// why host names are chosen with care below.
class EgressE2E : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body but still call TearDown, which
  // therefore has to cope with an empty hostsPath_.
  void SetUp() override { REQUIRE_PRIVATE_WORLD(); }

  // The result is const, so strict and expiring have to be set on the resolver before it is handed
  // over.
  static std::shared_ptr<const resolver::Resolver> resolverFor(resolver::Resolver r) {
    return std::make_shared<const resolver::Resolver>(std::move(r));
  }

  // A hosts file of the test's own, apart from the world's /etc/hosts.
  std::shared_ptr<resolver::HostsFile> hostsWith(const std::string& text) {
    // A writable array, because mkdtemp replaces the six X in place with the name it made.
    char dir[] = "/tmp/tamsel-egress-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    // Remembered for TearDown, which has room for one path: a second call in the same test would
    // leave the first directory behind.
    hostsPath_ = std::string(dir) + "/hosts";
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // HostsFile is given the path.
    std::ofstream(hostsPath_) << text;
    return std::make_shared<resolver::HostsFile>(hostsPath_);
  }
  // Removes the file first, since rmdir takes only an empty directory. The directory is what
  // stands before the last slash of the path. Tests that made no hosts file leave at once.
  void TearDown() override {
    if (hostsPath_.empty()) return;
    ::unlink(hostsPath_.c_str());
    ::rmdir(hostsPath_.substr(0, hostsPath_.rfind('/')).c_str());
  }

  asio::io_context ctx_;
  std::string hostsPath_;
};

// Each row puts two servers in the list and checks both what the lookup gives and whether the
// second was contacted. In strict mode a server failure or a refusal passes the question on, while
// a name error is final. In default mode even a server failure counts as the reply.
TEST_F(EgressE2E, StrictWalkMovesOnAfterServerFailureAndRefusalOnly) {
  struct Case {
    const char* name;
    unsigned firstFlags;
    bool strict;
    bool secondAsked;
    std::string address;  // what the lookup gives
  };
  const Case cases[] = {
      {"strict, server failure: the second answers", kServerFailure, true, true, "127.0.0.20"},
      {"strict, refused: the second answers", kRefused, true, true, "127.0.0.20"},
      {"strict, name error: the walk ends", b::kNameError, true, false, ""},
      {"default, server failure: the reply is taken", kServerFailure, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned flags = c.firstFlags;
    // Both servers are built anew per row, so that their connection counts start from zero and
    // port 53 is free again for the next row.
    FakeDnsServer first("127.0.0.2", 53, [flags](const std::string& q, std::size_t) {
      return DnsAction{b::frame(b::reply(q, flags))};
    });
    FakeDnsServer second("127.0.0.3", 53, [](const std::string& q, std::size_t) {
      return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("x.test", 127, 0, 0, 20)}))};
    });
    resolver::Resolver r{{"127.0.0.2", "127.0.0.3"}, dnstest::kOutgoing};
    r.strict = c.strict;
    // A fresh name per row: the default mode caches what it finds for the life of the process.
    const std::string host = std::string("walk") + std::to_string(&c - cases) + ".test";
    auto got = runAwait(ctx_, r.LookupAddr(host));
    ASSERT_TRUE(got.has_value());
    // No row expects an error. A reply that holds no address still ends the lookup successfully,
    // with an empty string, as in the last two rows.
    ASSERT_TRUE(got->ok()) << got->error().message;
    EXPECT_EQ(got->value(), c.address);
    EXPECT_EQ(first.connections(1).size(), 1u);
    // Where the second server must be asked, up to 5 s are allowed for its connection to show.
    // Where it must not be, no wait is needed, as the walk is over once runAwait has returned.
    EXPECT_EQ(second.connections(c.secondAsked ? 1 : 0, c.secondAsked ? 5s : 0ms).size(),
              c.secondAsked ? 1u : 0u);
  }
}

TEST_F(EgressE2E, StrictDialAsksOnlyTheServersAndTheHostsFile) {
  SystemResolverWatch watch;
  ASSERT_TRUE(watch.bound()) << "127.0.0.1:53/udp taken";
  FakeDnsServer dns("127.0.0.2", 53, [](const std::string& q, std::size_t) {
    if (asks(q, "served.test")) {
      return DnsAction{
          b::frame(b::reply(q, b::kAnswer, {b::aRecord("served.test", 127, 0, 0, 20)}))};
    }
    return DnsAction{b::frame(b::reply(q, b::kNameError))};
  });
  RawListener origin(dnstest::kOrigin);
  const std::string port = std::to_string(origin.port());
  // listed.test stands in this file alone: the fake server answers it with a name error and the
  // world's /etc/hosts lacks it, so a connection proves that this file was read.
  auto hosts = hostsWith(std::string(dnstest::kOrigin) + " listed.test\n");

  struct Case {
    const char* name;
    bool strict;
    std::string host;
    bool connects;
    bool systemAsked;  // a query reached the system resolver's server
    std::string error;
  };
  // fallback.test appears twice on purpose. Strict has to fail on it although /etc/hosts lists it,
  // and the default has to connect. That default row expects no query at the watch, because the
  // hosts entry settles the name before a server is needed. The last row uses a name that no
  // source holds, so there the query must arrive.
  const Case cases[] = {
      {"strict: a name the server knows", true, "served.test", true, false, ""},
      {"strict: a name only the hosts file knows", true, "listed.test", true, false, ""},
      {"strict: a name only the system's resolution knows", true, dnstest::kHostsOnlyName, false,
       false,
       "lookup fallback.test: no such host (not found by the DNS servers or in the hosts "
       "file)"},
      {"strict: a name nobody knows", true, "nowhere.test", false, false,
       "lookup nowhere.test: no such host (not found by the DNS servers or in the hosts file)"},
      {"default: the system's resolution finds the name", false, dnstest::kHostsOnlyName, true,
       false, ""},
      {"default: the system's resolver is asked for a name nobody knows", false, "nowhere2.test",
       false, true, "lookup nowhere2.test: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver::Resolver r{{"127.0.0.2"}, dnstest::kOutgoing};
    // Strictness is a separate flag on the resolver and on the dial options. The rows set both
    // alike, so a strict row is strict in the server walk and in the dialer.
    r.strict = c.strict;
    dial::DialOptions opts;
    opts.strict = c.strict;
    opts.hosts = hosts;
    auto dial = dial::boundDialer(resolverFor(std::move(r)), dnstest::kOutgoing, std::move(opts));
    // The watch lives through all rows, so a row is judged by the growth of the count. Any growth
    // will do, since the number of queries for one name is up to the system's resolver.
    const int before = watch.queries();
    auto sock = runAwait(ctx_, dial("tcp", c.host + ":" + port));
    ASSERT_TRUE(sock.has_value());
    if (c.connects) {
      ASSERT_TRUE(sock->ok()) << sock->error().message;
      // Accepting also empties the origin's queue, so the next connecting row gets its own
      // connection. The peer address then proves that the socket was bound to the outgoing
      // address.
      auto accepted = origin.accept();
      ASSERT_TRUE(accepted.valid());
      EXPECT_EQ(accepted.peerHost(), dnstest::kOutgoing);
    } else {
      ASSERT_FALSE(sock->ok());
      // Compares the start alone, because after "lookup nowhere2.test: " comes the system's own
      // wording. The whole message is printed on a mismatch.
      EXPECT_EQ(sock->error().message.substr(0, c.error.size()), c.error) << sock->error().message;
    }
    EXPECT_EQ(watch.queries() > before, c.systemAsked) << watch.queries() - before;
  }
}

TEST_F(EgressE2E, StrictServersMustBeAddresses) {
  // "localhost" is a name the hosts file knows; strict never has it resolved, by anyone.
  FakeDnsServer dns("127.0.0.1", 53, [](const std::string& q, std::size_t) {
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("x.test", 127, 0, 0, 20)}))};
  });
  // The name stands first and the address second, so the walk has to pass over an entry it cannot
  // use and still come to an answer, where it might have ended with an error.
  resolver::Resolver r{{"localhost", "127.0.0.1"}, dnstest::kOutgoing};
  r.strict = true;
  auto got = runAwait(ctx_, r.LookupAddr("byname.test"));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message;
  EXPECT_EQ(got->value(), "127.0.0.20");
  EXPECT_EQ(dns.connections(1).size(), 1u) << "only the numeric entry was asked";
}

// A clock that moves only when the test moves it.
struct ManualClock {
  // Shared, so that the test moves the same instant that the cache reads. The lambda from reader()
  // holds its own copy of the pointer and stays usable even after this struct is gone.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  resolver::ExpiringCache::Clock reader() const {
    return [now = now] { return *now; };
  }
};

TEST_F(EgressE2E, AddressesExpireWithTheAnswersTtl) {
  // The first answer holds two records (TTL 40 and 30: the smaller counts), every later one a
  // single other address with TTL 0 (kept for the shortest time allowed).
  FakeDnsServer dns("127.0.0.2", 53, [](const std::string& q, std::size_t index) {
    // index counts the connections from 0, so the first lookup that reaches the server gets the
    // two-address answer.
    if (index == 0) {
      return DnsAction{b::frame(b::reply(
          q, b::kAnswer,
          {b::cnameRecord("ttl.test", "alias.test"), b::aRecord("alias.test", 127, 0, 0, 21, 40),
           b::aRecord("alias.test", 127, 0, 0, 22, 30)}))};
    }
    return DnsAction{
        b::frame(b::reply(q, b::kAnswer, {b::aRecord("ttl.test", 127, 0, 0, 20 + index * 10, 0)}))};
  });
  ManualClock clock;
  resolver::Resolver r{{"127.0.0.2"}, dnstest::kOutgoing};
  r.expiring = std::make_shared<resolver::ExpiringCache>(clock.reader());
  using V = std::vector<std::string>;
  struct Step {
    std::chrono::seconds at;
    V addrs;
    std::size_t queries;  // so far
  };
  // The first answer lives 30 s, the smaller of its two TTLs: at 29 s it is still served, at
  // exactly 30 s it is gone and a second query is made. That answer has TTL 0 yet is still served
  // at 34 s and gone at 35 s, so it is kept for 5 s.
  const Step steps[] = {
      {0s, {"127.0.0.21", "127.0.0.22"}, 1},
      {29s, {"127.0.0.21", "127.0.0.22"}, 1},
      {30s, {"127.0.0.30"}, 2},
      {34s, {"127.0.0.30"}, 2},
      {35s, {"127.0.0.40"}, 3},
  };
  // The steps share one resolver, one cache and one server, so they build on each other and their
  // times have to rise.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    *clock.now = std::chrono::steady_clock::time_point() + s.at;
    auto got = runAwait(ctx_, r.LookupAddrs("ttl.test"));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().message;
    EXPECT_EQ(got->value(), s.addrs);
    // A step served from the cache leaves the count where it was, and an expired one adds exactly
    // one.
    EXPECT_EQ(dns.connections(s.queries).size(), s.queries);
  }
}

TEST_F(EgressE2E, NextAddressAfterARefusedOrSilentOneAndTheConnectTimeOut) {
  RawListener origin(dnstest::kOrigin);  // 127.0.0.20
  const std::uint16_t port = origin.port();
  const std::string p = std::to_string(port);
  // Takes the origin's port on another address, because a dial tries all addresses of a name with
  // the same port.
  SilentListener silent("127.0.0.31", port);
  ASSERT_TRUE(silent.ready());
  // Each name has two records: dead.test a closed port on 127.0.0.30 first, slow.test the silent
  // listener first; the origin second.
  FakeDnsServer dns("127.0.0.2", 53, [](const std::string& q, std::size_t) {
    const bool slow = asks(q, "slow.test");
    const char* name = slow ? "slow.test" : "dead.test";
    return DnsAction{b::frame(
        b::reply(q, b::kAnswer,
                 {b::aRecord(name, 127, 0, 0, slow ? 31 : 30), b::aRecord(name, 127, 0, 0, 20)}))};
  });
  struct Case {
    const char* name;
    bool ttl;
    std::string host;
    std::chrono::milliseconds timeout;
    std::string error;  // empty: connects to the origin
  };
  const Case cases[] = {
      {"all records kept: a refused first is passed over", true, "dead.test", 0ms, ""},
      {"all records kept: a silent first is given up after the time-out", true, "slow.test", 300ms,
       ""},
      {"first record only, refused", false, "dead.test", 0ms,
       "dial tcp 127.0.0.9:0->127.0.0.30:" + p + ": connect: Connection refused"},
      {"first record only, silent: the time-out ends the dial", false, "slow.test", 300ms,
       "dial tcp 127.0.0.9:0->127.0.0.31:" + p + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver::Resolver r{{"127.0.0.2"}, dnstest::kOutgoing};
    // A new cache per row, so nothing found by an earlier row is reused.
    if (c.ttl) r.expiring = std::make_shared<resolver::ExpiringCache>();
    dial::DialOptions opts;
    opts.connectTimeout = c.timeout;
    auto dial = dial::boundDialer(resolverFor(std::move(r)), dnstest::kOutgoing, std::move(opts));
    const auto start = std::chrono::steady_clock::now();
    auto sock = runAwait(ctx_, dial("tcp", c.host + ":" + p));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(sock.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(sock->ok()) << sock->error().message;
      // Both records carry the same port, so the remote address is what tells that the second one
      // was reached.
      EXPECT_EQ(sock->value().remote_endpoint().address().to_string(), dnstest::kOrigin);
      EXPECT_TRUE(origin.accept().valid());
    } else {
      ASSERT_FALSE(sock->ok());
      EXPECT_EQ(sock->error().message, c.error);
    }
    if (c.timeout > 0ms) {
      // The lower bound shows that the silent address was really given its time, and the upper one
      // that it was given up then. The 2 s are slack for the lookup, the second connect and a busy
      // machine.
      EXPECT_GE(took, c.timeout);
      EXPECT_LT(took, c.timeout + 2s);
    }
  }
}

// A prefix of 32 bits covers exactly one IPv4 address. The text must be a valid address, since
// make_address throws otherwise.
net::Cidr host(const char* addr) { return net::Cidr{asio::ip::make_address(addr), 32}; }

// denied.test is the origin (127.0.0.20, denied); both.test is the origin first, then 127.0.0.21
// on the same port (allowed).
DnsAction denyWorld(const std::string& q, std::size_t) {
  if (asks(q, "denied.test")) {
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("denied.test", 127, 0, 0, 20)}))};
  }
  if (asks(q, "both.test")) {
    return DnsAction{b::frame(b::reply(
        q, b::kAnswer,
        {b::aRecord("both.test", 127, 0, 0, 20), b::aRecord("both.test", 127, 0, 0, 21)}))};
  }
  return DnsAction{b::frame(b::reply(q, b::kNameError))};
}

// Listeners wait on both addresses, so a dial that should not happen would be seen as a connection
// and not just as a missing error.
TEST_F(EgressE2E, DeniedAddressesAreNeverDialled) {
  FakeDnsServer dns("127.0.0.2", 53, denyWorld);
  RawListener origin(dnstest::kOrigin);
  const std::string p = std::to_string(origin.port());
  PortListener allowed("127.0.0.21", origin.port());
  ASSERT_TRUE(allowed.ok());
  struct Case {
    const char* name;
    bool ttl;
    std::string target;
    std::vector<std::string> exempt;
    bool originDialled;
    bool allowedDialled;
  };
  // Only the third row keeps all records and can move on from the denied address to the allowed
  // one. The first two have a single address and end in the denial. In the last row the exempt
  // entry has the same host:port text as the target, and the origin is reached although its
  // address is on the deny list.
  const Case cases[] = {
      {"a name that resolves to a denied address", false, "denied.test:" + p, {}, false, false},
      {"the denied address itself", false, "127.0.0.20:" + p, {}, false, false},
      {"every address checked: the allowed second one is dialled",
       true,
       "both.test:" + p,
       {},
       false,
       true},
      {"an exempt target (an upstream proxy) is not checked",
       false,
       "127.0.0.20:" + p,
       {"127.0.0.20:" + p},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver::Resolver r{{"127.0.0.2"}, dnstest::kOutgoing};
    if (c.ttl) r.expiring = std::make_shared<resolver::ExpiringCache>();
    dial::DialOptions opts;
    opts.deny = {host("127.0.0.20")};
    opts.denyExempt = c.exempt;
    auto dial = dial::boundDialer(resolverFor(std::move(r)), dnstest::kOutgoing, std::move(opts));
    auto sock = runAwait(ctx_, dial("tcp", c.target));
    ASSERT_TRUE(sock.has_value());
    EXPECT_EQ(sock->ok(), c.originDialled || c.allowedDialled)
        << (sock->ok() ? "" : sock->error().message);
    if (!sock->ok()) {
      // The code is checked as well as the text, so that callers can tell a denial from other
      // failures without reading the message.
      EXPECT_TRUE(net::isDestinationDenied(sock->error().code));
      // The message names the address even when the target was a name, as the check is made on
      // what the name resolved to.
      EXPECT_EQ(sock->error().message,
                "dial tcp 127.0.0.9:0->127.0.0.20:" + p + ": destination address denied");
    }
    // A connection that must come gets up to 5 s, while one that must not is given 100 ms to show
    // itself. Accepting also clears the queue before the next row.
    EXPECT_EQ(origin.accept(c.originDialled ? 5000ms : 100ms).valid(), c.originDialled);
    EXPECT_EQ(allowed.accepted(c.allowedDialled ? 5000ms : 0ms), c.allowedDialled);
  }
}

// Carries the dial errors through the proxy engine to what a client reads. A denial gives 403 for
// plain requests and tunnels alike, while other dial failures give 500 for a plain request and 502
// for a tunnel.
TEST_F(EgressE2E, ClientsSee403ForADeniedDestinationAndTheUsualAnswersOtherwise) {
  FakeDnsServer dns("127.0.0.2", 53, denyWorld);
  RawListener origin(dnstest::kOrigin);
  const std::string p = std::to_string(origin.port());
  PortListener allowed("127.0.0.21", origin.port());
  ASSERT_TRUE(allowed.ok());
  resolver::Resolver r{{"127.0.0.2"}, dnstest::kOutgoing};
  r.strict = true;
  dial::DialOptions opts;
  opts.strict = true;
  // An empty hosts file, so that in strict mode the fake server is the one source of names here.
  opts.hosts = hostsWith("");
  opts.deny = {host("127.0.0.20")};
  // Answers each variable with an empty string, so that proxy settings in the environment of the
  // test run cannot redirect the requests.
  const upstream::EnvReader noEnv = [](const std::string&) { return std::string(); };
  testsupport::ServedEngine served(forward::makeHttpTransport(noEnv));
  // Put in place before the first client connects, so that all requests below go through the deny
  // list.
  served.engine().setDial(
      dial::boundDialer(resolverFor(std::move(r)), dnstest::kOutgoing, std::move(opts)));

  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the start of what the client gets
    std::string body;    // a text the answer holds
  };
  const std::string denied =
      "dial tcp 127.0.0.9:0->127.0.0.20:" + p + ": destination address denied";
  const std::string unknown =
      "lookup unknown.test: no such host (not found by the DNS servers or in the hosts file)";
  const Case cases[] = {
      {"plain request, denied name",
       "GET http://denied.test:" + p + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n", denied},
      {"plain request, denied address",
       "GET http://127.0.0.20:" + p + "/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n",
       denied},
      {"tunnel, denied name", "CONNECT denied.test:" + p + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n\r\n", ""},
      {"plain request, a name nobody knows (strict)",
       "GET http://unknown.test:" + p + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n", unknown},
      {"tunnel, a name nobody knows (strict)", "CONNECT unknown.test:" + p + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n", ""},
      {"plain request, a bracketed IPv6 host",
       "GET http://[::1]:" + p + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       "dial tcp [::1]:" + p + ": IPv6 destinations are not supported"},
      {"tunnel, a bracketed IPv6 host", "CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = testsupport::RawSocket::connect(served.port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.sendAll(c.request));
    // A tunnel's refusal is a bare status line, so it is read until the connection ends, which
    // also proves that it does end. A plain answer is read just until the error text shows up, so
    // the test does not depend on the connection closing.
    const std::string got = c.body.empty() ? client.readToEnd() : client.readUntil(c.body);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    if (c.body.empty()) {
      EXPECT_EQ(got, c.answer) << "the tunnel's line alone, then the end";
    } else {
      EXPECT_NE(got.find(c.body), std::string::npos) << got;
    }
  }
  // One check after the loop covers all rows, since none of them may reach the origin.
  EXPECT_FALSE(origin.accept(100ms).valid()) << "the denied origin was dialled";
  for (const auto& conn : dns.connections()) {
    EXPECT_FALSE(asks(conn.query, "[")) << "a bracketed host was sent to DNS";
  }

  // The same engine still opens a tunnel to an allowed address of a name.
  auto client = testsupport::RawSocket::connect(served.port());
  ASSERT_TRUE(client.sendAll("CONNECT 127.0.0.21:" + p + " HTTP/1.1\r\n\r\n"));
  // The success line says HTTP/1.0 while the failures above say HTTP/1.1, and the test holds the
  // engine to both byte for byte.
  EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(allowed.accepted(5000ms));
}

}  // namespace
