// The access log of the built proxy: one line per request and per tunnel, and the file opened
// anew on SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include "support/proxy_process.hpp"
#include "support/raw_socket.hpp"
#include "support/test_ca.hpp"
#include "util/strings.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawListener;
using testsupport::RawSocket;

// "TIME CLIENT " at the start of every line the test's client causes.
const std::string kLead = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ )";

class AccessLog : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TAMSEL_ACCESS_LOG", path());
    proxy_.emplace(testsupport::startProxy(std::move(env)));
    ASSERT_NE(proxy_->port, 0) << proxy_->process.err();
  }
  ~AccessLog() override {
    if (proxy_) proxy_->process.kill();
  }
  std::string path() const { return dir_.path() + "/access.log"; }
  RawSocket client() { return RawSocket::connect(proxy_->port); }

  // A GET through the proxy to `origin`, answered with a five-byte body; returns the origin's
  // view of the proxy's port.
  std::uint16_t fetchThrough(RawListener& origin) {
    auto c = client();
    EXPECT_TRUE(c.sendAll("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                          "/page HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto o = origin.accept();
    EXPECT_TRUE(o.valid());
    EXPECT_NE(o.readHead(), "");
    EXPECT_TRUE(o.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_NE(c.readUntil("hello").find("hello"), std::string::npos);
    return testsupport::peerPort(o);
  }

  testsupport::TempDir dir_;
  std::optional<testsupport::RunningProxy> proxy_;
};

TEST_F(AccessLog, OneLinePerRequestAndTunnelWhateverTheOutcome) {
  RawListener target;
  // Tunnels may reach the target's port only.
  start({{"TAMSEL_CONNECT_PORTS", std::to_string(target.port())}});
  RawListener origin;
  std::vector<std::string> want;

  // A plain request: its status, body bytes and the local address the origin saw.
  const std::uint16_t outgoing = fetchThrough(origin);
  want.push_back(kLead + "GET http://127\\.0\\.0\\.1:" + std::to_string(origin.port()) +
                 "/page 200 5 0 \\d+ 127\\.0\\.0\\.1:" + std::to_string(outgoing) + " -$");

  // A request that fails: no outgoing connection, the error the client got in its body.
  {
    const auto closed = testsupport::closedPort();
    auto c = client();
    ASSERT_TRUE(c.sendAll("POST http://127.0.0.1:" + std::to_string(closed) +
                          "/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    const std::string head = c.readHead();
    ASSERT_EQ(head.rfind("HTTP/1.1 500 ", 0), 0u) << head;
    const std::smatch length = [&] {
      std::smatch m;
      std::regex_search(head, m, std::regex("Content-Length: (\\d+)\r\n"));
      return m;
    }();
    ASSERT_FALSE(length.empty()) << head;
    std::string body = c.readExact(std::stoul(length[1]));
    ASSERT_EQ(body.back(), '\n');
    body.pop_back();
    ASSERT_NE(body.find("refused"), std::string::npos) << body;
    want.push_back(
        kLead + "POST http://127\\.0\\.0\\.1:" + std::to_string(closed) + "/x 500 " +
        std::to_string(body.size() + 1) + " \\d+ \\d+ - " +
        std::regex_replace(util::quote(body), std::regex(R"([.\\^$|()\[\]{}*+?])"), R"(\$&)") +
        "$");
  }

  // A tunnel that opened: the bytes each way, the target's view of the outgoing address.
  {
    auto c = client();
    const std::string where = "127.0.0.1:" + std::to_string(target.port());
    ASSERT_TRUE(c.sendAll("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n"));
    ASSERT_EQ(c.readHead(), "HTTP/1.0 200 OK\r\n\r\n");
    auto t = target.accept();
    ASSERT_TRUE(t.valid());
    ASSERT_TRUE(c.sendAll("ping"));
    ASSERT_EQ(t.readExact(4), "ping");
    ASSERT_TRUE(t.sendAll("pong!"));
    ASSERT_EQ(c.readExact(5), "pong!");
    const auto out = testsupport::peerPort(t);
    c.close();
    EXPECT_TRUE(t.sawEnd());
    t.close();
    want.push_back(kLead + "CONNECT " + std::regex_replace(where, std::regex("\\."), "\\.") +
                   " - 5 4 \\d+ 127\\.0\\.0\\.1:" + std::to_string(out) + " -$");
  }

  // A tunnel refused for its port.
  {
    auto c = client();
    const std::string where = "127.0.0.1:" + std::to_string(origin.port());
    ASSERT_TRUE(c.sendAll("CONNECT " + where + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.readToEnd(), "HTTP/1.1 403 Forbidden\r\n\r\n");
    const std::string quoted = std::regex_replace(where, std::regex("\\."), "\\.");
    want.push_back(kLead + "CONNECT " + quoted + " 403 0 0 \\d+ - \"CONNECT to " + quoted +
                   ": port not allowed\"$");
  }

  // A head the server cannot read, answered by the server itself.
  {
    auto c = client();
    ASSERT_TRUE(c.sendAll("NOT A REQUEST\r\n\r\n"));
    EXPECT_EQ(c.readToEnd(), "HTTP/1.1 400 Bad Request\r\n\r\n");
    want.push_back(kLead + "- - 400 0 0 \\d+ - \"malformed request head\"$");
  }

  // Lines come in the order the requests and tunnels end, which the test does not fix.
  auto lines = testsupport::waitForLines(path(), want.size());
  ASSERT_EQ(lines.size(), want.size()) << proxy_->process.err();
  for (const auto& pattern : want) {
    const std::regex re(pattern);
    const auto found = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return std::regex_search(l, re); });
    EXPECT_NE(found, lines.end()) << "no line matches " << pattern;
    if (found != lines.end()) lines.erase(found);
  }
  EXPECT_TRUE(lines.empty()) << "unexpected: " << (lines.empty() ? "" : lines.front());
}

TEST_F(AccessLog, SighupOpensTheFileAnewAndTheProxyGoesOn) {
  start();
  RawListener origin;
  fetchThrough(origin);
  ASSERT_EQ(testsupport::waitForLines(path(), 1).size(), 1u);
  ASSERT_EQ(std::rename(path().c_str(), (path() + ".1").c_str()), 0);
  ASSERT_EQ(::kill(proxy_->process.pid(), SIGHUP), 0);
  // The reopen makes the file, before any line goes to it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::ifstream(path()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  fetchThrough(origin);
  EXPECT_EQ(testsupport::waitForLines(path(), 1).size(), 1u) << proxy_->process.err();
  EXPECT_EQ(testsupport::fileLines(path() + ".1").size(), 1u);
}

TEST(AccessLogOff, SighupStillEndsAProxyWithoutAccessLog) {
  auto proxy = testsupport::startProxy({});
  ASSERT_NE(proxy.port, 0) << proxy.process.err();
  ASSERT_EQ(::kill(proxy.process.pid(), SIGHUP), 0);
  // The exit status of a process ended by a signal, as the test process reports it.
  EXPECT_EQ(proxy.process.wait(5s), 128 + SIGHUP);
}

}  // namespace

namespace {

TEST(AccessLogStart, APathThatCannotBeOpenedStopsStartUp) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/missing/access.log";
  auto proxy = testsupport::Process::start(
      {testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns", "127.0.0.1", "-listen",
       "127.0.0.1:" + std::to_string(testsupport::closedPort())},
      {.env = {{"TAMSEL_ACCESS_LOG", path}}});
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_NE(proxy.err().find("open access log " + path + ": No such file or directory"),
            std::string::npos)
      << proxy.err();
  EXPECT_EQ(proxy.err().find("TamselProxy listen on"), std::string::npos);
}

}  // namespace
