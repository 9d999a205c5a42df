/*
 * Checks the metrics listener at two levels: metrics::answer, which turns a request head into a
 * status and the full response bytes, and a StatusServer bound to a loopback port and reached over
 * real sockets. The exposition and the readings come from callbacks, so counting their calls shows
 * which requests cost a reading. Each exchange() opens a fresh connection and depends on the
 * listener closing it after the answer.
 */
#include "metrics/status_server.hpp"

#include <gtest/gtest.h>

#include "metrics/status_page.hpp"

namespace {

// `contains` is looked for in the whole response, so it can match a header such as "Allow: GET" as
// well as the body.
struct RouteCase {
  const char* name;
  std::string head;
  int status;
  const char* contains;
};

TEST(StatusServer, AnswersByMethodAndPath) {
  const RouteCase kCases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "the exposition"},
      {"metrics with a query", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", 200, "the exposition"},
      {"metrics, HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200, "version=0.0.4"},
      {"page", "GET / HTTP/1.1\r\n\r\n", 200, "<!DOCTYPE html>"},
      {"other path", "GET /favicon.ico HTTP/1.1\r\n\r\n", 404, "404 page not found"},
      {"path below metrics", "GET /metrics/x HTTP/1.1\r\n\r\n", 404, "404 page not found"},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "Allow: GET\r\n"},
      {"head", "HEAD / HTTP/1.1\r\n\r\n", 405, "Allow: GET\r\n"},
      {"no version", "GET /metrics\r\n\r\n", 400, "malformed request"},
      {"garbage", "\x16\x03\x01\x02\x00", 400, "malformed request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int rendered = 0;
    const auto a = metrics::answer(c.head, [&rendered] {
      ++rendered;
      return std::string("the exposition\n");
    });
    EXPECT_EQ(a.status, c.status);
    // rfind from position 0 can match only at the start, so a result of 0 means the answer begins
    // with this status line.
    EXPECT_EQ(a.bytes.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u);
    EXPECT_NE(a.bytes.find(c.contains), std::string::npos);
    EXPECT_NE(a.bytes.find("Connection: close\r\n"), std::string::npos);
    // The body is exactly as long as the head says.
    const auto end = a.bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const auto lengthAt = a.bytes.find("Content-Length: ");
    // A missing header gives npos, which is above `end`, so this also stops the case before substr
    // would throw.
    ASSERT_LT(lengthAt, end);
    // 16 is the length of "Content-Length: " and 4 that of the blank line's "\r\n\r\n"; stoul
    // stops at the carriage return.
    EXPECT_EQ(std::stoul(a.bytes.substr(lengthAt + 16)), a.bytes.size() - end - 4);
    // The page answers 200 too but must not render the exposition, nor may a refused request.
    EXPECT_EQ(rendered, c.status == 200 && std::string(c.contains) != "<!DOCTYPE html>" ? 1 : 0);
  }
}

TEST(StatusServer, PageIsSelfContained) {
  const std::string page(metrics::kStatusPage);
  EXPECT_NE(page.find("fetch(\"/metrics\""), std::string::npos);
  // Each of these would make the browser load something beyond the page itself.
  for (const char* external : {"src=", "href=", "@import", "url("}) {
    SCOPED_TRACE(external);
    EXPECT_EQ(page.find(external), std::string::npos);
  }
}

// Sends `request` to the listener and reads the whole answer (the listener closes after it).
std::string exchange(const net::tcp::endpoint& at, const std::string& request) {
  asio::io_context ctx;
  net::tcp::socket sock(ctx);
  asio::error_code ec;
  sock.connect(at, ec);
  if (ec) return "connect: " + ec.message();
  // The write's error is not looked at, since the first read overwrites `ec`: an answer sent
  // before the whole request was taken is still collected.
  asio::write(sock, asio::buffer(request), ec);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    // The close arrives as an error with n of 0, so appending before the check loses nothing.
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) break;
  }
  return out;
}

TEST(StatusServer, ServesScrapesOnItsOwnThreadOneConnectionAfterAnother) {
  int reads = 0;
  auto started = metrics::StatusServer::start("127.0.0.1:0", [&reads] {
    ++reads;  // only the listener's thread calls it, one scrape at a time
    metrics::Readings r;
    r.cacheEntries = 77;
    return r;
  });
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Port 0 lets the system pick a free port, so the real one must be asked for.
  const auto at = started.value()->endpoint();
  ASSERT_NE(at.port(), 0);

  const std::string first = exchange(at, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first.substr(0, 200);
  EXPECT_NE(first.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // The leading newline ties the match to the start of a line, so a comment line naming the metric
  // cannot satisfy it.
  EXPECT_NE(first.find("\ntamsel_dns_cache_entries 77\n"), std::string::npos);

  // A head sent in pieces, then one beyond the bound.
  EXPECT_EQ(exchange(at, "GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  // The filler alone is kMaxHead long and no blank line follows, so the head passes the bound
  // without ever ending.
  const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(metrics::kMaxHead, 'a');
  EXPECT_EQ(exchange(at, huge).rfind("HTTP/1.1 431 ", 0), 0u);
  EXPECT_EQ(exchange(at, "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
  // The server must be gone before `reads` is compared: it is a plain int written on the
  // listener's thread.
  started.value().reset();
  EXPECT_EQ(reads, 1);
}

TEST(StatusServer, ListenErrorsNameTheMetricsListener) {
  auto first = metrics::StatusServer::start("127.0.0.1:0", [] { return metrics::Readings{}; });
  ASSERT_TRUE(first.ok());
  // `first` stays alive to the end of the test, which keeps this port taken for the second start.
  const std::string taken = "127.0.0.1:" + std::to_string(first.value()->endpoint().port());
  auto second = metrics::StatusServer::start(taken, [] { return metrics::Readings{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message.rfind("metrics: listen tcp " + taken + ": ", 0), 0u)
      << second.error().message;
}

}  // namespace
