#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/chunked.hpp"
#include "http/message.hpp"
#include "http/read_buffer.hpp"
#include "net/asio.hpp"
#include "util/result.hpp"

namespace http {

/// A body stream that ended before its framing said it would.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
/// A chunked body that breaks the chunk syntax.
inline constexpr std::string_view kMalformedChunked = "malformed chunked encoding";

/// The stream a message body is read from: a connection's read buffer and its socket.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The connection's read buffer; bytes in it come before anything on the stream.
  virtual ReadBuffer& buffer() = 0;
  /// Reads once from the stream into the buffer. An error at the end of the stream carries
  /// asio::error::eof; any other error carries the text the caller should see.
  virtual asio::awaitable<util::Status> fill() = 0;
  /// Reads once from the stream straight into `buf` (the buffer is empty); same errors as fill().
  virtual asio::awaitable<util::Result<std::size_t>> readInto(asio::mutable_buffer buf) = 0;
};

/// Reads one message body off a BodySource by its framing (a length, chunked, up to the end of
/// the stream), for requests and responses alike. Bytes behind the body stay in the buffer.
class FramedReader {
 public:
  enum class State { Open, Ended, Failed };

  FramedReader(BodyKind kind, std::int64_t length);

  /// Reads up to buf.size() body bytes; 0 at the end. Errors: kUnexpectedEof (the stream ended
  /// inside the body), kMalformedChunked, or the source's error. A failure is final, except a
  /// cancelled read (operation_aborted), which leaves the body where it was.
  asio::awaitable<util::Result<std::size_t>> read(BodySource& source, asio::mutable_buffer buf);

  State state() const { return state_; }
  /// True when the body has bytes on the wire at all.
  bool hasContent() const { return kind_ != BodyKind::Empty; }

  /// How many body bytes may be taken straight from the stream now, bypassing the buffer: none
  /// for a chunked body, while bytes are buffered, or once the body is over.
  std::uint64_t directRoom(const ReadBuffer& buffer) const;
  /// Accounts for `n` bytes taken straight from the stream (0: the stream ended there).
  void directTaken(std::size_t n);
  /// Records a failure of a direct move; returns it.
  util::Error directFailed(util::Error e);

 private:
  util::Error fail(util::Error e);
  asio::awaitable<util::Result<std::size_t>> readPlain(BodySource& source,
                                                       asio::mutable_buffer buf);
  asio::awaitable<util::Result<std::size_t>> readChunked(BodySource& source,
                                                         asio::mutable_buffer buf);

  BodyKind kind_;
  std::uint64_t remaining_ = 0;  // bytes of a length-framed body still due
  ChunkedDecoder chunks_;
  State state_ = State::Open;
  std::optional<util::Error> error_;
};

}  // namespace http
