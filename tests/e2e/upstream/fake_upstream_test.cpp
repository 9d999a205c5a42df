// Upstream proxies named by the environment, against a scripted upstream on loopback: the exact
// bytes of the CONNECT request and of absolute-form requests, refusals, reuse of upstream
// connections, the outgoing address, and TLS towards the upstream (verified, named by SNI, never
// in clear). The main rules also run against the built program, configured by its environment.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "net/connect.hpp"
#include "proxy/engine.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/raw_socket.hpp"
#include "support/served_engine.hpp"
#include "support/test_ca.hpp"
#include "support/env_of.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RawClient;
using testsupport::RawListener;
using testsupport::RawSocket;
using testsupport::TestCa;

constexpr std::string_view kOk = "HTTP/1.0 200 OK\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
const std::string kOutgoing = "127.0.0.2";

using testsupport::envOf;

// Every address the proxy dials, each connection leaving from kOutgoing as the bound dialer's do.
struct DialLog {
  std::mutex mu;
  std::vector<std::string> addresses;
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return addresses;
  }
};

struct RecordingDial {
  std::shared_ptr<DialLog> log;
  asio::awaitable<util::Result<net::tcp::socket>> operator()(std::string, std::string addr) const {
    {
      std::lock_guard lock(log->mu);
      log->addresses.push_back(addr);
    }
    auto remote = co_await net::resolveTcpAddr(addr);
    if (!remote.ok()) co_return remote.error();
    co_return co_await net::connectFrom(net::tcp::endpoint(asio::ip::make_address(kOutgoing), 0),
                                        remote.value());
  }
};

// The engine served in process with its environment and the recording dial function, or the
// built program with that environment and kOutgoing as its outgoing address.
class Proxy {
 public:
  explicit Proxy(std::map<std::string, std::string> env)
      : served_(std::make_unique<testsupport::ServedEngine>(
            forward::makeHttpTransport(envOf(env)), false, envOf(env), RecordingDial{dials_})) {}
  struct Binary {};
  Proxy(const std::map<std::string, std::string>& env, Binary) {
    const std::uint16_t port = testsupport::closedPort();
    binary_.emplace(
        testsupport::Process::start({testsupport::proxyBinary(), "-ip", kOutgoing, "-dns",
                                     "127.0.0.1", "-listen", "127.0.0.1:" + std::to_string(port)},
                                    {.env = {env.begin(), env.end()}}));
    if (binary_->waitFor("TamselProxy listen on")) binaryPort_ = port;
    EXPECT_NE(binaryPort_, 0) << binary_->err();
  }
  std::uint16_t port() const { return served_ ? served_->port() : binaryPort_; }
  // The addresses the engine in process dialled; the built program's dials are not seen.
  std::optional<std::vector<std::string>> dialed() {
    if (!served_) return std::nullopt;
    return dials_->all();
  }

  RawSocket connect(const std::string& target) {
    auto s = RawSocket::connect(port());
    EXPECT_TRUE(s.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    return s;
  }

 private:
  std::shared_ptr<DialLog> dials_ = std::make_shared<DialLog>();
  std::unique_ptr<testsupport::ServedEngine> served_;
  std::optional<testsupport::Process> binary_;
  std::uint16_t binaryPort_ = 0;
};

// The rules for choosing and speaking to an upstream hold for the engine in process and for the
// built program, which reads them from its own environment.
struct Where {
  const char* name;
  bool binary;
};
constexpr Where kWhere[] = {{"engine in process", false}, {"built program", true}};

std::unique_ptr<Proxy> proxyAt(const Where& where, std::map<std::string, std::string> env) {
  return where.binary ? std::make_unique<Proxy>(env, Proxy::Binary{})
                      : std::make_unique<Proxy>(std::move(env));
}

std::string connectHead(const std::string& target, const std::string& auth = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nUser-Agent: TamselProxy/1.0\r\n" +
         (auth.empty() ? "" : "Proxy-Authorization: " + auth + "\r\n") + "\r\n";
}

class FakeUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  RawListener upstream_;
  std::string url() const { return "http://" + upstream_.address(); }
};

TEST_F(FakeUpstream, TunnelSendsExactConnectAndHandsOverBytesBehindTheReply) {
  for (const auto& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto proxy = proxyAt(where, {{"HTTPS_PROXY", url()}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
    auto client = proxy->connect("target.test:443");
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    EXPECT_EQ(up.peerHost(), kOutgoing);
    EXPECT_EQ(up.readHead(), connectHead("target.test:443"));
    // Reply head and the target's first bytes in one piece.
    ASSERT_TRUE(up.sendAll("HTTP/1.0 200 Connection established\r\nX-Extra: 1\r\n\r\nHELLO"));
    EXPECT_EQ(client.readExact(kOk.size() + 5), std::string(kOk) + "HELLO");
    ASSERT_TRUE(client.sendAll("ping"));
    EXPECT_EQ(up.readExact(4), "ping");
    up.close();
    EXPECT_TRUE(client.sawEnd());
    // The target's name went to the upstream as text; only the upstream was dialled.
    if (auto d = proxy->dialed()) {
      EXPECT_EQ(*d, std::vector<std::string>{upstream_.address()});
    }
  }
}

TEST_F(FakeUpstream, TunnelTargetWithoutPortGetsPort80) {
  Proxy proxy({{"HTTPS_PROXY", url()}});
  auto client = proxy.connect("target.test");
  auto up = upstream_.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(up.readHead(), connectHead("target.test:80"));
}

TEST_F(FakeUpstream, EveryRefusalGivesTheBare502AndNoLogLine) {
  struct Case {
    const char* name;
    std::string reply;  // then the upstream closes, unless `keepOpen`
    bool keepOpen = false;
  };
  const Case cases[] = {
      {"407 with a declared-length body",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope!", true},
      {"201", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", true},
      {"chunked 500",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"body up to the close", "HTTP/1.1 403 Forbidden\r\n\r\nno tunnels here"},
      {"close without answer", ""},
      {"malformed status line", "HTTP/1.1 abc\r\n\r\n", true},
      {"malformed version", "HTTX/1.1 200 OK\r\n\r\n", true},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nX-"},
  };
  Proxy proxy({{"HTTPS_PROXY", url()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto client = proxy.connect("target.test:443");
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    EXPECT_EQ(up.readHead(), connectHead("target.test:443"));
    ASSERT_TRUE(c.reply.empty() || up.sendAll(c.reply));
    if (!c.keepOpen) up.close();
    EXPECT_EQ(client.readToEnd(), kBadGateway);
    // The proxy closed the upstream connection whatever the upstream still kept open.
    if (c.keepOpen) {
      EXPECT_TRUE(up.sawEnd());
    }
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(FakeUpstream, ClientLeavingWhileTheUpstreamAnswersClosesTheUpstreamConnection) {
  struct Case {
    const char* name;
    const char* variable;
    std::string request;
  };
  const Case cases[] = {
      {"tunnel", "HTTPS_PROXY", "CONNECT target.test:443 HTTP/1.1\r\n\r\n"},
      {"plain request", "HTTP_PROXY",
       "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"},
      {"https request", "HTTP_PROXY",
       "GET https://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy({{c.variable, url()}});
    auto client = RawSocket::connect(proxy.port());
    ASSERT_TRUE(client.sendAll(c.request));
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    EXPECT_FALSE(up.readHead().empty());
    client.close();
    // No answer from the upstream: the proxy must close its connection without one.
    EXPECT_TRUE(up.sawEnd(3s));
  }
}

TEST_F(FakeUpstream, EachTunnelOpensItsOwnUpstreamConnection) {
  Proxy proxy({{"HTTPS_PROXY", url()}});
  std::vector<RawSocket> clients, ups;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(proxy.connect("t" + std::to_string(i) + ".test:443"));
    ups.push_back(upstream_.accept());
    ASSERT_TRUE(ups.back().valid());
    EXPECT_EQ(ups.back().readHead(), connectHead("t" + std::to_string(i) + ".test:443"));
    ASSERT_TRUE(ups.back().sendAll("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(clients.back().readExact(kOk.size()), kOk);
  }
  EXPECT_EQ(proxy.dialed()->size(), 2u);
}

// One request's head as the upstream reads it, answered with a two-byte body.
std::string answerOne(RawSocket& up) {
  std::string head = up.readHead();
  up.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  return head;
}

TEST_F(FakeUpstream, PlainRequestsGoInAbsoluteFormWithTheUpstreamsCredentials) {
  for (const auto& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto proxy = proxyAt(where, {{"HTTP_PROXY", "http://us%65r:p%40ss@" + upstream_.address()}});
    RawClient first(proxy->port());
    ASSERT_TRUE(
        first.send("GET http://origin.test/a%2Fb?q=1 HTTP/1.1\r\nHost: origin.test\r\n"
                   "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n\r\n"));
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    EXPECT_EQ(up.peerHost(), kOutgoing);
    EXPECT_EQ(answerOne(up),
              "GET http://origin.test/a/b?q=1 HTTP/1.1\r\nHost: origin.test\r\n"
              "User-Agent: TamselProxy/1.0\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"
              "Accept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(first.readReply().body, "hi");

    // Other origins, from other clients (served by either event loop): the same upstream
    // connection carries them all, each request in absolute form with the credentials.
    for (std::string origin :
         {"b.test:8080", "c.test", "d.test:81", "e.test", "f.test", "g.test", "h.test", "i.test"}) {
      SCOPED_TRACE(origin);
      RawClient next(proxy->port());
      ASSERT_TRUE(next.send("GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"));
      EXPECT_EQ(answerOne(up), "GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin +
                                   "\r\nUser-Agent: TamselProxy/1.0\r\n"
                                   "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"
                                   "Accept-Encoding: gzip\r\n\r\n");
      EXPECT_EQ(next.readReply().body, "hi");
    }
    EXPECT_FALSE(upstream_.accept(300ms).valid());
    if (auto d = proxy->dialed()) {
      EXPECT_EQ(*d, std::vector<std::string>{upstream_.address()});
    }
  }
}

TEST_F(FakeUpstream, UserWithoutPasswordAndExemptDestinations) {
  for (const auto& where : kWhere) {
    SCOPED_TRACE(where.name);
    RawListener origin;
    auto proxy = proxyAt(
        where, {{"HTTP_PROXY", "http://user@" + upstream_.address()}, {"NO_PROXY", ".near.test"}});
    RawClient client(proxy->port());
    ASSERT_TRUE(client.send("GET http://far.test/ HTTP/1.1\r\nHost: far.test\r\n\r\n"));
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    EXPECT_NE(answerOne(up).find("\r\nProxy-Authorization: Basic dXNlcjo=\r\n"), std::string::npos);
    EXPECT_EQ(client.readReply().body, "hi");

    // Loopback destinations go direct whatever the settings say.
    RawClient direct(proxy->port());
    ASSERT_TRUE(direct.send("GET http://" + origin.address() + "/x HTTP/1.1\r\n\r\n"));
    auto o = origin.accept();
    ASSERT_TRUE(o.valid());
    EXPECT_EQ(answerOne(o).rfind("GET /x HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(direct.readReply().body, "hi");
  }
}

TEST_F(FakeUpstream, HttpsThroughTheUpstreamAsksForATunnelAndReportsItsRefusal) {
  for (const auto& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto proxy = proxyAt(where, {{"HTTP_PROXY", "http://user:pw@" + upstream_.address()}});
    RawClient client(proxy->port());
    ASSERT_TRUE(client.send("GET https://secure.test/ HTTP/1.1\r\nHost: secure.test\r\n\r\n"));
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    EXPECT_EQ(up.readHead(), connectHead("secure.test:443", "Basic dXNlcjpwdw=="));
    ASSERT_TRUE(
        up.sendAll("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"));
    auto reply = client.readReply();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.body, "Proxy Authentication Required\n");
    EXPECT_TRUE(up.sawEnd());
  }
}

// Bytes the upstream sends in the same piece as its 200 head belong to the origin's TLS stream:
// here a fatal alert record, which the origin's TLS session must read before anything else. Were
// they dropped, the session would wait for a server hello and see only the upstream's close.
TEST_F(FakeUpstream, HttpsOriginSessionReadsTheBytesBehindTheTunnelReply) {
  Proxy proxy({{"HTTP_PROXY", url()}});
  RawClient client(proxy.port());
  ASSERT_TRUE(client.send("GET https://secure.test/ HTTP/1.1\r\nHost: secure.test\r\n\r\n"));
  auto up = upstream_.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(up.readHead(), connectHead("secure.test:443"));
  const std::string alertHandshakeFailure("\x15\x03\x03\x00\x02\x02\x28", 7);
  ASSERT_TRUE(up.sendAll("HTTP/1.1 200 Connection established\r\n\r\n" + alertHandshakeFailure));
  const std::string record = up.readExact(5);
  ASSERT_EQ(record.size(), 5u);
  EXPECT_EQ(record[0], '\x16') << "no client hello";
  up.readExact((static_cast<unsigned char>(record[3]) << 8) |
               static_cast<unsigned char>(record[4]));
  up.close();
  auto reply = client.readReply();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(reply.body.find("alert handshake failure"), std::string::npos) << reply.body;
}

TEST_F(FakeUpstream, ErrorsReachTheClientAs500WithTheirTexts) {
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  struct Case {
    const char* name;
    std::string value;
    std::string bodyStart;
  };
  const Case cases[] = {
      {"unparsable value", "%zz", "invalid proxy address \"%zz\": invalid URL escape \"%zz\"\n"},
      {"unreachable upstream, user and password not shown", "http://me:secret@" + closed,
       "http: error connecting to proxy http://" + closed + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy({{"HTTP_PROXY", c.value}});
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    auto reply = client.readReply();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.body.rfind(c.bodyStart, 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
}

// TLS towards the upstream: a plain listener where the upstream should be sees a TLS client
// hello that names the upstream (SNI), never a request in clear.
TEST_F(FakeUpstream, TlsUpstreamsGetAHelloNamingThemNotText) {
  struct Case {
    const char* name;
    const char* variable;
    bool tunnel;
  };
  const Case cases[] = {{"tunnel upstream", "HTTPS_PROXY", true},
                        {"https upstream for plain requests", "HTTP_PROXY", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy({{c.variable, "https://localhost:" + std::to_string(upstream_.port())}});
    RawSocket tunnelClient;
    RawClient plainClient(proxy.port());
    if (c.tunnel) {
      tunnelClient = proxy.connect("target.test:443");
    } else {
      ASSERT_TRUE(
          plainClient.send("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    }
    auto up = upstream_.accept();
    ASSERT_TRUE(up.valid());
    const std::string hello = up.readExact(5);
    ASSERT_EQ(hello.size(), 5u);
    EXPECT_EQ(hello[0], '\x16') << "not a TLS handshake record";
    const std::size_t length =
        (static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]);
    const std::string body = up.readExact(length);
    EXPECT_NE(body.find("localhost"), std::string::npos) << "no server name";
    EXPECT_EQ(body.find("origin.test"), std::string::npos);
    EXPECT_EQ(body.find("target.test"), std::string::npos);
  }
}

// A TLS server on loopback with a given certificate; counts the application bytes it receives.
class TlsUpstream {
 public:
  explicit TlsUpstream(const TestCa::Issued& cert)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), cert.keyFile.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] {
      auto s = listener_.accept(10s);
      if (!s.valid()) return;
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), s.fd());
      if (SSL_accept(ssl.get()) == 1) {
        char buf[1024];
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) appBytes_ += n;
      }
      ERR_clear_error();
    });
  }
  ~TlsUpstream() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // Waits until the one connection has ended; the application bytes it carried.
  std::size_t applicationBytes() {
    if (thread_.joinable()) thread_.join();
    return appBytes_;
  }

 private:
  RawListener listener_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::atomic<std::size_t> appBytes_{0};
  std::thread thread_;
};

TEST_F(FakeUpstream, TlsUpstreamWithCertificateForAnotherNameGetsNothing) {
  TestCa ca;
  ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  const auto cert = ca.issue("other", {"DNS:other.test"});
  {
    TlsUpstream tls(cert);
    Proxy proxy({{"HTTPS_PROXY", "https://localhost:" + std::to_string(tls.port())}});
    auto client = proxy.connect("target.test:443");
    EXPECT_EQ(client.readToEnd(), kBadGateway);
    EXPECT_EQ(tls.applicationBytes(), 0u);
  }
  {
    TlsUpstream tls(cert);
    Proxy proxy({{"HTTP_PROXY", "https://localhost:" + std::to_string(tls.port())}});
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    auto reply = client.readReply();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(reply.body.find("certificate verify failed"), std::string::npos) << reply.body;
    EXPECT_EQ(tls.applicationBytes(), 0u);
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A TLS upstream refuses with a 4 MiB body of declared length: the proxy reads the body to its
// end (and only then closes) unless the refusal asks to close the connection, where 500 bytes are
// all it reads.
TEST_F(FakeUpstream, TlsRefusalBodyIsDrainedOnlyWhenTheConnectionCouldBeKept) {
  TestCa ca;
  ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  const auto cert = ca.issue("localhost", {"DNS:localhost"});
  // Larger than what the socket buffers of both ends can hold, so an undrained body cannot be all
  // written.
  constexpr std::size_t kBody = 32 << 20;
  struct Case {
    const char* name;
    const char* closeField;
    bool wholeBodyRead;
  };
  const Case cases[] = {{"length, keep-alive", "", true},
                        {"length, Connection: close", "Connection: close\r\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    std::atomic<std::size_t> written{0};
    std::atomic<bool> sawClose{false};
    std::thread upstream([&] {
      auto s = listener.accept(10s);
      if (!s.valid()) return;
      timeval tv{10, 0};
      ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                            SSL_CTX_free);
      SSL_CTX_use_certificate_chain_file(ctx.get(), cert.certFile.c_str());
      SSL_CTX_use_PrivateKey_file(ctx.get(), cert.keyFile.c_str(), SSL_FILETYPE_PEM);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), s.fd());
      if (SSL_accept(ssl.get()) != 1) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n" +
                               std::string(c.closeField) +
                               "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      SSL_write(ssl.get(), head.data(), static_cast<int>(head.size()));
      const std::string chunk(64 * 1024, 'r');
      for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
        if (SSL_write(ssl.get(), chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
        written += chunk.size();
      }
      // The proxy's close_notify (or the end of its stream) follows.
      sawClose = SSL_read(ssl.get(), buf, sizeof buf) <= 0;
      ERR_clear_error();
    });
    {
      Proxy proxy({{"HTTPS_PROXY", "https://localhost:" + std::to_string(listener.port())}});
      auto client = proxy.connect("target.test:443");
      EXPECT_EQ(client.readToEnd(15s), kBadGateway);
      upstream.join();
    }
    EXPECT_TRUE(sawClose);
    if (c.wholeBodyRead) {
      EXPECT_EQ(written, kBody);
    } else {
      EXPECT_LT(written, kBody);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
