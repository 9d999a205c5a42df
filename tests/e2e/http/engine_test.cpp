// The engine behind the client side: the non-proxy answer, session numbers, what reaches the
// transport, the error reply, the body copy and the activity lines.

#include "proxy/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/proxy_harness.hpp"
#include "support/raw_client.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::ProxyHarness;
using testsupport::RawClient;
using Lines = std::vector<std::string>;

constexpr std::string_view kNonProxyBody =
    "This is a proxy server, does not response to non-proxy requests\n";

TEST(Engine, NonProxyRequestGetsTheFixedAnswerAndKeepsTheConnection) {
  ProxyHarness proxy;
  RawClient c(proxy.port());
  ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.names(), (Lines{"Content-Type", "Date", "Content-Length"}));
  EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.field("Content-Length"), "64");
  EXPECT_EQ(r.body, kNonProxyBody);
  EXPECT_EQ(proxy.log().lines(),
            (Lines{"[001] WARN: non-proxy request received, returning an error"}));
  // The same connection answers the next request.
  ASSERT_TRUE(c.send("GET * HTTP/1.1\r\n\r\n"));
  auto again = c.readReply();
  ASSERT_TRUE(again.complete);
  EXPECT_EQ(again.body, kNonProxyBody);
  EXPECT_TRUE(proxy.origin().requests().empty());
}

}  // namespace
