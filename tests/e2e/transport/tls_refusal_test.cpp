// https origins whose TLS must not be trusted: certificates made with the openssl command (expired,
// not yet valid, for another name, self-signed, from an unknown authority, signed with SHA-1, on a
// 1024-bit RSA key) and a server that speaks only TLS 1.0 and 1.1. Each is refused: the client
// gets a 500 naming the TLS failure, and the origin, a raw TLS server that counts every
// application byte, gets none.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "support/raw_client.hpp"
#include "support/served_engine.hpp"
#include "support/test_ca.hpp"

namespace {

using testsupport::RawClient;
using testsupport::TestCa;

// A TLS server on 127.0.0.1 that takes one connection at a time, answers a request head with a
// short 200 and counts the application bytes it received.
class TlsOrigin {
 public:
  // The cases below fill this by position: `{cert, 0, 0, true}` leaves both version bounds alone
  // and only lowers the security level, so the field order must stay.
  struct Settings {
    TestCa::Issued cert;
    int minVersion = 0;  // 0: OpenSSL's default
    int maxVersion = 0;
    bool anySecurity = false;  // security level 0: old protocols, weak keys and digests
  };

  // By the time this returns, the socket is listening and its port is known, so a test may connect
  // at once; the kernel queues connections until the thread accepts them.
  explicit TlsOrigin(const Settings& s) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (s.anySecurity) {
      // This has to come before the certificate is loaded: at a higher level OpenSSL may refuse a
      // 1024-bit key or a SHA-1 signature right here, and the case would fail in the server
      // instead of in the client under test.
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT@SECLEVEL=0");
    }
    if (s.minVersion) SSL_CTX_set_min_proto_version(ctx_.get(), s.minVersion);
    if (s.maxVersion) SSL_CTX_set_max_proto_version(ctx_.get(), s.maxVersion);
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), s.cert.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), s.cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS origin: cannot load " + s.cert.certFile);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // writes it back into `sa`, where `port_` is read from.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("TLS origin: cannot listen");
    }
    port_ = ntohs(sa.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last because run() uses the context and both descriptors as soon as it
    // begins.
    thread_ = std::thread([this] { run(); });
  }
  // Stops the loop through the eventfd and joins before closing the descriptors, since run() may
  // still be polling them. A connection being served is finished first, and the socket timeouts
  // keep that wait bounded.
  ~TlsOrigin() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    ::close(listenFd_);
  }

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }
  std::size_t applicationBytes() const { return appBytes_; }

 private:
  void run() {
    for (;;) {
      // The wake descriptor is checked before the listener, so a stop wins over a connection that
      // is waiting at the same moment.
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the handshake, so refused connections are included.
      ++accepted_;
      // Five seconds for each blocking read or write. Without a limit, a peer that connects and
      // stays silent would hold this thread, and with it the destructor's join.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // For the refusal cases this is the expected way out: the handshake fails and `appBytes_`
    // stays as it was. The error queue belongs to the thread, so it is emptied before the next
    // connection uses it.
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      // Bytes are added as each read returns, so even an incomplete request head would show in the
      // count.
      appBytes_ += static_cast<std::size_t>(n);
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  // Both counters are atomic because the test reads them while the server thread may still be
  // running.
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> appBytes_{0};
  std::thread thread_;
};

class TlsRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    // Two separate authorities, of which only the first is named in SSL_CERT_FILE. The variable is
    // set before any test builds its `proxy_`.
    trusted_ = new TestCa();
    unknown_ = new TestCa();
    ::setenv("SSL_CERT_FILE", trusted_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete trusted_;
    delete unknown_;
  }

  // One GET through the proxy to the origin on `port`, over https.
  testsupport::RawReply fetch(std::uint16_t port) {
    RawClient client(proxy_.port(), 10);
    // The absolute https URL goes to the proxy in a plain GET, not through CONNECT, so the proxy
    // itself is the TLS client and has to judge the certificate.
    EXPECT_TRUE(
        client.send("GET https://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n"));
    return client.readReply();
  }

  static TestCa* trusted_;
  static TestCa* unknown_;
  // A new transport for each test, so no connection is carried over from an earlier one.
  testsupport::ServedEngine proxy_{forward::makeHttpTransport()};
};

TestCa* TlsRefusal::trusted_ = nullptr;
TestCa* TlsRefusal::unknown_ = nullptr;

const std::vector<std::string> kLoopback = {"IP:127.0.0.1"};

// The control for the refusals: with a good certificate the same origin and fetch() give a 200 and
// a count above zero, so a zero below means that nothing was sent.
TEST_F(TlsRefusal, ASoundOriginGetsTheRequest) {
  TlsOrigin origin({trusted_->issueWith("sound", {kLoopback})});
  auto reply = fetch(origin.port());
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "ok");
  EXPECT_GT(origin.applicationBytes(), 0u);
}

struct RefusalCase {
  const char* name;
  // A function, so that each certificate is made only when its case runs.
  std::function<TlsOrigin::Settings()> settings;
  const char* reason;  // part of the TLS failure's text, where OpenSSL names it for certain
};

TEST_F(TlsRefusal, UntrustworthyOriginsGetNoRequestByte) {
  const RefusalCase kCases[] = {
      {"expired",
       [] {
         return TlsOrigin::Settings{
             trusted_->issueWith("expired", {kLoopback, "", "sha256", -10, -5})};
       },
       "certificate has expired"},
      {"not yet valid",
       [] {
         return TlsOrigin::Settings{trusted_->issueWith("early", {kLoopback, "", "sha256", 5, 10})};
       },
       "certificate is not yet valid"},
      {"for another name",
       [] { return TlsOrigin::Settings{trusted_->issueWith("other", {{"DNS:other.example"}})}; },
       "IP address mismatch"},
      {"self-signed", [] { return TlsOrigin::Settings{trusted_->selfSigned("self", kLoopback)}; },
       "self-signed certificate"},
      {"unknown authority",
       [] { return TlsOrigin::Settings{unknown_->issueWith("stranger", {kLoopback})}; },
       "unable to get local issuer certificate"},
      {"signed with SHA-1",
       [] {
         // The lowered level applies to the origin only, letting it offer this certificate; the
         // refusal must still come from the transport.
         return TlsOrigin::Settings{trusted_->issueWith("sha1", {kLoopback, "", "sha1"}), 0, 0,
                                    true};
       },
       "CA signature digest algorithm too weak"},
      {"1024-bit RSA key",
       [] {
         return TlsOrigin::Settings{trusted_->issueWith("rsa1024", {kLoopback, "-newkey rsa:1024"}),
                                    0, 0, true};
       },
       "EE certificate key too weak"},
      {"only TLS 1.0 and 1.1",
       [] {
         return TlsOrigin::Settings{trusted_->issueWith("old", {kLoopback}), TLS1_VERSION,
                                    TLS1_1_VERSION, true};
       },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new origin for each case, so both counters start at zero.
    TlsOrigin origin(c.settings());
    auto reply = fetch(origin.port());
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
    const std::string prefix =
        "tls: handshake with 127.0.0.1:" + std::to_string(origin.port()) + " failed: ";
    EXPECT_EQ(reply.body.substr(0, prefix.size()), prefix) << reply.body;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    // One accepted connection shows that the proxy did reach the origin and gave up during the
    // handshake, not before it.
    EXPECT_EQ(origin.accepted(), 1u);
    EXPECT_EQ(origin.applicationBytes(), 0u);
  }
}

}  // namespace
