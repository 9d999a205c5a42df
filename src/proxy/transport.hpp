#pragma once

#include <memory>
#include <optional>

#include "http/body.hpp"
#include "http/message.hpp"
#include "net/dial.hpp"
#include "util/result.hpp"

namespace proxy {

/// An origin's answer: its head as read (Transfer-Encoding removed; after gzip decoding also
/// Content-Encoding and Content-Length) and its body as a stream. Closing the body returns the
/// origin connection to the idle pool, or closes it when the body was not read to its end.
struct Response {
  http::ResponseHead head;
  std::unique_ptr<http::Body> body;
};

/// What a direct move of body bytes did: the bytes that reached the client, or the error of the
/// origin side (as a read of the body would give it); a client-side failure is `writeError`.
struct DirectMove {
  util::Result<std::size_t> read = std::size_t{0};
  std::optional<asio::error_code> writeError;
};

/// A body that can move its bytes from the origin's socket to the client's inside the kernel,
/// without a copy through the proxy's memory, while nothing of it is buffered in the proxy.
class DirectBody {
 public:
  virtual ~DirectBody() = default;
  /// False when the body can never move bytes directly (it is decoded on the way, or comes over
  /// TLS), so that the caller does not prepare for it.
  virtual bool movable() const = 0;
  /// Moves up to `max` body bytes (one read from the origin, then all of it written to `to`), as
  /// read() would give them; 0 bytes at the body's end. Empty when the body cannot move its next
  /// bytes this way (bytes already buffered, a framing or coding to undo, TLS); the caller then
  /// uses read() for the rest of the body.
  virtual asio::awaitable<std::optional<DirectMove>> moveTo(net::tcp::socket& to,
                                                            std::size_t max) = 0;
};

/// Sends forwarded requests to origin servers.
class Transport {
 public:
  virtual ~Transport() = default;
  /// Sends `request` (its URL, method, fields, body and close flag) and reads the response head;
  /// the error text is what the client gets in its 500 body.
  virtual asio::awaitable<util::Result<Response>> roundTrip(http::Request& request) = 0;
  /// Replaces the function through which every origin connection is opened.
  virtual void setDial(net::DialFunc dial) = 0;
  /// The function through which origin connections are opened now.
  virtual net::DialFunc dial() const = 0;
};

}  // namespace proxy
