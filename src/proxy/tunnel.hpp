#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "net/asio.hpp"
#include "proxy/response_writer.hpp"

namespace proxy {

class Engine;

/// The address a tunnel dials: the target, with ":80" appended unless it ends in ":" and digits.
std::string tunnelAddress(std::string_view target);

/// Handles a CONNECT request: takes the connection over, dials the target and answers with the
/// bare 200 or 502 line; returns once the tunnel is running (relayed on its own) or has failed.
asio::awaitable<void> handleConnect(Engine& engine, http::Request& request, ResponseWriter& writer);

}  // namespace proxy
