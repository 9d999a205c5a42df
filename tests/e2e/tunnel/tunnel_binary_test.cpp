// HTTPS through the built proxy: curl opens a CONNECT tunnel to nginx speaking TLS with a
// certificate from a test CA, inside a private network where no DNS server answers, so the name
// is reached through the system's resolution and the connection is still bound.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/curl.hpp"
#include "support/nginx_fixture.hpp"
#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"

namespace {

using testsupport::Nginx;
using testsupport::Process;

class HttpsThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::installed()) GTEST_SKIP() << "nginx is not installed";
    const std::string why = testsupport::enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(HttpsThroughTunnel, CurlFetchesPagesIntactThroughTheBinary) {
  testsupport::TestCa ca;
  const auto cert = ca.issue("origin", {"DNS:localhost", "IP:127.0.0.1"});
  Nginx nginx({{.name = "tls",
                .tls = true,
                .certFile = cert.certFile,
                .keyFile = cert.keyFile,
                .extra = ""}});
  std::string big(8 << 20, '\0');
  std::mt19937 rng(7);
  for (std::size_t i = 4096; i < big.size(); ++i) big[i] = static_cast<char>(rng() & 0xff);
  nginx.put("big.bin", big);
  nginx.put("small.txt", "small page\n");

  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  // Nothing answers DNS in this network: the lookup fails fast and the system's resolution is used.
  auto proxy = Process::start({testsupport::proxyBinary(), "-ip", "127.0.0.1", "-listen", listen,
                               "-dns", "127.0.0.1", "-verbose"});
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
  const auto proxyPort = static_cast<unsigned short>(std::stoi(listen.substr(10)));

  testsupport::TempDir out;
  const std::string origin = "https://localhost:" + std::to_string(nginx.port());
  // Two pages in one curl run: the second travels through the same tunnel, reused by curl.
  auto run = testsupport::curlThrough(
      proxyPort, "--cacert " + ca.caFile() + " -o " + out.path() + "/big.bin " + origin +
                     "/big.bin -o " + out.path() + "/small.txt " + origin + "/small.txt");
  ASSERT_EQ(run.status, 0) << run.output << proxy.err();
  EXPECT_TRUE(out.read("big.bin") == big) << "the 8 MiB download arrived changed or cut short";
  EXPECT_EQ(out.read("small.txt"), "small page\n");

  ASSERT_TRUE(
      proxy.waitFor("[001] INFO: Accepting CONNECT to localhost:" + std::to_string(nginx.port())))
      << proxy.err();
  EXPECT_NE(proxy.err().find("[001] INFO: Running 0 CONNECT handlers"), std::string::npos);
  // The tunnel ended the ordinary way, both peers closing: no WARN line.
  EXPECT_FALSE(proxy.waitFor("WARN", std::chrono::milliseconds(300))) << proxy.err();

  // A certificate for another name fails in the client, not in the proxy: it never looks inside.
  auto wrong = testsupport::curlThrough(
      proxyPort, "--cacert " + ca.caFile() + " https://127.0.0.2:" + std::to_string(nginx.port()) +
                     "/small.txt");
  EXPECT_NE(wrong.status, 0) << wrong.output;

  proxy.kill();
}

}  // namespace
