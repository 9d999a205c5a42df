#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/settings.hpp"
#include "forward/transport.hpp"
#include "http/message.hpp"
#include "log/access_log.hpp"
#include "log/activity_log.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "server/drain.hpp"
#include "server/head_memory.hpp"
#include "server/response_writer.hpp"
#include "tunnel/upstream_dial.hpp"
#include "upstream/upstream.hpp"
#include "util/rate_limit.hpp"
#include "util/result.hpp"

namespace proxy {

/// What an engine is built from; it holds for the engine's whole life.
struct EngineConfig {
  /// Sends forwarded requests; never null.
  std::unique_ptr<forward::Transport> transport;
  /// The function every origin and tunnel connection is opened through; empty: the transport's
  /// own.
  net::DialFunc dial;
  /// The behaviours the environment switched on (allowed clients, CONNECT ports, the idle bound,
  /// the bounds on request heads); null: every default.
  std::shared_ptr<const config::Settings> settings;
  /// Where one line per request and tunnel goes; null: nowhere.
  std::shared_ptr<logging::AccessLog> accessLog;
  /// INFO lines are written too.
  bool verbose = false;
  /// The environment the tunnel upstream (HTTPS_PROXY, https_proxy) is read from, once.
  util::EnvReader env = util::processEnv();
};

/// The proxy engine: dispatches each client request to the tunnel handling, to forwarding
/// through its transport, or to the non-proxy answer, and owns the activity log.
class Engine {
 public:
  explicit Engine(EngineConfig config);

  /// The function tunnels are dialled through: through the tunnel upstream when the environment
  /// named one, else the dial function origin connections are opened through.
  const tunnel::TunnelDialFunc& tunnelDial() const { return tunnelDial_; }
  /// The activity log, with the session counter.
  logging::ActivityLog& log() { return log_; }
  /// Idle origin connections kept for reuse now (the metrics read it from another thread).
  std::size_t idleOriginConnections() const { return transport_->idleConnections(); }

  /// Serves client connections accepted on `acceptor` until accepting fails for good; returns
  /// that error. Each connection is served on the acceptor's event loop; with `connections` (the
  /// set a drain gave for that loop) each one belongs to it while it is served.
  asio::awaitable<util::Error> serve(net::tcp::acceptor& acceptor,
                                     server::ConnSet* connections = nullptr);
  /// Handles one parsed request; returns when the response is complete or, for a tunnel, when
  /// the tunnel has ended.
  asio::awaitable<void> handle(http::Request& request, server::ResponseWriter& writer);

 private:
  asio::awaitable<void> relayResponse(std::int64_t session, server::ResponseWriter& writer,
                                      http::Request& request,
                                      util::Result<forward::Response>& result);

  // Whether the client on `socket` may use the proxy; closes it and logs the refusal if not.
  bool admit(net::tcp::socket& socket);

  std::unique_ptr<forward::Transport> transport_;
  tunnel::TunnelDialFunc tunnelDial_;
  logging::ActivityLog log_;
  std::shared_ptr<const config::Settings> settings_;
  std::shared_ptr<logging::AccessLog> accessLog_;
  // The memory all connections' unfinished request heads may hold.
  std::unique_ptr<server::HeadMemory> heads_;
  // At most one line per second about refused clients.
  util::RateLimiter refusals_{std::chrono::seconds(1)};
};

}  // namespace proxy
