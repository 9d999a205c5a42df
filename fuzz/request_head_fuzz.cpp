// Request heads from a client. The input is what a client sends on one connection, found as heads
// whether it arrives at once, byte by byte or in random pieces. Each head either fails to parse or
// gives a request whose framing is consistent; a request that would be forwarded (an absolute
// http or https URL with a host, not CONNECT) is then formed into the head the origin gets, the
// way the transport forms it (forward::requestHead), after the fields the engine drops are gone.
// That head must be one head, parse, and be the same request: method, origin-form target, host,
// close flag, body framing and every passed-on field with its value.
//
// The forwarded head is built by the transport's own formatter rather than a copy of it, so that
// this target checks the bytes origins really receive.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forward/http_transport.hpp"
#include "fuzz_support.hpp"
#include "head_feed.hpp"
#include "http/head.hpp"
#include "upstream/connect_request.hpp"

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Fields the engine removes before its transport sees a request.
constexpr std::string_view kDroppedByEngine[] = {"Accept-Encoding", "Proxy-Connection",
                                                 "Connection", "Proxy-Authorization"};
// Fields the forwarded head writes itself, whatever the request held.
constexpr std::string_view kWrittenByTransport[] = {"Host", "User-Agent", "Content-Length",
                                                    "Transfer-Encoding", "Trailer"};

bool isOneOf(std::string_view name, const auto& list) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A value as a forwarded line carries it: CR and LF as blanks, then trimmed.
std::string lineValue(std::string_view v) {
  std::string s(v);
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && blank(s[lead])) ++lead;
  return s.substr(lead);
}

void requireConsistentFraming(const http::Request& req) {
  FUZZ_REQUIRE(!req.header.has("Transfer-Encoding"), "Transfer-Encoding left in the fields");
  FUZZ_REQUIRE(!req.header.has("Host"), "Host left in the fields");
  switch (req.bodyKind) {
    case http::BodyKind::Chunked:
      FUZZ_REQUIRE(req.contentLength == -1 && !req.header.has("Content-Length"),
                   "a chunked body with a length");
      break;
    case http::BodyKind::Length:
      FUZZ_REQUIRE(req.contentLength > 0, "a length body without a length");
      break;
    case http::BodyKind::UntilClose:
      FUZZ_REQUIRE(req.close && req.contentLength == -1, "a body to the end of a kept stream");
      break;
    case http::BodyKind::Empty:
      break;
  }
  if (req.method == "HEAD") FUZZ_REQUIRE(req.bodyKind == http::BodyKind::Empty, "HEAD with a body");
}

void requireSameWhenForwarded(http::Request req) {
  for (std::string_view name : kDroppedByEngine) req.header.del(name);
  const auto framing = forward::requestFraming(req);
  const bool addGzip = req.method != "HEAD";  // Accept-Encoding is gone
  const std::string head = forward::requestHead(req, framing, addGzip);
  const std::string shown = fuzzsupport::printable(head);

  std::size_t scanned = 0;
  FUZZ_REQUIRE(http::findHeadEnd(head, scanned) == head.size(),
               "the forwarded head does not end where it should: " + shown);
  auto parsed = http::parseRequestHead(head);
  FUZZ_REQUIRE(parsed.ok(),
               "the forwarded head does not parse: " + parsed.error().message + "\n  " + shown);
  const http::Request& out = *parsed;

  FUZZ_REQUIRE(out.method == (req.method.empty() ? "GET" : req.method), "method changed: " + shown);
  FUZZ_REQUIRE(out.major == 1 && out.minor == 1, "not HTTP/1.1: " + shown);
  FUZZ_REQUIRE(out.url.scheme.empty() && out.url.host.empty(), "not origin form: " + shown);
  FUZZ_REQUIRE(out.url.path == (req.url.path.empty() ? "/" : req.url.path),
               "path changed: " + shown);
  FUZZ_REQUIRE(out.url.rawQuery == req.url.rawQuery, "query changed: " + shown);
  FUZZ_REQUIRE(out.host == lineValue(req.host), "host changed: " + shown);
  FUZZ_REQUIRE(out.close == req.close, "close flag changed: " + shown);

  switch (framing.kind) {
    case forward::RequestFraming::Kind::Chunked:
      // A HEAD request reads its body as empty, whatever it declares; the length stays unknown.
      FUZZ_REQUIRE(out.contentLength == -1 && !out.header.has("Content-Length") &&
                       (out.bodyKind == http::BodyKind::Chunked || out.method == "HEAD"),
                   "chunked framing lost: " + shown);
      break;
    case forward::RequestFraming::Kind::Length:
      FUZZ_REQUIRE(
          out.contentLength == framing.length && out.header.values("Content-Length").size() == 1,
          "length framing changed: " + shown);
      break;
    case forward::RequestFraming::Kind::None:
      FUZZ_REQUIRE(!out.header.has("Content-Length") && out.bodyKind != http::BodyKind::Chunked &&
                       !(out.method == "HEAD" && out.contentLength == -1),
                   "framing appeared: " + shown);
      break;
  }

  const std::string agent = req.header.has("User-Agent") ? lineValue(req.header.get("User-Agent"))
                                                         : std::string(upstream::kDefaultUserAgent);
  const auto agents = out.header.values("User-Agent");
  FUZZ_REQUIRE(agent.empty() ? agents.empty() : agents.size() == 1 && agents[0] == agent,
               "User-Agent changed: " + shown);

  // Every other field, in the order the origin gets them (sorted by name), with its value.
  FieldList sent;
  for (const http::Field& f : req.header.sorted()) {
    if (isOneOf(f.name, kWrittenByTransport)) continue;
    if (f.name.find_first_of("\r\n") != std::string_view::npos) continue;  // cannot be a line
    sent.emplace_back(f.name, lineValue(f.value));
  }
  FieldList got;
  for (const http::Field& f : out.header.fields()) {
    if (f.name == "User-Agent" || f.name == "Content-Length") continue;
    if (addGzip && f.name == "Accept-Encoding") continue;
    got.emplace_back(f.name, f.value);
  }
  FUZZ_REQUIRE(got == sent, "fields changed: " + shown);
  if (addGzip) {
    FUZZ_REQUIRE(out.header.get("Accept-Encoding") == "gzip", "gzip not asked for: " + shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::bytes(data, size);
  for (const std::string& head : fuzzsupport::headsInEverySplit(input)) {
    auto req = http::parseRequestHead(head);
    if (!req.ok()) continue;
    requireConsistentFraming(*req);
    const auto& url = req->url;
    if (req->method != "CONNECT" && (url.scheme == "http" || url.scheme == "https") &&
        !url.host.empty()) {
      requireSameWhenForwarded(std::move(req).value());
    }
  }
  return 0;
}
