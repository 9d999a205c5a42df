// Forwarding end to end: curl or a raw client through the proxy engine (served in process with the
// real HTTP transport) to nginx or to a raw fake origin.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "net/listener.hpp"
#include "proxy/engine.hpp"
#include "support/curl.hpp"
#include "support/gzip_data.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_fixture.hpp"
#include "support/raw_socket.hpp"
#include "support/served_engine.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Nginx;
using testsupport::RawListener;
using testsupport::RawSocket;
using testsupport::ServedEngine;
using testsupport::TestCa;

// 10485760 bytes; the download test checks for that number as literal text.
constexpr std::size_t kProxiedBigSize = 10 * 1024 * 1024;

using testsupport::randomBytes;
using testsupport::sha256;

// A client's whole exchange on one connection that asks to close afterwards.
std::string exchange(unsigned short proxyPort, const std::string& request) {
  RawSocket c = RawSocket::connect(proxyPort);
  c.sendAll(request);
  // Returns when the proxy closes the connection. A request without "Connection: close" could
  // leave this waiting for up to 10 seconds.
  return c.readToEnd(10s);
}

// The body of a complete response, after its empty line.
std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  // Skips the four bytes of the empty line; a response without one gives an empty body. The bytes
  // are returned as they came, so chunked framing would still be in them.
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// Indexes into the server list passed to Nginx below, used by nginxUrl() to find a port; keep the
// two in the same order.
enum ProxiedServer { kProxiedPlain, kProxiedWrongName };

class ThroughTheProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The proxy runs inside this process, so a write to a connection that the peer has closed
    // would otherwise end the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (!Nginx::installed()) return;
    ca_ = new TestCa();
    // Signed by the trusted CA, so the name is the only thing wrong with it.
    const auto wrong = ca_->issue("wrong", {"DNS:other.example"});
    nginx_ = new Nginx({
        {"plain", false, "", "",
         "    gzip on;\n    gzip_types text/plain;\n    gzip_min_length 1;\n"},
        {"wrongname", true, wrong.certFile, wrong.keyFile, ""},
    });
    page_ = testsupport::sampleText(300000);
    big_ = randomBytes(kProxiedBigSize);
    nginx_->put("page.txt", page_);
    nginx_->put("big.bin", big_);
    // One directory serves the whole suite, which is why the tests use different file names such
    // as h1 and h2.
    files_ = new testsupport::TempDir();
    ::setenv("SSL_CERT_FILE", ca_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete ca_;
    delete files_;
    nginx_ = nullptr;
    ca_ = nullptr;
    files_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    if (nginx_ == nullptr) GTEST_SKIP() << "nginx is not installed";
    // The transport, and with it the pool of origin connections, is new for each test, so reuse
    // seen in a test was caused by that test.
    proxy_ = std::make_unique<ServedEngine>(forward::makeHttpTransport());
  }
  void TearDown() override { proxy_.reset(); }

  static std::string nginxUrl(ProxiedServer s, const char* scheme, const std::string& path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(nginx_->port(s)) + path;
  }
  std::string file(const std::string& name) const { return files_->path() + "/" + name; }

  static TestCa* ca_;
  static Nginx* nginx_;
  static testsupport::TempDir* files_;
  static std::string page_, big_;
  // Declared before `proxy_`, so it is built first and destroyed last and can catch what the proxy
  // logs during its whole life.
  testsupport::LogCapture log_;
  std::unique_ptr<ServedEngine> proxy_;
};

TestCa* ThroughTheProxy::ca_ = nullptr;
Nginx* ThroughTheProxy::nginx_ = nullptr;
testsupport::TempDir* ThroughTheProxy::files_ = nullptr;
std::string ThroughTheProxy::page_, ThroughTheProxy::big_;

TEST_F(ThroughTheProxy, CurlGetsAGzipPageDecodedAndTheOriginSawOnlyGzipAsked) {
  const auto before = nginx_->accessEntries("plain").size();
  // With --compressed curl sends an Accept-Encoding of its own, which is what the last check
  // needs: the origin must see the transport's plain "gzip" in its place.
  auto run = testsupport::curlThrough(proxy_->port(), "--compressed -D " + file("h1") + " -o " +
                                                          file("b1") + " " +
                                                          nginxUrl(kProxiedPlain, "http", "/page.txt"));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string headers = files_->read("h1");
  EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
  // The origin's length would describe the compressed bytes, not the decoded ones that curl
  // receives.
  EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
  EXPECT_TRUE(files_->read("b1") == page_);
  auto line = nginx_->accessEntries("plain", before + 1).back();
  EXPECT_EQ(line[7], "\"gzip\"") << "the client's own Accept-Encoding reached the origin";
}

TEST_F(ThroughTheProxy, CurlDownloadsTenMebibytesIntact) {
  auto run =
      testsupport::curlThrough(proxy_->port(), "-D " + file("h2") + " -o " + file("b2") + " " +
                                                   nginxUrl(kProxiedPlain, "http", "/big.bin"));
  ASSERT_EQ(run.status, 0) << run.output;
  // No decoding takes place here, so the origin's length reaches the client unchanged.
  EXPECT_NE(files_->read("h2").find("Content-Length: 10485760\r\n"), std::string::npos);
  EXPECT_EQ(sha256(files_->read("b2")), sha256(big_));
}

TEST_F(ThroughTheProxy, RequestsInARowShareOneOriginConnection) {
  const std::string url = nginxUrl(kProxiedPlain, "http", "/index.html");
  const auto before = nginx_->accessEntries("plain").size();
  // One curl run sends both on one client connection; the second run is a new client connection.
  auto one =
      testsupport::curlThrough(proxy_->port(), "-o /dev/null -o /dev/null " + url + " " + url);
  ASSERT_EQ(one.status, 0) << one.output;
  auto two = testsupport::curlThrough(proxy_->port(), "-o /dev/null " + url);
  ASSERT_EQ(two.status, 0) << two.output;
  // Three requests in all: two from the first curl run and one from the second.
  auto lines = nginx_->accessEntries("plain", before + 3);
  ASSERT_EQ(lines.size(), before + 3);
  const auto n = lines.size();
  // The first and third requests came from different client connections, so equal ids show that
  // origin connections belong to the transport and outlive the client that caused them.
  EXPECT_EQ(lines[n - 3][0], lines[n - 1][0]);
  EXPECT_EQ(lines[n - 2][0], lines[n - 1][0]);
}

TEST_F(ThroughTheProxy, TransportFailuresReachTheClientAs500Bodies) {
  // A port on which nothing listens, so the connect fails at once with a refusal.
  const auto refused = testsupport::closedPort();
  const std::string wrong = "127.0.0.1:" + std::to_string(nginx_->port(kProxiedWrongName));
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"ftp://127.0.0.1/file", "unsupported protocol scheme \"ftp\"\n"},
      {"http:///nohost", "http: no Host in request URL\n"},
      {"http://127.0.0.1:" + std::to_string(refused) + "/",
       "dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: Connection refused\n"},
      {"https://" + wrong + "/", "tls: handshake with " + wrong +
                                     " failed: certificate verify failed: IP address mismatch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply =
        exchange(proxy_->port(), "GET " + c.target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    // `rfind` with position 0 can only match at the start, so this tests for a prefix without
    // searching the rest of the reply.
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_EQ(bodyOf(reply), c.body);
  }
  // The handshake failed before any request was sent, so nginx has nothing to log for this server.
  EXPECT_EQ(nginx_->accessLog("wrongname"), "");
}

// ---- raw fake origins behind the proxy ----

// Reads one request head from an origin's side of a connection; empty when it did not come.
std::string readRequestHead(RawSocket& s) {
  // Reads one byte at a time so that nothing after the empty line is taken from the socket; a
  // later read on the same connection starts at the right place. A head without an end stops the
  // loop at 65536 bytes.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    auto b = s.readExact(1);
    if (b.empty()) return {};
    head += b;
  }
  return head;
}

struct OriginCase {
  const char* name;
  // The parts are sent one by one and then the connection closes; an empty list means closing
  // without an answer.
  std::vector<std::string> origin;  // what the origin sends after reading the request head
  std::string clientGets;           // the start of what the client receives
  std::string clientBody;           // the body the client receives
};

TEST_F(ThroughTheProxy, ClientsSeeWhatTheOriginMeantAndTheErrorsItCaused) {
  // Sent after a head that has no Content-Length, so the end of this body is marked by the origin
  // closing.
  const std::string gzBody = testsupport::gzipOf("squeezed");
  const OriginCase cases[] = {
      {"100 then 200 arrives as the 200 only",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\n",
       "ok"},
      {"deflate passes through with its fields",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 3\r\n\r\nabc"},
       "HTTP/1.1 200 OK\r\n",
       "abc"},
      {"gzip decoded",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", gzBody},
       "HTTP/1.1 200 OK\r\n",
       "squeezed"},
      {"malformed status line",
       {"HTTP/1.1 abc\r\n\r\n"},
       "HTTP/1.1 500 ",
       "malformed HTTP status code \"abc\"\n"},
      {"origin closes before answering", {}, "HTTP/1.1 500 ", "EOF\n"},
      {"origin closes inside the head",
       {"HTTP/1.1 200 OK\r\nX-"},
       "HTTP/1.1 500 ",
       "unexpected EOF\n"},
      {"invalid gzip header",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope"},
       "HTTP/1.1 500 ",
       "gzip: invalid header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener origin;
    // The lambda uses `origin` and `c` by reference, so the thread must be joined before this
    // round of the loop ends. The listener exists already, so the proxy may connect before
    // accept() is called.
    std::thread served([&] {
      RawSocket s = origin.accept();
      if (readRequestHead(s).empty()) return;
      for (const auto& part : c.origin) s.sendAll(part);
    });
    auto reply = exchange(proxy_->port(), "GET http://" + origin.address() +
                                              "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Joined only after the reply has been read: the origin needs the proxy's request before it
    // can finish.
    served.join();
    // `clientGets` is only the start of the reply; "HTTP/1.1 500 " checks the status and leaves
    // the rest of the line open.
    EXPECT_EQ(reply.rfind(c.clientGets, 0), 0u) << reply;
    EXPECT_EQ(bodyOf(reply), c.clientBody) << reply;
    if (std::string(c.name) == "gzip decoded") {
      EXPECT_EQ(reply.find("Content-Encoding"), std::string::npos) << reply;
    }
  }
}

TEST_F(ThroughTheProxy, AnOriginThatStopsHalfwayCutsTheClientResponseShort) {
  RawListener halfway;
  std::thread serve2([&] {
    RawSocket s = halfway.accept();
    if (readRequestHead(s).empty()) return;
    // Promises 10 bytes and sends 5; the connection then closes when `s` goes out of scope.
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  });
  RawSocket c = RawSocket::connect(proxy_->port());
  // Without "Connection: close", so if the client connection ends it is because of the cut body
  // and not because the client asked for it.
  c.sendAll("GET http://" + halfway.address() + "/ HTTP/1.1\r\n\r\n");
  const std::string reply = c.readToEnd(10s);
  serve2.join();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // The head has gone out before the cut is known, so the status cannot become a 500 any more.
  // Ending the connection after 5 of 10 bytes is how the client learns that the body is
  // incomplete.
  EXPECT_NE(reply.find("Content-Length: 10\r\n"), std::string::npos) << reply;
  EXPECT_EQ(bodyOf(reply), "12345") << "the client connection should end after the cut body";
}

TEST_F(ThroughTheProxy, UnsolicitedBytesOnAnIdleOriginConnectionAreLogged) {
  RawListener origin;
  // Declared outside the thread so that the origin's side stays open after the thread ends; the
  // connection has to sit idle in the pool for this test.
  RawSocket s;
  std::thread served([&] {
    s = origin.accept();
    if (readRequestHead(s).empty()) return;
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // The client keeps its connection, so the origin connection goes back to the pool.
  RawSocket client = RawSocket::connect(proxy_->port());
  client.sendAll("GET http://" + origin.address() + "/ HTTP/1.1\r\n\r\n");
  std::string reply;
  // Stops at the end of the body instead of reading to the close, because this client connection
  // stays open.
  while (reply.find("\r\n\r\nok") == std::string::npos && reply.size() < 4096) {
    auto b = client.readExact(1);
    if (b.empty()) break;
    reply += b;
  }
  // After the join only this thread uses `s`, so the send below needs no lock.
  served.join();
  EXPECT_EQ(bodyOf(reply), "ok");
  // Nobody asked for these bytes. The proxy notices them on a thread of its own, so the test waits
  // for the log line, which quotes just the first byte.
  s.sendAll("junk");
  EXPECT_TRUE(
      log_.waitFor("Unsolicited response received on idle HTTP channel starting with "
                   "\"j\"; err=<nil>"));
}

// ---- large bodies, which the proxy moves socket to socket ----

// Reads a response head and then exactly `bodySize` bytes of body.
std::pair<std::string, std::string> readResponse(RawSocket& c, std::size_t bodySize) {
  std::string head;
  // Byte by byte again, so that no part of the body is swallowed while looking for the end of the
  // head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    auto b = c.readExact(1);
    if (b.empty()) break;
    head += b;
  }
  // Reads no further than `bodySize`, which leaves the connection ready for another response. If
  // the body is cut short, the caller sees it in the size of the second string.
  return {head, c.readExact(bodySize, 10s)};
}

// Sends `data` in pieces, so that the proxy moves it in many steps.
void sendInPieces(RawSocket& s, std::string_view data) {
  constexpr std::size_t kPiece = 48 * 1024;
  // 1 MiB makes 22 sends: 21 of 49152 bytes and a last one of 16384, since `substr` stops at the
  // end of the data.
  for (std::size_t at = 0; at < data.size(); at += kPiece) s.sendAll(data.substr(at, kPiece));
}

TEST_F(ThroughTheProxy, ALargeBodyArrivesWholeAndItsOriginConnectionIsUsedAgain) {
  const std::string data = randomBytes(1 << 20);
  RawListener origin;
  // Written by the origin thread and read only after the join, so a plain bool is enough.
  bool secondOnSameConnection = false;
  std::thread served([&] {
    RawSocket s = origin.accept();
    if (readRequestHead(s).empty()) return;
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
    sendInPieces(s, data);
    // Waits for the second request on the socket that carried the first. It stays false if the
    // proxy opens a new connection, because that one is never accepted here.
    secondOnSameConnection = !readRequestHead(s).empty();
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  RawSocket c = RawSocket::connect(proxy_->port());
  const std::string get = "GET http://" + origin.address() + "/ HTTP/1.1\r\n\r\n";
  c.sendAll(get);
  // The whole body has to be read before the second request goes out; otherwise its rest would be
  // taken for the start of the next response.
  auto [head, body] = readResponse(c, data.size());
  EXPECT_NE(head.find("Content-Length: 1048576\r\n"), std::string::npos) << head;
  EXPECT_EQ(body.size(), data.size());
  EXPECT_EQ(sha256(body), sha256(data));
  c.sendAll(get);
  auto [head2, body2] = readResponse(c, 2);
  served.join();
  EXPECT_TRUE(secondOnSameConnection) << "the origin connection was not reused after the body";
  EXPECT_EQ(body2, "ok") << head2;
}

TEST_F(ThroughTheProxy, LargeBodiesEndAsTheOriginEndsThem) {
  const std::string data = randomBytes(1 << 20);
  // 614400 of the 1048576 bytes announced, so the cut falls well inside the body.
  const std::size_t half = 600 * 1024;
  struct Case {
    const char* name;
    std::string request;     // after "GET http://ORIGIN/"
    std::string originHead;  // sent before the body
    std::size_t sent;        // body bytes the origin sends before it closes
    std::string clientHeadHas;
  } cases[] = {
      {"a length-framed body cut short ends the client connection after what came",
       " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", half,
       "Content-Length: 1048576\r\n"},
      {"a body up to the close reaches an HTTP/1.0 client whole, up to the close",
       " HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", data.size(),
       "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawListener origin;
    std::thread served([&] {
      RawSocket s = origin.accept();
      if (readRequestHead(s).empty()) return;
      s.sendAll(k.originHead);
      // After the last piece the lambda ends and `s` closes. In the first case that breaks the
      // promised length, in the second it is the regular end of the body.
      sendInPieces(s, std::string_view(data).substr(0, k.sent));
    });
    RawSocket c = RawSocket::connect(proxy_->port());
    c.sendAll("GET http://" + origin.address() + "/" + k.request);
    auto [head, body] = readResponse(c, k.sent);
    served.join();
    EXPECT_NE(head.find(k.clientHeadHas), std::string::npos) << head;
    // An HTTP/1.0 client does not know chunked framing, so a body of unknown length must end with
    // the connection; the other case keeps its Content-Length and needs no chunks either.
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(body.size(), k.sent);
    EXPECT_EQ(sha256(body), sha256(data.substr(0, k.sent)));
    // Needed besides the size check: readResponse() returns after `k.sent` bytes whether or not
    // the connection ends there.
    EXPECT_TRUE(c.sawEnd()) << "the client connection should end after the body";
  }
}

TEST_F(ThroughTheProxy, AClientThatLeavesMidBodyGetsItsOriginConnectionClosed) {
  RawListener origin;
  // Stays 0 if every send succeeds, which would mean that the proxy kept reading for a client that
  // had left.
  int sendError = 0;
  std::thread served([&] {
    RawSocket s = origin.accept();
    if (readRequestHead(s).empty()) return;
    // A send that blocks for 10 s means the proxy neither reads nor closes.
    timeval limit{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // 256 MiB, exactly the 4096 pieces of 64 KiB sent below. That is far more than socket buffers
    // normally hold, so the origin cannot finish unless somebody goes on reading.
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n");
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 4096 && sendError == 0; ++i) {
      // The error is saved at once, before another call can change errno. A send that runs into
      // the 10-second limit gives EAGAIN, which the check after the join does not accept.
      if (::send(s.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) sendError = errno;
    }
  });
  {
    RawSocket c = RawSocket::connect(proxy_->port());
    c.sendAll("GET http://" + origin.address() + "/ HTTP/1.1\r\n\r\n");
    // Makes sure the body is already flowing when the client leaves, with 300 KiB of the 256 MiB
    // read.
    auto [head, body] = readResponse(c, 300 * 1024);
    EXPECT_EQ(body.size(), 300u * 1024) << head;
    c.reset();
  }
  served.join();
  // Either error shows that the proxy closed its side; which of the two appears depends on timing.
  EXPECT_TRUE(sendError == EPIPE || sendError == ECONNRESET)
      << "the origin's sending ended with: " << std::strerror(sendError);

  // The proxy goes on serving.
  RawListener next;
  // A new origin and a new client on the same proxy, to show that the broken transfer did no harm
  // beyond its own connections.
  std::thread served2([&] {
    RawSocket s = next.accept();
    if (readRequestHead(s).empty()) return;
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto reply = exchange(proxy_->port(),
                        "GET http://" + next.address() + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
  served2.join();
  EXPECT_EQ(bodyOf(reply), "ok") << reply;
}

}  // namespace
