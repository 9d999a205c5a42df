#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/head.hpp"
#include "http/message.hpp"
#include "http/read_buffer.hpp"
#include "net/stream.hpp"
#include "util/result.hpp"

namespace http {

/// The end of a stream before a response began.
inline constexpr std::string_view kEof = "EOF";

/// How a response head is read off a stream.
struct HeadRules {
  /// The error of a head that does not end within kMaxHeadBytes.
  std::string_view tooLarge;
  /// With a value: interim answers (every 1xx but 101) are passed over, at most this many; one
  /// more fails with `tooManyInterim`. Without: an interim answer is returned like any head.
  std::optional<int> maxInterim;
  std::string_view tooManyInterim = {};
};

/// A stream with its read buffer: the one source of message heads and bodies read off the
/// proxy's outgoing connections (origins, upstream proxies). The stream is borrowed.
class StreamSource : public BodySource {
 public:
  /// Reads take `readBytes` at a time; the buffer returns to that size after a long head.
  explicit StreamSource(net::Stream& stream, std::size_t readBytes = 4096)
      : stream_(&stream), readBytes_(readBytes), rbuf_(readBytes) {}

  ReadBuffer& buffer() override { return rbuf_; }
  asio::awaitable<util::Status> fill() override;
  asio::awaitable<util::Result<std::size_t>> readInto(asio::mutable_buffer buf) override;

  /// Reads the next response head (framing by `method`) as `rules` say; the bytes behind it stay
  /// in the buffer. Errors: kEof before the first byte, kUnexpectedEof inside a head,
  /// `rules.tooLarge`, `rules.tooManyInterim`, the parser's texts, or the read error.
  asio::awaitable<util::Result<ResponseHead>> readHead(std::string_view method, HeadRules rules);

  /// The error of a failed read: kEof (code asio::error::eof) at the end of the stream, else
  /// what readFailure gives.
  util::Error readError(const asio::error_code& ec);

 protected:
  /// The text of a read that failed otherwise than at the end of the stream.
  virtual util::Error readFailure(const asio::error_code& ec);
  net::Stream& stream() { return *stream_; }
  /// Reads from `stream` from now on (a layer put over the one read so far).
  void readFrom(net::Stream& stream) { stream_ = &stream; }

 private:
  net::Stream* stream_;
  std::size_t readBytes_;
  ReadBuffer rbuf_;
};

}  // namespace http
