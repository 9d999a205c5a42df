// Bodies that the origin cuts short, end to end through the proxy engine (served in process with
// the real HTTP transport) from a raw origin: however the answer is framed towards the client,
// the client can tell a cut body from a whole one, and the connection is not kept.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "forward/http_transport.hpp"
#include "support/gzip_data.hpp"
#include "support/log_capture.hpp"
#include "support/raw_socket.hpp"
#include "support/served_engine.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawListener;
using testsupport::RawSocket;

// How the origin frames its body.
enum class Framing { Length, Chunked, UntilClose };
// How much of the body the origin sends, and how its connection ends.
enum class Sent {
  Whole,      // all of it, framing and gzip stream complete
  HalfClose,  // half of the framed bytes, then the end of its stream
  HalfReset,  // half of the framed bytes, then a reset
  GzipHalf,   // complete framing around half of the gzip stream, then the end of its stream
};
// What the client sees at the end of the body.
enum class Seen {
  Whole,             // a body that ended by its framing (or a clean close for a body up to it)
  NoLastChunk,       // a chunked body whose stream ended before its last chunk
  ShortOfLength,     // fewer bytes than the Content-Length, and the end of the stream
  Reset,             // a body up to the close that ended with a reset
  NeitherEndNorCut,  // the stream stayed open without the body's end: the client waits for ever
};

const char* seenName(Seen s) {
  switch (s) {
    case Seen::Whole:
      return "whole";
    case Seen::NoLastChunk:
      return "no last chunk";
    case Seen::ShortOfLength:
      return "short of its length";
    case Seen::Reset:
      return "reset";
    case Seen::NeitherEndNorCut:
      return "neither end nor cut";
  }
  return "?";
}

struct Row {
  const char* name;
  Framing framing;
  bool gzip;
  Sent sent;
  std::size_t textSize;
  const char* version;  // the client's
  bool acceptGzip;      // the client asks for gzip itself
  Seen expect;
};

constexpr std::size_t kText = 200000;

const Row kRows[] = {
    // HTTP/1.1 clients.
    {"length, plain, 1.1", Framing::Length, false, Sent::HalfClose, kText, "1.1", false,
     Seen::ShortOfLength},
    {"length, gzip, 1.1", Framing::Length, true, Sent::HalfClose, kText, "1.1", false,
     Seen::NoLastChunk},
    {"length, gzip, 1.1 asking for gzip", Framing::Length, true, Sent::HalfClose, kText, "1.1",
     true, Seen::NoLastChunk},
    {"chunked, plain, 1.1", Framing::Chunked, false, Sent::HalfClose, kText, "1.1", false,
     Seen::NoLastChunk},
    {"chunked, gzip, 1.1", Framing::Chunked, true, Sent::HalfClose, kText, "1.1", false,
     Seen::NoLastChunk},
    {"chunked, plain, origin resets, 1.1", Framing::Chunked, false, Sent::HalfReset, kText, "1.1",
     false, Seen::NoLastChunk},
    {"whole length around half a gzip stream, 1.1", Framing::Length, true, Sent::GzipHalf, kText,
     "1.1", false, Seen::NoLastChunk},
    {"gzip cut before the first 2 KiB decoded, 1.1", Framing::Length, true, Sent::HalfClose, 1500,
     "1.1", false, Seen::NoLastChunk},
    // HTTP/1.0 clients: a body without a length runs to the close, which must then be a reset.
    {"length, plain, 1.0", Framing::Length, false, Sent::HalfClose, kText, "1.0", false,
     Seen::ShortOfLength},
    {"length, gzip, 1.0", Framing::Length, true, Sent::HalfClose, kText, "1.0", false, Seen::Reset},
    {"length, gzip, 1.0 asking for gzip", Framing::Length, true, Sent::HalfClose, kText, "1.0",
     true, Seen::Reset},
    {"chunked, plain, 1.0", Framing::Chunked, false, Sent::HalfClose, kText, "1.0", false,
     Seen::Reset},
    {"chunked, gzip, 1.0", Framing::Chunked, true, Sent::HalfClose, kText, "1.0", false,
     Seen::Reset},
    {"up to the close, gzip stream cut, 1.0", Framing::UntilClose, true, Sent::HalfClose, kText,
     "1.0", false, Seen::Reset},
    {"up to the close, plain, origin resets, 1.0", Framing::UntilClose, false, Sent::HalfReset,
     kText, "1.0", false, Seen::Reset},
    // Controls: a whole body ends as such.
    {"control: whole chunked gzip body, 1.1", Framing::Chunked, true, Sent::Whole, kText, "1.1",
     false, Seen::Whole},
    {"control: whole length-framed gzip body, 1.0", Framing::Length, true, Sent::Whole, kText,
     "1.0", false, Seen::Whole},
};

// The bytes the origin sends after its head: the payload framed, cut as the row says.
std::string originBytes(const Row& row, const std::string& payload, std::string& head) {
  std::string framed;
  head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  if (row.gzip) head += "Content-Encoding: gzip\r\n";
  const std::string inner =
      row.sent == Sent::GzipHalf ? payload.substr(0, payload.size() / 2) : payload;
  switch (row.framing) {
    case Framing::Length:
      head += "Content-Length: " + std::to_string(inner.size()) + "\r\n";
      framed = inner;
      break;
    case Framing::Chunked: {
      head += "Transfer-Encoding: chunked\r\n";
      constexpr std::size_t kPiece = 4000;
      char size[32];
      for (std::size_t at = 0; at < inner.size(); at += kPiece) {
        const std::string piece = inner.substr(at, kPiece);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
      }
      framed += "0\r\n\r\n";
      break;
    }
    case Framing::UntilClose:
      head += "Connection: close\r\n";
      framed = inner;
      break;
  }
  head += "\r\n";
  if (row.sent == Sent::HalfClose || row.sent == Sent::HalfReset) {
    framed.resize(framed.size() / 2);
  }
  return framed;
}

// How the client's stream went: still open (the time limit passed), ended, or reset.
enum class End { Open, Eof, Reset };

void PrintTo(End e, std::ostream* os) {
  *os << (e == End::Open ? "open" : e == End::Eof ? "end of stream" : "reset");
}

// One response as the client reads it, split by hand.
struct Received {
  std::string head;
  std::string body;  // de-chunked
  Seen seen = Seen::NeitherEndNorCut;
  End end = End::Open;
};

// Reads one response from `fd` until its framing says it is complete or the stream ends (each
// read waits at most `limit`).
Received readResponse(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Received r;
  std::string in;
  auto more = [&] {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) r.end = End::Eof;
    if (n < 0 && errno == ECONNRESET) r.end = End::Reset;
    return false;
  };
  std::size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return r;
  }
  r.head = in.substr(0, headEnd + 4);
  in.erase(0, headEnd + 4);
  const bool chunked = r.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  const auto lengthAt = r.head.find("\r\nContent-Length: ");
  if (chunked) {
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = in.find("\r\n")) == std::string::npos) {
        if (!more()) {
          r.seen = r.end == End::Open ? Seen::NeitherEndNorCut : Seen::NoLastChunk;
          return r;
        }
      }
      const std::size_t size = std::strtoul(in.c_str(), nullptr, 16);
      while (in.size() < lineEnd + 2 + size + 2) {
        if (!more()) {
          r.body += in.substr(lineEnd + 2, size);
          r.seen = r.end == End::Open ? Seen::NeitherEndNorCut : Seen::NoLastChunk;
          return r;
        }
      }
      r.body += in.substr(lineEnd + 2, size);
      in.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) {
        r.seen = Seen::Whole;
        return r;
      }
    }
  }
  if (lengthAt != std::string::npos) {
    const std::size_t length = std::strtoul(r.head.c_str() + lengthAt + 18, nullptr, 10);
    while (in.size() < length && more()) {
    }
    r.body = in.substr(0, length);
    if (r.body.size() == length) {
      r.seen = Seen::Whole;
    } else {
      r.seen = r.end == End::Open ? Seen::NeitherEndNorCut : Seen::ShortOfLength;
    }
    return r;
  }
  while (more()) {
  }
  r.body = in;
  r.seen = r.end == End::Eof     ? Seen::Whole
           : r.end == End::Reset ? Seen::Reset
                                 : Seen::NeitherEndNorCut;
  return r;
}

class Truncation : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  // Goes after the proxy, whose loops write to it.
  testsupport::LogCapture log_;
  testsupport::ServedEngine proxy_{forward::makeHttpTransport()};
};

TEST_F(Truncation, TheClientCanAlwaysTellACutBody) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string text = testsupport::sampleText(row.textSize);
    const std::string payload = row.gzip ? testsupport::gzipOf(text) : text;
    std::string originHead;
    const std::string body = originBytes(row, payload, originHead);

    RawListener origin;
    std::thread served([&] {
      RawSocket s = origin.accept();
      if (s.readHead().empty()) return;
      s.sendAll(originHead);
      s.sendAll(body);
      // A whole body ends by its framing before the close, which only takes the connection out
      // of the pool.
      if (row.sent == Sent::HalfReset) {
        s.reset();
      } else {
        s.close();
      }
    });

    RawSocket c = RawSocket::connect(proxy_.port());
    ASSERT_TRUE(c.valid());
    std::string request = "GET http://" + origin.address() + "/page HTTP/" + row.version + "\r\n";
    if (row.acceptGzip) request += "Accept-Encoding: gzip\r\n";
    request += "\r\n";
    ASSERT_TRUE(c.sendAll(request));
    const Received got = readResponse(c.fd(), 10s);
    served.join();

    ASSERT_EQ(got.head.find(" 200 OK\r\n"), 8u) << got.head;
    EXPECT_EQ(seenName(got.seen), std::string(seenName(row.expect))) << got.head;
    // What came is what the origin sent, decoded: a prefix of the text, or all of it.
    EXPECT_LE(got.body.size(), text.size());
    EXPECT_TRUE(text.compare(0, got.body.size(), got.body) == 0) << "the body arrived changed";
    if (row.expect != Seen::Whole) {
      EXPECT_LT(got.body.size(), text.size());
      EXPECT_NE(got.end, End::Open) << "the connection was kept after a cut body";
      EXPECT_EQ(got.head.find("Connection: keep-alive"), std::string::npos) << got.head;
      continue;
    }
    EXPECT_EQ(got.body.size(), text.size());
    if (std::string(row.version) == "1.1") {
      // Kept alive: the proxy answers a next request on the same connection.
      ASSERT_TRUE(c.sendAll("GET / HTTP/1.1\r\n\r\n"));
      const Received next = readResponse(c.fd(), 10s);
      EXPECT_EQ(next.head.rfind("HTTP/1.1 500 ", 0), 0u) << next.head;
      EXPECT_EQ(next.seen, Seen::Whole);
    } else {
      EXPECT_EQ(got.end, End::Eof);
    }
  }
}

}  // namespace
