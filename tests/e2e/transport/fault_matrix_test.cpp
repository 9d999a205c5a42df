// Origins and clients that fail the built proxy at every stage of an exchange, each case many
// times over: after every round the proxy holds no descriptor more than before and no socket in
// CLOSE-WAIT, and after every case it still serves.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Descriptors;
using testsupport::Process;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr int kRounds = 100;
// How long the proxy gets to let go of everything a round left it.
constexpr auto kSettleTime = 2s;
// Each event loop keeps the pipe its moves inside the kernel went through for the next one (two
// ends), beside the pipes it holds at rest; one exchange at a time never needs more. The proxy
// runs a loop per core.
const std::size_t kMostPipes = 2 * std::thread::hardware_concurrency();

// Reads and drops what comes until the peer ends the stream or resets it; false when it is still
// open after `timeout`.
bool endsWithin(RawSocket& s, std::chrono::milliseconds timeout = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{s.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::recv(s.fd(), buf, sizeof buf, 0) <= 0) return true;
  }
}

// A listener that takes no connection: its queue is full, so a connection to it is never
// established and a dial to it stays pending.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Connections that fill the queue and are never accepted.
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // True when a connection to it is still pending after `wait`: the queue is full.
  bool swallows(std::chrono::milliseconds wait) const {
    RawSocket probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    ::connect(probe.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{probe.fd(), POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// The proxy under test, an origin the rounds script by hand, and what the proxy held at rest.
struct Rig {
  std::uint16_t port = 0;
  RawListener origin;
  BlackHole blackHole;
  std::optional<Process> proxy;
  Descriptors rest;

  std::string url(const std::string& path) const { return "http://" + origin.address() + path; }
  std::string get(const std::string& path, const std::string& fields = "") const {
    return "GET " + url(path) + " HTTP/1.1\r\nHost: " + origin.address() + "\r\n" + fields + "\r\n";
  }
  RawSocket client() const { return RawSocket::connect(port); }
  // Sends `request` from a new client and takes the origin's side of the exchange once the
  // request's head has arrived there.
  std::pair<RawSocket, RawSocket> exchange(const std::string& request) {
    RawSocket c = client();
    EXPECT_TRUE(c.sendAll(request));
    RawSocket far = origin.accept();
    EXPECT_TRUE(far.valid()) << "the request did not reach the origin";
    EXPECT_NE(far.readHead().find(" HTTP/1.1\r\n"), std::string::npos);
    return {std::move(c), std::move(far)};
  }
  // Waits until the proxy holds no more descriptors than at rest and none of its sockets is in
  // CLOSE-WAIT; what it holds then, when it does not.
  std::string settle() { return testsupport::settle(*proxy, rest, kMostPipes, kSettleTime); }
};

// One round of a case: it acts the client and the origin, checks what the client sees, and closes
// everything of its own before it returns.
struct FaultCase {
  const char* name;
  void (*round)(Rig&);
};

constexpr std::string_view kPartialHead = "HTTP/1.1 200 OK\r\nContent-Le";
constexpr std::string_view kHeadOf100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
// More than the proxy buffers before it sends a response's head on.
const std::string kSomeBody(4096, 'b');
constexpr std::string_view kHeadOf10000 = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";

void expectStatus(RawSocket& c, std::string_view status) {
  EXPECT_EQ(c.readExact(12), "HTTP/1.1 " + std::string(status));
}

// An origin that failed right after its head: the client gets a 500 when the failure came before
// the head was read, or else the head and then the end of its connection, the body cut short.
void expectCutShort(RawSocket& c) {
  const std::string got = c.readUntil("\r\n\r\n");
  if (got.rfind("HTTP/1.1 500", 0) == 0) return;
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_TRUE(endsWithin(c)) << "client connection left open";
}

const FaultCase kCases[] = {
    // ---- origins ----
    {"origin resets during the head",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(kPartialHead);
       far.reset();
       expectStatus(c, "500");
     }},
    {"origin closes during the head",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(kPartialHead);
       far.close();
       expectStatus(c, "500");
     }},
    {"origin stalls during the head, the client leaves",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(kPartialHead);
       c.close();
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"origin resets after the head",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(kHeadOf100);
       far.reset();
       expectCutShort(c);
     }},
    {"origin stalls after the head, the client leaves",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(kHeadOf100);
       c.close();
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"origin resets during the body",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(std::string(kHeadOf10000) + kSomeBody);
       EXPECT_EQ(c.readUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
       far.reset();
       EXPECT_TRUE(endsWithin(c)) << "client connection left open";
     }},
    {"origin closes during the body",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(std::string(kHeadOf10000) + kSomeBody);
       EXPECT_EQ(c.readUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
       far.close();
       EXPECT_TRUE(endsWithin(c)) << "client connection left open";
     }},
    {"origin stalls during the body, the client leaves",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(std::string(kHeadOf10000) + kSomeBody);
       EXPECT_EQ(c.readUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
       c.close();
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"origin sends garbage",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll("garbage\r\n\r\n");
       expectStatus(c, "500");
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"origin sends a second response",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll(
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
       const std::string got = c.readUntil("\r\n\r\nok");
       EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
       EXPECT_TRUE(endsWithin(far)) << "origin connection kept after bytes nobody asked for";
     }},
    {"origin closes while idle",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
       const std::string got = c.readUntil("\r\n\r\nok");
       EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
       // The proxy keeps the connection for reuse; the origin ends it, and the proxy lets go
       // before the next request could be sent on it (a request sent on a connection that the
       // origin had just closed fails, and is not sent again).
       far.shutdownWrite();
       EXPECT_TRUE(endsWithin(far)) << "idle connection kept after the origin ended it";
     }},
    // ---- clients ----
    {"client leaves during the head",
     [](Rig& r) {
       RawSocket c = r.client();
       c.sendAll("GET " + r.url("/") + " HTTP/1.1\r\nHost: " + r.origin.address() + "\r\nX-Par");
     }},
    {"client resets during the head",
     [](Rig& r) {
       RawSocket c = r.client();
       c.sendAll("GET " + r.url("/") + " HTTP/1.1\r\nHost: " + r.origin.address() + "\r\nX-Par");
       c.reset();
     }},
    {"client leaves during the body",
     [](Rig& r) {
       auto [c, far] =
           r.exchange("POST " + r.url("/") + " HTTP/1.1\r\nHost: " + r.origin.address() +
                      "\r\nContent-Length: 100\r\n\r\n0123456789");
       c.close();
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"client resets during the body",
     [](Rig& r) {
       auto [c, far] =
           r.exchange("POST " + r.url("/") + " HTTP/1.1\r\nHost: " + r.origin.address() +
                      "\r\nContent-Length: 100\r\n\r\n0123456789");
       c.reset();
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"client leaves while waiting for the origin",
     [](Rig& r) {
       auto [c, far] = r.exchange(r.get("/"));
       c.close();
       EXPECT_TRUE(endsWithin(far)) << "origin connection left open";
     }},
    {"client leaves during a tunnel dial",
     [](Rig& r) {
       RawSocket c = r.client();
       const std::string target = "127.0.0.1:" + std::to_string(r.blackHole.port());
       c.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
       c.close();
     }},
};

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    rig_.port = testsupport::closedPort();
    rig_.proxy.emplace(
        Process::start({testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns", "127.0.0.1",
                        "-listen", "127.0.0.1:" + std::to_string(rig_.port)}));
    ASSERT_TRUE(rig_.proxy->waitFor("TamselProxy listen on")) << rig_.proxy->err();
    ASSERT_TRUE(rig_.blackHole.swallows(100ms)) << "the black hole takes connections";
    rig_.rest = testsupport::descriptorsOf(rig_.proxy->pid());
    ASSERT_GT(rig_.rest.total(), 0u);
    expectServing();
    ASSERT_EQ(rig_.settle(), "");
  }

  // An ordinary exchange, the last on its connections.
  void expectServing() {
    auto [c, far] = rig_.exchange(rig_.get("/fine", "Connection: close\r\n"));
    ASSERT_TRUE(
        far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfine"));
    const std::string got = c.readToEnd(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() < 4 ? 0 : got.size() - 4), "fine");
  }

  Rig rig_;
};

TEST_F(FaultMatrix, EveryStageFailedOverAndOverLeavesNothingBehind) {
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      c.round(rig_);
      const std::string held = rig_.settle();
      ASSERT_EQ(held, "") << "after round " << round + 1 << "\n"
                          << rig_.proxy->err().substr(0, 2000);
      if (HasFailure()) return;
    }
    expectServing();
    ASSERT_EQ(rig_.settle(), "");
  }
}

// Every case at once, each on its own origin, against one proxy: what one failing exchange does
// must not reach the others; afterwards the proxy holds what it held at rest.
TEST_F(FaultMatrix, AllStagesFailingAtOnceLeaveNothingBehind) {
  std::vector<std::thread> lanes;
  for (const FaultCase& c : kCases) {
    lanes.emplace_back([this, &c] {
      SCOPED_TRACE(c.name);
      Rig lane;
      lane.port = rig_.port;
      for (int round = 0; round < kRounds && !HasFailure(); ++round) c.round(lane);
    });
  }
  for (auto& t : lanes) t.join();
  ASSERT_FALSE(HasFailure()) << rig_.proxy->err().substr(0, 2000);
  // Each lane's origin is gone with it; connections the proxy kept for them end with it. Each
  // event loop may keep up to 32 spare pipes from exchanges that ran side by side.
  const std::size_t sparePipeEnds = 2 * 32 * std::thread::hardware_concurrency();
  ASSERT_EQ(testsupport::settle(*rig_.proxy, rig_.rest, sparePipeEnds, kSettleTime), "");
  expectServing();
  ASSERT_EQ(testsupport::settle(*rig_.proxy, rig_.rest, sparePipeEnds, kSettleTime), "");
}

}  // namespace
