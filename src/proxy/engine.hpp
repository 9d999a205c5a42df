#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "net/listener.hpp"
#include "proxy/response_writer.hpp"
#include "proxy/transport.hpp"
#include "util/result.hpp"

namespace proxy {

/// The proxy engine: dispatches each client request to the tunnel handling, to forwarding
/// through its transport, or to the non-proxy answer, and owns the activity log.
class Engine {
 public:
  explicit Engine(std::unique_ptr<Transport> transport);

  /// Turns INFO lines on or off; set before serving.
  void setVerbose(bool on) { verbose_ = on; }
  /// Replaces the transport's dial function; set before serving.
  void setDial(net::DialFunc dial);
  /// The function tunnels are dialled through, looked up at each call.
  net::DialFunc tunnelDial() const;

  /// Serves client connections accepted on `acceptor` until accepting fails for good; returns
  /// that error. Each connection is served on the executor `pick` gives (the acceptor's without
  /// one).
  asio::awaitable<util::Error> serve(net::tcp::acceptor& acceptor, net::ExecutorPicker pick = {});
  /// Handles one parsed request; returns when the response is complete or the connection was
  /// taken over by a tunnel.
  asio::awaitable<void> handle(http::Request& request, ResponseWriter& writer);

  /// Takes the next session number (1 for the first request).
  std::int64_t nextSession() { return session_.fetch_add(1, std::memory_order_relaxed) + 1; }
  /// Writes an INFO activity line "[NNN] INFO: ..." when verbose is on.
  void info(std::int64_t session, std::string_view format,
            std::initializer_list<std::string_view> values) const;
  /// Writes a WARN activity line "[NNN] WARN: ...".
  void warn(std::int64_t session, std::string_view format,
            std::initializer_list<std::string_view> values) const;

 private:
  std::unique_ptr<Transport> transport_;
  std::atomic<std::int64_t> session_{0};
  bool verbose_ = false;
};

}  // namespace proxy
