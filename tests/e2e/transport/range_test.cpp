// Byte ranges through the proxy engine (served in process with the real HTTP transport) from nginx
// compressing text: a ranged request goes out without gzip, so the origin honours the range and
// its answer reaches curl as it left the origin; an ordinary request still gets gzip, decoded.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "forward/http_transport.hpp"
#include "support/curl.hpp"
#include "support/gzip_data.hpp"
#include "support/nginx_fixture.hpp"
#include "support/served_engine.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

namespace {

using testsupport::Nginx;
using testsupport::sha256;

// Where a resumed download breaks off: not on any buffer or gzip block boundary.
constexpr std::size_t kFirstPart = 123457;

class RangesThroughTheProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!Nginx::installed()) return;
    nginx_ = new Nginx({{"plain", false, "", "",
                         "    gzip on;\n    gzip_types text/plain;\n    gzip_min_length 1;\n"}});
    page_ = testsupport::sampleText(400000);
    nginx_->put("page.txt", page_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (nginx_ == nullptr) GTEST_SKIP() << "nginx is not installed";
    proxy_ = std::make_unique<testsupport::ServedEngine>(forward::makeHttpTransport());
  }

  static std::string url() {
    return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/page.txt";
  }
  std::string file(const std::string& name) const { return files_.path() + "/" + name; }
  // curl through the proxy; the response head goes to `name`.h, the body to `name`.
  testsupport::CurlRun curl(const std::string& name, const std::string& args) {
    return testsupport::curlThrough(
        proxy_->port(), "-D " + file(name + ".h") + " -o " + file(name) + " " + args + " " + url());
  }
  // The origin's access-log entry for the latest request, once there are `count` of them.
  static std::vector<std::string> lastEntry(std::size_t count) {
    auto lines = nginx_->accessEntries("plain", count);
    EXPECT_EQ(lines.size(), count);
    return lines.empty() ? std::vector<std::string>{} : lines.back();
  }

  static Nginx* nginx_;
  static std::string page_;
  testsupport::TempDir files_;
  std::unique_ptr<testsupport::ServedEngine> proxy_;
};

Nginx* RangesThroughTheProxy::nginx_ = nullptr;
std::string RangesThroughTheProxy::page_;

TEST_F(RangesThroughTheProxy, ARangeGets206WithExactlyThoseBytesAndTheOriginWasNotAskedForGzip) {
  const auto before = nginx_->accessEntries("plain").size();
  auto run = curl("r", "-r 0-99");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string head = files_.read("r.h");
  EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 100\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Range: bytes 0-99/" + std::to_string(page_.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  const std::string body = files_.read("r");
  EXPECT_EQ(body.size(), 100u);
  EXPECT_TRUE(body == page_.substr(0, 100)) << "not the first 100 bytes of the file";
  const auto entry = lastEntry(before + 1);
  ASSERT_GE(entry.size(), 8u);
  EXPECT_EQ(entry[5], "206");
  EXPECT_EQ(entry[7], "\"-\"") << "the transport asked for gzip on a ranged request";
}

TEST_F(RangesThroughTheProxy, AResumedDownloadJoinsToTheWholeFile) {
  // The first part as a range, then curl resumes from the size of what it has.
  auto first = curl("part", "-r 0-" + std::to_string(kFirstPart - 1));
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(files_.read("part").size(), kFirstPart);
  auto rest = curl("part", "-C -");
  ASSERT_EQ(rest.status, 0) << rest.output;
  const std::string head = files_.read("part.h");
  EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
  const std::string joined = files_.read("part");
  EXPECT_EQ(joined.size(), page_.size());
  EXPECT_EQ(sha256(joined), sha256(page_));
}

TEST_F(RangesThroughTheProxy, AnOrdinaryGetOfTheSameFileIsStillCompressedAndDecoded) {
  const auto before = nginx_->accessEntries("plain").size();
  auto run = curl("whole", "");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string head = files_.read("whole.h");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  EXPECT_EQ(sha256(files_.read("whole")), sha256(page_));
  const auto entry = lastEntry(before + 1);
  ASSERT_GE(entry.size(), 8u);
  EXPECT_EQ(entry[7], "\"gzip\"");
  EXPECT_LT(std::stoul(entry[6]), page_.size() / 2) << "nginx did not compress";
}

}  // namespace
