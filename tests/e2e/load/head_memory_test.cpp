// Heads of about a megabyte made of hundreds of thousands of tiny fields, held by the built proxy
// while their exchange waits on a slow origin: what the proxy's resident memory grows by must
// follow the heads' bytes, not their number of fields, on the client's side (request heads) and
// on the origin's (response heads).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "http/head.hpp"
#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RawListener;
using testsupport::RawSocket;

constexpr int kConnections = 20;
constexpr std::size_t kRequestFields = 333000;
constexpr std::size_t kResponseFields = 349000;
// What one held head may cost: this many times its bytes, and a little for its connection.
constexpr long kTimesHeadBytes = 3;
constexpr long kSlackPerConnection = 128 * 1024;
// Body bytes the origin sends before it stalls: enough for the proxy to send the response head
// on, far fewer than it declares.
constexpr std::size_t kBodyBeforeStall = 8192;

// Fields of the smallest kind a head can carry: one-letter names without values, each line ended
// by a bare line feed (three bytes on the wire), in a layout that repeats.
struct Layout {
  const char* name;
  std::vector<std::string> lines;
};
const Layout kLayouts[] = {
    {"one name", {"a:\n"}},
    // Out of order: the head goes out sorted by name.
    {"two names taking turns", {"b:\n", "a:\n"}},
};

std::string fieldsOf(const Layout& layout, std::size_t n) {
  std::string out;
  out.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) out += layout.lines[i % layout.lines.size()];
  return out;
}

// Forwarded fields without a value ("X: " and the line end); the proxy's own fields all have one.
std::size_t emptyFields(const std::string& head) {
  std::size_t n = 0;
  for (auto at = head.find(": \r\n"); at != std::string::npos; at = head.find(": \r\n", at + 4)) {
    ++n;
  }
  return n;
}

// The bound for `n` connections that each hold a head of `headBytes`.
long bound(std::size_t headBytes, int n) {
  return n * (kTimesHeadBytes * static_cast<long>(headBytes) + kSlackPerConnection);
}

class HeadMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    if (testsupport::kSanitizedBuild) {
      GTEST_SKIP() << "resident memory means something in the Release build only";
    }
  }

  // A proxy of its own for each case, so that no case finds memory another one left behind.
  void startProxy() {
    proxy_.reset();
    port_ = testsupport::closedPort();
    proxy_.emplace(Process::start({testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns",
                                   "127.0.0.1", "-listen", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(proxy_->waitFor("TamselProxy listen on")) << proxy_->err();
    // One ordinary exchange first, so that what the proxy sets up once is not counted.
    RawSocket client = RawSocket::connect(port_);
    ASSERT_TRUE(client.sendAll(get("/warm-up", "Connection: close\r\n")));
    RawSocket far = origin_.accept();
    ASSERT_NE(far.readHead().find("GET /warm-up "), std::string::npos);
    ASSERT_TRUE(far.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_EQ(client.readExact(12).rfind("HTTP/1.1 200", 0), 0u);
  }

  // The proxy still serves a plain exchange.
  void expectServing() {
    RawSocket next = RawSocket::connect(port_);
    ASSERT_TRUE(next.sendAll(get("/after", "Connection: close\r\n")));
    RawSocket answering = origin_.accept();
    ASSERT_NE(answering.readHead().find("GET /after "), std::string::npos);
    ASSERT_TRUE(answering.sendAll("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(next.readExact(12), "HTTP/1.1 204");
  }

  std::string get(const std::string& path, const std::string& fields = "") const {
    return "GET http://" + origin_.address() + path + " HTTP/1.1\r\nHost: " + origin_.address() +
           "\r\n" + fields + "\r\n";
  }

  long resident() const { return testsupport::residentBytes(proxy_->pid()); }

  std::uint16_t port_ = 0;
  RawListener origin_;
  std::optional<Process> proxy_;
};

TEST_F(HeadMemory, RequestHeadsOfTinyFieldsCostInProportionToTheirBytes) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    startProxy();
    const std::string fields = fieldsOf(layout, kRequestFields);
    const std::size_t headBytes = get("/r/00", fields).size();
    ASSERT_LE(headBytes, http::kMaxHeadBytes);
    const long before = resident();
    ASSERT_GT(before, 0);

    std::vector<RawSocket> clients, far;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(RawSocket::connect(port_));
      const std::string path = "/r/" + std::to_string(i / 10) + std::to_string(i % 10);
      ASSERT_TRUE(clients.back().sendAll(get(path, fields)));
      // The origin reads the whole request and never answers.
      far.push_back(origin_.accept());
      ASSERT_TRUE(far.back().valid()) << proxy_->err();
      const std::string got = far.back().readUntil("\r\n\r\n", 10s);
      ASSERT_EQ(got.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << got.substr(0, 200);
      ASSERT_EQ(emptyFields(got), kRequestFields) << "every field reaches the origin";
    }
    const long held = resident() - before;
    std::printf("request heads, %s: %ld bytes of resident memory per head of %zu bytes\n",
                layout.name, held / kConnections, headBytes);
    EXPECT_LE(held, bound(headBytes, kConnections))
        << kConnections << " request heads of " << headBytes << " bytes in " << kRequestFields
        << " fields each: " << held / kConnections << " bytes of resident memory per head";

    // The waiting clients are answered once their origin goes away.
    far.clear();
    for (auto& c : clients) EXPECT_EQ(c.readExact(12), "HTTP/1.1 500");
    expectServing();
  }
}

TEST_F(HeadMemory, ResponseHeadsOfTinyFieldsCostInProportionToTheirBytes) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    startProxy();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n" +
                             fieldsOf(layout, kResponseFields) + "\r\n";
    ASSERT_LE(head.size(), http::kMaxHeadBytes);
    const long before = resident();
    ASSERT_GT(before, 0);

    std::vector<RawSocket> clients, far;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(RawSocket::connect(port_));
      ASSERT_TRUE(clients.back().sendAll(get("/big/" + std::to_string(i))));
      far.push_back(origin_.accept());
      ASSERT_TRUE(far.back().valid()) << proxy_->err();
      ASSERT_NE(far.back().readHead().find("GET /big/"), std::string::npos);
      // The head and the first body bytes, then nothing: the response stays in flight.
      ASSERT_TRUE(far.back().sendAll(head + std::string(kBodyBeforeStall, 'b')));
      const std::string got = clients.back().readUntil("\r\n\r\n", 10s);
      ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200) << proxy_->err();
      ASSERT_EQ(emptyFields(got), kResponseFields) << "every field reaches the client";
    }
    const long held = resident() - before;
    std::printf("response heads, %s: %ld bytes of resident memory per head of %zu bytes\n",
                layout.name, held / kConnections, head.size());
    EXPECT_LE(held, bound(head.size(), kConnections))
        << kConnections << " response heads of " << head.size() << " bytes in " << kResponseFields
        << " fields each: " << held / kConnections << " bytes of resident memory per head";

    far.clear();
    clients.clear();
    expectServing();
  }
}

}  // namespace
