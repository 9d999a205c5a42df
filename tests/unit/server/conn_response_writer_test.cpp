/*
 * Runs ConnResponseWriter on a connection that collects its output in a string, then compares the
 * bytes, the decision to close and the way the response ended. Two tables, one of whole answers
 * and one of bodies cut short, go through the same helper, in which a small coroutine plays the
 * handler. The other tests drive a writer by hand, because they look at it between steps or expect
 * a step to fail. Each case has its own io_context, connection and writer, so nothing carries over
 * from one case to the next.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "server/conn_response_writer.hpp"
#include "support/run_await.hpp"

namespace server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A connection whose output lands in a string; it can be told to fail after some bytes, like a
// client that went away.
class CapturedConn final : public ClientConn {
 public:
  // The socket is created but never opened; the overridden send keeps the output away from it.
  explicit CapturedConn(asio::io_context& ctx) : ClientConn(net::tcp::socket(ctx)) {}
  std::string out;
  // The largest size_t by default, a limit the output does not reach, so sending succeeds unless a
  // test lowers it.
  std::size_t failAfter = std::string::npos;
  // Counts attempts, failed ones included, which lets a test prove that a writer stopped trying.
  int sends = 0;
  bool reset = false;

  // Only records the request, so that a test can read it after the response is finished.
  void resetOnClose() override { reset = true; }

 protected:
  asio::awaitable<util::Status> send(std::string_view data) override {
    ++sends;
    // A block is taken whole or not at all: with a limit of 5 and 3 bytes held, another 3 make 6,
    // so the send fails and the string keeps its 3. A limit of 0 fails the first block that holds
    // a byte.
    if (out.size() + data.size() > failAfter) {
      co_return util::Error{"write tcp: broken pipe", asio::error::broken_pipe};
    }
    out.append(data);
    co_return util::okStatus();
  }
};

// The defaults describe an HTTP/1.1 GET that lets the connection stay open; a table row written as
// {} gets these.
struct RequestSpec {
  std::string method = "GET";
  int major = 1, minor = 1;
  bool close = false;
  std::string connection;  // the request's Connection field, if any
};

// The close flag and the Connection field are copied as given, and neither is derived from the
// other. A row can therefore set "foo, Close" with the flag off and show that the writer reads the
// field itself.
http::Request makeRequest(const RequestSpec& s) {
  http::Request r;
  r.method = s.method;
  r.major = s.major;
  r.minor = s.minor;
  r.close = s.close;
  if (!s.connection.empty()) r.header.add("Connection", s.connection);
  return r;
}

// The date in a head changes with the clock; tests compare it as <DATE>.
std::string maskDate(const std::string& text) {
  // Only a well-formed date matches. A handler's own value such as "the day before" stays as it
  // is, so the row that keeps it can still compare it.
  static const std::regex kDate(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:"
      "\\d{2} GMT\r\n");
  return std::regex_replace(text, kDate, "Date: <DATE>\r\n");
}

struct Outcome {
  std::string out;
  bool close = false;
  // Taken from the writer once the response is finished; the cut cases expect Cut here.
  ConnResponseWriter::Ending ending = ConnResponseWriter::Ending::KeepOpen;
  bool reset = false;  // the connection is to close with a reset
};

// Runs a handler that sets `fields`, writes `status` (0: none) and writes `writes`, then, with
// `cut`, ends the body as failed; then finishes the response as the server does.
Outcome respond(const RequestSpec& spec, int status, const Fields& fields,
                const std::vector<std::string>& writes, bool cut = false) {
  asio::io_context ctx;
  CapturedConn conn(ctx);
  http::Request req = makeRequest(spec);
  ConnResponseWriter w(conn, req, nullptr);
  // The closure stays in a named variable because the coroutine reaches its captures through it
  // for as long as it runs.
  auto run = [&]() -> asio::awaitable<bool> {
    // Fields go in before the status, since the head is made of the fields present when the status
    // is set.
    for (const auto& [name, value] : fields) w.header().add(name, value);
    // With 0 the handler never names a status, which leaves the writer to answer 200 by itself.
    if (status != 0) w.writeHeader(status);
    for (const auto& piece : writes) {
      auto n = co_await w.write(piece);
      EXPECT_TRUE(n.ok()) << n.error().message;
    }
    // The failure has to be declared before finish, which would otherwise end the body as a
    // complete one.
    if (cut) w.abort();
    co_await w.finish();
    co_return w.closeAfterResponse();
  };
  // A run that gives no result counts as "does not close".
  auto close = testsupport::runAwait(ctx, run());
  return Outcome{maskDate(conn.out), close.value_or(false), w.ending(), conn.reset};
}

// The first two sizes lie on either side of the 2048-byte body buffer: 2048 bytes still get a
// Content-Length, while 2049 go out as one chunk of hex 801. The two pieces of 1500 make 3000
// bytes, split into a chunk of 2048 (hex 800: 1500 a and 548 b) and one of 952 (hex 3b8).
const std::string k2048(2048, 'a');
const std::string k2049(2049, 'a');
const std::string k1500a(1500, 'a');
const std::string k1500b(1500, 'b');

struct FramingCase {
  const char* name;
  RequestSpec request;
  int status;
  Fields fields;
  std::vector<std::string> writes;
  // The complete output, head and body, with the date masked; field order and chunk borders count
  // too.
  std::string expected;
  // Checked apart from the bytes because the head does not always tell: a body of 3 bytes under a
  // declared length of 5 closes the connection without a "Connection: close" field.
  bool close;
};

// This and the strings above must be defined before the tables that use them, as objects in one
// source file are initialised in order of definition.
const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";

// The handler's fields come first, sorted by name, with repeated names in the order they were
// added. The writer's own follow as Date, Content-Length, Content-Type, Connection and
// Transfer-Encoding, each only where it applies. In a value, CR and LF each turn into a blank and
// the ends are trimmed, so " two\r\nlines " becomes "two  lines" with two blanks.
const FramingCase kFramingCases[] = {
    {"short body gets its length",
     {},
     0,
     {},
     {"0123456789"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 10\r\n" + kPlain + "\r\n0123456789",
     false},
    {"empty answer has length 0 and plain text",
     {},
     0,
     {},
     {},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 0\r\n" + kPlain + "\r\n",
     false},
    {"a full body buffer is still one length-framed answer",
     {},
     0,
     {},
     {k2048},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 2048\r\n" + kPlain + "\r\n" + k2048,
     false},
    {"a write past the body buffer goes out chunked",
     {},
     0,
     {},
     {k2049},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + kPlain + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
         k2049 + "\r\n0\r\n\r\n",
     false},
    {"small writes leave the body buffer in 2048-byte chunks",
     {},
     0,
     {},
     {k1500a, k1500b},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + kPlain + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
         k1500a + std::string(548, 'b') + "\r\n3b8\r\n" + std::string(952, 'b') + "\r\n0\r\n\r\n",
     false},
    {"an old client without length reads to the close",
     {"GET", 1, 0, true, ""},
     0,
     {},
     {k2049},
     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + kPlain + "\r\n" + k2049,
     true},
    {"reason phrase from the table",
     {},
     404,
     {},
     {},
     "HTTP/1.1 404 Not Found\r\nDate: <DATE>\r\nContent-Length: 0\r\n" + kPlain + "\r\n",
     false},
    {"code outside the table",
     {},
     299,
     {},
     {},
     "HTTP/1.1 299 status code 299\r\nDate: <DATE>\r\nContent-Length: 0\r\n" + kPlain + "\r\n",
     false},
    {"a Date of the handler is kept",
     {},
     200,
     {{"Date", "the day before"}},
     {"x"},
     "HTTP/1.1 200 OK\r\nDate: the day before\r\nContent-Length: 1\r\n" + kPlain + "\r\nx",
     false},
    {"HEAD keeps the declared length and sends no body",
     {"HEAD", 1, 1, false, ""},
     200,
     {{"Content-Length", "1234"}, {"Content-Type", "text/html"}},
     {},
     "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/html\r\nDate: <DATE>\r\n\r\n",
     false},
    {"HEAD without length gets none",
     {"HEAD", 1, 1, false, ""},
     200,
     {},
     {},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + kPlain + "\r\n",
     false},
    {"HEAD body bytes are counted, not sent",
     {"HEAD", 1, 1, false, ""},
     200,
     {},
     {"<html>"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 6\r\n"
     "Content-Type: text/html; charset=utf-8\r\n\r\n",
     false},
    {"304 loses its body fields",
     {},
     304,
     {{"Content-Type", "text/html"}, {"Content-Length", "10"}, {"Etag", "\"v1\""}},
     {},
     "HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nDate: <DATE>\r\n\r\n",
     false},
    {"client close flag",
     {"GET", 1, 1, true, ""},
     0,
     {},
     {"x"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 1\r\n" + kPlain +
         "Connection: close\r\n\r\nx",
     true},
    {"close token in the client's Connection field",
     {"GET", 1, 1, false, "foo, Close"},
     0,
     {},
     {"x"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 1\r\n" + kPlain +
         "Connection: close\r\n\r\nx",
     true},
    {"origin's Connection close is kept once",
     {},
     200,
     {{"Connection", "close"}},
     {"x"},
     "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 1\r\n" + kPlain +
         "\r\nx",
     true},
    {"origin's other Connection value is replaced when closing",
     {"GET", 1, 1, true, ""},
     200,
     {{"Connection", "keep-alive"}},
     {"x"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 1\r\n" + kPlain +
         "Connection: close\r\n\r\nx",
     true},
    {"1.0 keep-alive with a length stays open",
     {"GET", 1, 0, false, "Keep-Alive"},
     0,
     {},
     {"hi"},
     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 2\r\n" + kPlain +
         "Connection: keep-alive\r\n\r\nhi",
     false},
    {"1.0 keep-alive without a length closes",
     {"GET", 1, 0, false, "keep-alive"},
     0,
     {},
     {k2049},
     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + kPlain + "\r\n" + k2049,
     true},
    {"1.0 without keep-alive closes quietly",
     {"GET", 1, 0, true, ""},
     0,
     {},
     {"hi"},
     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 2\r\n" + kPlain + "\r\nhi",
     true},
    {"declared length not reached closes",
     {},
     200,
     {{"Content-Length", "5"}},
     {"abc"},
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: <DATE>\r\n" + kPlain + "\r\nabc",
     true},
    {"a length that is no number is left out",
     {},
     200,
     {{"Content-Length", "ten"}},
     {"abc"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 3\r\n" + kPlain + "\r\nabc",
     false},
    {"fields sorted by name, values cleaned",
     {},
     200,
     {{"X-B", " two\r\nlines "}, {"A", "1"}, {"X-B", "second"}, {"Content-Type", "a/b"}},
     {"x"},
     "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Type: a/b\r\nX-B: two  lines\r\nX-B: second\r\n"
     "Date: <DATE>\r\nContent-Length: 1\r\n\r\nx",
     false},
    {"before 1.0 only the body goes out", {"GET", 0, 9, true, ""}, 0, {}, {"hi"}, "hi", true},
};

// Each row is a handler that succeeds, so the helper runs without its cut flag.
TEST(ResponseWriter, FramesEveryKindOfAnswer) {
  for (const auto& c : kFramingCases) {
    SCOPED_TRACE(c.name);
    auto got = respond(c.request, c.status, c.fields, c.writes);
    EXPECT_EQ(got.out, c.expected);
    EXPECT_EQ(got.close, c.close);
  }
}

// Has no status, as each of these handlers leaves it to the writer, and no close column, as a cut
// body closes the connection in each row.
struct CutCase {
  const char* name;
  RequestSpec request;
  Fields fields;
  std::vector<std::string> writes;
  std::string expected;
  // A missing last chunk or a short Content-Length already shows the client that the body is
  // incomplete. A body that ends at the close has no such mark, so only a reset can tell it from a
  // whole one.
  bool reset;  // a body that runs to the close ends with a reset
};

// Whether the head says "Connection: close" depends on when it was formed. The 5 bytes of "hello"
// are still in the body buffer at the cut, so the head can announce the close; with 2049 bytes it
// was formed before the cut and cannot.
const CutCase kCutCases[] = {
    {"a short body gets no length of its own and no last chunk",
     {},
     {},
     {"hello"},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + kPlain +
         "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
     false},
    {"a chunked body already under way gets no last chunk",
     {},
     {},
     {k2049},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + kPlain + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
         k2049 + "\r\n",
     false},
    {"nothing written yet: a chunked head and nothing after it",
     {},
     {},
     {},
     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + kPlain +
         "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
     false},
    {"a declared length stays, short",
     {},
     {{"Content-Length", "10"}},
     {"hello"},
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <DATE>\r\n" + kPlain +
         "Connection: close\r\n\r\nhello",
     false},
    {"HTTP/1.0 with a declared length: short, and no keep-alive",
     {"GET", 1, 0, false, "keep-alive"},
     {{"Content-Length", "10"}},
     {"hello"},
     "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nDate: <DATE>\r\n" + kPlain + "\r\nhello",
     false},
    {"HTTP/1.0 without a length: up to the close, which is a reset",
     {"GET", 1, 0, false, ""},
     {},
     {"hello"},
     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + kPlain + "\r\nhello",
     true},
    {"HTTP/1.0 keep-alive without a length: the same",
     {"GET", 1, 0, false, "keep-alive"},
     {},
     {k2049},
     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + kPlain + "\r\n" + k2049,
     true},
    {"before 1.0: the bare body, then a reset", {"GET", 0, 9, true, ""}, {}, {"hi"}, "hi", true},
};

TEST(ResponseWriter, AFailedBodyNeverEndsLikeAWholeOne) {
  for (const auto& c : kCutCases) {
    SCOPED_TRACE(c.name);
    // The status 0 and the cut flag are the same for all rows; only request, fields and writes
    // differ.
    auto got = respond(c.request, 0, c.fields, c.writes, true);
    EXPECT_EQ(got.out, c.expected);
    EXPECT_TRUE(got.close);
    EXPECT_EQ(got.ending, ConnResponseWriter::Ending::Cut);
    EXPECT_EQ(got.reset, c.reset);
  }
}

struct RefusalCase {
  const char* name;
  int status;
  Fields fields;
  // Empty when the row has no write that should succeed.
  std::string first;   // accepted
  std::string second;  // refused
  std::string error;
};

// In the first row "abc" uses 3 of the 4 declared bytes and "de" would make 5. In the second the
// status alone forbids a body, so the first byte is refused.
const RefusalCase kRefusals[] = {
    {"beyond the declared length",
     200,
     {{"Content-Length", "4"}},
     "abc",
     "de",
     std::string(kWroteTooMuch)},
    {"a body for 304", 304, {}, "", "x", std::string(kBodyNotAllowed)},
};

TEST(ResponseWriter, RefusesBodyBytesThatCannotBeFramed) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    CapturedConn conn(ctx);
    http::Request req = makeRequest({});
    ConnResponseWriter w(conn, req, nullptr);
    auto run = [&]() -> asio::awaitable<std::string> {
      for (const auto& [name, value] : c.fields) w.header().add(name, value);
      w.writeHeader(c.status);
      if (!c.first.empty()) {
        auto accepted = co_await w.write(c.first);
        EXPECT_TRUE(accepted.ok());
      }
      auto refused = co_await w.write(c.second);
      // Finishing pushes out what is still buffered; before that, the search below could pass
      // merely because nothing had been sent.
      co_await w.finish();
      co_return refused.ok() ? std::string("accepted") : refused.error().message;
    };
    EXPECT_EQ(testsupport::runAwait(ctx, run()).value_or(""), c.error);
    // Nothing of the refused write reached the client.
    EXPECT_EQ(conn.out.find(c.second), std::string::npos);
  }
}

TEST(ResponseWriter, HeadIsMadeOfTheFieldsAtTheFirstStatus) {
  asio::io_context ctx;
  CapturedConn conn(ctx);
  http::Request req = makeRequest({});
  ConnResponseWriter w(conn, req, nullptr);
  auto run = [&]() -> asio::awaitable<bool> {
    w.header().set("X-Early", "1");
    w.writeHeader(404);
    // A second status is ignored: the expected answer is still 404.
    w.writeHeader(200);
    w.header().set("X-Late", "1");
    // Both changes come after the status, and neither shows in the output: X-Early is still sent
    // and X-Late is not. The head therefore does not follow the live field list.
    w.header().del("X-Early");
    EXPECT_EQ(w.header().get("X-Late"), "1");  // the handler still sees its own changes
    co_await w.finish();
    co_return true;
  };
  testsupport::runAwait(ctx, run());
  EXPECT_EQ(maskDate(conn.out),
            "HTTP/1.1 404 Not Found\r\nX-Early: 1\r\nDate: <DATE>\r\n"
            "Content-Length: 0\r\n" +
                kPlain + "\r\n");
}

// Sends 10000 bytes in pieces of 100. The body buffer overflows on the 21st piece, when 2100 bytes
// exceed 2048, and from then on the answer is chunked.
TEST(ResponseWriter, NothingLeavesBeforeTheWriteBufferFillsOrTheAnswerEnds) {
  asio::io_context ctx;
  CapturedConn conn(ctx);
  http::Request req = makeRequest({});
  ConnResponseWriter w(conn, req, nullptr);
  auto run = [&]() -> asio::awaitable<bool> {
    // Trickling pieces: the head forms when the body buffer overflows; bytes reach the socket
    // only in write-buffer-sized blocks.
    for (int i = 0; i < 100; ++i) {
      auto accepted = co_await w.write(std::string(100, 'x'));
      EXPECT_TRUE(accepted.ok());
    }
    // Checked before finish, which also sends a last block that is only partly filled.
    EXPECT_EQ(conn.out.size() % kConnBufferSize, 0u);
    // Zero is a multiple of every block size, so the check above would also pass if nothing had
    // been sent at all.
    EXPECT_GT(conn.out.size(), 0u);
    co_await w.finish();
    co_return true;
  };
  testsupport::runAwait(ctx, run());
  // The chunk of size zero that ends a chunked body, which finish adds.
  EXPECT_EQ(conn.out.substr(conn.out.size() - 5), "0\r\n\r\n");
}

TEST(ResponseWriter, ClientThatWentAwayFailsLaterWritesAndClosesTheConnection) {
  asio::io_context ctx;
  CapturedConn conn(ctx);
  conn.failAfter = 0;
  http::Request req = makeRequest({});
  ConnResponseWriter w(conn, req, nullptr);
  auto run = [&]() -> asio::awaitable<bool> {
    // Large enough to pass through the buffers and reach the socket during the write itself; a
    // short body would wait in memory and the write would succeed.
    const std::string big(10000, 'x');
    auto first = co_await w.write(big);
    EXPECT_FALSE(first.ok());
    // One byte would fit a buffer, so this fails only because the writer remembers the earlier
    // error, and it returns that error's message.
    auto second = co_await w.write("y");
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().message, "write tcp: broken pipe");
    }
    co_await w.finish();
    co_return true;
  };
  testsupport::runAwait(ctx, run());
  EXPECT_TRUE(w.closeAfterResponse());
  // The second write and finish both come after the failed send, and neither may add to the count.
  EXPECT_EQ(conn.sends, 1);  // the failure is final: no further attempts
}

// Once the connection is taken over, the writer gives it out no second time, refuses body bytes
// and lets finish send nothing.
TEST(ResponseWriter, TakeOverWorksOnceAndEndsTheResponse) {
  asio::io_context ctx;
  CapturedConn conn(ctx);
  http::Request req = makeRequest({});
  ConnResponseWriter w(conn, req, nullptr);
  auto first = w.takeOver();
  ASSERT_TRUE(first.ok());
  auto second = w.takeOver();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kHijacked);
  auto run = [&]() -> asio::awaitable<bool> {
    auto n = co_await w.write("late");
    EXPECT_FALSE(n.ok());
    co_await w.finish();
    co_return true;
  };
  testsupport::runAwait(ctx, run());
  // Not even a head may appear, since the bytes on the connection now belong to whoever took it
  // over.
  EXPECT_EQ(conn.out, "");
}

}  // namespace
}  // namespace server
