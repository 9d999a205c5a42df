// DNS servers that fail the built proxy's lookups in every way, each case many times over with
// rounds side by side: the proxy goes on to the system's resolution (here the private /etc/hosts),
// every client that waits gets its answer, and a client that leaves leaves its lookup to the
// others (lookups of one name at the same time are shared).
// After every case the proxy holds no descriptor more than at rest and no socket in CLOSE-WAIT,
// and still serves.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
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
using testsupport::Descriptors;
using testsupport::Process;
using testsupport::RawListener;
using testsupport::RawSocket;
namespace b = testsupport::dnsbytes;

constexpr int kRounds = 100;
constexpr const char* kDnsHost = "127.0.0.31";
// Spare pipe ends the event loops may keep for kernel-side copies (two per loop).
const std::size_t kSparePipes = 2 * std::thread::hardware_concurrency();

// A server that handles each connection on a thread of its own, so that rounds can run side by
// side; the threads are joined when it goes.
class ThreadedServer {
 public:
  using Handler = std::function<void(RawSocket&)>;
  ThreadedServer(const std::string& host, std::uint16_t port, Handler handler)
      : listener_(host, port), handler_(std::move(handler)), thread_([this] { serve(); }) {}
  ~ThreadedServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve() {
    while (!stop_) {
      RawSocket s = listener_.accept(50ms);
      if (!s.valid()) continue;
      workers_.emplace_back([this, s = std::move(s)]() mutable { handler_(s); });
    }
  }
  RawListener listener_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;  // touched by serve() only, until the destructor joins it
  std::thread thread_;
};

// What the DNS server does with one connection once a whole query has arrived.
using DnsScript = void (*)(RawSocket& s, const std::string& query);

std::string withId(std::string message, unsigned id) {
  message[0] = static_cast<char>(id >> 8);
  message[1] = static_cast<char>(id & 0xFF);
  return message;
}

struct DnsCase {
  const char* name;
  DnsScript script;
  int sideBySide;      // rounds run at once
  bool clientLeaves;   // the client goes as soon as the query has reached the server
};

const DnsCase kCases[] = {
    {"server stalls until the exchange's time limit", [](RawSocket& s, const std::string&) {
       EXPECT_TRUE(s.sawEnd(10s)) << "the proxy kept a silent DNS connection";
     }, kRounds, false},
    // The connection being made for the request that left goes on (it is for the pool), so its
    // lookup ends at the exchange's time limit, not with the client.
    {"server stalls, the client leaves", [](RawSocket& s, const std::string&) {
       EXPECT_TRUE(s.sawEnd(10s)) << "the proxy kept a silent DNS connection";
     }, 1, true},
    {"server closes without an answer", [](RawSocket& s, const std::string&) { s.close(); }, 10,
     false},
    {"server resets", [](RawSocket& s, const std::string&) { s.reset(); }, 10, false},
    {"reply cut short", [](RawSocket& s, const std::string& q) {
       const std::string whole = b::frame(b::reply(q, b::kAnswer, {b::aRecord("x", 127, 0, 0, 99)}));
       s.sendAll(whole.substr(0, whole.size() / 2));
       s.close();
     }, 10, false},
    {"reply always truncated", [](RawSocket& s, const std::string& q) {
       s.sendAll(b::frame(b::reply(q, b::kTruncated)));
       s.sawEnd(2s);
     }, 10, false},
    {"garbage of the announced length", [](RawSocket& s, const std::string&) {
       s.sendAll(b::frame(std::string("\xff\x00garbage\x01\x02\xc0\xff", 13)));
       s.sawEnd(2s);
     }, 10, false},
    {"garbage without a length", [](RawSocket& s, const std::string&) {
       s.sendAll("HTTP/1.1 200 OK\r\n\r\n");
       s.close();
     }, 10, false},
    {"reply with another identifier", [](RawSocket& s, const std::string& q) {
       const unsigned id = (static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1]);
       s.sendAll(b::frame(withId(b::reply(q, b::kAnswer, {b::aRecord("x", 127, 0, 0, 99)}),
                                 id ^ 0x5a5a)));
       s.sawEnd(2s);
     }, 10, false},
};

class DnsFaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    REQUIRE_PRIVATE_WORLD();
    port_ = testsupport::closedPort();
    proxy_.emplace(Process::start({testsupport::proxyBinary(), "-ip", dnstest::kOutgoing, "-dns",
                                   kDnsHost, "-listen", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(proxy_->waitFor("TamselProxy listen on")) << proxy_->err();
    rest_ = testsupport::descriptorsOf(proxy_->pid());
    ASSERT_GT(rest_.total(), 0u);
  }

  // One request for the name only /etc/hosts knows; the last on its connections.
  std::string request() const {
    const std::string host = std::string(dnstest::kHostsOnlyName) + ":" +
                             std::to_string(origin_.port());
    return "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  }

  void expectAnswered(RawSocket& c) {
    const std::string got = c.readToEnd(10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.size() >= 2 ? got.substr(got.size() - 2) : got, "ok");
  }

  void round(const DnsCase& c) {
    RawSocket client = RawSocket::connect(port_);
    const int before = queries_;
    ASSERT_TRUE(client.sendAll(request()));
    if (!c.clientLeaves) return expectAnswered(client);
    // The request may have joined a lookup of the name that an earlier round's request started
    // and that still stalls at the server: then no new query comes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (queries_ == before && atServer_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(queries_.load() > before || atServer_ > 0) << "no query reached the server";
    client.close();
  }

  std::atomic<const DnsCase*> current_{nullptr};
  std::atomic<int> queries_{0};
  std::atomic<int> atServer_{0};  // queries the server holds now
  ThreadedServer dns_{kDnsHost, 53, [this](RawSocket& s) {
                        const std::string length = s.readExact(2, 5s);
                        if (length.size() != 2) return;
                        const std::size_t n = (static_cast<unsigned char>(length[0]) << 8) |
                                              static_cast<unsigned char>(length[1]);
                        const std::string query = s.readExact(n, 5s);
                        if (query.size() != n) return;
                        ++queries_;
                        ++atServer_;
                        current_.load()->script(s, query);
                        --atServer_;
                      }};
  ThreadedServer origin_{dnstest::kOrigin, 0, [](RawSocket& s) {
                           if (s.readHead().empty()) return;
                           s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                     "Connection: close\r\n\r\nok");
                           s.sawEnd(5s);
                         }};
  std::uint16_t port_ = 0;
  std::optional<Process> proxy_;
  Descriptors rest_;
};

TEST_F(DnsFaultMatrix, EveryFailingServerOverAndOverLeavesNothingBehind) {
  for (const DnsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    current_ = &c;
    const int queriesBefore = queries_;
    std::atomic<int> next{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < c.sideBySide; ++lane) {
      lanes.emplace_back([&] {
        while (next++ < kRounds && !HasFailure()) round(c);
      });
    }
    for (auto& t : lanes) t.join();
    ASSERT_FALSE(HasFailure()) << proxy_->err().substr(0, 2000);
    // Lookups of one name that run at the same time are shared, and a failed one is not
    // remembered: the rounds of one lane follow one another, each needs a lookup of its own, and
    // some lane runs at least its share of the rounds.
    const int lookupsAtLeast = (kRounds + c.sideBySide - 1) / c.sideBySide;
    EXPECT_GE(queries_ - queriesBefore, c.clientLeaves ? 1 : lookupsAtLeast)
        << "lookups that never reached the server";
    // Connections made for clients that left wait in the pool until the origin, which gets no
    // request on them, closes them after its 5 s.
    const std::string held = testsupport::settle(*proxy_, rest_, kSparePipes, 10s);
    ASSERT_EQ(held, "");
    // It still serves, from the system's resolution.
    RawSocket client = RawSocket::connect(port_);
    ASSERT_TRUE(client.sendAll(request()));
    expectAnswered(client);
  }
}

}  // namespace
