/*
 * Runs a real HTTP transport against an origin that each test plays by hand on raw sockets, and
 * checks both what the origin receives and what the caller gets back. `start()` launches the round
 * trip on the I/O threads and returns a future. The test thread then accepts the connection, reads
 * the request, writes an answer and waits for the future. That order matters, because a round trip
 * that needs an answer cannot finish before the origin has sent it. One transport lasts for a
 * whole test, so connections left idle carry over between its requests; tables that need each case
 * to dial anew replace the transport or have the connection closed.
 */
#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "forward/origin_conn.hpp"
#include "http/gzip_body.hpp"
#include "http/head.hpp"
#include "net/connect.hpp"
#include "support/fetch.hpp"
#include "support/gzip_data.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Fetched;
using testsupport::RawListener;
using testsupport::RawSocket;

// Replaces every "{H}" with the origin's host:port.
std::string withHost(std::string s, const std::string& host) {
  for (auto at = s.find("{H}"); at != std::string::npos; at = s.find("{H}", at + host.size())) {
    s.replace(at, 3, host);
  }
  return s;
}

// A request body that hands out its pieces, then ends, fails, or waits for the test's go-ahead
// (the wait can be cancelled).
class ScriptedBody : public http::Body {
 public:
  using Gate = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // What `read` does once the pieces are used up: `End` reports the end of the body with 0 bytes,
  // `Fail` returns an error, and `Wait` suspends on the gate and reports the end when a message
  // arrives.
  enum class After { End, Fail, Wait };

  // `After::Wait` needs a gate, since `read` dereferences it without a check; the other two modes
  // leave it untouched and can do with the null default.
  ScriptedBody(std::vector<std::string> pieces, After after = After::End,
               std::shared_ptr<Gate> gate = nullptr)
      : pieces_(std::move(pieces)), after_(after), gate_(std::move(gate)) {}

  // Gives out at most the rest of one piece per call, so piece borders become read borders. The
  // chunk sizes expected at the origin rest on this: "abc" and "defghijklmnopqr" are two reads and
  // go out as chunks 3 and f. A smaller buffer splits a piece, and `offset_` remembers where to go
  // on. An empty piece would return 0, which a reader takes for the end of the body.
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (next_ < pieces_.size()) {
      auto& p = pieces_[next_];
      std::size_t n = std::min(buf.size(), p.size() - offset_);
      std::memcpy(buf.data(), p.data() + offset_, n);
      offset_ += n;
      if (offset_ == p.size()) ++next_, offset_ = 0;
      co_return n;
    }
    if (after_ == After::Fail) co_return util::Error{"client went away"};
    if (after_ == After::Wait) {
      // A cancelled wait comes back as `ec` and not as an exception, so the body can note it and
      // return an ordinary error. The received value is not looked at: whatever it is, the body
      // then ends with 0 bytes.
      auto [ec, more] = co_await gate_->async_receive(net::use_nothrow);
      if (ec) {
        cancelled = true;
        co_return util::Error{"cancelled"};
      }
    }
    co_return std::size_t{0};
  }
  asio::awaitable<util::Status> close() override { co_return util::okStatus(); }

  // Atomic because the coroutine sets it on an I/O thread while the test reads it on its own. It
  // is set before the error is returned, so whoever sees that error also finds the flag set.
  std::atomic<bool> cancelled{false};

 private:
  std::vector<std::string> pieces_;
  After after_;
  std::shared_ptr<Gate> gate_;
  std::size_t next_ = 0, offset_ = 0;
};

// Throws when the head does not parse, so a typing error in a test table shows up as such and not
// as odd behaviour of the transport. The request holds a plain pointer to the body and does not
// own it: the caller keeps the body alive for as long as the request is in use.
http::Request requestOf(const std::string& head, http::Body* body) {
  auto parsed = http::parseRequestHead(head);
  if (!parsed.ok()) throw std::runtime_error("bad test request: " + parsed.error().message);
  http::Request r = std::move(parsed.value());
  r.body = body;
  return r;
}

// Shared setup for the round trips. The order of the data members is part of the design: they are
// destroyed from the last to the first, so the transport goes first, then the listener, the
// bodies, the I/O threads and finally the log capture. Moving a member changes what is still alive
// while the others shut down.
class TransportTest : public ::testing::Test {
 protected:
  // Some tests write until the transport closes its end. A write to a closed connection can raise
  // SIGPIPE, whose default action ends the process, and with it all the other tests. Ignored, it
  // becomes an ordinary write error.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  std::string host() const { return origin_.address(); }
  // Returns at once, with the round trip running on the I/O threads. Without a body it passes one
  // that ends on the first read. The body is stored in `bodies_` before the coroutine starts,
  // because the request only points to it and the caller may drop its own reference as soon as
  // this returns. `limit` goes to `fetch` and bounds how much of the response body is read.
  std::future<Fetched> start(const std::string& head, std::shared_ptr<http::Body> body = nullptr,
                             std::size_t limit = std::string::npos) {
    if (!body) body = std::make_shared<ScriptedBody>(std::vector<std::string>{});
    bodies_.push_back(body);
    return io_.start(
        testsupport::fetch(transport_.get(), requestOf(withHost(head, host()), body.get()), limit));
  }
  Fetched get(const std::string& path) {
    auto f = start("GET http://{H}" + path + " HTTP/1.1\r\nUser-Agent: t\r\n\r\n");
    return io_.wait(std::move(f));
  }
  // One GET answered at once by an empty 200 on a new origin connection, which the transport then
  // keeps idle; the origin's end of that connection.
  RawSocket exchangeLeavingIdle() {
    auto f = start("GET http://{H}/ HTTP/1.1\r\n\r\n");
    RawSocket s = origin_.accept();
    // An EXPECT and not an ASSERT, since ASSERT returns without a value and this method has to
    // return the socket.
    EXPECT_TRUE(s.valid()) << "no connection came";
    s.readHead();
    // A length of 0 marks the end of the response without closing the connection, which is what
    // lets it be kept. Waiting for the result afterwards means that the exchange is over before
    // the caller goes on, so the caller's next request finds the connection idle.
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(io_.wait(std::move(f)).error);
    return s;
  }

  // Goes last, after the I/O threads that write to it have been joined.
  testsupport::LogCapture log_;
  testsupport::IoThreads io_;
  // Outlive the round trips that read them, and go before the loops their channels live on.
  std::vector<std::shared_ptr<http::Body>> bodies_;
  RawListener origin_;
  std::unique_ptr<forward::Transport> transport_ = forward::makeHttpTransport();
};

// ---- what the origin receives ----

struct SentCase {
  const char* name;
  std::string clientHead;
  // The pieces for `ScriptedBody`, one read each when the buffer is large enough. They are
  // independent of the framing fields in the head, so a case can announce length 0 and still
  // deliver bytes.
  std::vector<std::string> body;
  std::string expected;  // head and body bytes at the origin
};

// The expected text is compared byte for byte, so it also fixes the order: Host, User-Agent,
// Connection, body framing, the client's other fields by name, and the added Accept-Encoding last.
// In the path case %2F, %41 and %7e come out as "/", "A" and "~", while "?" and "%" are encoded
// again as %3F and %25; the query stays as it was. In the case of length 0 with bytes, "xyz"
// leaves as chunks of 1 and 2 bytes, as a first read into a one-byte buffer followed by a larger
// one would give.
const SentCase kSentCases[] = {
    {"plain GET asks for gzip",
     "GET http://{H}/x HTTP/1.1\r\nUser-Agent: curl\r\nAccept: */*\r\n\r\n",
     {},
     "GET /x HTTP/1.1\r\nHost: {H}\r\nUser-Agent: curl\r\nAccept: */*\r\n"
     "Accept-Encoding: gzip\r\n\r\n"},
    {"HEAD does not ask for gzip",
     "HEAD http://{H}/x HTTP/1.1\r\nUser-Agent: c\r\n\r\n",
     {},
     "HEAD /x HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\n\r\n"},
    {"path decoded then encoded again",
     "GET http://{H}/a%2Fb/%41%3f%7e%25?q=%2F HTTP/1.1\r\nUser-Agent: c\r\n\r\n",
     {},
     "GET /a/b/A%3F~%25?q=%2F HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\n"
     "Accept-Encoding: gzip\r\n\r\n"},
    {"no path becomes /",
     "GET http://{H} HTTP/1.1\r\nUser-Agent: c\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"an empty query is dropped",
     "GET http://{H}/p? HTTP/1.1\r\nUser-Agent: c\r\n\r\n",
     {},
     "GET /p HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"user information never goes out",
     "GET http://u:pw@{H}/ HTTP/1.1\r\nUser-Agent: c\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"no User-Agent gets the default",
     "GET http://{H}/ HTTP/1.1\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: TamselProxy/1.0\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"an empty User-Agent gets no line",
     "GET http://{H}/ HTTP/1.1\r\nUser-Agent:\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"only the first User-Agent counts",
     "GET http://{H}/ HTTP/1.1\r\nUser-Agent: one\r\nUser-Agent: two\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: one\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"HTTP/1.0 goes out as 1.1 with Connection: close",
     "GET http://{H}/ HTTP/1.0\r\nUser-Agent: c\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nConnection: close\r\n"
     "Accept-Encoding: gzip\r\n\r\n"},
    {"a 1.1 client's close goes out",
     "GET http://{H}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: TamselProxy/1.0\r\nConnection: close\r\n"
     "Accept-Encoding: gzip\r\n\r\n"},
    {"POST with an empty body says length 0",
     "POST http://{H}/ HTTP/1.1\r\nUser-Agent: c\r\nContent-Length: 0\r\n\r\n",
     {},
     "POST / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nContent-Length: 0\r\n"
     "Accept-Encoding: gzip\r\n\r\n"},
    {"DELETE of length 0 has no framing field",
     "DELETE http://{H}/ HTTP/1.1\r\nUser-Agent: c\r\nContent-Length: 0\r\n\r\n",
     {},
     "DELETE / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nAccept-Encoding: gzip\r\n\r\n"},
    {"a known length is passed on with its bytes",
     "PUT http://{H}/f HTTP/1.1\r\nUser-Agent: c\r\nContent-Length: 11\r\n\r\n",
     {"hello", " world"},
     "PUT /f HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nContent-Length: 11\r\n"
     "Accept-Encoding: gzip\r\n\r\nhello world"},
    {"a chunked body goes out chunked",
     "POST http://{H}/ HTTP/1.1\r\nUser-Agent: c\r\nTransfer-Encoding: chunked\r\n\r\n",
     {"abc", "defghijklmnopqr"},
     "POST / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nTransfer-Encoding: chunked\r\n"
     "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\nf\r\ndefghijklmnopqr\r\n0\r\n\r\n"},
    {"a 1.1 POST without framing goes out with only the last chunk",
     "POST http://{H}/ HTTP/1.1\r\nUser-Agent: c\r\n\r\n",
     {},
     "POST / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nTransfer-Encoding: chunked\r\n"
     "Accept-Encoding: gzip\r\n\r\n0\r\n\r\n"},
    {"length 0 with a byte after all goes out chunked, that byte first",
     "POST http://{H}/ HTTP/1.1\r\nUser-Agent: c\r\nContent-Length: 0\r\n\r\n",
     {"xyz"},
     "POST / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nTransfer-Encoding: chunked\r\n"
     "Accept-Encoding: gzip\r\n\r\n1\r\nx\r\n2\r\nyz\r\n0\r\n\r\n"},
    {"a 1.0 body up to the end of the client's stream goes out chunked",
     "POST http://{H}/ HTTP/1.0\r\nUser-Agent: c\r\n\r\n",
     {"data"},
     "POST / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nConnection: close\r\n"
     "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n4\r\ndata\r\n0\r\n\r\n"},
    {"fields in byte order of names, every value, cleaned",
     "GET http://{H}/ HTTP/1.1\r\nx-b: 2\r\nAccept: a\r\nX-A:  1 \r\nX-B: 3\r\nCookie: c=\td\r\n"
     "Trailer: X-T\r\nUser-Agent: c\r\n\r\n",
     {},
     "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: c\r\nAccept: a\r\nCookie: c=\td\r\nX-A: 1\r\n"
     "X-B: 2\r\nX-B: 3\r\nAccept-Encoding: gzip\r\n\r\n"},
};

TEST_F(TransportTest, OriginReceivesTheRequestAsTheWritingRulesSay) {
  for (const auto& c : kSentCases) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<ScriptedBody>(c.body);
    auto f = start(c.clientHead, body);
    RawSocket s = origin_.accept();
    ASSERT_TRUE(s.valid());
    const std::string expected = withHost(c.expected, host());
    // Reads just as many bytes as expected, so a wrong request shows up as a difference in text.
    // Surplus bytes stay in the socket for the last check of this loop.
    EXPECT_EQ(s.readExact(expected.size()), expected);
    // The close flag makes the transport drop the connection. Without it the next case could reuse
    // this one, and its `accept` would wait for a connection that does not come; `readToEnd` below
    // also needs the stream to end.
    s.sendAll("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    auto got = io_.wait(std::move(f));
    // The message is evaluated only when the check fails, that is, when there is an error to
    // dereference.
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.head.status, 204);
    EXPECT_EQ(s.readToEnd(2s), "") << "bytes beyond the request";
  }
}

TEST_F(TransportTest, UrlChecksFailBeforeAnyDial) {
  struct Case {
    const char* target;
    const char* error;
  } cases[] = {
      {"ftp://{H}/file", "unsupported protocol scheme \"ftp\""},
      {"HTTPX://{H}/", "unsupported protocol scheme \"httpx\""},
      {"http:///x", "http: no Host in request URL"},
  };
  // The counter is shared and not a local captured by reference, because the transport keeps the
  // dial function and outlives this scope. It is atomic because dialing happens on an I/O thread.
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto plain = net::plainDialer();
  // Counts and then dials for real, so a URL that slipped through the checks would show in the
  // count as well as in the result.
  transport_->setDial([dials, plain](std::string network, std::string addr) {
    ++*dials;
    return plain(std::move(network), std::move(addr));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = io_.wait(start(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(got.error);
    // The second case also shows that the scheme is put into lower case before it is reported:
    // "HTTPX" is named as "httpx".
    EXPECT_EQ(*got.error, c.error);
  }
  EXPECT_EQ(*dials, 0);
}

TEST_F(TransportTest, EveryConnectionComesFromTheDialFunctionWithTcpAndTheOriginAddress) {
  // Filled on an I/O thread and read here without a lock. That works because the round trip has
  // ended, and its future has been waited for, before the vector is looked at.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto plain = net::plainDialer();
  transport_->setDial([seen, plain](std::string network, std::string addr) {
    seen->push_back(network + " " + addr);
    return plain(std::move(network), std::move(addr));
  });
  RawSocket s = exchangeLeavingIdle();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front(), "tcp " + host());
}

TEST_F(TransportTest, ADialFailureIsTheErrorAsItIs) {
  const auto port = testsupport::closedPort();
  // Nothing listens on that port, so the kernel refuses the connection. The full comparison below
  // shows that the transport passes the dialer's text on with nothing put before or after it.
  auto got = io_.wait(start("GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// Having a port is decided by a colon outside brackets. "[::1]" has its colons inside, so on https
// it becomes "[::1]:443", while "[::1]:81" stays as it is. "example.com:" has the colon with
// nothing behind it and is also left alone.
TEST(OriginAddress, AppendsTheSchemePortOnlyWhenTheHostHasNone) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* addr;
  } cases[] = {
      {"http", "example.com", "example.com:80"},
      {"https", "example.com", "example.com:443"},
      {"http", "example.com:8080", "example.com:8080"},
      {"https", "[::1]", "[::1]:443"},
      {"http", "[::1]:81", "[::1]:81"},
      {"http", "example.com:", "example.com:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward::originAddress(c.scheme, c.host), c.addr) << c.scheme << " " << c.host;
  }
}

// ---- what the caller receives ----

struct ReadCase {
  const char* name;
  const char* method;
  // Separate sends, which TCP may still deliver joined together; no result may depend on where
  // they are cut. An empty list means that the origin reads the request and closes without
  // answering.
  std::vector<std::string> segments;  // sent one after another, then the origin closes
  // An error of the round trip itself, which leaves no response to look at. When it is set, the
  // test skips all the fields below.
  std::optional<std::string> error;
  int status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> fields;  // value "" = must be absent
  // What the caller has received by the end. If `bodyError` is set too, this is the part that
  // arrived before the failure, such as "short" out of a promised 10 bytes.
  std::string body;
  std::optional<std::string> bodyError;
};

// A function and not a constant table, because several rows are built from data compressed at run
// time.
std::vector<ReadCase> readCases() {
  const std::string text = testsupport::sampleText(50000);
  const std::string gz = testsupport::gzipOf(text);
  std::string badCrc = gz;
  // A gzip stream ends with 4 bytes of CRC-32 and then 4 bytes of length, so the sixth byte from
  // the end belongs to the checksum. Flipping one bit there leaves the data and the length intact:
  // the whole text is delivered first, and the error comes only at the end.
  badCrc[gz.size() - 6] ^= 0x40;
  std::string chunkedGz;
  // Cuts the compressed data every 1000 bytes regardless of its inner structure, so the decoder
  // has to carry its state across chunks. A full chunk starts with the line "3e8", which is 1000
  // in hexadecimal; `substr` makes the last one as short as it needs to be.
  for (std::size_t i = 0; i < gz.size(); i += 1000) {
    auto part = gz.substr(i, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunkedGz += size + part + "\r\n";
  }
  chunkedGz += "0\r\n\r\n";
  const std::string cl = std::to_string(gz.size());
  // Rows that expect a failed round trip stop after the error, and the other members keep their
  // defaults. Where an error belongs depends on when it can be known: a bad gzip header fails the
  // round trip, while a bad checksum is found after the data and is a body error. HEAD and 304
  // announce lengths of 99 and 10 with no bytes behind them, so waiting for a body there would end
  // in an error.
  return {
      {"length-framed",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
       {},
       200,
       "200 OK",
       {{"Content-Length", "5"}, {"X-A", "1"}},
       "hello",
       {}},
      {"chunked with a trailer, split mid-chunk",
       "GET",
       {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
        "lo\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n"},
       {},
       201,
       "201 Created",
       {{"Transfer-Encoding", ""}},
       "hello world",
       {}},
      {"up to the end of the stream",
       "GET",
       {"HTTP/1.1 200 OK\r\n\r\nall ", "of it"},
       {},
       200,
       "200 OK",
       {},
       "all of it",
       {}},
      {"a status line without a reason phrase",
       "GET",
       {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
       {},
       200,
       "200 ",
       {},
       "",
       {}},
      {"HEAD keeps its Content-Length and has no body",
       "HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"},
       {},
       200,
       "200 OK",
       {{"Content-Length", "99"}},
       "",
       {}},
      {"204 has no body",
       "GET",
       {"HTTP/1.1 204 No Content\r\n\r\n"},
       {},
       204,
       "204 No Content",
       {},
       "",
       {}},
      {"304 has no body",
       "GET",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
       {},
       304,
       "304 Not Modified",
       {},
       "",
       {}},
      {"one 100 is skipped",
       "GET",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       {},
       200,
       "200 OK",
       {},
       "ok",
       {}},
      {"every interim answer is skipped",
       "GET",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       {},
       200,
       "200 OK",
       {},
       "ok",
       {}},
      {"gzip decoded, its fields removed",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + cl + "\r\n\r\n", gz},
       {},
       200,
       "200 OK",
       {{"Content-Encoding", ""}, {"Content-Length", ""}},
       text,
       {}},
      {"chunked gzip decoded",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n",
        chunkedGz},
       {},
       200,
       "200 OK",
       {{"Content-Encoding", ""}},
       text,
       {}},
      {"deflate passed through",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 3\r\n\r\nabc"},
       {},
       200,
       "200 OK",
       {{"Content-Encoding", "deflate"}, {"Content-Length", "3"}},
       "abc",
       {}},
      {"br passed through",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nabc"},
       {},
       200,
       "200 OK",
       {{"Content-Encoding", "br"}},
       "abc",
       {}},
      {"GZIP in capitals is not gzip",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: 3\r\n\r\nabc"},
       {},
       200,
       "200 OK",
       {{"Content-Encoding", "GZIP"}},
       "abc",
       {}},
      {"no blank in the status line",
       "GET",
       {"HTTP/1.1\r\n\r\n"},
       "malformed HTTP response \"HTTP/1.1\""},
      {"status code not a number",
       "GET",
       {"HTTP/1.1 2x0 OK\r\n\r\n"},
       "malformed HTTP status code \"2x0\""},
      {"bad version", "GET", {"HTTX/1.1 200 OK\r\n\r\n"}, "malformed HTTP version \"HTTX/1.1\""},
      {"field line without colon",
       "GET",
       {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"},
       "malformed MIME header line: NoColon"},
      {"bad Content-Length",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"},
       "bad Content-Length \"1x\""},
      {"unsupported transfer coding",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
       "unsupported transfer encoding \"gzip\""},
      {"stream ends before a byte", "GET", {}, "EOF"},
      {"stream ends inside the head", "GET", {"HTTP/1.1 200 OK\r\nContent-Le"}, "unexpected EOF"},
      {"stream ends after a 100", "GET", {"HTTP/1.1 100 Continue\r\n\r\n"}, "EOF"},
      {"invalid gzip header",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"},
       "gzip: invalid header"},
      {"length-framed body cut short",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
       {},
       200,
       "200 OK",
       {},
       "short",
       "unexpected EOF"},
      {"chunked body cut short",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
       {},
       200,
       "200 OK",
       {},
       "hel",
       "unexpected EOF"},
      {"chunk syntax broken",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       {},
       200,
       "200 OK",
       {},
       "",
       "malformed chunked encoding"},
      {"gzip checksum wrong",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", badCrc},
       {},
       200,
       "200 OK",
       {},
       text,
       "gzip: invalid checksum"},
  };
}

TEST_F(TransportTest, ResponsesAreReadByTheRulesForHeadsBodiesAndGzip) {
  for (const auto& c : readCases()) {
    SCOPED_TRACE(c.name);
    // A fresh transport for each case: nothing is reused between cases.
    transport_ = forward::makeHttpTransport();
    auto f = start(std::string(c.method) + " http://{H}/ HTTP/1.1\r\n\r\n");
    {
      // The inner block closes the socket before the result is waited for. Bodies that run to the
      // end of the stream, and those cut short, are complete only with that close; with the socket
      // still open the wait below would not see them end.
      RawSocket s = origin_.accept();
      ASSERT_TRUE(s.valid());
      // Takes the request off the socket before the close. Closing with unread data makes TCP send
      // a reset, and the transport could then lose an answer already sent.
      ASSERT_NE(s.readHead(), "");
      for (const auto& seg : c.segments) ASSERT_TRUE(s.sendAll(seg));
    }
    auto got = io_.wait(std::move(f));
    // Compares the optionals whole, so an unexpected error fails the case just as an absent or
    // different one does.
    EXPECT_EQ(got.error, c.error);
    if (c.error) continue;
    EXPECT_EQ(got.head.status, c.status);
    EXPECT_EQ(got.head.statusText, c.statusText);
    for (const auto& [name, value] : c.fields) {
      if (value.empty()) {
        EXPECT_FALSE(got.head.header.has(name)) << name;
      } else {
        EXPECT_EQ(got.head.header.get(name), value) << name;
      }
    }
    // Sizes first, then a plain true or false: comparing the strings directly would print texts of
    // some 50000 characters on a mismatch.
    EXPECT_EQ(got.body.size(), c.body.size());
    EXPECT_TRUE(got.body == c.body);
    EXPECT_EQ(got.bodyError, c.bodyError);
  }
}

TEST_F(TransportTest, AnOverlongResponseHeadFailsAndClosesTheConnection) {
  auto f = start("GET http://{H}/ HTTP/1.1\r\n\r\n");
  RawSocket s = origin_.accept();
  s.readHead();
  // The field value alone is as long as the whole head may be, and no blank line follows, so the
  // limit is passed while the transport is still looking for the end of the head.
  const std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(http::kMaxHeadBytes, 'a');
  s.sendAll(head);  // stops when the transport closes
  auto got = io_.wait(std::move(f));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, forward::kResponseHeadTooLarge);
  EXPECT_TRUE(s.sawEnd());
}

TEST_F(TransportTest, InformationalAnswersArePassedOverUpToTheBound) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string atBound;
  // Exactly as many interim answers as are allowed, then the real one, all in a single send. The
  // transport must therefore find one head after another in bytes it may already have read, and
  // count the bound as inclusive.
  for (int i = 0; i < forward::kMaxInterimAnswers; ++i) atBound += interim;
  atBound += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto f = start("GET http://{H}/ HTTP/1.1\r\n\r\n");
  RawSocket s = origin_.accept();
  s.readHead();
  s.sendAll(atBound);
  auto got = io_.wait(std::move(f));
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.head.status, 200);
  EXPECT_EQ(got.body, "ok");
}

TEST_F(TransportTest, AnOriginThatKeepsSendingInformationalAnswersFailsTheRequest) {
  auto f = start("GET http://{H}/ HTTP/1.1\r\n\r\n");
  RawSocket s = origin_.accept();
  s.readHead();
  // Sends until the transport closes the connection; bounded in case it never does.
  std::jthread origin([&s] {
    // Runs on its own thread, because the main one has to wait for the result. `sendAll` turns
    // false once the connection is closed, which ends the loop; at 25 bytes a time the limit
    // stands for 2.5 MB.
    for (int i = 0; i < 100000 && s.sendAll("HTTP/1.1 100 Continue\r\n\r\n"); ++i) {
    }
  });
  auto got = io_.wait(std::move(f));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, forward::kTooManyInterim);
  // Joined before the socket is used again, so that the two threads do not work on it at the same
  // time.
  origin.join();
  EXPECT_TRUE(s.sawEnd());
}

// ---- connection reuse ----

TEST_F(TransportTest, SequentialRequestsShareOneConnection) {
  auto f1 = start("GET http://{H}/1 HTTP/1.1\r\n\r\n");
  // The one `accept` of this test that should succeed. The second and third requests are read from
  // the same socket, so each of them shows the reuse by arriving here.
  RawSocket s = origin_.accept();
  EXPECT_NE(s.readHead().find("GET /1 "), std::string::npos);
  s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
  EXPECT_EQ(io_.wait(std::move(f1)).body, "one");

  auto f2 = start("GET http://{H}/2 HTTP/1.1\r\n\r\n");
  EXPECT_NE(s.readHead().find("GET /2 "), std::string::npos);
  s.sendAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
  EXPECT_EQ(io_.wait(std::move(f2)).body, "two");

  auto f3 = start("HEAD http://{H}/3 HTTP/1.1\r\n\r\n");
  EXPECT_NE(s.readHead().find("HEAD /3 "), std::string::npos);
  // The length describes what a GET would have returned, and no bytes follow. Taking it for a body
  // would leave the transport waiting for 7 bytes.
  s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n");
  EXPECT_EQ(io_.wait(std::move(f3)).head.status, 200);

  EXPECT_FALSE(origin_.accept(300ms).valid()) << "a second connection was opened";
}

TEST_F(TransportTest, ConnectionsThatCannotCarryAnotherRequestAreClosed) {
  struct Case {
    const char* name;
    const char* request;
    const char* response;
    // How much of the body the caller reads. With 4 out of 10 the rest of the old response would
    // stand before the next one, so the connection cannot be used again.
    std::size_t readLimit;
  } cases[] = {
      {"response asks to close", "GET http://{H}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", std::string::npos},
      {"HTTP/1.0 response", "GET http://{H}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", std::string::npos},
      {"request asks to close", "GET http://{H}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", std::string::npos},
      {"switching protocols delivered", "GET http://{H}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       std::string::npos},
      {"body closed before its end", "GET http://{H}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty pool, so that the `accept` below gets a connection of its own.
    transport_ = forward::makeHttpTransport();
    auto f = start(c.request, nullptr, c.readLimit);
    RawSocket s = origin_.accept();
    s.readHead();
    s.sendAll(c.response);
    auto got = io_.wait(std::move(f));
    EXPECT_FALSE(got.error);
    // This end of the socket is still open, so an end seen here comes from the transport's close.
    // The 101 case belongs in this table because the connection stops speaking HTTP after that
    // answer; it is delivered to the caller, while the 100 before it is passed over.
    EXPECT_TRUE(s.sawEnd(2s)) << "the transport kept the connection";
  }
}

// With the origin connection kept apart from the client's, a client's close flag stays with the
// client: the origin never sees it, and its connection serves the next request.
TEST_F(TransportTest, AClientsCloseFlagStaysWithTheClientWhenOriginsAreKeptAlive) {
  struct Case {
    const char* name;
    const char* request;
    bool keepOrigin;
    // Separate from `reused` because two things are checked: what the request says to the origin,
    // and what the transport does with the connection afterwards. An HTTP/1.0 client asks for a
    // close without any field, so its row has no Connection line to begin with.
    bool originSeesClose;
    bool reused;
  };
  const Case kCases[] = {
      {"by default the flag goes on", "GET http://{H}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       false, true, false},
      {"kept alive: HTTP/1.1 close", "GET http://{H}/ HTTP/1.1\r\nConnection: close\r\n\r\n", true,
       false, true},
      {"kept alive: HTTP/1.0", "GET http://{H}/ HTTP/1.0\r\n\r\n", true, false, true},
      {"kept alive: no close flag", "GET http://{H}/ HTTP/1.1\r\n\r\n", true, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    forward::TransportOptions options;
    options.originKeepAlive = c.keepOrigin;
    transport_ = forward::makeHttpTransport(upstream::processEnv(), options);
    auto f = start(c.request);
    RawSocket s = origin_.accept();
    const std::string head = s.readHead();
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.originSeesClose) << head;
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(io_.wait(std::move(f)).body, "ok");
    // For a kept connection this waits the full 300 ms without seeing an end, and only then is the
    // second request sent over it.
    EXPECT_EQ(s.sawEnd(300ms), !c.reused);
    if (!c.reused) continue;
    auto again = start("GET http://{H}/again HTTP/1.1\r\n\r\n");
    EXPECT_NE(s.readHead().find("GET /again "), std::string::npos);
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes");
    EXPECT_EQ(io_.wait(std::move(again)).body, "yes");
    EXPECT_FALSE(origin_.accept(100ms).valid()) << "a second connection was opened";
  }
}

TEST_F(TransportTest, AThirdIdleConnectionIsClosedWhenReturned) {
  std::vector<std::future<Fetched>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(start("GET http://{H}/ HTTP/1.1\r\n\r\n"));
  std::vector<RawSocket> socks;
  // All three requests are accepted before any is answered. A connection waiting for its answer
  // cannot take another request, so this forces three connections to be open at once.
  for (int i = 0; i < 3; ++i) {
    socks.push_back(origin_.accept());
    ASSERT_TRUE(socks.back().valid());
    socks.back().readHead();
  }
  for (auto& s : socks) s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (auto& f : pending) EXPECT_EQ(io_.wait(std::move(f)).body, "ok");
  int closed = 0;
  // Counts the closed ones without asking which: the three round trips finish on the I/O threads
  // in no fixed order, and the one returned last finds the places taken.
  for (auto& s : socks) closed += s.sawEnd(300ms) ? 1 : 0;
  EXPECT_EQ(closed, 1);
}

TEST_F(TransportTest, HttpAndHttpsToOneHostAndPortNeverShare) {
  RawSocket plain = exchangeLeavingIdle();

  auto f2 = start("GET https://{H}/ HTTP/1.1\r\n\r\n");
  RawSocket tls = origin_.accept();
  ASSERT_TRUE(tls.valid()) << "the https request reused the http connection";
  EXPECT_EQ(tls.readExact(1), "\x16");  // a TLS handshake record
  // Breaks off the handshake, so the request ends with an error at once and needs no certificate.
  tls.close();
  auto got = io_.wait(std::move(f2));
  ASSERT_TRUE(got.error);
  // `rfind` with position 0 tests for a prefix. The reason behind it is left open.
  EXPECT_EQ(got.error->rfind("tls: handshake with " + host() + " failed: ", 0), 0u) << *got.error;
}

TEST_F(TransportTest, AnIdleConnectionTheOriginClosesLeavesThePoolSilently) {
  RawSocket first = exchangeLeavingIdle();
  // Ends only the sending direction. This side can still read, and so can tell whether the
  // transport closes its own end in reply.
  first.shutdownWrite();
  EXPECT_TRUE(first.sawEnd()) << "the idle connection was not closed";

  // The helper expects a new connection to arrive, so it fails if the transport tries the ended
  // one again.
  RawSocket second = exchangeLeavingIdle();
  EXPECT_EQ(log_.text(), "");
}

TEST_F(TransportTest, BytesOnAnIdleConnectionAreLoggedAndCloseIt) {
  RawSocket s = exchangeLeavingIdle();
  // Five bytes in all: the hexadecimal escape stops at "m", which is no hexadecimal digit. The log
  // line quotes just the first of them.
  s.sendAll("\x01more");
  EXPECT_TRUE(s.sawEnd());
  // The entry is written on an I/O thread, so seeing the close does not prove that it is there
  // yet.
  ASSERT_TRUE(log_.waitFor("Unsolicited"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Unsolicited response received on idle HTTP "
                                                   "channel starting with \"\\x01\"; err=<nil>"});
}

TEST_F(TransportTest, BytesBeyondTheResponseAreUnsolicited) {
  auto f1 = start("GET http://{H}/ HTTP/1.1\r\n\r\n");
  RawSocket s = origin_.accept();
  s.readHead();
  // Two bytes of body, then a second answer that nobody asked for, in the same send. The first
  // request must still succeed with "ok"; the surplus begins with the "H" named in the log line.
  s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(io_.wait(std::move(f1)).body, "ok");
  EXPECT_TRUE(s.sawEnd());
  ASSERT_TRUE(log_.waitFor("Unsolicited"));
  EXPECT_EQ(log_.lines().at(0),
            "Unsolicited response received on idle HTTP channel starting with "
            "\"H\"; err=<nil>");
}

TEST_F(TransportTest, ARequestOnAReusedConnectionThatDiesIsNotRetried) {
  RawSocket s = exchangeLeavingIdle();

  auto f2 = start("GET http://{H}/again HTTP/1.1\r\n\r\n");
  EXPECT_NE(s.readHead().find("/again"), std::string::npos);
  // The origin has read the request and may have acted on it, so the transport reports the end of
  // the stream and does not send it a second time. That holds even for a GET without a body.
  s.close();
  auto got = io_.wait(std::move(f2));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, "EOF");
  EXPECT_FALSE(origin_.accept(300ms).valid()) << "the request was retried";
}

// ---- both sides of a connection at once ----

TEST_F(TransportTest, AnAnswerBeforeTheWholeBodyArrivesAtOnceAndStopsTheUpload) {
  // Nothing is sent to this gate during the test, so the body's wait can end only by being
  // cancelled.
  auto gate = std::make_shared<ScriptedBody::Gate>(io_.context(), 1);
  auto body = std::make_shared<ScriptedBody>(std::vector<std::string>{"12345"},
                                             ScriptedBody::After::Wait, gate);
  auto f = start("POST http://{H}/up HTTP/1.1\r\nContent-Length: 10\r\n\r\n", body);
  RawSocket s = origin_.accept();
  s.readHead();
  EXPECT_EQ(s.readExact(5), "12345");
  // Sent while 5 of the 10 announced bytes are still outstanding. The answer has to be read
  // alongside the upload; a transport that wrote the whole body first would wait on the gate
  // without end.
  s.sendAll("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\n\r\nbig!");
  auto got = io_.wait(std::move(f));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.head.status, 413);
  EXPECT_EQ(got.body, "big!");
  EXPECT_TRUE(body->cancelled) << "the writer still waited for the client's body";
  EXPECT_TRUE(s.sawEnd()) << "a connection with half a request on it was kept";
}

TEST_F(TransportTest, AClientBodyThatFailsFailsTheRoundTripAndTheConnection) {
  auto body =
      std::make_shared<ScriptedBody>(std::vector<std::string>{"12345"}, ScriptedBody::After::Fail);
  // The origin sends no answer here, so the error has to come from the writing side and must also
  // end the wait for a response. Closing the connection is what tells the origin that the other 5
  // bytes will not come.
  auto f = start("POST http://{H}/up HTTP/1.1\r\nContent-Length: 10\r\n\r\n", body);
  RawSocket s = origin_.accept();
  s.readHead();
  EXPECT_EQ(s.readExact(5), "12345");
  auto got = io_.wait(std::move(f));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, "client went away");
  EXPECT_TRUE(s.sawEnd());
}

// ---- many requests at once ----

TEST_F(TransportTest, ConcurrentRequestsAllSucceedOverFewConnections) {
  // 200 requests in rounds of 8. Even if a round found just two idle connections and dialed the
  // other six, that would make 8 + 24 * 6 = 152 connections, still below the 200 that the last
  // check compares with.
  constexpr int kClients = 8, kRounds = 25;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> servers;
  std::thread acceptor([&] {
    while (!stop) {
      // A short timeout, so that the loop looks at `stop` again even when no connection comes.
      RawSocket s = origin_.accept(50ms);
      if (!s.valid()) continue;
      ++accepted;
      // Each connection gets its own thread, which owns the socket. Its loop allows for all 200
      // requests, in case one connection carries them all, and ends earlier when the transport
      // closes. `servers` needs no lock: this thread alone changes it until it has been joined.
      servers.emplace_back([sock = std::move(s)]() mutable {
        for (int i = 0; i < kClients * kRounds; ++i) {
          if (sock.readHead().empty()) break;
          if (!sock.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")) break;
        }
      });
    }
  });
  int ok = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<Fetched>> batch;
    for (int i = 0; i < kClients; ++i) batch.push_back(start("GET http://{H}/ HTTP/1.1\r\n\r\n"));
    for (auto& f : batch) {
      auto got = io_.wait(std::move(f));
      ok += !got.error && got.body == "hello";
    }
  }
  transport_.reset();  // closes the idle connections, which ends the servers
  // The acceptor is joined before the servers, because it may still be adding to the vector that
  // the next loop walks through.
  stop = true;
  acceptor.join();
  for (auto& t : servers) t.join();
  EXPECT_EQ(ok, kClients * kRounds);
  EXPECT_LT(accepted, kClients * kRounds) << "no connection was reused";
}

}  // namespace
