#pragma once

#include <optional>
#include <string>

#include "net/asio.hpp"

namespace proxy {

/// Relays bytes both ways between a tunnel's client and target connections until both directions
/// have ended, then closes both. `early` (bytes the client sent behind its CONNECT head) goes to
/// the target first. The end of one direction's stream is passed on as a half-close; a read or
/// write error in either direction closes both connections at once. Both sockets must run on the
/// calling coroutine's event loop. Returns the text of the error that ended the tunnel, if any.
asio::awaitable<std::optional<std::string>> relayTunnel(net::tcp::socket client, std::string early,
                                                        net::tcp::socket target);

}  // namespace proxy
