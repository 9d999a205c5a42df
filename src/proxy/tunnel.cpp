#include "proxy/tunnel.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "proxy/relay.hpp"

namespace proxy {
namespace {

using asio::experimental::awaitable_operators::operator||;

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.0 200 OK\r\n\r\n";

// True when `target` ends in a colon followed by one or more ASCII digits.
bool endsWithPort(std::string_view target) {
  std::size_t digits = 0;
  while (digits < target.size() && target[target.size() - 1 - digits] >= '0' &&
         target[target.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits > 0 && digits < target.size() && target[target.size() - 1 - digits] == ':';
}

// Returns once the client has ended its stream or failed; a client that sends bytes instead (the
// start of its TLS session, sent before the 200 line) is not leaving, and is watched no more.
asio::awaitable<void> clientLeaves(net::tcp::socket& client) {
  auto [ec] = co_await client.async_wait(net::tcp::socket::wait_read, net::use_nothrow);
  if (ec == asio::error::operation_aborted) co_return;
  char byte = 0;
  const ssize_t n = ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (ec || n <= 0) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(net::use_nothrow);
}

}  // namespace

std::string tunnelAddress(std::string_view target) {
  std::string address(target);
  if (!endsWithPort(target)) address += ":80";
  return address;
}

asio::awaitable<void> handleConnect(ActivityLog& log, TunnelDialFunc dial, http::Request& request,
                                    server::ResponseWriter& writer, bool throughUpstream) {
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
  util::Result<TunnelConn> target = util::Error{""};
  if (throughUpstream) {
    // A client that leaves while the upstream is asked ends the attempt at once: the upstream
    // connection is closed with the dial.
    auto raced = co_await (dial("tcp", address) || clientLeaves(client));
    if (raced.index() == 1) {
      std::error_code ignored;
      client.close(ignored);
      co_return;
    }
    target = std::move(std::get<0>(raced));
  } else {
    target = co_await dial("tcp", address);
  }
  if (!target) {
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(kBadGateway), net::use_nothrow);
    if (wec) log.warn(session, "Error responding to client: %s", {wec.message()});
    std::error_code cec;
    client.close(cec);
    if (cec) log.warn(session, "Error closing client connection: %s", {cec.message()});
    co_return;
  }

  log.info(session, "Accepting CONNECT to %s", {address});
  // A client that has already gone shows up in the relay's first read or write. What an upstream
  // sent behind its own 200 is the start of the target's stream and follows the line at once.
  std::string established(kEstablished);
  established += target->ahead;
  std::string().swap(target->ahead);
  co_await asio::async_write(client, asio::buffer(established), net::use_nothrow);
  std::string().swap(established);
  std::optional<std::string> error;
  if (target->stream) {
    error =
        co_await relayStreamTunnel(std::move(client), std::move(early), std::move(target->stream));
  } else {
    error = co_await relayTunnel(std::move(client), std::move(early), std::move(*target->socket));
  }
  if (error) log.warn(session, "Error copying to client %s", {*error});
}

}  // namespace proxy
