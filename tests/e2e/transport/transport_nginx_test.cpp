// The transport against a real origin: Debian's nginx over HTTP and HTTPS, with certificates from a
// CA made at test time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "http/head.hpp"
#include "support/fetch.hpp"
#include "support/gzip_data.hpp"
#include "support/io_threads.hpp"
#include "support/nginx_fixture.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

namespace {

using testsupport::Fetched;
using testsupport::Nginx;
using testsupport::TestCa;

// 10485760 bytes, the value the Content-Length check below expects in decimal.
constexpr std::size_t kBigSize = 10 * 1024 * 1024;

using testsupport::randomBytes;
using testsupport::sha256;

// Each value is the index of a server in the list given to Nginx in SetUpTestSuite, and origin()
// looks the port up by it. Both orders must change together.
enum Server { kPlain, kTls, kWrongName, kSelfSigned };

// A round trip's outcome, with the threads of its caller and of its response handler.
struct Handled {
  Fetched fetched;
  std::thread::id caller;
  std::thread::id handler;
};

asio::awaitable<void> noteAndTake(util::Result<forward::Response>& r, Handled& h) {
  // Noted before the first suspension, so this is the thread on which the transport called the
  // handler.
  h.handler = std::this_thread::get_id();
  co_await testsupport::takeResponse(r, h.fetched, std::string::npos);
}

// One round trip that notes which thread ran the handler (the one that writes to the client).
asio::awaitable<Handled> fetchNotingThreads(forward::Transport* t, std::string url) {
  // `h` lives in this coroutine's frame and the handler refers to it. That holds because roundTrip
  // is awaited to its end before `h` is returned.
  Handled h;
  // Taken before anything is awaited, so it names the thread of the loop that started this
  // coroutine.
  h.caller = std::this_thread::get_id();
  auto parsed = http::parseRequestHead("GET " + url + " HTTP/1.1\r\nUser-Agent: e2e\r\n\r\n");
  if (!parsed.ok()) throw std::runtime_error(parsed.error().message);
  forward::ResponseHandler take = [&h](util::Result<forward::Response>& r) {
    return noteAndTake(r, h);
  };
  co_await t->roundTrip(parsed.value(), std::move(take));
  co_return h;
}

class NginxOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Nginx::installed()) return;
    ca_ = new TestCa();
    // This certificate covers both hosts that the HTTPS tests use. The next one is signed by the
    // same CA but covers neither, and the self-signed one covers both, so each bad certificate has
    // just one fault.
    const auto good = ca_->issue("good", {"DNS:localhost", "IP:127.0.0.1"});
    const auto wrong = ca_->issue("wrong", {"DNS:other.example"});
    const auto self = ca_->selfSigned("self", {"DNS:localhost", "IP:127.0.0.1"});
    const std::string gzip = "    gzip on;\n    gzip_types text/plain;\n    gzip_min_length 1;\n";
    nginx_ = new Nginx({
        {"plain", false, "", "", gzip},
        {"tls", true, good.certFile, good.keyFile, gzip},
        {"wrongname", true, wrong.certFile, wrong.keyFile, ""},
        {"selfsigned", true, self.certFile, self.keyFile, ""},
    });
    // The text shrinks well under gzip, which the log checks rely on; the random bytes do not, so
    // they suit the plain download.
    page_ = testsupport::sampleText(200000);
    big_ = randomBytes(kBigSize);
    nginx_->put("page.txt", page_);
    nginx_->put("big.bin", big_);
    ::setenv("SSL_CERT_FILE", ca_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete ca_;
    nginx_ = nullptr;
    ca_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    // Skipping here leaves `transport_` null, which is fine because the test body does not run.
    if (nginx_ == nullptr) GTEST_SKIP() << "nginx is not installed";
    // Each test gets its own transport and so starts without idle connections; the checks on
    // connection reuse depend on that.
    transport_ = forward::makeHttpTransport();
  }

  static std::string origin(Server s, const char* scheme, const char* host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(nginx_->port(s));
  }
  Fetched get(const std::string& url, const char* method = "GET") {
    auto parsed = http::parseRequestHead(std::string(method) + " " + url +
                                         " HTTP/1.1\r\nUser-Agent: e2e\r\n\r\n");
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(parsed.ok());
    return io_.run(testsupport::fetch(transport_.get(), std::move(parsed.value())));
  }

  static TestCa* ca_;
  static Nginx* nginx_;
  static std::string page_, big_;
  testsupport::IoThreads io_;
  std::unique_ptr<forward::Transport> transport_;
};

TestCa* NginxOrigin::ca_ = nullptr;
Nginx* NginxOrigin::nginx_ = nullptr;
std::string NginxOrigin::page_, NginxOrigin::big_;

TEST_F(NginxOrigin, APageAndItsHeadTravelOverOneConnection) {
  // The access log is shared by the whole suite, so each test notes its length first and looks
  // only at what is added.
  const auto before = nginx_->accessEntries("plain").size();
  auto page = get(origin(kPlain, "http") + "/index.html");
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_EQ(page.head.status, 200);
  EXPECT_EQ(page.body, "<html>tamsel test origin</html>\n");
  auto head = get(origin(kPlain, "http") + "/index.html", "HEAD");
  ASSERT_FALSE(head.error) << *head.error;
  // The length of the page fetched just before: 6 for the opening tag, 18 for the text, 7 for the
  // closing tag and 1 for the newline make 32.
  EXPECT_EQ(head.head.header.get("Content-Length"), "32");
  EXPECT_EQ(head.body, "");

  // nginx may write its log entry after the client already has the response, so the expected count
  // is passed in to be waited for.
  auto lines = nginx_->accessEntries("plain", before + 2);
  ASSERT_EQ(lines.size(), before + 2);
  const auto& a = lines[lines.size() - 2];
  const auto& b = lines.back();
  EXPECT_EQ(a[0], b[0]) << "two connections were used";
  // The second request on that connection, which also shows that the connection was new when this
  // test began.
  EXPECT_EQ(b[1], "2");
  EXPECT_EQ(a[7], "\"gzip\"");  // asked for gzip
  EXPECT_EQ(b[7], "\"-\"");     // HEAD does not
}

TEST_F(NginxOrigin, AGzipPageArrivesDecodedWithoutItsEncodingFields) {
  const auto before = nginx_->accessEntries("plain").size();
  auto got = get(origin(kPlain, "http") + "/page.txt");
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_FALSE(got.bodyError) << *got.bodyError;
  EXPECT_EQ(got.body.size(), page_.size());
  EXPECT_TRUE(got.body == page_);
  EXPECT_FALSE(got.head.header.has("Content-Encoding"));
  // The origin's length would count compressed bytes, so it cannot stand beside the decoded body.
  EXPECT_FALSE(got.head.header.has("Content-Length"));
  auto line = nginx_->accessEntries("plain", before + 1).back();
  // Field 6 is the size nginx sent. For the 200000-byte page it must be under 100000, which proves
  // that the body really travelled compressed and was decoded here.
  EXPECT_LT(std::stoul(line[6]), page_.size() / 2) << "nginx did not compress";
}

TEST_F(NginxOrigin, ALargeDownloadArrivesWhole) {
  auto got = get(origin(kPlain, "http") + "/big.bin");
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_FALSE(got.bodyError) << *got.bodyError;
  EXPECT_EQ(got.body.size(), kBigSize);
  EXPECT_EQ(sha256(got.body), sha256(big_));
  // Nothing was decoded, so the origin's length still holds and is passed on.
  EXPECT_EQ(got.head.header.get("Content-Length"), std::to_string(kBigSize));
}

TEST_F(NginxOrigin, HttpsWithACertificateFromTheTrustedCa) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto before = nginx_->accessEntries("tls").size();
    auto page = get(origin(kTls, "https", host) + "/page.txt");
    ASSERT_FALSE(page.error) << *page.error;
    EXPECT_TRUE(page.body == page_);
    auto big = get(origin(kTls, "https", host) + "/big.bin");
    ASSERT_FALSE(big.error) << *big.error;
    EXPECT_EQ(sha256(big.body), sha256(big_));
    auto lines = nginx_->accessEntries("tls", before + 2);
    ASSERT_EQ(lines.size(), before + 2);
    // Compares the two requests of the same host; whether the two hosts share a connection is not
    // checked.
    EXPECT_EQ(lines[lines.size() - 2][0], lines.back()[0]) << "the TLS connection was not reused";
  }
}

// A TLS connection left idle by one loop serves the next request of another loop on that
// request's own loop: the exchange, and with it every write towards the client, never runs on the
// other loop's thread.
TEST_F(NginxOrigin, AnHttpsConnectionIdleOnAnotherLoopServesOnTheCallersLoop) {
  const std::string url = origin(kTls, "https") + "/index.html";
  const auto before = nginx_->accessEntries("tls").size();
  // Waiting for this request to finish before starting the next is what leaves its connection idle
  // for the other loop to take.
  auto made = io_.wait(io_.startOn(1, fetchNotingThreads(transport_.get(), url)));
  ASSERT_FALSE(made.fetched.error) << *made.fetched.error;
  // The only idle connection of its key now lives on loop 1.
  auto taken = io_.wait(io_.startOn(0, fetchNotingThreads(transport_.get(), url)));
  ASSERT_FALSE(taken.fetched.error) << *taken.fetched.error;
  EXPECT_EQ(taken.fetched.body, "<html>tamsel test origin</html>\n");
  // Guards the next check: if both loops ran on one thread, equal ids would prove nothing.
  EXPECT_NE(taken.caller, made.caller);
  EXPECT_EQ(taken.handler, taken.caller) << "the exchange ran on the connection's old loop";
  auto lines = nginx_->accessEntries("tls", before + 2);
  ASSERT_EQ(lines.size(), before + 2);
  // With `before` older entries, the two new ones sit at indexes `before` and `before + 1`.
  EXPECT_EQ(lines[before][0], lines[before + 1][0]) << "the idle connection was not reused";

  // Requests of both loops at once, so that connections keep passing between the loops.
  constexpr int kRounds = 20;
  // Six requests at a time, three on each loop because `i % 2` alternates; over 20 rounds that
  // makes 120.
  constexpr std::size_t kPerLoop = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<Handled>> running;
    for (std::size_t i = 0; i < 2 * kPerLoop; ++i) {
      // All six are started before any is waited for, so that they overlap.
      running.push_back(io_.startOn(i % 2, fetchNotingThreads(transport_.get(), url)));
    }
    for (auto& f : running) {
      auto h = io_.wait(std::move(f));
      ASSERT_FALSE(h.fetched.error) << "round " << round << ": " << *h.fetched.error;
      EXPECT_EQ(h.fetched.body, "<html>tamsel test origin</html>\n");
      ASSERT_EQ(h.handler, h.caller) << "round " << round;
    }
  }
}

// The same certificate is tried by address and by name, since OpenSSL reports the two mismatches
// with different texts.
TEST_F(NginxOrigin, CertificatesThatDoNotVerifyGetNoRequestThrough) {
  struct Case {
    Server server;
    const char* host;
    const char* reason;
  } cases[] = {
      {kWrongName, "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {kWrongName, "localhost", "certificate verify failed: hostname mismatch"},
      {kSelfSigned, "localhost", "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    const std::string url = origin(c.server, "https", c.host);
    SCOPED_TRACE(url);
    auto got = get(url + "/index.html");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "tls: handshake with " + url.substr(8) + " failed: " + c.reason);
  }
  // Empty logs show that no request reached either server, whatever the client was told.
  EXPECT_EQ(nginx_->accessLog("wrongname"), "");
  EXPECT_EQ(nginx_->accessLog("selfsigned"), "");
}

}  // namespace
