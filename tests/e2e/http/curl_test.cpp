// curl as a real client of the proxy (with the fake origin behind it). curl runs with an empty
// environment, so no proxy setting of the machine sends it anywhere but the proxy on loopback.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/proxy_harness.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::ProxyHarness;

struct CurlRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs curl with `args` through a proxy on `port`; every run is bounded by curl's own time limit.
CurlRun curl(unsigned short port, const std::vector<std::string>& args) {
  char dir[] = "/tmp/curl-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::string cmd = "env -i /usr/bin/curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:" +
                    std::to_string(port);
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >" + out + " 2>" + err;
  CurlRun run;
  int st = std::system(cmd.c_str());
  run.status = st == -1 ? -1 : WEXITSTATUS(st);
  run.out = slurp(out);
  run.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  ::rmdir(dir);
  return run;
}

bool curlPresent() { return ::access("/usr/bin/curl", X_OK) == 0; }

FakeReply reply(std::vector<std::string> pieces, FakeReply::Fields fields = {}) {
  FakeReply r;
  r.fields = std::move(fields);
  r.pieces = std::move(pieces);
  return r;
}

TEST(Curl, FetchesThroughTheProxy) {
  if (!curlPresent()) GTEST_SKIP() << "curl is not installed";
  ProxyHarness proxy;
  proxy.origin().push(reply({"hello from the origin\n"}, {{"X-Origin", "fake"}}));
  auto run = curl(proxy.port(), {"-i", "http://origin.test/hello?x=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("X-Origin: fake\r\n"), std::string::npos);
  EXPECT_NE(run.out.find("Content-Length: 22\r\n"), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - 22), "hello from the origin\n");

  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "origin.test");
  EXPECT_EQ(seen[0].url.path, "/hello");
  EXPECT_EQ(seen[0].url.rawQuery, "x=1");
  for (const auto& [name, value] : seen[0].fields) {
    EXPECT_NE(name, "Proxy-Connection");  // curl sends it to proxies; it stops here
  }
}

TEST(Curl, LongAnswerArrivesWholeInChunks) {
  if (!curlPresent()) GTEST_SKIP() << "curl is not installed";
  ProxyHarness proxy;
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  proxy.origin().push(reply({body.substr(0, 100000), body.substr(100000)}));
  auto run = curl(proxy.port(), {"-D", "/dev/stderr", "http://origin.test/long"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Transfer-Encoding: chunked"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out == body);
}

TEST(Curl, UploadWaitsForContinueAndArrivesWhole) {
  if (!curlPresent()) GTEST_SKIP() << "curl is not installed";
  ProxyHarness proxy;
  proxy.origin().push(reply({"stored"}));
  char path[] = "/tmp/curl-upload-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string upload;
  for (int i = 0; upload.size() < 200000; ++i) upload += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(::write(fd, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
  ::close(fd);
  auto run = curl(proxy.port(), {"-v", "-H", "Expect: 100-continue", "--data-binary",
                                 std::string("@") + path, "http://origin.test/upload"});
  std::remove(path);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stored");
  EXPECT_NE(run.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << run.err;
  auto seen = proxy.origin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].contentLength, static_cast<std::int64_t>(upload.size()));
  EXPECT_TRUE(seen[0].body == upload);
}

TEST(Curl, OldProtocolVersionGetsAnOldAnswer) {
  if (!curlPresent()) GTEST_SKIP() << "curl is not installed";
  ProxyHarness proxy;
  proxy.origin().push(reply({std::string(5000, 'x')}));
  auto run = curl(proxy.port(), {"-0", "-i", "http://origin.test/"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << run.out.substr(0, 200);
  EXPECT_EQ(run.out.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - 5000), std::string(5000, 'x'));
}

TEST(Curl, DirectRequestGetsTheNonProxyAnswer) {
  if (!curlPresent()) GTEST_SKIP() << "curl is not installed";
  ProxyHarness proxy;
  // Straight to the proxy's own address, as to a web server.
  auto run = curl(
      proxy.port(),
      {"--proxy", "", "-i", "http://127.0.0.1:" + std::to_string(proxy.port()) + "/index.html"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(run.out.substr(run.out.size() - 64),
            "This is a proxy server, does not response to non-proxy requests\n");
}

}  // namespace
