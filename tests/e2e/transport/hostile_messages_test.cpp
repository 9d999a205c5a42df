// Requests and responses that read one way at the proxy and another way at a looser peer: a client
// socket to the proxy (served in process with the real transport) and a raw origin that keeps
// every byte it receives.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forward/http_transport.hpp"
#include "support/raw_client.hpp"
#include "support/recording_origin.hpp"
#include "support/served_engine.hpp"

namespace {

using namespace std::string_literals;
using testsupport::RawClient;
using testsupport::RecordingOrigin;
using testsupport::ServedEngine;

// Two fixtures run the same chain of raw client, in-process proxy and recording origin, and differ
// in which end misbehaves. Hostile sends odd requests and uses the origin's records to tell what
// got through. HostileOrigin loads one answer into Script, sends a plain GET and checks what the
// client is handed. Tables of named cases feed the loops, and SCOPED_TRACE names the case that
// failed. The script has to be set before the request goes out, because the origin reads it when
// it answers.
constexpr std::string_view kBare400 = "HTTP/1.1 400 Bad Request\r\n\r\n";

// What the origin answers next, set by the test before the client sends.
class Script {
 public:
  void set(std::string bytes) {
    // The lock lets the origin ask for its answer on a different thread from the one the test sets
    // it on.
    std::lock_guard lock(mu_);
    bytes_ = std::move(bytes);
  }
  RecordingOrigin::Answer operator()(const RecordingOrigin::Request&) {
    std::lock_guard lock(mu_);
    // Copied, not moved out, so the same answer stands for further requests until the next set().
    return RecordingOrigin::Answer{bytes_, true};
  }

 private:
  std::mutex mu_;
  std::string bytes_;
};

class Hostile : public ::testing::Test {
 protected:
  // The proxy runs inside the test process, so a write by either of them to a connection the peer
  // has closed would otherwise end the whole run by signal.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  std::string url(const std::string& path) const { return "http://" + origin_.hostPort() + path; }
  std::string host() const { return "Host: " + origin_.hostPort() + "\r\n"; }

  RecordingOrigin origin_;
  // Declared after the origin, so it is torn down first, while the origin still exists.
  ServedEngine proxy_{forward::makeHttpTransport()};
};

struct RefusedCase {
  const char* name;
  // The cases with a NUL need the s suffix on their literal: converted from a plain literal, the
  // string would end at the NUL and the case would send a truncated request.
  std::string request;  // "{url}" stands for the origin's URL of /r
};

// Heads that an origin trimming names, or reading framing its own way, would take for something
// else than the proxy does.
const RefusedCase kRefused[] = {
    {"tab before the colon of a length",
     "POST {url} HTTP/1.1\r\nContent-Length\t: 20\r\n\r\n01234567890123456789"},
    {"blank before the colon of a length",
     "POST {url} HTTP/1.1\r\nContent-Length : 20\r\n\r\n01234567890123456789"},
    {"vertical tab before the colon of a coding",
     "POST {url} HTTP/1.1\r\nTransfer-Encoding\x0b: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    {"NUL inside a name", "GET {url} HTTP/1.1\r\nX\0nul: v\r\n\r\n"s},
    {"NUL inside a value", "GET {url} HTTP/1.1\r\nY: a\0b\r\n\r\n"s},
    {"empty name", "GET {url} HTTP/1.1\r\n: empty-name\r\n\r\n"},
    {"blank inside a name", "GET {url} HTTP/1.1\r\nX Forwarded: v\r\n\r\n"},
    {"CR inside a value", "GET {url} HTTP/1.1\r\nY: a\rContent-Length: 5\r\n\r\n"},
    {"escape byte inside a value", "GET {url} HTTP/1.1\r\nY: \x1b[2J\r\n\r\n"},
    {"CR inside the method", "GE\rT {url} HTTP/1.1\r\n\r\n"},
    {"CR inside the target", "GET {url}?q=1\rX-Injected:%20yes HTTP/1.1\r\n\r\n"},
    {"tab inside the target", "GET {url}\tx HTTP/1.1\r\n\r\n"},
    {"lengths that disagree",
     "POST {url} HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
    {"HEAD with a length", "HEAD {url} HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
    {"HEAD chunked", "HEAD {url} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
};

std::string withUrl(std::string s, const std::string& url) {
  const auto at = s.find("{url}");
  if (at != std::string::npos) s.replace(at, 5, url);
  return s;
}

TEST_F(Hostile, HeadsAnOriginCouldReadOtherwiseGetTheRawLineAndNeverReachIt) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy_.port(), 5);
    ASSERT_TRUE(client.send(withUrl(c.request, url("/r"))));
    bool ended = false;
    // Compares everything received up to the end of the connection, so an added field, a body or a
    // second reply to the leftover bytes would fail here.
    EXPECT_EQ(client.recvToEnd(&ended), kBare400);
    EXPECT_TRUE(ended);
  }
  // The origin is reachable: a sound request after them is the first thing it gets.
  RawClient client(proxy_.port(), 5);
  ASSERT_TRUE(client.send("GET " + url("/sound") + " HTTP/1.1\r\n\r\n"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "GET /sound 0");
  // Counted since the fixture was built: one connection means that no refused head even caused a
  // dial to the origin.
  EXPECT_EQ(origin_.connections(), 1u);
  EXPECT_TRUE(origin_.faults().empty());
  EXPECT_TRUE(origin_.cutOff().empty());
  ASSERT_EQ(origin_.requests().size(), 1u);
}

TEST_F(Hostile, HeadWithoutABodyStillGoesThrough) {
  RawClient client(proxy_.port(), 5);
  // The counterpart of the refused "HEAD with a length": a stated length of 0 announces no body,
  // so it must not be rejected.
  ASSERT_TRUE(client.send("HEAD " + url("/h") + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  auto reply = client.readReply(true);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(origin_.requests()[0].method, "HEAD");
}

TEST_F(Hostile, ARequestFramedBothWaysIsTheLastOnItsConnection) {
  RawClient client(proxy_.port(), 5);
  // Both requests go out in one send. Read by its length of 3, the first body would be "5\r\n" and
  // "hello" would start the next request; read as chunked, it is "hello" and the GET follows it.
  ASSERT_TRUE(client.send("POST " + url("/a") + " HTTP/1.1\r\n" + host() +
                          "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n" +
                          "GET " + url("/b") + " HTTP/1.1\r\n" + host() + "\r\n"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "POST /a 5");
  EXPECT_EQ(reply.field("Connection"), "close");
  EXPECT_TRUE(client.atEnd()) << "the bytes behind the body were read as a request";
  const auto got = origin_.requests();
  // The GET for /b was well formed, yet it must not be forwarded: after a head with two framings,
  // nothing behind the body can be relied on as a request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_TRUE(origin_.faults().empty());
}

class HostileOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  // std::ref makes the origin call this fixture's script_; a plain argument would be copied, and
  // later set() calls would not reach it.
  HostileOrigin() : origin_(std::ref(script_)) {}

  // One request through the proxy, answered by `answer`. The origin closes after each answer,
  // so the request asks the proxy not to keep the connection for the next one.
  testsupport::RawReply fetch(const std::string& answer) {
    script_.set(answer);
    RawClient client(proxy_.port(), 5);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a reply.
    EXPECT_TRUE(client.send("GET http://" + origin_.hostPort() +
                            "/x HTTP/1.1\r\nConnection: close\r\n\r\n"));
    return client.readReply();
  }

  // Has to stay ahead of origin_, which holds a reference to it: members are built in this order
  // and destroyed in reverse.
  Script script_;
  RecordingOrigin origin_;
  ServedEngine proxy_{forward::makeHttpTransport()};
};

TEST_F(HostileOrigin, LengthsThatDisagreeFailTheRoundTrip) {
  // The 15 bytes of body satisfy the first length and fall short of the second, so picking either
  // one would give the client a different message.
  auto reply =
      fetch("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 30\r\n\r\nhello0123456789");
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(reply.body, "conflicting Content-Length \"5\" and \"30\"\n");
}

struct InterimCase {
  const char* name;
  std::string answer;
};

// In the last case, honouring the length of 9 would swallow "HTTP/1.1 " from the final answer and
// leave "200 OK" where a status line should begin.
const InterimCase kInterim[] = {
    {"103 Early Hints",
     "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
    {"two 103",
     "HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
    {"102 Processing",
     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
    {"100 then 103",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
    {"199 with a length it has no body for",
     "HTTP/1.1 199 Odd\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
     "5\r\n\r\nfinal"},
};

TEST_F(HostileOrigin, InterimAnswersArePassedOverForTheFinalOne) {
  for (const auto& c : kInterim) {
    SCOPED_TRACE(c.name);
    auto reply = fetch(c.answer);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "final");
    // Link occurs only in interim heads, so finding it here would mean their fields had leaked
    // into the final one.
    EXPECT_FALSE(reply.has("Link"));
  }
}

TEST_F(HostileOrigin, SwitchingProtocolsIsNotPassedOver) {
  auto reply = fetch(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
  // 101 is in the 1xx range but is itself the final answer to its request, so the 200 behind it
  // must not take its place.
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 101 Switching Protocols");
}

struct OriginFieldCase {
  const char* name;
  std::string fieldLine;
  std::string status;  // status line the client gets
  std::string seen;    // the field as the client sees it ("" when the round trip fails)
};

// A bad byte in a value becomes a space and the answer goes on; a bad name fails the whole round
// trip.
const OriginFieldCase kOriginFields[] = {
    {"NUL inside a value", "X-A: a\0b"s, "HTTP/1.1 200 OK", "X-A: a b"},
    {"CR inside a value", "X-A: a\rSet-Cookie: evil", "HTTP/1.1 200 OK", "X-A: a Set-Cookie: evil"},
    {"NUL inside a name", "X\0A: v"s, "HTTP/1.1 500 Internal Server Error", ""},
    {"CR inside a name", "X\rSet-Cookie: evil", "HTTP/1.1 500 Internal Server Error", ""},
    {"tab before the colon", "Content-Length\t: 99", "HTTP/1.1 500 Internal Server Error", ""},
    {"empty name", ": v", "HTTP/1.1 500 Internal Server Error", ""},
};

TEST_F(HostileOrigin, FieldsReachClientsWithoutNulCrOrLf) {
  for (const auto& c : kOriginFields) {
    SCOPED_TRACE(c.name);
    auto reply = fetch("HTTP/1.1 200 OK\r\n" + c.fieldLine + "\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, c.status);
    // Keeps the CRLF of the last field line but not the blank line, so each line counted below has
    // exactly one line end.
    const std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find('\0'), std::string::npos);
    std::size_t crlf = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\r' || head[i] == '\n') ++crlf;
    }
    // One CRLF for the status line and one per field: with two fields that is 2 * (2 + 1) = 6, and
    // a stray CR would make it 7.
    EXPECT_EQ(crlf, 2 * (reply.fields.size() + 1)) << "a CR or LF outside the line ends";
    if (!c.seen.empty()) {
      // The CRLF on both sides pins a whole line, so "Set-Cookie: evil" must still be part of the
      // X-A value and not a field of its own.
      EXPECT_NE(head.find("\r\n" + c.seen + "\r\n"), std::string::npos) << head;
      EXPECT_EQ(reply.body, "ok");
    } else {
      EXPECT_NE(reply.body.find("invalid header field name"), std::string::npos) << reply.body;
    }
  }
}

}  // namespace
