#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "http/message.hpp"
#include "log/activity_log.hpp"
#include "metrics/counters.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "server/response_writer.hpp"
#include "tunnel/upstream_dial.hpp"

namespace tunnel {

/// The raw answer to a CONNECT to a port that tunnels may not reach.
inline constexpr std::string_view kForbiddenLine = "HTTP/1.1 403 Forbidden\r\n\r\n";
/// The access-log error of a client that left before its tunnel was answered.
inline constexpr std::string_view kClientLeft = "client went away";

/// The address a tunnel dials: the target, with ":80" appended unless it ends in ":" and digits.
std::string tunnelAddress(std::string_view target);

/// Why a tunnel's dial failed, as the metrics count it: Denied for the deny list and for the
/// proxy's own listening socket, Upstream for an upstream's refusal (kProxyRefused), Refused and
/// Timeout for the connect, Dns for a name nobody resolved, Other for anything else (running out
/// of descriptors among it).
metrics::TunnelFailure tunnelFailureOf(const util::Error& e);

/// Handles a CONNECT request: takes a session number, takes the connection over, dials the
/// target through `dial` and answers with the bare 200 or 502 line (the 200 line followed by
/// any bytes the upstream sent behind its own 200), then relays the tunnel until it ends. A client
/// that leaves during the dial ends it, unanswered. Throws (for the server's guard to log) only
/// when the connection cannot be taken over. Under `settings`, a CONNECT whose port (the one the
/// tunnel would dial) is not among the allowed ones is answered with kForbiddenLine and closed,
/// with no dial, and an open tunnel in which no byte moved for the idle bound is closed. Notes the
/// outcome in the writer's access note, if it has one.
asio::awaitable<void> handleConnect(logging::ActivityLog& log, TunnelDialFunc dial,
                                    http::Request& request, server::ResponseWriter& writer,
                                    std::shared_ptr<const config::Settings> settings);

}  // namespace tunnel
