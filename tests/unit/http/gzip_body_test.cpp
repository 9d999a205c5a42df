/*
 * Runs gzip streams through GzipBody and checks the decoded text, or which call fails and with
 * what message. SlicedBody plays the source: it hands out the compressed bytes in pieces of a set
 * size and may end in an error. The fixture's run() wraps one in a GzipBody and lets decode() call
 * readHeader() first and then read() until that gives 0 bytes or an error. Broken streams are
 * mostly made by changing or cutting a good one.
 */
#include "http/gzip_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/gzip_data.hpp"
#include "support/io_threads.hpp"

namespace {

using http::GzipBody;
using testsupport::gzipOf;
using testsupport::sampleText;

// A body that hands out fixed bytes `split` at a time, then an optional error instead of its end.
class SlicedBody : public http::Body {
 public:
  SlicedBody(std::string data, std::size_t split, std::optional<std::string> endError = {})
      : data_(std::move(data)), split_(split), endError_(std::move(endError)) {}
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (pos_ == data_.size()) {
      if (endError_) co_return util::Error{*endError_};
      co_return std::size_t{0};
    }
    // The split must be above zero, or n would be 0 with bytes left, which reads as the end of the
    // body.
    std::size_t n = std::min({split_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<util::Status> close() override {
    if (closed_ != nullptr) *closed_ = true;
    co_return util::okStatus();
  }
  // Points at a flag the test owns, which can still be read once the body has been moved away;
  // null when a test does not ask.
  bool* closed_ = nullptr;

 private:
  std::string data_;
  std::size_t split_;
  std::optional<std::string> endError_;
  std::size_t pos_ = 0;
};

// At most one of the two errors is set, as a failed header ends the run before the first read.
struct Decoded {
  std::optional<std::string> headerError;
  std::string text;
  std::optional<std::string> readError;
};

// Reads the header, then everything, `outSize` bytes of room per read.
asio::awaitable<Decoded> decode(std::unique_ptr<GzipBody> gz, std::size_t outSize) {
  // `gz` is a by-value parameter, so the coroutine frame owns the body across each suspension.
  Decoded d;
  auto st = co_await gz->readHeader();
  if (!st.ok()) {
    d.headerError = st.error().message;
    co_return d;
  }
  std::vector<char> buf(outSize);
  for (;;) {
    auto n = co_await gz->read(asio::buffer(buf));
    if (!n.ok()) {
      d.readError = n.error().message;
      // A failed body keeps failing the same way.
      auto again = co_await gz->read(asio::buffer(buf));
      // Replacing the message makes the later comparison with the expected text fail.
      if (again.ok() || again.error().message != *d.readError) d.readError = "not sticky";
      co_return d;
    }
    if (*n == 0) co_return d;
    d.text.append(buf.data(), *n);
  }
}

class GzipBodyTest : public ::testing::Test {
 protected:
  Decoded run(std::string bytes, std::size_t split, std::size_t outSize,
              std::optional<std::string> endError = {}) {
    auto gz = std::make_unique<GzipBody>(
        std::make_unique<SlicedBody>(std::move(bytes), split, std::move(endError)));
    return io_.run(decode(std::move(gz), outSize));
  }
  testsupport::IoThreads io_{1};
};

TEST_F(GzipBodyTest, DecodesTheSameTextWhateverTheInputSplit) {
  const std::string text = sampleText(20000);
  const std::string gz = gzipOf(text);
  // Splits 1 to 64 are tried one by one, then 161, 258 and so on. Both steps are odd, so the
  // parity of the split alternates and with it the output room: 7 bytes for odd splits, 32768 for
  // even ones.
  for (std::size_t split = 1; split <= gz.size(); split += split < 64 ? 1 : 97) {
    SCOPED_TRACE("split " + std::to_string(split));
    auto d = run(gz, split, split % 2 ? 7 : 32768);
    ASSERT_FALSE(d.headerError) << *d.headerError;
    ASSERT_FALSE(d.readError) << *d.readError;
    ASSERT_EQ(d.text, text);
  }
}

TEST_F(GzipBodyTest, DecodesConcatenatedMembersAsOneBody) {
  const std::string a = sampleText(3000), b = "second member";
  auto d = run(gzipOf(a) + gzipOf(b), 100, 4096);
  ASSERT_FALSE(d.readError) << *d.readError;
  // A failed header would leave the text empty, so this comparison covers that too.
  EXPECT_EQ(d.text, a + b);
}

TEST_F(GzipBodyTest, AnEmptyStreamIsAnEmptyBody) {
  // No bytes at all make a valid empty body, while 6 bytes of a header are an unexpected EOF in
  // faultCases().
  auto d = run("", 1, 64);
  EXPECT_FALSE(d.headerError);
  EXPECT_FALSE(d.readError);
  EXPECT_EQ(d.text, "");
}

// Each row expects exactly one of headerError and readError; the other stays unset and is compared
// as such.
struct FaultCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> endError;  // the inner body fails at its end with this
  std::optional<std::string> headerError;
  std::optional<std::string> readError;
  bool allDataFirst = false;  // every decoded byte arrives before the fault
};

const std::string kFaultText = sampleText(5000);

std::vector<FaultCase> faultCases() {
  const std::string good = gzipOf(kFaultText);
  std::string badMagic = good;
  // A valid stream has 0x8b here, and its method byte below is 8 for deflate.
  badMagic[1] = '\x8c';
  std::string badMethod = good;
  badMethod[2] = 7;
  std::string badCrc = good;
  // The trailer is 8 bytes, CRC-32 and then the length, both little-endian. So size - 8 is the
  // lowest CRC byte and size - 1 the highest length byte, where the flipped bit shifts the length
  // by 16,777,216.
  badCrc[good.size() - 8] ^= 0x55;
  std::string badLength = good;
  badLength[good.size() - 1] ^= 0x01;
  // A header, then a final block of the reserved type 3.
  std::string badBlock = good.substr(0, 10) + std::string("\x07\x00\x00", 3);
  // Bytes behind a member are taken for the header of another one, so "junk" gives the header
  // message, but from a read and after the first member's text.
  return {
      {"wrong magic bytes", badMagic, {}, "gzip: invalid header", {}},
      {"unknown compression method", badMethod, {}, "gzip: invalid header", {}},
      {"stream ends inside the header", good.substr(0, 6), {}, "unexpected EOF", {}},
      {"inner body fails before the header", "", "read tcp: reset", "read tcp: reset", {}},
      {"stream cut inside the data", good.substr(0, good.size() / 2), {}, {}, "unexpected EOF"},
      {"stream cut inside the trailer", good.substr(0, good.size() - 3), {}, {}, "unexpected EOF"},
      {"CRC-32 does not match", badCrc, {}, {}, "gzip: invalid checksum", true},
      {"length does not match", badLength, {}, {}, "gzip: invalid checksum", true},
      {"reserved block type", badBlock, {}, {}, "gzip: invalid block type"},
      {"garbage behind a member", good + "junk", {}, {}, "gzip: invalid header", true},
      {"inner body fails mid-stream",
       good.substr(0, good.size() / 2),
       "read tcp: reset",
       {},
       "read tcp: reset"},
  };
}

TEST_F(GzipBodyTest, FaultsFailTheHeaderOrTheReadsWithTheirTexts) {
  for (const auto& c : faultCases()) {
    SCOPED_TRACE(c.name);
    auto d = run(c.bytes, 512, 4096, c.endError);
    EXPECT_EQ(d.headerError, c.headerError);
    EXPECT_EQ(d.readError, c.readError);
    if (c.allDataFirst) {
      // Compared as a bool, so a mismatch does not print both long texts.
      EXPECT_TRUE(d.text == kFaultText);
    }
  }
}

TEST_F(GzipBodyTest, CloseClosesTheInnerBody) {
  bool closed = false;
  auto inner = std::make_unique<SlicedBody>(gzipOf("x"), 4);
  // Has to come before the move, which leaves `inner` null.
  inner->closed_ = &closed;
  auto gz = std::make_shared<GzipBody>(std::move(inner));
  // The body comes in as a parameter, which the coroutine frame keeps, and not as a capture, which
  // would live in the lambda object.
  auto st = io_.run([](std::shared_ptr<GzipBody> g) -> asio::awaitable<util::Status> {
    co_return co_await g->close();
  }(gz));
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(closed);
}

}  // namespace
