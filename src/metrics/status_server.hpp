#pragma once

// The metrics listener: a small HTTP/1.1 server on an address of its own (never the proxy's),
// run by a thread and event loop of its own, so that a scrape never waits for, or holds up, a
// proxy loop. It serves one connection at a time and closes each after its answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/exposition.hpp"
#include "net/asio.hpp"
#include "util/result.hpp"

namespace metrics {

/// Most bytes of a request head the listener reads; a longer head gets the 431 answer.
inline constexpr std::size_t kMaxHead = 8 * 1024;
/// Longest a connection may take to send its head.
inline constexpr std::chrono::seconds kHeadTimeout{10};

/// A whole answer, head and body, as it goes on the wire.
struct Answer {
  int status = 200;
  std::string bytes;
};

/// The answer to one request head (request line and fields, the empty line not needed):
/// GET /metrics: the exposition `render` returns; GET /: the status page; any other path: 404;
/// any other method: 405 with "Allow: GET"; a request line that does not read: 400. `render`
/// is called only for /metrics.
Answer answer(std::string_view head, const std::function<std::string()>& render);

/// Reads the figures that are not counted (cache size, idle connections, process figures).
using ReadingsFunc = std::function<Readings()>;

/// The listener and its thread.
class StatusServer {
 public:
  /// Listens on `address` ("host:port") and starts serving on a thread of its own. Errors read
  /// like "metrics: listen tcp 127.0.0.1:9100: bind: Address already in use".
  static util::Result<std::unique_ptr<StatusServer>> start(std::string_view address,
                                                           ReadingsFunc readings);
  /// Stops the loop and joins its thread.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  /// Where it listens (the port the kernel chose when the address named port 0).
  const net::tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  StatusServer() = default;

  asio::io_context loop_{1};
  net::tcp::endpoint endpoint_;
  std::thread thread_;
};

}  // namespace metrics
