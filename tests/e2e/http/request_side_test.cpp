// What a client sees of the server side before and around the engine: heads that cannot be read,
// the head budget, the end of the stream, OPTIONS *, Expect, pipelining, old clients and the
// per-connection failure guard. Raw sockets for the exact bytes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "http/head.hpp"
#include "support/proxy_harness.hpp"
#include "support/raw_client.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::ProxyHarness;
using testsupport::RawClient;
using Lines = std::vector<std::string>;

// These lines have no fields at all, not even a Date or a length, so the tests compare them byte
// for byte instead of parsing them as a reply.
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kTooLarge = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A reply with a stated length and the body in one piece; the other members keep their defaults,
// which the tests see as a 200.
FakeReply okReply(std::string body) {
  FakeReply r;
  // The length has to be taken before the next line moves the body away.
  r.fields = {{"Content-Length", std::to_string(body.size())}};
  r.pieces = {std::move(body)};
  return r;
}

struct RawCase {
  const char* name;
  std::string sent;
  bool endStream;  // the client ends its stream after sending
  std::string answer;
};

// The first six heads are complete, so they are refused for their content while the client's
// stream is still open. The last two differ only in whether any byte of a head had arrived: a
// partial head gets the 400 line, no byte at all gets silence.
const RawCase kRawCases[] = {
    {"request line without version", "GET /x\r\n\r\n", false, std::string(kBadRequest)},
    {"version that is no version", "GET http://o.test/ HTTP/1.x\r\n\r\n", false,
     std::string(kBadRequest)},
    {"field line without colon", "GET http://o.test/ HTTP/1.1\r\nNo colon here\r\n\r\n", false,
     std::string(kBadRequest)},
    {"length that is no number", "POST http://o.test/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
     false, std::string(kBadRequest)},
    {"unknown transfer coding", "POST http://o.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     false, std::string(kBadRequest)},
    {"escape that is no escape", "GET http://o.test/%zz HTTP/1.1\r\n\r\n", false,
     std::string(kBadRequest)},
    {"stream ends inside a head", "GET http://o.test/ HTTP/1.1\r\nHost: o.test\r\n", true,
     std::string(kBadRequest)},
    {"stream ends before any request", "", true, ""},
};

// The proxy is shared, but each case needs a new connection because the refusal ends it.
TEST(RequestSide, UnreadableHeadsGetTheRawLineAndTheClose) {
  ProxyHarness proxy;
  for (const auto& c : kRawCases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(c.sent));
    if (c.endStream) client.shutdownSend();
    // The end is checked apart from the bytes, since the right answer on a connection left open
    // would be a failure too.
    bool ended = false;
    EXPECT_EQ(client.recvToEnd(&ended), c.answer);
    EXPECT_TRUE(ended);
  }
  // These heads are turned away before the engine: the origin saw no request and nothing was
  // logged, over all cases together.
  EXPECT_TRUE(proxy.origin().requests().empty());
  EXPECT_EQ(proxy.log().text(), "");
}

TEST(RequestSide, EndOfStreamAfterAnAnswerClosesSilently) {
  ProxyHarness proxy;
  RawClient client(proxy.port());
  // With HTTP/1.1 and no Connection field the server waits for another request, so it is the
  // client's end of stream that closes the connection here.
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.readReply().complete);
  client.shutdownSend();
  EXPECT_TRUE(client.atEnd());
}

// A request whose head, empty line included, is exactly `size` bytes.
std::string headOfSize(std::size_t size) {
  // The fixed parts take 25 and 4 bytes, so a size of 100 gets 71 filler bytes. The size must be
  // at least 29, because the subtraction below is unsigned.
  const std::string start = "GET /x HTTP/1.1\r\nX-Long: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(RequestSide, HeadBudgetIsExactAndItsExcessGetsThe413Line) {
  ProxyHarness proxy;
  {
    SCOPED_TRACE("a head that fills the budget");
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(headOfSize(http::kMaxHeadBytes)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    // The 500 is the engine's answer to a path without a host, which proves that the head was read
    // in full and passed on.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
  }
  {
    SCOPED_TRACE("one byte more");
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(headOfSize(http::kMaxHeadBytes + 1)));
    // The line, then the end of the server's sending side while the connection is still open
    // for the client to read it.
    EXPECT_EQ(client.recvExactly(kTooLarge.size() + 1), kTooLarge);
    // The read above asks for one byte more than the line holds, so it would also catch anything
    // sent after the line.
    EXPECT_TRUE(client.atEnd());
  }
}

TEST(RequestSide, OptionsStarIsAnsweredHereWithoutASession) {
  ProxyHarness proxy(true);
  RawClient client(proxy.port());
  ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: p\r\n\r\n"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  // The same order as in forwarded answers: the length set by the answer itself, then the added
  // Date and Content-Type.
  EXPECT_EQ(reply.names(), (Lines{"Content-Length", "Date", "Content-Type"}));
  EXPECT_EQ(reply.field("Content-Length"), "0");
  EXPECT_EQ(reply.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(proxy.log().text(), "");

  // A small body is dropped and the connection stays; a larger one ends it.
  ASSERT_TRUE(
      client.send("OPTIONS * HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b')));
  reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  // At exactly 4096 bytes the body is read and thrown away, so the next head is found right behind
  // it. The case below, one byte longer, is past what the server will drop, and it must announce
  // the close.
  EXPECT_FALSE(reply.has("Connection"));
  ASSERT_TRUE(
      client.send("OPTIONS * HTTP/1.1\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b')));
  reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.field("Connection"), "close");
  EXPECT_TRUE(client.atEnd());

  // The first request that reaches the engine still gets session 1.
  RawClient next(proxy.port());
  // The oversized body ended the first connection, so this request needs a new one.
  ASSERT_TRUE(next.send("GET /x HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(next.readReply().complete);
  // Had the three OPTIONS requests above taken session numbers, this line would begin with [004].
  EXPECT_EQ(proxy.log().lines().at(0).substr(0, 6), "[001] ");
}

// Unlike RawCase, the answer is a normal reply with fields, so only its status line is listed and
// the test checks the rest.
struct ExpectCase {
  const char* name;
  std::string head;
  std::string status;
};

// The GET case spells the value 100-Continue and still gets the 400, not the 417 of an unknown
// expectation, so the match ignores case. Both 400 cases ask to continue with a body that does not
// exist.
const ExpectCase kRefusedExpectations[] = {
    {"continue with an empty body",
     "POST http://o.test/ HTTP/1.1\r\nExpect: 100-continue\r\n"
     "Content-Length: 0\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"continue on a GET", "GET http://o.test/ HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"another expectation",
     "POST http://o.test/ HTTP/1.1\r\nExpect: 200-ok\r\n"
     "Content-Length: 3\r\n\r\nabc",
     "HTTP/1.1 417 Expectation Failed"},
};

TEST(RequestSide, ExpectationsThatCannotBeMetEndTheConnection) {
  ProxyHarness proxy;
  for (const auto& c : kRefusedExpectations) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(c.head));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, c.status);
    // The close is announced as well as carried out, whether or not the client already sent a
    // body, as the last case does.
    EXPECT_EQ(reply.field("Connection"), "close");
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(client.atEnd());
  }
  EXPECT_TRUE(proxy.origin().requests().empty());
}

TEST(RequestSide, ContinueGoesOutWhenTheBodyIsFirstRead) {
  ProxyHarness proxy;
  proxy.origin().push(okReply("done"));
  RawClient client(proxy.port());
  ASSERT_TRUE(
      client.send("PUT http://o.test/up HTTP/1.1\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\n"));
  // The client waits for the interim line before it sends its body.
  ASSERT_EQ(client.recvExactly(kContinue.size()), kContinue);
  ASSERT_TRUE(client.send("hello"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "done");
  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "hello");
  // The proxy has answered the expectation itself, so the field must not travel on to the origin.
  for (const auto& f : seen[0].fields) EXPECT_NE(f.first, "Expect");
}

TEST(RequestSide, NoContinueWhenTheBodyIsNeverRead) {
  ProxyHarness proxy;
  // This makes the fake origin answer without touching the request body, and so nothing triggers
  // the interim line.
  proxy.origin().readBody = false;
  proxy.origin().push(okReply("refused"));
  RawClient client(proxy.port());
  ASSERT_TRUE(
      client.send("PUT http://o.test/up HTTP/1.1\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\n"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");  // the final answer comes first
  EXPECT_EQ(reply.body, "refused");
  // The client may still send the body or the next request: the connection ends here.
  EXPECT_EQ(reply.field("Connection"), "close");
  EXPECT_TRUE(client.atEnd());
}

// The interim line does not exist for HTTP/1.0, so the client sends its body along with the head.
// A 100 line sent anyway would be read as the status line below.
TEST(RequestSide, OldClientWithExpectGetsNoInterimLine) {
  ProxyHarness proxy;
  proxy.origin().push(okReply("done"));
  RawClient client(proxy.port());
  ASSERT_TRUE(
      client.send("PUT http://o.test/up HTTP/1.0\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\nhello"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
  ASSERT_EQ(proxy.origin().requests().size(), 1u);
  EXPECT_EQ(proxy.origin().requests()[0].body, "hello");
}

// Both requests go out in one send, so the second may already be buffered while the first is
// served; its bytes must neither be lost nor taken for a body of the first.
TEST(RequestSide, PipelinedRequestsAreAnsweredInOrder) {
  ProxyHarness proxy;
  proxy.origin().push(okReply("first"));
  proxy.origin().push(okReply("second"));
  RawClient client(proxy.port());
  ASSERT_TRUE(
      client.send("GET http://o.test/1 HTTP/1.1\r\n\r\n"
                  "POST http://o.test/2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(client.readReply().body, "first");
  EXPECT_EQ(client.readReply().body, "second");
  // The origin's view is checked too: the replies are handed out in queue order, so swapped
  // requests would still give the client first and then second.
  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url.path, "/1");
  EXPECT_EQ(seen[1].url.path, "/2");
  EXPECT_EQ(seen[1].body, "body");
}

TEST(RequestSide, OldClientGetsOneForwardedResponsePerConnection) {
  ProxyHarness proxy;
  // The fallback answers requests for which nothing was pushed.
  proxy.origin().fallback = okReply("x");
  {
    SCOPED_TRACE("forwarded");
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://o.test/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
    // The client asked for keep-alive and the reply has a length, yet a forwarded answer neither
    // confirms the wish nor keeps the connection.
    EXPECT_FALSE(reply.has("Connection"));
    EXPECT_TRUE(client.atEnd());
  }
  {
    SCOPED_TRACE("answered by the engine itself");
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    // For an HTTP/1.0 client staying open is the exception, so it has to be confirmed in the
    // reply. The second request leaves the wish out, and the connection ends after its answer.
    EXPECT_EQ(reply.field("Connection"), "keep-alive");
    ASSERT_TRUE(client.send("GET /y HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(client.readReply().complete);
    EXPECT_TRUE(client.atEnd());
  }
}

TEST(RequestSide, FailureInsideTheHandlerClosesThatConnectionOnly) {
  ProxyHarness proxy;
  FakeReply failing;
  failing.fail = true;
  proxy.origin().push(failing);
  proxy.origin().fallback = okReply("fine");

  // This connection is opened before the failure and used again after it. Its first request is
  // answered by the engine itself and so does not use up the failing reply, which must go to the
  // other client.
  RawClient bystander(proxy.port());
  ASSERT_TRUE(bystander.send("GET /x HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(bystander.readReply().complete);

  RawClient client(proxy.port());
  ASSERT_TRUE(client.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
  // Nothing is sent at all, not even an error status; the connection just ends.
  bool ended = false;
  EXPECT_EQ(client.recvToEnd(&ended), "");
  EXPECT_TRUE(ended);
  // The client's own address is what the server sees as its peer, so its port picks out the log
  // line of this connection. The port is in network byte order and needs ntohs before it is
  // printed.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_NE(proxy.log().text().find("http: panic serving 127.0.0.1:" +
                                    std::to_string(ntohs(local.sin_port)) + ": scripted failure\n"),
            std::string::npos)
      << proxy.log().text();

  // The failing reply is spent, so this request gets the fallback, over the connection that was
  // open all along.
  ASSERT_TRUE(bystander.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(bystander.readReply().body, "fine");
}

}  // namespace
