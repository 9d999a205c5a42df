/*
 * Takes one message body off a connection and stops where its framing ends, so that bytes already
 * buffered behind it stay for the next message. read() sends chunked bodies to readChunked and the
 * others to readPlain, and both use up buffered bytes before they touch the stream. A caller may
 * instead move bytes itself: directRoom says how many, and directTaken or directFailed must then
 * report the outcome, because both routes share remaining_ and state_. Once state_ has left Open
 * it never returns there.
 */
#include "http/body_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace http {
namespace {

// A read at least this large goes straight into the caller's buffer when nothing is buffered.
constexpr std::size_t kDirectReadBytes = 4096;

bool isEof(const util::Error& e) { return e.code == asio::error::eof; }

}  // namespace

FramedReader::FramedReader(BodyKind kind, std::int64_t length) : kind_(kind) {
  // A length of zero or below counts as no bytes due, so the body starts out Ended and read()
  // returns 0 without waiting on the stream.
  if (kind_ == BodyKind::Length) remaining_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  if (kind_ == BodyKind::Empty || (kind_ == BodyKind::Length && remaining_ == 0)) {
    state_ = State::Ended;
  }
}

util::Error FramedReader::fail(util::Error e) {
  // A cancelled read leaves state_ and error_ alone, so the next read() carries on from the same
  // remaining_ or the same place in chunks_.
  if (e.code != asio::error::operation_aborted) {
    state_ = State::Failed;
    error_ = e;
  }
  return e;
}

asio::awaitable<util::Result<std::size_t>> FramedReader::read(BodySource& source,
                                                              asio::mutable_buffer buf) {
  if (state_ == State::Failed) co_return *error_;
  // An empty buffer also yields 0, which looks like the end of the body; state() tells the two
  // apart.
  if (state_ == State::Ended || buf.size() == 0) co_return std::size_t{0};
  if (kind_ == BodyKind::Chunked) co_return co_await readChunked(source, buf);
  co_return co_await readPlain(source, buf);
}

asio::awaitable<util::Result<std::size_t>> FramedReader::readPlain(BodySource& source,
                                                                   asio::mutable_buffer buf) {
  const bool byLength = kind_ == BodyKind::Length;
  std::size_t want = buf.size();
  // With 10 bytes due and a 4096-byte buffer, want becomes 10, which keeps a direct read from
  // swallowing the start of the next message.
  if (byLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_));
  ReadBuffer& rb = source.buffer();
  std::size_t n = 0;
  if (rb.empty() && want >= kDirectReadBytes) {
    auto got = co_await source.readInto(asio::buffer(buf.data(), want));
    if (!got.ok()) {
      // The end of the stream is the regular end of a body without a length, but a truncation
      // while a length still has bytes due.
      if (isEof(got.error()) && !byLength) {
        state_ = State::Ended;
        co_return std::size_t{0};
      }
      co_return fail(isEof(got.error()) ? util::Error{std::string(kUnexpectedEof), asio::error::eof}
                                        : std::move(got.error()));
    }
    n = *got;
  } else {
    if (rb.empty()) {
      auto st = co_await source.fill();
      if (!st.ok()) {
        if (isEof(st.error()) && !byLength) {
          state_ = State::Ended;
          co_return std::size_t{0};
        }
        co_return fail(isEof(st.error())
                           ? util::Error{std::string(kUnexpectedEof), asio::error::eof}
                           : st.error());
      }
    }
    auto v = rb.view();
    // With 10 bytes due and 300 buffered, 10 are copied and the other 290 stay in the buffer.
    n = std::min(want, v.size());
    std::memcpy(buf.data(), v.data(), n);
    rb.consume(n);
  }
  if (byLength) {
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::Ended;
  }
  co_return n;
}

asio::awaitable<util::Result<std::size_t>> FramedReader::readChunked(BodySource& source,
                                                                     asio::mutable_buffer buf) {
  ReadBuffer& rb = source.buffer();
  for (;;) {
    if (rb.empty()) {
      auto st = co_await source.fill();
      if (!st.ok()) {
        co_return fail(isEof(st.error())
                           ? util::Error{std::string(kUnexpectedEof), asio::error::eof}
                           : st.error());
      }
    }
    // Offering no more than fits keeps a data step within the caller's buffer.
    auto step = chunks_.next(rb.view().substr(0, buf.size()));
    switch (step.status) {
      case ChunkedDecoder::Status::Data:
        std::memcpy(buf.data(), step.data.data(), step.data.size());
        rb.consume(step.consumed);
        co_return step.data.size();
      case ChunkedDecoder::Status::Done:
        rb.consume(step.consumed);
        state_ = State::Ended;
        co_return std::size_t{0};
      case ChunkedDecoder::Status::Bad:
        co_return fail(util::Error{std::string(kMalformedChunked)});
      case ChunkedDecoder::Status::NeedMore:
        // The decoder took only framing here, which has no bytes for the caller; it must still be
        // consumed, or the next round would decode it twice.
        rb.consume(step.consumed);
        break;
    }
  }
}

std::uint64_t FramedReader::directRoom(const ReadBuffer& buffer) const {
  // Buffered bytes come earlier in the body than those on the socket, so a direct move past them
  // would deliver the body out of order.
  if (state_ != State::Open || kind_ == BodyKind::Chunked || !buffer.empty()) return 0;
  if (kind_ == BodyKind::Length) return remaining_;
  return std::numeric_limits<std::uint64_t>::max();
}

void FramedReader::directTaken(std::size_t n) {
  if (n == 0) {
    if (kind_ == BodyKind::Length) {
      // The returned error is dropped because fail() has stored it, and the next read() reports
      // it.
      fail(util::Error{std::string(kUnexpectedEof), asio::error::eof});
    } else {
      state_ = State::Ended;
    }
    return;
  }
  if (kind_ == BodyKind::Length) {
    remaining_ -= std::min<std::uint64_t>(n, remaining_);
    if (remaining_ == 0) state_ = State::Ended;
  }
}

util::Error FramedReader::directFailed(util::Error e) {
  state_ = State::Failed;
  error_ = e;
  return e;
}

}  // namespace http
