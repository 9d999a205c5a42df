// How origin answers reach the client: the status line, the added fields, the framing and the
// keep-alive decision, through the engine and the server over real sockets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/proxy_harness.hpp"
#include "support/raw_client.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::ProxyHarness;
using testsupport::reply;
using testsupport::RawClient;
using Fields = FakeReply::Fields;
using Lines = std::vector<std::string>;

// Too long for the proxy to state a length: the cases in kAnswers expect a Content-Length for a
// ten-byte body that came without one, but chunks or a close for this one.
const std::string kLong(100000, 'z');

// One origin answer and what the client must see of it. The names are compared as a whole list,
// the values only where given, so a field whose value changes from run to run, such as an added
// Date, is checked by its presence alone.
struct AnswerCase {
  const char* name;
  std::string request;
  FakeReply origin;
  std::string statusLine;
  Lines names;  // the fields the client gets, in wire order
  Fields values;
  std::string body;
  bool closed;
};

// The names show the order on the wire: the origin's fields come first, sorted by name, then the
// added ones. In the case that keeps the Date, the origin gives Date before Content-Type and the
// client gets Content-Type, Date and then the added Content-Length. A Connection or
// Transfer-Encoding field that the proxy adds comes last.
const AnswerCase kAnswers[] = {
    {"short body without length",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(200, "200 OK", {}, {"0123456789"}),
     "HTTP/1.1 200 OK",
     {"Date", "Content-Length", "Content-Type"},
     {{"Content-Length", "10"}},
     "0123456789",
     false},
    {"long body without length, 1.1 client",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(200, "200 OK", {}, {kLong.substr(0, 40000), kLong.substr(40000)}),
     "HTTP/1.1 200 OK",
     {"Date", "Content-Type", "Transfer-Encoding"},
     {{"Transfer-Encoding", "chunked"}},
     kLong,
     false},
    {"long body without length, 1.0 client",
     "GET http://o.test/ HTTP/1.0\r\n\r\n",
     reply(200, "200 OK", {}, {kLong}),
     "HTTP/1.0 200 OK",
     {"Date", "Content-Type"},
     {},
     kLong,
     true},
    {"origin's reason phrase is not passed on",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(200, "200 Okay", {{"Content-Length", "2"}}, {"ok"}),
     "HTTP/1.1 200 OK",
     {"Content-Length", "Date", "Content-Type"},
     {},
     "ok",
     false},
    {"code outside the table",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(299, "299 Fine", {}, {}),
     "HTTP/1.1 299 status code 299",
     {"Date", "Content-Length", "Content-Type"},
     {{"Content-Length", "0"}},
     "",
     false},
    {"origin's Date is kept",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(200, "200 OK", {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}, {"Content-Type", "a/b"}},
           {"x"}),
     "HTTP/1.1 200 OK",
     {"Content-Type", "Date", "Content-Length"},
     {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
     "x",
     false},
    {"client asks to close",
     "GET http://o.test/ HTTP/1.1\r\nConnection: close\r\n\r\n",
     reply(200, "200 OK", {{"Content-Type", "a/b"}}, {"x"}),
     "HTTP/1.1 200 OK",
     {"Content-Type", "Date", "Content-Length", "Connection"},
     {{"Connection", "close"}},
     "x",
     true},
    {"origin asks to close",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(200, "200 OK", {{"Connection", "close"}, {"Content-Type", "a/b"}}, {"x"}),
     "HTTP/1.1 200 OK",
     {"Connection", "Content-Type", "Date", "Content-Length"},
     {{"Connection", "close"}},
     "x",
     true},
    {"304 keeps no body fields",
     "GET http://o.test/ HTTP/1.1\r\n\r\n",
     reply(304, "304 Not Modified", {{"Content-Type", "a/b"}, {"Etag", "\"1\""}}, {}),
     "HTTP/1.1 304 Not Modified",
     {"Etag", "Date"},
     {},
     "",
     false},
};

// Each case has a proxy and a connection of its own, because some cases end the connection and the
// queued origin reply must meet exactly one request.
TEST(Framing, OriginAnswersReachTheClientFramedAnew) {
  for (const auto& c : kAnswers) {
    SCOPED_TRACE(c.name);
    ProxyHarness proxy;
    proxy.origin().push(c.origin);
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.readReply();
    // An incomplete reply ends the whole test, as the checks below would read a half-filled reply.
    // The raw text is cut to 300 bytes to keep a 100000-byte body out of the message.
    ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
    EXPECT_EQ(r.statusLine, c.statusLine);
    // Comparing whole lists also catches an extra, missing or misplaced field, which the value
    // checks on the next line would not.
    EXPECT_EQ(r.names(), c.names);
    for (const auto& [name, value] : c.values) EXPECT_EQ(r.field(name), value) << name;
    // The sizes are compared first because a mismatch prints two short numbers; the content check
    // below is a plain bool for the same reason.
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    if (c.closed) {
      EXPECT_TRUE(client.atEnd());
    } else {
      // Still open: a next request is answered on the same connection.
      ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\n\r\n"));
      // A path without a host is answered by the engine itself with a 500, so no second origin
      // reply has to be queued. Leftover bytes of the first body would show up here in place of
      // the status line.
      EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 500 Internal Server Error");
    }
  }
}

struct SniffCase {
  std::string firstBytes;
  const char* type;
};

using namespace std::literals;

// Entries with a zero byte need the s suffix: from a plain literal the string would stop at the
// first zero, and the icon entry would be empty instead of six bytes. In a new entry, mind that a
// hex escape swallows any hex digits that follow it.
const SniffCase kSniffed[] = {
    {"  <!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
    {"<HtMl><body>", "text/html; charset=utf-8"},
    {"\n<p>x", "text/html; charset=utf-8"},
    {"<!-- note -->", "text/html; charset=utf-8"},
    {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"%PDF-1.4", "application/pdf"},
    {"%!PS-Adobe-3.0", "application/postscript"},
    {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBFx"s, "text/plain; charset=utf-8"},
    {"GIF89a...", "image/gif"},
    {"GIF87a...", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A...."s, "image/png"},
    {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
    {"BM....", "image/bmp"},
    {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon"},
    {"OggS\x00\x02"s, "application/ogg"},
    {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"\x1A\x45\xDF\xA3...."s, "video/webm"},
    {"Rar \x1A\x07\x00...."s, "application/x-rar-compressed"},
    {"PK\x03\x04...."s, "application/zip"},
    {"\x1F\x8B\x08\x00...."s, "application/x-gzip"},
    {"just some text\r\n", "text/plain; charset=utf-8"},
    {"text then \x01 a control byte"s, "application/octet-stream"},
};

// All cases share one connection, so each answer must also be framed well enough for the next
// request to be served after it.
TEST(Framing, ContentTypeIsSniffedFromTheFirstBytes) {
  ProxyHarness proxy;
  RawClient client(proxy.port());
  for (const auto& c : kSniffed) {
    SCOPED_TRACE(c.type);
    // The reply carries no Content-Type, which leaves the proxy to derive one from the body.
    proxy.origin().push(reply(200, "200 OK", {}, {c.firstBytes}));
    ASSERT_TRUE(client.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
    auto r = client.readReply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.field("Content-Type"), c.type);
    EXPECT_TRUE(r.body == c.firstBytes);
  }
  // Only the first 512 bytes count: a control byte later leaves text as text.
  proxy.origin().push(reply(200, "200 OK", {}, {std::string(512, 't') + "\x01"}));
  // The control byte sits at offset 512, the first one not looked at. In the last table entry it
  // sits at offset 10 and turns the type into application/octet-stream.
  ASSERT_TRUE(client.send("GET http://o.test/ HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readReply().field("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
