#pragma once

#include <functional>
#include <string_view>

#include "http/message.hpp"
#include "net/asio.hpp"
#include "server/response_writer.hpp"

namespace server {

/// The raw answer to a request head that cannot be read.
inline constexpr std::string_view kBadRequestLine = "HTTP/1.1 400 Bad Request\r\n\r\n";
/// The raw answer to a request head that does not fit in the head budget.
inline constexpr std::string_view kTooLargeLine = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";
/// The standard-logger line for an exception that escaped a request handler.
inline constexpr std::string_view kPanicLine = "http: panic serving %v: %v\n%s";

/// Handles one parsed request through its response writer (the engine's handle in the proxy).
/// Everything it starts for the request ends before it returns.
using RequestHandler = std::function<asio::awaitable<void>(http::Request&, ResponseWriter&)>;

/// Serves one client connection, which it owns: reads requests, answers the ones the server
/// answers itself (heads that cannot be read, Expect failures, OPTIONS *), hands every other
/// request to `handler`, frames the answers and keeps the connection open or closes it. Returns
/// when the connection is closed or was taken over and its new owner is done with it. An
/// exception escaping the handler is logged as "http: panic serving ..." and closes this
/// connection only.
asio::awaitable<void> serveConnection(net::tcp::socket socket, RequestHandler handler);

}  // namespace server
