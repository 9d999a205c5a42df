#pragma once

#include <cstddef>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace http {

/// A body as a stream: the next piece is read when the consumer asks.
class Body {
 public:
  virtual ~Body() = default;
  /// Reads up to buf.size() bytes; 0 means the end of the body; an error when
  /// the stream failed.
  virtual asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) = 0;
  /// Ends reading; a body closed before its end gives up the connection it came
  /// on.
  virtual asio::awaitable<util::Status> close() = 0;
};

}  // namespace http
