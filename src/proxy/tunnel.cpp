#include "proxy/tunnel.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "proxy/engine.hpp"
#include "proxy/relay.hpp"

namespace proxy {
namespace {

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

// Relays one open tunnel to its end; runs detached from the request that opened it.
asio::awaitable<void> runTunnel(const Engine& engine, std::int64_t session, net::tcp::socket client,
                                std::string early, net::tcp::socket target) {
  auto error = co_await relayTunnel(std::move(client), std::move(early), std::move(target));
  if (error) engine.warn(session, "Error copying to client %s", {*error});
}

}  // namespace

std::string tunnelAddress(std::string_view target) {
  std::string address(target);
  if (!endsWithPort(target)) address += ":80";
  return address;
}

asio::awaitable<void> handleConnect(Engine& engine, http::Request& request,
                                    ResponseWriter& writer) {
  const auto session = engine.nextSession();
  auto taken = writer.takeOver();
  if (!taken) {
    // The server's per-connection guard logs this and closes the connection.
    throw std::runtime_error("Cannot hijack connection " + taken.error().message);
  }
  net::tcp::socket client = std::move(taken->socket);
  std::string early = std::move(taken->readAhead);
  engine.info(session, "Running %d CONNECT handlers", {"0"});

  const std::string address = tunnelAddress(request.url.host);
  const auto dial = engine.tunnelDial();
  auto target = co_await dial("tcp", address);
  if (!target) {
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(kBadGateway), net::use_nothrow);
    if (wec) engine.warn(session, "Error responding to client: %s", {wec.message()});
    std::error_code cec;
    client.close(cec);
    if (cec) engine.warn(session, "Error closing client connection: %s", {cec.message()});
    co_return;
  }

  engine.info(session, "Accepting CONNECT to %s", {address});
  // A client that has already gone shows up in the relay's first read or write.
  co_await asio::async_write(client, asio::buffer(kEstablished), net::use_nothrow);
  auto ex = client.get_executor();
  asio::co_spawn(
      ex, runTunnel(engine, session, std::move(client), std::move(early), std::move(*target)),
      net::logEscaped("tunnel"));
}

}  // namespace proxy
