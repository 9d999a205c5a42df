// The built proxy under a client that names ever new hosts, in a private network: what its
// address cache may hold is bounded (names, and addresses per name in TTL mode), so resident
// memory stays put while a fresh client is still served at once; and a proxy that has run out of
// descriptors says so, instead of calling the name unknown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "private_world.hpp"
#include "support/fake_dns.hpp"
#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::DnsAction;
using testsupport::FakeDnsServer;
using testsupport::Process;
using testsupport::RawListener;
using testsupport::RawSocket;
namespace b = testsupport::dnsbytes;

// An origin on kOrigin that answers every request with "ok" and closes, so that the proxy keeps
// no idle connection to it and every name costs only its cache entry.
class ClosingOrigin {
 public:
  ClosingOrigin() : thread_([this] { serve(); }) {}
  ~ClosingOrigin() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve() {
    while (!stop_) {
      RawSocket s = listener_.accept(100ms);
      if (!s.valid()) continue;
      s.readUntil("\r\n\r\n", 2s);
      s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      s.close();
    }
  }
  RawListener listener_{dnstest::kOrigin};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string body;
};

// One GET through the proxy on `conn` (kept alive); status 0 when no whole answer came.
Reply get(RawSocket& conn, const std::string& hostPort, std::chrono::milliseconds limit = 5s) {
  Reply r;
  if (!conn.sendAll("GET http://" + hostPort + "/ HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n")) {
    return r;
  }
  const std::string head = conn.readHead(limit);
  const auto space = head.find(' ');
  if (head.rfind("HTTP/1.1 ", 0) != 0 || space == std::string::npos) return r;
  const auto length = head.find("Content-Length: ");
  if (length == std::string::npos) return r;
  const std::size_t n = std::stoul(head.substr(length + 16));
  r.body = conn.readExact(n, limit);
  if (r.body.size() == n) r.status = std::stoi(head.substr(space + 1, 3));
  return r;
}

// A name of `length` letters and digits (and ".test") for request `i`; long names make each
// cache entry cost what a real wildcard zone's random names do at most.
std::string nameFor(int i, std::size_t length) {
  std::string name = "n" + std::to_string(i) + "-";
  // Labels of at most 50 octets: DNS allows 63.
  while (name.size() < length) name += name.size() % 51 == 50 ? '.' : 'x';
  return name + ".test";
}

// How long a fresh client waits for its answer to a name the proxy knows.
std::chrono::milliseconds freshClientTook(std::uint16_t proxyPort, const std::string& hostPort) {
  const auto start = std::chrono::steady_clock::now();
  RawSocket conn = RawSocket::connect(proxyPort);
  const Reply r = get(conn, hostPort, 2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return r.status == 200 ? took : std::chrono::milliseconds::max();
}

Process startProxy(std::uint16_t port, const char* dnsServer,
                   std::vector<std::pair<std::string, std::string>> env, long openFileLimit = 0) {
  Process::Options opts;
  opts.env = std::move(env);
  opts.openFileLimit = openFileLimit;
  return Process::start({testsupport::proxyBinary(), "-ip", dnstest::kOutgoing, "-dns", dnsServer,
                         "-listen", "127.0.0.1:" + std::to_string(port)},
                        std::move(opts));
}

class DnsBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { REQUIRE_PRIVATE_WORLD(); }
};

TEST_F(DnsBounds, ManyNamesKeepMemoryBoundedAndFreshClientsServed) {
  struct Case {
    const char* name;
    const char* dnsServer;  // a server of its own per row: its connections leave TIME_WAIT behind
    bool ttl;
    int names;
    std::size_t nameLength;
    int recordsPerName;
    long boundKib;  // what resident memory may grow by over the load
  };
  // Without the bounds, the first row grows by its names times their text (about 10 MB) and the
  // second by 1,000 addresses per name (about 40 MB).
  const Case cases[] = {
      {"many DNS names, default mode", "127.0.0.2", false, 24000, 200, 1, 3 * 1024},
      {"many DNS names, TTL mode (many A records each)", "127.0.0.3", true, 1500, 20, 1000,
       3 * 1024},
  };
  constexpr int kCacheMax = 200;
  constexpr int kProbeEvery = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingOrigin origin;
    const std::string port = std::to_string(origin.port());
    FakeDnsServer dns(c.dnsServer, 53, [&c](const std::string& q, std::size_t) {
      std::vector<std::string> records = {b::aRecord("n.test", 127, 0, 0, 20, 300)};
      for (int i = 1; i < c.recordsPerName; ++i) {
        records.push_back(b::aRecord("n.test", 10, 9, i >> 8 & 0xFF, i & 0xFF, 300));
      }
      return DnsAction{b::frame(b::reply(q, b::kAnswer, records))};
    });
    const std::uint16_t proxyPort = testsupport::closedPort();
    std::vector<std::pair<std::string, std::string>> env = {
        {"TAMSEL_DNS_CACHE_MAX", std::to_string(kCacheMax)}};
    if (c.ttl) env.push_back({"TAMSEL_DNS_TTL", "1"});
    Process proxy = startProxy(proxyPort, c.dnsServer, env);
    ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
    const std::string known = nameFor(0, c.nameLength) + ":" + port;

    RawSocket client = RawSocket::connect(proxyPort);
    const Reply first = get(client, known);
    ASSERT_EQ(first.status, 200) << first.body;
    long startKib = 0;
    std::size_t startDescriptors = 0;
    std::vector<long> duringMs;
    // Measured from here: what a tenth of the names leave behind (the loops' buffers, the
    // allocator's arenas) is not what the cache holds.
    const int warmUp = c.names / 10;
    for (int i = 1; i <= c.names; ++i) {
      const Reply r = get(client, nameFor(i, c.nameLength) + ":" + port);
      ASSERT_EQ(r.status, 200) << "name " << i << ": " << r.body;
      if (i == warmUp) {
        startKib = testsupport::residentKib(proxy.pid());
        startDescriptors = testsupport::descriptorsOf(proxy.pid()).total();
      }
      if (i % kProbeEvery == 0 || i == c.names / 2) {
        duringMs.push_back(freshClientTook(proxyPort, known).count());
      }
    }
    const long endKib = testsupport::residentKib(proxy.pid());
    const std::size_t endDescriptors = testsupport::descriptorsOf(proxy.pid()).total();
    const auto afterMs = freshClientTook(proxyPort, known).count();
    std::printf("%s: resident %ld KiB after %d names, %ld KiB after %d; descriptors %zu, %zu\n",
                c.name, startKib, warmUp, endKib, c.names, startDescriptors, endDescriptors);
    for (long ms : duringMs) EXPECT_LT(ms, 1000) << "a fresh client during the load";
    EXPECT_LT(afterMs, 1000) << "a fresh client after the load";
    EXPECT_LE(endDescriptors, startDescriptors + 4);
    if (!testsupport::kSanitizedBuild) {
      EXPECT_LT(endKib - startKib, c.boundKib)
          << "resident memory grew from " << startKib << " KiB to " << endKib << " KiB";
    }
  }
}

TEST_F(DnsBounds, RunningOutOfDescriptorsIsReportedAsSuch) {
  if (testsupport::kSanitizedBuild) {
    // The undefined-behaviour checker needs a pipe to tell whether a virtual table is readable;
    // in a process without a free descriptor it reports every such check as a fault and stops.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  }
  constexpr long kLimit = 64;
  ClosingOrigin origin;
  const std::string port = std::to_string(origin.port());
  FakeDnsServer dns("127.0.0.4", 53, [](const std::string& q, std::size_t) {
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("n.test", 127, 0, 0, 20)}))};
  });
  const std::uint16_t proxyPort = testsupport::closedPort();
  Process proxy = startProxy(proxyPort, "127.0.0.4", {}, kLimit);
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();

  RawSocket client = RawSocket::connect(proxyPort);
  ASSERT_EQ(get(client, "first.test:" + port).status, 200);
  // Idle clients until the proxy holds every descriptor it may: it accepts them until it can't.
  std::vector<RawSocket> idle;
  for (long i = 0; i < kLimit; ++i) idle.push_back(RawSocket::connect(proxyPort));
  ASSERT_TRUE(proxy.waitFor("http: Accept error")) << proxy.err();

  struct Row {
    const char* what;
    std::string target;
  };
  const Row rows[] = {
      {"a new name needs a DNS query socket", "second.test:" + port},
      {"a known name needs only the origin socket", "first.test:" + port},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Reply r = get(client, row.target);
    EXPECT_EQ(r.status, 500) << proxy.err().substr(0, 4000);
    EXPECT_NE(r.body.find("too many open files"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Host not found"), std::string::npos) << r.body;
  }

  idle.clear();
  RawSocket fresh;
  Reply after;
  // The proxy retries accepting on its own schedule (at most a second apart).
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (after.status != 200 && std::chrono::steady_clock::now() < deadline) {
    fresh = RawSocket::connect(proxyPort);
    after = get(fresh, "second.test:" + port, 2s);
  }
  EXPECT_EQ(after.status, 200) << "served again once descriptors are free";
}

TEST_F(DnsBounds, ConcurrentRequestsForOneNewNameSendOneQuery) {
  constexpr int kClients = 300;
  // The answer takes a while, so that every request arrives while the lookup runs; the port
  // refuses, so that no origin is needed and each request ends with a 500 at once.
  FakeDnsServer dns("127.0.0.5", 53, [](const std::string& q, std::size_t) {
    std::this_thread::sleep_for(20ms);
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("n.test", 127, 0, 0, 21)}))};
  });
  const std::uint16_t proxyPort = testsupport::closedPort();
  Process proxy = startProxy(proxyPort, "127.0.0.5", {});
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
  const std::string target = "same.test:" + std::to_string(testsupport::closedPort());
  std::vector<RawSocket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(RawSocket::connect(proxyPort));
  for (auto& c : clients) {
    ASSERT_TRUE(c.sendAll("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  }
  int refused = 0;
  // The native build answers all within a tenth of a second. The bound is for the Windows build,
  // under Wine on a loaded machine: every socket call there is a round trip to Wine's server
  // process, about 30 per request, and each waits for a core; at a load of 20 on 2 cores, 300
  // requests took up to 18 s while the program and Wine's server used under 1 s of processor time
  // between them.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& c : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const std::string answer = c.readUntil("Connection refused", left);
    if (answer.find("Connection refused") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, kClients) << "each request reached the dial";
  const auto queries = dns.connections().size();
  std::printf("%d concurrent requests of one new name: %zu DNS queries\n", kClients, queries);
  EXPECT_EQ(queries, 1u);
}

}  // namespace
