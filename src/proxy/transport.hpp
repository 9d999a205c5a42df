#pragma once

#include <memory>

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
