#pragma once

#include <cstddef>
#include <cstdint>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace http {

/// Where the next body bytes can be moved from inside the kernel: a plain TCP socket and at most
/// how many bytes. `socket` is null when they cannot.
struct DirectSource {
  net::tcp::socket* socket = nullptr;
  std::uint64_t max = 0;
};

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
  /// The plain TCP socket the next body bytes may be moved from without passing through the
  /// proxy's memory; none when they cannot (bytes already buffered, a framing or coding to undo,
  /// TLS, or the body is over).
  virtual DirectSource directSource() { return {}; }
  /// Accounts for a move from that socket: `moved` bytes (0 when `ended`: the stream ended first)
  /// or the read error that stopped it. Returns the bytes as read() would, or read()'s error.
  virtual util::Result<std::size_t> directMoved(std::size_t moved, bool ended,
                                                asio::error_code readError) {
    return moved;
  }
};

}  // namespace http
