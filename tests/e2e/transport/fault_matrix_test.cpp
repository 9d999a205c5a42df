// Origins and clients that fail the built proxy at every stage of an exchange, each case many
// times over: after every round the proxy holds no descriptor more than before and no socket in
// CLOSE-WAIT, and after every case it still serves.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr int kRounds = 100;
// How long the proxy gets to let go of everything a round left it.
constexpr auto kSettleTime = 2s;
// Each event loop keeps the pipe its moves inside the kernel went through for the next one (two
// ends), beside the pipes it holds at rest; one exchange at a time never needs more. The proxy
// runs a loop per core.
const int kMostPipes = 2 * static_cast<int>(std::thread::hardware_concurrency());

// A process's descriptors: how many are pipes, how many are not, and the inodes of its sockets.
struct Descriptors {
  int count = 0;  // all but pipes
  int pipes = 0;
  std::set<unsigned long> sockets;
};

Descriptors descriptorsOf(pid_t pid) {
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return {-1, 0, {}};
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    const std::string_view what(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (what.rfind("pipe:[", 0) == 0) {
      ++d.pipes;
      continue;
    }
    ++d.count;
    if (what.rfind("socket:[", 0) == 0) d.sockets.insert(std::stoul(std::string(what.substr(8))));
  }
  ::closedir(fds);
  return d;
}

// The TCP state of each of `sockets` that the kernel's tables show, by state number ("08" is
// CLOSE-WAIT), with its local and remote address in the tables' hexadecimal form.
std::vector<std::pair<std::string, std::string>> tcpStates(const std::set<unsigned long>& sockets) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (sockets.count(inode) != 0) out.emplace_back(state, local + "->" + remote);
    }
  }
  return out;
}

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
  int restingDescriptors = 0;
  int restingPipes = 0;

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
  std::string settle() {
    const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    for (;;) {
      // Its standard error is read meanwhile, so that a full pipe never stalls it.
      proxy->waitFor("\x01", 1ms);
      const Descriptors d = descriptorsOf(proxy->pid());
      const auto states = tcpStates(d.sockets);
      int waiting = 0;
      for (const auto& s : states) waiting += s.first == "08" ? 1 : 0;
      if (d.count <= restingDescriptors && d.pipes <= restingPipes + kMostPipes && waiting == 0) {
        return "";
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::string held = std::to_string(d.count) + " descriptors besides pipes (" +
                           std::to_string(restingDescriptors) + " at rest), " +
                           std::to_string(d.pipes) + " pipe ends (" + std::to_string(restingPipes) +
                           " at rest), " + std::to_string(waiting) +
                           " sockets in CLOSE-WAIT; TCP sockets:";
        for (const auto& s : states) held += "\n  state " + s.first + " " + s.second;
        return held;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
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
       far.close();  // the proxy keeps the connection for reuse; the origin ends it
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
    const Descriptors rest = descriptorsOf(rig_.proxy->pid());
    rig_.restingDescriptors = rest.count;
    rig_.restingPipes = rest.pipes;
    ASSERT_GT(rig_.restingDescriptors, 0);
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

}  // namespace
