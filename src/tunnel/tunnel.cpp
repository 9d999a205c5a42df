#include "tunnel/tunnel.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "metrics/counters.hpp"
#include "net/connect.hpp"
#include "net/listener.hpp"
#include "tunnel/relay.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"

namespace tunnel {
namespace {

using asio::experimental::awaitable_operators::operator||;

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.0 200 OK\r\n\r\n";

// Returns when the client ends its stream or its connection fails while its tunnel's target is
// dialed. Bytes it sends meanwhile stay in the socket for the tunnel, and the wait then lasts
// until the dial beside it ends and cancels it.
asio::awaitable<void> clientLeaves(net::tcp::socket& client) {
  char first = 0;
  auto [ec, n] = co_await client.async_receive(asio::buffer(&first, 1),
                                               net::tcp::socket::message_peek, net::use_nothrow);
  if (n == 0) co_return;
  asio::steady_timer never(client.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(net::use_nothrow);
}

// The local "host:port" of a tunnel's target connection.
std::string localText(const TunnelConn& conn) {
  const net::tcp::socket* s = conn.stream   ? &conn.stream->socket()
                              : conn.socket ? &*conn.socket
                                            : nullptr;
  if (s == nullptr) return {};
  asio::error_code ec;
  auto ep = s->local_endpoint(ec);
  return ec ? std::string() : net::endpointText(ep);
}

// What a tunnel takes with it when it runs on alone.
struct TunnelParts {
  net::tcp::socket client;
  std::string early;
  net::tcp::socket target;
};

// Logs how a tunnel ended and notes it for the access log, when one is kept.
void noteOutcome(logging::ActivityLog& log, std::int64_t session, std::uint64_t aheadBytes,
                 RelayOutcome out, server::AccessNote* note) {
  if (out.error) log.warn(session, "Error copying to client %s", {*out.error});
  if (note == nullptr) return;
  note->tunnel = true;
  note->toClient = aheadBytes + out.toClient;
  note->fromClient = out.fromClient;
  if (out.error) {
    note->error = std::move(*out.error);
  } else if (out.idle) {
    note->error = kTunnelIdle;
  }
}

}  // namespace

metrics::TunnelFailure tunnelFailureOf(const util::Error& e) {
  using metrics::TunnelFailure;
  const std::error_code& ec = e.code;
  if (net::isDestinationDenied(ec) || ec == std::errc::too_many_symbolic_link_levels) {
    return TunnelFailure::Denied;  // the deny list, or the proxy's own listening socket
  }
  if (e.message.rfind(kProxyRefused, 0) == 0) return TunnelFailure::Upstream;
  // Out of descriptors, even while looking a name up, says nothing about the target.
  if (net::outOfDescriptors(ec)) return TunnelFailure::Other;
  if (ec == asio::error::connection_refused) return TunnelFailure::Refused;
  if (ec == asio::error::timed_out || ec == std::errc::timed_out) return TunnelFailure::Timeout;
  // Name errors come from the proxy's resolver ("lookup NAME: ...") or the system's.
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      e.message.rfind("lookup ", 0) == 0 || e.message.find(": lookup ") != std::string::npos) {
    return TunnelFailure::Dns;
  }
  return TunnelFailure::Other;
}

std::string tunnelAddress(std::string_view target) {
  std::string address(target);
  if (!net::endsWithPort(target)) address += ":80";
  return address;
}

asio::awaitable<void> handleConnect(logging::ActivityLog& log, TunnelDialFunc dial,
                                    http::Request& request, server::ResponseWriter& writer,
                                    std::shared_ptr<const config::Settings> settings) {
  server::AccessNote* note = writer.accessNote();
  const auto session = log.nextSession();
  auto taken = writer.takeOver();
  if (!taken) {
    // The server's per-connection guard logs this and closes the connection.
    throw std::runtime_error("Cannot hijack connection " + taken.error().message);
  }
  net::tcp::socket client = std::move(taken->socket);
  std::string early = std::move(taken->readAhead);
  log.info(session, "Running %d CONNECT handlers", {"0"});

  const std::string address = tunnelAddress(request.url.host);
  if (!settings->connectPorts.empty() && !settings->connectPortAllowed(net::portOf(address))) {
    log.info(session, "Refusing CONNECT to %s: port not allowed", {address});
    metrics::count(metrics::slot::tunnelFailure(metrics::TunnelFailure::Denied));
    auto [wec, n] =
        co_await asio::async_write(client, asio::buffer(kForbiddenLine), net::use_nothrow);
    if (note) {
      note->status = 403;
      note->error = "CONNECT to " + address + ": port not allowed";
      if (wec) note->error += "; " + util::errorText(wec);
    }
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  // A client that leaves while its target is dialed (or its upstream asked) ends the attempt at
  // once: nobody waits for the tunnel, and a half-made connection closes with the dial.
  auto raced = co_await (dial("tcp", address) || clientLeaves(client));
  if (raced.index() == 1) {
    if (note) note->error = kClientLeft;
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  util::Result<TunnelConn> target = std::move(std::get<0>(raced));
  if (!target) {
    metrics::count(metrics::slot::tunnelFailure(tunnelFailureOf(target.error())));
    const bool denied = net::isDestinationDenied(target.error().code);
    const std::string_view answer = denied ? kForbiddenLine : kBadGateway;
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(answer), net::use_nothrow);
    if (note) {
      note->status = denied ? 403 : 502;
      note->error = target.error().message;
    }
    if (wec) log.warn(session, "Error responding to client: %s", {util::errorText(wec)});
    std::error_code cec;
    client.close(cec);
    if (cec) log.warn(session, "Error closing client connection: %s", {util::errorText(cec)});
    co_return;
  }

  log.info(session, "Accepting CONNECT to %s", {address});
  metrics::count(metrics::Event::TunnelOpened);
  // Held by the tunnel until it ends, also when it runs on alone after this coroutine.
  std::shared_ptr<const metrics::Gauge> open;
  if (metrics::enabled()) open = std::make_shared<const metrics::Gauge>(metrics::Event::TunnelOpen);
  // A client that has already gone shows up in the relay's first read or write. What an upstream
  // sent behind its own 200 is the start of the target's stream and follows the line at once.
  std::string established(kEstablished);
  established += target->ahead;
  const std::uint64_t aheadBytes = target->ahead.size();
  std::string().swap(target->ahead);
  co_await asio::async_write(client, asio::buffer(established), net::use_nothrow);
  std::string().swap(established);
  if (note && note->logged) note->outgoing = localText(*target);
  RelayOptions options;
  options.idle = settings->idleTimeout;
  if (target->socket) {
    // A plain tunnel runs on alone: while it idles it holds its sockets and a few bytes of state,
    // not this coroutine and the server's.
    auto parts = std::make_shared<TunnelParts>(
        TunnelParts{std::move(client), std::move(early), std::move(*target->socket)});
    const bool alone = writer.runAlone(
        [parts, options, &log, session, aheadBytes, open](std::unique_ptr<server::ConnEnd> end) {
          std::shared_ptr<server::ConnEnd> shared(std::move(end));
          startTunnel(std::move(parts->client), std::move(parts->early), std::move(parts->target),
                      options, [shared, &log, session, aheadBytes, open](RelayOutcome out) {
                        noteOutcome(log, session, aheadBytes, std::move(out), shared->accessNote());
                        shared->end();
                      });
        });
    if (alone) co_return;
    auto out = co_await relayTunnel(std::move(parts->client), std::move(parts->early),
                                    std::move(parts->target), options);
    noteOutcome(log, session, aheadBytes, std::move(out), note);
    co_return;
  }
  auto out = co_await relayStreamTunnel(std::move(client), std::move(early),
                                        std::move(target->stream), options);
  noteOutcome(log, session, aheadBytes, std::move(out), note);
}

}  // namespace tunnel
