#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "proxy/activity_log.hpp"
#include "proxy/transport.hpp"
#include "proxy/upstream.hpp"
#include "proxy/upstream_dial.hpp"
#include "server/response_writer.hpp"
#include "util/result.hpp"

namespace proxy {

/// The proxy engine: dispatches each client request to the tunnel handling, to forwarding
/// through its transport, or to the non-proxy answer, and owns the activity log.
class Engine {
 public:
  /// Reads the tunnel upstream (HTTPS_PROXY, https_proxy) from `env`, once.
  explicit Engine(std::unique_ptr<Transport> transport, const EnvReader& env = processEnv());

  /// Turns INFO lines on or off; set before serving.
  void setVerbose(bool on) { log_.setVerbose(on); }
  /// Replaces the transport's dial function; set before serving.
  void setDial(net::DialFunc dial);
  /// The function tunnels are dialled through: through the tunnel upstream when the environment
  /// named one, else the transport's dial function as it is at each call.
  const TunnelDialFunc& tunnelDial() const { return tunnelDial_; }
  /// The activity log, with the session counter.
  ActivityLog& log() { return log_; }

  /// Serves client connections accepted on `acceptor` until accepting fails for good; returns
  /// that error. Each connection is served on the acceptor's event loop.
  asio::awaitable<util::Error> serve(net::tcp::acceptor& acceptor);
  /// Handles one parsed request; returns when the response is complete or, for a tunnel, when
  /// the tunnel has ended.
  asio::awaitable<void> handle(http::Request& request, server::ResponseWriter& writer);

 private:
  asio::awaitable<void> relayResponse(std::int64_t session, server::ResponseWriter& writer,
                                      http::Request& request, util::Result<Response>& result);

  std::unique_ptr<Transport> transport_;
  TunnelDialFunc tunnelDial_;
  ActivityLog log_;
};

}  // namespace proxy
