#include "server/drain.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/listener.hpp"
#include "server/serve.hpp"
#include "support/raw_client.hpp"
#include "support/run_await.hpp"

namespace server {
namespace {

using testsupport::RawClient;
using namespace std::literals;
using Clock = std::chrono::steady_clock;

// A server of two event loops accepting on one listening socket (as the proxy does), each loop's
// connections in the drain's set for that loop. The drain itself runs on the test's own loop.
class DrainedServer {
 public:
  explicit DrainedServer(RequestHandler handler) {
    auto first = net::listen(loops_[0].get_executor(), "127.0.0.1:0");
    if (!first.ok()) throw std::runtime_error(first.error().message);
    acceptors_.push_back(std::move(first).value());
    auto also = net::listenAlso(acceptors_[0], loops_[1].get_executor());
    if (!also.ok()) throw std::runtime_error(also.error().message);
    acceptors_.push_back(std::move(also).value());
    port_ = acceptors_[0].local_endpoint().port();
    for (auto& acceptor : acceptors_) {
      ServeOptions options;
      options.connections = &drain_.watch(acceptor);
      asio::co_spawn(acceptor.get_executor(), acceptAll(acceptor, handler, options),
                     [](std::exception_ptr, util::Error) {});
    }
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop.run(); });
  }
  ~DrainedServer() {
    for (auto& loop : loops_) loop.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }

  // Drains with `limit`; the result of run() and how long it took.
  std::pair<bool, Clock::duration> drain(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    auto done = testsupport::runAwait(own_, drain_.run(limit));
    return {done.value_or(false), Clock::now() - start};
  }

 private:
  static asio::awaitable<util::Error> acceptAll(net::tcp::acceptor& acc, RequestHandler handler,
                                                ServeOptions options) {
    net::AcceptFunc onAccept = [handler, options](net::tcp::socket s) {
      auto ex = s.get_executor();
      asio::co_spawn(ex, serveConnection(std::move(s), handler, options), net::logEscaped("test"));
    };
    co_return co_await net::acceptLoop(acc, std::move(onAccept));
  }

  // In the order that lets each outlive what uses it: the drain's own loop, the drain, the
  // serving loops (whose connections leave the drain's sets when their frames go), the acceptors.
  asio::io_context own_;
  Drain drain_;
  asio::io_context loops_[2];
  std::vector<net::tcp::acceptor> acceptors_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

constexpr std::size_t kHalf = 20000;
constexpr auto kPause = 400ms;

// A response whose second half follows a pause: a request still in flight when the drain starts.
asio::awaitable<void> slowAnswer(http::Request&, ResponseWriter& w) {
  w.header().set("Content-Length", std::to_string(2 * kHalf));
  (void)co_await w.write(std::string(kHalf, 'a'));
  asio::steady_timer pause(co_await asio::this_coro::executor, kPause);
  co_await pause.async_wait(net::use_nothrow);
  (void)co_await w.write(std::string(kHalf, 'b'));
}

asio::awaitable<void> okAnswer(http::Request&, ResponseWriter& w) { (void)co_await w.write("ok"); }

constexpr std::string_view kTakenLine = "taken\n";

// Takes the connection over, says so, and relays nothing until the client goes: a tunnel that
// stays open.
asio::awaitable<void> holdOpen(http::Request&, ResponseWriter& w) {
  auto taken = w.takeOver();
  if (!taken) co_return;
  co_await asio::async_write(taken->socket, asio::buffer(kTakenLine), net::use_nothrow);
  char byte;
  co_await taken->socket.async_read_some(asio::buffer(&byte, 1), net::use_nothrow);
}

// The same, left to run on alone after the handler returned: it ends, and leaves the server's
// count, when the client sends a byte or goes.
asio::awaitable<void> holdOpenAlone(http::Request&, ResponseWriter& w) {
  auto taken = w.takeOver();
  if (!taken) co_return;
  co_await asio::async_write(taken->socket, asio::buffer(kTakenLine), net::use_nothrow);
  auto socket = std::make_shared<net::tcp::socket>(std::move(taken->socket));
  const bool alone = w.runAlone([socket](std::unique_ptr<ConnEnd> end) {
    std::shared_ptr<ConnEnd> ending(std::move(end));
    auto byte = std::make_shared<char>();
    socket->async_read_some(asio::buffer(byte.get(), 1),
                            [socket, ending, byte](asio::error_code, std::size_t) {
                              ending->end();
                              socket->close();
                            });
  });
  if (!alone) ADD_FAILURE() << "the server kept the connection to the handler";
}

// True when the server ended the stream, or reset it (a connection still in the listening
// socket's queue when that closes is reset), within the client's time limit.
bool closedByServer(RawClient& client) {
  char byte;
  const ssize_t n = ::recv(client.fd(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Drain, AnIdleConnectionClosesAndNewOnesAreRefused) {
  DrainedServer server(okAnswer);
  // Several keep-alive clients, so that both loops most likely hold one between requests.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port(), 3));
    ASSERT_TRUE(clients.back()->send(kGet));
    const auto reply = clients.back()->readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "ok");
  }
  const auto [done, took] = server.drain(5s);
  EXPECT_TRUE(done) << "connections waiting for a next request were left open";
  EXPECT_LT(took, 1s);
  for (auto& client : clients) EXPECT_TRUE(client->atEnd());
  // Every loop's listening socket is closed: the port refuses.
  RawClient late(server.port(), 3);
  EXPECT_FALSE(late.connected());
}

TEST(Drain, ARequestInFlightIsAnsweredWholeThenItsConnectionCloses) {
  DrainedServer server(slowAnswer);
  RawClient busy(server.port(), 3);
  ASSERT_TRUE(busy.send(kGet));
  // The first half is here: the handler is in its pause when the drain starts.
  const std::string head = "HTTP/1.1 200 OK\r\n";
  ASSERT_EQ(busy.recvExactly(head.size()), head);
  const auto [done, took] = server.drain(5s);
  EXPECT_TRUE(done);
  EXPECT_GE(took, kPause / 2) << "the drain did not wait for the request in flight";
  const std::string rest = busy.recvToEnd();
  const auto bodyAt = rest.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(rest.substr(bodyAt + 4), std::string(kHalf, 'a') + std::string(kHalf, 'b'));
  EXPECT_TRUE(busy.atEnd()) << "the connection stayed open after its request";
}

struct TakenCase {
  const char* name;
  RequestHandler handler;
};
const TakenCase kTakenCases[] = {
    {"kept by its handler", holdOpen},
    {"running alone", holdOpenAlone},
};

TEST(Drain, AConnectionTakenOverRunsUntilTheLimit) {
  for (const TakenCase& c : kTakenCases) {
    SCOPED_TRACE(c.name);
    DrainedServer server(c.handler);
    RawClient idle(server.port(), 3);
    ASSERT_TRUE(idle.connected());
    RawClient tunnel(server.port(), 3);
    ASSERT_TRUE(tunnel.send(kGet));
    ASSERT_EQ(tunnel.recvExactly(kTakenLine.size()), kTakenLine);
    const auto [done, took] = server.drain(300ms);
    EXPECT_FALSE(done) << "the drain reported no connection left while one was taken over";
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 2s);
    // Neither the drain nor its limit closes it: the process ends, or the connection's owner does.
    EXPECT_TRUE(tunnel.send("still here"));
    EXPECT_TRUE(closedByServer(idle)) << "a connection that never sent a request stayed open";
  }
}

TEST(Drain, EndsWhenAConnectionRunningAloneEnds) {
  DrainedServer server(holdOpenAlone);
  RawClient tunnel(server.port(), 3);
  ASSERT_TRUE(tunnel.send(kGet));
  ASSERT_EQ(tunnel.recvExactly(kTakenLine.size()), kTakenLine);
  std::thread ender([&tunnel] {
    std::this_thread::sleep_for(kPause);
    (void)tunnel.send("x");
  });
  const auto [done, took] = server.drain(5s);
  ender.join();
  EXPECT_TRUE(done) << "the drain still waited after the connection had ended";
  EXPECT_GE(took, kPause - 50ms) << "the drain did not wait for the connection";
  EXPECT_LT(took, 4s);
}

TEST(Drain, NothingToWaitFor) {
  DrainedServer server(okAnswer);
  const auto [done, took] = server.drain(5s);
  EXPECT_TRUE(done);
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace server
