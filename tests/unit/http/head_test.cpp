/*
 * Checks how the head of an HTTP message is found in a byte stream and turned into a Request or a
 * ResponseHead. findHeadEnd() gives the length of the first complete head in a growing buffer;
 * parseRequestHead() or parseResponseHead() takes those bytes and yields the parsed head, with its
 * body framing settled, or an error text. Tables hold the heads that must parse and those that
 * must be refused, and a short loop runs each table. The last tests join the two stages, first on
 * streams cut at every piece size and then on thousands of randomly edited heads.
 */
#include "http/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

using namespace std::string_literals;

// Every field as "Name: value" lines, in arrival order.
std::vector<std::string> lines(const Header& h) {
  std::vector<std::string> out;
  // An empty value still leaves the blank after the colon, hence the expected "Empty: " in
  // kRequestCases.
  for (const Field& f : h.fields()) out.push_back(std::string(f.name) + ": " + std::string(f.value));
  return out;
}

using Lines = std::vector<std::string>;

// One head that must parse, with its full result, so that a row about one rule also holds the
// others in place.
struct RequestCase {
  const char* name;
  // Complete with its closing empty line, the way findHeadEnd() would cut it.
  std::string head;
  // Kept as sent. "get" does not count as GET: without framing fields its length is -1, where GET
  // has 0.
  const char* method;
  const char* target;
  // Each number may go up to 1000000; a major of 1000001 is refused in kRequestErrors.
  int major, minor;
  const char* host;
  // Whether the connection ends after this request. HTTP/1.1 closes when the first Connection
  // value lists close, in any case of letters; a close in a later field does not count. 1.0 closes
  // unless it finds keep-alive, and 0.9 closes even then. A request with both chunked coding and a
  // Content-Length closes as well.
  bool close;
  // Chunked coding wins over a length. With neither, a bare POST is UntilClose in 1.0, where the
  // connection closes, but Empty in 1.1, where waiting for the end would block a client that keeps
  // the connection open for its answer. GET and HEAD stay Empty in 1.0 too.
  BodyKind kind;
  // -1 is an unknown length and 0 a known empty body. A chunked body is -1 even beside a
  // Content-Length, and so is a bare POST, whereas a bare GET or HEAD has 0.
  std::int64_t length;
  Lines fields;
};

// clang-format off
const RequestCase kRequestCases[] = {
    {"absolute GET 1.1", "GET http://h/p HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "http://h/p", 1,
     1, "h", false, BodyKind::Empty, 0, {}},
    {"host from the field for origin form", "GET /p HTTP/1.1\r\nHost: h:81\r\nA: 1\r\n\r\n", "GET",
     "/p", 1, 1, "h:81", false, BodyKind::Empty, 0, {"A: 1"}},
    {"first Host value", "GET /p HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "GET", "/p", 1, 1, "a",
     false, BodyKind::Empty, 0, {}},
    {"bare LF lines", "GET /p HTTP/1.1\nX: 1\n\n", "GET", "/p", 1, 1, "", false, BodyKind::Empty,
     0, {"X: 1"}},
    {"canonical names, values trimmed, repeats kept",
     "GET /p HTTP/1.1\r\nx-custom-header:  a b \t\r\nuser-agent: z\r\nX-CUSTOM-HEADER:\tc\r\n"
     "Empty:\r\n\r\n",
     "GET", "/p", 1, 1, "", false, BodyKind::Empty, 0,
     {"X-Custom-Header: a b", "User-Agent: z", "X-Custom-Header: c", "Empty: "}},
    {"continuation lines joined with one blank",
     "GET /p HTTP/1.1\r\nX: a  \r\n  b\r\n\tc \r\nY: d\r\n\r\n", "GET", "/p", 1, 1, "", false,
     BodyKind::Empty, 0, {"X: a b c", "Y: d"}},
    {"continuation of an empty value", "GET /p HTTP/1.1\r\nX:\r\n b\r\n\r\n", "GET", "/p", 1, 1,
     "", false, BodyKind::Empty, 0, {"X: b"}},
    {"colon inside the value", "GET /p HTTP/1.1\r\nX: a:b: c\r\n\r\n", "GET", "/p", 1, 1, "", false,
     BodyKind::Empty, 0, {"X: a:b: c"}},
    {"Pragma adds Cache-Control", "GET /p HTTP/1.1\r\nPragma: no-cache\r\n\r\n", "GET", "/p", 1, 1,
     "", false, BodyKind::Empty, 0, {"Pragma: no-cache", "Cache-Control: no-cache"}},
    {"Pragma leaves an existing Cache-Control",
     "GET /p HTTP/1.1\r\nCache-Control: max-age=0\r\nPragma: no-cache\r\n\r\n", "GET", "/p", 1, 1,
     "", false, BodyKind::Empty, 0, {"Cache-Control: max-age=0", "Pragma: no-cache"}},
    {"Pragma other than exactly no-cache", "GET /p HTTP/1.1\r\nPragma: No-Cache\r\n\r\n", "GET",
     "/p", 1, 1, "", false, BodyKind::Empty, 0, {"Pragma: No-Cache"}},
    {"1.1 close removes Connection", "GET /p HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
     "GET", "/p", 1, 1, "", true, BodyKind::Empty, 0, {}},
    {"1.1 close only in a later Connection value",
     "GET /p HTTP/1.1\r\nConnection: te\r\nConnection: close\r\n\r\n", "GET", "/p", 1, 1, "", false,
     BodyKind::Empty, 0, {"Connection: te", "Connection: close"}},
    {"1.1 closed word is not close", "GET /p HTTP/1.1\r\nConnection: closed\r\n\r\n", "GET", "/p",
     1, 1, "", false, BodyKind::Empty, 0, {"Connection: closed"}},
    {"1.0 closes by default", "GET /p HTTP/1.0\r\n\r\n", "GET", "/p", 1, 0, "", true,
     BodyKind::Empty, 0, {}},
    {"1.0 keep-alive in any case", "GET /p HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n", "GET", "/p",
     1, 0, "", false, BodyKind::Empty, 0, {"Connection: KEEP-ALIVE"}},
    {"0.9 always closes", "GET /p HTTP/0.9\r\nConnection: keep-alive\r\n\r\n", "GET", "/p", 0, 9,
     "", true, BodyKind::Empty, 0, {"Connection: keep-alive"}},
    {"large version numbers", "GET /p HTTP/1000000.1000000\r\n\r\n", "GET", "/p", 1000000, 1000000,
     "", false, BodyKind::Empty, 0, {}},
    {"Content-Length frames the body", "POST /p HTTP/1.1\r\nContent-Length:  42 \r\n\r\n", "POST",
     "/p", 1, 1, "", false, BodyKind::Length, 42, {"Content-Length: 42"}},
    {"agreeing Content-Length fields kept once",
     "POST /p HTTP/1.1\r\nContent-Length: 3\r\nA: 1\r\nContent-Length:  3\r\n\r\n", "POST", "/p", 1,
     1, "", false, BodyKind::Length, 3, {"Content-Length: 3", "A: 1"}},
    {"tab and visible bytes inside a value", "GET /p HTTP/1.1\r\nX: a\tb \x80\xff ~\r\n\r\n", "GET",
     "/p", 1, 1, "", false, BodyKind::Empty, 0, {"X: a\tb \x80\xff ~"}},
    {"every token character in a name", "GET /p HTTP/1.1\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n", "GET",
     "/p", 1, 1, "", false, BodyKind::Empty, 0, {"!#$%&'*+-.^_`|~09az: v"}},
    {"Content-Length 0", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/p", 1, 1, "",
     false, BodyKind::Empty, 0, {"Content-Length: 0"}},
    {"empty Content-Length removed", "POST /p HTTP/1.1\r\nContent-Length: \r\n\r\n", "POST", "/p",
     1, 1, "", false, BodyKind::Empty, -1, {}},
    {"chunked and a length: framed by chunking, last on its connection",
     "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\nA: 1\r\n\r\n", "POST",
     "/p", 1, 1, "", true, BodyKind::Chunked, -1, {"A: 1"}},
    {"chunked with blanks around it", "POST /p HTTP/1.1\r\nTransfer-Encoding: \t CHUNKED \r\n\r\n",
     "POST", "/p", 1, 1, "", false, BodyKind::Chunked, -1, {}},
    {"chunked folded onto a second line",
     "POST /p HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", "POST", "/p", 1, 1, "", false,
     BodyKind::Chunked, -1, {}},
    {"POST without framing: unknown length, empty body", "POST /p HTTP/1.1\r\n\r\n", "POST", "/p",
     1, 1, "", false, BodyKind::Empty, -1, {}},
    {"POST without framing from a closing client runs to the end", "POST /p HTTP/1.0\r\n\r\n",
     "POST", "/p", 1, 0, "", true, BodyKind::UntilClose, -1, {}},
    {"HEAD with a zero length", "HEAD /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HEAD", "/p", 1,
     1, "", false, BodyKind::Empty, 0, {"Content-Length: 0"}},
    {"HEAD from a closing client", "HEAD /p HTTP/1.0\r\n\r\n", "HEAD", "/p", 1, 0, "", true,
     BodyKind::Empty, 0, {}},
    {"lower-case method kept", "get /p HTTP/1.1\r\n\r\n", "get", "/p", 1, 1, "", false,
     BodyKind::Empty, -1, {}},
    {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: other:1\r\n\r\n", "CONNECT",
     "example.com:443", 1, 1, "example.com:443", false, BodyKind::Empty, -1, {}},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", 1, 1, "h", false,
     BodyKind::Empty, -1, {}},
};
// clang-format on

TEST(ParseRequestHead, Table) {
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    auto r = parseRequestHead(c.head);
    // Ends the test on an error, because value() below needs a successful result.
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Request& req = r.value();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.major, c.major);
    EXPECT_EQ(req.minor, c.minor);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.close, c.close);
    EXPECT_EQ(req.bodyKind, c.kind);
    EXPECT_EQ(req.contentLength, c.length);
    // Order and repeats count, as the two lists are compared element by element.
    EXPECT_EQ(lines(req.header), c.fields);
    // The parser says how the body is framed but attaches none, even in the rows with a length.
    EXPECT_EQ(req.body, nullptr);
  }
}

TEST(ParseRequestHead, UrlIsParsed) {
  // The scheme comes out in lower case, the user info is split off, the port stays with the host,
  // the path is unescaped and the query loses its question mark.
  auto r = parseRequestHead("GET HTTP://u:p@h:81/a%20b?q HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->url.scheme, "http");
  EXPECT_EQ(r->url.username, "u");
  EXPECT_EQ(r->url.host, "h:81");
  EXPECT_EQ(r->url.path, "/a b");
  EXPECT_EQ(r->url.rawQuery, "q");
  // There is no Host field here, so this comes from the target, again without the user info.
  EXPECT_EQ(r->host, "h:81");
}

TEST(Request, AtLeast) {
  Request r;
  r.major = 1, r.minor = 0;
  EXPECT_TRUE(r.atLeast(1, 0));
  EXPECT_FALSE(r.atLeast(1, 1));
  // The major number decides first: 2.0 is at least 1.1 although 0 is below 1, and 0.9 is below
  // 1.0 although 9 is above 0.
  r.major = 2, r.minor = 0;
  EXPECT_TRUE(r.atLeast(1, 1));
  r.major = 0, r.minor = 9;
  EXPECT_FALSE(r.atLeast(1, 0));
}

// One head that must be refused; the request and the response tables share it.
struct ErrorCase {
  const char* name;
  // Rows with a NUL use the s suffix, which keeps the full length of the literal. Built from a
  // plain literal, the string would end at the NUL.
  std::string head;
  // The exact message. Control bytes in a quoted method, target or name are escaped, while a value
  // with a control byte is not quoted at all, just the name of its field. Transfer codings appear
  // in lower case and joined without blanks: "chunked, chunked" becomes "chunked,chunked".
  const char* error;
};

// clang-format off
const ErrorCase kRequestErrors[] = {
    {"no version", "GET /x\r\n\r\n", "malformed HTTP request \"GET /x\""},
    {"no blank", "GET\r\n\r\n", "malformed HTTP request \"GET\""},
    {"empty request line", "\r\n", "malformed HTTP request \"\""},
    {"bad version word", "GET /x HTTZ/1.1\r\n\r\n", "malformed HTTP version \"HTTZ/1.1\""},
    {"lower-case version", "GET /x http/1.1\r\n\r\n", "malformed HTTP version \"http/1.1\""},
    {"third blank", "GET /x HTTP/1.1 \r\n\r\n", "malformed HTTP version \"HTTP/1.1 \""},
    {"version without dot", "GET /x HTTP/1\r\n\r\n", "malformed HTTP version \"HTTP/1\""},
    {"version too large", "GET /x HTTP/1000001.0\r\n\r\n",
     "malformed HTTP version \"HTTP/1000001.0\""},
    {"version minor missing", "GET /x HTTP/1.\r\n\r\n", "malformed HTTP version \"HTTP/1.\""},
    {"signed version", "GET /x HTTP/+1.1\r\n\r\n", "malformed HTTP version \"HTTP/+1.1\""},
    {"bad target", "GET x HTTP/1.1\r\n\r\n", "invalid URI for request"},
    {"bad escape in target", "GET /%zz HTTP/1.1\r\n\r\n", "invalid URL escape \"%zz\""},
    {"field without colon", "GET /x HTTP/1.1\r\nA: 1\r\nNoColon\r\n\r\n",
     "malformed MIME header line: NoColon"},
    {"continuation before any field", "GET /x HTTP/1.1\r\n B: 1\r\n\r\n",
     "malformed MIME header line:  B: 1"},
    {"unsupported transfer encoding",
     "POST /x HTTP/1.1\r\nTransfer-Encoding: GZip, chunked\r\n\r\n",
     "unsupported transfer encoding \"gzip\""},
    {"empty transfer encoding part", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked,\r\n\r\n",
     "unsupported transfer encoding \"\""},
    {"two chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     "too many transfer encodings \"chunked,chunked\""},
    {"negative Content-Length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
     "bad Content-Length \"-1\""},
    {"Content-Length with letters", "POST /x HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
     "bad Content-Length \"1 2\""},
    {"Content-Length beyond 63 bits",
     "POST /x HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
     "bad Content-Length \"9223372036854775808\""},
    {"Content-Length in HEAD still checked", "HEAD /x HTTP/1.1\r\nContent-Length: x\r\n\r\n",
     "bad Content-Length \"x\""},
};

// What a request may not carry: each of these reached origins as sent, where an origin that reads
// names or framing more loosely sees another request than the proxy did.
const ErrorCase kRefusedRequests[] = {
    {"CR inside the method", "GE\rT http://h/ HTTP/1.1\r\n\r\n", "invalid method \"GE\\rT\""},
    {"method with a separator", "G(T http://h/ HTTP/1.1\r\n\r\n", "invalid method \"G(T\""},
    {"empty method", " http://h/ HTTP/1.1\r\n\r\n", "invalid method \"\""},
    {"NUL inside the method", "GE\0T /x HTTP/1.1\r\n\r\n"s,
     "invalid method \"GE\\x00T\""},
    {"CR inside the target", "GET http://h/p?q=1\rX-Injected:%20yes HTTP/1.1\r\n\r\n",
     "invalid request target \"http://h/p?q=1\\rX-Injected:%20yes\""},
    {"tab inside the target", "GET /a\tb HTTP/1.1\r\n\r\n", "invalid request target \"/a\\tb\""},
    {"DEL inside the target", "GET /a\x7f HTTP/1.1\r\n\r\n", "invalid request target \"/a\\x7f\""},
    {"tab before the colon", "POST /x HTTP/1.1\r\nContent-Length\t: 20\r\n\r\n",
     "invalid header field name \"Content-Length\\t\""},
    {"blank before the colon", "POST /x HTTP/1.1\r\nContent-Length : 20\r\n\r\n",
     "invalid header field name \"Content-Length \""},
    {"blank inside a name", "GET /x HTTP/1.1\r\nUser Agent: z\r\n\r\n",
     "invalid header field name \"User Agent\""},
    {"vertical tab before the colon", "POST /x HTTP/1.1\r\nTransfer-Encoding\x0b: chunked\r\n\r\n",
     "invalid header field name \"Transfer-Encoding\\v\""},
    {"NUL inside a name", "GET /x HTTP/1.1\r\nX\0nul: v\r\n\r\n"s,
     "invalid header field name \"X\\x00nul\""},
    {"CR inside a name", "GET /x HTTP/1.1\r\nX\rY: v\r\n\r\n", "invalid header field name \"X\\rY\""},
    {"empty name", "GET /x HTTP/1.1\r\n: empty-name\r\n\r\n", "invalid header field name \"\""},
    {"separator inside a name", "GET /x HTTP/1.1\r\nX@Y: v\r\n\r\n",
     "invalid header field name \"X@Y\""},
    {"byte above ASCII inside a name", "GET /x HTTP/1.1\r\nX\xc3\xa9: v\r\n\r\n",
     "invalid header field name \"X\xc3\xa9\""},
    {"NUL inside a value", "GET /x HTTP/1.1\r\nY: a\0b\r\n\r\n"s,
     "invalid header field value for \"Y\""},
    {"CR inside a value", "GET /x HTTP/1.1\r\nY: a\rb\r\n\r\n", "invalid header field value for \"Y\""},
    {"escape byte inside a value", "GET /x HTTP/1.1\r\nY: a\x1b[0m\r\n\r\n",
     "invalid header field value for \"Y\""},
    {"DEL inside a value", "GET /x HTTP/1.1\r\nY: a\x7f\r\n\r\n", "invalid header field value for \"Y\""},
    {"control byte in a continuation line", "GET /x HTTP/1.1\r\nY: a\r\n b\x0c\r\n\r\n",
     "invalid header field value for \"Y\""},
    {"control byte in a Host value", "GET /x HTTP/1.1\r\nHost: h\x01\r\n\r\n",
     "invalid header field value for \"Host\""},
    {"Content-Length fields that disagree",
     "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
     "conflicting Content-Length \"3\" and \"4\""},
    {"an empty Content-Length beside a number",
     "POST /x HTTP/1.1\r\nContent-Length: \r\nContent-Length: 4\r\n\r\n",
     "conflicting Content-Length \"\" and \"4\""},
    {"a second Transfer-Encoding field counts",
     "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
     "unsupported transfer encoding \"gzip\""},
    {"chunked twice over two fields",
     "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     "too many transfer encodings \"chunked,chunked\""},
    {"identity in a request", "POST /x HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
     "unsupported transfer encoding \"identity\""},
    {"identity before chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n",
     "unsupported transfer encoding \"identity\""},
    {"HEAD with a length", "HEAD /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
     "body declared for HEAD"},
    {"HEAD chunked", "HEAD /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
     "body declared for HEAD"},
};
// clang-format on

TEST(ParseRequestHead, Errors) {
  // Numbers take digits only, so the length "-1" and the version "+1.1" both fail.
  // 9223372036854775808 is 2 to the 63rd, one more than the signed 64-bit contentLength can hold,
  // and must be refused instead of wrapping to a negative length.
  for (const auto& c : kRequestErrors) {
    SCOPED_TRACE(c.name);
    auto r = parseRequestHead(c.head);
    // ASSERT leaves the whole test, so the rows behind a head that wrongly parses do not run.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Such heads are refused, not repaired. Take "Content-Length\t: 20": a reader that trims the name
// expects 20 body bytes, one that does not expects none, and the two disagree on where the next
// request starts. Two lengths of 3 and 4 are a conflict for the same reason, while 3 and 3 pass in
// kRequestCases.
TEST(ParseRequestHead, RefusesWhatOriginsCouldReadOtherwise) {
  for (const auto& c : kRefusedRequests) {
    SCOPED_TRACE(c.name);
    auto r = parseRequestHead(c.head);
    // EXPECT lets the other rows run when a head is wrongly accepted, and the test below keeps
    // error() from being called on a successful result.
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The counterpart of RequestCase. Responses are read more leniently: a NUL or CR inside a value
// becomes a blank, and "x y : v" comes out as "X-Y: v", where a request would be refused. A NUL,
// CR or tab in a name is an error here too.
struct ResponseCase {
  const char* name;
  std::string head;
  // Method of the request being answered, needed because a reply to HEAD has no body whatever its
  // fields say. With "Content-Length: 1234" the length and the field stay, yet the kind is Empty.
  const char* method;
  // Decimal, but not held to three digits: 2000 parses, while 2000000000 is refused in
  // kResponseErrors.
  int status;
  // The code, a blank and the reason as sent. The blank is there without a reason too, so
  // "HTTP/1.1 204" gives "204 ".
  const char* statusText;
  int major, minor;
  // Follows the version and Connection rules of requests, and is also true when neither a length
  // nor chunked coding is given, since the body then ends with the connection. A HEAD reply
  // without a length has no body to end and stays open. Chunked coding beside a length does not
  // close here, unlike in a request.
  bool close;
  // 100, 199, 204 and 304 are Empty whatever the framing fields say. The 304 row with
  // "Content-Length: x" even parses, whereas a bad length on a 200 is an error.
  BodyKind kind;
  // 0 for those statuses even when the field says 50; -1 for chunked or unknown lengths.
  std::int64_t length;
  // A 304 keeps its Content-Length, while one beside chunked coding is dropped together with
  // Transfer-Encoding.
  Lines fields;
};

// clang-format off
const ResponseCase kResponseCases[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "GET", 200, "200 OK", 1, 1, false,
     BodyKind::Length, 10, {"Content-Length: 10"}},
    {"reason phrase as sent", "HTTP/1.1 200 Okay fine\r\nContent-Length: 0\r\n\r\n", "GET", 200,
     "200 Okay fine", 1, 1, false, BodyKind::Empty, 0, {"Content-Length: 0"}},
    {"no reason phrase", "HTTP/1.1 204\r\n\r\n", "GET", 204, "204 ", 1, 1, false, BodyKind::Empty,
     0, {}},
    {"empty reason phrase", "HTTP/1.1 299 \r\nContent-Length: 1\r\n\r\n", "GET", 299, "299 ", 1, 1,
     false, BodyKind::Length, 1, {"Content-Length: 1"}},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     "GET", 200, "200 OK", 1, 1, false, BodyKind::Chunked, -1, {}},
    {"neither: until close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", "GET", 200, "200 OK", 1, 1, true,
     BodyKind::UntilClose, -1, {"X: y"}},
    {"HEAD keeps Content-Length, no body",
     "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "HEAD", 200, "200 OK", 1, 1, false,
     BodyKind::Empty, 1234, {"Content-Length: 1234"}},
    {"HEAD without length does not close", "HTTP/1.1 200 OK\r\n\r\n", "HEAD", 200, "200 OK", 1, 1,
     false, BodyKind::Empty, -1, {}},
    {"HEAD chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "HEAD", 200,
     "200 OK", 1, 1, false, BodyKind::Empty, -1, {}},
    {"100 has no body", "HTTP/1.1 100 Continue\r\n\r\n", "POST", 100, "100 Continue", 1, 1, false,
     BodyKind::Empty, 0, {}},
    {"199 has no body", "HTTP/1.1 199 X\r\nContent-Length: 5\r\n\r\n", "GET", 199, "199 X", 1, 1,
     false, BodyKind::Empty, 0, {"Content-Length: 5"}},
    {"304 keeps its fields", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", "GET", 304,
     "304 Not Modified", 1, 1, false, BodyKind::Empty, 0, {"Content-Length: 50"}},
    {"304 ignores a Content-Length it has no body for",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: x\r\n\r\n", "GET", 304, "304 Not Modified", 1,
     1, false, BodyKind::Empty, 0, {"Content-Length: x"}},
    {"204 chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", 204,
     "204 No Content", 1, 1, false, BodyKind::Empty, 0, {}},
    {"1.1 Connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n",
     "GET", 200, "200 OK", 1, 1, true, BodyKind::Length, 1, {"Content-Length: 1"}},
    {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "GET", 200, "200 OK", 1, 0, true,
     BodyKind::Length, 1, {"Content-Length: 1"}},
    {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n",
     "GET", 200, "200 OK", 1, 0, false, BodyKind::Length, 1,
     {"Connection: keep-alive", "Content-Length: 1"}},
    {"Pragma rule", "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n", "GET", 200,
     "200 OK", 1, 1, false, BodyKind::Empty, 0,
     {"Pragma: no-cache", "Content-Length: 0", "Cache-Control: no-cache"}},
    {"canonical names and continuation",
     "HTTP/1.1 200 OK\nset-cookie: a\n b\ncontent-length: 2\n\n", "GET", 200, "200 OK", 1, 1,
     false, BodyKind::Length, 2, {"Set-Cookie: a b", "Content-Length: 2"}},
    {"code not three digits", "HTTP/1.1 2000 Big\r\nContent-Length: 0\r\n\r\n", "GET", 2000,
     "2000 Big", 1, 1, false, BodyKind::Empty, 0, {"Content-Length: 0"}},
    {"NUL and CR inside values become blanks",
     "HTTP/1.1 200 OK\r\nX: a\0b\r\nY: c\rd\r\nContent-Length: 0\r\n\r\n"s, "GET", 200, "200 OK", 1,
     1, false, BodyKind::Empty, 0, {"X: a b", "Y: c d", "Content-Length: 0"}},
    {"blanks inside a name still become hyphens", "HTTP/1.1 200 OK\r\nx y : v\r\n\r\n", "GET", 200,
     "200 OK", 1, 1, true, BodyKind::UntilClose, -1, {"X-Y: v"}},
    {"agreeing lengths kept once",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", "GET", 200, "200 OK", 1,
     1, false, BodyKind::Length, 2, {"Content-Length: 2"}},
};
// clang-format on

TEST(ParseResponseHead, Table) {
  for (const auto& c : kResponseCases) {
    SCOPED_TRACE(c.name);
    auto r = parseResponseHead(c.head, c.method);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const ResponseHead& resp = r.value();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.statusText, c.statusText);
    EXPECT_EQ(resp.major, c.major);
    EXPECT_EQ(resp.minor, c.minor);
    EXPECT_EQ(resp.close, c.close);
    EXPECT_EQ(resp.bodyKind, c.kind);
    EXPECT_EQ(resp.contentLength, c.length);
    EXPECT_EQ(lines(resp.header), c.fields);
  }
}

// clang-format off
const ErrorCase kResponseErrors[] = {
    {"no blank", "HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
    {"garbage line", "hello\r\n\r\n", "malformed HTTP response \"hello\""},
    {"code not decimal", "HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
    {"code missing", "HTTP/1.1 \r\n\r\n", "malformed HTTP status code \"\""},
    {"signed code", "HTTP/1.1 -200 OK\r\n\r\n", "malformed HTTP status code \"-200\""},
    {"bad version", "HTTP/x 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/x\""},
    {"field without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
     "malformed MIME header line: broken"},
    {"unsupported encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\n",
     "unsupported transfer encoding \"br\""},
    {"two chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,CHUNKED\r\n\r\n",
     "too many transfer encodings \"chunked,chunked\""},
    {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n",
     "bad Content-Length \"0x10\""},
    {"code too long for the system", "HTTP/1.1 2000000000 X\r\n\r\n",
     "malformed HTTP status code \"2000000000\""},
    {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 30\r\n\r\n",
     "conflicting Content-Length \"5\" and \"30\""},
    {"NUL inside a name", "HTTP/1.1 200 OK\r\nX\0B: v\r\n\r\n"s, "invalid header field name \"X\\x00B\""},
    {"CR inside a name", "HTTP/1.1 200 OK\r\nX\rSet-Cookie: v\r\n\r\n",
     "invalid header field name \"X\\rSet-Cookie\""},
    {"tab before the colon", "HTTP/1.1 200 OK\r\nContent-Length\t: 5\r\n\r\n",
     "invalid header field name \"Content-Length\\t\""},
    {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", "invalid header field name \"\""},
};
// clang-format on

TEST(ParseResponseHead, Errors) {
  // GET allows a body, so the rows about framing get as far as their checks.
  for (const auto& c : kResponseErrors) {
    SCOPED_TRACE(c.name);
    auto r = parseResponseHead(c.head, "GET");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(IsInterimStatus, EveryInformationalAnswerButSwitchingProtocols) {
  // The pairs sit on both sides of each border: 99 and 100, 199 and 200, and 101 between 100 and
  // 102. After 101 the connection goes on in another protocol, so no final HTTP/1 answer is to be
  // awaited behind it.
  const std::pair<int, bool> kCases[] = {{99, false}, {100, true}, {101, false}, {102, true},
                                         {103, true}, {199, true}, {200, false}, {204, false}};
  for (const auto& [status, interim] : kCases)
    EXPECT_EQ(isInterimStatus(status), interim) << status;
}

TEST(FindHeadEnd, Table) {
  struct Case {
    std::string buf;
    // Length of the head with its empty line, or 0 while that has not arrived. "GET / HTTP/1.1"
    // has 14 bytes, so with two CR LF pairs the answer is 18. A complete head has at least 1 byte,
    // as "\n" shows, which keeps 0 free for not yet.
    std::size_t want;
  };
  // clang-format off
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nA: 1\n\r\nbody", 23},
      {"GET / HTTP/1.1\r\nA: 1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 24},  // first head only
      {"\r\n", 2},  // an empty request line ends at once
      {"\n", 1},
      {"GET / HTTP/1.1\r\n", 0},
      {"GET / HTTP/1.1\r\n\r", 0},
      {"GET / HTTP/1.1\r\r\n", 0},  // CR CR LF is not an empty line
      {"GET / HTTP/1.1\r\n \r\n", 0},
      {"", 0},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.buf);
    // Search position that the caller keeps between calls; 0 for a new buffer.
    std::size_t scanned = 0;
    EXPECT_EQ(findHeadEnd(c.buf, scanned), c.want);
    // A position beyond the buffer would skip bytes that arrive later.
    EXPECT_LE(scanned, c.buf.size());
  }
}

// What a parse gives, as one comparable text.
std::string describe(const util::Result<Request>& r) {
  // The error is part of the text, so a head that fails must fail with the same message each time.
  if (!r.ok()) return "error: " + r.error().message;
  // Covers the request line, host, framing and, below, the fields; the parsed url is not compared.
  std::string s =
      r->method + " " + r->target + " " + std::to_string(r->major) + "." +
      std::to_string(r->minor) + " host=" + r->host + " close=" + std::to_string(r->close) +
      " kind=" + std::to_string(int(r->bodyKind)) + " len=" + std::to_string(r->contentLength);
  for (const auto& l : lines(r->header)) s += "\n" + l;
  return s;
}

// Bytes arrive in pieces of every size; the head found and its parse never change.
TEST(FindHeadEnd, GrindEverySplitSize) {
  // Heads with a folded line, bare LF, mixed line ends and a line without a colon. findHeadEnd()
  // does not judge the fields, so the last one has an end like the others, and its error text is
  // what must stay the same.
  const std::vector<std::string> kHeads = {
      "POST http://h/p?q HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX: a\r\n  b\r\n\r\n",
      "GET /p HTTP/1.0\nPragma: no-cache\nConnection: keep-alive\n\n",
      "PUT /p HTTP/1.1\r\nTransfer-Encoding: chunked\n\r\n",
      "GET /p HTTP/1.1\r\nBad line\r\n\r\n",
  };
  // Holds an empty line of its own, so a search that ran past the true end would stop 9 bytes too
  // late and be noticed.
  const std::string kAfter = "hello\r\n\r\nGET";
  for (const auto& head : kHeads) {
    SCOPED_TRACE(head);
    const std::string stream = head + kAfter;
    // The parse of the head on its own is what each split is measured against.
    const std::string want = describe(parseRequestHead(head));
    // Goes up to the whole stream in one piece, so the search also meets bytes behind the head.
    for (std::size_t step = 1; step <= stream.size(); ++step) {
      // All three start over for each step, as `scanned` belongs to one growing buffer.
      std::size_t scanned = 0, end = 0, have = 0;
      while (end == 0 && have < stream.size()) {
        have = std::min(stream.size(), have + step);
        // The view starts at the same byte each time and only grows, which is what lets `scanned`
        // carry over. At step 1 the buffer ends once between the CR and the LF of a final CR LF; a
        // search that resumed behind that CR and forgot it would miss the end.
        end = findHeadEnd(std::string_view(stream).substr(0, have), scanned);
      }
      // A head that was not found at all leaves `end` at 0 and fails here as well.
      ASSERT_EQ(end, head.size()) << "step " << step;
      ASSERT_EQ(describe(parseRequestHead(std::string_view(stream).substr(0, end))), want)
          << "step " << step;
    }
  }
}

// Any bytes give a value or an error; never a crash (the sanitizer build watches the bounds).
TEST(ParseHeads, HostileInputsNeverCrash) {
  // Bytes that carry meaning in a head, such as line ends, blanks, colon and percent, plus NUL and
  // 0xff, so that an edit is likely to touch a rule.
  std::string alphabet = std::string("\r\n :\t%/?@aZ0-", 14) + std::string(1, '\0') + "\xff";
  const std::vector<std::string> kSeeds = {
      "GET http://u:p@h/%41?x HTTP/1.1\r\nA: b\r\n c\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n",
  };
  // The fixed start gives the same edits on each run, so a failure can be repeated.
  std::uint32_t rng = 12345;
  int results = 0;
  for (const auto& seed : kSeeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string s = seed;
      // The four edits build on one another. The seeds are far longer than four bytes, so erasing
      // never empties `s` and the modulo below never divides by zero.
      for (int k = 0; k < 4; ++k) {
        // Unsigned arithmetic wraps at 32 bits by definition. The choices below use bit 8 and up,
        // because the low bits of such a generator repeat after short periods.
        rng = rng * 1103515245u + 12345u;
        std::size_t pos = (rng >> 8) % s.size();
        char c = alphabet[(rng >> 20) % alphabet.size()];
        // The top four bits give 0 to 15, so overwriting gets 6 of the 16 values and inserting and
        // erasing 5 each.
        switch ((rng >> 28) % 3) {
          case 0:
            s[pos] = c;
            break;
          case 1:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c);
            break;
          default:
            s.erase(pos, 1);
        }
      }
      std::size_t scanned = 0;
      std::size_t end = findHeadEnd(s, scanned);
      ASSERT_LE(end, s.size());
      // When the edits have broken the empty line the whole text is parsed, so the parsers also
      // meet heads that simply stop.
      std::string_view head = end ? std::string_view(s).substr(0, end) : std::string_view(s);
      auto req = parseRequestHead(head);
      // Both parsers get each text, so request heads also reach the response parser and the other
      // way round.
      auto resp = parseResponseHead(head, "GET");
      results += req.ok() + resp.ok();
    }
  }
  // Mutations of valid heads keep many of them valid; none may bring the parsers down.
  EXPECT_GT(results, 0);
}

}  // namespace
}  // namespace http
