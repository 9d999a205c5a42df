#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "http/message.hpp"
#include "log/access_log.hpp"
#include "net/asio.hpp"
#include "server/drain.hpp"
#include "server/head_memory.hpp"
#include "server/response_writer.hpp"

namespace server {

/// The raw answer to a request head that cannot be read.
inline constexpr std::string_view kBadRequestLine = "HTTP/1.1 400 Bad Request\r\n\r\n";
/// The raw answer to a request head that does not fit in the head budget.
inline constexpr std::string_view kTooLargeLine = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";
/// The standard-logger line for an exception that escaped a request handler.
inline constexpr std::string_view kPanicLine = "http: panic serving %v: %v\n%s";

/// The access-log error of a request head that cannot be read.
inline constexpr std::string_view kBadHeadError = "malformed request head";
/// The access-log error of a request head beyond the head budget.
inline constexpr std::string_view kHeadTooLargeError = "request head too large";
/// The access-log error of a request head refused because unfinished heads hold all the memory
/// the process allows them.
inline constexpr std::string_view kHeadMemorySpentError =
    "request head refused: unfinished heads hold all the memory allowed for them";

/// The access-log error of a request whose connection was closed for moving no byte too long.
inline constexpr std::string_view kIdleClosedError =
    "client connection idle: no byte moved within the time-out";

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

/// What a server does beyond the defaults; the defaults change nothing.
struct ServeOptions {
  /// A connection on which no byte moved for this long, whatever it waits for, is closed; zero:
  /// no bound. The bound ends when a handler takes the connection over.
  std::chrono::milliseconds idleTimeout{0};
  /// A connection whose request head is not complete within this long is closed, however the
  /// head trickles in; zero: no bound. The first head is timed from the connection's start, each
  /// later one from its first byte (the wait between requests is the idle bound's).
  std::chrono::milliseconds headTimeout{0};
  /// The memory shared by the heads being read on every connection: a head whose read buffer
  /// must grow beyond what is left gets the raw 413 line, as a head beyond the head budget does.
  /// Null: no such bound. Must outlive the connection.
  HeadMemory* headMemory = nullptr;
  /// Where one line per request goes once it ends (heads that cannot be read included); null:
  /// none. Must outlive the connection.
  logging::AccessLog* accessLog = nullptr;
  /// The set of the loop's connections that a drain walks: while it drains, a connection that
  /// waits for a next request closes and one that finished a request closes instead of waiting.
  /// Null: no drain. Must outlive the connection.
  ConnSet* connections = nullptr;
};

/// The same with `options`.
asio::awaitable<void> serveConnection(net::tcp::socket socket, RequestHandler handler,
                                      ServeOptions options);

}  // namespace server
