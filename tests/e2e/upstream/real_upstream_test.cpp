// The proxy chained to real upstream proxies that the tests start themselves: squid as a plain
// upstream (open, and with Basic authentication through basic_ncsa_auth and a password file made
// here), and stunnel in front of squid as a TLS upstream with a certificate from a test CA. curl
// is the client and nginx the origin; squid finds the origin's name in a hosts file of its own,
// so no name is ever looked up in DNS and all traffic stays on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "proxy/engine.hpp"
#include "support/curl.hpp"
#include "support/nginx_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/raw_socket.hpp"
#include "support/served_engine.hpp"
#include "support/shell.hpp"
#include "support/test_ca.hpp"
#include "support/env_of.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Nginx;
using testsupport::RawClient;
using testsupport::TempDir;
using testsupport::TestCa;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// A child process started from argv, its output in `logFile`; ended (TERM, then KILL) on
// destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts on 127.0.0.1:port (at most 20 seconds).
bool waitListening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (testsupport::RawSocket::connect(port).valid()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// squid on 127.0.0.1 without cache, resolving names only from its own hosts file.
class Squid {
 public:
  Squid(const std::string& hostsLine, bool basicAuth) : port_(testsupport::closedPort()) {
    dir_.write("hosts", hostsLine + "\n");
    std::string auth;
    if (basicAuth) {
      auto pw = testsupport::shell("openssl passwd -apr1 's3cret:pw' 2>/dev/null");
      dir_.write("passwd", "tester:" + pw.output);
      auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir_.path() +
             "/passwd\nauth_param basic realm test\nacl authed proxy_auth REQUIRED\n"
             "http_access allow authed\nhttp_access deny all\n";
    } else {
      auth = "http_access allow all\n";
    }
    dir_.write("squid.conf",
               "http_port 127.0.0.1:" + std::to_string(port_) + "\n" + auth +
                   "cache deny all\ncache_mem 0 MB\naccess_log " + dir_.path() +
                   "/access.log\ncache_store_log none\ncache_log " + dir_.path() +
                   "/cache.log\npid_filename " + dir_.path() + "/squid.pid\ncoredump_dir " +
                   dir_.path() + "\nhosts_file " + dir_.path() +
                   "/hosts\ndns_nameservers 127.0.0.1\nvia off\nforwarded_for delete\n"
                   "shutdown_lifetime 0 seconds\npinger_enable off\n");
    testsupport::runOrThrow("chmod -R a+rX " + dir_.path() + " && chown -R proxy " + dir_.path() +
                            " 2>/dev/null || true");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", dir_.path() + "/squid.conf"},
        dir_.path() + "/squid.out");
    if (!waitListening(port_)) {
      throw std::runtime_error("squid did not start: " + dir_.read("squid.out") +
                               dir_.read("cache.log"));
    }
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string accessLog() const { return dir_.read("access.log"); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

// stunnel: TLS on 127.0.0.1, relayed in clear to `to`.
class Stunnel {
 public:
  Stunnel(const TestCa::Issued& cert, const std::string& to) : port_(testsupport::closedPort()) {
    dir_.write("stunnel.conf", "foreground = yes\npid =\n[upstream]\naccept = 127.0.0.1:" +
                                   std::to_string(port_) + "\nconnect = " + to +
                                   "\ncert = " + cert.certFile + "\nkey = " + cert.keyFile + "\n");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/stunnel4", dir_.path() + "/stunnel.conf"},
        dir_.path() + "/stunnel.out");
    if (!waitListening(port_)) {
      throw std::runtime_error("stunnel did not start: " + dir_.read("stunnel.out"));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

using testsupport::envOf;

// The proxy served in process with the given environment.
std::unique_ptr<testsupport::ServedEngine> proxyWith(std::map<std::string, std::string> env) {
  return std::make_unique<testsupport::ServedEngine>(forward::makeHttpTransport(envOf(env)), false,
                                                     envOf(env));
}

constexpr const char* kOriginName = "origin.test";

class RealUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!Nginx::installed() || !executable("/usr/sbin/squid") ||
        !executable("/usr/lib/squid/basic_ncsa_auth") || !executable("/usr/bin/stunnel4")) {
      return;
    }
    ca_ = new TestCa();
    const auto origin = ca_->issue("origin", {std::string("DNS:") + kOriginName});
    upstreamCert_ = new TestCa::Issued(ca_->issue("upstream", {"DNS:localhost"}));
    nginx_ = new Nginx({{"plain"}, {"tls", true, origin.certFile, origin.keyFile}});
    nginx_->put("file.txt", "through the upstream\n");
    ::setenv("SSL_CERT_FILE", ca_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete upstreamCert_;
    delete ca_;
    nginx_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    if (nginx_ == nullptr) GTEST_SKIP() << "needs nginx, squid (with basic_ncsa_auth) and stunnel4";
  }

  static std::string hostsLine() { return std::string("127.0.0.1 ") + kOriginName; }
  static std::string url(const char* scheme, std::size_t server) {
    return std::string(scheme) + "://" + kOriginName + ":" + std::to_string(nginx_->port(server)) +
           "/file.txt";
  }
  // A plain request with an absolute URL, sent by hand (curl sends https URLs only as tunnels).
  static testsupport::RawReply fetchRaw(std::uint16_t proxyPort, const std::string& target) {
    RawClient client(proxyPort, 20);
    EXPECT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return client.readReply();
  }

  static TestCa* ca_;
  static TestCa::Issued* upstreamCert_;
  static Nginx* nginx_;
};

TestCa* RealUpstream::ca_ = nullptr;
TestCa::Issued* RealUpstream::upstreamCert_ = nullptr;
Nginx* RealUpstream::nginx_ = nullptr;

TEST_F(RealUpstream, SquidCarriesPlainRequestsAndTunnels) {
  Squid squid(hostsLine(), false);
  auto p = proxyWith(
      {{"HTTP_PROXY", "http://" + squid.address()}, {"HTTPS_PROXY", "http://" + squid.address()}});
  auto plain = testsupport::curlThrough(p->port(), url("http", 0));
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "through the upstream\n");

  auto tunnel =
      testsupport::curlThrough(p->port(), "--cacert " + ca_->caFile() + " " + url("https", 1));
  EXPECT_EQ(tunnel.status, 0) << tunnel.output;
  EXPECT_EQ(tunnel.output, "through the upstream\n");

  auto https = fetchRaw(p->port(), url("https", 1));
  EXPECT_EQ(https.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(https.body, "through the upstream\n");

  // squid saw all three: the plain GET in absolute form and two CONNECTs.
  const std::string log = squid.accessLog();
  EXPECT_NE(log.find("GET " + url("http", 0)), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("CONNECT ") + kOriginName), std::string::npos) << log;
}

TEST_F(RealUpstream, SquidWithBasicAuthentication) {
  Squid squid(hostsLine(), true);
  {
    // The credentials percent-encoded in the URL reach squid decoded.
    auto p = proxyWith({{"HTTP_PROXY", "http://tester:s3cret%3Apw@" + squid.address()},
                        {"HTTPS_PROXY", "http://tester:s3cret%3Apw@" + squid.address()}});
    auto plain = testsupport::curlThrough(p->port(), url("http", 0));
    EXPECT_EQ(plain.output, "through the upstream\n");
    auto https = fetchRaw(p->port(), url("https", 1));
    EXPECT_EQ(https.body, "through the upstream\n");
    // Tunnels never send credentials: squid refuses, the client gets the bare 502.
    auto tunnel =
        testsupport::curlThrough(p->port(), "--cacert " + ca_->caFile() + " " + url("https", 1));
    EXPECT_NE(tunnel.status, 0);
    EXPECT_NE(tunnel.output.find("502"), std::string::npos) << tunnel.output;
  }
  {
    auto p = proxyWith({{"HTTP_PROXY", "http://tester:wrong@" + squid.address()}});
    // squid's own 407 answer reaches the client of a plain request as it is.
    auto plain =
        testsupport::curlThrough(p->port(), "-o /dev/null -w '%{http_code}' " + url("http", 0));
    EXPECT_EQ(plain.output, "407");
    auto https = fetchRaw(p->port(), url("https", 1));
    EXPECT_EQ(https.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(https.body, "Proxy Authentication Required\n");
  }
}

TEST_F(RealUpstream, StunnelInFrontOfSquidAsTlsUpstream) {
  Squid squid(hostsLine(), false);
  Stunnel tls(*upstreamCert_, squid.address());
  const std::string upstream = "https://localhost:" + std::to_string(tls.port());
  auto p = proxyWith({{"HTTP_PROXY", upstream}, {"HTTPS_PROXY", upstream}});

  auto tunnel =
      testsupport::curlThrough(p->port(), "--cacert " + ca_->caFile() + " " + url("https", 1));
  EXPECT_EQ(tunnel.status, 0) << tunnel.output;
  EXPECT_EQ(tunnel.output, "through the upstream\n");

  auto plain = testsupport::curlThrough(p->port(), url("http", 0));
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "through the upstream\n");

  // The origin's TLS session inside the TLS session to the upstream.
  auto https = fetchRaw(p->port(), url("https", 1));
  EXPECT_EQ(https.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(https.body, "through the upstream\n");
}

}  // namespace
