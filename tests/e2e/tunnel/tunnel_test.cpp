// CONNECT tunnels through the engine served in process: exact reply lines, the ":80" rule,
// integrity of large binary streams, half-close in both directions, early bytes, dial races. The
// stream rules (half-close, integrity) are also checked against the built program.

#include "tunnel/tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connect.hpp"
#include "net/listener.hpp"
#include "proxy/engine.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"
#include "support/served_engine.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr std::string_view kOk = "HTTP/1.0 200 OK\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// Tunnels never use the transport's round trip; only its dial function matters here.
class DialOnlyTransport : public forward::Transport {
 public:
  asio::awaitable<void> roundTrip(http::Request&, forward::ResponseHandler onResponse) override {
    util::Result<forward::Response> none = util::Error{"no origin in this test"};
    co_await onResponse(none);
  }
  void setDial(net::DialFunc dial) override { dial_ = std::move(dial); }
  net::DialFunc dial() const override { return dial_; }

 private:
  net::DialFunc dial_ = net::plainDialer();
};

// The engine serving on a loopback port, or the built program, with tunnel helpers.
class Proxy {
 public:
  explicit Proxy(bool verbose, net::DialFunc dial = {})
      : served_(std::make_unique<testsupport::ServedEngine>(std::make_unique<DialOnlyTransport>(),
                                                            verbose, testsupport::noEnvironment,
                                                            std::move(dial))) {}
  // The built program (started by TAMSEL_PROXY_COMMAND's runner when that is set).
  struct Binary {};
  explicit Proxy(Binary) : binary_(testsupport::startProxy({})) {
    EXPECT_NE(binary_->port, 0) << binary_->process.err();
  }

  proxy::Engine& engine() { return served_->engine(); }
  std::uint16_t port() const { return served_ ? served_->port() : binary_->port; }
  // What the built program wrote after its banner line (nothing for the engine in process).
  std::string afterBanner() const {
    if (!binary_) return "";
    const std::string& err = binary_->process.err();
    const auto banner = err.find("TamselProxy listen on");
    return banner == std::string::npos ? err : err.substr(err.find('\n', banner) + 1);
  }

  // Opens a tunnel to `target`: the client's end, past the 200 line, and the target's end.
  std::pair<RawSocket, RawSocket> open(RawListener& target) {
    auto client = connect(target.address());
    auto server = target.accept();
    EXPECT_TRUE(server.valid());
    EXPECT_EQ(client.readExact(kOk.size()), kOk);
    return {std::move(client), std::move(server)};
  }

  // Opens a client connection and sends a CONNECT head for `target`, followed by `extra`.
  RawSocket connect(const std::string& target, std::string_view extra = {}) {
    auto s = RawSocket::connect(port());
    std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    head.append(extra);
    EXPECT_TRUE(s.sendAll(head));
    return s;
  }

 private:
  std::unique_ptr<testsupport::ServedEngine> served_;
  std::optional<testsupport::RunningProxy> binary_;
};

// The stream rules hold for the engine in process and for the built program alike.
struct Where {
  const char* name;
  bool binary;
};
constexpr Where kWhere[] = {{"engine in process", false}, {"built program", true}};

std::unique_ptr<Proxy> proxyAt(const Where& where) {
  return where.binary ? std::make_unique<Proxy>(Proxy::Binary{}) : std::make_unique<Proxy>(false);
}

// "ADDRESS:PORT" of one end of a test socket: its own (getsockname) or its peer's.
std::string endText(const RawSocket& s, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  if ((peer ? ::getpeername(s.fd(), p, &len) : ::getsockname(s.fd(), p, &len)) != 0) return "?";
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
}

class TunnelTest : public ::testing::Test {
 protected:
  LogCapture log;
};

TEST(TunnelAddress, AppendsPort80UnlessTheTargetEndsInColonAndDigits) {
  const struct {
    std::string_view target, address;
  } cases[] = {
      {"example.test", "example.test:80"},
      {"example.test:443", "example.test:443"},
      {"example.test:https", "example.test:https:80"},
      {"example.test:", "example.test::80"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"[2001:db8::1]", "[2001:db8::1]:80"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {":8080", ":8080"},
      {"", ":80"},
      {"8080", "8080:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::tunnelAddress(c.target), c.address) << c.target;
}

TEST_F(TunnelTest, RelaysOnlyTheTwoPeersBytesAfterTheBare200Line) {
  Proxy proxy(false);
  RawListener target;
  auto [client, server] = proxy.open(target);
  ASSERT_TRUE(server.valid());

  ASSERT_TRUE(client.sendAll("hello from client"));
  EXPECT_EQ(server.readExact(17), "hello from client");
  ASSERT_TRUE(server.sendAll(std::string("\0\x01 reply\xff", 9)));
  EXPECT_EQ(client.readExact(9), std::string("\0\x01 reply\xff", 9));

  // Nothing else arrives on either side: no head from the proxy, no trailing bytes.
  client.shutdownWrite();
  EXPECT_EQ(server.readToEnd(), "");
  server.close();
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_EQ(log.text(), "") << "a tunnel that ends normally logs nothing with verbose off";
}

TEST_F(TunnelTest, RefusedTargetGetsExactly502ThenEndOfStreamAndNoLogLine) {
  Proxy proxy(false);
  auto client = proxy.connect("127.0.0.1:" + std::to_string(testsupport::closedPort()));
  EXPECT_EQ(client.readToEnd(), kBadGateway);
  EXPECT_EQ(log.text(), "");
}

TEST_F(TunnelTest, DialsTheTargetAddressByThePort80RuleAndLogsIt) {
  RawListener target;
  std::mutex mu;
  std::vector<std::string> dialled;
  // Every dial goes to the local target; what matters is the address asked for.
  Proxy proxy(true,
              [&](std::string network,
                  std::string addr) -> asio::awaitable<util::Result<net::tcp::socket>> {
                {
                  std::lock_guard lock(mu);
                  dialled.push_back(network + " " + addr);
                }
                auto ep = co_await net::resolveTcpAddr(target.address());
                co_return co_await net::connectFrom(std::nullopt, *ep);
              });
  const std::string targets[] = {"origin.test", "origin.test:https", "[::1]:8443"};
  const std::string expected[] = {"tcp origin.test:80", "tcp origin.test:https:80",
                                  "tcp [::1]:8443"};
  for (const auto& t : targets) {
    auto client = proxy.connect(t);
    auto server = target.accept();
    ASSERT_TRUE(server.valid()) << t;
    EXPECT_EQ(client.readExact(kOk.size()), kOk) << t;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(dialled, std::vector<std::string>(std::begin(expected), std::end(expected)));
  EXPECT_TRUE(log.waitFor("[003] INFO: Accepting CONNECT to [::1]:8443"));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[001] INFO: Running 0 CONNECT handlers"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[001] INFO: Accepting CONNECT to origin.test:80"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[002] INFO: Accepting CONNECT to origin.test:https:80"),
            lines.end());
}

// A deterministic byte stream: `total` bytes from a seeded generator, starting with a run of
// zero bytes; the receiver regenerates it and compares piece by piece.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : rng_(seed) {}
  std::string next(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = at_ < 4096 ? '\0' : static_cast<char>(rng_() & 0xff);
      ++at_;
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::size_t at_ = 0;
};

// Sends `total` bytes of Stream(seed) on fd.
void sendStream(RawSocket& s, std::uint64_t seed, std::size_t total) {
  Stream gen(seed);
  for (std::size_t sent = 0; sent < total;) {
    const auto piece = gen.next(std::min<std::size_t>(65536, total - sent));
    if (!s.sendAll(piece)) return;
    sent += piece.size();
  }
}

// Reads `total` bytes and returns the offset of the first byte that differs from Stream(seed),
// or `total` when all arrived intact; a short stream returns how much arrived.
std::size_t checkStream(RawSocket& s, std::uint64_t seed, std::size_t total) {
  Stream gen(seed);
  std::size_t got = 0;
  while (got < total) {
    const auto piece = s.readExact(std::min<std::size_t>(65536, total - got), 30s);
    if (piece.empty()) return got;
    const auto want = gen.next(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] != want[i]) return got + i;
    }
    got += piece.size();
  }
  return got;
}

TEST_F(TunnelTest, CarriesSixtyFourMebibytesEachWayAtOnceUnchanged) {
  constexpr std::size_t kTotal = 64u << 20;
  for (const auto& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto proxy = proxyAt(where);
    RawListener target;
    // Named references rather than a structured binding: the threads below capture them.
    auto sockets = proxy->open(target);
    RawSocket& client = sockets.first;
    RawSocket& server = sockets.second;
    ASSERT_TRUE(server.valid());

    std::size_t atTarget = 0, atClient = 0;
    std::thread up([&] { sendStream(client, 1, kTotal); });
    std::thread down([&] { sendStream(server, 2, kTotal); });
    std::thread upCheck([&] { atTarget = checkStream(server, 1, kTotal); });
    atClient = checkStream(client, 2, kTotal);
    up.join();
    down.join();
    upCheck.join();
    EXPECT_EQ(atTarget, kTotal) << "client-to-target stream differs or ends at this offset";
    EXPECT_EQ(atClient, kTotal) << "target-to-client stream differs or ends at this offset";

    client.shutdownWrite();
    EXPECT_TRUE(server.sawEnd());
    server.shutdownWrite();
    EXPECT_TRUE(client.sawEnd());
  }
}

TEST_F(TunnelTest, HalfCloseIsPassedOnAndTheOtherDirectionKeepsFlowing) {
  for (const auto& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto proxy = proxyAt(where);
    RawListener target;
    for (const bool clientFirst : {true, false}) {
      SCOPED_TRACE(clientFirst ? "client ends first" : "target ends first");
      auto [client, server] = proxy->open(target);
      ASSERT_TRUE(server.valid());
      RawSocket& first = clientFirst ? client : server;
      RawSocket& second = clientFirst ? server : client;

      ASSERT_TRUE(first.sendAll("request"));
      first.shutdownWrite();
      EXPECT_EQ(second.readExact(7), "request");
      EXPECT_TRUE(second.sawEnd()) << "the end of stream must reach the other peer";
      // The direction that has not ended still carries data, after the other one ended.
      const std::string answer(1 << 20, 'a');
      std::string received;
      bool ended = false;
      std::thread reader([&] {
        received = first.readExact(answer.size());
        ended = first.sawEnd();
      });
      EXPECT_TRUE(second.sendAll(answer));
      second.shutdownWrite();
      reader.join();
      EXPECT_EQ(received.size(), answer.size());
      EXPECT_EQ(received, answer);
      EXPECT_TRUE(ended) << "the second end of stream must reach the first peer";
    }
    // A tunnel that ends by two half-closes is no failure: no line for it.
    EXPECT_EQ(proxy->afterBanner(), "");
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(TunnelTest, BytesSentWithTheConnectHeadReachTheTargetFirst) {
  Proxy proxy(false);
  RawListener target;
  // Head and payload in one write, as clients that send their TLS hello early do.
  auto client = proxy.connect(target.address(), "\x16\x03\x01 early hello");
  auto server = target.accept();
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(server.readExact(15), "\x16\x03\x01 early hello");
  EXPECT_EQ(client.readExact(kOk.size()), kOk);
  ASSERT_TRUE(client.sendAll(" then more"));
  EXPECT_EQ(server.readExact(10), " then more");
}

// Nobody waits for the tunnel any more: the dial is given up, so the target never gets the
// connection (the dial would have made it within 200 ms).
TEST_F(TunnelTest, ClientLeavingDuringTheDialEndsTheDial) {
  RawListener target;
  std::atomic<bool> dialStarted{false};
  Proxy proxy(
      false, [&](std::string, std::string addr) -> asio::awaitable<util::Result<net::tcp::socket>> {
        dialStarted = true;
        asio::steady_timer slow(co_await asio::this_coro::executor, 200ms);
        co_await slow.async_wait(net::use_nothrow);
        auto ep = co_await net::resolveTcpAddr(addr);
        co_return co_await net::connectFrom(std::nullopt, *ep);
      });
  {
    auto client = proxy.connect(target.address());
    for (int i = 0; i < 200 && !dialStarted; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(dialStarted);
  }
  auto server = target.accept(1s);
  EXPECT_FALSE(server.valid()) << "the dial went on after the client had gone";

  // The proxy goes on serving.
  auto again = proxy.connect(target.address());
  auto server2 = target.accept();
  ASSERT_TRUE(server2.valid());
  EXPECT_EQ(again.readExact(kOk.size()), kOk);
}

TEST_F(TunnelTest, TargetResetEndsTheTunnelWithOneWarnLine) {
  Proxy proxy(true);
  RawListener target;
  auto [client, server] = proxy.open(target);
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(client.sendAll("x"));
  ASSERT_EQ(server.readExact(1), "x");
  // The proxy's end of the target connection, as the target sees it, then the target.
  const std::string ends = endText(server, true) + "->" + endText(server, false);
  server.reset();
  EXPECT_TRUE(client.sawEnd());
  ASSERT_TRUE(log.waitFor("WARN: Error copying to client"));
  std::this_thread::sleep_for(100ms);
  const auto lines = log.lines();
  std::vector<std::string> expected = {
      "[001] INFO: Running 0 CONNECT handlers",
      "[001] INFO: Accepting CONNECT to " + target.address(),
  };
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected);
  EXPECT_EQ(lines[2],
            "[001] WARN: Error copying to client read tcp " + ends + ": Connection reset by peer");
}

TEST_F(TunnelTest, ClientResetNamesTheClientConnectionsEndsInTheWarnLine) {
  Proxy proxy(false);
  RawListener target;
  auto [client, server] = proxy.open(target);
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(server.sendAll("y"));
  ASSERT_EQ(client.readExact(1), "y");
  // The proxy's listening end, as the client sees it, then the client.
  const std::string ends = endText(client, true) + "->" + endText(client, false);
  client.reset();
  EXPECT_TRUE(server.sawEnd());
  ASSERT_TRUE(log.waitFor("WARN: Error copying to client"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[001] WARN: Error copying to client read tcp " +
                                                  ends + ": Connection reset by peer"});
}

TEST_F(TunnelTest, TunnelsAndPlainRequestsShareTheSessionCounter) {
  Proxy proxy(false);
  auto refused = proxy.connect("127.0.0.1:" + std::to_string(testsupport::closedPort()));
  EXPECT_EQ(refused.readToEnd(), kBadGateway);
  auto plain = RawSocket::connect(proxy.port());
  ASSERT_TRUE(plain.sendAll("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(log.waitFor("WARN"));
  EXPECT_EQ(log.lines().front(), "[002] WARN: non-proxy request received, returning an error");
}

}  // namespace
