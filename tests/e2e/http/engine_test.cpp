// The engine behind the client side: the non-proxy answer, session numbers, what reaches the
// transport, the error reply, the body copy and the activity lines.

#include "proxy/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/proxy_harness.hpp"
#include "support/raw_client.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::ProxyHarness;
using testsupport::reply;
using testsupport::RawClient;
using Lines = std::vector<std::string>;

constexpr std::string_view kNonProxyBody =
    "This is a proxy server, does not response to non-proxy requests\n";

TEST(Engine, NonProxyRequestGetsTheFixedAnswerAndKeepsTheConnection) {
  ProxyHarness proxy;
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.names(), (Lines{"Content-Type", "Date", "Content-Length"}));
  EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.field("Content-Length"), "64");
  EXPECT_EQ(r.body, kNonProxyBody);
  EXPECT_EQ(proxy.log().lines(),
            (Lines{"[001] WARN: non-proxy request received, returning an error"}));
  // The same connection answers the next request.
  ASSERT_TRUE(c.send("GET * HTTP/1.1\r\n\r\n"));
  auto again = c.readReply();
  ASSERT_TRUE(again.complete);
  EXPECT_EQ(again.body, kNonProxyBody);
  EXPECT_TRUE(proxy.origin().requests().empty());
}

// A dial function that never connects.
asio::awaitable<util::Result<net::tcp::socket>> refuseDial(std::string, std::string addr) {
  co_return util::Error{"dial tcp " + addr + ": connect: connection refused"};
}

// The session number printed at the start of an activity line.
std::string number(const std::string& line) { return line.substr(1, 3); }

TEST(Engine, SessionNumbersWrapInPrintOnly) {
  ProxyHarness proxy;
  RawClient c(proxy.port());
  std::string burst;
  for (int i = 0; i < 257; ++i) burst += "GET /n HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(c.send(burst));
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(c.readReply().complete) << i;
  auto lines = proxy.log().lines();
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(number(lines[0]), "001");
  EXPECT_EQ(number(lines[254]), "255");
  EXPECT_EQ(number(lines[255]), "000");
  EXPECT_EQ(number(lines[256]), "001");
  EXPECT_EQ(proxy.engine().log().nextSession(), 258);
}

TEST(Engine, TunnelsAndPlainRequestsShareTheCounter) {
  ProxyHarness proxy(true, refuseDial);
  proxy.origin().fallback = reply(204, "204 No Content", {}, {});
  {
    RawClient c(proxy.port());
    ASSERT_TRUE(c.send("CONNECT nowhere.test:443 HTTP/1.1\r\n\r\n"));
    bool ended = false;
    EXPECT_EQ(c.recvToEnd(&ended), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  }
  RawClient c(proxy.port());
  // A lower-case method is no tunnel request: it is forwarded like any other.
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\n\r\nconnect http://o.test/ HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(c.readReply().complete);
  ASSERT_TRUE(c.readReply().complete);
  EXPECT_EQ(proxy.log().lines(),
            (Lines{"[001] INFO: Running 0 CONNECT handlers", "[002] INFO: Got request /x  GET /x",
                   "[002] WARN: non-proxy request received, returning an error",
                   "[003] INFO: Got request / o.test connect http://o.test/",
                   "[003] INFO: Sending request connect http://o.test/",
                   "[003] INFO: Received response 204 No Content",
                   "[003] INFO: Copying response to client 204 No Content [204]",
                   "[003] INFO: Copied 0 bytes to client error=<nil>"}));
  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "connect");
}

TEST(Engine, FieldsReachTheTransportCanonicalAndWithoutHopFields) {
  ProxyHarness proxy;
  proxy.origin().fallback = reply(200, "200 OK", {{"Content-Length", "0"}}, {});
  RawClient c(proxy.port());
  ASSERT_TRUE(
      c.send("GET http://o.test/p HTTP/1.1\r\n"
             "x-custom-header: one\r\n"
             "Pragma: no-cache\r\n"
             "Accept-Encoding: br\r\n"
             "Proxy-Connection: keep-alive\r\n"
             "Connection: keep-alive, Upgrade\r\n"
             "Proxy-Authorization: Basic dTpw\r\n"
             "Keep-Alive: 300\r\n"
             "Upgrade: websocket\r\n"
             "X-Custom-Header: three\r\n"
             "Host: ignored.test\r\n\r\n"));
  ASSERT_TRUE(c.readReply().complete);
  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].fields, (testsupport::FakeReply::Fields{{"X-Custom-Header", "one"},
                                                            {"Pragma", "no-cache"},
                                                            {"Keep-Alive", "300"},
                                                            {"Upgrade", "websocket"},
                                                            {"X-Custom-Header", "three"},
                                                            {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(seen[0].host, "o.test");
  EXPECT_EQ(seen[0].target, "");  // the transport forms its own from the URL
  EXPECT_FALSE(seen[0].close);
}

TEST(Engine, ControlBytesFromTheClientCannotStartALogLine) {
  ProxyHarness proxy(true);
  proxy.origin().fallback = reply(200, "200 Okay", {}, {"hello"});
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET http://o.test:8080/a%0d%0a[002]%20WARN:%20forged%1b%7f HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(c.readReply().complete);
  auto lines = proxy.log().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "[001] INFO: Got request /a%0D%0A[002] WARN: forged%1B%7F o.test:8080 GET "
            "http://o.test:8080/a%0D%0A%5B002%5D%20WARN:%20forged%1B%7F");
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("[001] ", 0), 0u) << "a line not of the one request: " << line;
  }
}

TEST(Engine, UserInformationIsNeverLogged) {
  ProxyHarness proxy(true);
  proxy.origin().fallback = reply(200, "200 Okay", {}, {"hello"});
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET http://user:secret@o.test:8080/a%20b?q=1 HTTP/1.1\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(proxy.log().lines(),
            (Lines{"[001] INFO: Got request /a b o.test:8080 GET http://o.test:8080/a%20b?q=1",
                   "[001] INFO: Sending request GET http://o.test:8080/a%20b?q=1",
                   "[001] INFO: Received response 200 Okay",
                   "[001] INFO: Copying response to client 200 Okay [200]",
                   "[001] INFO: Copied 5 bytes to client error=<nil>"}));
  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "o.test:8080");
}

TEST(Engine, QuietWhenVerboseIsOff) {
  ProxyHarness proxy;
  proxy.origin().fallback = reply(200, "200 OK", {}, {"hello"});
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.readReply().body, "hello");
  EXPECT_EQ(proxy.log().text(), "");
}

TEST(Engine, TransportErrorBecomesThe500Body) {
  ProxyHarness proxy(true);
  FakeReply failed;
  failed.error = "dial tcp 127.0.0.1:9: connect: connection refused";
  proxy.origin().push(failed);
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET http://o.test:9/ HTTP/1.1\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, failed.error + "\n");
  auto lines = proxy.log().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[001] INFO: error read response o.test:9 " + failed.error + ":");
}

struct CutCase {
  const char* name;
  testsupport::FakeReply::Fields fields;
  bool chunked;  // the answer goes out chunked, without its last chunk
};

const CutCase kCutCases[] = {
    {"chunked answer gets no last chunk", {}, true},
    {"length-framed answer stays short of its length", {{"Content-Length", "10000"}}, false},
};

TEST(Engine, OriginBodyFailingHalfwayNeverEndsLikeAWholeAnswer) {
  for (const auto& c : kCutCases) {
    SCOPED_TRACE(c.name);
    ProxyHarness proxy(true);
    FakeReply r = reply(200, "200 OK", c.fields,
                        {std::string(3000, 'a'), std::string(3000, 'b'), std::string(3000, 'c')});
    r.bodyError = "unexpected EOF";
    proxy.origin().push(r);
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
    auto got = client.readReply();
    EXPECT_FALSE(got.complete) << "a failed body ended like a whole one";
    if (c.chunked) {
      EXPECT_EQ(got.field("Transfer-Encoding"), "chunked");
      EXPECT_EQ(got.body.size(), 9000u);  // every byte that came, and then no last chunk
      EXPECT_TRUE(client.atEnd()) << "the connection was kept after a failed body";
    } else {
      EXPECT_EQ(got.field("Content-Length"), "10000");
      bool ended = false;
      EXPECT_EQ(client.recvToEnd(&ended).size(), 9000u);
      EXPECT_TRUE(ended) << "the connection was kept after a failed body";
    }
    EXPECT_EQ(proxy.log().lines().back(),
              "[001] INFO: Copied 9000 bytes to client error=unexpected EOF");
    EXPECT_EQ(proxy.origin().bodiesClosed, 1);
  }
}

TEST(Engine, BodyCloseFailureIsAWarning) {
  ProxyHarness proxy;
  FakeReply r = reply(200, "200 OK", {}, {"abc"});
  r.closeError = "close failed";
  proxy.origin().push(r);
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.readReply().body, "abc");
  EXPECT_EQ(proxy.log().lines(), (Lines{"[001] WARN: Can't close response body close failed"}));
}

TEST(Engine, HeadAnswerKeepsTheOriginLengthAndTheConnection) {
  ProxyHarness proxy(true);
  proxy.origin().push(reply(200, "200 OK", {{"Content-Length", "1234"}}, {}));
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("HEAD http://o.test/big HTTP/1.1\r\n\r\n"));
  auto r = c.readReply(true);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.field("Content-Length"), "1234");
  EXPECT_EQ(proxy.log().lines().back(), "[001] INFO: Copied 0 bytes to client error=<nil>");
  // No body bytes follow: the next answer starts right after the head.
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.readReply().statusLine, "HTTP/1.1 500 Internal Server Error");
}

}  // namespace
