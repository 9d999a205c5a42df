/*
 * Feeds chunked bodies to ChunkedDecoder and checks the status, the decoded bytes and how much
 * input was taken, then checks that appendChunk writes what the decoder reads back. decode() plays
 * the connection: it drives next(), keeps unconsumed bytes in front of new ones and gathers the
 * data in an Outcome. Each row of kCases runs with its input in one piece and again at every
 * smaller piece size, so a row covers both a rule and its resumption across reads.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

struct Outcome {
  ChunkedDecoder::Status status;  // Done, Bad, or NeedMore when the input ran out
  std::string data;
  std::size_t consumed;  // bytes taken in all
};

// Feeds `in` to a fresh decoder in pieces of `step` bytes, the way a connection's buffer fills:
// unconsumed bytes stay in front of the next piece.
Outcome decode(std::string_view in, std::size_t step) {
  ChunkedDecoder dec;
  Outcome out{ChunkedDecoder::Status::NeedMore, "", 0};
  // End of the bytes that have arrived so far, as an offset into `in`. It starts at 0, so the
  // first call passes an empty view.
  std::size_t have = 0;
  for (;;) {
    auto s = dec.next(in.substr(out.consumed, have - out.consumed));
    EXPECT_LE(s.consumed, have - out.consumed);
    if (s.status == ChunkedDecoder::Status::Data) {
      EXPECT_FALSE(s.data.empty());
      // The data must be a view into the bytes just consumed, not a copy held elsewhere.
      EXPECT_GE(s.data.data(), in.data() + out.consumed);
      EXPECT_LE(s.data.data() + s.data.size(), in.data() + out.consumed + s.consumed);
      out.data.append(s.data);
    }
    // Counted on NeedMore too, or the next call would see the same bytes twice.
    out.consumed += s.consumed;
    if (s.status == ChunkedDecoder::Status::Done || s.status == ChunkedDecoder::Status::Bad) {
      out.status = s.status;
      return out;
    }
    if (s.status == ChunkedDecoder::Status::NeedMore) {
      // With no input left the body is cut short, and out.status keeps its initial NeedMore.
      // `step` must be at least 1 for a non-empty input, or `have` would never grow and the loop
      // would not end.
      if (have == in.size()) return out;
      have = std::min(in.size(), have + step);
    }
  }
}

struct Case {
  const char* name;
  std::string in;
  ChunkedDecoder::Status status;
  std::string data;
  // On Bad the count includes the refused byte: "5x" gives 2, and the seventeenth hex digit gives
  // 17. "two chunks" adds up as 3 + 7 for hello, 3 + 8 for " world" and 5 for the last chunk, 26
  // in all.
  std::size_t consumed;  // for Done: where the body ends
};

using S = ChunkedDecoder::Status;

// clang-format off
const Case kCases[] = {
    {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", S::Done, "hello world", 26},
    {"hex sizes in both cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\nNEXT", S::Done,
     "0123456789abcdefghij", 35},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", S::Done, "hello", 20},
    {"extension ignored", "5;name=value\r\nhello\r\n0;x\r\n\r\n", S::Done, "hello", 28},
    {"blanks before the line end", "5 \t\r\nhello\r\n0\r\n\r\n", S::Done, "hello", 17},
    {"bare LF after size and at the end", "5\nhello\r\n0\n\n", S::Done, "hello", 12},
    {"trailers read and dropped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\n\r\nafter", S::Done, "abc",
     28},
    {"one-byte trailer line", "0\r\nX\n\r\nafter", S::Done, "", 7},
    {"empty body", "0\r\n\r\n", S::Done, "", 5},
    {"binary data with CR LF inside", std::string("4\r\n\r\n\0\n\r\n0\r\n\r\n", 14), S::Done,
     std::string("\r\n\0\n", 4), 14},
    {"cut in data", "5\r\nhel", S::NeedMore, "hel", 6},
    {"cut before the trailer end", "0\r\nX: 1\r\n", S::NeedMore, "", 9},
    {"no size", "\r\nhello\r\n", S::Bad, "", 1},
    {"not hex", "g\r\n", S::Bad, "", 1},
    {"negative size", "-5\r\nhello\r\n", S::Bad, "", 1},
    {"garbage after size", "5x\r\nhello\r\n", S::Bad, "", 2},
    {"blank inside the size", "1 0\r\n", S::Bad, "", 3},
    {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", S::Bad, "abc", 7},
    {"LF without CR after data", "3\r\nabc\n0\r\n\r\n", S::Bad, "abc", 7},
    {"seventeen hex digits", "10000000000000000\r\n", S::Bad, "", 17},
    {"largest size", "ffffffffffffffff\r\nab", S::NeedMore, "ab", 20},
};
// clang-format on

TEST(ChunkedDecoder, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = decode(c.in, c.in.size());
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.consumed, c.consumed);
  }
}

// The same input in pieces of every size decodes to the same bytes and the same end.
TEST(ChunkedDecoder, GrindEverySplitSize) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome whole = decode(c.in, c.in.size());
    for (std::size_t step = 1; step < c.in.size(); ++step) {
      Outcome o = decode(c.in, step);
      ASSERT_EQ(o.status, whole.status) << "step " << step;
      ASSERT_EQ(o.data, whole.data) << "step " << step;
      // A refused or cut input is held to the same status and data, but not to the same count.
      if (whole.status == S::Done) {
        ASSERT_EQ(o.consumed, whole.consumed) << "step " << step;
      }
    }
  }
}

TEST(ChunkedDecoder, OverlongExtensionIsBad) {
  // 5,002 bytes stand before the first CR, so the decoder must give up on the size line instead of
  // skipping it without bound.
  std::string in = "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(decode(in, 100).status, S::Bad);
}

TEST(ChunkedDecoder, StaysDoneAndStaysBad) {
  ChunkedDecoder done;
  ASSERT_EQ(done.next("0\r\n\r\n").status, S::Done);
  auto again = done.next("5\r\nhello\r\n");
  EXPECT_EQ(again.status, S::Done);
  // Zero leaves the bytes behind the body to the caller, who may find the next message there.
  EXPECT_EQ(again.consumed, 0u);
  ChunkedDecoder bad;
  ASSERT_EQ(bad.next("z").status, S::Bad);
  EXPECT_EQ(bad.next("0\r\n\r\n").status, S::Bad);
}

TEST(AppendChunk, EncodesAndRoundTrips) {
  struct Row {
    std::string data;
    // Size in lower-case hex without leading zeros: 26 is 1a, 4096 is 1000.
    std::string want_prefix;
  };
  // clang-format off
  const Row kRows[] = {
      {"hello", "5\r\n"},
      {std::string(26, 'z'), "1a\r\n"},
      {std::string(4096, 'q'), "1000\r\n"},
  };
  // clang-format on
  for (const auto& r : kRows) {
    // The X shows that appendChunk adds to the string and keeps what is there.
    std::string out = "X";
    appendChunk(out, r.data);
    EXPECT_EQ(out, "X" + r.want_prefix + r.data + "\r\n");
    std::string body = out.substr(1) + std::string(kLastChunk);
    // Pieces of 7 bytes cut "5\r\nhello" after "hell", so the data has to be joined from parts.
    Outcome o = decode(body, 7);
    EXPECT_EQ(o.status, S::Done);
    EXPECT_EQ(o.data, r.data);
  }
  std::string out = "X";
  // A chunk of size 0 would end the body early, so nothing is written for empty data.
  appendChunk(out, "");
  EXPECT_EQ(out, "X");
}

}  // namespace
}  // namespace http
