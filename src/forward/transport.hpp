#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/body.hpp"
#include "http/message.hpp"
#include "net/dial.hpp"
#include "util/result.hpp"

namespace forward {

/// An origin's answer: its head as read (Transfer-Encoding removed; after gzip decoding also
/// Content-Encoding and Content-Length) and its body as a stream, never null. The caller reads
/// the body as far as it wants and closes it: a body read to its end gives its connection back
/// for reuse, one closed before its end closes the connection.
struct Response {
  http::ResponseHead head;
  std::unique_ptr<http::Body> body;
  /// The local "host:port" of the connection the answer came on, asked of the socket only when
  /// called (empty when unknown, and once the body has been read to its end or closed, when the
  /// connection may serve another request); callable while the handler runs. May be empty.
  std::function<std::string()> outgoing;
};

/// Called once per round trip with the response, or with the error whose text the client gets
/// in its 500 body. The response and its body live until the handler returns.
using ResponseHandler = std::function<asio::awaitable<void>(util::Result<Response>&)>;

/// Sends forwarded requests to origin servers.
class Transport {
 public:
  virtual ~Transport() = default;
  /// Sends `request` (its URL, method, fields, body and close flag) and hands the response, as
  /// soon as its head has arrived, to `onResponse`, while the request body may still be going
  /// out. Returns when both are done: the handler has returned and nothing touches the request or
  /// its body any more.
  virtual asio::awaitable<void> roundTrip(http::Request& request, ResponseHandler onResponse) = 0;
  /// Replaces the function through which every origin connection is opened.
  virtual void setDial(net::DialFunc dial) = 0;
  /// The function through which origin connections are opened now.
  virtual net::DialFunc dial() const = 0;
  /// Closes every idle origin connection, each on the loop it lives on (for one that no longer
  /// runs: when its pending work is dropped). Before the loops go away.
  virtual void closeIdle() {}
  /// Idle origin connections kept for reuse now.
  virtual std::size_t idleConnections() const { return 0; }
};

}  // namespace forward
