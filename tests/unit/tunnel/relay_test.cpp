#include "tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <string>
#include <thread>

namespace {

using net::tcp;
using namespace std::chrono_literals;

// Blocking helpers on the raw descriptors that stand for the client and the target.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string recvExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads until end of stream; false if the stream failed instead of ending.
bool recvToEnd(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return false;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// A relay between two loopback connections: the test holds the outer ends as blocking
// descriptors; the proxy's ends run the relay on an io_context thread.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    tcp::acceptor acc(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acc.local_endpoint().port();
    client_ = connectRaw(port);
    acc.accept(clientSide_);
    target_ = connectRaw(port);
    acc.accept(targetSide_);
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    if (target_ >= 0) ::close(target_);
    ctx_.stop();
    if (io_.joinable()) io_.join();
  }

  static int connectRaw(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken relay fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  void start(std::string early = "",
             std::chrono::milliseconds halfClosedIdle = tunnel::kHalfClosedIdle) {
    tunnel::RelayOptions options;
    options.halfClosedIdle = halfClosedIdle;
    asio::co_spawn(
        strand_,
        tunnel::relayTunnel(std::move(clientSide_), std::move(early), std::move(targetSide_),
                            options),
        [this](std::exception_ptr ep, tunnel::RelayOutcome out) {
          done_.set_value(ep ? std::optional<std::string>("exception") : std::move(out.error));
        });
    io_ = std::thread([this] { ctx_.run(); });
  }

  // The relay's result, once it has closed both connections.
  std::optional<std::string> result() {
    auto f = done_.get_future();
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "relay did not end";
      return "timeout";
    }
    return f.get();
  }

  asio::io_context ctx_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ctx_);
  tcp::socket clientSide_{strand_};
  tcp::socket targetSide_{strand_};
  int client_ = -1;
  int target_ = -1;
  std::thread io_;
  std::promise<std::optional<std::string>> done_;
};

// A deterministic byte stream with plenty of zero bytes: random bytes, every 7th block zeroed.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = (i / 4096) % 7 == 3 ? 0 : rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

TEST_F(RelayTest, CarriesBinaryDataBothWaysAtOnceUnchanged) {
  constexpr std::size_t kSize = 64u << 20;
  const std::string up = pattern(kSize, 1), down = pattern(kSize, 2);
  start();
  std::string atTarget, atClient;
  bool targetEnded = false, clientEnded = false;
  std::thread w1([&] {
    sendAll(client_, up);
    ::shutdown(client_, SHUT_WR);
  });
  std::thread w2([&] {
    sendAll(target_, down);
    ::shutdown(target_, SHUT_WR);
  });
  std::thread r1([&] { targetEnded = recvToEnd(target_, atTarget); });
  clientEnded = recvToEnd(client_, atClient);
  w1.join();
  w2.join();
  r1.join();
  EXPECT_TRUE(targetEnded);
  EXPECT_TRUE(clientEnded);
  EXPECT_TRUE(atTarget == up) << "target got " << atTarget.size() << " bytes";
  EXPECT_TRUE(atClient == down) << "client got " << atClient.size() << " bytes";
  EXPECT_EQ(result(), std::nullopt);
}

// A side that ends its stream still receives everything the other side sends afterwards.
struct HalfCloseCase {
  const char* name;
  bool clientEndsFirst;
};

class RelayHalfClose : public RelayTest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(RelayHalfClose, EndOfStreamIsPassedOnAndTheOtherWayKeepsFlowing) {
  int first = GetParam().clientEndsFirst ? client_ : target_;
  int second = GetParam().clientEndsFirst ? target_ : client_;
  start();
  sendAll(first, "request");
  ::shutdown(first, SHUT_WR);
  std::string got;
  ASSERT_TRUE(recvToEnd(second, got));  // the end of stream arrives as such
  EXPECT_EQ(got, "request");
  const std::string answer = pattern(1 << 20, 3);
  sendAll(second, answer);
  ::close(second);
  (GetParam().clientEndsFirst ? target_ : client_) = -1;
  std::string back;
  EXPECT_TRUE(recvToEnd(first, back));
  EXPECT_TRUE(back == answer) << back.size() << " bytes";
  EXPECT_EQ(result(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(BothWays, RelayHalfClose,
                         ::testing::Values(HalfCloseCase{"ClientFirst", true},
                                           HalfCloseCase{"TargetFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, BytesReadAheadReachTheTargetFirst) {
  start("EARLY");
  sendAll(client_, "LATE");
  EXPECT_EQ(recvExactly(target_, 9), "EARLYLATE");
  ::shutdown(client_, SHUT_WR);
  ::shutdown(target_, SHUT_WR);
  std::string rest;
  EXPECT_TRUE(recvToEnd(target_, rest));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(result(), std::nullopt);
}

TEST_F(RelayTest, ResetByTargetClosesBothSidesWithAnError) {
  start();
  sendAll(client_, "ping");
  EXPECT_EQ(recvExactly(target_, 4), "ping");
  linger lg{1, 0};  // close with a reset
  ::setsockopt(target_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(target_);
  target_ = -1;
  auto err = result();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("tcp"), std::string::npos) << *err;
  char c;
  EXPECT_LE(::recv(client_, &c, 1, 0), 0);  // the client's connection is closed too
}

TEST_F(RelayTest, IdleTunnelEndsWhenBothSidesClose) {
  start();
  ::close(client_);
  client_ = -1;
  char c;
  EXPECT_EQ(::recv(target_, &c, 1, 0), 0);  // the client's end reached the target
  ::close(target_);
  target_ = -1;
  EXPECT_EQ(result(), std::nullopt);
}

// A client that left while its target keeps its half open and silent: the tunnel ends once the
// target has moved nothing for the bound; bytes keep it open.
TEST_F(RelayTest, AfterAHalfCloseASilentOtherDirectionEndsTheTunnel) {
  start("", 300ms);
  ::shutdown(client_, SHUT_WR);
  char c;
  EXPECT_EQ(::recv(target_, &c, 1, 0), 0);  // the end of the client's stream reached the target
  const auto t0 = std::chrono::steady_clock::now();
  // Bytes within the bound keep the tunnel open past it.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(200ms);
    sendAll(target_, "x");
    EXPECT_EQ(recvExactly(client_, 1), "x");
  }
  EXPECT_EQ(result(), std::nullopt);
  const auto lasted = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(lasted, 850ms);
  EXPECT_LT(lasted, 3s);
  EXPECT_EQ(::recv(client_, &c, 1, 0), 0);  // both connections are closed
  EXPECT_LE(::recv(target_, &c, 1, 0), 0);
}

// Without a half-close there is no time limit: a silent tunnel stays open.
TEST_F(RelayTest, AnOpenSilentTunnelHasNoTimeLimit) {
  start("", 100ms);
  std::this_thread::sleep_for(400ms);
  sendAll(client_, "late");
  EXPECT_EQ(recvExactly(target_, 4), "late");
  ::close(client_);
  client_ = -1;
  ::close(target_);
  target_ = -1;
  EXPECT_EQ(result(), std::nullopt);
}

}  // namespace
