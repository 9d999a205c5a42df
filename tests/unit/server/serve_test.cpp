#include "server/serve.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/listener.hpp"
#include "support/fake_transport.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

namespace server {
namespace {

using testsupport::RawClient;
using namespace std::literals;

// serveConnection on 127.0.0.1 with a kernel-chosen port, on one event loop.
class Server {
 public:
  explicit Server(RequestHandler handler, ServeOptions options = {}) {
    auto acc = net::listen(ctx_.get_executor(), "127.0.0.1:0");
    if (!acc.ok()) throw std::runtime_error(acc.error().message);
    acceptor_.emplace(std::move(acc).value());
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ctx_, acceptAll(*acceptor_, std::move(handler), options),
                   [](std::exception_ptr, util::Error) {});
    threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Server() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  asio::io_context& context() { return ctx_; }

 private:
  static asio::awaitable<util::Error> acceptAll(net::tcp::acceptor& acc, RequestHandler handler,
                                                ServeOptions options) {
    net::AcceptFunc onAccept = [handler, options](net::tcp::socket s) {
      auto ex = s.get_executor();
      asio::co_spawn(ex, serveConnection(std::move(s), handler, options), net::logEscaped("test"));
    };
    co_return co_await net::acceptLoop(acc, std::move(onAccept));
  }

  asio::io_context ctx_;
  std::optional<net::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// Reads the whole request body and answers with it, or with the error that ended it (status 400).
asio::awaitable<void> echoBody(http::Request& req, ResponseWriter& w) {
  std::string got;
  char buf[777];  // an odd size, so reads and chunk boundaries rarely line up
  for (;;) {
    auto n = co_await req.body->read(asio::buffer(buf));
    if (!n) {
      w.writeHeader(400);
      (void)co_await w.write(n.error().message);
      co_return;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (void)co_await w.write(got);
}

// Answers without looking at the body.
asio::awaitable<void> answerOk(http::Request&, ResponseWriter& w) { (void)co_await w.write("ok"); }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

struct BodyCase {
  const char* name;
  std::string request;  // head and body as sent
  bool endStream;       // the client ends its stream after the request
  std::string status;
  std::string answer;
  std::vector<std::size_t> splits;  // sizes of the pieces the request is sent in (0: whole)
};

const std::string kBig = pattern(100000);

std::string chunkedBig() {
  std::string out;
  for (std::size_t at = 0; at < kBig.size(); at += 30000) {
    std::string part = kBig.substr(at, 30000);
    char size[16];
    std::snprintf(size, sizeof size, "%zX", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const BodyCase kBodyCases[] = {
    {"length",
     "POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
     false,
     "200",
     "hello world",
     {1, 2, 5, 64, 0}},
    {"chunked with extension and trailer",
     "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\n",
     false,
     "200",
     "hello world",
     {1, 3, 7, 64, 0}},
    {"until the client's stream ends",
     "POST /p HTTP/1.0\r\n\r\nhello world",
     true,
     "200",
     "hello world",
     {1, 4, 0}},
    {"length larger than the buffers",
     "POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + kBig,
     false,
     "200",
     kBig,
     {1000, 0}},
    {"chunks larger than the buffers",
     "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBig(),
     false,
     "200",
     kBig,
     {999, 0}},
    {"malformed chunk size",
     "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     false,
     "400",
     "malformed chunked encoding",
     {0}},
    {"length cut short by the end of the stream",
     "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\nonly ten b",
     true,
     "400",
     "unexpected EOF",
     {0}},
};

TEST(Server, RequestBodiesStreamInEveryFramingAndSplit) {
  Server server(echoBody);
  for (const auto& c : kBodyCases) {
    for (std::size_t split : c.splits) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(split));
      RawClient client(server.port());
      ASSERT_TRUE(client.connected());
      std::string_view rest = c.request;
      const std::size_t step = split == 0 ? rest.size() : split;
      while (!rest.empty()) {
        ASSERT_TRUE(client.send(rest.substr(0, step)));
        rest.remove_prefix(std::min(step, rest.size()));
      }
      if (c.endStream) client.shutdownSend();
      auto reply = client.readReply();
      ASSERT_TRUE(reply.complete) << reply.raw.substr(0, 200);
      EXPECT_EQ(reply.statusLine.substr(9, 3), c.status);
      EXPECT_EQ(reply.body, c.answer);
    }
  }
}

TEST(Server, BodyLeftUnreadIsDroppedBeforeTheNextRequest) {
  Server server(answerOk);
  RawClient client(server.port());
  const std::string body = pattern(1000);
  // Two requests whose bodies the handler never reads, then one more on the same connection.
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + body +
                          "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body +
                          "\r\n0\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_FALSE(reply.has("Connection"));
  }
  ASSERT_TRUE(client.send("GET /c HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readReply().body, "ok");
}

TEST(Server, BodyTooLongToDropEndsTheConnectionAfterTheAnswer) {
  Server server(answerOk);
  RawClient client(server.port());
  const std::size_t size = 300000;
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n" + pattern(size)));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.field("Connection"), "close");
  EXPECT_TRUE(client.atEnd());
}

// Takes the connection over and sends back what the server had read ahead.
asio::awaitable<void> takeOverAndEcho(http::Request&, ResponseWriter& w) {
  auto taken = w.takeOver();
  if (!taken) co_return;
  std::string reply = "taken:" + taken->readAhead;
  co_await asio::async_write(taken->socket, asio::buffer(reply), net::use_nothrow);
}

TEST(Server, TakeOverHandsTheSocketAndTheBytesReadAhead) {
  Server server(takeOverAndEcho);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("CONNECT example.test:443 HTTP/1.1\r\nHost: x\r\n\r\nearly\0bytes"sv));
  bool ended = false;
  // Nothing of an HTTP answer: only what the new owner wrote, then the end when it dropped the
  // socket.
  EXPECT_EQ(client.recvToEnd(&ended), "taken:early\0bytes"sv);
  EXPECT_TRUE(ended);
}

// Fails for the path /boom, answers any other request.
asio::awaitable<void> failOnBoom(http::Request& req, ResponseWriter& w) {
  if (req.url.path == "/boom") throw std::runtime_error("boom");
  (void)co_await w.write("fine");
}

TEST(Server, HandlerFailureIsLoggedAndClosesOnlyItsConnection) {
  testsupport::LogCapture log;
  Server server(failOnBoom);
  RawClient other(server.port());
  ASSERT_TRUE(other.send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(other.readReply().body, "fine");

  RawClient failing(server.port());
  ASSERT_TRUE(failing.send("GET /boom HTTP/1.1\r\n\r\n"));
  bool ended = false;
  EXPECT_EQ(failing.recvToEnd(&ended), "");
  EXPECT_TRUE(ended);

  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(failing.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  const std::string expected =
      "http: panic serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": boom\n";
  const std::string text = log.text();
  ASSERT_NE(text.find(expected), std::string::npos) << text;
  // The trace follows the line and stays within its bound.
  const std::size_t traceStart = text.find(expected) + expected.size();
  EXPECT_GT(text.size(), traceStart);
  EXPECT_LE(text.size() - traceStart, 4096u + 1);

  // The process and the other connection carry on.
  ASSERT_TRUE(other.send("GET /b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(other.readReply().body, "fine");
}

// What a reader beside the answer got of the body.
struct Overheard {
  std::string bytes;
};

asio::awaitable<void> readBeside(http::Body* body, Overheard& out) {
  char buf[500];
  for (;;) {
    auto n = co_await body->read(asio::buffer(buf));
    if (!n || *n == 0) break;
    out.bytes.append(buf, *n);
  }
}

const std::string kEarly(3000, 'e');

asio::awaitable<void> answerEarly(ResponseWriter& w) {
  // More than the body buffer holds: the head goes out now, while the body is still being read.
  (void)co_await w.write(kEarly);
}

// Reads the body beside the answer, the way a transport sends it on while the origin has
// already answered, and keeps what the reader got.
asio::awaitable<void> answerWhileReading(http::Request& req, ResponseWriter& w,
                                         std::shared_ptr<Overheard> out) {
  using namespace asio::experimental::awaitable_operators;
  co_await (readBeside(req.body, *out) && answerEarly(w));
}

TEST(Server, EarlyAnswerWhileTheBodyIsStillBeingRead) {
  auto heard = std::make_shared<Overheard>();
  Server server(
      [heard](http::Request& req, ResponseWriter& w) { return answerWhileReading(req, w, heard); });
  RawClient client(server.port());
  const std::string body = pattern(50000);
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nContent-Length: 50000\r\n\r\n" + body +
                          "GET /next HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, kEarly);
  }
  // What the reader got is an unbroken start of the body: the server took the rest over from it,
  // never a piece in between.
  EXPECT_EQ(heard->bytes, body.substr(0, heard->bytes.size()));
}

// The client ended its stream while its request was served: the answer says the watch saw it go,
// and the server, finding the end again when it looks for a next request, closes.
void expectGoneThenClosed(RawClient& client) {
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "gone");
  bool ended = false;
  EXPECT_EQ(client.recvToEnd(&ended), "");
  EXPECT_TRUE(ended);
}

// Answers after it has seen the client end its stream: it waits until the end has surely arrived,
// so that the watch finds it already there rather than being woken by it.
asio::awaitable<void> answerAfterClientEnded(ResponseWriter& w) {
  asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
  co_await settle.async_wait(net::use_nothrow);
  const bool gone = co_await w.clientGone();
  (void)co_await w.write(gone ? "gone" : "here");
}

TEST(Server, ConnectionEndsAfterTheAnswerWhenTheWatchSawTheClientEnd) {
  Server server([](http::Request&, ResponseWriter& w) { return answerAfterClientEnded(w); });
  RawClient client(server.port(), /*timeoutSeconds=*/5);
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
  client.shutdownSend();
  expectGoneThenClosed(client);
}

// Answers with what the watch for the client's departure saw within `quiet`: "gone" (the client
// ended its stream), "bytes" (it sent more), or "quiet" (nothing, the watch cancelled).
asio::awaitable<void> answerWhatTheWatchSaw(ResponseWriter& w, std::chrono::milliseconds quiet) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
  auto seen = co_await (w.clientGone() || timer.async_wait(net::use_nothrow));
  if (seen.index() == 1) {
    (void)co_await w.write("quiet");
  } else {
    (void)co_await w.write(std::get<0>(seen) ? "gone" : "bytes");
  }
}

TEST(Server, EachWatchOnAKeptConnectionSeesOnlyWhatHappensDuringIt) {
  // A watch that ends leaves its wait behind for the next read: the next request must still be
  // read, and the readiness its bytes brought must not reach the next request's watch.
  Server server([](http::Request&, ResponseWriter& w) { return answerWhatTheWatchSaw(w, 30ms); });
  RawClient client(server.port(), /*timeoutSeconds=*/5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "quiet");
  }
  // Then the client ends its stream while a request is served.
  ASSERT_TRUE(client.send("GET /last HTTP/1.1\r\n\r\n"));
  client.shutdownSend();
  expectGoneThenClosed(client);
}

// The bounds on request heads: time from its start, and the memory all unfinished heads share.

using Clock = std::chrono::steady_clock;
constexpr auto kHeadBound = 500ms;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// True when the server ended the connection within `wait` (nothing else arrives on it).
bool endsWithin(RawClient& client, std::chrono::milliseconds wait) {
  pollfd p{client.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(client.fd(), &c, 1, MSG_DONTWAIT) <= 0;
}

// Sends `text` in pieces of `piece` bytes, one every `every`; false as soon as the server ended
// the connection.
bool trickle(RawClient& client, std::string_view text, std::chrono::milliseconds every,
             std::size_t piece = 1) {
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (endsWithin(client, every)) return false;
    if (!client.send(text.substr(at, piece))) return false;
  }
  return true;
}

ServeOptions timedHeads() {
  ServeOptions o;
  o.headTimeout = kHeadBound;
  return o;
}

TEST(ServerHeadTime, AHeadThatTricklesPastTheBoundIsClosedAtTheBound) {
  Server server(answerOk, timedHeads());
  RawClient client(server.port());
  const auto start = Clock::now();
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n"));
  // A byte every 100 ms would go on for 5 s; each one moves the connection, none restarts the
  // bound.
  EXPECT_FALSE(trickle(client, std::string(50, 'x'), 100ms));
  const auto open = since(start);
  EXPECT_GE(open, kHeadBound - 20ms);
  EXPECT_LT(open, kHeadBound + 400ms);
}

TEST(ServerHeadTime, TheFirstHeadIsTimedFromTheConnectionsStart) {
  Server server(answerOk, timedHeads());
  RawClient client(server.port());
  const auto start = Clock::now();
  // Silent for most of the bound, then a head that would take the rest and more.
  EXPECT_FALSE(endsWithin(client, kHeadBound - 150ms));
  EXPECT_FALSE(trickle(client, "GET /a HTTP/1.1\r\n\r\n", 50ms));
  const auto open = since(start);
  EXPECT_GE(open, kHeadBound - 20ms);
  EXPECT_LT(open, kHeadBound + 400ms);
}

TEST(ServerHeadTime, HeadsWithinTheBoundAreServedAndEachLaterHeadHasItsOwn) {
  ServeOptions options = timedHeads();
  // The idle bound, longer than the head bound, is the one that covers the wait between requests.
  options.idleTimeout = 3s;
  Server server(answerOk, options);
  RawClient client(server.port());
  // In four pieces over about half the bound.
  ASSERT_TRUE(trickle(client, "GET /a HTTP/1.1\r\n\r\n", 60ms, 5));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "ok");
  // Longer than the bound between the answer and the next head; its own time counts from its
  // first byte.
  EXPECT_FALSE(endsWithin(client, kHeadBound + 300ms));
  for (const char* path : {"/b", "/c"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(trickle(client, "GET " + std::string(path) + " HTTP/1.1\r\n\r\n", 60ms, 5));
    reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "ok");
  }
}

// Polls `held` until it equals `want` (the server reads on its own loop); the last value seen.
std::uint64_t heldWhenSettled(const HeadMemory& memory, std::uint64_t want) {
  const auto deadline = Clock::now() + 5s;
  while (memory.held() != want && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return memory.held();
}

const std::string kHeadStart = "GET /long HTTP/1.1\r\nX-Long: ";

TEST(ServerHeadMemory, AHeadThatWouldPassTheSharedMemoryGetsThe413Line) {
  // Room for one head's buffer of 64 KiB and one of 32 KiB beyond their normal 4 KiB, not for
  // two of 64 KiB.
  HeadMemory memory(100000);
  ServeOptions options;
  options.headMemory = &memory;
  Server server(answerOk, options);

  RawClient first(server.port());
  ASSERT_TRUE(first.send(kHeadStart + std::string(60000 - kHeadStart.size(), 'a')));
  EXPECT_EQ(heldWhenSettled(memory, 65536 - 4096), 65536u - 4096);

  RawClient second(server.port());
  ASSERT_TRUE(second.send(kHeadStart + std::string(30000 - kHeadStart.size(), 'b')));
  EXPECT_EQ(heldWhenSettled(memory, 61440 + 28672), 61440u + 28672);
  // Its buffer would have to grow to 64 KiB: the raw line, the end of the server's sending side,
  // and its memory back at once.
  ASSERT_TRUE(second.send(std::string(10000, 'b')));
  EXPECT_EQ(second.recvExactly(kTooLargeLine.size() + 1), kTooLargeLine);
  EXPECT_TRUE(second.atEnd());
  EXPECT_EQ(heldWhenSettled(memory, 61440), 61440u);

  // The first head completes within what it holds; once it is read, the connection, still open
  // for its next request, holds nothing of the shared memory.
  ASSERT_TRUE(first.send("\r\n\r\n"));
  auto reply = first.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(heldWhenSettled(memory, 0), 0u);

  // The memory given back serves a long head again, and a connection that ends inside a head
  // gives back what it held.
  RawClient third(server.port());
  ASSERT_TRUE(third.send(kHeadStart + std::string(50000, 'c') + "\r\n\r\n"));
  reply = third.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "ok");
  {
    RawClient leaving(server.port());
    ASSERT_TRUE(leaving.send(kHeadStart + std::string(20000, 'd')));
    EXPECT_EQ(heldWhenSettled(memory, 32768 - 4096), 32768u - 4096);
  }
  EXPECT_EQ(heldWhenSettled(memory, 0), 0u);
  ASSERT_TRUE(first.send("GET /again HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(first.readReply().body, "ok");
}

}  // namespace
}  // namespace server
