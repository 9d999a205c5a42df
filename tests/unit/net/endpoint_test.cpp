/*
 * Checks the text helpers for hosts and ports, the wording of socket errors, and the forming of a
 * local end to bind to. The helpers work on the text alone and differ in where they cut it and how
 * strictly they look at it, so the tables run the same odd inputs through several of them side by
 * side. Forming a local end may go on to look up a name, unless only numeric addresses are
 * allowed.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/connect.hpp"

namespace {

TEST(Endpoint, HostPortTextsAreSplitAndCompleted) {
  struct Case {
    const char* text;
    bool hasPort;
    const char* host;         // hostOf
    const char* withDefault;  // withDefaultPort("https", text)
    std::uint16_t port;       // portOf
    bool endsWithPort;
  };
  // A colon is enough to count as having a port, so "host:" gets no default. An unbracketed "::1"
  // is cut at its last colon into host ":" and port 1. "host:70000" ends in digits and so passes
  // endsWithPort, but portOf gives 0 because the number is above 65535.
  const Case kCases[] = {
      {"example.org:8080", true, "example.org", "example.org:8080", 8080, true},
      {"example.org", false, "example.org", "example.org:443", 0, false},
      {"[::1]:443", true, "::1", "[::1]:443", 443, true},
      {"[::1]", false, "::1", "[::1]:443", 0, false},
      {"::1", true, ":", "::1", 1, true},
      {"host:", true, "host", "host:", 0, false},
      {"host:http", true, "host", "host:http", 0, false},
      {"host:70000", true, "host", "host:70000", 0, true},
      {":80", true, "", ":80", 80, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::hasPort(c.text), c.hasPort);
    EXPECT_EQ(net::hostOf(c.text), c.host);
    EXPECT_EQ(net::withDefaultPort("https", c.text), c.withDefault);
    EXPECT_EQ(net::portOf(c.text), c.port);
    EXPECT_EQ(net::endsWithPort(c.text), c.endsWithPort);
  }
  EXPECT_EQ(net::withDefaultPort("http", "example.org"), "example.org:80");
  // A scheme without a port of its own here falls back to 80.
  EXPECT_EQ(net::defaultPort("ftp"), "80");
}

TEST(Endpoint, TheTwoSplitsOfHostAndPort) {
  struct Case {
    const char* text;
    bool lastOk;  // splitHostPort: at the last colon, brackets checked and removed
    const char* lastHost;
    const char* lastPort;
    bool firstOk;  // splitAtColons: first piece and second piece
    const char* firstHost;
    const char* firstPort;
  };
  // splitAtColons knows nothing of brackets: "[2001:db8::1]:443" gives "[2001" and "db8", and
  // "a:b:80" loses its third piece, where splitHostPort keeps "a:b" as the host.
  const Case kCases[] = {
      {"a.test:80", true, "a.test", "80", true, "a.test", "80"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443", true, "[2001", "db8"},
      {"a:b:80", true, "a:b", "80", true, "a", "b"},
      {"noport", false, "", "", false, "noport", ""},
      {"[::1:80", false, "", "", true, "[", ""},
      {"a]b:80", false, "", "", true, "a]b", "80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Both calls write to these views, and the second must set them even when it returns false:
    // "noport" gives host "noport" and an empty port.
    std::string_view host, port;
    ASSERT_EQ(net::splitHostPort(c.text, host, port), c.lastOk);
    if (c.lastOk) {
      EXPECT_EQ(host, c.lastHost);
      EXPECT_EQ(port, c.lastPort);
    }
    EXPECT_EQ(net::splitAtColons(c.text, host, port), c.firstOk);
    EXPECT_EQ(host, c.firstHost);
    EXPECT_EQ(port, c.firstPort);
  }
}

TEST(Endpoint, SocketErrorsNameBothEnds) {
  const net::tcp::endpoint local(asio::ip::make_address("10.0.0.5"), 51234);
  const net::tcp::endpoint remote(asio::ip::make_address("2001:db8::7"), 80);
  EXPECT_EQ(net::endpointText(remote), "[2001:db8::7]:80");
  EXPECT_EQ(net::tcpErrorText("read", net::connectionText(local, remote), "Connection reset"),
            "read tcp 10.0.0.5:51234->[2001:db8::7]:80: Connection reset");
  // Ends can also be given as ready texts, which are joined as they stand.
  EXPECT_EQ(net::tcpErrorText("write", net::connectionText("?", "192.0.2.7:80"), "Broken pipe"),
            "write tcp ?->192.0.2.7:80: Broken pipe");
}

TEST(LocalEnd, FormedOnceWithPortZeroOrItsError) {
  struct Case {
    const char* address;
    bool numericOnly;
    const char* endpoint;  // empty: an error that starts with `error`
    const char* error;
  };
  // Port 0 is joined on before the text is split, so "[::1" is read as "[::1:0", and its unclosed
  // bracket is reported as a missing port.
  const Case kCases[] = {
      {"127.0.0.1", false, "127.0.0.1:0", ""},
      {"127.0.0.1", true, "127.0.0.1:0", ""},
      {"localhost", true, "", "lookup localhost: not numeric"},
      {"localhost", false, "127.0.0.1:0", ""},  // from the hosts file, the IPv4 address first
      {"[::1", false, "", "address [::1:0: missing port in address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto formed = net::formLocalEnd(c.address, c.numericOnly, "lookup %s: not numeric");
    // Tests the first character, so an empty text selects the error branch.
    if (*c.endpoint) {
      ASSERT_TRUE(formed.ok()) << formed.error().message;
      EXPECT_EQ(net::endpointText(*formed), c.endpoint);
    } else {
      ASSERT_FALSE(formed.ok());
      EXPECT_EQ(formed.error().message.rfind(c.error, 0), 0u) << formed.error().message;
    }
  }
}

}  // namespace
